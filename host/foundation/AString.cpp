// Implements an owned byte string over std::string, plus a printf-style builder. Ranges to copy or
// erase and insert positions are checked before they reach mData, and a bad one is fatal rather
// than clamped. A null C string counts as empty when set or appended, but as no match when
// searched for or compared. Numbers pass through one local formatter and are then appended as
// text.
#define LOG_TAG "AString"
#include <ctype.h>
#include <media/stagefright/foundation/ADebug.h>
#include <media/stagefright/foundation/AString.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <utils/Log.h>

namespace android {

AString::AString() = default;

AString::AString(const char* s) : mData(s != nullptr ? s : "") {}

AString::AString(const char* s, size_t size) {
    setTo(s, size);
}

AString::AString(const AString& from) = default;

AString::AString(const AString& from, size_t offset, size_t n) {
    setTo(from, offset, n);
}

AString::~AString() = default;

AString& AString::operator=(const AString& from) = default;

void AString::setTo(const char* s) {
    mData.assign(s != nullptr ? s : "");
}

void AString::setTo(const char* s, size_t size) {
    if (s == nullptr) {
        // Null is accepted only as an empty range; null with a length is a caller error and fatal.
        CHECK_EQ(size, 0u);
        mData.clear();
        return;
    }
    mData.assign(s, size);
}

void AString::setTo(const AString& from, size_t offset, size_t n) {
    // The offset is checked first so that the subtraction in the next check cannot wrap. With a
    // size of 5 and an offset of 3, n may be at most 2.
    CHECK_LE(offset, from.size());
    CHECK_LE(n, from.size() - offset);
    if (&from == this) {
        // The slice is built as a separate string before it replaces the data it was read from.
        mData = mData.substr(offset, n);
    } else {
        mData.assign(from.mData, offset, n);
    }
}

void AString::clear() {
    mData.clear();
}

void AString::trim() {
    // The cast to unsigned char matters: isspace is undefined for negative char values. For "  ab
    // " start stops at 2 and end at 4, so two characters stay. An all-blank string moves start to
    // the end and leaves nothing.
    size_t start = 0;
    while (start < mData.size() && isspace(static_cast<unsigned char>(mData[start]))) ++start;
    size_t end = mData.size();
    while (end > start && isspace(static_cast<unsigned char>(mData[end - 1]))) --end;
    mData = mData.substr(start, end - start);
}

void AString::erase(size_t start, size_t n) {
    // Same order as in setTo: start must be valid before it is subtracted.
    CHECK_LE(start, mData.size());
    CHECK_LE(n, mData.size() - start);
    mData.erase(start, n);
}

void AString::append(char c) {
    mData.push_back(c);
}

void AString::append(const char* s) {
    if (s != nullptr) mData.append(s);
}

void AString::append(const char* s, size_t size) {
    if (s == nullptr) {
        CHECK_EQ(size, 0u);
        return;
    }
    mData.append(s, size);
}

void AString::append(const AString& from) {
    mData.append(from.mData);
}

void AString::append(const AString& from, size_t offset, size_t n) {
    CHECK_LE(offset, from.size());
    CHECK_LE(n, from.size() - offset);
    mData.append(from.mData, offset, n);
}

namespace {

template <class... Args>
std::string format(const char* fmt, Args... args) {
    char buf[64];
    int n = snprintf(buf, sizeof(buf), fmt, args...);
    // snprintf returns the length it wanted, not what it stored, so the length is capped at 63 to
    // stay inside buf. 1e100 with "%f" wants 108 characters and yields the first 63. An error
    // gives an empty string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1)
                 : std::string();
}

}  // namespace

void AString::append(int x) {
    mData.append(format("%d", x));
}

void AString::append(unsigned x) {
    mData.append(format("%u", x));
}

void AString::append(long x) {
    mData.append(format("%ld", x));
}

void AString::append(unsigned long x) {
    mData.append(format("%lu", x));
}

void AString::append(long long x) {
    mData.append(format("%lld", x));
}

void AString::append(unsigned long long x) {
    mData.append(format("%llu", x));
}

void AString::append(float x) {
    mData.append(format("%f", static_cast<double>(x)));
}

void AString::append(double x) {
    mData.append(format("%f", x));
}

void AString::append(void* x) {
    mData.append(format("%p", x));
}

void AString::insert(const AString& from, size_t insertionPos) {
    // Passing the size keeps embedded NULs, and inserting a string into itself works because the
    // overload copies first.
    insert(from.c_str(), from.size(), insertionPos);
}

void AString::insert(const char* from, size_t size, size_t insertionPos) {
    CHECK_LE(insertionPos, mData.size());
    std::string piece(from, size);  // from may point into this string
    mData.insert(insertionPos, piece);
}

ssize_t AString::find(const char* substring, size_t start) const {
    // start may equal the size, where only an empty substring matches.
    if (substring == nullptr || start > mData.size()) return -1;
    size_t pos = mData.find(substring, start);
    return pos == std::string::npos ? -1 : static_cast<ssize_t>(pos);
}

size_t AString::hash() const {
    size_t x = 0;
    // Unsigned overflow simply wraps. "ab" gives 97 * 31 + 98 = 3105.
    for (unsigned char c : mData) x = x * 31 + c;
    return x;
}

bool AString::operator==(const char* other) const {
    // Null differs even from an empty string.
    return other != nullptr && mData == other;
}

int AString::compare(const AString& other) const {
    // Stops at the first NUL, whereas operator== looks at the full stored length.
    return strcmp(c_str(), other.c_str());
}

int AString::compareIgnoreCase(const AString& other) const {
    return strcasecmp(c_str(), other.c_str());
}

bool AString::equalsIgnoreCase(const AString& other) const {
    // The size test rejects unequal lengths early and also tells apart strings that differ only
    // after an embedded NUL.
    return size() == other.size() && compareIgnoreCase(other) == 0;
}

bool AString::equalsIgnoreCase(const char* other) const {
    return other != nullptr && strcasecmp(c_str(), other) == 0;
}

void AString::tolower() {
    // The leading :: picks the C function, which this method's own name would otherwise hide.
    for (char& c : mData) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
}

bool AString::startsWith(const char* prefix) const {
    // compare clips the range to the string, so "ab" against the prefix "abc" is just unequal, not
    // out of range.
    return prefix != nullptr && mData.compare(0, strlen(prefix), prefix) == 0;
}

bool AString::endsWith(const char* suffix) const {
    if (suffix == nullptr) return false;
    size_t n = strlen(suffix);
    // The length test must come first, or the subtraction would wrap. For "video.mp4" and ".mp4"
    // the comparison starts at 9 - 4 = 5.
    return n <= mData.size() && mData.compare(mData.size() - n, n, suffix) == 0;
}

bool AString::startsWithIgnoreCase(const char* prefix) const {
    // A string shorter than the prefix fails at its terminating NUL, so no length test is needed.
    return prefix != nullptr && strncasecmp(c_str(), prefix, strlen(prefix)) == 0;
}

bool AString::endsWithIgnoreCase(const char* suffix) const {
    if (suffix == nullptr) return false;
    size_t n = strlen(suffix);
    return n <= mData.size() && strcasecmp(c_str() + mData.size() - n, suffix) == 0;
}

AString AStringPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* buffer = nullptr;
    int n = vasprintf(&buffer, format, ap);
    va_end(ap);
    // On failure the buffer holds nothing to free. On success n excludes the terminator, and the
    // text is copied before the buffer is released.
    if (n < 0) return AString();
    AString result(buffer, static_cast<size_t>(n));
    free(buffer);
    return result;
}

}  // namespace android

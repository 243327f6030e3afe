// Stores call data as a flat run of 4-byte aligned items, written and read at one shared position,
// mDataPos. Binders and file descriptors appear twice: as a 24-byte record in the bytes and as an
// entry in mObjects, which holds the real reference or descriptor under the record's offset.
// Readers trust the entry and not the bytes, so a parcel filled by setData yields no objects until
// adoptFds has added them. Reads check the remaining size first, and items must be read in the
// order in which they were written. The host_parcel functions give the transport access to the
// object list.
#define LOG_TAG "Parcel"
#include <binder/IBinder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <binder/Stability.h>
#include <binder/Status.h>
#include <binder/host_test.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <utils/Log.h>

#include <limits>

#include "report.h"

namespace android {

namespace {

// The top bit, set in the policy word of each interface token that writeInterfaceToken writes.
constexpr uint32_t kPolicyPenaltyGather = 1u << 31;
// Header word of the interface token for system builds ('SYST'); vendor builds use 'VNDR'.
#if defined(__ANDROID_VNDK__) && !defined(__ANDROID_APEX__)
constexpr int32_t kHeader = B_PACK_CHARS('V', 'N', 'D', 'R');
#else
constexpr int32_t kHeader = B_PACK_CHARS('S', 'Y', 'S', 'T');
#endif

// A flattened object: 24 bytes. A binder is followed by its stability level as an int32; for a
// file descriptor the handle (the low half of `binder`) is the descriptor number and the cookie
// says whether the parcel owns it.
constexpr uint32_t kTypeBinder = B_PACK_CHARS('s', 'b', '*', 0x85);
constexpr uint32_t kTypeFd = B_PACK_CHARS('f', 'd', '*', 0x85);
constexpr uint32_t kFlagAcceptsFds = 0x100;
constexpr uint32_t kSchedBits = 19;  // normal policy, lowest priority
constexpr uint32_t kFdPriority = 0x7f;
// Copied to and from the bytes with memcpy, so the order and width of the fields are the wire
// format.
struct FlatBinder {
    uint32_t type;
    uint32_t flags;
    uint64_t binder;
    uint64_t cookie;
};
static_assert(sizeof(FlatBinder) == 24, "flat binder object is 24 bytes");

// Keeps parcels well below what a size_t offset or an int32 length could overflow.
constexpr size_t kMaxParcelSize = std::numeric_limits<int32_t>::max() / 2;

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
inline size_t pad4(size_t s) {
    return (s + 3) & ~static_cast<size_t>(3);
}

}  // namespace

Parcel::Parcel() = default;
Parcel::~Parcel() {
    freeData();
}

// Closes the descriptor only if the parcel owns it; a borrowed one stays open for its owner. The
// fields are reset, so a second release does nothing.
void Parcel::releaseObject(Object& o) {
    if (o.ownsFd && o.fd >= 0) close(o.fd);
    o.fd = -1;
    o.ownsFd = false;
    o.binder.clear();
}

const uint8_t* Parcel::data() const {
    return mData.data();
}
size_t Parcel::dataSize() const {
    return mData.size();
}
// The position may lie past the end, as setDataPosition does not compare it with the size; a plain
// subtraction would then wrap to a huge number.
size_t Parcel::dataAvail() const {
    return mDataPos < mData.size() ? mData.size() - mDataPos : 0;
}
size_t Parcel::dataPosition() const {
    return mDataPos;
}
size_t Parcel::dataCapacity() const {
    return mData.capacity();
}

// Growing appends zero bytes. Shrinking pulls the position back and releases objects that no
// longer fit whole: one at offset 8 ends at 32, so it goes when the size becomes 31.
status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxParcelSize) return BAD_VALUE;
    mData.resize(size);
    if (mDataPos > size) mDataPos = size;
    // Goes from the back and stops at the first object that fits, which relies on mObjects being
    // in offset order.
    while (!mObjects.empty() && mObjects.back().offset + sizeof(FlatBinder) > size) {
        releaseObject(mObjects.back());
        mObjects.pop_back();
    }
    return NO_ERROR;
}

void Parcel::setDataPosition(size_t pos) const {
    if (pos > kMaxParcelSize) pos = kMaxParcelSize;
    // A position past the end is accepted: reads there fail, and a write fills the gap with zeros.
    mDataPos = pos;
}

status_t Parcel::setDataCapacity(size_t size) {
    if (size > kMaxParcelSize) return BAD_VALUE;
    mData.reserve(size);
    return NO_ERROR;
}

// Replaces the bytes and drops the old objects, the error and the position. buffer must not point
// into this parcel, since freeData clears the data before the copy.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxParcelSize) return BAD_VALUE;
    freeData();
    if (len > 0) mData.assign(buffer, buffer + len);
    return NO_ERROR;
}

void Parcel::freeData() {
    mData.clear();
    for (Object& o : mObjects) releaseObject(o);
    mObjects.clear();
    mDataPos = 0;
    mError = NO_ERROR;
}

status_t Parcel::errorCheck() const {
    return mError;
}
// Just records the code for errorCheck; reads and writes do not look at it.
void Parcel::setError(status_t err) {
    mError = err;
}

// Makes room for len bytes at the position without moving it. Writing before the end overwrites in
// place, and the size changes only if the item reaches past it. A resize may move the storage, so
// pointers from earlier in-place calls become invalid.
status_t Parcel::growData(size_t len) {
    // Compared by subtraction, so the sum of position and length cannot overflow.
    if (len > kMaxParcelSize || mDataPos > kMaxParcelSize - len) return NO_MEMORY;
    if (mDataPos + len > mData.size()) mData.resize(mDataPos + len);
    return NO_ERROR;
}

void* Parcel::writeInplace(size_t len) {
    // Must come before pad4, where a length near the top of size_t would wrap round to 0.
    if (len > kMaxParcelSize) return nullptr;
    const size_t padded = pad4(len);
    if (growData(padded) != NO_ERROR) return nullptr;
    uint8_t* p = mData.data() + mDataPos;
    // Clears the padding, so that no stale bytes travel: for a length of 5, bytes 5 to 7 become
    // zero.
    memset(p + len, 0, padded - len);
    mDataPos += padded;
    return p;
}

status_t Parcel::write(const void* data, size_t len) {
    // writeInplace(0) may give a null pointer on an empty parcel, which would look like a failure
    // below.
    if (len == 0) return NO_ERROR;
    void* d = writeInplace(len);
    if (d == nullptr) return BAD_VALUE;
    if (len > 0) memcpy(d, data, len);
    return NO_ERROR;
}

// Adds no padding, so the length must be a multiple of 4 to keep the next item aligned. Callers
// here pass whole words or a 24-byte record.
status_t Parcel::writeUnpadded(const void* data, size_t len) {
    if (growData(len) != NO_ERROR) return NO_MEMORY;
    if (len > 0) memcpy(mData.data() + mDataPos, data, len);
    mDataPos += len;
    return NO_ERROR;
}

template <typename T>
status_t Parcel::writeAligned(T val) {
    static_assert(sizeof(T) % 4 == 0, "aligned items are whole words");
    return writeUnpadded(&val, sizeof(val));
}

// A failed read changes neither the position nor *pArg, so the caller can still try something else
// at the same spot.
template <typename T>
status_t Parcel::readAligned(T* pArg) const {
    if (mDataPos > mData.size() || mData.size() - mDataPos < sizeof(T)) return NOT_ENOUGH_DATA;
    memcpy(pArg, mData.data() + mDataPos, sizeof(T));
    mDataPos += sizeof(T);
    return NO_ERROR;
}

status_t Parcel::writeInt32(int32_t val) {
    return writeAligned(val);
}
status_t Parcel::writeUint32(uint32_t val) {
    return writeAligned(val);
}
status_t Parcel::writeInt64(int64_t val) {
    return writeAligned(val);
}
status_t Parcel::writeUint64(uint64_t val) {
    return writeAligned(val);
}
status_t Parcel::writeFloat(float val) {
    return writeAligned(val);
}
status_t Parcel::writeDouble(double val) {
    return writeAligned(val);
}
// A single bool, char or byte takes a whole 32-bit word; only byte vectors are packed.
status_t Parcel::writeBool(bool val) {
    return writeInt32(val ? 1 : 0);
}
status_t Parcel::writeChar(char16_t val) {
    return writeInt32(static_cast<int32_t>(val));
}
status_t Parcel::writeByte(int8_t val) {
    return writeInt32(static_cast<int32_t>(val));
}

// The terminator is part of the item: "abcd" has 5 bytes and takes 8 with padding.
status_t Parcel::writeCString(const char* str) {
    return write(str, strlen(str) + 1);
}

// The length leaves out the terminator, but the bytes include it: "hi" is the word 2 followed by
// h, i and two zeros, 8 bytes in all.
status_t Parcel::writeString8(const String8& str) {
    status_t err = writeInt32(static_cast<int32_t>(str.bytes()));
    if (err == NO_ERROR) err = write(str.string(), str.bytes() + 1);
    return err;
}

status_t Parcel::writeString16(const String16& str) {
    return writeString16(str.string(), str.size());
}

status_t Parcel::writeString16(const std::unique_ptr<String16>& str) {
    // A length of -1 stands for null, which keeps it apart from an empty string of length 0.
    if (!str) return writeInt32(-1);
    return writeString16(*str);
}

status_t Parcel::writeString16(const std::optional<String16>& str) {
    if (!str) return writeInt32(-1);
    return writeString16(*str);
}

// The length counts 16-bit units, not bytes: "abc" is the word 3 and then 4 units with the
// terminator, 12 bytes in all.
status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    // Keeps the byte count below the parcel limit and the length within an int32.
    if (len >= kMaxParcelSize / sizeof(char16_t)) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != NO_ERROR) return err;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* d = static_cast<uint8_t*>(writeInplace(bytes + sizeof(char16_t)));
    if (d == nullptr) return BAD_VALUE;
    if (bytes > 0) memcpy(d, str, bytes);
    memset(d + bytes, 0, sizeof(char16_t));
    return NO_ERROR;
}

status_t Parcel::writeUtf8AsUtf16(const std::string& str) {
    return writeString16(String16(str.data(), str.size()));
}

status_t Parcel::writeUtf8AsUtf16(const std::unique_ptr<std::string>& str) {
    if (!str) return writeInt32(-1);
    return writeUtf8AsUtf16(*str);
}

status_t Parcel::writeUtf8AsUtf16(const std::optional<std::string>& str) {
    if (!str) return writeInt32(-1);
    return writeUtf8AsUtf16(*str);
}

// Takes 28 bytes: the record and a word for the stability level. A null binder has zeros in both
// value fields and no entry in mObjects, which is why it can cross the transport while a real one
// cannot.
status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    FlatBinder flat{kTypeBinder, kFlagAcceptsFds | kSchedBits, 0, 0};
    const size_t offset = mDataPos;
    if (val != nullptr) {
        mObjects.push_back(Object{offset, val});
        flat.binder = mObjects.size();  // a token known to this parcel only
    }
    status_t err = writeUnpadded(&flat, sizeof(flat));
    if (err != NO_ERROR) {
        // Takes the entry back, so that mObjects does not name an offset where no record was
        // written.
        if (val != nullptr) mObjects.pop_back();
        return err;
    }
    return writeInt32(internal::Stability::getLevel(val.get()));
}

// A count, then the bytes packed and padded as one block: 5 bytes take 4 + 8 = 12.
status_t Parcel::writeByteVector(const std::vector<int8_t>& val) {
    if (val.size() > kMaxParcelSize) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(val.size()));
    if (err == NO_ERROR) err = write(val.data(), val.size());
    return err;
}

status_t Parcel::writeByteVector(const std::vector<uint8_t>& val) {
    if (val.size() > kMaxParcelSize) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(val.size()));
    if (err == NO_ERROR) err = write(val.data(), val.size());
    return err;
}

// Four bytes per element, with the loop ending at the first failed write.
status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    if (val.size() > kMaxParcelSize / sizeof(int32_t)) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(val.size()));
    for (size_t i = 0; err == NO_ERROR && i < val.size(); ++i) err = writeInt32(val[i]);
    return err;
}

status_t Parcel::writeNoException() {
    return binder::Status::ok().writeToParcel(this);
}

status_t Parcel::writeInterfaceToken(const String16& interface) {
    return writeInterfaceToken(interface.string(), interface.size());
}

// Writes policy, work source, header and name; enforceInterface reads them back in this same
// order, so the two must change together.
status_t Parcel::writeInterfaceToken(const char16_t* str, size_t len) {
    const IPCThreadState* threadState = IPCThreadState::self();
    writeInt32(static_cast<int32_t>(static_cast<uint32_t>(threadState->getStrictModePolicy()) |
                                    kPolicyPenaltyGather));
    // A work source that is not meant to propagate is sent as unset, even if the thread has one.
    writeInt32(threadState->shouldPropagateWorkSource()
                       ? static_cast<int32_t>(threadState->getCallingWorkSourceUid())
                       : IPCThreadState::kUnsetWorkSource);
    writeInt32(kHeader);
    return writeString16(str, len);
}

bool Parcel::checkInterface(IBinder* binder) const {
    return enforceInterface(binder->getInterfaceDescriptor());
}

bool Parcel::enforceInterface(const String16& interface, IPCThreadState* threadState) const {
    return enforceInterface(interface.string(), interface.size(), threadState);
}

// Consumes the token at the front of a request, leaving the position at the first argument when it
// matches. Policy and work source are stored in the thread state before the header and name are
// compared, so a false result has changed them as well.
bool Parcel::enforceInterface(const char16_t* interface, size_t len,
                              IPCThreadState* threadState) const {
    if (threadState == nullptr) threadState = IPCThreadState::self();
    const int32_t strictPolicy = readInt32();
    if ((threadState->getLastTransactionBinderFlags() & IBinder::FLAG_ONEWAY) != 0) {
        // A one-way call has no caller waiting that could be penalised.
        threadState->setStrictModePolicy(0);
    } else {
        threadState->setStrictModePolicy(strictPolicy);
    }
    const int32_t workSource = readInt32();
    // Leaves the propagate flag as it is, so the caller's work source does not by itself start to
    // travel with our own calls.
    threadState->setCallingWorkSourceUidWithoutPropagation(static_cast<uid_t>(workSource));
    const int32_t header = readInt32();
    if (header != kHeader) {
        // Any client can send these at any rate: paced, so that none can flood the log.
        REPORT_WITH(ALOGE, "Expecting header 0x%x but found 0x%x. Mixing copies of libbinder?",
                    kHeader, header);
        return false;
    }
    size_t parcelLen = 0;
    const char16_t* parcelInterface = readString16Inplace(&parcelLen);
    // The lengths are compared first, so memcmp stays within both strings; its size is in bytes,
    // hence the factor.
    if (parcelInterface != nullptr && parcelLen == len &&
        memcmp(parcelInterface, interface, len * sizeof(char16_t)) == 0) {
        return true;
    }
    REPORT("**** enforceInterface() expected '%s' but read '%s'", String8(interface, len).string(),
           parcelInterface != nullptr ? String8(parcelInterface, parcelLen).string() : "<null>");
    return false;
}

status_t Parcel::read(void* outData, size_t len) const {
    const void* d = readInplace(len);
    if (d == nullptr) return NOT_ENOUGH_DATA;
    if (len > 0) memcpy(outData, d, len);
    return NO_ERROR;
}

// Returns a pointer into the parcel's own storage, valid until the data is resized or freed. The
// padding must be there too: 5 bytes need 8, so with 6 left the read fails and the position stays.
const void* Parcel::readInplace(size_t len) const {
    if (len > kMaxParcelSize) return nullptr;
    const size_t padded = pad4(len);
    if (mDataPos > mData.size() || mData.size() - mDataPos < padded) return nullptr;
    const void* d = mData.data() + mDataPos;
    mDataPos += padded;
    return d;
}

// Makes two readers per type. The one returning a value gives 0 on failure, which looks just like
// a stored 0; use the status form where the difference matters.
#define QUENVAR_PARCEL_READ(Name, Type)                 \
    status_t Parcel::read##Name(Type* pArg) const {     \
        return readAligned(pArg);                       \
    }                                                   \
    Type Parcel::read##Name() const {                   \
        Type v{};                                       \
        if (readAligned(&v) != NO_ERROR) return Type{}; \
        return v;                                       \
    }

QUENVAR_PARCEL_READ(Int32, int32_t)
QUENVAR_PARCEL_READ(Uint32, uint32_t)
QUENVAR_PARCEL_READ(Int64, int64_t)
QUENVAR_PARCEL_READ(Uint64, uint64_t)
QUENVAR_PARCEL_READ(Float, float)
QUENVAR_PARCEL_READ(Double, double)

#undef QUENVAR_PARCEL_READ

bool Parcel::readBool() const {
    return readInt32() != 0;
}

// Any nonzero word counts as true, and *pArg is written only on success.
status_t Parcel::readBool(bool* pArg) const {
    int32_t v = 0;
    status_t err = readInt32(&v);
    if (err == NO_ERROR) *pArg = v != 0;
    return err;
}

char16_t Parcel::readChar() const {
    return static_cast<char16_t>(readInt32());
}

status_t Parcel::readChar(char16_t* pArg) const {
    int32_t v = 0;
    status_t err = readInt32(&v);
    if (err == NO_ERROR) *pArg = static_cast<char16_t>(v);
    return err;
}

int8_t Parcel::readByte() const {
    return static_cast<int8_t>(readInt32());
}

status_t Parcel::readByte(int8_t* pArg) const {
    int32_t v = 0;
    status_t err = readInt32(&v);
    // Keeps the low 8 bits of the word: 200 reads back as -56.
    if (err == NO_ERROR) *pArg = static_cast<int8_t>(v);
    return err;
}

// The search for the terminator is limited to the remaining bytes, so an unterminated string gives
// null and does not move the position. The pointer lives no longer than the parcel's storage.
const char* Parcel::readCString() const {
    if (mDataPos >= mData.size()) return nullptr;
    const char* s = reinterpret_cast<const char*>(mData.data() + mDataPos);
    const size_t avail = mData.size() - mDataPos;
    const void* end = memchr(s, 0, avail);
    if (end == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(end) - s;
    readInplace(len + 1);
    return s;
}

String8 Parcel::readString8() const {
    String8 s;
    readString8(&s);
    return s;
}

// Refuses a negative length, so null is not accepted here. On failure *pArg keeps its old value,
// but the length word may already be consumed.
status_t Parcel::readString8(String8* pArg) const {
    int32_t size = 0;
    status_t err = readInt32(&size);
    if (err != NO_ERROR) return err;
    if (size < 0 || static_cast<size_t>(size) >= kMaxParcelSize) return BAD_VALUE;
    const char* str = static_cast<const char*>(readInplace(static_cast<size_t>(size) + 1));
    // The terminator must sit exactly where the length says; otherwise text and length do not
    // belong together.
    if (str == nullptr || str[size] != '\0') return BAD_VALUE;
    pArg->setTo(str, static_cast<size_t>(size));
    return NO_ERROR;
}

// Gives null for a stored null as well as for a bad length, missing bytes or a missing terminator.
// At the end of the data readInt32 yields 0, and the read of the terminator then fails, so that
// case ends in null too.
const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    int32_t size = readInt32();
    if (size >= 0 && static_cast<size_t>(size) < kMaxParcelSize / sizeof(char16_t)) {
        *outLen = static_cast<size_t>(size);
        const char16_t* str = static_cast<const char16_t*>(
                readInplace((static_cast<size_t>(size) + 1) * sizeof(char16_t)));
        if (str != nullptr && str[size] == u'\0') return str;
    }
    *outLen = 0;
    return nullptr;
}

// Null and malformed strings both come back empty; the status form tells them apart from a real
// empty string.
String16 Parcel::readString16() const {
    size_t len = 0;
    const char16_t* str = readString16Inplace(&len);
    if (str != nullptr) return String16(str, len);
    ALOGE("Reading a NULL string not supported here.");
    return String16();
}

status_t Parcel::readString16(String16* pArg) const {
    size_t len = 0;
    const char16_t* str = readString16Inplace(&len);
    if (str == nullptr) {
        *pArg = String16();
        return UNEXPECTED_NULL;
    }
    pArg->setTo(str, len);
    return NO_ERROR;
}

// Looks at the length first: a negative one means null, which is a success with an empty pointer.
// Otherwise the position goes back to the start and the plain reader takes the whole string,
// length included.
status_t Parcel::readString16(std::unique_ptr<String16>* pArg) const {
    const size_t start = mDataPos;
    int32_t size = 0;
    status_t err = readInt32(&size);
    pArg->reset();
    if (err != NO_ERROR || size < 0) return err;
    mDataPos = start;
    pArg->reset(new String16());
    err = readString16(pArg->get());
    // A failed read must not leave an empty string behind that looks like a real one.
    if (err != NO_ERROR) pArg->reset();
    return err;
}

status_t Parcel::readString16(std::optional<String16>* pArg) const {
    const size_t start = mDataPos;
    int32_t size = 0;
    status_t err = readInt32(&size);
    pArg->reset();
    if (err != NO_ERROR || size < 0) return err;
    mDataPos = start;
    // Read into a local first, so the optional stays empty if the read fails.
    String16 s;
    err = readString16(&s);
    if (err == NO_ERROR) *pArg = s;
    return err;
}

// Converts on the way out, as the parcel holds UTF-16. *str is untouched when the string is null
// or malformed.
status_t Parcel::readUtf8FromUtf16(std::string* str) const {
    size_t len = 0;
    const char16_t* src = readString16Inplace(&len);
    if (src == nullptr) return UNEXPECTED_NULL;
    const String8 s(src, len);
    str->assign(s.string(), s.bytes());
    return NO_ERROR;
}

status_t Parcel::readUtf8FromUtf16(std::unique_ptr<std::string>* str) const {
    const size_t start = mDataPos;
    int32_t size = 0;
    status_t err = readInt32(&size);
    str->reset();
    if (err != NO_ERROR || size < 0) return err;
    mDataPos = start;
    str->reset(new std::string());
    err = readUtf8FromUtf16(str->get());
    if (err != NO_ERROR) str->reset();
    return err;
}

status_t Parcel::readUtf8FromUtf16(std::optional<std::string>* str) const {
    const size_t start = mDataPos;
    int32_t size = 0;
    status_t err = readInt32(&size);
    str->reset();
    if (err != NO_ERROR || size < 0) return err;
    mDataPos = start;
    std::string s;
    err = readUtf8FromUtf16(&s);
    if (err == NO_ERROR) *str = std::move(s);
    return err;
}

// Reads a record written by writeStrongBinder. BAD_TYPE leaves the position where it was, so
// another kind of read can follow; an unwanted null is consumed before UNEXPECTED_NULL is
// returned.
status_t Parcel::readFlatBinder(sp<IBinder>* val, bool nullable) const {
    const size_t offset = mDataPos;
    FlatBinder flat{};
    if (mDataPos > mData.size() || mData.size() - mDataPos < sizeof(flat) + sizeof(int32_t)) {
        return BAD_TYPE;
    }
    memcpy(&flat, mData.data() + mDataPos, sizeof(flat));
    if (flat.type != kTypeBinder) return BAD_TYPE;
    sp<IBinder> binder;
    // Both fields zero means null. Otherwise the object is found by its offset; the token's value
    // is not used.
    if (flat.binder != 0 || flat.cookie != 0) {
        // Only objects this parcel itself holds at that spot; bytes from elsewhere never
        // become a pointer.
        for (const Object& o : mObjects) {
            if (o.offset == offset) binder = o.binder;
        }
        if (binder == nullptr) return BAD_TYPE;
    }
    // Steps over the stability word as well, 28 bytes in all, without looking at it.
    mDataPos += sizeof(flat) + sizeof(int32_t);
    *val = binder;
    if (binder == nullptr && !nullable) return UNEXPECTED_NULL;
    return NO_ERROR;
}

// The status is dropped, so a null binder and a failed read look the same to the caller.
sp<IBinder> Parcel::readStrongBinder() const {
    sp<IBinder> val;
    readNullableStrongBinder(&val);
    return val;
}

status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    return readFlatBinder(val, false);
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* val) const {
    return readFlatBinder(val, true);
}

// Shared by the signed and unsigned forms. readInplace proves that the bytes exist before the
// vector grows, so a false count cannot cause a large allocation.
template <typename Byte>
static status_t readBytes(const Parcel& parcel, std::vector<Byte>* val) {
    int32_t size = 0;
    status_t err = parcel.readInt32(&size);
    if (err != NO_ERROR) return err;
    if (size < 0) return UNEXPECTED_NULL;
    const void* d = parcel.readInplace(static_cast<size_t>(size));
    if (d == nullptr) return BAD_VALUE;
    const Byte* p = static_cast<const Byte*>(d);
    val->assign(p, p + size);
    return NO_ERROR;
}

status_t Parcel::readByteVector(std::vector<int8_t>* val) const {
    return readBytes(*this, val);
}

status_t Parcel::readByteVector(std::vector<uint8_t>* val) const {
    return readBytes(*this, val);
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* val) const {
    int32_t size = 0;
    status_t err = readInt32(&size);
    if (err != NO_ERROR) return err;
    if (size < 0) return UNEXPECTED_NULL;
    // Checked before the resize: with 40 bytes left, at most 10 elements can follow, so a count of
    // 1000 is refused without allocating.
    if (static_cast<size_t>(size) > dataAvail() / sizeof(int32_t)) return BAD_VALUE;
    val->resize(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) {
        err = readInt32(&(*val)[static_cast<size_t>(i)]);
        if (err != NO_ERROR) return err;
    }
    return NO_ERROR;
}

// Takes 24 bytes, with no stability word after it. Ownership passes only on success; after an
// error the descriptor is still the caller's, even with takeOwnership set.
status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    if (fd < 0) return BAD_VALUE;
    FlatBinder flat{kTypeFd, kFdPriority | kFlagAcceptsFds, static_cast<uint32_t>(fd),
                    takeOwnership ? 1u : 0u};
    const size_t offset = mDataPos;
    status_t err = writeUnpadded(&flat, sizeof(flat));
    if (err != NO_ERROR) return err;
    Object o{offset, nullptr};
    o.fd = fd;
    o.ownsFd = takeOwnership;
    // Recorded after the bytes are written, so a failed write leaves no entry that would close the
    // descriptor.
    mObjects.push_back(std::move(o));
    return NO_ERROR;
}

// The parcel owns the duplicate, so the caller may close fd at once. The copy is not inherited
// across exec.
status_t Parcel::writeDupFileDescriptor(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -errno;
    status_t err = writeFileDescriptor(copy, true);
    // The failed write did not take the copy over, so it would leak without this.
    if (err != NO_ERROR) close(copy);
    return err;
}

// Lends the descriptor: the parcel still closes it if it owns it, so a caller who needs it longer
// must duplicate it. Failure is the negative BAD_TYPE, with the position unmoved.
int Parcel::readFileDescriptor() const {
    if (mDataPos > mData.size() || mData.size() - mDataPos < sizeof(FlatBinder)) return BAD_TYPE;
    // Only objects this parcel holds at that spot: a number in foreign bytes is never a
    // descriptor of ours.
    for (const Object& o : mObjects) {
        if (o.offset == mDataPos && o.fd >= 0) {
            mDataPos += sizeof(FlatBinder);
            return o.fd;
        }
    }
    return BAD_TYPE;
}

bool Parcel::hasFileDescriptors() const {
    for (const Object& o : mObjects) {
        if (o.fd >= 0) return true;
    }
    return false;
}

size_t Parcel::objectsCount() const {
    return mObjects.size();
}

size_t host_parcel_binder_count(const Parcel& parcel) {
    size_t n = 0;
    for (const Parcel::Object& o : parcel.mObjects) {
        // An entry without a descriptor is a binder, since writeFileDescriptor refuses negative
        // numbers. Null binders have no entry and are not counted.
        if (o.fd < 0) ++n;
    }
    return n;
}

std::vector<std::pair<size_t, int>> host_parcel_fds(const Parcel& parcel) {
    std::vector<std::pair<size_t, int>> out;
    for (const Parcel::Object& o : parcel.mObjects) {
        if (o.fd >= 0) out.emplace_back(o.offset, o.fd);
    }
    return out;
}

status_t host_parcel_adopt_fds(Parcel* parcel, const std::vector<uint32_t>& offsets,
                               const std::vector<int>& fds) {
    return parcel->adoptFds(offsets, fds);
}

// Turns received descriptor records into objects of this parcel. The first loop checks all offsets
// and changes nothing, so on an error the caller still owns every descriptor; the second cannot
// refuse and takes them over.
status_t Parcel::adoptFds(const std::vector<uint32_t>& offsets, const std::vector<int>& fds) {
    if (offsets.size() != fds.size()) return BAD_VALUE;
    size_t next = 0;  // objects do not overlap and come in parcel order
    for (const uint32_t offset : offsets) {
        // The offset is compared with the size before the subtraction, which would wrap otherwise.
        // Records are 24 bytes long, so offsets 0 and 24 pass, while 0 and 20 are refused as
        // overlapping.
        if (offset < next || offset % 4 != 0 || offset > mData.size() ||
            mData.size() - offset < sizeof(FlatBinder)) {
            return BAD_VALUE;
        }
        FlatBinder flat{};
        memcpy(&flat, mData.data() + offset, sizeof(flat));
        if (flat.type != kTypeFd) return BAD_TYPE;
        next = offset + sizeof(FlatBinder);
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
        // The number is the receiver's own now, as the driver rewrites it on the device.
        FlatBinder flat{};
        memcpy(&flat, mData.data() + offsets[i], sizeof(flat));
        flat.binder = static_cast<uint32_t>(fds[i]);
        // Marks the descriptor as owned, as writeFileDescriptor does with takeOwnership, to match
        // ownsFd below.
        flat.cookie = 1;
        memcpy(mData.data() + offsets[i], &flat, sizeof(flat));
        Object o{offsets[i], nullptr};
        o.fd = fds[i];
        o.ownsFd = true;
        mObjects.push_back(std::move(o));
    }
    return NO_ERROR;
}

}  // namespace android

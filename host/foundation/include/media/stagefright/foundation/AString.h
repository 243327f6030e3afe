/*
 * Declares an owned, growable string and a printf-style function that returns one. The bytes live
 * in a std::string, so copies are independent and the length is stored rather than found by
 * scanning. Embedded NULs can therefore be held, though readers of c_str() that expect a C string
 * stop at the first.
 */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace android {

// A small owned string; what the messages use for names and string fields.
struct AString {
    AString();
    AString(const char* s);  // NOLINT: implicit, as callers pass literals
    // Copies exactly size bytes; s may be null only when size is 0.
    AString(const char* s, size_t size);
    AString(const AString& from);
    // The range must lie inside from, otherwise the call is fatal.
    AString(const AString& from, size_t offset, size_t n);
    ~AString();

    AString& operator=(const AString& from);

    void setTo(const char* s);
    void setTo(const char* s, size_t size);
    void setTo(const AString& from, size_t offset, size_t n);

    size_t size() const { return mData.size(); }
    // The pointer is owned by this string and may dangle after the next change to it.
    const char* c_str() const { return mData.c_str(); }
    bool empty() const { return mData.empty(); }

    void clear();
    void trim();
    void erase(size_t start, size_t n);

    void append(char c);
    void append(const char* s);
    void append(const char* s, size_t size);
    void append(const AString& from);
    void append(const AString& from, size_t offset, size_t n);
    // append(7) adds the digit as text, while append('7') picks the char overload.
    void append(int x);
    void append(unsigned x);
    void append(long x);
    void append(unsigned long x);
    void append(long long x);
    void append(unsigned long long x);
    void append(float x);
    void append(double x);
    // Adds the address; a char pointer selects the text overload instead.
    void append(void* x);

    void insert(const AString& from, size_t insertionPos);
    // from may point into this string.
    void insert(const char* from, size_t size, size_t insertionPos);

    // Index of the first occurrence at or after start, -1 if none.
    ssize_t find(const char* substring, size_t start = 0) const;

    size_t hash() const;

    // These compare all stored bytes, including any after an embedded NUL.
    bool operator==(const AString& other) const { return mData == other.mData; }
    bool operator!=(const AString& other) const { return mData != other.mData; }
    bool operator<(const AString& other) const { return mData < other.mData; }
    bool operator>(const AString& other) const { return mData > other.mData; }
    // Without this overload a null pointer would convert to an empty AString and equal an empty
    // string.
    bool operator==(const char* other) const;
    bool operator!=(const char* other) const { return !(*this == other); }

    // Negative, zero or positive, as with strcmp.
    int compare(const AString& other) const;
    int compareIgnoreCase(const AString& other) const;
    bool equalsIgnoreCase(const AString& other) const;
    bool equalsIgnoreCase(const char* other) const;

    void tolower();

    bool startsWith(const char* prefix) const;
    bool endsWith(const char* suffix) const;
    bool startsWithIgnoreCase(const char* prefix) const;
    bool endsWithIgnoreCase(const char* suffix) const;

  private:
    std::string mData;
};

// The attribute lets the compiler check arguments against the format. An AString argument must be
// passed as c_str().
AString AStringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace android

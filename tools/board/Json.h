/*
 * Builds JSON text by appending to one string. Every key, value and opening bracket first passes
 * through separate(), which decides whether a comma is due from a stack holding one flag per open
 * container. Calls chain, and the caller must match brackets and follow each key with one value.
 */
#pragma once

// A small JSON writer for the board's reports: objects, arrays, strings, numbers.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace quenvar::board {

class Json {
  public:
    Json& beginObject() { return open('{'); }
    Json& endObject() { return close('}'); }
    Json& beginArray() { return open('['); }
    Json& endArray() { return close(']'); }

    Json& key(const char* k) {
        separate();
        appendString(k);
        mOut += ':';
        mAfterKey = true;
        return *this;
    }
    Json& value(const std::string& s) {
        separate();
        appendString(s);
        return *this;
    }
    // Without this overload a string literal would pick value(bool), since pointer to bool is a
    // standard conversion and beats the one to std::string.
    Json& value(const char* s) { return value(std::string(s)); }
    Json& value(bool b) { return raw(b ? "true" : "false"); }
    Json& value(int v) { return raw(std::to_string(v)); }
    Json& value(unsigned v) { return raw(std::to_string(v)); }
    Json& value(long v) { return raw(std::to_string(v)); }
    Json& value(unsigned long v) { return raw(std::to_string(v)); }
    Json& value(long long v) { return raw(std::to_string(v)); }
    Json& value(unsigned long long v) { return raw(std::to_string(v)); }
    Json& value(double v) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.3f", v);
        return raw(buf);
    }
    // An already formatted JSON value.
    Json& raw(const std::string& text) {
        separate();
        mOut += text;
        return *this;
    }
    template <typename T>
    Json& field(const char* k, const T& v) {
        key(k);
        return value(v);
    }

    const std::string& str() const { return mOut; }

    static std::string quote(const std::string& s) {
        Json j;
        j.appendString(s);
        return j.mOut;
    }

  private:
    Json& open(char c) {
        // Must run before the push: the comma belongs to the enclosing container, whose flag is
        // still on top.
        separate();
        mOut += c;
        mFirst.push_back(true);
        return *this;
    }
    Json& close(char c) {
        mOut += c;
        if (!mFirst.empty()) mFirst.pop_back();
        return *this;
    }
    void separate() {
        // The value after a key takes no comma, and the key has already cleared the container's
        // flag. In {"a":1,"b":2} only key b adds one.
        if (mAfterKey) {
            mAfterKey = false;
            return;
        }
        if (!mFirst.empty()) {
            if (!mFirst.back()) mOut += ',';
            mFirst.back() = false;
        } else if (!mOut.empty()) {
            mOut += ',';  // a bare list of fields, to be placed inside an object
        }
    }
    void appendString(const std::string& s) {
        mOut += '"';
        // Unsigned, so bytes from 0x80 up compare as large values and print as two hex digits
        // after 00; the longest escape is six characters plus the terminator, which fits buf.
        for (unsigned char c : s) {
            switch (c) {
                case '"':
                    mOut += "\\\"";
                    break;
                case '\\':
                    mOut += "\\\\";
                    break;
                case '\n':
                    mOut += "\\n";
                    break;
                case '\r':
                    mOut += "\\r";
                    break;
                case '\t':
                    mOut += "\\t";
                    break;
                default:
                    if (c < 0x20 || c >= 0x7f) {
                        char buf[8];
                        snprintf(buf, sizeof(buf), "\\u%04x", c);
                        mOut += buf;
                    } else {
                        mOut += static_cast<char>(c);
                    }
            }
        }
        mOut += '"';
    }

    std::string mOut;
    // One entry per open container, innermost last; true until its first element is written.
    std::vector<bool> mFirst;
    bool mAfterKey = false;
};

}  // namespace quenvar::board

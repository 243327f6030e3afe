/*
 * Turns a parcel into printable text without moving its read position, since it goes by the raw
 * data and size. An error status wins over the contents, then come the empty parcel, the single
 * line for up to 16 bytes, and the multi-line form with offsets.
 */
#include "parcel_print.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// Also the largest parcel that is shown on one line.
constexpr size_t kBytesPerLine = 16;
constexpr size_t kWordsPerLine = kBytesPerLine / 4;

// One line: up to four words (little-endian) then the bytes as text. `padded` fills a short line
// out to full width, as the multi-line form does.
std::string dumpLine(const uint8_t* p, size_t len, bool padded) {
    std::string out;
    char word[16];
    for (size_t w = 0; w < kWordsPerLine; ++w) {
        const size_t at = w * 4;
        if (at < len) {
            uint32_t v = 0;
            for (size_t b = 0; b < 4 && at + b < len; ++b) v |= uint32_t(p[at + b]) << (8 * b);
            snprintf(word, sizeof(word), "%08x ", v);
            out += word;
        } else {
            out += padded ? "         " : " ";
        }
    }
    out += '\'';
    for (size_t i = 0; i < kBytesPerLine; ++i) {
        if (i < len) {
            const char c = static_cast<char>(p[i]);
            // Bytes from 0x80 up fail this test whether char is signed or not, and print as dots.
            out += (c >= ' ' && c < 127) ? c : '.';
        } else if (padded) {
            out += ' ';
        }
    }
    out += '\'';
    return out;
}

}  // namespace

std::string parcel_to_string(const android::Parcel& parcel) {
    std::string out = "Parcel(";
    const android::status_t err = parcel.errorCheck();
    if (err != android::NO_ERROR) {
        char buf[64];
        // Sign extension shows -32 as 0xffffffffffffffe0 on a 64-bit build.
        snprintf(buf, sizeof(buf), "%p", reinterpret_cast<void*>(static_cast<intptr_t>(err)));
        out += "Error: ";
        out += buf;
        out += " \"";
        out += strerror(-err);
        out += "\"";
    } else if (parcel.dataSize() == 0) {
        out += "NULL";
    } else if (parcel.dataSize() <= kBytesPerLine) {
        out += dumpLine(parcel.data(), parcel.dataSize(), false);
    } else {
        for (size_t off = 0; off < parcel.dataSize(); off += kBytesPerLine) {
            char prefix[32];
            snprintf(prefix, sizeof(prefix), "\n  0x%08zx: ", off);
            out += prefix;
            // Twenty bytes give lines of 16 and 4, the second padded so the text columns align.
            const size_t len = std::min(kBytesPerLine, parcel.dataSize() - off);
            out += dumpLine(parcel.data() + off, len, true);
        }
    }
    out += ")";
    return out;
}

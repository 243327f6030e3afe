#pragma once

// Raw bytes in memory order, grouped by four: "05000000 68006500".

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace quenvar::testing {

inline std::string hexBytes(const uint8_t* data, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xf];
    }
    return out;
}

// Anything with data() and dataSize(), as a Parcel.
template <typename Buffer>
auto hexBytes(const Buffer& b) -> decltype(b.dataSize(), std::string()) {
    return hexBytes(reinterpret_cast<const uint8_t*>(b.data()), b.dataSize());
}

}  // namespace quenvar::testing

#define LOG_TAG "TevCastProcessor"
#include "process/sign_fill.h"

#include <stdint.h>
#include <string.h>
#include <utils/Log.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are read as native words");

namespace {

// Words per block. A fixed, fully unrolled block is what both gcc's cheap -O2 vectoriser and
// clang's SLP vectoriser turn into whole-register loads, operations and stores with no epilogue; 32
// words keep the block's loop overhead small next to the stores, which bound the speed.
constexpr size_t kBlockWords = 32;

inline void fill_word(unsigned char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));  // unaligned-safe load
    // Bit 23 moved to the top and spread over the top byte by the arithmetic shift.
    w |= static_cast<uint32_t>(static_cast<int32_t>(w << 8) >> 7) & 0xFF000000u;
    memcpy(p, &w, sizeof(w));
}

}  // namespace

void sign_fill_8_24(unsigned char* data, size_t size) {
    const size_t words = size / 4;
    size_t i = 0;
    for (; i + kBlockWords <= words; i += kBlockWords) {
        unsigned char* block = data + 4 * i;
#pragma GCC unroll 32
        for (size_t j = 0; j < kBlockWords; ++j) fill_word(block + 4 * j);
    }
    for (; i < words; ++i) fill_word(data + 4 * i);
}

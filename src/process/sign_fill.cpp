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

__attribute__((always_inline)) inline void fill_word(unsigned char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));  // unaligned-safe load
    // Bit 23 moved to the top and spread over the top byte by the arithmetic shift.
    w |= static_cast<uint32_t>(static_cast<int32_t>(w << 8) >> 7) & 0xFF000000u;
    memcpy(p, &w, sizeof(w));
}

__attribute__((always_inline)) inline void fill(unsigned char* data, size_t size) {
    const size_t words = size / 4;
    size_t i = 0;
    for (; i + kBlockWords <= words; i += kBlockWords) {
        unsigned char* block = data + 4 * i;
#pragma GCC unroll 32
        for (size_t j = 0; j < kBlockWords; ++j) fill_word(block + 4 * j);
    }
    for (; i < words; ++i) fill_word(data + 4 * i);
}

void fill_baseline(unsigned char* data, size_t size) {
    fill(data, size);
}

// x86-64's baseline has only 16-byte vectors while memcpy picks wider ones at run time; an AVX2
// build of the same loop, chosen once by CPU, keeps the fill near memcpy's speed. Elsewhere (arm64
// NEON) the baseline is already the native width.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void fill_avx2(unsigned char* data, size_t size) {
    fill(data, size);
}

using FillFn = void (*)(unsigned char*, size_t);
FillFn pick_fill() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? fill_avx2 : fill_baseline;
}
#endif

}  // namespace

void sign_fill_8_24(unsigned char* data, size_t size) {
#if defined(__x86_64__)
    static const FillFn impl = pick_fill();
    impl(data, size);
#else
    fill_baseline(data, size);
#endif
}

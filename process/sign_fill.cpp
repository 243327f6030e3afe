#define LOG_TAG "TevCastProcessor"
#include "process/sign_fill.h"

#include <stdint.h>
#include <string.h>
#include <utils/Log.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are read as native words");

namespace {

// Words per block: a fixed inner trip count lets gcc's cheap -O2 vectoriser take the loop without
// an epilogue, and clang's SLP vectoriser turns it into whole-register operations.
constexpr size_t kBlockWords = 16;

inline void fill_word(unsigned char* p) {
    uint32_t w;
    memcpy(&w, p, sizeof(w));  // unaligned-safe load
    w |= (0u - ((w >> 23) & 1u)) << 24;
    memcpy(p, &w, sizeof(w));
}

}  // namespace

void sign_fill_8_24(unsigned char* data, size_t size) {
    const size_t words = size / 4;
    size_t i = 0;
    for (; i + kBlockWords <= words; i += kBlockWords) {
        unsigned char* block = data + 4 * i;
        for (size_t j = 0; j < kBlockWords; ++j) fill_word(block + 4 * j);
    }
    for (; i < words; ++i) fill_word(data + 4 * i);
}

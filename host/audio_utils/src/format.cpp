// Converts runs of linear PCM samples between formats, one sample at a time. The public function
// at the end either copies, when both formats are equal, or looks up the (destination, source)
// pair in a constant table and runs that pair's converter over the whole buffer, picking the
// direction that keeps in-place conversion correct. The converters share small load, store, clamp
// and rounding helpers and keep no state. A pair that is not in the table aborts.
#define LOG_TAG "audio_utils_format"
#include <audio_utils/format.h>
#include <utils/Log.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Samples are loaded and stored bytewise: buffers need not be aligned, and the 24-bit packed
// format never is.
template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// A NaN converts as silence rather than as an undefined float-to-int cast.
inline float sane(float f) {
    return std::isnan(f) ? 0.0f : f;
}

// Takes a 64-bit value so that any 32-bit input can be compared with the bounds before it is
// narrowed.
inline int32_t clamp32(int64_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : static_cast<int32_t>(v));
}

inline int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(clamp32(v, INT16_MIN, INT16_MAX));
}

// Rounds f * scale to the nearest integer (halves away from zero) within [lo, hi].
inline int32_t scale_round_clamp(float f, float scale, int32_t lo, int32_t hi) {
    float v = sane(f) * scale;  // scale is a power of two: exact unless it overflows
    // The range tests come before the cast because converting an out-of-range float to an integer
    // is undefined; they also catch infinities. With scale 32768, an f of 1.0 gives 32768 and
    // returns hi, 32767.
    if (v <= static_cast<float>(lo)) return lo;
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(std::roundf(v));
}

inline int32_t load_p24(const uint8_t* p) {
    // Sign-extend bits 23..0 by placing them in bits 31..8 and shifting back arithmetically.
    uint32_t u = (uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24);
    // Bytes 00 00 80 give 0x80000000, which shifts back to -8388608, the lowest 24-bit value.
    return static_cast<int32_t>(u) >> 8;
}

// Keeps bits 23..0, low byte first, and drops the rest, so callers must bring v into the 24-bit
// range first or it wraps.
inline void store_p24(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
}

constexpr float kQ15 = 32768.0f;       // 2^15
constexpr float kQ23 = 8388608.0f;     // 2^23
constexpr double kQ31 = 2147483648.0;  // 2^31
constexpr int32_t kQ23Min = -0x800000;
constexpr int32_t kQ23Max = 0x7fffff;

// Does not clamp: the 32-bit source has headroom above full scale, so results reach from -256.0 up
// to about 256.0.
inline float from_q8_23(int32_t x) {
    return static_cast<float>(x) * (1.0f / kQ23);
}

inline int32_t to_q8_23(float f) {
    return scale_round_clamp(f, kQ23, kQ23Min, kQ23Max);
}

inline int16_t to_i16(float f) {
    return static_cast<int16_t>(scale_round_clamp(f, kQ15, INT16_MIN, INT16_MAX));
}

// Full scale is tested on f itself because INT32_MAX has no exact float value. The largest float
// below 1.0 scales to 2^31 - 128, which fits, and the double product is exact before rounding.
inline int32_t to_i32(float f) {
    f = sane(f);
    if (f <= -1.0f) return INT32_MIN;
    if (f >= 1.0f) return INT32_MAX;
    return static_cast<int32_t>(std::round(static_cast<double>(f) * kQ31));
}

// The arithmetic shift keeps the top byte, -128..127, and the offset moves it to 0..255, so
// silence becomes 128.
inline uint8_t u8_from_i16(int16_t x) {
    return static_cast<uint8_t>((x >> 8) + 0x80);
}

using Convert = void (*)(uint8_t* d, const uint8_t* s);

// One sample of each supported pair, named dst_from_src.
void i16_from_float(uint8_t* d, const uint8_t* s) {
    store(d, to_i16(load<float>(s)));
}
void i16_from_u8(uint8_t* d, const uint8_t* s) {
    // Multiplies because left-shifting a negative value is not portable: 0 becomes -32768, 128
    // becomes 0 and 255 becomes 32512.
    store(d, static_cast<int16_t>((int32_t{s[0]} - 0x80) * 256));
}
void i16_from_p24(uint8_t* d, const uint8_t* s) {
    // Drops the lowest byte without rounding; the cast to int16_t restores the sign.
    store(d, static_cast<int16_t>(uint16_t{s[1]} | (uint16_t{s[2]} << 8)));
}
void i16_from_i32(uint8_t* d, const uint8_t* s) {
    store(d, static_cast<int16_t>(load<int32_t>(s) >> 16));
}
void i16_from_q8_23(uint8_t* d, const uint8_t* s) {
    // Values past full scale need the clamp: 0x800000 shifts to 32768, which would wrap to -32768
    // but is held at 32767.
    store(d, clamp16(load<int32_t>(s) >> 8));
}

void float_from_i16(uint8_t* d, const uint8_t* s) {
    store(d, load<int16_t>(s) / kQ15);
}
void float_from_u8(uint8_t* d, const uint8_t* s) {
    store(d, static_cast<float>(int32_t{s[0]} - 128) / 128.0f);
}
void float_from_p24(uint8_t* d, const uint8_t* s) {
    store(d, from_q8_23(load_p24(s)));
}
void float_from_i32(uint8_t* d, const uint8_t* s) {
    // The cast to float rounds to 24 significant bits, so INT32_MAX becomes exactly 1.0.
    store(d, static_cast<float>(load<int32_t>(s)) * (1.0f / static_cast<float>(kQ31)));
}
void float_from_q8_23(uint8_t* d, const uint8_t* s) {
    store(d, from_q8_23(load<int32_t>(s)));
}

void u8_from_i16(uint8_t* d, const uint8_t* s) {
    d[0] = u8_from_i16(load<int16_t>(s));
}
void u8_from_float(uint8_t* d, const uint8_t* s) {
    // Maps -1.0 to 0, 0.0 to 128 and 1.0 to 256, which the next line limits to 255.
    float v = sane(load<float>(s)) * 128.0f + 128.0f;
    d[0] = v <= 0.0f ? 0 : (v >= 255.0f ? 255 : static_cast<uint8_t>(std::roundf(v)));
}
void u8_from_p24(uint8_t* d, const uint8_t* s) {
    // Flipping the top bit equals adding 128 modulo 256, turning the signed high byte into an
    // unsigned one.
    d[0] = static_cast<uint8_t>(s[2] ^ 0x80);
}
void u8_from_i32(uint8_t* d, const uint8_t* s) {
    d[0] = static_cast<uint8_t>((load<int32_t>(s) >> 24) + 0x80);
}
void u8_from_q8_23(uint8_t* d, const uint8_t* s) {
    int32_t x = load<int32_t>(s);
    // Saturates before shifting, since a value outside 24 bits would otherwise wrap in the cast.
    d[0] = x < kQ23Min ? 0 : (x > kQ23Max ? 0xFF : static_cast<uint8_t>((x >> 16) + 0x80));
}

void p24_from_i16(uint8_t* d, const uint8_t* s) {
    // Both source bytes are read before any write, because in place d and s can be the same
    // address.
    uint8_t lo = s[0], hi = s[1];
    d[0] = 0;
    d[1] = lo;
    d[2] = hi;
}
void p24_from_float(uint8_t* d, const uint8_t* s) {
    store_p24(d, to_q8_23(load<float>(s)));
}
void p24_from_i32(uint8_t* d, const uint8_t* s) {
    store_p24(d, load<int32_t>(s) >> 8);
}
void p24_from_q8_23(uint8_t* d, const uint8_t* s) {
    store_p24(d, clamp32(load<int32_t>(s), kQ23Min, kQ23Max));
}

void i32_from_i16(uint8_t* d, const uint8_t* s) {
    store(d, int32_t{load<int16_t>(s)} * 65536);
}
void i32_from_float(uint8_t* d, const uint8_t* s) {
    store(d, to_i32(load<float>(s)));
}
void i32_from_p24(uint8_t* d, const uint8_t* s) {
    // Shifts as unsigned, so that negative samples are not left-shifted as signed values.
    store(d, static_cast<int32_t>(static_cast<uint32_t>(load_p24(s)) << 8));
}

void q8_23_from_i16(uint8_t* d, const uint8_t* s) {
    store(d, int32_t{load<int16_t>(s)} * 256);
}
void q8_23_from_float(uint8_t* d, const uint8_t* s) {
    store(d, to_q8_23(load<float>(s)));
}
void q8_23_from_p24(uint8_t* d, const uint8_t* s) {
    store(d, load_p24(s));
}

struct Pair {
    audio_format_t dst;
    audio_format_t src;
    Convert convert;
};

// Searched in order by the exact pair. There is no entry from 8-bit to 24-bit packed, 32-bit or
// 8.24, nor between 32-bit and 8.24, so those abort.
const Pair kPairs[] = {
        {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_FLOAT, i16_from_float},
        {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_8_BIT, i16_from_u8},
        {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_24_BIT_PACKED, i16_from_p24},
        {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_32_BIT, i16_from_i32},
        {AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_8_24_BIT, i16_from_q8_23},
        {AUDIO_FORMAT_PCM_FLOAT, AUDIO_FORMAT_PCM_16_BIT, float_from_i16},
        {AUDIO_FORMAT_PCM_FLOAT, AUDIO_FORMAT_PCM_8_BIT, float_from_u8},
        {AUDIO_FORMAT_PCM_FLOAT, AUDIO_FORMAT_PCM_24_BIT_PACKED, float_from_p24},
        {AUDIO_FORMAT_PCM_FLOAT, AUDIO_FORMAT_PCM_32_BIT, float_from_i32},
        {AUDIO_FORMAT_PCM_FLOAT, AUDIO_FORMAT_PCM_8_24_BIT, float_from_q8_23},
        {AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_16_BIT, u8_from_i16},
        {AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_FLOAT, u8_from_float},
        {AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_24_BIT_PACKED, u8_from_p24},
        {AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_32_BIT, u8_from_i32},
        {AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_8_24_BIT, u8_from_q8_23},
        {AUDIO_FORMAT_PCM_24_BIT_PACKED, AUDIO_FORMAT_PCM_16_BIT, p24_from_i16},
        {AUDIO_FORMAT_PCM_24_BIT_PACKED, AUDIO_FORMAT_PCM_FLOAT, p24_from_float},
        {AUDIO_FORMAT_PCM_24_BIT_PACKED, AUDIO_FORMAT_PCM_32_BIT, p24_from_i32},
        {AUDIO_FORMAT_PCM_24_BIT_PACKED, AUDIO_FORMAT_PCM_8_24_BIT, p24_from_q8_23},
        {AUDIO_FORMAT_PCM_32_BIT, AUDIO_FORMAT_PCM_16_BIT, i32_from_i16},
        {AUDIO_FORMAT_PCM_32_BIT, AUDIO_FORMAT_PCM_FLOAT, i32_from_float},
        {AUDIO_FORMAT_PCM_32_BIT, AUDIO_FORMAT_PCM_24_BIT_PACKED, i32_from_p24},
        {AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_16_BIT, q8_23_from_i16},
        {AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_FLOAT, q8_23_from_float},
        {AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_24_BIT_PACKED, q8_23_from_p24},
};

// Requiring a nonzero sample size keeps the same-format copy from silently moving nothing.
bool is_pcm_format(audio_format_t f) {
    return audio_is_linear_pcm(f) && audio_bytes_per_sample(f) != 0;
}

}  // namespace

// The count is in samples, not frames or bytes. A count of zero does nothing for a supported pair,
// but an unsupported pair still aborts.
extern "C" void memcpy_by_audio_format(void* dst, audio_format_t dst_format, const void* src,
                                       audio_format_t src_format, size_t count) {
    if (dst_format == src_format && is_pcm_format(dst_format)) {
        if (dst != src) std::memmove(dst, src, count * audio_bytes_per_sample(dst_format));
        return;
    }
    for (const Pair& p : kPairs) {
        if (p.dst != dst_format || p.src != src_format) continue;
        const size_t dBytes = audio_bytes_per_sample(dst_format);
        const size_t sBytes = audio_bytes_per_sample(src_format);
        uint8_t* d = static_cast<uint8_t*>(dst);
        const uint8_t* s = static_cast<const uint8_t*>(src);
        // In place, a widening conversion must run from the end so that it never overwrites a
        // sample it has yet to read; narrowing and same-size ones run from the start.
        if (dBytes > sBytes) {
            // For two 16-bit samples widened to float, sample 1 moves from bytes 2-3 to 4-7 before
            // sample 0 fills bytes 0-3. Testing i before decrementing it lets the unsigned index
            // reach 0 and stop.
            for (size_t i = count; i-- > 0;) p.convert(d + i * dBytes, s + i * sBytes);
        } else {
            for (size_t i = 0; i < count; ++i) p.convert(d + i * dBytes, s + i * sBytes);
        }
        return;
    }
    LOG_ALWAYS_FATAL("invalid src format %#x for dst format %#x", static_cast<unsigned>(src_format),
                     static_cast<unsigned>(dst_format));
}

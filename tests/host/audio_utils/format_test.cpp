/*
 * Checks memcpy_by_audio_format, which converts a run of samples between PCM formats, bit for bit.
 * One table fixes the results at rounding, clipping and sign edges. A second test then runs each
 * supported pair on random input and requires the same bytes whether or not source and destination
 * share a buffer. The remaining tests cover copies within one format, widening in place and the
 * abort on pairs that aren't supported. Samples are held as raw byte vectors throughout, so all
 * formats go through the same comparison.
 */
#include <audio_utils/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lays the values out in the machine's own byte order, as the converter sees them in memory. Since
// bytes are compared, float results must match exactly, with no tolerance.
template <typename T>
Bytes samples(std::initializer_list<T> values) {
    Bytes b;
    for (T v : values) {
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        b.insert(b.end(), raw, raw + sizeof(T));
    }
    return b;
}

Bytes i16(std::initializer_list<int16_t> v) {
    return samples<int16_t>(v);
}
Bytes i32(std::initializer_list<int32_t> v) {
    return samples<int32_t>(v);
}
Bytes f32(std::initializer_list<float> v) {
    return samples<float>(v);
}
Bytes u8(std::initializer_list<uint8_t> v) {
    return Bytes(v);
}
Bytes raw(std::initializer_list<uint8_t> v) {
    return Bytes(v);
}  // packed 24-bit, little endian

// The short names keep the tables readable. kQ is 8.24 in a 32-bit word, where 1.0 is 0x800000 and
// the bits above leave headroom; kP24 takes 3 bytes per sample.
constexpr audio_format_t k16 = AUDIO_FORMAT_PCM_16_BIT;
constexpr audio_format_t kU8 = AUDIO_FORMAT_PCM_8_BIT;
constexpr audio_format_t k32 = AUDIO_FORMAT_PCM_32_BIT;
constexpr audio_format_t kQ = AUDIO_FORMAT_PCM_8_24_BIT;
constexpr audio_format_t kF = AUDIO_FORMAT_PCM_FLOAT;
constexpr audio_format_t kP24 = AUDIO_FORMAT_PCM_24_BIT_PACKED;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// This is 1 - 2^-24, the largest float below full scale. Times 2^31 it gives 2^31 - 128, or
// 0x7fffff80, which shows that it isn't clamped to the maximum.
const float kBelowOne = std::nextafter(1.0f, 0.0f);

// 2^-15, 2^-23 and 2^-31 are one step of 16-bit, 24-bit and 32-bit samples. 2^-24 and 2^-32 are
// half a step of the latter two, where the rounding rule decides the result.
const float k2m15 = std::ldexp(1.0f, -15);
const float k2m23 = std::ldexp(1.0f, -23);
const float k2m24 = std::ldexp(1.0f, -24);
const float k2m31 = std::ldexp(1.0f, -31);
const float k2m32 = std::ldexp(1.0f, -32);

// in and expected are raw bytes in the source and destination formats; the sample count is derived
// from in.
struct Case {
    std::string name;
    audio_format_t dst;
    audio_format_t src;
    Bytes in;
    Bytes expected;
};

std::string hex(const Bytes& b) {
    std::string s;
    // Room for two hex digits, the space and the terminating zero.
    char buf[4];
    for (uint8_t v : b) {
        snprintf(buf, sizeof(buf), "%02x ", v);
        s += buf;
    }
    return s;
}

TEST(MemcpyByAudioFormat, EachSupportedPairAtItsEdges) {
    // Integer narrowing is an arithmetic shift: -257 >> 8 is -2, not -1. From 8.24 the result is
    // also clamped, so 0x800000 >> 8 = 32768 becomes 32767. Float input is scaled, then rounded: 3
    // * 2^-24 is 1.5 steps of 2^-23 and gives 2, while NaN gives 0. For u8 the offset of 128
    // counts before rounding, so half a step down is 127.5 and gives 0x80, and half a step up
    // gives 0x81. In 32 -> float, 16777217 is a tie and goes to the even 16777216.
    const std::vector<Case> cases{
            {"16 -> 8.24 shifts left by 8", kQ, k16, i16({-32768, 32767, -1, 0}),
             i32({-8388608, 0x7fff00, -256, 0})},
            {"8.24 -> 16 truncates toward -inf and saturates", k16, kQ,
             i32({kMax, kMin, -1, 255, 256, -257, 0x7fff00, 0x800000, -0x800000, -0x800100}),
             i16({32767, -32768, -1, 0, 1, -2, 32767, 32767, -32768, -32768})},
            {"float -> 8.24 rounds half away from zero and clamps", kQ, kF,
             f32({1.0f, -1.0f, 2.0f, -2.0f, 0.5f, k2m24, -k2m24, 3 * k2m24, kNaN, kInf, -kInf}),
             i32({0x7fffff, -0x800000, 0x7fffff, -0x800000, 0x400000, 1, -1, 2, 0, 0x7fffff,
                  -0x800000})},
            {"8.24 -> float scales by 2^-23, also outside the nominal range", kF, kQ,
             i32({0x800000, -0x800000, 1, kMax, kMin, 0}),
             f32({1.0f, -1.0f, k2m23, 256.0f, -256.0f, 0.0f})},
            {"packed 24 -> 8.24 sign-extends", kQ, kP24,
             raw({0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00}),
             i32({0x7fffff, -0x800000, -1, 1})},
            {"8.24 -> packed 24 saturates", kP24, kQ,
             i32({0x7fffff, 0x800000, -0x800001, kMin, -1, 0x123456}),
             raw({0xff, 0xff, 0x7f, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0xff,
                  0xff, 0xff, 0x56, 0x34, 0x12})},
            {"16 -> 32 shifts left by 16", k32, k16, i16({-32768, 32767, -1}),
             i32({kMin, 0x7fff0000, -65536})},
            {"32 -> 16 truncates", k16, k32, i32({kMax, kMin, 65535, -1, -65536, -65537}),
             i16({32767, -32768, 0, -1, -1, -2})},
            {"float -> 16 rounds half away from zero and clamps", k16, kF,
             f32({1.0f, -1.0f, k2m15 / 2, -k2m15 / 2, 1.5f * k2m15, 2.5f * k2m15, 1e9f, kNaN}),
             i16({32767, -32768, 1, -1, 2, 3, 32767, 0})},
            {"16 -> float divides by 32768", kF, k16, i16({-32768, 32767, 1, 0}),
             f32({-1.0f, 32767.0f / 32768.0f, k2m15, 0.0f})},
            {"float -> 32 saturates at +-1 and rounds half away from zero", k32, kF,
             f32({1.0f, -1.0f, 1.5f, -kInf, 0.5f, k2m32, -k2m32, kBelowOne, kNaN}),
             i32({kMax, kMin, kMax, kMin, 0x40000000, 1, -1, 0x7fffff80, 0})},
            {"32 -> float rounds to nearest even", kF, k32,
             i32({kMax, kMin, 1, 16777217, 16777219}),
             f32({1.0f, -1.0f, k2m31, 16777216.0f * k2m31, 16777220.0f * k2m31})},
            {"packed 24 -> 32 fills bits 31..8", k32, kP24,
             raw({0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff}),
             i32({0x12345600, kMin, -256})},
            {"32 -> packed 24 truncates the low byte", kP24, k32, i32({0x12345678, -1, kMin, kMax}),
             raw({0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80, 0xff, 0xff, 0x7f})},
            {"packed 24 -> 16 keeps the upper two bytes", k16, kP24,
             raw({0x78, 0x56, 0x34, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80}),
             i16({0x3456, -1, -32768})},
            {"16 -> packed 24 puts a zero byte below", kP24, k16, i16({0x1234, -1}),
             raw({0x00, 0x34, 0x12, 0x00, 0xff, 0xff})},
            {"float -> packed 24 as float -> 8.24", kP24, kF, f32({1.0f, -1.0f, k2m24, kNaN}),
             raw({0xff, 0xff, 0x7f, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})},
            {"packed 24 -> float", kF, kP24,
             raw({0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00}),
             f32({0.5f, -1.0f, k2m23})},
            {"u8 -> 16 removes the offset", k16, kU8, u8({0x00, 0x80, 0xff}),
             i16({-32768, 0, 0x7f00})},
            {"16 -> u8 truncates and adds the offset", kU8, k16,
             i16({-32768, 32767, 0, -1, 255, 256}), u8({0x00, 0xff, 0x80, 0x7f, 0x80, 0x81})},
            {"u8 -> float", kF, kU8, u8({0x00, 0x80, 0xff}), f32({-1.0f, 0.0f, 127.0f / 128.0f})},
            {"float -> u8 rounds and clamps", kU8, kF,
             f32({1.0f, -1.0f, 0.0f, 0.5f / 128, -0.5f / 128, 2.0f, -2.0f, kNaN}),
             u8({0xff, 0x00, 0x80, 0x81, 0x80, 0xff, 0x00, 0x80})},
            {"packed 24 -> u8 takes the top byte", kU8, kP24,
             raw({0x00, 0x00, 0x7f, 0xff, 0xff, 0x80, 0xff, 0xff, 0xff}), u8({0xff, 0x00, 0x7f})},
            {"32 -> u8 takes the top byte", kU8, k32, i32({kMax, kMin, -1, 0x00ffffff}),
             u8({0xff, 0x00, 0x7f, 0x80})},
            {"8.24 -> u8 saturates", kU8, kQ,
             i32({0x7fffff, 0x800000, kMax, -0x800000, -0x800001, kMin, -1, 0xffff, 0x10000}),
             u8({0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x7f, 0x80, 0x81})},
    };
    for (const auto& c : cases) {
        // For example, 12 bytes of packed 24-bit input are 4 samples, which need 16 bytes as 8.24.
        const size_t count = c.in.size() / audio_bytes_per_sample(c.src);
        // Has to be fatal: with a wrong row the conversion would write past the end of out, which
        // is sized from expected.
        ASSERT_EQ(c.expected.size(), count * audio_bytes_per_sample(c.dst)) << "case " << c.name;
        // The filler makes bytes that the conversion failed to write stand out from zeros.
        Bytes out(c.expected.size(), 0xAA);
        memcpy_by_audio_format(out.data(), c.dst, c.in.data(), c.src, count);
        EXPECT_EQ(out, c.expected) << "case " << c.name << "\n  got      " << hex(out)
                                   << "\n  expected " << hex(c.expected);
    }
}

struct PairCase {
    audio_format_t dst;
    audio_format_t src;
};

// Six formats give 36 ordered pairs. These are 31 of them, the six same-format ones included; the
// other five appear in the death test below.
const std::vector<PairCase> kSupportedPairs{
        {k16, kF},    {k16, kU8},  {k16, kP24}, {k16, k32},  {k16, kQ},  {kF, k16},   {kF, kU8},
        {kF, kP24},   {kF, k32},   {kF, kQ},    {kU8, k16},  {kU8, kF},  {kU8, kP24}, {kU8, k32},
        {kU8, kQ},    {kP24, k16}, {kP24, kF},  {kP24, k32}, {kP24, kQ}, {k32, k16},  {k32, kF},
        {k32, kP24},  {kQ, k16},   {kQ, kF},    {kQ, kP24},  {k16, k16}, {kF, kF},    {kU8, kU8},
        {kP24, kP24}, {k32, k32},  {kQ, kQ},
};

// Samples of every bit pattern, except that floats stay finite and near full scale so that each
// conversion's interesting range is covered.
Bytes random_samples(audio_format_t format, size_t count, std::mt19937& rng) {
    Bytes b(count * audio_bytes_per_sample(format));
    if (format == kF) {
        // Reaches beyond full scale on both sides, so about a third of the samples exercise
        // clipping.
        std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
        for (size_t i = 0; i < count; ++i) {
            float f = dist(rng);
            // memcpy puts the float into the byte vector without an unaligned or wrongly typed
            // access.
            std::memcpy(&b[i * 4], &f, 4);
        }
    } else {
        for (auto& v : b) v = static_cast<uint8_t>(rng());
    }
    return b;
}

TEST(MemcpyByAudioFormat, InPlaceMatchesSeparateBuffers) {
    // The fixed seed repeats the same input on every run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    for (const auto& p : kSupportedPairs) {
        // Small, odd and larger counts, so that both a lone sample and leftovers after any block
        // of 2, 4 or 8 are covered.
        for (size_t count : {1u, 2u, 7u, 64u, 257u}) {
            const size_t dBytes = audio_bytes_per_sample(p.dst);
            const size_t sBytes = audio_bytes_per_sample(p.src);
            Bytes in = random_samples(p.src, count, rng);
            // The result from separate buffers serves as the reference. The edge table vouches for
            // the values; this test looks only at the effect of sharing.
            Bytes separate(count * dBytes);
            memcpy_by_audio_format(separate.data(), p.dst, in.data(), p.src, count);

            // Must hold the larger of input and output: 7 samples from packed 24-bit to 8.24 start
            // as 21 bytes and end as 28. When the output is wider, writing from the front would
            // overwrite samples not yet read.
            Bytes shared(count * std::max(dBytes, sBytes));
            std::memcpy(shared.data(), in.data(), in.size());
            memcpy_by_audio_format(shared.data(), p.dst, shared.data(), p.src, count);
            // After narrowing, the end of the buffer still holds source bytes, which are not part
            // of the result: 7 samples from 32 to 16 bits leave 14 valid bytes out of 28.
            shared.resize(count * dBytes);
            EXPECT_EQ(shared, separate)
                    << "case dst " << p.dst << " src " << p.src << " count " << count;
        }
    }
}

TEST(MemcpyByAudioFormat, SameFormatCopiesOrLeavesInPlace) {
    // kMin lies far outside the nominal 8.24 range, so its unchanged return shows that a copy
    // within one format doesn't clamp.
    Bytes in = i32({1, -2, 3, kMin});
    Bytes out(in.size(), 0);
    memcpy_by_audio_format(out.data(), kQ, in.data(), kQ, 4);
    EXPECT_EQ(out, in);

    Bytes shared = in;
    memcpy_by_audio_format(shared.data(), kQ, shared.data(), kQ, 4);
    EXPECT_EQ(shared, in);

    // Only count samples are touched.
    Bytes partial(in.size(), 0);
    // The count is in samples, not bytes: 2 means 8 bytes here, and the last two words keep their
    // zeros.
    memcpy_by_audio_format(partial.data(), kQ, in.data(), kQ, 2);
    EXPECT_EQ(partial, (i32({1, -2, 0, 0})));
}

TEST(MemcpyByAudioFormat, SignExtendingWidenInPlace) {
    // The shape the pipeline relies on: packed 24-bit samples widened to 8.24 in their own buffer.
    Bytes buf = raw({0x01, 0x00, 0x80, 0xfe, 0xff, 0x7f, 0x00, 0x00, 0x00});
    // Grows the buffer from 9 to 12 bytes, the room three widened samples need. The new bytes are
    // 0xEE, so a missed write would show.
    buf.resize(3 * 4, 0xEE);
    memcpy_by_audio_format(buf.data(), kQ, buf.data(), kP24, 3);
    // The first three bytes read as 0x800001, whose top bit is set, so sign extension gives
    // -0x7fffff.
    EXPECT_EQ(buf, (i32({-0x7fffff, 0x7ffffe, 0})));
}

TEST(MemcpyByAudioFormatDeathTest, UnsupportedPairAborts) {
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which is more robust if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Unsupported {
        std::string name;
        audio_format_t dst;
        audio_format_t src;
    };
    // The first five are the PCM pairs left out of kSupportedPairs. Equal formats alone aren't
    // enough, as the IEC61937 row shows, and the last two rows each have one side that is no
    // concrete PCM format.
    const std::vector<Unsupported> cases{
            {"32 -> 8.24", kQ, k32},
            {"8.24 -> 32", k32, kQ},
            {"u8 -> packed 24", kP24, kU8},
            {"u8 -> 32", k32, kU8},
            {"u8 -> 8.24", kQ, kU8},
            {"IEC61937 -> IEC61937", AUDIO_FORMAT_IEC61937, AUDIO_FORMAT_IEC61937},
            {"default -> 16", k16, AUDIO_FORMAT_DEFAULT},
            {"16 -> invalid", AUDIO_FORMAT_INVALID, k16},
    };
    int32_t src[4] = {1, 2, 3, 4};
    int32_t dst[4] = {};
    for (const auto& c : cases) {
        // The call runs in a child process, whose error output must contain this text. The wording
        // is the same when the destination is the bad side, as in the last row.
        EXPECT_DEATH(memcpy_by_audio_format(dst, c.dst, src, c.src, 4), "invalid src format")
                << "case " << c.name;
    }
}

}  // namespace

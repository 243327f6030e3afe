// The board's IEC 61937 source and the judges of what its outputs get.

#include "tools/board/Bitstream.h"

#include "tools/board/Board.h"

namespace quenvar::board {

namespace {

constexpr uint32_t kMulA = 0x9E3779B1u;  // odd: invertible modulo 2^32
constexpr uint32_t kMulB = 0x85EBCA77u;
// Keeps every payload frame a burst can have away from zero (silence).
constexpr uint32_t kMask = 0x6D2B79F5u;

// An odd number is its own inverse modulo 8, so x starts with 3 correct low bits and passes 32
// after four steps: 3, 6, 12, 24, 48. An even argument has no inverse, and the static_assert below
// would stop the build.
constexpr uint32_t inverseOf(uint32_t a) {
    uint32_t x = a;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 5; ++i) x *= 2u - a * x;
    return x;
}
constexpr uint32_t kInvA = inverseOf(kMulA);
constexpr uint32_t kInvB = inverseOf(kMulB);
static_assert(kMulA * kInvA == 1u && kMulB * kInvB == 1u, "multipliers must be invertible");

// Bursts a PCM output frame may lag or lead the newest captured one by and still be recognised.
constexpr int64_t kBurstWindow = 64;

}  // namespace

uint32_t iec61937_default_period(int dataType) {
    switch (dataType) {
        case 4:
            return 384;
        case 5:
        case 6:
        case 10:
            return 1152;
        case 7:
        case 12:
        case 15:
            return 1024;
        case 8:
            return 768;
        case 9:
            return 2304;
        case 11:
        case 14:
            return 512;
        case 13:
        case 16:
        case 19:
            return 2048;
        case 21:
            return 6144;
        case 22:
            return 15360;
        default:
            return 1536;  // AC-3's
    }
}

bool iec61937_pd_in_bytes(int dataType) {
    return dataType == 17 || dataType == 18 || dataType == 21 || dataType == 22;
}

// The source, the PCM judge and the burst checker take the length from here, so they agree on it.
// 1536 bytes of type 1 give 12288 bits; a count in bits fits the 16-bit word up to 8191 bytes.
uint16_t IecBurstShape::pd() const {
    return static_cast<uint16_t>(iec61937_pd_in_bytes(type) ? payloadBytes : payloadBytes * 8);
}

IecBurstShape iec61937_shape(const SourceContent& c) {
    IecBurstShape s;
    s.type = c.iecType;
    s.period = c.iecPeriod != 0 ? c.iecPeriod : iec61937_default_period(c.iecType);
    s.payloadBytes = c.iecPayloadBytes != 0 ? c.iecPayloadBytes : s.period;
    // The preamble and burst info take the first two frames, 8 bytes: a period of 1536 frames
    // leaves at most 6136 bytes, or 1534 payload frames.
    if (s.payloadBytes > s.period * 4 - 8) s.payloadBytes = (s.period * 4 - 8) & ~3u;
    s.origin = c.iecOrigin;
    return s;
}

uint32_t iec61937_payload_words(uint32_t burst, uint32_t index) {
    // Each step can be undone, so different (burst, index) pairs never share a word. Zero comes
    // only from index 0x79F5 (31221), beyond the 15358 payload frames that the longest default
    // period leaves.
    uint32_t x = (((burst & 0xFFFF) << 16) | (index & 0xFFFF)) ^ kMask;
    x *= kMulA;
    x ^= x >> 16;
    x *= kMulB;
    x ^= x >> 16;
    return x;
}

void iec61937_payload_decode(uint32_t words, uint32_t* burst16, uint32_t* index) {
    uint32_t x = words;
    // The steps of iec61937_payload_words in reverse order. A shift by 16 leaves the high half as
    // it was, so the same xor undoes itself. Any word decodes to something; the caller has to
    // judge the result.
    x ^= x >> 16;
    x *= kInvB;
    x ^= x >> 16;
    x *= kInvA;
    x ^= kMask;
    *burst16 = x >> 16;
    *index = x & 0xFFFF;
}

uint32_t iec61937_words(const IecBurstShape& s, int64_t frame) {
    const int64_t rel = frame - s.origin;
    // Silence before the first burst. With origin 100 and period 1536, frame 1637 gives rel 1537:
    // burst 1, k 1, its burst info.
    if (rel < 0 || s.period == 0) return 0;
    const int64_t burst = rel / s.period;
    const uint32_t k = static_cast<uint32_t>(rel % s.period);
    if (k == 0) return (static_cast<uint32_t>(kIecPa) << 16) | kIecPb;
    if (k == 1) return (static_cast<uint32_t>(s.type) << 16) | s.pd();
    if (k - 2 < s.payloadFrames())
        return iec61937_payload_words(static_cast<uint32_t>(burst), k - 2);
    return 0;
}

bool iec61937_is_bitstream_frame(const IecBurstShape& s, uint32_t left, uint32_t right,
                                 int64_t burstNow) {
    // Data words fill bits 8 to 23, so a set low byte means the sample is not an untouched data
    // word. The masks below also drop the sign extension: 0xFFF87200 gives 0xF872.
    if ((left & 0xFF) != 0 || (right & 0xFF) != 0) return false;
    const uint32_t words = (((left >> 8) & 0xFFFF) << 16) | ((right >> 8) & 0xFFFF);
    if (words == 0) return false;
    if (words == ((static_cast<uint32_t>(kIecPa) << 16) | kIecPb)) return true;
    if (words == ((static_cast<uint32_t>(s.type) << 16) | s.pd())) return true;
    uint32_t burst16, index;
    iec61937_payload_decode(words, &burst16, &index);
    if (index >= s.payloadFrames()) return false;
    // Only 16 bits of the burst number survive, so the distance is taken modulo 2^16 and read as
    // signed: burstNow 65540 and burst16 2 give a lag of 2.
    const int64_t lag = static_cast<int16_t>(static_cast<uint16_t>(burstNow - burst16));
    return lag >= -kBurstWindow && lag <= kBurstWindow;
}

void IecBurstChecker::endBurst(bool ok) {
    if (ok)
        ++mExact;
    else
        ++mAltered;
    mPhase = kBetween;
}

void IecBurstChecker::feed(uint16_t left, uint16_t right) {
    const uint32_t words = (static_cast<uint32_t>(left) << 16) | right;
    switch (mPhase) {
        case kBetween:
            if (left == kIecPa && right == kIecPb) {
                mPhase = kInfo;
            } else if (words != 0) {
                ++mStray;
            }
            return;
        case kInfo:
            if (left == mShape.type && right == mShape.pd()) {
                mPhase = kPayload;
                mIndex = 0;
                mOk = true;
            } else {
                // The phase returns to kBetween at once, so non-zero payload words after bad burst
                // info add to mStray as well.
                endBurst(false);
            }
            return;
        case kPayload: {
            // The burst number comes from the first payload word and is not compared with the last
            // burst's, which is why a missing or repeated burst can still be exact.
            if (mIndex == 0) {
                uint32_t index;
                iec61937_payload_decode(words, &mBurst, &index);
            }
            if (words != iec61937_payload_words(mBurst, mIndex)) mOk = false;
            // A wrong word does not end the burst early; its remaining words are consumed here and
            // are not taken for strays.
            if (++mIndex == mShape.payloadFrames()) endBurst(mOk);
            return;
        }
    }
}

}  // namespace quenvar::board

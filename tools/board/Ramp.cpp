// The ramp pattern and the matcher that recognises it at the outputs.

#include "tools/board/Board.h"

namespace quenvar::board {

namespace {

constexpr uint32_t kIndexMask = Board::kRampFrames - 1;
constexpr unsigned kChannelBits = 3;
// An odd multiplier scrambles consecutive frames over all 21 index bits, so the sign bit (and
// every other bit) changes often, not once every 2^20 frames as a plain ramp would.
constexpr uint32_t kMul = 0x13579Bu & kIndexMask;
constexpr uint32_t kXor = 0x0A5A5Au & kIndexMask;

constexpr uint32_t inverseOf(uint32_t a) {
    uint32_t x = a;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 5; ++i) x = (x * (2u - a * x)) & kIndexMask;
    return x;
}
constexpr uint32_t kInv = inverseOf(kMul);
static_assert(((kMul * kInv) & kIndexMask) == 1, "multiplier must be invertible");
static_assert((1u << kChannelBits) == Board::kRampChannels, "channel field");

uint32_t value24(uint64_t frame, unsigned channel) {
    uint32_t f = static_cast<uint32_t>(frame) & kIndexMask;
    uint32_t m = ((f * kMul) & kIndexMask) ^ kXor;
    return (m << kChannelBits) | (channel & (Board::kRampChannels - 1));
}

}  // namespace

int32_t Board::rampValue(uint64_t frame, unsigned channel) {
    return static_cast<int32_t>(value24(frame, channel) << 8) >> 8;
}

uint32_t Board::rampCaptureWord(uint64_t frame, unsigned channel) {
    return value24(frame, channel);
}

uint32_t Board::rampOutputWord(uint64_t frame, unsigned channel) {
    return static_cast<uint32_t>(rampValue(frame, channel));
}

void Board::rampDecode(uint32_t word, uint32_t* frameResidue, unsigned* channel) {
    uint32_t v = word & 0xFFFFFFu;
    *channel = v & (kRampChannels - 1);
    uint32_t m = (v >> kChannelBits) ^ kXor;
    *frameResidue = (m * kInv) & kIndexMask;
}

RampMatcher::RampMatcher(unsigned sourceChannels)
    : mSourceChannels(sourceChannels ? sourceChannels : 1) {}

RampMatcher::Result RampMatcher::feed(const uint32_t* words, unsigned channels,
                                      int64_t newestFrame) {
    Result r;
    if (channels == 0) return r;
    bool silent = true;
    for (unsigned c = 0; c < channels; ++c) silent = silent && words[c] == 0;
    if (silent) {
        r.silent = true;
        return r;
    }
    auto residueOf = [](uint32_t w) {
        uint32_t res;
        unsigned ch;
        Board::rampDecode(w, &res, &ch);
        return res;
    };
    int64_t index;
    uint32_t r0 = residueOf(words[0]);
    uint32_t expectedResidue = static_cast<uint32_t>(mExpected) & kIndexMask;
    if (mHaveExpected &&
        (r0 == expectedResidue || (channels > 1 && residueOf(words[1]) == expectedResidue))) {
        // On the expected frame (a damaged first channel alone does not break the sequence).
        index = mExpected;
    } else {
        if (newestFrame >= 0) {
            index = newestFrame -
                    static_cast<int64_t>((static_cast<uint64_t>(newestFrame) - r0) & kIndexMask);
        } else {
            index = r0;
        }
        r.discontinuity = mHaveExpected;
    }
    bool exact = true;
    for (unsigned c = 0; c < channels && exact; ++c)
        exact = words[c] ==
                Board::rampOutputWord(static_cast<uint64_t>(index), c % mSourceChannels);
    r.exact = exact;
    r.frame = index;
    mExpected = index + 1;
    mHaveExpected = true;
    return r;
}

}  // namespace quenvar::board

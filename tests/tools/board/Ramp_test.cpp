/*
 * Checks a ramp signal whose samples each carry their frame index and channel, and the matcher
 * that follows such a signal in an output. The first tests cover the coding alone: decoding, the
 * wrap and the sign. The later ones build frames from known indices and feed them in order to a
 * matcher, which needs a new instance for each sequence because it compares a frame with what came
 * before.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tools/board/Board.h"

namespace quenvar::board {
namespace {

TEST(BoardRamp, DecodeRecoversFrameAndChannel) {
    std::set<uint32_t> seen;
    for (uint64_t f = 0; f < 5000; f += 7) {
        for (unsigned c = 0; c < Board::kRampChannels; ++c) {
            uint32_t residue;
            unsigned ch;
            Board::rampDecode(Board::rampCaptureWord(f, c), &residue, &ch);
            EXPECT_EQ(residue, f % Board::kRampFrames) << "frame " << f;
            EXPECT_EQ(ch, c) << "frame " << f;
            seen.insert(Board::rampCaptureWord(f, c));
        }
    }
    // 5000 / 7 is 714, plus one for frame 0, gives 715 frames. Two equal samples would make the
    // set smaller than that times the channels.
    EXPECT_EQ(seen.size(), (5000 / 7 + 1) * Board::kRampChannels) << "every sample distinct";
}

TEST(BoardRamp, IndicesRepeatOnlyAfterTheRampLength) {
    // The last index checks the step over the wrap: its successor has the value of index 0 and
    // must still differ from it.
    for (uint64_t f : {0ull, 1ull, 12345ull, Board::kRampFrames - 1ull}) {
        EXPECT_EQ(Board::rampValue(f, 1), Board::rampValue(f + Board::kRampFrames, 1));
        EXPECT_NE(Board::rampValue(f, 1), Board::rampValue(f + 1, 1));
    }
}

TEST(BoardRamp, NegativeValuesComeOftenAndAreSignExtendedOnOutput) {
    int negative = 0;
    for (uint64_t f = 0; f < 100; ++f) {
        for (unsigned c = 0; c < 2; ++c) {
            int32_t v = Board::rampValue(f, c);
            uint32_t cap = Board::rampCaptureWord(f, c);
            uint32_t out = Board::rampOutputWord(f, c);
            EXPECT_GE(v, -(1 << 23));
            EXPECT_LT(v, 1 << 23);
            EXPECT_EQ(cap >> 24, 0u) << "capture words carry a zero top byte";
            // A capture word and an output word differ only in the top byte: -1 is 0x00FFFFFF in
            // the one and 0xFFFFFFFF in the other.
            EXPECT_EQ(out & 0xFFFFFFu, cap) << "same 24 bits";
            EXPECT_EQ(out >> 24, v < 0 ? 0xFFu : 0x00u) << "sign extension";
            EXPECT_EQ(static_cast<int32_t>(out), v);
            if (v < 0) ++negative;
        }
    }
    // 100 frames of two channels are 200 samples, so between a quarter and three quarters of them
    // must be negative.
    EXPECT_GT(negative, 50) << "a short stretch of the ramp must exercise negative samples";
    EXPECT_LT(negative, 150);
}

std::vector<uint32_t> frameWords(uint64_t f, unsigned channels) {
    std::vector<uint32_t> w;
    for (unsigned c = 0; c < channels; ++c) w.push_back(Board::rampOutputWord(f, c));
    return w;
}

TEST(RampMatcher, CountsFramesOfASequence) {
    struct Case {
        const char* name;
        std::vector<uint64_t> frames;  // input frame of each output frame
        int corruptAt;                 // output frame whose channel 1 is damaged, or -1
        bool withoutSignExtension;
        int exact;
        int discontinuities;
    };
    const uint64_t wrap = Board::kRampFrames;
    const std::vector<Case> cases{
            {"continuous", {100, 101, 102, 103, 104}, -1, false, 5, 0},
            {"gap", {100, 101, 300, 301}, -1, false, 4, 1},
            {"repeat", {100, 101, 100, 101}, -1, false, 4, 1},
            {"across the wrap", {wrap - 2, wrap - 1, wrap, wrap + 1}, -1, false, 4, 0},
            {"one damaged sample", {10, 11, 12, 13}, 2, false, 3, 0},
    };
    for (const auto& c : cases) {
        RampMatcher m(2);
        int exact = 0, disc = 0;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            auto w = frameWords(c.frames[i], 2);
            // Only channel 1 is damaged. Channel 0 still tells the index, so the frame loses its
            // exact mark but causes no discontinuity.
            if (static_cast<int>(i) == c.corruptAt) w[1] ^= 0x10;
            auto r = m.feed(w.data(), 2, static_cast<int64_t>(wrap * 4));
            exact += r.exact;
            disc += r.discontinuity;
            // Compared modulo the ramp length, because a sample carries no more of its index than
            // that.
            EXPECT_EQ(r.frame % wrap, static_cast<int64_t>(c.frames[i] % wrap))
                    << "case " << c.name << " frame " << i;
        }
        EXPECT_EQ(exact, c.exact) << "case " << c.name;
        EXPECT_EQ(disc, c.discontinuities) << "case " << c.name;
    }
}

TEST(RampMatcher, MissingSignExtensionIsAMismatchButKeepsTheSequence) {
    RampMatcher m(2);
    int exact = 0, expectedExact = 0, disc = 0;
    for (uint64_t f = 500; f < 600; ++f) {
        uint32_t w[2] = {Board::rampCaptureWord(f, 0), Board::rampCaptureWord(f, 1)};
        auto r = m.feed(w, 2, -1);
        exact += r.exact;
        disc += r.discontinuity;
        // Non-negative samples are the same with and without sign extension, so a frame is still
        // exact when both its channels are.
        if (Board::rampValue(f, 0) >= 0 && Board::rampValue(f, 1) >= 0) ++expectedExact;
    }
    EXPECT_EQ(exact, expectedExact);
    EXPECT_LT(exact, 100);
    EXPECT_EQ(disc, 0);
}

TEST(RampMatcher, SilenceAndDuplicatedChannels) {
    RampMatcher m(2);
    uint32_t zero[2] = {0, 0};
    auto r = m.feed(zero, 2, -1);
    EXPECT_TRUE(r.silent);
    EXPECT_FALSE(r.exact);
    // A 4-channel output playing L R L R.
    for (uint64_t f = 7; f < 10; ++f) {
        // The matcher was made for two channels and gets four, so channels 2 and 3 have to match
        // as copies of 0 and 1.
        uint32_t w[4] = {Board::rampOutputWord(f, 0), Board::rampOutputWord(f, 1),
                         Board::rampOutputWord(f, 0), Board::rampOutputWord(f, 1)};
        r = m.feed(w, 4, -1);
        EXPECT_TRUE(r.exact) << "frame " << f;
    }
}

}  // namespace
}  // namespace quenvar::board

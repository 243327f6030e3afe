/*
 * Checks how a matcher judges a stereo tone whose two channels together tell the position of each
 * frame. The tests compute frames from positions, then skip, repeat, damage, silence or resample
 * them, and feed them in order through one helper that adds up the verdicts. The matcher carries
 * state from frame to frame, so each stream gets a new one, and its finish() has to be called
 * after the last frame to complete the glitch count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tools/board/Board.h"

using quenvar::board::Board;
using quenvar::board::PositionMatcher;

namespace {

// Used both to make the tone and to construct the matchers. The two must agree, or untouched
// frames would not compare as exact.
constexpr double kLevel = 0.5;
// A double, so that expressions such as 700 / kPeriod in the case table are fractions and not
// integer divisions giving 0.
constexpr double kPeriod = Board::kPositionFrames;

// One stereo frame of the tone at a (possibly fractional) position, as a resampler would make it.
std::vector<uint32_t> toneAt(double pos) {
    // Sine and cosine of one angle fix the position within the whole turn, which one channel alone
    // could not, as a sine takes most values twice. A quarter turn gives 0.5 * 8388607 =
    // 4194303.5, rounded to 4194304, and 0.
    double a = 2.0 * M_PI * pos / kPeriod;
    return {static_cast<uint32_t>(
                    static_cast<int32_t>(std::lround(kLevel * 8388607.0 * std::sin(a)))),
            static_cast<uint32_t>(
                    static_cast<int32_t>(std::lround(kLevel * 8388607.0 * std::cos(a))))};
}

struct Counts {
    int exact = 0, between = 0, glitches = 0, discontinuities = 0;
};

Counts feedAll(PositionMatcher& m, const std::vector<std::vector<uint32_t>>& frames) {
    Counts c;
    for (const auto& f : frames) {
        PositionMatcher::Result r = m.feed(f.data(), 2, -1);
        // Silent frames count as neither exact nor between, so the two sums can be less than the
        // number of frames fed.
        if (r.silent) continue;
        (r.exact ? c.exact : c.between)++;
        c.glitches += r.glitch;
        c.discontinuities += r.discontinuity;
    }
    // An excursion still open at the end shows up only here; without this call the last test would
    // miss its glitch.
    c.glitches += m.finish();
    return c;
}

}  // namespace

TEST(PositionTone, WholePositionsAreTheBoardsOwnSamples) {
    // The frames reach past the end of the tone: toneWord gets the plain frame number and toneAt
    // the reduced one, and they must agree. The other tests rely on this, since they expect toneAt
    // at whole positions to be exact.
    for (int64_t frame : {0L, 1L, 32768L, 98304L, 131071L, 131072L + 5}) {
        for (unsigned ch : {0u, 1u}) {
            EXPECT_EQ(PositionMatcher::toneWord(frame, ch, kLevel),
                      static_cast<uint32_t>(Board::positionValue(frame, ch, kLevel)));
        }
        EXPECT_EQ(toneAt(static_cast<double>(frame % Board::kPositionFrames)),
                  (std::vector<uint32_t>{PositionMatcher::toneWord(frame, 0, kLevel),
                                         PositionMatcher::toneWord(frame, 1, kLevel)}));
    }
}

// Each case plays 2000 frames from `start` (a fraction of a turn) at `step` frames per frame and
// then changes what the output plays; the counts are what the matcher makes of it.
TEST(PositionMatcher, TellsUntouchedResampledDamagedAndBrokenStreams) {
    enum Change { kNone, kFlipBit, kExcursion, kSkip, kRepeat };
    // The exact and between counts are bounds, while glitches and discontinuities must match. The
    // resampled rows leave room for 100 frames that fall on or very near a whole position.
    struct Case {
        const char* name;
        double start, step;
        Change change;
        int exactMin, betweenMin, betweenMax, glitches, discontinuities;
    } cases[] = {
            {"untouched", 0.1, 1.0, kNone, 2000, 0, 0, 0, 0},
            {"untouched across the wrap", 1.0 - 700 / kPeriod, 1.0, kNone, 2000, 0, 0, 0, 0},
            {"resampled, fast", 0.3, 1.002, kNone, 0, 1900, 2000, 0, 0},
            {"resampled, slow", 0.7, 0.998, kNone, 0, 1900, 2000, 0, 0},
            // A flipped bit (as the board's corruption makes it) is never exact, and a glitch
            // whether it moves the frame's position or its level.
            {"bit flipped, untouched, sine steep", 0.0, 1.0, kFlipBit, 1999, 1, 1, 1, 0},
            {"bit flipped, untouched, sine at its top", 0.25, 1.0, kFlipBit, 1999, 1, 1, 1, 0},
            {"twenty frames off the track and back", 0.6, 1.0, kExcursion, 2000, 0, 0, 1, 0},
            {"480 frames skipped", 0.2, 1.0, kSkip, 2000, 0, 0, 0, 1},
            {"480 frames played again", 0.8, 1.0, kRepeat, 2000, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint32_t>> frames;
        // Rounded so that a step of 1.0 stays on whole positions; otherwise the untouched rows
        // would have no exact frames.
        double pos = std::round(c.start * kPeriod);
        for (int i = 0; i < 2000; ++i) {
            double p = std::fmod(pos, kPeriod);
            std::vector<uint32_t> f = toneAt(p);
            if (c.change == kFlipBit && i == 1000) f[0] ^= 0x100;
            // Frames 1000 to 1019 are taken 40 positions ahead. Each is a correct sample of the
            // tone, so all 2000 stay exact, and the return to the old track makes it one glitch
            // rather than two breaks.
            if (c.change == kExcursion && i >= 1000 && i < 1020)
                f = toneAt(std::fmod(p + 40, kPeriod));
            frames.push_back(f);
            pos += c.step;
            // Frame 1000 is already stored, so the jump lies between it and frame 1001, which
            // comes 481 positions later instead of 1. The repeat below puts it 479 positions
            // earlier.
            if (c.change == kSkip && i == 1000) pos += 480;
            if (c.change == kRepeat && i == 1000) pos -= 480;
        }
        PositionMatcher m(kLevel);
        Counts got = feedAll(m, frames);
        EXPECT_GE(got.exact, c.exactMin);
        EXPECT_GE(got.between, c.betweenMin);
        EXPECT_LE(got.between, c.betweenMax);
        EXPECT_EQ(c.glitches, got.glitches);
        EXPECT_EQ(c.discontinuities, got.discontinuities);
    }
}

// A resampler makes each output frame from neighbouring input frames: here by linear
// interpolation, so a damaged input frame spreads over two output frames with any weights.
std::vector<std::vector<uint32_t>> resampled(double start, double ratio, double gain, int flipAt) {
    std::vector<std::vector<double>> in;
    // 2000 output frames at the largest ratio used, 1.0013, reach input position 2001.6, so 2100
    // input frames are enough and the output count ends the loop below.
    for (int i = 0; i < 2100; ++i) {
        double a = 2.0 * M_PI * (start + i) / kPeriod;
        std::vector<double> f = {std::lround(kLevel * 8388607.0 * std::sin(a)) * 1.0,
                                 std::lround(kLevel * 8388607.0 * std::cos(a)) * 1.0};
        // The bit is flipped in the integer sample before interpolation, as damage ahead of a
        // resampler would be. A flipAt of -1 matches no frame.
        if (i == flipAt)
            f[0] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(f[0])) ^ 0x100);
        in.push_back(f);
    }
    std::vector<std::vector<uint32_t>> out;
    // Keeps x + 1 inside the input, as each output frame also reads in[i + 1]. At ratio 1.0013
    // output 1 has x = 1.0013 and mixes 0.9987 of input 1 with 0.0013 of input 2.
    for (double x = 0; x + 1 < in.size() && out.size() < 2000; x += ratio) {
        size_t i = static_cast<size_t>(x);
        double frac = x - i;
        std::vector<uint32_t> f;
        for (int ch = 0; ch < 2; ++ch)
            f.push_back(static_cast<uint32_t>(static_cast<int32_t>(
                    std::lround(gain * ((1 - frac) * in[i][ch] + frac * in[i + 1][ch])))));
        out.push_back(f);
    }
    return out;
}

TEST(PositionMatcher, AFlippedBitInAResampledStreamIsOneGlitchAtEveryPhase) {
    for (int phase = 0; phase < 32; ++phase) {
        SCOPED_TRACE(phase);
        double start = std::round(phase * kPeriod / 32);
        PositionMatcher clean(kLevel);
        Counts c = feedAll(clean, resampled(start, 1.0013, 1.0, -1));
        EXPECT_EQ(0, c.glitches);
        EXPECT_EQ(0, c.discontinuities);
        EXPECT_GT(c.between, 1900);
        PositionMatcher damaged(kLevel);
        // Input frame 1000 reaches two outputs: number 1001 at x = 999.6987 with weight 0.6987,
        // and number 1002 at x = 1000.6974 with weight 0.3026. Both must be counted as a single
        // glitch.
        c = feedAll(damaged, resampled(start, 0.9987, 1.0, 1000));
        EXPECT_EQ(1, c.glitches);
        EXPECT_EQ(0, c.discontinuities);
    }
}

TEST(PositionMatcher, AResamplersGainIsANewLevelNotABreak) {
    std::vector<std::vector<uint32_t>> frames;
    for (int i = 0; i < 1000; ++i) frames.push_back(toneAt(5000 + i));
    // Continues at position 6000, right after 5999, so only the level changes, by 0.05 percent.
    for (const auto& f : resampled(6000, 1.001, 0.9995, -1)) frames.push_back(f);
    PositionMatcher m(kLevel);
    Counts c = feedAll(m, frames);
    EXPECT_EQ(0, c.glitches);
    EXPECT_EQ(0, c.discontinuities);
}

TEST(PositionMatcher, SilenceIsNeitherExactNorABreak) {
    PositionMatcher m(kLevel);
    // The tone resumes at 102, the position after 101, so the silence must not be taken as time
    // that passed in the tone.
    std::vector<std::vector<uint32_t>> frames = {toneAt(100), toneAt(101), {0, 0},
                                                 {0, 0},      toneAt(102), toneAt(103)};
    Counts got = feedAll(m, frames);
    EXPECT_EQ(4, got.exact);
    EXPECT_EQ(0, got.between);
    EXPECT_EQ(0, got.glitches);
    EXPECT_EQ(0, got.discontinuities);
}

TEST(PositionMatcher, AnExcursionOpenWhenTheStreamEndsIsAGlitch) {
    PositionMatcher m(kLevel);
    // The jump comes on the last frame, so nothing after it can show whether the stream returns or
    // goes on from there. It has to end up as a glitch and not as a break.
    std::vector<std::vector<uint32_t>> frames = {toneAt(100), toneAt(101), toneAt(5000)};
    Counts got = feedAll(m, frames);
    EXPECT_EQ(1, got.glitches);
    EXPECT_EQ(0, got.discontinuities);
}

#include "render/DriftControl.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 480;  // frames per 10 ms
// What the sink holds when the path is at the floor: the start of a run without underruns.
const double kOnTargetMs = DriftControl::Params().jitterS * 1000;

double ms(double frames) {
    return frames * 1000.0 / kRate;
}

// The renderer's world in 10 ms steps: a period arrives, the path's backlog (what the sink holds
// plus the period) is measured, off by the jitter at random, the period is dropped or written
// through the loop's step, and the output consumes at its own clock until the next period.
struct Plant {
    DriftControl dc;
    double sink = 0;        // output frames the sink holds when the period arrives
    double ppm = 0;         // output clock offset (positive: the output is fast)
    double jitterMs = 0;    // a measurement may be off by this much, at random
    double lateChance = 0;  // a period comes late this often, at random ...
    double lateMs = 0;      // ... and its measurement is this much low
    std::mt19937 rng{3};
    int64_t nowUs = 1000000;
    int drops = 0;
    int underruns = 0;
    int events[3] = {};
    bool everResampled = false;
    double outCarry = 0;

    explicit Plant(double sinkMs = 2.5, int64_t delayFrames = 0) : sink(sinkMs * kRate / 1000) {
        dc.reset(kRate, kPeriod, delayFrames);
    }
    double levelMs() const { return ms(sink + kPeriod) - ms(dc.targetFrames()); }

    void step() {
        double measured = sink + kPeriod;
        if (jitterMs > 0) {
            std::uniform_real_distribution<double> d(-jitterMs, jitterMs);
            measured += d(rng) * kRate / 1000;
        }
        if (lateChance > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < lateChance)
            measured -= lateMs * kRate / 1000;
        events[dc.update(nowUs, llround(measured))]++;
        const int64_t dropped = dc.dropFrames(kPeriod);
        if (dropped > 0) drops++;
        const int64_t kept = kPeriod - dropped;
        // Whole output frames, the fraction carried on, as the resampler makes them.
        outCarry += kept / dc.step();
        const int64_t out = static_cast<int64_t>(floor(outCarry));
        outCarry -= static_cast<double>(out);
        dc.played(kept, out);
        sink += static_cast<double>(out);
        if (dc.step() != 1.0) everResampled = true;
        sink -= kPeriod * (1.0 + ppm * 1e-6);
        if (sink < 0) {
            // The renderer holds the next write until the path is back at its target.
            underruns++;
            dc.underrun(nowUs, 0);
            sink = static_cast<double>(dc.targetFrames() - kPeriod);
        }
        nowUs += 10000;
    }
    void run(
            double seconds, const std::function<void()>& each = [] {}) {
        for (int i = 0; i < seconds * 100; ++i) {
            step();
            each();
        }
    }
};

// A real offset is found from the trend, corrected, and the level held at its target meanwhile.
TEST(DriftControl, CorrectsARealClockOffsetAndHoldsTheTarget) {
    for (double ppm : {-300.0, -100.0, 100.0, 300.0}) {
        SCOPED_TRACE(ppm);
        Plant p(kOnTargetMs);
        p.ppm = ppm;
        p.run(40);
        EXPECT_EQ(1, p.events[DriftControl::kStartedResampling]);
        EXPECT_EQ(0, p.events[DriftControl::kStoppedResampling]);
        EXPECT_TRUE(p.dc.offsetKnown());
        EXPECT_NEAR(ppm, p.dc.offsetPpm(), 15.0);
        double worst = 0;
        p.run(60, [&] { worst = std::max(worst, fabs(p.levelMs())); });
        EXPECT_LT(worst, 1.5) << "the level strays from target";
        EXPECT_EQ(0, p.drops);
        EXPECT_EQ(0, p.underruns);
        EXPECT_NEAR(ppm, p.dc.offsetPpm(), 10.0);
    }
}

TEST(DriftControl, FollowsAClockThatDriftsSlowly) {
    Plant p(kOnTargetMs);
    double worst = 0;
    for (int s = 0; s < 120; ++s) {
        p.ppm = 250.0 * s / 120;  // 0 to 250 ppm over two minutes
        p.run(1, [&] {
            if (s > 30) worst = std::max(worst, fabs(p.levelMs()));
        });
    }
    // The trend's window lags a moving offset by about half its length.
    EXPECT_NEAR(250.0, p.dc.offsetPpm(), 30.0);
    EXPECT_LT(worst, 2.0);
    EXPECT_EQ(0, p.underruns);
}

// Matching clocks: whatever the measurements' jitter, the offset estimate stays near 0 and the
// stream is never resampled, so it passes bit-exact.
TEST(DriftControl, OffsetEstimateAtMatchingClocksStaysNearZeroUnderJitter) {
    const struct {
        double jitterMs;
        int spikeEvery;   // every so many periods one measurement is 5 ms low (a late source)
        double boundPpm;  // the estimate's noise at that jitter
    } cases[] = {{0.0, 0, 1}, {0.5, 0, 6}, {2.0, 0, 25}, {2.0, 97, 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "jitter " << c.jitterMs << " spikes " << c.spikeEvery);
        Plant p(kOnTargetMs);
        p.jitterMs = c.jitterMs;
        double worstPpm = 0;
        int n = 0;
        p.run(600, [&] {
            if (c.spikeEvery > 0 && ++n % c.spikeEvery == 0) {
                p.dc.update(p.nowUs, llround(p.sink + kPeriod - 5.0 * kRate / 1000));
            }
            // Once the window is full; a short one is noisier, but is not acted on unless the
            // offset stands out of its noise.
            if (n++ > 3000) worstPpm = std::max(worstPpm, fabs(p.dc.offsetPpm()));
        });
        EXPECT_FALSE(p.everResampled);
        EXPECT_EQ(0, p.events[DriftControl::kStartedResampling]);
        EXPECT_TRUE(p.dc.offsetKnown());
        EXPECT_LT(worstPpm, c.boundPpm);
        EXPECT_EQ(0, p.drops);
    }
}

// On a machine getting busier more and more periods come late, each reading low by how late it
// was: the average level sinks, but the clocks match and nothing may be resampled.
TEST(DriftControl, LatePeriodsComingMoreOftenAreNoClockOffset) {
    Plant p(kOnTargetMs);
    p.lateMs = 4.0;
    for (int s = 0; s < 30; ++s) {
        p.lateChance = 0.6 * s / 30;
        p.run(1);
    }
    p.run(10);
    EXPECT_FALSE(p.everResampled);
    EXPECT_EQ(0, p.events[DriftControl::kStartedResampling]);
    EXPECT_TRUE(p.dc.offsetKnown());
    EXPECT_LT(fabs(p.dc.offsetPpm()), 25.0);
}

// A stall: the renderer is held up for `periods` periods while the source goes on; the sink plays
// out what it had and runs dry; then the held-up periods are taken back to back.
void stall(Plant* p, int periods) {
    for (int i = 0; i < periods; ++i) {
        p->sink = std::max(0.0, p->sink - kPeriod * (1.0 + p->ppm * 1e-6));
        p->nowUs += 10000;
    }
    for (int k = periods; k >= 1; --k) {
        const int64_t measured = llround(p->sink + kPeriod * (k + 1));
        if (p->sink == 0 && k == periods) p->dc.underrun(p->nowUs, measured);
        p->dc.update(p->nowUs, measured);
        const int64_t dropped = p->dc.dropFrames(kPeriod);
        if (dropped > 0) p->drops++;
        p->dc.played(kPeriod - dropped, kPeriod - dropped);
        p->sink += kPeriod - dropped;
    }
}

// A stall piles up a backlog: it is dropped within a few periods, the offset estimate does not
// move, and at matching clocks nothing is resampled.
TEST(DriftControl, StallIsDroppedNotResampledAndLeavesTheOffsetEstimate) {
    for (double ppm : {0.0, 300.0}) {
        SCOPED_TRACE(ppm);
        Plant p(kOnTargetMs);
        p.ppm = ppm;
        p.run(30);
        const double level = p.levelMs();
        const double before = p.dc.offsetPpm();
        const bool resampledBefore = p.everResampled;
        stall(&p, 20);  // 200 ms
        int backWithin = -1;
        int steps = 0;
        p.run(2, [&] {
            ++steps;
            if (backWithin < 0 && fabs(p.levelMs() - level) < 2.0) backWithin = steps;
        });
        EXPECT_GE(backWithin, 0) << "latency not back within 2 ms in 2 s";
        EXPECT_LE(backWithin, 25);
        EXPECT_GE(p.drops, 1);
        double worst = 0;
        p.run(60, [&] { worst = std::max(worst, fabs(p.dc.offsetPpm() - before)); });
        EXPECT_LT(worst, 15.0) << "the stall moved the offset estimate";
        EXPECT_EQ(resampledBefore, p.everResampled);
        EXPECT_EQ(ppm != 0, p.everResampled);
        EXPECT_EQ(0, p.events[DriftControl::kStoppedResampling]);
    }
}

// At matching clocks a level left above the target (late periods that each pushed it up, a
// margin lowered after a calm spell) would stay there: one cut brings it back once it has stayed
// up long enough. A level within the threshold, or one only briefly up, is left alone.
TEST(DriftControl, ALevelLongAboveTargetIsCutOnceToIt) {
    const DriftControl::Params params;
    struct Case {
        double aboveMs;
        double seconds;
        int drops;
    } cases[] = {
            {3.0, 30, 1},
            {5.5, 30, 1},
            {1.0, 30, 0},
            {3.0, params.trimAfterS - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.aboveMs << " ms above for " << c.seconds << " s");
        Plant p(kOnTargetMs + c.aboveMs);
        p.jitterMs = 0.3;
        p.run(c.seconds);
        EXPECT_EQ(c.drops, p.drops);
        EXPECT_NEAR(c.drops ? 0.0 : c.aboveMs, p.levelMs(), 0.5);
        EXPECT_FALSE(p.everResampled);
        EXPECT_EQ(0, p.underruns);
    }
}

TEST(DriftControl, MarginGrowsOnUnderrunsAndShrinksAfterACalmSpell) {
    DriftControl::Params params;
    DriftControl dc(params);
    dc.reset(kRate, kPeriod, 0);
    const int64_t floor = kPeriod + llround(params.jitterS * kRate);
    const int64_t stepFrames = llround(params.marginStepS * kRate);
    EXPECT_EQ(floor, dc.floorFrames());
    EXPECT_EQ(0, dc.marginFrames());
    EXPECT_EQ(floor, dc.targetFrames()) << "a stream starts at the floor";

    int64_t now = 1000000;
    dc.update(now, floor);
    EXPECT_TRUE(dc.underrun(now, 0));
    EXPECT_EQ(stepFrames, dc.marginFrames());
    EXPECT_EQ(floor + stepFrames, dc.targetFrames());
    // One starved spell is one step, however many periods find the sink dry.
    EXPECT_FALSE(dc.underrun(now + 10000, 0));
    EXPECT_EQ(stepFrames, dc.marginFrames());
    now += static_cast<int64_t>(params.episodeS * 1e6);
    // A stall longer than any margin says nothing about the margin.
    EXPECT_FALSE(dc.underrun(now, dc.targetFrames() + kRate / 10));
    EXPECT_EQ(stepFrames, dc.marginFrames());
    EXPECT_TRUE(dc.underrun(now, 0));
    EXPECT_EQ(2 * stepFrames, dc.marginFrames());
    for (int i = 0; i < 100; ++i) {
        now += static_cast<int64_t>(params.episodeS * 1e6);
        dc.underrun(now, 0);
    }
    EXPECT_EQ(llround(params.maxMarginS * kRate), dc.marginFrames()) << "bounded";

    // Calm: lowered by a step after each calm spell, never below 0.
    const int64_t top = dc.marginFrames();
    for (int64_t t = 0; t < static_cast<int64_t>(params.calmS * 1e6) - 10000; t += 10000) {
        dc.update(now + t, dc.targetFrames());
        ASSERT_FALSE(dc.marginLowered());
    }
    now += static_cast<int64_t>(params.calmS * 1e6);
    dc.update(now, dc.targetFrames());
    EXPECT_TRUE(dc.marginLowered());
    EXPECT_EQ(top - llround(params.marginDownS * kRate), dc.marginFrames());
    for (int i = 0; i < 200; ++i) {
        now += static_cast<int64_t>(params.calmS * 1e6);
        dc.update(now, dc.targetFrames());
    }
    EXPECT_EQ(0, dc.marginFrames());
}

TEST(DriftControl, DelayIsAddedToTheTarget) {
    for (int64_t delayMs : {0, 80, 500}) {
        SCOPED_TRACE(delayMs);
        DriftControl dc;
        dc.reset(kRate, kPeriod, delayMs * kRate / 1000);
        EXPECT_EQ(dc.floorFrames() + delayMs * kRate / 1000, dc.targetFrames());
    }
}

TEST(DriftControl, StepStaysWithinItsLimits) {
    DriftControl::Params params;
    for (double ppm : {-5000.0, 3000.0}) {
        SCOPED_TRACE(ppm);
        Plant p(200.0);
        p.ppm = ppm;
        double lo = 1, hi = 1;
        p.run(60, [&] {
            lo = std::min(lo, p.dc.step());
            hi = std::max(hi, p.dc.step());
        });
        EXPECT_GE(lo, 1.0 - params.limit - 1e-12);
        EXPECT_LE(hi, 1.0 + params.limit + 1e-12);
        EXPECT_TRUE(p.everResampled);
    }
}

// reset() starts a stream afresh: after any history the loop behaves exactly as a new one.
TEST(DriftControl, ResetForgetsEverything) {
    Plant used(4.0);
    used.ppm = 300;
    used.run(30);
    used.dc.underrun(used.nowUs, 0);
    used.sink += 0.1 * kRate;
    used.run(1);
    ASSERT_FALSE(used.dc.passThrough());

    Plant fresh(4.0);
    fresh.nowUs = used.nowUs;
    used.dc.reset(kRate, kPeriod, 0);
    used.sink = fresh.sink;
    used.ppm = fresh.ppm = 120;
    used.rng = fresh.rng;
    used.outCarry = fresh.outCarry;
    for (int i = 0; i < 3000; ++i) {
        used.step();
        fresh.step();
        ASSERT_EQ(fresh.dc.step(), used.dc.step()) << "period " << i;
        ASSERT_EQ(fresh.dc.targetFrames(), used.dc.targetFrames()) << "period " << i;
        ASSERT_EQ(fresh.dc.offsetPpm(), used.dc.offsetPpm()) << "period " << i;
    }
    EXPECT_TRUE(fresh.everResampled);
}

}  // namespace

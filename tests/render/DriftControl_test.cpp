#include "render/DriftControl.h"

#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <random>

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 480;  // frames per 10 ms

// The renderer's world in 10 ms steps: the source adds a period each step (early or late by the
// jitter), the output consumes at its own clock through the loop's step, periods may be dropped.
struct Plant {
    DriftControl dc;
    double backlog;     // input frames waiting
    double ppm = 0;     // output clock offset (positive: the output is fast)
    double jitter = 0;  // periods a measurement may be off, at random
    std::mt19937 rng{3};
    int64_t nowUs = 0;
    int drops = 0;
    int events[4] = {};

    explicit Plant(double startMs = 20.0) : backlog(startMs * kRate / 1000) { dc.reset(kRate); }

    double offsetMs() const { return (backlog - dc.targetFrames()) * 1000.0 / kRate; }

    void step() {
        double measured = backlog;
        if (jitter > 0) {
            std::uniform_real_distribution<double> d(-jitter, jitter);
            measured += d(rng) * kPeriod;
        }
        events[dc.update(nowUs, llround(measured))]++;
        while (backlog >= kPeriod && dc.shouldDrop(kPeriod)) {
            backlog -= kPeriod;
            drops++;
        }
        backlog += kPeriod;
        backlog -= kPeriod * (1.0 + ppm * 1e-6) * dc.step();
        nowUs += 10000;
    }
    // Runs for `seconds`, calling `each` after every step.
    void run(
            double seconds, const std::function<void()>& each = [] {}) {
        for (int i = 0; i < seconds * 100; ++i) {
            step();
            each();
        }
    }
};

class DriftStep : public ::testing::TestWithParam<double> {};

TEST_P(DriftStep, HoldsTheBacklogAtTargetUnderAClockOffset) {
    Plant p;
    p.ppm = GetParam();
    double worst = 0;
    p.run(30, [&] { worst = std::max(worst, fabs(p.offsetMs())); });
    EXPECT_EQ(p.events[DriftControl::kLeftDeadBand], 1);
    EXPECT_LT(worst, 3.0);
    double at30 = p.offsetMs();
    p.run(570, [&] { EXPECT_NEAR(p.offsetMs(), at30, 2.0); });
    EXPECT_NEAR(p.offsetMs(), 0.0, 0.5);
    EXPECT_EQ(p.events[DriftControl::kSettled], 1);
    EXPECT_NEAR(p.dc.settledPpm(), -GetParam(), 10.0);
    // The step undoes the output clock: input per output frame is 1 / (1 + ppm).
    EXPECT_NEAR(p.dc.ppm(), -GetParam(), 2.0);
    EXPECT_FALSE(p.dc.passThrough());
    EXPECT_EQ(p.drops, 0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, DriftStep, ::testing::Values(100.0, -100.0, 300.0, -300.0));

TEST(DriftControl, FollowsAClockThatDriftsSlowly) {
    Plant p;
    // 0 to -250 ppm over 200 s, as a warming crystal might.
    p.run(400, [&] {
        double t = p.nowUs * 1e-6;
        p.ppm = -250.0 * std::min(t, 200.0) / 200.0;
        if (t > 30) {
            EXPECT_NEAR(p.offsetMs(), 0.0, 2.0);
        }
    });
    EXPECT_NEAR(p.dc.ppm(), 250.0, 2.0);
}

TEST(DriftControl, MatchingClocksWithNoisyBacklogPassThroughUntouched) {
    Plant p;
    p.jitter = 1.0;  // a whole period early or late, at random
    p.run(600, [&] {
        ASSERT_TRUE(p.dc.passThrough());
        ASSERT_EQ(p.dc.step(), 1.0);
    });
    EXPECT_EQ(p.events[DriftControl::kLeftDeadBand], 0);
}

TEST(DriftControl, PeriodJitterDoesNotSteerTheStep) {
    Plant p;
    p.ppm = 100;
    p.jitter = 1.0;
    p.run(60);
    double last = p.dc.step(), worstMove = 0;
    p.run(120, [&] {
        worstMove = std::max(worstMove, fabs(p.dc.step() - last));
        last = p.dc.step();
        EXPECT_NEAR(p.offsetMs(), 0.0, 2.0);
    });
    // Unfiltered, one period off would move the step by kp x 10 ms = 2000 ppm.
    EXPECT_LT(worstMove * 1e6, 1.0);
    EXPECT_EQ(p.drops, 0);
}

TEST(DriftControl, StallIsWorkedOffByDroppingPeriodsThenPlaying) {
    Plant p;
    p.ppm = 100;
    p.run(60);
    p.backlog += 0.200 * kRate;  // a 200 ms stall: the queue grew while nothing played
    double backAt = -1;
    double start = p.nowUs * 1e-6;
    p.run(30, [&] {
        if (backAt < 0 && fabs(p.offsetMs()) < 2.0) backAt = p.nowUs * 1e-6 - start;
        if (backAt >= 0) {
            EXPECT_NEAR(p.offsetMs(), 0.0, 2.0);
        }
    });
    ASSERT_GE(backAt, 0);
    EXPECT_LT(backAt, 10.0);
    EXPECT_GE(p.drops, 15);
    EXPECT_LE(p.drops, 21);
    EXPECT_NEAR(p.dc.ppm(), -100, 10);
}

TEST(DriftControl, SmallExcessIsPlayedOffWithoutDropsAndPassesThroughAgain) {
    Plant p;
    p.run(5);
    p.backlog += 0.006 * kRate;  // 6 ms more, matching clocks
    p.run(120);
    EXPECT_EQ(p.drops, 0);
    EXPECT_EQ(p.events[DriftControl::kLeftDeadBand], 1);
    EXPECT_EQ(p.events[DriftControl::kPassThrough], 1);
    EXPECT_TRUE(p.dc.passThrough());
    EXPECT_EQ(p.dc.step(), 1.0);
    EXPECT_NEAR(p.offsetMs(), 0.0, 1.0);
}

struct StartCase {
    double startMs;
    double targetMs;  // what the loop holds
    bool corrects;
};

class DriftStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(DriftStart, TargetIsTheBacklogTheStreamStartedWithWithinBounds) {
    const StartCase c = GetParam();
    Plant p(c.startMs);
    p.run(120);
    EXPECT_NEAR(p.dc.targetFrames() * 1000.0 / kRate, c.targetMs, 0.1);
    EXPECT_NEAR(p.offsetMs(), 0.0, 1.0);
    // Too little is played up slowly; far too much is cut by dropping periods.
    EXPECT_EQ(p.events[DriftControl::kLeftDeadBand] > 0 || p.drops > 0, c.corrects);
}

INSTANTIATE_TEST_SUITE_P(Starts, DriftStart,
                         ::testing::Values(StartCase{12, 12, false}, StartCase{30, 30, false},
                                           StartCase{3, 8, true}, StartCase{90, 35, true}));

TEST(DriftControl, StepStaysWithinItsLimits) {
    DriftControl dc;
    dc.reset(kRate);
    DriftControl::Params lim;
    for (int i = 0; i < 1000; ++i) {
        dc.update(i * 10000, i % 2 ? 0 : 10 * kRate);
        EXPECT_LE(fabs(dc.step() - 1.0), lim.limit + 1e-12);
    }
}

}  // namespace

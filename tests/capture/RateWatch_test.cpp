// The rate watch on capture timelines: a simulated card for every locked rate against sources on
// and off it, and explicit timelines for stalls and backlog reads at a window's edge. Also the
// back-off of failing reads and opens.

#include "capture/RateWatch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CardModel.h"
#include "capture/Backoff.h"

namespace {

using android::RateWatch;
using quenvar::testing::CardModel;

int64_t periodFrames(uint32_t rate) {
    return (rate / 100 + 15) / 16 * 16;
}

struct Outcome {
    bool moved = false;
    uint32_t measured = 0;
    int64_t afterUs = 0;  // of simulated capture when it moved
};

// Captures for `seconds` from a card whose source runs at sourceRate while the stream is locked
// at lockedRate; each tick runs late by lateUs(tick).
template <typename Late>
Outcome capture(uint32_t lockedRate, double sourceRate, double seconds, Late lateUs) {
    CardModel card{sourceRate, periodFrames(lockedRate), 3};
    RateWatch watch;
    watch.reset(lockedRate, periodFrames(lockedRate), 3);
    int64_t doneUs = card.read(0);
    Outcome out;
    for (int tick = 0; doneUs < seconds * 1e6; tick++) {
        const int64_t issuedUs = doneUs + lateUs(tick);
        doneUs = card.read(issuedUs);
        RateWatch::Decision d = watch.read(issuedUs, doneUs);
        if (d.moved) {
            out = {true, d.measured, doneUs};
            break;
        }
    }
    return out;
}

const std::vector<uint32_t> kRates{44100, 48000, 88200, 96000, 176400, 192000};

TEST(RateWatch, ASourceOnItsLockedRatePlaysOnUnderLoad) {
    struct Load {
        const char* name;
        int64_t maxLateUs;  // at random
        int stallEvery;     // ticks; 0: never
        int64_t stallUs;
    };
    const std::vector<Load> loads{
            {"idle", 0, 0, 0},
            {"jitter", 4000, 0, 0},
            {"late ticks", 9000, 0, 0},
            {"stalls of a period", 500, 17, 12000},
            {"stalls that overrun", 500, 23, 45000},
            {"jitter and stalls", 5000, 7, 15000},
    };
    std::mt19937 rng(11);
    for (const Load& load : loads) {
        for (uint32_t rate : kRates) {
            for (double ppm : {0.0, 300.0, -300.0}) {
                std::uniform_int_distribution<int64_t> jitter(0, load.maxLateUs);
                Outcome o = capture(rate, rate * (1 + ppm * 1e-6), 20, [&](int tick) {
                    int64_t late = jitter(rng);
                    if (load.stallEvery != 0 && tick % load.stallEvery == 0) late += load.stallUs;
                    return late;
                });
                EXPECT_FALSE(o.moved) << load.name << ", " << rate << " Hz, " << ppm
                                      << " ppm: measured " << o.measured;
            }
        }
    }
}

TEST(RateWatch, MovesOnlyForASourceThatWouldLockAnotherRate) {
    struct Case {
        uint32_t locked;
        double source;
        bool moves;
    };
    std::vector<Case> cases{
            // Off its nominal rate but inside the locked rate's band: a lock would play on.
            {96000, 101000, false},
            {96000, 94500, false},
            {48000, 49500, false},
            {192000, 188000, false},
            {44100, 42700, false},
            // Between bands: no rate to lock instead.
            {48000, 46000, false},
            {96000, 70000, false},
            {176400, 170000, false},
            // Inside another rate's band.
            {96000, 89000, true},
            {48000, 45500, true},
            {192000, 186000, true},
    };
    for (uint32_t locked : kRates) {
        for (uint32_t source : kRates) {
            if (source != locked) cases.push_back({locked, static_cast<double>(source), true});
        }
    }
    for (const Case& c : cases) {
        const std::string name =
                std::to_string(c.locked) + " Hz locked, source " + std::to_string(c.source);
        Outcome o = capture(c.locked, c.source, 10, [](int) { return 0; });
        ASSERT_EQ(o.moved, c.moves) << name << ": measured " << o.measured;
        if (!c.moves) continue;
        EXPECT_NEAR(o.measured, c.source, c.source * 0.002) << name;
        // Two windows of the new rate: about half a second.
        EXPECT_GE(o.afterUs, 2 * RateWatch::kWindowUs) << name;
        EXPECT_LE(o.afterUs, 600000) << name;
    }
}

// Explicit timelines at 192000 Hz locked (1920 frames, 10000 us a read). Each step is a tick that
// runs lateUs after the previous completion and whose read takes readUs.
struct Step {
    int64_t lateUs;
    int64_t readUs;
};
std::vector<Step> onPace(int n) {
    return std::vector<Step>(static_cast<size_t>(n), Step{0, 10000});
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RateWatch, TimelinesWithStallsAndBacklogReads) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // repeated up to 3 s of capture
        uint32_t measured;        // 0: plays on
    };
    // The first read starts the timeline; window edges fall near 200 ms and 410 ms. A tick 16.5 ms
    // late right at the first edge reads from the backlog (lag 6.6 ms), and one 23 ms late at the
    // second edge as well (lag 13.1 ms): windows that ended there would each miss their lag's
    // frames and look like 176400 Hz.
    const std::vector<Step> stallAtEdges = onPace(19) + std::vector<Step>{{16500, 100}, {0, 3400}} +
                                           onPace(19) + std::vector<Step>{{23000, 100}, {0, 100}} +
                                           std::vector<Step>{{0, 6800}} + onPace(40);
    // Backlog reads after a 25 ms stall, every 150 ms: never an overrun, never a move.
    const std::vector<Step> backlog =
            onPace(14) + std::vector<Step>{{25000, 100}, {0, 100}, {0, 4800}};
    // 60 ms without a read: the driver's three periods overran, frames are lost.
    const std::vector<Step> overrun = onPace(20) + std::vector<Step>{{60000, 100}, {0, 100}};
    const std::vector<Case> cases{
            {"on pace", onPace(1), 0},
            {"jitter", {{0, 4000}, {0, 16000}}, 0},
            {"late ticks whose reads still wait", {{3000, 7000}}, 0},
            {"slow first reads after the lock",
             std::vector<Step>{{0, 60000}, {0, 30000}} + onPace(300), 0},
            {"stalls at window edges", stallAtEdges, 0},
            {"backlog reads", backlog, 0},
            {"overruns that lose frames", overrun, 0},
            // 1920 frames in 10884 us: 176405 Hz.
            {"a 176400 Hz source", {{0, 10884}}, 176405},
            {"a 96000 Hz source", {{0, 20000}}, 96000},
    };
    for (const auto& c : cases) {
        RateWatch watch;
        watch.reset(192000, 1920, 3);
        int64_t nowUs = 1000000;
        watch.read(nowUs - 10000, nowUs);
        uint32_t measured = 0;
        for (size_t i = 0; nowUs < 4000000 && measured == 0; i++) {
            const Step& s = c.steps[i % c.steps.size()];
            const int64_t issuedUs = nowUs + s.lateUs;
            nowUs = issuedUs + s.readUs;
            RateWatch::Decision d = watch.read(issuedUs, nowUs);
            if (d.moved) measured = d.measured;
        }
        EXPECT_EQ(measured, c.measured) << "case " << c.name;
    }
}

TEST(RateWatch, AFailedReadRestartsTheTimeline) {
    // Reads of a 176400 Hz source; a failure every 150 ms means no window ever spans two of them
    // if each failure starts the timeline again, so nothing is judged.
    RateWatch watch;
    watch.reset(192000, 1920, 3);
    int64_t nowUs = 0;
    for (int i = 0; i < 300; i++) {
        if (i % 15 == 0) {
            watch.restartTimeline();
        }
        const int64_t issuedUs = nowUs;
        nowUs += 10884;
        ASSERT_FALSE(watch.read(issuedUs, nowUs).moved) << "read " << i;
    }
    // Without failures the same source moves.
    bool moved = false;
    for (int i = 0; i < 60 && !moved; i++) {
        const int64_t issuedUs = nowUs;
        nowUs += 10884;
        moved = watch.read(issuedUs, nowUs).moved;
    }
    EXPECT_TRUE(moved);
}

TEST(ReadBackoff, WaitsDoubleAndLongFailuresGiveTheStreamUp) {
    android::ReadBackoff b(1000, 100000, 200000);
    struct Step {
        int64_t atUs;
        bool ok;  // a good read
        int64_t retryUs;
        bool giveUp;
    };
    const std::vector<Step> steps{
            {0, false, 1000, false},      {1000, false, 2000, false},
            {3000, false, 4000, false},   {7000, true, 0, false},
            {8000, false, 1000, false},  // a good read ended the episode
            {150000, false, 2000, false}, {207999, false, 4000, false},
            {208000, false, 8000, true},   // 200 ms of failures
            {209000, false, 1000, false},  // the next stream starts afresh
    };
    for (const Step& s : steps) {
        if (s.ok) {
            b.succeeded();
            continue;
        }
        android::ReadBackoff::Outcome o = b.failed(s.atUs);
        EXPECT_EQ(o.retryUs, s.retryUs) << "at " << s.atUs;
        EXPECT_EQ(o.giveUp, s.giveUp) << "at " << s.atUs;
    }
}

TEST(ReadBackoff, OneTransientErrorLongAfterAnotherKeepsTheStream) {
    android::ReadBackoff b(1000, 100000, 200000);
    EXPECT_FALSE(b.failed(0).giveUp);
    // A second of good reads in between.
    for (int64_t t = 10000; t < 1000000; t += 10000) b.succeeded();
    EXPECT_FALSE(b.failed(1000000).giveUp) << "a good read ends a failure episode";
    EXPECT_EQ(b.failed(1001000).retryUs, 2000);
}

TEST(OpenBackoff, WaitsDoubleUpToTheCapAndStartOverAfterASuccess) {
    android::OpenBackoff b(5000, 1000000);
    const std::vector<int64_t> expected{5000,   10000,  20000,  40000,   80000,
                                        160000, 320000, 640000, 1000000, 1000000};
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(b.failed(), expected[i]) << i;
    b.succeeded();
    EXPECT_EQ(b.failed(), 5000);
}

}  // namespace

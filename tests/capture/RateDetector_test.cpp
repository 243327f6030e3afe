// Rate detection on timelines of read completions: explicit ones for each rule, and a simulated
// card for every rate under jitter, late ticks and stalls.

#include "capture/RateDetector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CardModel.h"

namespace {

using android::RateDetector;
using quenvar::testing::CardModel;

constexpr int64_t kFrames = 960;  // one measurement read

struct Step {
    enum Kind { kRead, kFail, kLost } kind;
    int64_t lateUs;  // issued this long after the previous completion
    int64_t readUs;  // and completed this long after it was issued
    int64_t frames;
};
// A read paced by the card: issued as the previous one completed.
Step paced(int64_t intervalUs) {
    return {Step::kRead, 0, intervalUs, kFrames};
}
Step late(int64_t lateUs, int64_t readUs) {
    return {Step::kRead, lateUs, readUs, kFrames};
}
// A paced read whose estimate is exactly `estimate`: that many frames in one second.
Step estimate(int64_t estimate) {
    return {Step::kRead, 0, 1000000, estimate};
}
const Step kFail{Step::kFail, 0, 0, 0};
const Step kLost{Step::kLost, 0, 0, 0};

std::vector<Step> repeat(int n, const Step& s) {
    return std::vector<Step>(static_cast<size_t>(n), s);
}
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Seen {
    size_t step;  // index of the read that decided
    RateDetector::Verdict verdict;
    unsigned int rate;
    long long average;
    bool operator==(const Seen& o) const {
        return step == o.step && verdict == o.verdict && rate == o.rate && average == o.average;
    }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{step " << s.step << ", verdict " << s.verdict << ", " << s.rate << " Hz, avg "
              << s.average << "}";
}

// Runs the steps after a new stream's first read; the decisions other than "measuring".
std::vector<Seen> run(const std::vector<Step>& steps) {
    RateDetector d;
    int64_t nowUs = 1000000;
    d.firstRead(nowUs);
    std::vector<Seen> seen;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        if (s.kind == Step::kFail) {
            d.restartTimeline();
            continue;
        }
        if (s.kind == Step::kLost) {
            d.signalLost();
            continue;
        }
        const int64_t issuedUs = nowUs + s.lateUs;
        nowUs = issuedUs + s.readUs;
        RateDetector::Decision r = d.read(issuedUs, nowUs, s.frames);
        if (r.verdict != RateDetector::kMeasuring)
            seen.push_back({i, r.verdict, r.rate, r.average});
        if (r.verdict == RateDetector::kLocked) d.reset();
    }
    return seen;
}

Seen locked(size_t step, unsigned int rate, long long average) {
    return {step, RateDetector::kLocked, rate, average};
}
Seen noMatch(size_t step, long long average) {
    return {step, RateDetector::kNoMatch, 0, average};
}

TEST(RateDetector, DecidesOnTimelines) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Seen> expected;
    };
    const std::vector<Case> cases{
            // 960 frames per read: 20000 us is 48000 Hz.
            {"48000 Hz", repeat(3, paced(20000)), {locked(2, 48000, 48000)}},
            {"jitter of a few us",
             {paced(20000), paced(19996), paced(20004)},
             {locked(2, 48000, 48000)}},
            {"44100 Hz", repeat(3, paced(21769)), {locked(2, 44100, 44099)}},
            {"192000 Hz", repeat(3, paced(5000)), {locked(2, 192000, 192000)}},
            {"just under the window", repeat(3, paced(22535)), {}},  // 42600
            {"just inside the window", repeat(3, paced(22534)), {locked(2, 44100, 42602)}},
            {"just over the window", repeat(3, paced(4528)), {}},  // 212014
            {"just inside the top", repeat(3, paced(4529)), {locked(2, 192000, 211967)}},
            {"no time at all", repeat(3, paced(0)), {}},
            {"the clock went back", repeat(3, paced(-20000)), {}},
            // 2880 frames in 63158 us: 45599.9, truncated.
            {"mean over the whole span",
             {paced(21053), paced(21053), paced(21052)},
             {locked(2, 44100, 45599)}},
            {"only consecutive estimates",
             repeat(2, estimate(96000)) + std::vector<Step>{estimate(30000)} +
                     repeat(3, estimate(96000)),
             {locked(5, 96000, 96000)}},
            // At 44100 Hz the middle tick runs 5 ms late and its read waits only 16769 us:
            // timing the read alone would make that 57248 Hz.
            {"a late tick whose read still waits",
             {paced(21769), late(5000, 16769), paced(21769)},
             {locked(2, 44100, 44099)}},
            // The tick runs 25 ms late and the read returns from the backlog: the sequence
            // restarts, and the interval after the backlog read counts neither.
            {"a backlog read",
             repeat(2, paced(20000)) + std::vector<Step>{late(25000, 200)} +
                     std::vector<Step>{paced(14800)} + repeat(3, paced(20000)),
             {locked(6, 48000, 48000)}},
            // One completion 3 ms late: the intervals disagree until the late one has passed.
            {"intervals that disagree",
             {paced(20000), paced(23000), paced(17000), paced(20000), paced(20000), paced(20000)},
             {locked(5, 48000, 48000)}},
            // At 192000 Hz a completion 3 ms late leaves 2000 us to the next; over both
            // intervals the two reads are 10000 us.
            {"a late completion and the short interval after it",
             {paced(5000), paced(8000), paced(2000), paced(5000)},
             {locked(3, 192000, 192000)}},
            {"two short intervals are no late completion",
             {paced(5000), paced(8000), paced(2000), paced(2000), paced(5000), paced(5000)},
             {}},
            // Completions 56, 255 and 451 us late at 192000 Hz: 186395, inside the 176400 band,
            // which does not explain them best; a fresh set confirms 192000 instead.
            {"completions that drift late",
             std::vector<Step>{paced(5056), paced(5199), paced(5196)} + repeat(3, paced(5000)),
             {locked(5, 192000, 192000)}},
            {"a steady mean nearer the neighbour, confirmed",
             repeat(6, estimate(186399)),
             {locked(5, 176400, 186399)}},
            // A failed read keeps the estimates; the read after it only starts the timeline and
            // the interval after that begins at a read whose wait is unknown.
            {"a failed read",
             repeat(2, paced(11338)) + std::vector<Step>{kFail} + repeat(3, paced(11338)),
             {locked(5, 88200, 84671)}},
            // Losing the signal after two estimates restarts both the sequence and the timeline.
            {"a lost signal",
             repeat(2, paced(5442)) + std::vector<Step>{kLost} + repeat(4, paced(5442)),
             {}},
            {"a lost signal, then enough",
             repeat(2, paced(5442)) + std::vector<Step>{kLost} + repeat(5, paced(5442)),
             {locked(7, 176400, 176405)}},
            {"a mean between bands",
             repeat(3, estimate(46000)) + repeat(3, estimate(48000)),
             {noMatch(2, 46000), locked(5, 48000, 48000)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.steps), c.expected) << "case " << c.name;
    }
}

TEST(RateDetector, AveragesSnapToStandardRates) {
    struct Case {
        long long average;
        unsigned int rate;  // 0: none
    };
    const std::vector<Case> cases{
            {42600, 0},      {42601, 44100}, {45599, 44100},   {45600, 0},       {46000, 0},
            {46500, 0},      {46501, 48000}, {49999, 48000},   {50000, 0},       {80000, 0},
            {80001, 88200},  {89999, 88200}, {90000, 0},       {94000, 0},       {94001, 96000},
            {119999, 96000}, {120000, 0},    {172400, 0},      {172401, 176400}, {186399, 176400},
            {186400, 0},     {187000, 0},    {187001, 192000}, {211999, 192000}, {212000, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RateDetector::standardRate(c.average), c.rate) << "case " << c.average;
        // Three estimates of that average decide on it, unless it is outside the window or,
        // nearer the neighbour's rate, waits for a second set.
        const auto seen = run(repeat(6, estimate(c.average)));
        const bool plausible =
                c.average >= RateDetector::kMinEstimate && c.average <= RateDetector::kMaxEstimate;
        if (!plausible) {
            EXPECT_TRUE(seen.empty()) << "case " << c.average;
            continue;
        }
        ASSERT_FALSE(seen.empty()) << "case " << c.average;
        EXPECT_EQ(seen[0].average, c.average) << "case " << c.average;
        EXPECT_EQ(seen[0].verdict, c.rate != 0 ? RateDetector::kLocked : RateDetector::kNoMatch)
                << "case " << c.average;
        EXPECT_EQ(seen[0].rate, c.rate) << "case " << c.average;
        EXPECT_EQ(seen[0].step, c.average == 186399 ? 5u : 2u) << "case " << c.average;
    }
}

// Reads against a card at each rate, with ticks that run late at random (a loaded machine) and now
// and then stall for several periods: the lock is the source's rate, every time.
TEST(RateDetector, LocksEveryRateOnASimulatedCard) {
    struct Load {
        const char* name;
        int64_t maxLateUs;  // each tick runs up to this late, at random
        int stallEvery;     // every n-th tick stalls for stallUs (0: never)
        int64_t stallUs;
    };
    const std::vector<Load> loads{
            {"idle", 0, 0, 0},
            {"jitter", 3000, 0, 0},
            {"stalls", 500, 4, 30000},
            {"jitter and stalls", 4000, 7, 12000},
    };
    const std::vector<double> rates{44100, 48000, 88200, 96000, 176400, 192000};
    std::mt19937 rng(7);
    for (const Load& load : loads) {
        for (double rate : rates) {
            for (int run = 0; run < 20; run++) {
                CardModel card{rate, kFrames, 2};
                RateDetector d;
                std::uniform_int_distribution<int64_t> lateness(0, load.maxLateUs);
                int64_t doneUs = card.read(0);
                d.firstRead(doneUs);
                RateDetector::Decision got;
                int ticks = 0;
                for (; ticks < 200 && got.verdict != RateDetector::kLocked; ticks++) {
                    int64_t lateUs = lateness(rng);
                    if (load.stallEvery != 0 && ticks % load.stallEvery == load.stallEvery - 1) {
                        lateUs += load.stallUs;
                    }
                    const int64_t issuedUs = doneUs + lateUs;
                    doneUs = card.read(issuedUs);
                    got = d.read(issuedUs, doneUs, kFrames);
                }
                const std::string name = std::string(load.name) + " at " +
                                         std::to_string(static_cast<int>(rate)) + " Hz, run " +
                                         std::to_string(run);
                ASSERT_EQ(got.verdict, RateDetector::kLocked) << name;
                EXPECT_EQ(got.rate, static_cast<unsigned int>(rate)) << name;
            }
        }
    }
}

}  // namespace

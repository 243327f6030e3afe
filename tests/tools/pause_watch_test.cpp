// The watch for the host's pauses: what counts as a pause of the whole machine, and which times
// count as in or after a pause.

#include "pause_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using quenvar::bench::LateWakeup;
using quenvar::bench::longestPauseBefore;
using quenvar::bench::machinePauses;
using quenvar::bench::PauseWatch;
using quenvar::bench::shareAfterPauses;
using quenvar::bench::timesAfterPauses;

namespace {

constexpr int64_t kMs = 1000000;

TEST(PauseWatch, AMachinePauseIsEveryCoreLateWithinATick) {
    struct Case {
        const char* what;
        std::vector<LateWakeup> late;
        size_t cores;
        size_t pauses;
        int64_t longestNs;
    };
    const Case cases[] = {
            {"both cores at once",
             {{100 * kMs, 6 * kMs, 0}, {100 * kMs, 5 * kMs, 1}},
             2,
             1,
             5 * kMs},
            {"a tick apart is still at once",
             {{100 * kMs, 6 * kMs, 1}, {101 * kMs, 7 * kMs, 0}},
             2,
             1,
             6 * kMs},
            {"two ticks apart is two cores' own",
             {{100 * kMs, 6 * kMs, 0}, {102 * kMs, 6 * kMs, 1}},
             2,
             0,
             0},
            {"one core twice is not the machine",
             {{100 * kMs, 6 * kMs, 0}, {100 * kMs, 6 * kMs, 0}},
             2,
             0,
             0},
            {"one core watched tells nothing", {{100 * kMs, 6 * kMs, 0}}, 1, 0, 0},
            {"out of order",
             {{300 * kMs, 4 * kMs, 1},
              {100 * kMs, 9 * kMs, 0},
              {300 * kMs, 8 * kMs, 0},
              {100 * kMs, 9 * kMs, 1}},
             2,
             2,
             9 * kMs},
    };
    for (const Case& c : cases) {
        const quenvar::bench::MachinePauses p = machinePauses(c.late, c.cores);
        EXPECT_EQ(c.pauses, p.count) << c.what;
        EXPECT_EQ(c.longestNs, p.longestNs) << c.what;
    }
}

TEST(PauseWatch, TimesInOrJustAfterAPauseAreCountedAndTheirShareOfTheRunIsKnown) {
    // Due at 100 ms, woke 5 ms late: the core may have stood still from 99 ms to 105 ms.
    const std::vector<LateWakeup> late = {{100 * kMs, 5 * kMs, 3}};
    struct Case {
        int64_t at;
        size_t counted;
    };
    const Case cases[] = {{98 * kMs, 0},  {99 * kMs, 1},  {103 * kMs, 1},
                          {115 * kMs, 1}, {116 * kMs, 0}, {500 * kMs, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.counted, timesAfterPauses({c.at}, late, 10 * kMs)) << c.at / kMs << " ms";
    EXPECT_EQ(2u, timesAfterPauses({50 * kMs, 101 * kMs, 110 * kMs}, late, 10 * kMs));
    EXPECT_EQ(0u, timesAfterPauses({101 * kMs}, {}, 10 * kMs));

    // Of the pauses a time follows, the longest is the one told.
    const std::vector<LateWakeup> two = {{100 * kMs, 5 * kMs, 3}, {108 * kMs, 7 * kMs, 2}};
    EXPECT_EQ(2, longestPauseBefore(two, 112 * kMs, 10 * kMs).core);
    EXPECT_EQ(7 * kMs, longestPauseBefore(two, 112 * kMs, 10 * kMs).lateNs);
    EXPECT_EQ(3, longestPauseBefore(two, 104 * kMs, 10 * kMs).core) << "before the second began";
    EXPECT_EQ(0, longestPauseBefore(two, 200 * kMs, 10 * kMs).lateNs);

    // 99..115 ms of a 1 s run; overlapping pauses count their time once.
    EXPECT_DOUBLE_EQ(0.016, shareAfterPauses(late, 10 * kMs, 0, 1000 * kMs));
    const std::vector<LateWakeup> overlapping = {{100 * kMs, 5 * kMs, 0}, {101 * kMs, 5 * kMs, 1}};
    EXPECT_DOUBLE_EQ(0.017, shareAfterPauses(overlapping, 10 * kMs, 0, 1000 * kMs));
    // Only what lies within the run.
    EXPECT_DOUBLE_EQ(0.5, shareAfterPauses(late, 10 * kMs, 107 * kMs, 123 * kMs));
    EXPECT_DOUBLE_EQ(0, shareAfterPauses(late, 10 * kMs, 200 * kMs, 300 * kMs));
}

TEST(PauseWatch, EachCoreWakesEveryMillisecondUntilStopped) {
    PauseWatch watch(quenvar::bench::affinityCores(), 1000 * kMs);
    ASSERT_FALSE(watch.cores().empty());
    watch.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    watch.stop();
    for (size_t i = 0; i < watch.cores().size(); ++i) {
        // Whatever the load, a core that ran at all woke many times and at most once a tick.
        EXPECT_GT(watch.wakeups()[i], 10) << "core " << watch.cores()[i];
        EXPECT_LE(watch.wakeups()[i], 400) << "core " << watch.cores()[i];
    }
    EXPECT_TRUE(watch.late().empty()) << "nothing is a second late";
}

}  // namespace

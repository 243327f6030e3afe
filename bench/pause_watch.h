#pragma once

// Pauses of the machine itself, told from what a program does: one thread on each watched core,
// at the priority of the board's nodes (nice -19, above the service's stage threads), sleeps to
// each millisecond and notes how late it woke. A nice -19 thread that has slept is run at once,
// so a wakeup several milliseconds late is the host not running that virtual CPU; every watched
// core late at the same moment is the whole machine standing still. The steal figure in
// /proc/stat, counted in 10 ms ticks, misses most such pauses, which are enough to make a period
// late.

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvar::bench {

constexpr int64_t kPauseTickNs = 1000000;

struct LateWakeup {
    int64_t dueNs = 0;  // CLOCK_MONOTONIC
    int64_t lateNs = 0;
    int core = -1;
};

// The cores this thread may run on.
std::vector<int> affinityCores();

class PauseWatch {
  public:
    PauseWatch(std::vector<int> cores, int64_t thresholdNs);
    ~PauseWatch();
    PauseWatch(const PauseWatch&) = delete;
    PauseWatch& operator=(const PauseWatch&) = delete;

    // onLate, when given, hears of each late wakeup as it comes, on the late core's thread.
    void start(std::function<void(const LateWakeup&)> onLate = {});
    void stop();

    // After stop(): the wakeups each core had, and the late ones in the order they were due.
    const std::vector<int>& cores() const { return mCores; }
    const std::vector<long long>& wakeups() const { return mWakeups; }
    std::vector<LateWakeup> late() const;
    // The threads could not take nice -19 (no right to): their lateness then includes waiting
    // behind other programs.
    bool niceRefused() const { return mNiceRefused; }

  private:
    void probe(size_t index);

    const std::vector<int> mCores;
    const int64_t mThresholdNs;
    std::function<void(const LateWakeup&)> mOnLate;
    std::vector<long long> mWakeups;  // each written by its own thread only
    std::vector<std::thread> mThreads;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mNiceRefused{false};
    mutable std::mutex mLock;
    std::vector<LateWakeup> mLate;
};

// Late wakeups on every one of `cores` cores that begin within a tick of each other: pauses of
// the whole machine, with the longest (its shortest wakeup's lateness).
struct MachinePauses {
    size_t count = 0;
    int64_t longestNs = 0;
};
MachinePauses machinePauses(std::vector<LateWakeup> late, size_t cores);

// The times (CLOCK_MONOTONIC) that fall in or within windowNs after a pause: from a tick before
// the late wakeup was due (the thread slept until then) to when it woke.
size_t timesAfterPauses(const std::vector<int64_t>& times, const std::vector<LateWakeup>& late,
                        int64_t windowNs);

// Of the pauses that time t lies in or within windowNs after, the longest; lateNs 0 when none.
LateWakeup longestPauseBefore(const std::vector<LateWakeup>& late, int64_t t, int64_t windowNs);

// The share of [startNs, endNs] that lies in or within windowNs after a pause: the chance that a
// time picked at random counts as after one.
double shareAfterPauses(const std::vector<LateWakeup>& late, int64_t windowNs, int64_t startNs,
                        int64_t endNs);

}  // namespace quenvar::bench

/*
 * Detects pauses of the machine from threads that wake late, and relates other times to them.
 * start() runs one probe thread per core; each sleeps from tick to tick and adds its late wakeups
 * to a list shared under mLock, until stop() joins them. The free functions work on such a list:
 * machinePauses looks for moments when every core was late, the others for what fell in or shortly
 * after a pause.
 */
#include "pause_watch.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "hwproto/hwproto.h"

namespace quenvar::bench {

namespace {

constexpr int kNice = -19;

struct Span {
    int64_t from, to;
};

// The span a pause may have covered, from a tick before the wakeup was due (the thread slept until
// then), and windowNs after it.
Span spanOf(const LateWakeup& l, int64_t windowNs) {
    // With a 1 ms tick and a 20 ms window, a wakeup due at 100 ms and 5 ms late gives 99 to 125
    // ms.
    return Span{l.dueNs - kPauseTickNs, l.dueNs + l.lateNs + windowNs};
}

// Each pause's span, merged where they overlap, in order.
std::vector<Span> pauseSpans(const std::vector<LateWakeup>& late, int64_t windowNs) {
    std::vector<Span> spans;
    for (const LateWakeup& l : late) spans.push_back(spanOf(l, windowNs));
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.from < b.from; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
        // The spans are sorted by start, so only the last merged one can overlap; max is needed
        // because an earlier span may outlast a later one.
        if (!merged.empty() && s.from <= merged.back().to) {
            merged.back().to = std::max(merged.back().to, s.to);
        } else {
            merged.push_back(s);
        }
    }
    return merged;
}

}  // namespace

std::vector<int> affinityCores() {
    std::vector<int> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

PauseWatch::PauseWatch(std::vector<int> cores, int64_t thresholdNs)
    : mCores(std::move(cores)), mThresholdNs(thresholdNs), mWakeups(mCores.size()) {}

PauseWatch::~PauseWatch() {
    stop();
}

// mOnLate is set before the first thread starts, because the probes read it without a lock; it
// runs on their threads, possibly on several at once.
void PauseWatch::start(std::function<void(const LateWakeup&)> onLate) {
    mOnLate = std::move(onLate);
    for (size_t i = 0; i < mCores.size(); ++i) mThreads.emplace_back([this, i] { probe(i); });
}

void PauseWatch::stop() {
    mStop = true;
    for (auto& t : mThreads) t.join();
    // With the list empty, the destructor can call stop() again after an explicit one and finds
    // nothing to join.
    mThreads.clear();
}

std::vector<LateWakeup> PauseWatch::late() const {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<LateWakeup> late = mLate;
    std::sort(late.begin(), late.end(),
              [](const LateWakeup& a, const LateWakeup& b) { return a.dueNs < b.dueNs; });
    return late;
}

void PauseWatch::probe(size_t index) {
    const int core = mCores[index];
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNice) != 0)
        mNiceRefused = true;
    int64_t due = hwproto::monotonicNs();
    while (!mStop.load(std::memory_order_relaxed)) {
        // Counting due in fixed ticks, not from the moment of waking, keeps small delays from
        // adding up.
        due += kPauseTickNs;
        timespec t{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        const int64_t now = hwproto::monotonicNs();
        ++mWakeups[index];
        const int64_t late = now - due;
        if (late > mThresholdNs) {
            const LateWakeup l{due, late, core};
            {
                std::lock_guard<std::mutex> g(mLock);
                mLate.push_back(l);
            }
            // Called after the lock is released, so a slow callback does not keep the other probes
            // from recording.
            if (mOnLate) mOnLate(l);
        }
        // After a long pause the ticks start again from now, not in a burst.
        if (late > kPauseTickNs) due = now - now % kPauseTickNs;
    }
}

// Groups wakeups due within one tick of the group's first. Two cores due at 100.0 and 100.4 ms,
// late by 8 and 6 ms, make one pause of 6 ms: the shortest lateness stands for what they all
// shared.
MachinePauses machinePauses(std::vector<LateWakeup> late, size_t cores) {
    std::sort(late.begin(), late.end(),
              [](const LateWakeup& a, const LateWakeup& b) { return a.dueNs < b.dueNs; });
    MachinePauses p;
    // On one core every late wakeup would pass as a pause of the machine.
    if (cores < 2) return p;
    for (size_t i = 0; i < late.size();) {
        size_t j = i;
        std::vector<int> hit;
        int64_t shortestNs = INT64_MAX;
        while (j < late.size() && late[j].dueNs - late[i].dueNs <= kPauseTickNs) {
            if (std::find(hit.begin(), hit.end(), late[j].core) == hit.end())
                hit.push_back(late[j].core);
            shortestNs = std::min(shortestNs, late[j].lateNs);
            ++j;
        }
        if (hit.size() == cores) {
            ++p.count;
            p.longestNs = std::max(p.longestNs, shortestNs);
        }
        i = j;
    }
    return p;
}

size_t timesAfterPauses(const std::vector<int64_t>& times, const std::vector<LateWakeup>& late,
                        int64_t windowNs) {
    const std::vector<Span> spans = pauseSpans(late, windowNs);
    return static_cast<size_t>(std::count_if(times.begin(), times.end(), [&](int64_t t) {
        return std::any_of(spans.begin(), spans.end(),
                           [&](const Span& s) { return t >= s.from && t <= s.to; });
    }));
}

LateWakeup longestPauseBefore(const std::vector<LateWakeup>& late, int64_t t, int64_t windowNs) {
    LateWakeup longest;
    for (const LateWakeup& l : late) {
        const Span s = spanOf(l, windowNs);
        // Strictly greater, so the first of equals wins; with no match the default LateWakeup is
        // returned.
        if (t >= s.from && t <= s.to && l.lateNs > longest.lateNs) longest = l;
    }
    return longest;
}

double shareAfterPauses(const std::vector<LateWakeup>& late, int64_t windowNs, int64_t startNs,
                        int64_t endNs) {
    if (endNs <= startNs) return 0;
    int64_t covered = 0;
    // Merged spans count overlapping pauses once, and each is clipped to the range: 99 to 125
    // within 100 to 200 gives a share of 0.25.
    for (const Span& s : pauseSpans(late, windowNs)) {
        const int64_t from = std::max(s.from, startNs), to = std::min(s.to, endNs);
        if (to > from) covered += to - from;
    }
    return static_cast<double>(covered) / static_cast<double>(endNs - startNs);
}

}  // namespace quenvar::bench

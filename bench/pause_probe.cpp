// Tells the pauses of the machine itself from what a program does: one thread on each core it may
// use, at the priority of the board's nodes (nice -19, above the service's stage threads), sleeps
// to each millisecond and notes how late it woke. On a core with nothing else on it, a late
// wakeup is the host not running that virtual CPU; every probed core late at the same moment is
// the whole machine standing still. The steal figure in /proc/stat, counted in 10 ms ticks,
// misses most such pauses of a few milliseconds, which are enough to make a period late.
//
//   pause_probe [--seconds S] [--threshold-ms MS]
//
// Prints each wakeup later than the threshold (default 4 ms) as it comes, then the count per core
// and the moments at which every core was late at once, with the longest. Run it beside a bench,
// on cores of its own (taskset), or alone before one, to see what the host does.

#include <getopt.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kNice = -19;
constexpr int64_t kTickNs = 1000000;
// Late wakeups on different cores that start within this of each other are one pause.
constexpr int64_t kAtOnceNs = 1000000;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Late {
    int64_t atNs;  // when the wakeup was due
    int64_t lateNs;
    int core;
};

struct Options {
    double seconds = 60;
    double thresholdMs = 4;
};

void usageText(FILE* out) {
    fprintf(out,
            "usage: pause_probe [--seconds S] [--threshold-ms MS]\n"
            "  --seconds S        how long to probe (default 60)\n"
            "  --threshold-ms MS  report wakeups later than this (default 4)\n"
            "  --help             this text\n"
            "One thread per core of the affinity mask, at nice -19, sleeps to each millisecond;\n"
            "every core late at the same moment is a pause of the whole machine.\n");
}

bool parseNumber(const char* text, double lo, double hi, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, Options* opt) {
    static const option opts[] = {{"seconds", required_argument, nullptr, 's'},
                                  {"threshold-ms", required_argument, nullptr, 't'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "s:t:h", opts, nullptr)) != -1;) {
        bool ok = true;
        switch (c) {
            case 's':
                ok = parseNumber(optarg, 0.01, 1e7, &opt->seconds);
                break;
            case 't':
                ok = parseNumber(optarg, 0.01, 1e6, &opt->thresholdMs);
                break;
            case 'h':
                usageText(stdout);
                return 0;
            default:
                usageText(stderr);
                return 2;
        }
        if (!ok) {
            fprintf(stderr, "pause_probe: bad value '%s'\n", optarg);
            usageText(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "pause_probe: unexpected argument '%s'\n", argv[optind]);
        usageText(stderr);
        return 2;
    }
    return -1;
}

class Probe {
  public:
    Probe(const Options& opt, std::vector<int> cores)
        : mOpt(opt), mCores(std::move(cores)), mWakeups(mCores.size()) {}

    void run() {
        mStartNs = monotonicNs();
        mEndNs = mStartNs + static_cast<int64_t>(mOpt.seconds * 1e9);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < mCores.size(); ++i) threads.emplace_back([this, i] { probe(i); });
        for (auto& t : threads) t.join();
    }

    // 0 always: what was seen is the result.
    int report() {
        std::sort(mLate.begin(), mLate.end(),
                  [](const Late& a, const Late& b) { return a.atNs < b.atNs; });
        printf("pause_probe: %zu cores, %g s, wakeups later than %g ms:\n", mCores.size(),
               mOpt.seconds, mOpt.thresholdMs);
        for (size_t i = 0; i < mCores.size(); ++i) {
            const auto n = std::count_if(mLate.begin(), mLate.end(),
                                         [&](const Late& l) { return l.core == mCores[i]; });
            printf("  core %d: %ld of %lld\n", mCores[i], static_cast<long>(n),
                   static_cast<long long>(mWakeups[i]));
        }
        // Pauses: runs of late wakeups that start within kAtOnceNs of the run's first, on every
        // probed core.
        size_t pauses = 0;
        int64_t longestNs = 0;
        for (size_t i = 0; i < mLate.size();) {
            size_t j = i;
            std::vector<int> hit;
            int64_t shortestNs = INT64_MAX;
            while (j < mLate.size() && mLate[j].atNs - mLate[i].atNs <= kAtOnceNs) {
                if (std::find(hit.begin(), hit.end(), mLate[j].core) == hit.end()) {
                    hit.push_back(mLate[j].core);
                }
                shortestNs = std::min(shortestNs, mLate[j].lateNs);
                ++j;
            }
            if (mCores.size() > 1 && hit.size() == mCores.size()) {
                ++pauses;
                longestNs = std::max(longestNs, shortestNs);
            }
            i = j;
        }
        if (mCores.size() < 2) {
            printf("  one core only: a pause of the machine cannot be told from load\n");
        } else {
            printf("  every core late at once: %zu times, the longest %.1f ms\n", pauses,
                   static_cast<double>(longestNs) / 1e6);
        }
        return 0;
    }

  private:
    void probe(size_t index) {
        const int core = mCores[index];
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kNice) != 0 &&
            !mWarned.exchange(true)) {
            fprintf(stderr,
                    "pause_probe: cannot run at nice %d (needs root): lateness includes "
                    "waiting behind other programs\n",
                    kNice);
        }
        const int64_t thresholdNs = static_cast<int64_t>(mOpt.thresholdMs * 1e6);
        int64_t due = monotonicNs();
        while (true) {
            due += kTickNs;
            if (due > mEndNs) break;
            timespec t{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
            const int64_t now = monotonicNs();
            ++mWakeups[index];
            const int64_t late = now - due;
            if (late > thresholdNs) {
                std::lock_guard<std::mutex> l(mLock);
                mLate.push_back(Late{due, late, core});
                printf("  t=%.3f s core %d late %.1f ms\n",
                       static_cast<double>(due - mStartNs) / 1e9, core,
                       static_cast<double>(late) / 1e6);
                fflush(stdout);
            }
            // After a long pause the ticks start again from now, not in a burst.
            if (late > kTickNs) due = now - now % kTickNs;
        }
    }

    const Options mOpt;
    const std::vector<int> mCores;
    std::vector<long long> mWakeups;  // each written by its own thread only
    int64_t mStartNs = 0, mEndNs = 0;
    std::mutex mLock;
    std::vector<Late> mLate;
    std::atomic<bool> mWarned{false};
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int status = parseOptions(argc, argv, &opt); status >= 0) return status;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        perror("pause_probe: sched_getaffinity");
        return 1;
    }
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    Probe probe(opt, cores);
    probe.run();
    return probe.report();
}

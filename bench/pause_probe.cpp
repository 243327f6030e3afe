// Whether the machine itself pauses: a thread per core at nice -19 notes how late it wakes each
// millisecond (pause_watch.h says why that tells the host's pauses from load).
//
//   pause_probe [--seconds S] [--threshold-ms MS]
//
// Prints each wakeup later than the threshold (default 4 ms) as it comes, then the count per core
// and the moments at which every core was late at once, with the longest. Run it beside a bench,
// on cores of its own (taskset), or alone before one, to see what the host does.

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "hwproto/hwproto.h"
#include "pause_watch.h"

using quenvar::bench::LateWakeup;
using quenvar::bench::PauseWatch;

namespace {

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

// 0 always: what was seen is the result.
int probe(const Options& opt, const std::vector<int>& cores) {
    PauseWatch watch(cores, static_cast<int64_t>(opt.thresholdMs * 1e6));
    const int64_t startNs = hwproto::monotonicNs();
    watch.start([startNs](const LateWakeup& l) {
        printf("  t=%.3f s core %d late %.1f ms\n", static_cast<double>(l.dueNs - startNs) / 1e9,
               l.core, static_cast<double>(l.lateNs) / 1e6);
        fflush(stdout);
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    watch.stop();
    if (watch.niceRefused())
        fprintf(stderr,
                "pause_probe: cannot run at nice -19 (needs root): lateness includes "
                "waiting behind other programs\n");
    const std::vector<LateWakeup> late = watch.late();
    printf("pause_probe: %zu cores, %g s, wakeups later than %g ms:\n", cores.size(), opt.seconds,
           opt.thresholdMs);
    for (size_t i = 0; i < cores.size(); ++i) {
        long n = 0;
        for (const LateWakeup& l : late) n += l.core == cores[i];
        printf("  core %d: %ld of %lld\n", cores[i], n, watch.wakeups()[i]);
    }
    if (cores.size() < 2) {
        printf("  one core only: a pause of the machine cannot be told from load\n");
    } else {
        const quenvar::bench::MachinePauses p = quenvar::bench::machinePauses(late, cores.size());
        printf("  every core late at once: %zu times, the longest %.1f ms\n", p.count,
               static_cast<double>(p.longestNs) / 1e6);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int status = parseOptions(argc, argv, &opt); status >= 0) return status;
    const std::vector<int> cores = quenvar::bench::affinityCores();
    if (cores.empty()) {
        perror("pause_probe: sched_getaffinity");
        return 1;
    }
    return probe(opt, cores);
}

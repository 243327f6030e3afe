// Casts for a while on the simulated board and reports what it costs: latency, time to first
// sound, CPU time per second of audio, context switches per second and memory.
//
//   pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S]
//
// --ppm makes the platform output consume P ppm off the source's clock (negative: slower), to
// show how latency develops under drift; the latency of each interval is printed as it goes.
// --interval is the length of those intervals (default 10 s); a measurement shorter than one
// interval is reported as a single interval.

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cast/TevCastManager.h"
#include "platform/settings.h"
#include "tools/board/Board.h"

using namespace std::chrono_literals;
using quenvar::board::Board;
using quenvar::board::BoardConfig;
using quenvar::board::OutputStats;
using Clock = std::chrono::steady_clock;

namespace {

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(1 << 16, '\n');
    }
    return -1;
}

struct Usage {
    double cpuS;
    long switches;
};

Usage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    return {cpu, ru.ru_nvcsw + ru.ru_nivcsw};
}

void usageText(FILE* out) {
    fprintf(out,
            "usage: pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S]\n"
            "  --rate HZ      rate of the ramp on the board's source (default 48000)\n"
            "  --seconds S    how long to measure after the first sound (default 60)\n"
            "  --ppm P        platform output clock offset in ppm, negative slower (default 0)\n"
            "  --interval S   print the latency every S seconds of the measurement (default 10;\n"
            "                 at most --seconds)\n");
}

// The whole text is a finite number.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v == v) || v > 1e9 || v < -1e9) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rate = 48000;
    double seconds = 60, ppm = 0, interval = 10;
    static const option opts[] = {{"rate", required_argument, nullptr, 'r'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"ppm", required_argument, nullptr, 'p'},
                                  {"interval", required_argument, nullptr, 'i'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:t:p:i:h", opts, nullptr)) != -1;) {
        double v = 0;
        bool ok = true;
        switch (c) {
            case 'r':
                ok = parseNumber(optarg, &v) && v >= 8000 && v <= 768000 && v == (uint32_t)v;
                rate = static_cast<uint32_t>(v);
                break;
            case 't':
                ok = parseNumber(optarg, &seconds) && seconds > 0;
                break;
            case 'p':
                ok = parseNumber(optarg, &ppm);
                break;
            case 'i':
                ok = parseNumber(optarg, &interval) && interval > 0;
                break;
            case 'h':
                usageText(stdout);
                return 0;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            if (c != '?') fprintf(stderr, "pipeline_bench: bad value '%s'\n", optarg);
            usageText(stderr);
            return 2;
        }
    }
    if (interval > seconds) {
        // An interval longer than the run would measure nothing.
        printf("interval shortened to the %g s of the run\n", seconds);
        interval = seconds;
    }
    char tmpl[] = "/tmp/quenvar-bench-XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("QUENVAR_ROOT", root.c_str(), 1);

    BoardConfig cfg;
    cfg.root = root;
    cfg.controlSocket = false;
    cfg.sources[0].content.rate = rate;
    cfg.sources[0].signal = true;
    cfg.audioOutPpm = ppm;
    Board board(cfg);
    if (board.start() != 0) {
        fprintf(stderr, "board: %s\n", board.error().c_str());
        return 1;
    }
    capture_card = cfg.boardCard;

    long rssStart = rssKb();
    android::sp<android::TevCastManager> manager = new android::TevCastManager;
    manager->init();
    manager->start();

    auto t0 = Clock::now();
    manager->startCast();
    double firstSoundMs = -1;
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 10) {
        auto outs = board.outputs();
        if (!outs.empty() && outs.back().framesPlayed > 0) {
            firstSoundMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    long rssRunning = rssKb();

    Usage u0 = usage();
    auto m0 = Clock::now();
    uint64_t lastCount = 0;
    double lastSum = 0;
    printf("rate %u Hz, output clock %+g ppm, %g s\n", rate, ppm, seconds);
    for (double t = interval; t < seconds + interval - 1e-9; t += interval) {
        if (t > seconds) t = seconds;  // the last interval may be shorter
        std::this_thread::sleep_until(m0 + std::chrono::duration<double>(t));
        auto outs = board.outputs();
        if (outs.empty()) continue;
        const OutputStats& o = outs.back();
        double sum = o.latency.meanMs * static_cast<double>(o.latency.count);
        double mean = o.latency.count > lastCount
                              ? (sum - lastSum) / static_cast<double>(o.latency.count - lastCount)
                              : 0.0;
        printf("  t=%5.1fs  latency over the interval %.2f ms  (streams %zu, overruns %llu, "
               "output underruns %llu)\n",
               t, mean, outs.size(), static_cast<unsigned long long>(o.captureOverruns),
               static_cast<unsigned long long>(o.underruns));
        lastCount = o.latency.count;
        lastSum = sum;
    }
    Usage u1 = usage();
    double measured = std::chrono::duration<double>(Clock::now() - m0).count();
    long rssEnd = rssKb();
    manager->stopCast();
    manager->stop();
    manager.clear();

    auto outs = board.outputs();
    board.stop();
    if (outs.empty()) {
        printf("no output stream\n");
        return 1;
    }
    const OutputStats& o = outs.back();
    printf("  time from startCast to first sound: %.0f ms\n", firstSoundMs);
    printf("  latency min %.2f / mean %.2f / max %.2f ms over %llu frames\n", o.latency.minMs,
           o.latency.meanMs, o.latency.maxMs, static_cast<unsigned long long>(o.latency.count));
    printf("  frames played %llu, bit-exact %llu, mismatched %llu, discontinuities %llu, "
           "streams %zu\n",
           static_cast<unsigned long long>(o.framesPlayed),
           static_cast<unsigned long long>(o.bitExactFrames),
           static_cast<unsigned long long>(o.mismatchedFrames),
           static_cast<unsigned long long>(o.discontinuities), outs.size());
    printf("  CPU %.2f ms per second of audio (process, board threads included)\n",
           (u1.cpuS - u0.cpuS) * 1000 / measured);
    printf("  context switches %.0f per second (process, board threads included)\n",
           static_cast<double>(u1.switches - u0.switches) / measured);
    printf("  RSS %ld kB before casting, %ld kB at first sound, %ld kB at the end\n", rssStart,
           rssRunning, rssEnd);
    return 0;
}

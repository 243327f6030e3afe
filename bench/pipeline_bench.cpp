// Casts for a while on the simulated board and reports what it costs: latency, time to first
// sound, CPU time per second of audio, context switches per second and memory.
//
//   pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S] [--content KIND]
//                  [--drift-control 0|1] [--stall-at S] [--stall-ms MS] [--record DIR]
//                  [--out PREFIX]
//
// --ppm makes the platform output consume P ppm off the source's clock (negative: slower), to
// show how latency develops under drift; the latency of each interval is printed as it goes.
// Every second's latency goes to PREFIX.csv (default "pipeline_bench") and is drawn in
// PREFIX.svg. --content: ramp (default; bit-exactness is judged), position (a slow tone whose
// phase tells the source frame, so latency is measured also when the stream is resampled) or
// sine (1 kHz at -6 dBFS, for judging quality on the recording that --record DIR keeps).
// --drift-control sets persist.quenvar.drift_control in the board's build.prop before casting,
// --delay-ms persist.quenvar.delay_ms.
// --stall-at S stops the renderer's thread for --stall-ms (default 200) at S seconds, as a
// descheduled thread would be.
// --interval is the length of those intervals (default 10 s); a measurement shorter than one
// interval is reported as a single interval.

#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
            "usage: pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S] "
            "[--content KIND]\n"
            "                      [--drift-control 0|1] [--stall-at S] [--stall-ms MS] "
            "[--record DIR] [--out PREFIX]\n"
            "  --rate HZ      rate of the board's source (default 48000)\n"
            "  --seconds S    how long to measure after the first sound (default 60)\n"
            "  --ppm P        platform output clock offset in ppm, negative slower (default 0)\n"
            "  --interval S   print the latency every S seconds of the measurement (default 10;\n"
            "                 at most --seconds)\n"
            "  --content KIND ramp (default), position or sine (1 kHz at -6 dBFS)\n"
            "  --drift-control 0|1  persist.quenvar.drift_control for the run (default: unset)\n"
            "  --delay-ms MS  persist.quenvar.delay_ms for the run (default: unset)\n"
            "  --stall-at S   stall the renderer's thread S seconds into the measurement\n"
            "  --stall-ms MS  for this long (default 200)\n"
            "  --record DIR   record the output as WAV in DIR\n"
            "  --out PREFIX   per-second latency in PREFIX.csv and PREFIX.svg (default "
            "pipeline_bench)\n");
}

// The whole text is a finite number.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v == v) || v > 1e9 || v < -1e9) return false;
    *out = v;
    return true;
}

volatile sig_atomic_t gStallMs = 0;

// Runs on the thread the signal is sent to: holds it as a preempted thread would be held.
void onStall(int) {
    timespec t{gStallMs / 1000, (gStallMs % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

// The thread of this process with the given name, or -1.
pid_t threadNamed(const char* name) {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

struct Second {
    double t;
    double latencyMs;  // mean over the second; NAN when nothing was played
    unsigned long long underruns;
    size_t streams;
};

void writeCsv(const std::string& path, const std::vector<Second>& rows) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "t_s,latency_ms,underruns,streams\n");
    for (const Second& r : rows) {
        if (std::isnan(r.latencyMs))
            fprintf(f, "%.0f,,%llu,%zu\n", r.t, r.underruns, r.streams);
        else
            fprintf(f, "%.0f,%.3f,%llu,%zu\n", r.t, r.latencyMs, r.underruns, r.streams);
    }
    fclose(f);
}

// Latency over time as a line, underruns as red ticks on the time axis.
void writeSvg(const std::string& path, const std::vector<Second>& rows, const std::string& title) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    const double W = 900, H = 420, L = 70, R = 20, T = 40, B = 50;
    double tMax = 1, lMin = 1e9, lMax = -1e9;
    for (const Second& r : rows) {
        tMax = std::max(tMax, r.t);
        if (std::isnan(r.latencyMs)) continue;
        lMin = std::min(lMin, r.latencyMs);
        lMax = std::max(lMax, r.latencyMs);
    }
    if (lMin > lMax) lMin = 0, lMax = 1;
    double span = std::max(4.0, lMax - lMin);
    double lo = std::floor(lMin - span * 0.1), hi = std::ceil(lMax + span * 0.1);
    auto X = [&](double t) { return L + (W - L - R) * t / tMax; };
    auto Y = [&](double ms) { return T + (H - T - B) * (hi - ms) / (hi - lo); };
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n"
            "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
            "<text x=\"%.0f\" y=\"22\" font-size=\"14\">%s</text>\n",
            W, H, L, title.c_str());
    for (int i = 0; i <= 8; ++i) {
        double ms = lo + (hi - lo) * i / 8;
        fprintf(f,
                "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n",
                L, W - R, Y(ms), Y(ms), L - 6, Y(ms) + 4, ms);
    }
    for (int i = 0; i <= 10; ++i) {
        double t = tMax * i / 10;
        fprintf(f,
                "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.0f</text>\n",
                X(t), X(t), T, H - B, X(t), H - B + 16, t);
    }
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (s)</text>\n"
            "<text x=\"16\" y=\"%.1f\" transform=\"rotate(-90 16 %.1f)\" "
            "text-anchor=\"middle\">latency (ms)</text>\n",
            (L + W - R) / 2, H - 12, (T + H - B) / 2, (T + H - B) / 2);
    unsigned long long last = 0;
    for (const Second& r : rows) {
        if (r.underruns > last)
            fprintf(f, "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"red\"/>\n",
                    X(r.t), X(r.t), H - B, H - B - 8);
        last = r.underruns;
    }
    fprintf(f, "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"");
    for (const Second& r : rows)
        if (!std::isnan(r.latencyMs)) fprintf(f, "%.1f,%.1f ", X(r.t), Y(r.latencyMs));
    fprintf(f, "\"/>\n<text x=\"%.0f\" y=\"%.0f\" fill=\"red\">| underrun</text>\n</svg>\n",
            W - R - 80, T - 6);
    fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rate = 48000;
    double seconds = 60, ppm = 0, interval = 10, stallAt = -1;
    int stallMs = 200, driftControl = -1, delayMs = -1;
    std::string content = "ramp", recordDir, out = "pipeline_bench";
    static const option opts[] = {{"rate", required_argument, nullptr, 'r'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"ppm", required_argument, nullptr, 'p'},
                                  {"interval", required_argument, nullptr, 'i'},
                                  {"content", required_argument, nullptr, 'c'},
                                  {"drift-control", required_argument, nullptr, 'd'},
                                  {"delay-ms", required_argument, nullptr, 'D'},
                                  {"stall-at", required_argument, nullptr, 's'},
                                  {"stall-ms", required_argument, nullptr, 'm'},
                                  {"record", required_argument, nullptr, 'w'},
                                  {"out", required_argument, nullptr, 'o'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:t:p:i:c:d:D:s:m:w:o:h", opts, nullptr)) != -1;) {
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
            case 'c':
                content = optarg;
                ok = content == "ramp" || content == "position" || content == "sine";
                break;
            case 'd':
                ok = parseNumber(optarg, &v) && (v == 0 || v == 1);
                driftControl = static_cast<int>(v);
                break;
            case 'D':
                ok = parseNumber(optarg, &v) && v >= 0 && v == static_cast<int>(v);
                delayMs = static_cast<int>(v);
                break;
            case 's':
                ok = parseNumber(optarg, &stallAt) && stallAt >= 0;
                break;
            case 'm':
                ok = parseNumber(optarg, &v) && v > 0 && v <= 10000;
                stallMs = static_cast<int>(v);
                break;
            case 'w':
                recordDir = optarg;
                break;
            case 'o':
                out = optarg;
                ok = !out.empty();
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
    if (content == "position") {
        cfg.sources[0].content.kind = quenvar::board::ContentKind::kPosition;
    } else if (content == "sine") {
        cfg.sources[0].content.kind = quenvar::board::ContentKind::kSine;
        cfg.sources[0].content.sineHz = 1000;
        cfg.sources[0].content.sineLevel = 0.5;
    }
    cfg.audioOutPpm = ppm;
    cfg.recordDir = recordDir;
    Board board(cfg);
    if (board.start() != 0) {
        fprintf(stderr, "board: %s\n", board.error().c_str());
        return 1;
    }
    capture_card = cfg.boardCard;
    if (driftControl >= 0) {
        std::ofstream prop(root + "/system/build.prop", std::ios::app);
        prop << "persist.quenvar.drift_control=" << driftControl << "\n";
    }
    if (delayMs >= 0) {
        std::ofstream prop(root + "/system/build.prop", std::ios::app);
        prop << "persist.quenvar.delay_ms=" << delayMs << "\n";
    }
    settings_read_properties();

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

    if (stallAt >= 0) {
        gStallMs = stallMs;
        struct sigaction sa {};
        sa.sa_handler = onStall;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
    }

    Usage u0 = usage();
    auto m0 = Clock::now();
    uint64_t lastCount = 0, intervalCount = 0;
    double lastSum = 0, intervalSum = 0;
    std::vector<Second> rows;
    printf("rate %u Hz, output clock %+g ppm, %g s, content %s, drift control %d, delay %d ms\n",
           rate, ppm, seconds, content.c_str(), drift_control, delay_ms);
    bool stalled = false;
    double nextPrint = interval;
    for (int sec = 1; sec <= static_cast<int>(std::ceil(seconds - 1e-9)); ++sec) {
        double t = std::min(static_cast<double>(sec), seconds);
        if (!stalled && stallAt >= 0 && t > stallAt) {
            std::this_thread::sleep_until(m0 + std::chrono::duration<double>(stallAt));
            pid_t tid = threadNamed("TevCastRenderer");
            if (tid > 0) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
            printf("  t=%5.1fs  renderer thread %d stalled for %d ms\n", stallAt, tid, stallMs);
            stalled = true;
        }
        std::this_thread::sleep_until(m0 + std::chrono::duration<double>(t));
        auto outs = board.outputs();
        if (outs.empty()) continue;
        const OutputStats& o = outs.back();
        double sum = o.latency.meanMs * static_cast<double>(o.latency.count);
        if (o.latency.count < lastCount) lastCount = 0, lastSum = 0;  // a new stream
        double mean = o.latency.count > lastCount
                              ? (sum - lastSum) / static_cast<double>(o.latency.count - lastCount)
                              : NAN;
        rows.push_back({t, mean, static_cast<unsigned long long>(o.underruns), outs.size()});
        intervalSum += sum - lastSum;
        intervalCount += o.latency.count - lastCount;
        lastCount = o.latency.count;
        lastSum = sum;
        if (t >= nextPrint - 1e-9 || t >= seconds - 1e-9) {
            nextPrint += interval;
            printf("  t=%5.1fs  latency over the interval %.2f ms  (streams %zu, overruns %llu, "
                   "output underruns %llu)\n",
                   t, intervalCount ? intervalSum / static_cast<double>(intervalCount) : 0.0,
                   outs.size(), static_cast<unsigned long long>(o.captureOverruns),
                   static_cast<unsigned long long>(o.underruns));
            fflush(stdout);
            intervalSum = 0;
            intervalCount = 0;
        }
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
    if (o.rate != rate)
        printf("  warning: the output stream runs at %u Hz, the source at %u Hz (detection locked "
               "the wrong rate)\n",
               o.rate, rate);
    if (content == "sine") printf("  (latency is not measured on a sine: no frame can be told)\n");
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
    if (!o.wavPath.empty()) printf("  recording: %s\n", o.wavPath.c_str());
    char title[160];
    snprintf(title, sizeof(title), "latency, %u Hz, output clock %+g ppm, drift control %d", rate,
             ppm, drift_control);
    writeCsv(out + ".csv", rows);
    writeSvg(out + ".svg", rows, title);
    printf("  per-second latency: %s.csv, plot: %s.svg\n", out.c_str(), out.c_str());
    return 0;
}

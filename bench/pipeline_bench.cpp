// Casts for a while on the simulated board and reports what it costs: latency, time to first
// sound, CPU time per second of audio, context switches per second and memory.
//
//   pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S] [--content KIND]
//                  [--drift-control 0|1] [--delay-ms MS] [--stall-at S] [--stall-ms MS]
//                  [--record DIR] [--out PREFIX] [--target-ms MS] [--watch-pauses MS]
//
// --ppm makes the platform output consume P ppm off the source's clock (negative: slower), to
// show how latency develops under drift; the latency of each interval is printed as it goes.
// Every second's latency (lowest, mean, highest), the underruns so far and the most the host took
// from one of the run's cores ("steal") go to PREFIX.csv (default "pipeline_bench") and are drawn
// in PREFIX.svg; the underruns after the first second are told apart by whether such a steal of
// 10 ms or more came with them; what the content cannot tell (latency and bit-exactness on a sine,
// bit-exactness on the position tone) is reported as not measured and not drawn.
// --content: ramp (default; bit-exactness is judged), position (a slow tone whose phase tells the
// source frame, so latency is measured also when the stream is resampled) or sine (1 kHz at -6
// dBFS, for judging quality on the recording that --record DIR keeps).
// --drift-control sets persist.quenvar.drift_control in the board's build.prop before casting,
// --delay-ms persist.quenvar.delay_ms.
// --stall-at S stops the renderer's thread for --stall-ms (default 200) at S seconds, as a
// descheduled thread would be.
// --target-ms draws a latency target as a line.
// --watch-pauses MS runs, in a process of its own, a thread at nice -19 on each of the run's cores
// that notes each wakeup more than MS late (pause_watch.h), and tells how many underruns came in
// or just after such a pause of the host.
// --interval is the length of those intervals (default 10 s); a measurement shorter than one
// interval is reported as a single interval.

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cast/TevCastManager.h"
#include "hwproto/hwproto.h"
#include "latency_plot.h"
#include "pause_watch.h"
#include "platform/settings.h"
#include "testing/SimBoard.h"
#include "tools/board/Board.h"

using namespace std::chrono_literals;
using quenvar::bench::LatencySecond;
using quenvar::bench::LateWakeup;
using quenvar::board::Board;
using quenvar::board::BoardConfig;
using quenvar::board::ContentKind;
using quenvar::board::LatencyStats;
using quenvar::board::OutputStats;
using quenvar::testing::SimBoard;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kFirstSoundLimit = 10s;  // detection and the sink's start take well under this

struct Options {
    uint32_t rate = 48000;
    double seconds = 60;
    double ppm = 0;
    double interval = 10;
    std::string content = "ramp";
    int driftControl = -1;  // -1: the property is left unset
    int delayMs = -1;       // likewise
    double stallAt = -1;    // -1: no stall
    int stallMs = 200;
    std::string recordDir;
    std::string out = "pipeline_bench";
    std::optional<double> targetMs;
    double watchPausesMs = -1;  // -1: no watch

    // What the content lets the board tell about each played frame.
    bool latencyMeasured() const { return content != "sine"; }
    bool bitExactMeasured() const { return content == "ramp"; }
};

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
    double cpuS = 0;
    long switches = 0;
    // Time a hypervisor gave the cores this process may run on to something else, summed over
    // them: periods come late then, whatever the service does. -1: not known.
    double stealS = -1;
    int cores = 0;
};

// The steal column of /proc/stat, in seconds, for each core in this process's affinity mask;
// empty when not known.
std::vector<double> stealPerCore() {
    std::vector<double> steal;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return steal;
    std::ifstream in("/proc/stat");
    const long tick = sysconf(_SC_CLK_TCK);
    if (!in || tick <= 0) return steal;
    std::string line;
    while (std::getline(in, line)) {
        int cpu = -1;
        long long f[8] = {};
        if (sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &f[0],
                   &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) != 9 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))
            continue;
        steal.push_back(static_cast<double>(f[7]) / static_cast<double>(tick));
    }
    return steal;
}

void addSteal(Usage* u) {
    const std::vector<double> steal = stealPerCore();
    if (steal.empty()) return;
    u->stealS = 0;
    for (double s : steal) u->stealS += s;
    u->cores = static_cast<int>(steal.size());
}

// The most that went to steal on one core between two readings, in ms; NAN when not known.
double stealMaxMs(const std::vector<double>& before, const std::vector<double>& after) {
    if (before.empty() || before.size() != after.size()) return NAN;
    double most = 0;
    for (size_t i = 0; i < after.size(); ++i) most = std::max(most, after[i] - before[i]);
    return most * 1000;
}

// Underruns counted against the host when it took this much from one core in their second.
constexpr double kStealBurstMs = 10;

// An underrun that comes in a pause of the host, or this soon after one, is counted as the host's:
// the stages, held up by the pause, have caught up well within a period after it.
constexpr int64_t kAfterPauseNs = 15000000;

// What the pause watch saw.
struct Pauses {
    size_t cores = 0;
    bool niceRefused = false;
    std::vector<LateWakeup> late;
};

// The pause watch in a child process of its own, so that its threads count in neither the CPU
// time nor the context switches measured here. It must start before this process has threads.
class WatchProcess {
  public:
    ~WatchProcess() { finish(nullptr); }

    bool start(double thresholdMs) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        mPid = fork();
        if (mPid == 0) {
            close(ends[0]);
            _exit(watch(ends[1], static_cast<int64_t>(thresholdMs * 1e6)));
        }
        close(ends[1]);
        if (mPid < 0) {
            close(ends[0]);
            return false;
        }
        mSocket = ends[0];
        return true;
    }

    // Stops the watch and takes what it saw; false when it had nothing to say.
    bool finish(Pauses* out) {
        if (mPid <= 0) return false;
        shutdown(mSocket, SHUT_WR);  // the child's sign to stop
        Pauses p;
        uint64_t header[3] = {};
        bool ok = hwproto::readFull(mSocket, header, sizeof(header));
        if (ok) {
            p.cores = header[0];
            p.niceRefused = header[1] != 0;
            p.late.resize(header[2]);
            ok = hwproto::readFull(mSocket, p.late.data(), p.late.size() * sizeof(LateWakeup));
        }
        close(mSocket);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        if (ok && out != nullptr) *out = std::move(p);
        return ok;
    }

  private:
    // The child: watches until the bench shuts its end (or dies), then says what it saw.
    static int watch(int fd, int64_t thresholdNs) {
        quenvar::bench::PauseWatch w(quenvar::bench::affinityCores(), thresholdNs);
        w.start();
        char c;
        ssize_t r;
        while ((r = read(fd, &c, 1)) > 0 || (r < 0 && errno == EINTR)) {
        }
        w.stop();
        const std::vector<LateWakeup> late = w.late();
        const uint64_t header[3] = {w.cores().size(), w.niceRefused() ? 1u : 0u, late.size()};
        const bool sent = hwproto::writeFull(fd, header, sizeof(header)) &&
                          hwproto::writeFull(fd, late.data(), late.size() * sizeof(LateWakeup));
        return sent ? 0 : 1;
    }

    pid_t mPid = -1;
    int mSocket = -1;
};

Usage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                 ru.ru_stime.tv_usec / 1e6;
    Usage u;
    u.cpuS = cpu;
    u.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    addSteal(&u);
    return u;
}

void usageText(FILE* out) {
    fprintf(out,
            "usage: pipeline_bench [--rate HZ] [--seconds S] [--ppm P] [--interval S] "
            "[--content KIND]\n"
            "                      [--drift-control 0|1] [--stall-at S] [--stall-ms MS] "
            "[--record DIR]\n"
            "                      [--out PREFIX] [--target-ms MS] [--watch-pauses MS]\n"
            "  --rate HZ      rate of the board's source (default 48000)\n"
            "  --seconds S    how long to measure after the first sound (default 60)\n"
            "  --ppm P        platform output clock offset in ppm, negative slower (default 0)\n"
            "  --interval S   print the latency every S seconds of the measurement (default 10;\n"
            "                 at most --seconds)\n"
            "  --content KIND ramp (default), position or sine (1 kHz at -6 dBFS; no latency)\n"
            "  --drift-control 0|1  persist.quenvar.drift_control for the run (default: unset)\n"
            "  --delay-ms MS  persist.quenvar.delay_ms for the run (default: unset)\n"
            "  --stall-at S   stall the renderer's thread S seconds into the measurement\n"
            "  --stall-ms MS  for this long (default 200)\n"
            "  --record DIR   record the output as WAV in DIR\n"
            "  --out PREFIX   per-second latency in PREFIX.csv and PREFIX.svg (default "
            "pipeline_bench)\n"
            "  --target-ms MS draw a latency target at MS in the plot\n"
            "  --watch-pauses MS  note wakeups of a nice -19 thread on each of the run's cores\n"
            "                 that come more than MS late (the host's pauses), and the underruns\n"
            "                 that followed them\n"
            "  --help         this text\n"
            "Exit status: 0 measured, 1 no sound or no output stream, 2 wrong use.\n");
}

// The whole text is a finite number.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    const double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v == v) || v > 1e9 || v < -1e9) return false;
    *out = v;
    return true;
}

// -1 to go on, or the exit status: 0 after the help, 2 for wrong use (said on stderr).
int parseOptions(int argc, char** argv, Options* opt) {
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
                                  {"target-ms", required_argument, nullptr, 'g'},
                                  {"watch-pauses", required_argument, nullptr, 'W'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c;
         (c = getopt_long(argc, argv, "r:t:p:i:c:d:D:s:m:w:o:g:W:h", opts, nullptr)) != -1;) {
        double v = 0;
        bool ok = true;
        switch (c) {
            case 'r':
                ok = parseNumber(optarg, &v) && v >= 8000 && v <= 768000 && v == (uint32_t)v;
                opt->rate = static_cast<uint32_t>(v);
                break;
            case 't':
                ok = parseNumber(optarg, &opt->seconds) && opt->seconds > 0;
                break;
            case 'p':
                ok = parseNumber(optarg, &opt->ppm);
                break;
            case 'i':
                ok = parseNumber(optarg, &opt->interval) && opt->interval > 0;
                break;
            case 'c':
                opt->content = optarg;
                ok = opt->content == "ramp" || opt->content == "position" || opt->content == "sine";
                break;
            case 'd':
                ok = parseNumber(optarg, &v) && (v == 0 || v == 1);
                opt->driftControl = static_cast<int>(v);
                break;
            case 'D':
                ok = parseNumber(optarg, &v) && v >= 0 && v == static_cast<int>(v);
                opt->delayMs = static_cast<int>(v);
                break;
            case 's':
                ok = parseNumber(optarg, &opt->stallAt) && opt->stallAt >= 0;
                break;
            case 'm':
                ok = parseNumber(optarg, &v) && v > 0 && v <= 10000;
                opt->stallMs = static_cast<int>(v);
                break;
            case 'w':
                opt->recordDir = optarg;
                break;
            case 'o':
                opt->out = optarg;
                ok = !opt->out.empty();
                break;
            case 'g':
                ok = parseNumber(optarg, &v) && v >= 0;
                opt->targetMs = v;
                break;
            case 'W':
                ok = parseNumber(optarg, &opt->watchPausesMs) && opt->watchPausesMs > 0 &&
                     opt->watchPausesMs <= 1000;
                break;
            case 'h':
                usageText(stdout);
                return 0;
            default:
                usageText(stderr);
                return 2;
        }
        if (!ok) {
            fprintf(stderr, "pipeline_bench: bad value '%s' for --%s\n", optarg, [&] {
                for (const option* o = opts; o->name; ++o)
                    if (o->val == c) return o->name;
                return "?";
            }());
            usageText(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "pipeline_bench: unexpected argument '%s'\n", argv[optind]);
        usageText(stderr);
        return 2;
    }
    if (opt->interval > opt->seconds) {
        // An interval longer than the run would measure nothing.
        printf("interval shortened to the %g s of the run\n", opt->seconds);
        opt->interval = opt->seconds;
    }
    return -1;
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

// What one run measured.
struct Run {
    double firstSoundMs = -1;  // -1: no sound within kFirstSoundLimit
    long rssStartKb = -1, rssRunningKb = -1, rssEndKb = -1;
    Usage u0, u1;
    double measuredS = 0;
    int64_t measureStartNs = 0;  // CLOCK_MONOTONIC
    std::vector<LatencySecond> seconds;
    std::vector<OutputStats> outputs;  // at the end
};

// Step 1: the board in a fresh root with the source as asked, and the service's settings.
bool startBoard(const Options& opt, SimBoard& sim) {
    BoardConfig cfg;
    cfg.controlSocket = false;
    cfg.sources[0].content.rate = opt.rate;
    cfg.sources[0].signal = true;
    if (opt.content == "position") {
        cfg.sources[0].content.kind = ContentKind::kPosition;
    } else if (opt.content == "sine") {
        cfg.sources[0].content.kind = ContentKind::kSine;
        cfg.sources[0].content.sineHz = 1000;
        cfg.sources[0].content.sineLevel = 0.5;
    }
    cfg.audioOutPpm = opt.ppm;
    cfg.recordDir = opt.recordDir;
    if (sim.start(cfg) != 0) {
        fprintf(stderr, "pipeline_bench: %s\n", sim.error().c_str());
        return false;
    }
    capture_card = cfg.boardCard;
    if (opt.driftControl >= 0) {
        std::ofstream prop(sim.root() + "/system/build.prop", std::ios::app);
        prop << "persist.quenvar.drift_control=" << opt.driftControl << "\n";
    }
    if (opt.delayMs >= 0) {
        std::ofstream prop(sim.root() + "/system/build.prop", std::ios::app);
        prop << "persist.quenvar.delay_ms=" << opt.delayMs << "\n";
    }
    settings_read_properties();
    return true;
}

// Step 2: the manager as the service makes it, casting; returns once the board plays sound.
android::sp<android::TevCastManager> startCasting(Board& board, Run* run) {
    run->rssStartKb = rssKb();
    android::sp<android::TevCastManager> manager = new android::TevCastManager;
    manager->init();
    manager->start();
    const auto t0 = Clock::now();
    manager->startCast();
    while (Clock::now() - t0 < kFirstSoundLimit) {
        auto outs = board.outputs();
        if (!outs.empty() && outs.back().framesPlayed > 0) {
            run->firstSoundMs =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    run->rssRunningKb = rssKb();
    return manager;
}

void armStall(const Options& opt) {
    if (opt.stallAt < 0) return;
    gStallMs = opt.stallMs;
    struct sigaction sa {};
    sa.sa_handler = onStall;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
}

void stallRenderer(const Options& opt) {
    pid_t tid = threadNamed("TevCastRenderer");
    if (tid > 0) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    printf("  t=%5.1fs  renderer thread %d stalled for %d ms\n", opt.stallAt, tid, opt.stallMs);
}

// Step 3: one row per second of the newest stream's latency; the interval's mean as it goes.
void measure(const Options& opt, Board& board, Run* run) {
    armStall(opt);
    printf("rate %u Hz, output clock %+g ppm, %g s, content %s, drift control %d, delay %d ms\n",
           opt.rate, opt.ppm, opt.seconds, opt.content.c_str(), drift_control, delay_ms);
    run->u0 = usage();
    const auto m0 = Clock::now();
    run->measureStartNs = hwproto::monotonicNs();
    board.takeLatencyWindows();  // what came before the measurement
    uint64_t intervalCount = 0;
    double intervalSum = 0;
    bool stalled = false;
    double nextPrint = opt.interval;
    std::vector<double> steal = stealPerCore();
    for (int sec = 1; sec <= static_cast<int>(std::ceil(opt.seconds - 1e-9)); ++sec) {
        const double t = std::min(static_cast<double>(sec), opt.seconds);
        if (!stalled && opt.stallAt >= 0 && t > opt.stallAt) {
            std::this_thread::sleep_until(m0 + std::chrono::duration<double>(opt.stallAt));
            stallRenderer(opt);
            stalled = true;
        }
        std::this_thread::sleep_until(m0 + std::chrono::duration<double>(t));
        std::vector<double> stealNow = stealPerCore();
        const double stealMs = stealMaxMs(steal, stealNow);
        steal = std::move(stealNow);
        const std::vector<LatencyStats> windows = board.takeLatencyWindows();
        const auto outs = board.outputs();
        if (outs.empty() || windows.empty()) continue;
        const OutputStats& o = outs.back();
        const LatencyStats& w = windows.back();
        LatencySecond row{
                t,           NAN,    NAN, NAN, static_cast<unsigned long long>(o.underruns),
                outs.size(), stealMs};
        if (opt.latencyMeasured() && w.count > 0) {
            row.minMs = w.minMs;
            row.meanMs = w.meanMs;
            row.maxMs = w.maxMs;
            intervalSum += w.meanMs * static_cast<double>(w.count);
            intervalCount += w.count;
        }
        run->seconds.push_back(row);
        if (t >= nextPrint - 1e-9 || t >= opt.seconds - 1e-9) {
            nextPrint += opt.interval;
            char latency[64] = "not measured";
            if (opt.latencyMeasured() && intervalCount > 0)
                snprintf(latency, sizeof(latency), "%.2f ms",
                         intervalSum / static_cast<double>(intervalCount));
            printf("  t=%5.1fs  latency over the interval %s  (streams %zu, overruns %llu, "
                   "output underruns %llu)\n",
                   t, latency, outs.size(), static_cast<unsigned long long>(o.captureOverruns),
                   static_cast<unsigned long long>(o.underruns));
            fflush(stdout);
            intervalSum = 0;
            intervalCount = 0;
        }
    }
    run->u1 = usage();
    run->measuredS = std::chrono::duration<double>(Clock::now() - m0).count();
    run->rssEndKb = rssKb();
}

// Step 4: casting stopped and the stages gone; the board's final figures kept.
void stopCasting(android::sp<android::TevCastManager>& manager, SimBoard& sim, Run* run) {
    manager->stopCast();
    manager->stop();
    manager.clear();
    run->outputs = sim.board().outputs();
    sim.stop();
}

// Step 5: the figures as text. 0, or 1 when nothing was played.
int report(const Options& opt, const Run& run) {
    if (run.outputs.empty()) {
        printf("no output stream\n");
        return 1;
    }
    const OutputStats& o = run.outputs.back();
    if (o.rate != opt.rate)
        printf("  warning: the output stream runs at %u Hz, the source at %u Hz (detection locked "
               "the wrong rate)\n",
               o.rate, opt.rate);
    if (run.firstSoundMs >= 0) {
        printf("  time from startCast to first sound: %.0f ms\n", run.firstSoundMs);
    } else {
        printf("  time from startCast to first sound: none within %lld s\n",
               static_cast<long long>(kFirstSoundLimit.count()));
    }
    if (!opt.latencyMeasured()) {
        printf("  latency: not measured (a sine tells no frame from another)\n");
    } else if (o.latency.count == 0) {
        printf("  latency: not measured (no frame was told)\n");
    } else {
        printf("  latency min %.2f / mean %.2f / max %.2f ms over %llu frames\n", o.latency.minMs,
               o.latency.meanMs, o.latency.maxMs, static_cast<unsigned long long>(o.latency.count));
    }
    if (opt.bitExactMeasured()) {
        printf("  frames played %llu, bit-exact %llu, mismatched %llu, discontinuities %llu, "
               "streams %zu\n",
               static_cast<unsigned long long>(o.framesPlayed),
               static_cast<unsigned long long>(o.bitExactFrames),
               static_cast<unsigned long long>(o.mismatchedFrames),
               static_cast<unsigned long long>(o.discontinuities), run.outputs.size());
    } else {
        printf("  frames played %llu, bit-exactness not measured (%s), streams %zu\n",
               static_cast<unsigned long long>(o.framesPlayed),
               opt.content == "sine" ? "a sine" : "the position tone", run.outputs.size());
    }
    printf("  CPU %.2f ms per second of audio (process, board threads included)\n",
           (run.u1.cpuS - run.u0.cpuS) * 1000 / run.measuredS);
    printf("  context switches %.0f per second (process, board threads included)\n",
           static_cast<double>(run.u1.switches - run.u0.switches) / run.measuredS);
    if (run.u0.stealS >= 0 && run.u1.stealS >= 0 && run.u1.cores == run.u0.cores) {
        printf("  host steal %.1f ms per second on each of the %d cores the run may use\n",
               (run.u1.stealS - run.u0.stealS) * 1000 / run.measuredS / run.u1.cores, run.u1.cores);
    }
    const quenvar::bench::UnderrunCount ur =
            quenvar::bench::countUnderruns(run.seconds, 1, kStealBurstMs);
    if (ur.after == 0 || run.seconds.empty() || std::isnan(run.seconds.back().stealMaxMs)) {
        printf("  output underruns after the first second: %llu\n", ur.after);
    } else {
        printf("  output underruns after the first second: %llu, %llu of them in or right after "
               "a second in which the host took %.0f ms or more from one of the run's cores\n",
               ur.after, ur.withSteal, kStealBurstMs);
    }
    printf("  RSS %ld kB before casting, %ld kB at first sound, %ld kB at the end\n",
           run.rssStartKb, run.rssRunningKb, run.rssEndKb);
    if (!o.wavPath.empty()) printf("  recording: %s\n", o.wavPath.c_str());
    return run.firstSoundMs >= 0 ? 0 : 1;
}

// With the watch: the host's pauses, and which of the underruns after the first second came in or
// right after one.
void reportPauses(const Options& opt, const Run& run, const Pauses& p) {
    int64_t longestNs = 0;
    for (const LateWakeup& l : p.late) longestNs = std::max(longestNs, l.lateNs);
    const quenvar::bench::MachinePauses whole = quenvar::bench::machinePauses(p.late, p.cores);
    printf("  host pauses: %zu wakeups of a nice -19 thread on the run's %zu cores more than %g ms "
           "late, the longest %.1f ms; every core late at once %zu times\n",
           p.late.size(), p.cores, opt.watchPausesMs, static_cast<double>(longestNs) / 1e6,
           whole.count);
    if (p.niceRefused)
        printf("  (the watch could not take nice -19: its lateness includes other programs)\n");
    const OutputStats& o = run.outputs.back();
    const int64_t fromNs = run.measureStartNs + 1000000000;
    const int64_t endNs = run.measureStartNs + static_cast<int64_t>(run.measuredS * 1e9);
    std::vector<int64_t> times;
    for (int64_t t : o.underrunNs)
        if (t > fromNs && t <= endNs) times.push_back(t);
    printf("  underruns after the first second in or within %lld ms after such a pause: %zu of "
           "%zu%s (%.1f%% of the run lies there)\n",
           static_cast<long long>(kAfterPauseNs / 1000000),
           quenvar::bench::timesAfterPauses(times, p.late, kAfterPauseNs), times.size(),
           o.underrunNs.size() == OutputStats::kUnderrunTimes ? " timed" : "",
           100 * quenvar::bench::shareAfterPauses(p.late, kAfterPauseNs, fromNs, endNs));
    // Each with what the watch saw just before it: how far the host fell behind there.
    constexpr size_t kListed = 20;
    for (size_t i = 0; i < std::min(times.size(), kListed); ++i) {
        const LateWakeup l = quenvar::bench::longestPauseBefore(p.late, times[i], kAfterPauseNs);
        char seen[96] = "no wakeup of the watch that late";
        if (l.lateNs > 0)
            snprintf(seen, sizeof(seen), "the longest wakeup of the watch %.1f ms late, core %d",
                     static_cast<double>(l.lateNs) / 1e6, l.core);
        printf("    underrun at t=%.3f s: %s\n",
               static_cast<double>(times[i] - run.measureStartNs) / 1e9, seen);
    }
    if (times.size() > kListed) printf("    and %zu more\n", times.size() - kListed);
}

// Step 6: the per-second latency as CSV and plot, when it was measured.
void writePlots(const Options& opt, const Run& run) {
    if (!opt.latencyMeasured()) {
        printf("  per-second latency: not measured, no plot\n");
        return;
    }
    char title[160];
    snprintf(title, sizeof(title), "latency, %u Hz, output clock %+g ppm, drift control %d",
             opt.rate, opt.ppm, drift_control);
    const bool csv = quenvar::bench::writeLatencyCsv(opt.out + ".csv", run.seconds);
    const bool svg =
            quenvar::bench::writeLatencySvg(opt.out + ".svg", run.seconds, title, opt.targetMs);
    if (csv && svg) {
        printf("  per-second latency: %s.csv, plot: %s.svg\n", opt.out.c_str(), opt.out.c_str());
    } else {
        printf("  per-second latency: cannot write %s.csv or %s.svg\n", opt.out.c_str(),
               opt.out.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int status = parseOptions(argc, argv, &opt); status >= 0) return status;
    WatchProcess watch;
    if (opt.watchPausesMs > 0 && !watch.start(opt.watchPausesMs)) {
        perror("pipeline_bench: cannot start the pause watch");
        return 1;
    }
    SimBoard sim("quenvar-bench");
    if (!sim.ok() || !startBoard(opt, sim)) {
        if (!sim.ok()) fprintf(stderr, "pipeline_bench: %s\n", sim.error().c_str());
        return 1;
    }
    Run run;
    android::sp<android::TevCastManager> manager = startCasting(sim.board(), &run);
    measure(opt, sim.board(), &run);
    stopCasting(manager, sim, &run);
    Pauses pauses;
    const bool watched = opt.watchPausesMs > 0 && watch.finish(&pauses);
    const int status = report(opt, run);
    if (watched && !run.outputs.empty()) {
        reportPauses(opt, run, pauses);
    } else if (opt.watchPausesMs > 0) {
        printf("  host pauses: not known, the watch said nothing\n");
    }
    if (!run.outputs.empty()) writePlots(opt, run);
    return status;
}

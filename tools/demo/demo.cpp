// quenvar-demo: the cast manager and its pipeline on a simulated board, audio end to end.
//
// Creates the board in a fresh temporary root with a ramp on source 0 and a sine on source 1,
// builds the manager as the service does, starts casting, switches the source half-way, stops
// casting and prints what the board's outputs received. The pipeline's log goes to a file in the
// run's folder (and with --verbose to the terminal as well); stdout has progress lines and the
// summary. SIGINT or SIGTERM ends the cast early: the stages stop, the board finishes its
// recordings and report, the run's folder is printed and the demo exits 130 or 143.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cast/TevCastManager.h"
#include "platform/settings.h"
#include "testing/SimBoard.h"
#include "tools/board/Board.h"

using namespace std::chrono_literals;
using quenvar::board::Board;
using quenvar::board::BoardConfig;
using quenvar::board::ContentKind;
using quenvar::board::OutputStats;
using quenvar::testing::SimBoard;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kExitUsage = 2;
// The rates rate detection locks; a ramp at any other rate cannot arrive bit-exactly.
const uint32_t kStandardRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

struct Options {
    uint32_t rate = 48000;
    uint32_t switchRate = 44100;
    double seconds = 6.0;
    std::string root;  // empty: a new folder under /tmp
    bool verbose = false;
};

void usage(FILE* out) {
    fprintf(out,
            "usage: quenvar-demo [--rate HZ] [--switch-rate HZ] [--seconds S] [--root DIR]\n"
            "                    [--verbose]\n"
            "  --rate HZ         rate of the ramp on source 0 (default 48000)\n"
            "  --switch-rate HZ  rate of the sine on source 1, switched to half-way (44100)\n"
            "                    (both one of 44100, 48000, 88200, 96000, 176400, 192000)\n"
            "  --seconds S       casting time (default 6, at most 86400)\n"
            "  --root DIR        board root to create (default: a new directory under /tmp);\n"
            "                    the run's files go to DIR.out\n"
            "  --verbose         show the service's log as it comes (it always goes to\n"
            "                    service.log in the run's folder)\n"
            "  --help            this text\n"
            "Exit status: 0 the ramp passed bit-exactly and the switch was confirmed, 1 not,\n"
            "2 wrong use, 130 or 143 ended by SIGINT or SIGTERM.\n");
}

int usageError(const std::string& why) {
    fprintf(stderr, "quenvar-demo: %s\n", why.c_str());
    usage(stderr);
    return kExitUsage;
}

bool parseRate(const char* text, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0) return false;
    for (uint32_t r : kStandardRates) {
        if (v == static_cast<long>(r)) {
            *out = r;
            return true;
        }
    }
    return false;
}

// -1 to go on, or the exit status: 0 after the help, 2 for wrong use (said on stderr).
int parseOptions(int argc, char** argv, Options* opt) {
    static const option opts[] = {{"rate", required_argument, nullptr, 'r'},
                                  {"switch-rate", required_argument, nullptr, 's'},
                                  {"seconds", required_argument, nullptr, 't'},
                                  {"root", required_argument, nullptr, 'd'},
                                  {"verbose", no_argument, nullptr, 'v'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:s:t:d:vh", opts, nullptr)) != -1;) {
        switch (c) {
            case 'r':
            case 's':
                if (!parseRate(optarg, c == 'r' ? &opt->rate : &opt->switchRate)) {
                    return usageError(std::string(c == 'r' ? "--rate" : "--switch-rate") + " " +
                                      optarg +
                                      ": not a rate the service locks (44100, 48000, 88200, "
                                      "96000, 176400 or 192000)");
                }
                break;
            case 't': {
                char* end = nullptr;
                opt->seconds = strtod(optarg, &end);
                if (*optarg == '\0' || *end != '\0' || !(opt->seconds > 0) ||
                    opt->seconds > 86400) {
                    return usageError(std::string("--seconds ") + optarg +
                                      ": not a number of seconds above 0");
                }
                break;
            }
            case 'd':
                opt->root = optarg;
                if (opt->root.empty()) return usageError("--root needs a directory");
                break;
            case 'v':
                opt->verbose = true;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return kExitUsage;
        }
    }
    if (optind < argc) return usageError(std::string("unexpected argument '") + argv[optind] + "'");
    if (opt->rate == opt->switchRate) {
        return usageError(
                "--rate and --switch-rate must differ, so the switch shows in the "
                "streams");
    }
    return -1;
}

// Sends everything written to stderr (the platform log of the pipeline and the board) to a file,
// and with verbose to the terminal as well, whole lines as they come.
class LogTee {
  public:
    bool start(const std::string& path, bool verbose) {
        mVerbose = verbose;
        mFile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mFile < 0) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        fflush(stderr);
        mTerminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        mThread = std::thread([this, in = fds[0]] {
            char buf[4096];
            for (ssize_t n; (n = read(in, buf, sizeof(buf))) > 0;) {
                writeAll(mFile, buf, static_cast<size_t>(n));
                if (mVerbose) writeAll(mTerminal, buf, static_cast<size_t>(n));
            }
            close(in);
        });
        return true;
    }

    // Puts stderr back; what was logged until now is in the file when this returns.
    void finish() {
        if (mTerminal < 0) return;
        fflush(stderr);
        dup2(mTerminal, STDERR_FILENO);  // closes the pipe's last write end
        if (mThread.joinable()) mThread.join();
        close(mTerminal);
        mTerminal = -1;
        close(mFile);
        mFile = -1;
    }

    ~LogTee() { finish(); }

    // Messages of the demo itself, for the terminal whatever the mode.
    void error(const char* what, const std::string& detail) {
        const std::string line = std::string("quenvar-demo: ") + what + detail + "\n";
        writeAll(mTerminal >= 0 ? mTerminal : STDERR_FILENO, line.data(), line.size());
    }

  private:
    static void writeAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    bool mVerbose = false;
    int mFile = -1;
    int mTerminal = -1;
    std::thread mThread;
};

// SIGINT and SIGTERM are blocked in every thread (they inherit the mask from main) and taken
// only where the main thread waits, so a stop always runs the whole way down.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits for up to d; the stop signal that came meanwhile, or 0.
int waitOrSignal(std::chrono::milliseconds d) {
    const sigset_t set = stopSignals();
    timespec t{static_cast<time_t>(d.count() / 1000),
               static_cast<long>(d.count() % 1000) * 1000000L};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &t);
        if (sig > 0) return sig;
        if (errno != EINTR) return 0;
    }
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// What the cast gave.
struct Cast {
    double seconds = 0;
    double firstSound = -1;  // seconds from startCast, -1: no sound
    bool switched = false;
    int switchResult = 0;
    int signal = 0;  // the stop signal that ended it early, or 0
    std::vector<OutputStats> outputs;
    std::string reportPath;
};

// Step 1: the board with the ramp on source 0 and the sine on source 1.
bool startBoard(const Options& opt, SimBoard& sim, LogTee& log) {
    BoardConfig cfg;
    cfg.recordDir = sim.at("record");
    cfg.sources[0].content.kind = ContentKind::kRamp;
    cfg.sources[0].content.rate = opt.rate;
    cfg.sources[0].signal = true;
    cfg.sources[1].content.kind = ContentKind::kSine;
    cfg.sources[1].content.rate = opt.switchRate;
    cfg.sources[1].signal = true;
    if (mkdir(cfg.recordDir.c_str(), 0755) != 0 && errno != EEXIST) {
        log.error("", cfg.recordDir + ": " + strerror(errno));
        return false;
    }
    if (sim.start(cfg) != 0) {
        log.error("", sim.error());
        return false;
    }
    capture_card = cfg.boardCard;
    printf("board root %s: ramp at %u Hz on source 0, sine at %u Hz on source 1\n",
           sim.root().c_str(), opt.rate, opt.switchRate);
    return true;
}

void printProgress(double t, const Board& board) {
    const auto outs = board.outputs();
    const OutputStats* o = outs.empty() ? nullptr : &outs.back();
    printf("%5.2fs  %s  output %s %6u Hz  played %8llu frames\n", t,
           board.muted() ? "muted  " : "unmuted", o && o->open ? "open  " : "closed",
           o ? o->rate : 0, o ? static_cast<unsigned long long>(o->framesPlayed) : 0ull);
    fflush(stdout);
}

// Step 2: casts for the time asked, switching to source 1 half-way, with a progress line every
// second; ends early on a stop signal.
void cast(const Options& opt, android::TevCastManager& manager, const Board& board, Cast* c) {
    const auto t0 = Clock::now();
    manager.startCast();
    printf("casting for %.1f s (progress every second)\n", opt.seconds);
    Clock::time_point lastProgress = Clock::now();
    while (secondsSince(t0) < opt.seconds) {
        if ((c->signal = waitOrSignal(c->firstSound < 0 ? 2ms : 50ms)) != 0) break;
        const auto outs = board.outputs();
        if (c->firstSound < 0 && !outs.empty() && outs.back().framesPlayed > 0)
            c->firstSound = secondsSince(t0);
        if (!c->switched && secondsSince(t0) >= opt.seconds / 2) {
            printf("%5.2fs  switching to source 1...\n", secondsSince(t0));
            fflush(stdout);
            c->switchResult = manager.setSourceIn(1);
            c->switched = true;
            continue;
        }
        if (Clock::now() - lastProgress < 1000ms) continue;
        lastProgress = Clock::now();
        printProgress(secondsSince(t0), board);
    }
    if (c->signal != 0) printf("%5.2fs  %s: stopping\n", secondsSince(t0), strsignal(c->signal));
    manager.stopCast();
    c->seconds = secondsSince(t0);
}

// Step 3: the board's findings kept, its recordings and report finished.
void finishBoard(SimBoard& sim, LogTee& log, Cast* c) {
    c->reportPath = sim.at("report.json");
    std::ofstream(c->reportPath) << sim.board().reportJson();
    c->outputs = sim.board().outputs();
    sim.stop();
    log.finish();
}

// Step 4: the summary; true when the ramp passed bit-exactly and the switch was confirmed.
bool summarise(const Options& opt, const Cast& c, const std::string& logPath,
               const std::string& runDir) {
    printf("\nsummary (%.1f s of casting%s)\n", c.seconds, c.signal ? ", interrupted" : "");
    if (c.firstSound >= 0) {
        printf("  time to first sound: %.0f ms\n", c.firstSound * 1000);
    } else {
        printf("  no sound reached the output\n");
    }
    if (c.switched) {
        printf("  source switch 0 -> 1: %s\n",
               c.switchResult == 0 ? "confirmed"
                                   : ("failed (" + std::to_string(c.switchResult) + ")").c_str());
    } else {
        printf("  source switch 0 -> 1: not reached\n");
    }
    std::vector<std::string> why;
    if (c.firstSound < 0) why.push_back("no sound");
    if (!c.switched || c.switchResult != 0) why.push_back("the switch was not confirmed");
    bool rampSeen = false, sineSeen = false, exact = false;
    for (const auto& o : c.outputs) {
        printf("  stream %d: locked %u Hz, %llu frames played\n", o.id, o.rate,
               static_cast<unsigned long long>(o.framesPlayed));
        if (o.rate == opt.rate && !rampSeen) {
            // The ramp's stream: every played frame must be the ramp, sign-extended.
            exact = o.framesPlayed > 0 && o.mismatchedFrames == 0 && o.discontinuities == 0;
            printf("            ramp: %llu bit-exact, %llu mismatched, %llu discontinuities -> "
                   "%s\n",
                   static_cast<unsigned long long>(o.bitExactFrames),
                   static_cast<unsigned long long>(o.mismatchedFrames),
                   static_cast<unsigned long long>(o.discontinuities),
                   exact ? "bit-exact" : "NOT bit-exact");
            if (o.latency.count > 0)
                printf("            latency (capture to output) min %.1f / mean %.1f / max %.1f "
                       "ms\n",
                       o.latency.minMs, o.latency.meanMs, o.latency.maxMs);
            rampSeen = true;
        } else if (o.rate == opt.switchRate) {
            sineSeen = sineSeen || o.framesPlayed > 0;
        }
        if (!o.wavPath.empty()) printf("            recorded: %s\n", o.wavPath.c_str());
    }
    if (!rampSeen) {
        why.push_back("no stream at " + std::to_string(opt.rate) + " Hz");
    } else if (!exact) {
        why.push_back("the ramp was not bit-exact");
    }
    if (!sineSeen) {
        printf("  no stream at %u Hz after the switch\n", opt.switchRate);
        why.push_back("no stream at " + std::to_string(opt.switchRate) + " Hz after the switch");
    }
    printf("  report: %s\n", c.reportPath.c_str());
    printf("  service log: %s\n", logPath.c_str());
    printf("  run folder: %s\n", runDir.c_str());
    if (c.signal != 0) {
        printf("INTERRUPTED by %s: the run's files are complete up to the stop\n",
               strsignal(c.signal));
        return false;
    }
    if (why.empty()) {
        printf("PASS: audio passed end to end\n");
        return true;
    }
    std::string text;
    for (const auto& w : why) text += (text.empty() ? "" : "; ") + w;
    printf("FAIL: %s\n", text.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int status = parseOptions(argc, argv, &opt); status >= 0) return status;
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // progress in order with a verbose log

    // The board owns its root; recordings, the report and the log go beside it.
    SimBoard sim("quenvar-demo", opt.root);
    if (!sim.ok()) {
        fprintf(stderr, "quenvar-demo: %s\n", sim.error().c_str());
        return 1;
    }
    const std::string logPath = sim.at("service.log");
    LogTee log;
    if (!log.start(logPath, opt.verbose)) {
        fprintf(stderr, "quenvar-demo: %s: %s\n", logPath.c_str(), strerror(errno));
        return 1;
    }
    if (!startBoard(opt, sim, log)) return 1;
    sim.keep();  // from here on the run's files are worth looking at

    Cast c;
    android::sp<android::TevCastManager> manager = new android::TevCastManager;
    manager->init();
    manager->start();
    cast(opt, *manager, sim.board(), &c);
    manager->stop();
    manager.clear();
    finishBoard(sim, log, &c);

    const bool ok = summarise(opt, c, logPath, sim.runDir());
    if (c.signal != 0) return 128 + c.signal;
    return ok ? 0 : 1;
}

// quenvar-demo: the cast manager and its pipeline on a simulated board, audio end to end.
//
// Creates the board in a fresh temporary root with a ramp on source 0 and a sine on source 1,
// builds the manager as the service does, starts casting, switches the source half-way, stops
// casting and prints what the board's outputs received. The pipeline's log goes to a file in the
// run's folder (and with --verbose to the terminal as well); stdout has progress lines and the
// summary.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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
using quenvar::board::ContentKind;
using quenvar::board::OutputStats;
using Clock = std::chrono::steady_clock;

namespace {

void usage(FILE* out) {
    fprintf(out,
            "usage: quenvar-demo [--rate HZ] [--switch-rate HZ] [--seconds S] [--root DIR]\n"
            "                    [--verbose]\n"
            "  --rate HZ         rate of the ramp on source 0 (default 48000)\n"
            "  --switch-rate HZ  rate of the sine on source 1, switched to half-way (44100)\n"
            "  --seconds S       casting time (default 6)\n"
            "  --root DIR        board root to create (default: a new directory under /tmp)\n"
            "  --verbose         show the service's log as it comes (it always goes to\n"
            "                    service.log in the run's folder)\n");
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

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

const OutputStats* lastOutput(const std::vector<OutputStats>& outs) {
    return outs.empty() ? nullptr : &outs.back();
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rate = 48000, switchRate = 44100;
    double seconds = 6.0;
    std::string root;
    bool verbose = false;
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
                rate = static_cast<uint32_t>(atoi(optarg));
                break;
            case 's':
                switchRate = static_cast<uint32_t>(atoi(optarg));
                break;
            case 't':
                seconds = atof(optarg);
                break;
            case 'd':
                root = optarg;
                break;
            case 'v':
                verbose = true;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    if (seconds <= 0) {
        usage(stderr);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // progress in order with a verbose log
    // The board owns its root; recordings and the report go beside it.
    std::string work;
    if (root.empty()) {
        char tmpl[] = "/tmp/quenvar-demo-XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            return 1;
        }
        work = tmpl;
        root = work + "/root";
    } else {
        work = root + ".out";
    }
    std::string recordDir = work + "/record";
    if (mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(work.c_str());
        return 1;
    }
    if (mkdir(recordDir.c_str(), 0755) != 0 && errno != EEXIST) {
        perror(recordDir.c_str());
        return 1;
    }
    setenv("QUENVAR_ROOT", root.c_str(), 1);
    const std::string logPath = work + "/service.log";
    LogTee log;
    if (!log.start(logPath, verbose)) {
        perror(logPath.c_str());
        return 1;
    }

    BoardConfig cfg;
    cfg.root = root;
    cfg.recordDir = recordDir;
    cfg.sources[0].content.kind = ContentKind::kRamp;
    cfg.sources[0].content.rate = rate;
    cfg.sources[0].signal = true;
    cfg.sources[1].content.kind = ContentKind::kSine;
    cfg.sources[1].content.rate = switchRate;
    cfg.sources[1].signal = true;
    Board board(cfg);
    if (board.start() != 0) {
        log.error("board: ", board.error());
        return 1;
    }
    capture_card = cfg.boardCard;
    printf("board root %s: ramp at %u Hz on source 0, sine at %u Hz on source 1\n", root.c_str(),
           rate, switchRate);

    android::sp<android::TevCastManager> manager = new android::TevCastManager;
    manager->init();
    manager->start();

    auto t0 = Clock::now();
    manager->startCast();
    printf("casting for %.1f s (progress every second)\n", seconds);
    double firstSound = -1;
    bool switched = false;
    int switchResult = 0;
    Clock::time_point lastProgress = Clock::now();
    while (secondsSince(t0) < seconds) {
        std::this_thread::sleep_for(firstSound < 0 ? 2ms : 50ms);
        auto outs = board.outputs();
        const OutputStats* o = lastOutput(outs);
        if (firstSound < 0 && o && o->framesPlayed > 0) firstSound = secondsSince(t0);
        if (!switched && secondsSince(t0) >= seconds / 2) {
            printf("%5.2fs  switching to source 1...\n", secondsSince(t0));
            fflush(stdout);
            switchResult = manager->setSourceIn(1);
            switched = true;
            continue;
        }
        if (Clock::now() - lastProgress < 1000ms) continue;
        lastProgress = Clock::now();
        printf("%5.2fs  %s  output %s %6u Hz  played %8llu frames\n", secondsSince(t0),
               board.muted() ? "muted  " : "unmuted", o && o->open ? "open  " : "closed",
               o ? o->rate : 0, o ? static_cast<unsigned long long>(o->framesPlayed) : 0ull);
        fflush(stdout);
    }
    manager->stopCast();
    double total = secondsSince(t0);
    manager->stop();
    manager.clear();

    std::string reportPath = work + "/report.json";
    std::ofstream(reportPath) << board.reportJson();
    auto outs = board.outputs();
    board.stop();
    log.finish();

    printf("\nsummary (%.1f s of casting)\n", total);
    if (firstSound >= 0) {
        printf("  time to first sound: %.0f ms\n", firstSound * 1000);
    } else {
        printf("  no sound reached the output\n");
    }
    printf("  source switch 0 -> 1: %s\n", switchResult == 0 ? "confirmed" : "failed");
    bool ok = firstSound >= 0 && switchResult == 0;
    bool rampSeen = false, sineSeen = false;
    for (const auto& o : outs) {
        printf("  stream %d: locked %u Hz, %llu frames played\n", o.id, o.rate,
               static_cast<unsigned long long>(o.framesPlayed));
        if (o.rate == rate && !rampSeen) {
            // The ramp's stream: every played frame must be the ramp, sign-extended.
            bool exact = o.framesPlayed > 0 && o.mismatchedFrames == 0 && o.discontinuities == 0;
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
            ok = ok && exact;
            rampSeen = true;
        } else if (o.rate == switchRate) {
            sineSeen = o.framesPlayed > 0;
        }
        if (!o.wavPath.empty()) printf("            recorded: %s\n", o.wavPath.c_str());
    }
    if (!sineSeen) printf("  no stream at %u Hz after the switch\n", switchRate);
    ok = ok && rampSeen && sineSeen;
    printf("  report: %s\n", reportPath.c_str());
    printf("  service log: %s\n", logPath.c_str());
    printf("%s\n", ok ? "PASS: audio passed end to end" : "FAIL");
    return ok ? 0 : 1;
}

// quenvar-board-measure: shows the capture clock of each standard rate as a reader sees it. It
// opens the board's capture card at 192000 Hz with a period of 960 frames and 2 periods, makes one
// untimed read of 960 frames, then times each further read of 960 frames on its own (gettimeofday
// around the read) and turns it into frames per second with 8 bytes per frame: the per-read
// figures the service's detection started from, before it timed reads on one continuous
// timeline. The board runs in-process in a fresh root.

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "testing/SimBoard.h"
#include "tools/board/Board.h"
#include "tools/board/BoardClient.h"

using namespace quenvar::board;

namespace {

constexpr unsigned kDetectRate = 192000;
constexpr unsigned kPeriod = 960;
constexpr unsigned kPeriods = 2;
constexpr int kPcmFormatS24 = 3;
// One period of stereo frames in 4-byte words: 960 * 2 * 4 = 7680 bytes. It has to agree with
// kBytesPerFrame, as estimate() divides one by the other to get back to 960 frames.
constexpr uint32_t kReadBytes = kPeriod * 2 * 4;
constexpr int64_t kBytesPerFrame = 8;
const unsigned kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// Turns the time of one read into frames per second, rounded down. 960 frames in 20000 us give
// 7680 * 1000000 / (20000 * 8) = 48000. Two equal timestamps give 0 instead of a division by zero,
// and that 0 enters the statistics like any other figure.
int64_t estimate(const timeval& t1, const timeval& t2) {
    int64_t elapsed = (t2.tv_sec - t1.tv_sec) * 1000000LL + (t2.tv_usec - t1.tv_usec);
    if (elapsed == 0) return 0;
    return static_cast<int64_t>(kReadBytes) * 1000000 / (elapsed * kBytesPerFrame);
}

void usage(FILE* out) {
    // The text is itself the format string, so a percent sign in it has to be doubled.
    fprintf(out,
            "usage: quenvar-board-measure [--reads N] [--verbose]\n"
            "Times single capture reads at each of the six standard rates on a board of its own\n"
            "and prints the mean rate they imply, its error and spread.\n"
            "  --reads N    timed reads per rate (3 to 100000, default 50)\n"
            "  --verbose    also print every read's figure\n"
            "  --help       this text\n"
            "Exit status: 0 every mean within 1 %% of its rate, 1 one is not (or the board\n"
            "failed), 2 wrong use.\n");
}

// -1 to go on, or the exit status: 0 after the help, 2 for wrong use (said on stderr).
int parseOptions(int argc, char** argv, int* reads, bool* verbose) {
    static const option opts[] = {{"reads", required_argument, nullptr, 'n'},
                                  {"verbose", no_argument, nullptr, 'v'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "n:vh", opts, nullptr)) != -1;) {
        switch (c) {
            case 'n': {
                char* end = nullptr;
                const long v = strtol(optarg, &end, 10);
                // At least 3 reads are needed because the worst3avg column averages three in a
                // row. A number too large for long is pinned to the limit by strtol and so fails
                // the upper bound.
                if (*optarg == '\0' || *end != '\0' || v < 3 || v > 100000) {
                    fprintf(stderr, "quenvar-board-measure: bad value '%s' for --reads\n", optarg);
                    usage(stderr);
                    return 2;
                }
                *reads = static_cast<int>(v);
                break;
            }
            case 'v':
                *verbose = true;
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "quenvar-board-measure: unexpected argument '%s'\n", argv[optind]);
        usage(stderr);
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int reads = 50;
    bool verbose = false;
    if (const int status = parseOptions(argc, argv, &reads, &verbose); status >= 0) return status;
    quenvar::testing::SimBoard sim("quenvar-measure");
    BoardConfig cfg;
    cfg.controlSocket = false;
    if (sim.start(cfg) != 0) {
        fprintf(stderr, "quenvar-board-measure: %s\n", sim.error().c_str());
        return 1;
    }
    Board& board = sim.board();
    // Asks for 1 ns of timer slack in place of Linux's usual 50 us, so that timed sleeps of this
    // thread end closer to their due time; 0 would restore the default instead. It applies to the
    // calling thread only.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    printf("%8s %10s %8s %10s %10s %8s %12s\n", "rate", "mean", "error%", "min", "max", "spread%",
           "worst3avg%");
    bool ok = true;
    std::vector<uint8_t> buf(kReadBytes);
    for (unsigned rate : kRates) {
        board.setRate(0, rate, false);
        board.setSignal(0, true);
        StreamClient c;
        // The stream is opened afresh for each rate and at 192000 Hz every time, whatever the
        // source runs at. The source's real rate therefore shows only in how long a read takes.
        int err = c.open(sim.root() + pcm_node(2, 0, true),
                         pcm_request(hwproto::kPcmCapture, 2, 0, 2, kDetectRate, kPcmFormatS24,
                                     kPeriod, kPeriods));
        if (err != 0) {
            fprintf(stderr, "open failed: %d\n", err);
            ok = false;
            break;
        }
        c.read(buf.data(), kReadBytes);  // untimed, as detection's first read
        std::vector<int64_t> est;
        for (int i = 0; i < reads; ++i) {
            timeval t1, t2;
            gettimeofday(&t1, nullptr);
            // A failed read ends the timing for this rate; the figures gathered so far still count
            // if there are at least three.
            if (c.read(buf.data(), kReadBytes) != 0) break;
            gettimeofday(&t2, nullptr);
            est.push_back(estimate(t1, t2));
        }
        c.close();
        if (verbose) {
            printf("%u:", rate);
            for (int64_t e : est) printf(" %lld", static_cast<long long>(e));
            printf("\n");
        }
        // Too few figures end the whole run, unlike a mean that is off, which only sets the exit
        // status and lets the remaining rates be measured.
        if (est.size() < 3) {
            ok = false;
            break;
        }
        // Averages the per-read figures, not total frames over total time, so short reads weigh
        // more. Two reads of 10000 and 30000 us give 96000 and 32000, a mean of 64000, although
        // 1920 frames in 40 ms are 48000 per second.
        double sum = 0;
        for (int64_t e : est) sum += static_cast<double>(e);
        double mean = sum / static_cast<double>(est.size());
        auto [mn, mx] = std::minmax_element(est.begin(), est.end());
        double worst3 = 0;
        // Slides a window of three successive reads and keeps the largest deviation. At 48000,
        // figures of 47000, 48000 and 48500 average 47833.3, which is 0.347 percent off.
        for (size_t i = 0; i + 3 <= est.size(); ++i) {
            double avg = static_cast<double>(est[i] + est[i + 1] + est[i + 2]) / 3.0;
            worst3 = std::max(worst3, std::fabs(avg - rate) / rate * 100.0);
        }
        // Keeps its sign in the table, negative for a mean below the rate; only the 1 percent test
        // takes the absolute value.
        double error = (mean - rate) / rate * 100.0;
        double spread = static_cast<double>(*mx - *mn) / rate * 100.0;
        printf("%8u %10.1f %8.3f %10lld %10lld %8.3f %12.3f\n", rate, mean, error,
               static_cast<long long>(*mn), static_cast<long long>(*mx), spread, worst3);
        if (std::fabs(error) > 1.0) ok = false;
    }
    return ok ? 0 : 1;
}

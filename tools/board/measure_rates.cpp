// quenvar-board-measure: shows the capture clock of each standard rate as a reader sees it. It
// opens the board's capture card at 192000 Hz with a period of 960 frames and 2 periods, makes one
// untimed read of 960 frames, then times each further read of 960 frames on its own (gettimeofday
// around the read) and turns it into frames per second with 8 bytes per frame: the per-read
// figures the service's detection started from, before it timed reads on one continuous
// timeline. The board runs in-process in a fresh root.

#include <ftw.h>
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

#include "tools/board/Board.h"
#include "tools/board/BoardClient.h"

using namespace quenvar::board;

namespace {

constexpr unsigned kDetectRate = 192000;
constexpr unsigned kPeriod = 960;
constexpr unsigned kPeriods = 2;
constexpr int kPcmFormatS24 = 3;
constexpr uint32_t kReadBytes = kPeriod * 2 * 4;
constexpr int64_t kBytesPerFrame = 8;
const unsigned kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

int64_t estimate(const timeval& t1, const timeval& t2) {
    int64_t elapsed = (t2.tv_sec - t1.tv_sec) * 1000000LL + (t2.tv_usec - t1.tv_usec);
    if (elapsed == 0) return 0;
    return static_cast<int64_t>(kReadBytes) * 1000000 / (elapsed * kBytesPerFrame);
}

}  // namespace

int main(int argc, char** argv) {
    int reads = 50;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--reads") == 0 && i + 1 < argc) {
            reads = atoi(argv[++i]);
        } else {
            fprintf(stderr,
                    "usage: quenvar-board-measure [--reads N] [--verbose]\n"
                    "Times capture reads at each of the six rates as rate detection does and\n"
                    "prints mean, error and spread; exits 1 if a mean is off by more than 1 %%.\n");
            return 2;
        }
    }
    if (reads < 3) reads = 3;
    char tmpl[] = "/tmp/quenvar-measure-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    BoardConfig cfg;
    cfg.root = tmpl;
    cfg.controlSocket = false;
    Board board(cfg);
    if (board.start() != 0) {
        fprintf(stderr, "board: %s\n", board.error().c_str());
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    printf("%8s %10s %8s %10s %10s %8s %12s\n", "rate", "mean", "error%", "min", "max", "spread%",
           "worst3avg%");
    bool ok = true;
    std::vector<uint8_t> buf(kReadBytes);
    for (unsigned rate : kRates) {
        board.setRate(0, rate, false);
        board.setSignal(0, true);
        StreamClient c;
        int err = c.open(std::string(tmpl) + pcm_node(2, 0, true),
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
        if (est.size() < 3) {
            ok = false;
            break;
        }
        double sum = 0;
        for (int64_t e : est) sum += static_cast<double>(e);
        double mean = sum / static_cast<double>(est.size());
        auto [mn, mx] = std::minmax_element(est.begin(), est.end());
        double worst3 = 0;
        for (size_t i = 0; i + 3 <= est.size(); ++i) {
            double avg = static_cast<double>(est[i] + est[i + 1] + est[i + 2]) / 3.0;
            worst3 = std::max(worst3, std::fabs(avg - rate) / rate * 100.0);
        }
        double error = (mean - rate) / rate * 100.0;
        double spread = static_cast<double>(*mx - *mn) / rate * 100.0;
        printf("%8u %10.1f %8.3f %10lld %10lld %8.3f %12.3f\n", rate, mean, error,
               static_cast<long long>(*mn), static_cast<long long>(*mx), spread, worst3);
        if (std::fabs(error) > 1.0) ok = false;
    }
    board.stop();
    nftw(
            tmpl, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    return ok ? 0 : 1;
}

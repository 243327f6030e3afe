// Lock time of the capture stage against the simulated board: from start() to the format frame in
// the input queue, per source rate, on an idle machine and with three CPU-bound processes running
// (run it under `taskset -c A,B` so the load competes for the same two cores). Each iteration is
// one start/lock/stop of a fresh reader; "wrong_locks" counts format frames that announced another
// rate than the source's; "median_ms" is the median lock time.

#define LOG_TAG "reader_lock_bench"
#include <benchmark/benchmark.h>
#include <media/stagefright/foundation/AMessage.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture/TevCastReader.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"
#include "testing/SimBoard.h"
#include "tools/board/Board.h"

namespace {

using android::AMessage;
using android::sp;
using android::TevCastReader;
using Clock = std::chrono::steady_clock;

constexpr int kBoardCard = 2;
constexpr auto kLockTimeout = std::chrono::seconds(10);

// Busy processes that compete for the CPU with the reader and the board.
class CpuLoad {
  public:
    explicit CpuLoad(int processes) {
        for (int i = 0; i < processes; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) mPids.push_back(pid);
        }
    }
    ~CpuLoad() {
        for (pid_t pid : mPids) kill(pid, SIGKILL);
        for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
    }

  private:
    std::vector<pid_t> mPids;
};

void BM_LockTime(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const int loadProcesses = static_cast<int>(state.range(1));
    CpuLoad load(loadProcesses);

    quenvar::testing::SimBoard sim("quenvar-lock-bench");
    capture_card = kBoardCard;
    capture_device = 0;

    quenvar::board::BoardConfig cfg;
    cfg.boardCard = kBoardCard;
    cfg.controlSocket = false;
    cfg.sources[0].content.kind = quenvar::board::ContentKind::kRamp;
    cfg.sources[0].content.rate = rate;
    cfg.sources[0].signal = true;
    if (sim.start(cfg) != 0) {
        state.SkipWithError(sim.error().c_str());
        return;
    }
    const std::string& root = sim.root();
    std::string node = root + "/dev/snd/pcmC2D0c";
    while (access(node.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    DataFrameQueue input("input", 65536, 10485760);
    DataFrameQueue output("output", 65536, 10485760);
    int wrong = 0;
    int timeouts = 0;
    std::vector<double> times;
    for (auto _ : state) {
        sp<TevCastReader> reader = new TevCastReader(&input, &output, new AMessage(5, nullptr));
        reader->init();
        auto t0 = Clock::now();
        reader->start();
        DataFrame* f = nullptr;
        while ((input.dequeue(&f) != 0 || f == nullptr) && Clock::now() - t0 < kLockTimeout) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(ms / 1000.0);
        if (f == nullptr) {
            timeouts++;
        } else {
            if (f->type != DATA_FRAME_TYPE_FORMAT || f->sampleRate != static_cast<int>(rate)) {
                wrong++;
                ALOGW("wrong lock: %d Hz for a %u Hz source", f->sampleRate, rate);
            }
            DataFrameUtils::FreeDataFrame(f);
        }
        times.push_back(ms);
        reader->stop();
        reader.clear();
        input.removeAll();
    }
    state.counters["wrong_locks"] = wrong;
    state.counters["timeouts"] = timeouts;
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["min_ms"] = times.front();
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["max_ms"] = times.back();
    }
}

BENCHMARK(BM_LockTime)
        ->ArgNames({"rate", "load"})
        ->ArgsProduct({{44100, 48000, 88200, 96000, 176400, 192000}, {0, 3}})
        ->Iterations(40)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace

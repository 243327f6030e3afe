// Sign fill of one 10 ms stereo 8.24 period at 192 kHz (15360 bytes) against memcpy of the same
// buffer, the cheapest thing that touches every byte. Target: ratio at most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "process/sign_fill.h"

namespace {

constexpr size_t kPeriodBytes = 192000 / 100 * 2 * 4;
constexpr int kCallsPerSample = 64;  // calls timed together, so the clock's cost is negligible

// Captured-looking words: 24-bit values in the low bytes, top byte 0, both signs.
std::vector<unsigned char> period() {
    std::vector<unsigned char> buf(kPeriodBytes);
    std::mt19937 rng(1);
    for (size_t i = 0; i < kPeriodBytes; i += 4) {
        uint32_t w = rng() & 0x00FFFFFFu;
        std::memcpy(&buf[i], &w, 4);
    }
    return buf;
}

void bytesPerCall(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPeriodBytes));
}

void BM_Memcpy15360(benchmark::State& state) {
    std::vector<unsigned char> src = period(), dst(kPeriodBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kPeriodBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    bytesPerCall(state);
}
BENCHMARK(BM_Memcpy15360);

void BM_SignFill15360(benchmark::State& state) {
    std::vector<unsigned char> buf = period();
    for (auto _ : state) {
        sign_fill_8_24(buf.data(), kPeriodBytes);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    bytesPerCall(state);
}
BENCHMARK(BM_SignFill15360);

// Both in one run, interleaved so that frequency changes and neighbours hit them alike; the
// counter "ratio" is sign-fill time over memcpy time.
void BM_SignFillOverMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<unsigned char> src = period(), dst(kPeriodBytes), buf = period();
    Clock::duration copyTime{}, fillTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kCallsPerSample; ++i) {
            std::memcpy(dst.data(), src.data(), kPeriodBytes);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kCallsPerSample; ++i) {
            sign_fill_8_24(buf.data(), kPeriodBytes);
            benchmark::DoNotOptimize(buf.data());
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        copyTime += t1 - t0;
        fillTime += t2 - t1;
    }
    const double calls = static_cast<double>(state.iterations()) * kCallsPerSample;
    state.counters["memcpy_ns"] =
            std::chrono::duration<double, std::nano>(copyTime).count() / calls;
    state.counters["sign_fill_ns"] =
            std::chrono::duration<double, std::nano>(fillTime).count() / calls;
    state.counters["ratio"] = copyTime.count() > 0 ? static_cast<double>(fillTime.count()) /
                                                             static_cast<double>(copyTime.count())
                                                   : 0.0;
}
BENCHMARK(BM_SignFillOverMemcpy);

}  // namespace

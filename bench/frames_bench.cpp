// Cost of moving one 3840-byte frame (a 480-frame stereo 8.24 period) through a DataFrameQueue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"

namespace {

constexpr unsigned kFrameBytes = 3840;
constexpr unsigned long kMaxFrames = 65536;
constexpr unsigned long kMaxBytes = 10485760;
constexpr int kBatch = 1024;  // frames handed over per timed iteration on two threads

void perFrame(benchmark::State& state, int64_t framesPerIteration) {
    state.SetItemsProcessed(state.iterations() * framesPerIteration);
    // Seconds per frame, shown with an SI prefix (n = ns).
    state.counters["per_frame"] =
            benchmark::Counter(static_cast<double>(state.iterations() * framesPerIteration),
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: the copy every frame costs when it is made.
void BM_Memcpy3840(benchmark::State& state) {
    std::vector<unsigned char> src(kFrameBytes, 1), dst(kFrameBytes);
    benchmark::DoNotOptimize(src.data());
    benchmark::DoNotOptimize(dst.data());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    perFrame(state, 1);
}
BENCHMARK(BM_Memcpy3840);

// The queue alone: one enqueue and one dequeue of the same frame.
void BM_EnqueueDequeue(benchmark::State& state) {
    DataFrameQueue q("bench", kMaxFrames, kMaxBytes);
    std::vector<unsigned char> bytes(kFrameBytes, 1);
    DataFrame* frame =
            DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(), kFrameBytes);
    for (auto _ : state) {
        q.enqueue(frame);
        DataFrame* out = nullptr;
        q.dequeue(&out);
        benchmark::DoNotOptimize(out);
    }
    DataFrameUtils::FreeDataFrame(frame);
    perFrame(state, 1);
}
BENCHMARK(BM_EnqueueDequeue);

// What a stage pair pays per period: make the frame, pass it, release it.
void BM_AllocateEnqueueDequeueFree(benchmark::State& state) {
    DataFrameQueue q("bench", kMaxFrames, kMaxBytes);
    std::vector<unsigned char> bytes(kFrameBytes, 1);
    for (auto _ : state) {
        q.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(),
                                                    kFrameBytes));
        DataFrame* out = nullptr;
        q.dequeue(&out);
        DataFrameUtils::FreeDataFrame(out);
    }
    perFrame(state, 1);
}
BENCHMARK(BM_AllocateEnqueueDequeueFree);

// A producer (the timed thread) and a consumer thread. With allocate set, the producer makes each
// frame and the consumer releases it, as the reader and the renderer do; otherwise the same
// kBatch frames go round and only the queue is measured.
void producerConsumer(benchmark::State& state, bool allocate) {
    DataFrameQueue q("bench", kMaxFrames, kMaxBytes);
    std::vector<unsigned char> bytes(kFrameBytes, 1);
    std::vector<DataFrame*> pool;
    if (!allocate) {
        for (int i = 0; i < kBatch; ++i) {
            pool.push_back(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(),
                                                             kFrameBytes));
        }
    }
    std::atomic<int64_t> consumed{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            DataFrame* f = nullptr;
            q.dequeue(&f);
            if (f == nullptr) {
                std::this_thread::yield();
                continue;
            }
            if (allocate) DataFrameUtils::FreeDataFrame(f);
            consumed.fetch_add(1, std::memory_order_release);
        }
    });

    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            q.enqueue(allocate ? DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                                   bytes.data(), kFrameBytes)
                               : pool[i]);
        }
        target += kBatch;
        // The batch counts only once the consumer has taken all of it.
        while (consumed.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    stop = true;
    consumer.join();
    for (DataFrame* f : pool) DataFrameUtils::FreeDataFrame(f);
    perFrame(state, kBatch);
}

void BM_ProducerConsumer(benchmark::State& state) {
    producerConsumer(state, false);
}
BENCHMARK(BM_ProducerConsumer)->UseRealTime();

void BM_ProducerConsumerAllocating(benchmark::State& state) {
    producerConsumer(state, true);
}
BENCHMARK(BM_ProducerConsumerAllocating)->UseRealTime();

}  // namespace

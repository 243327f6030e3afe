// Message loop costs: post-to-delivery latency on one looper, post throughput, and the blocking
// request round trip, each next to a plain condition-variable hand-off between two threads
// measured in the same run as the baseline.
#define LOG_TAG "looper_bench"
#include <benchmark/benchmark.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/Log.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace {

enum {
    kWhatStamp = 1,
    kWhatCount = 2,
    kWhatRequest = 3,
};

// Counts deliveries, keeps the post-to-delivery time of stamped messages, answers requests.
class BenchHandler : public AHandler {
  public:
    void expect(uint64_t n) {
        std::lock_guard<std::mutex> lock(mLock);
        mTarget = n;
    }
    void waitForTarget() {
        std::unique_lock<std::mutex> lock(mLock);
        mReached.wait(lock, [this] { return mDelivered >= mTarget; });
    }
    std::vector<int64_t> takeLatenciesUs() {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<int64_t> out;
        out.swap(mLatenciesUs);
        return out;
    }

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        int64_t nowUs = ALooper::GetNowUs();
        if (msg->what() == kWhatRequest) {
            sp<AReplyToken> replyID;
            if (msg->senderAwaitsResponse(&replyID)) (new AMessage)->postReply(replyID);
            return;
        }
        int64_t postedUs = 0;
        bool stamped = msg->findInt64("postedUs", &postedUs);
        std::lock_guard<std::mutex> lock(mLock);
        if (stamped) mLatenciesUs.push_back(nowUs - postedUs);
        if (++mDelivered >= mTarget) mReached.notify_one();
    }

  private:
    std::mutex mLock;
    std::condition_variable mReached;
    uint64_t mDelivered = 0;
    uint64_t mTarget = 0;
    std::vector<int64_t> mLatenciesUs;
};

struct LooperFixture {
    LooperFixture() {
        looper = new ALooper;
        looper->setName("looper_bench");
        looper->start(false, false, PRIORITY_AUDIO);
        handler = new BenchHandler;
        looper->registerHandler(handler);
    }
    ~LooperFixture() {
        looper->unregisterHandler(handler->id());
        looper->stop();
    }
    sp<ALooper> looper;
    sp<BenchHandler> handler;
};

void reportLatencies(benchmark::State& state, std::vector<int64_t> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (int64_t v : us) sum += static_cast<double>(v);
    state.counters["mean_us"] = sum / static_cast<double>(us.size());
    state.counters["p50_us"] = static_cast<double>(us[us.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(us[us.size() * 99 / 100]);
    state.counters["max_us"] = static_cast<double>(us.back());
}

// One message at a time: post, then wait for it to arrive. The counters are the time from
// post() to onMessageReceived; the iteration time adds the wake-up of the posting thread.
void BM_PostToDelivery(benchmark::State& state) {
    LooperFixture f;
    uint64_t n = 0;
    for (auto _ : state) {
        f.handler->expect(++n);
        sp<AMessage> msg = new AMessage(kWhatStamp, f.handler);
        msg->setInt64("postedUs", ALooper::GetNowUs());
        msg->post();
        f.handler->waitForTarget();
    }
    reportLatencies(state, f.handler->takeLatenciesUs());
}
BENCHMARK(BM_PostToDelivery)->UseRealTime();

// Baseline for the above: a bare hand-off to a waiting thread and back.
void BM_CondvarHandoffBaseline(benchmark::State& state) {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t posted = 0, seen = 0;
    bool quit = false;
    std::vector<int64_t> latenciesUs;
    int64_t postedAtUs = 0;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> l(lock);
        while (true) {
            changed.wait(l, [&] { return quit || posted > seen; });
            if (quit) return;
            latenciesUs.push_back(ALooper::GetNowUs() - postedAtUs);
            seen = posted;
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(lock);
        postedAtUs = ALooper::GetNowUs();
        ++posted;
        changed.notify_all();
        changed.wait(l, [&] { return seen == posted; });
    }
    {
        std::lock_guard<std::mutex> l(lock);
        quit = true;
        changed.notify_all();
    }
    consumer.join();
    reportLatencies(state, latenciesUs);
}
BENCHMARK(BM_CondvarHandoffBaseline)->UseRealTime();

// Posts a batch as fast as the poster can and waits until all have been delivered.
void BM_PostThroughput(benchmark::State& state) {
    LooperFixture f;
    const int64_t batch = state.range(0);
    uint64_t n = 0;
    for (auto _ : state) {
        n += batch;
        f.handler->expect(n);
        for (int64_t i = 0; i < batch; ++i) {
            sp<AMessage> msg = new AMessage(kWhatCount, f.handler);
            msg->setInt32("generation", static_cast<int32_t>(i));
            msg->post();
        }
        f.handler->waitForTarget();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostThroughput)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// Blocking request and empty reply, as a control call into the manager or a stage's stop().
void BM_PostAndAwaitResponse(benchmark::State& state) {
    LooperFixture f;
    for (auto _ : state) {
        sp<AMessage> response;
        sp<AMessage> request = new AMessage(kWhatRequest, f.handler);
        if (request->postAndAwaitResponse(&response) != OK) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_PostAndAwaitResponse)->UseRealTime();

}  // namespace
}  // namespace android

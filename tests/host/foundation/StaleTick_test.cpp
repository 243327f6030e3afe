#define LOG_TAG "StaleTick_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/LooperTestHelpers.h>
#include <testing/timing.h>
#include <utils/Log.h>

#include <atomic>

namespace android {
namespace {

using looper_test::RecordingHandler;
using looper_test::startedLooper;
using quenvar::testing::waitUntil;

// A stage in miniature: a chain of self-posted ticks that carry the generation; stop() bumps
// the generation on the caller's thread, and the pending tick then dies on arrival.
class Ticker : public AHandler {
  public:
    enum { kWhatTick = 3 };
    static constexpr int64_t kTickUs = 1000;

    void start() {
        sp<AMessage> tick = new AMessage(kWhatTick, this);
        tick->setInt32("generation", mGeneration.load());
        tick->post();
    }
    void stop() { ++mGeneration; }
    int32_t generation() const { return mGeneration.load(); }

    std::atomic<int> mTicks{0};
    std::atomic<int> mDropped{0};

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        int32_t generation;
        if (!msg->findInt32("generation", &generation) || generation != mGeneration) {
            ++mDropped;
            return;
        }
        ++mTicks;
        msg->post(kTickUs);
    }

  private:
    std::atomic<int32_t> mGeneration{0};
};

class StaleTickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mLooper = startedLooper("Ticker");
        mTicker = new Ticker;
        mLooper->registerHandler(mTicker);
        mBarrier = new RecordingHandler;
        mLooper->registerHandler(mBarrier);
    }
    void TearDown() override {
        mLooper->unregisterHandler(mTicker->id());
        mLooper->unregisterHandler(mBarrier->id());
        mLooper->stop();
    }
    // Returns once everything due within delayUs has been handled.
    void drain(int64_t delayUs) {
        size_t before = mBarrier->count();
        ASSERT_EQ(OK, (new AMessage(0, mBarrier))->post(delayUs));
        ASSERT_TRUE(mBarrier->waitForCount(before + 1));
    }

    sp<ALooper> mLooper;
    sp<Ticker> mTicker;
    sp<RecordingHandler> mBarrier;
};

TEST_F(StaleTickTest, StopDropsThePendingTickAndEndsTheChain) {
    mTicker->start();
    ASSERT_TRUE(waitUntil([&] { return mTicker->mTicks.load() >= 5; }));
    mTicker->stop();
    // Exactly one tick was in flight; it arrives stale and is not posted again.
    ASSERT_TRUE(waitUntil([&] { return mTicker->mDropped.load() == 1; }));
    int ticks = mTicker->mTicks.load();
    drain(20 * Ticker::kTickUs);
    EXPECT_EQ(ticks, mTicker->mTicks.load()) << "no tick after the stale one";
    EXPECT_EQ(1, mTicker->mDropped.load());
}

TEST_F(StaleTickTest, RestartRunsOneChainOnly) {
    // Stop and start again before the old tick arrives: the old chain dies, the new one runs,
    // never both.
    mTicker->start();
    ASSERT_TRUE(waitUntil([&] { return mTicker->mTicks.load() >= 3; }));
    mTicker->stop();
    mTicker->start();
    ASSERT_TRUE(waitUntil([&] { return mTicker->mDropped.load() == 1; }));
    int before = mTicker->mTicks.load();
    drain(50 * Ticker::kTickUs);
    int after = mTicker->mTicks.load();
    EXPECT_GT(after, before) << "the new chain keeps ticking";
    mTicker->stop();
    ASSERT_TRUE(waitUntil([&] { return mTicker->mDropped.load() == 2; }));
    // Two live chains would have left two ticks in flight to drop.
    drain(20 * Ticker::kTickUs);
    EXPECT_EQ(2, mTicker->mDropped.load());
}

TEST_F(StaleTickTest, TickOfAnOlderGenerationIsDropped) {
    struct Case {
        const char* name;
        int32_t offset;  // from the current generation
        bool handled;
    };
    const std::vector<Case> cases{
            {"current", 0, true},
            {"older", -1, false},
            {"much older", -1000, false},
            {"newer", 1, false},
    };
    for (const auto& c : cases) {
        mTicker->stop();  // ends any chain of the previous case
        drain(5 * Ticker::kTickUs);
        int ticks = mTicker->mTicks.load();
        int dropped = mTicker->mDropped.load();
        sp<AMessage> tick = new AMessage(Ticker::kWhatTick, mTicker);
        tick->setInt32("generation", mTicker->generation() + c.offset);
        ASSERT_EQ(OK, tick->post());
        drain(0);
        // A handled tick also re-posts itself, which may come round before the barrier.
        if (c.handled) {
            EXPECT_GE(mTicker->mTicks.load(), ticks + 1) << "case " << c.name;
        } else {
            EXPECT_EQ(ticks, mTicker->mTicks.load()) << "case " << c.name;
        }
        EXPECT_EQ(c.handled ? dropped : dropped + 1, mTicker->mDropped.load()) << "case " << c.name;
    }
}

}  // namespace
}  // namespace android

#include "render/TevCastRenderer.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/LogCapture.h>
#include <testing/timing.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "render/AudioOut.h"

using namespace android;
using namespace std::chrono_literals;
using quenvar::testing::LogCapture;
using quenvar::testing::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kTag[] = "TevCastRenderer";

struct SinkEvent {
    enum Kind { kOpen, kClose, kWrite };
    SinkEvent(Kind k, int s) : kind(k), sink(s) {}
    Kind kind;
    int sink;  // which sink object
    int rate = 0, format = 0, channels = 0;
    size_t bytes = 0;
    Clock::time_point when;
};

// What every fake sink does, scripted by the test.
struct Script {
    std::mutex lock;
    std::vector<SinkEvent> events;
    std::deque<int> openResults;  // consumed per open; empty means success
    bool failAllOpens = false;
    std::deque<ssize_t> writeResults;  // consumed per write; empty means "all bytes"
    int nextSink = 0;

    void record(SinkEvent e) {
        std::lock_guard<std::mutex> l(lock);
        e.when = Clock::now();
        events.push_back(e);
    }
    std::vector<SinkEvent> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }
    size_t count(SinkEvent::Kind kind) {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (auto& e : events) n += e.kind == kind;
        return n;
    }
};

Script* gScript = nullptr;

class FakeSink : public AudioOut {
  public:
    FakeSink() {
        std::lock_guard<std::mutex> l(gScript->lock);
        mId = gScript->nextSink++;
    }
    int open(int sampleRate, int format, int channels) override {
        SinkEvent e{SinkEvent::kOpen, mId};
        e.rate = sampleRate;
        e.format = format;
        e.channels = channels;
        gScript->record(e);
        std::lock_guard<std::mutex> l(gScript->lock);
        if (gScript->failAllOpens) return -19;
        if (gScript->openResults.empty()) return 0;
        int r = gScript->openResults.front();
        gScript->openResults.pop_front();
        return r;
    }
    void close() override { gScript->record(SinkEvent{SinkEvent::kClose, mId}); }
    ssize_t write(const void*, size_t bytes) override {
        SinkEvent e{SinkEvent::kWrite, mId};
        e.bytes = bytes;
        gScript->record(e);
        std::lock_guard<std::mutex> l(gScript->lock);
        if (gScript->writeResults.empty()) return static_cast<ssize_t>(bytes);
        ssize_t r = gScript->writeResults.front();
        gScript->writeResults.pop_front();
        return r;
    }

  private:
    int mId;
};

AudioOut* makeFakeSink() {
    return new FakeSink;
}

// Stands in for the manager: records the "what" of every notification.
struct NotifyCollector : public AHandler {
    std::mutex lock;
    std::vector<int32_t> whats;

    std::vector<int32_t> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        return whats;
    }

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        int32_t what = -1;
        msg->findInt32("what", &what);
        std::lock_guard<std::mutex> l(lock);
        whats.push_back(what);
    }
};

class TevCastRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gScript = &mScript;
        AudioOut::setFactoryForTest(makeFakeSink);
        mNotifyLooper = new ALooper;
        mNotifyLooper->setName("notify");
        mNotifyLooper->start();
        mCollector = new NotifyCollector;
        mNotifyLooper->registerHandler(mCollector);
        mRenderer = new TevCastRenderer(&mQueue, new AMessage(7, mCollector));
        mRenderer->init();
    }
    void TearDown() override {
        mRenderer->stop();
        mRenderer.clear();
        mNotifyLooper->stop();
        AudioOut::setFactoryForTest(nullptr);
        gScript = nullptr;
    }

    void format(int fmt, int rate, int channels) {
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, fmt,
                                                                      rate, channels)));
    }
    void audio(unsigned size = 3840) {
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                                      nullptr, size)));
    }
    void emptyAudio() {
        ASSERT_EQ(0, mQueue.enqueue(
                             DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 0)));
    }
    bool waitEvents(SinkEvent::Kind kind, size_t n, std::chrono::milliseconds t = 5000ms) {
        return waitUntil([&] { return mScript.count(kind) >= n; }, t);
    }
    bool waitDrained(std::chrono::milliseconds t = 5000ms) {
        return waitUntil([&] { return !mQueue.isReadable(); }, t);
    }

    Script mScript;
    LogCapture mLog;
    DataFrameQueue mQueue{"output", 65536, 10485760};
    sp<ALooper> mNotifyLooper;
    sp<NotifyCollector> mCollector;
    sp<TevCastRenderer> mRenderer;
};

TEST_F(TevCastRendererTest, FirstFormatFrameOpensOneSinkAndNotifiesOnce) {
    mRenderer->start();
    format(4, 48000, 2);
    format(3, 48000, 6);  // same rate: format and channels are not taken
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1));

    auto events = mScript.snapshot();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(SinkEvent::kOpen, events[0].kind);
    EXPECT_EQ(48000, events[0].rate);
    EXPECT_EQ(4, events[0].format);
    EXPECT_EQ(2, events[0].channels);
    EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen));
    EXPECT_EQ(0u, mScript.count(SinkEvent::kClose));
    EXPECT_EQ(3840u, events.back().bytes);
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n",
                             ANDROID_LOG_INFO));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering success to open audio sink\n",
                             ANDROID_LOG_INFO));
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 1; }));
    EXPECT_EQ(std::vector<int32_t>{TevCastRenderer::kAudioSinkOpened}, mCollector->snapshot());
}

TEST_F(TevCastRendererTest, NewRateClosesOldSinkBeforeOpeningNew) {
    mRenderer->start();
    format(4, 48000, 2);
    format(4, 44100, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));

    auto events = mScript.snapshot();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(SinkEvent::kOpen, events[0].kind);
    EXPECT_EQ(SinkEvent::kClose, events[1].kind);
    EXPECT_EQ(events[0].sink, events[1].sink);
    EXPECT_EQ(SinkEvent::kOpen, events[2].kind);
    EXPECT_NE(events[0].sink, events[2].sink) << "every open uses a fresh sink";
    EXPECT_EQ(44100, events[2].rate);
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 2; }));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), mCollector->snapshot());
}

TEST_F(TevCastRendererTest, EmptyAudioFrameReleasesSinkAndDiscardsUntilFormatFrame) {
    mRenderer->start();
    format(4, 48000, 2);
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1));
    emptyAudio();
    ASSERT_TRUE(waitEvents(SinkEvent::kClose, 1));

    // Without a description the discarded frames carry no play time: 2000 frames (20 s of
    // audio at 48 kHz) drain at once.
    for (int i = 0; i < 2000; ++i) audio();
    ASSERT_TRUE(waitDrained(10000ms)) << "audio without a description must not be paced";
    EXPECT_EQ(1u, mScript.count(SinkEvent::kWrite));

    format(4, 48000, 2);
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 2));
    EXPECT_EQ(2u, mScript.count(SinkEvent::kOpen));
}

TEST_F(TevCastRendererTest, WriteErrorIsLoggedAndNextTickWaitsForPlayTime) {
    mScript.writeResults = {-32};
    mRenderer->start();
    format(4, 48000, 2);
    audio();
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 2));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering Error playing sample: -32\n",
                             ANDROID_LOG_ERROR));
    auto events = mScript.snapshot();
    std::vector<Clock::time_point> writes;
    for (auto& e : events)
        if (e.kind == SinkEvent::kWrite) writes.push_back(e.when);
    // 3840 bytes of 8.24 stereo at 48 kHz play for 10 ms.
    EXPECT_GE(writes[1] - writes[0], 10ms);
    EXPECT_EQ(0u, mScript.count(SinkEvent::kClose)) << "a failed write keeps the sink open";
}

TEST_F(TevCastRendererTest, SinkThatNeverOpensIsTriedFourTimesThenReported) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 1; }, 10000ms));
    EXPECT_EQ(std::vector<int32_t>{TevCastRenderer::kAudioSinkOpenFailed}, mCollector->snapshot());

    auto events = mScript.snapshot();
    std::vector<Clock::time_point> opens;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != SinkEvent::kOpen) continue;
        opens.push_back(events[i].when);
        ASSERT_LT(i + 1, events.size());
        EXPECT_EQ(SinkEvent::kClose, events[i + 1].kind) << "a failed sink is closed";
    }
    ASSERT_EQ(4u, opens.size());
    for (size_t i = 1; i < opens.size(); ++i)
        EXPECT_GE(opens[i] - opens[i - 1], 250ms) << "attempt " << i;
    for (const char* line : {"TevCastRenderer::onOpenAudioSink count 1\n",
                             "TevCastRenderer::onOpenAudioSink count 2\n",
                             "TevCastRenderer::onOpenAudioSink count 3\n"})
        EXPECT_EQ(1u, mLog.count(kTag, line, ANDROID_LOG_INFO)) << line;
    EXPECT_EQ(1u,
              mLog.count(kTag, "TevCastRenderer::onOpenAudioSink notify audiosink open failed\n",
                         ANDROID_LOG_INFO));
    EXPECT_EQ(3u, mLog.count(kTag, "TevCastRenderer::onOpenAudioSink failed\n", ANDROID_LOG_ERROR));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering failed to open audio sink\n",
                             ANDROID_LOG_ERROR));

    // Given up: no fifth attempt on its own, audio is discarded at its play time ...
    audio();
    ASSERT_TRUE(waitDrained());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(4u, mScript.count(SinkEvent::kOpen));
    // ... and the next format frame of the same rate makes one attempt, reported at once.
    format(4, 48000, 2);
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 2; }));
    EXPECT_EQ(5u, mScript.count(SinkEvent::kOpen));
    EXPECT_EQ((std::vector<int32_t>{1, 1}), mCollector->snapshot());
}

TEST_F(TevCastRendererTest, RetryThatSucceedsNotifiesOpened) {
    mScript.openResults = {-19, -19};
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 1; }, 10000ms));
    EXPECT_EQ(std::vector<int32_t>{0}, mCollector->snapshot());
    EXPECT_EQ(3u, mScript.count(SinkEvent::kOpen));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onOpenAudioSink success\n", ANDROID_LOG_INFO));
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1)) << "the retried sink plays";
}

TEST_F(TevCastRendererTest, SuccessFromTickLeavesOpenCount) {
    mScript.openResults = {-19};
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    // Before the retry fires, a format frame of the same rate opens the sink from the tick.
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));
    ASSERT_TRUE(mLog.waitFor(kTag, "TevCastRenderer::onOpenAudioSink count 1\n", 2000ms))
            << "the retry still runs, sees the count unchanged and ends";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(2u, mScript.count(SinkEvent::kOpen));
    EXPECT_EQ(std::vector<int32_t>{0}, mCollector->snapshot());
}

TEST_F(TevCastRendererTest, StopDiscardsPendingRetryAndReleasesSink) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    mRenderer->stop();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen));
    EXPECT_EQ(0u, mLog.countContaining(kTag, "TevCastRenderer::onOpenAudioSink count"));

    // A fresh start has a fresh chain and an empty description.
    mScript.failAllOpens = false;
    mRenderer->start();
    format(4, 96000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));
    EXPECT_EQ(96000, mScript.snapshot().back().rate);
}

TEST_F(TevCastRendererTest, StopClosesOpenSink) {
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    mRenderer->stop();
    EXPECT_EQ(1u, mScript.count(SinkEvent::kClose));
    // Frames queued while stopped stay in the queue: the manager empties it.
    audio();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(mQueue.isReadable());
}

TEST_F(TevCastRendererTest, StopWhenNeverStartedOnlyReplies) {
    mRenderer->stop();
    audio();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(mQueue.isReadable());
    EXPECT_TRUE(mScript.snapshot().empty());
}

TEST_F(TevCastRendererTest, WithoutSinkAudioIsDrainedAtItsPlayTime) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) audio();  // 200 ms of audio
    ASSERT_TRUE(waitDrained());
    EXPECT_GE(Clock::now() - start, 190ms) << "discarded audio keeps real-time pace";
}

}  // namespace

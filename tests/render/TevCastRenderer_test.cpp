/*
 * Runs the renderer against scripted sinks instead of an audio device and checks what it opens,
 * writes, closes, logs and reports. A case queues format and audio frames in mQueue; the
 * renderer's thread takes them and calls FakeSink, which answers from the shared Script and
 * records the call there, while notifications reach NotifyCollector on a second looper. Because
 * these threads run beside the test, cases wait for recorded events, accepted bytes or log lines
 * before they assert. Answers are scripted before the frames that should meet them are queued, and
 * the renderer is stopped before the records are cleared.
 */
#include "render/TevCastRenderer.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <system/audio.h>
#include <testing/FakeClock.h>
#include <testing/LogCapture.h>
#include <testing/threads.h>
#include <testing/timing.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"
#include "render/AudioOut.h"
#include "render/DriftControl.h"

using namespace android;
using namespace std::chrono_literals;
using quenvar::testing::LogCapture;
using quenvar::testing::waitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char kTag[] = "TevCastRenderer";

// One call on a sink, copied out to the test. An open fills rate, format, channels and bufferUs; a
// write fills bytes with the size it was offered, which can be more than the sink then took.
struct SinkEvent {
    enum Kind { kOpen, kClose, kWrite };
    SinkEvent(Kind k, int s) : kind(k), sink(s) {}
    Kind kind;
    int sink;  // which sink object
    int rate = 0, format = 0, channels = 0;
    int64_t bufferUs = 0;  // the buffer asked for before the open
    size_t bytes = 0;
    // Set by Script::record, not by the sink, so the time and the place in the list are decided
    // together.
    SteadyClock::time_point when;
};

// What every fake sink does, scripted by the test.
struct Script {
    // Guards the two answer queues, events, accepted and nextSink, which the test and the
    // renderer's thread both touch. The two atomics are set by the test without it.
    std::mutex lock;
    std::vector<SinkEvent> events;
    std::deque<int> openResults;            // consumed per open; empty means success
    std::atomic<bool> failAllOpens{false};  // set by the test while the renderer runs
    std::deque<ssize_t> writeResults;       // consumed per write; empty means "all bytes"
    // Non-zero: every write answers this once writeResults ran out.
    std::atomic<ssize_t> failAllWrites{0};
    std::vector<uint8_t> accepted;  // every byte a sink took, in order
    // Goes on counting for the life of the fixture; resetRecords leaves it alone, so a sink of a
    // later table case never shares a number with an earlier one.
    int nextSink = 0;

    // The test may change the answers while a renderer runs.
    void setWriteResults(std::deque<ssize_t> results) {
        std::lock_guard<std::mutex> l(lock);
        // Replaces whatever answers were left instead of adding to them. A case that loads answers
        // in steps therefore waits for the earlier writes first.
        writeResults = std::move(results);
    }
    void setOpenResults(std::deque<int> results) {
        std::lock_guard<std::mutex> l(lock);
        openResults = std::move(results);
    }
    void record(SinkEvent e) {
        std::lock_guard<std::mutex> l(lock);
        // The time is taken under the lock, so events stand in the order of their times and the
        // difference between two entries of one list is never negative.
        e.when = SteadyClock::now();
        events.push_back(e);
    }
    std::vector<SinkEvent> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        // Returns a copy, so a case can walk the list without the lock while the renderer goes on
        // recording.
        return events;
    }
    size_t count(SinkEvent::Kind kind) {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (auto& e : events) n += e.kind == kind;
        return n;
    }
};

// The sink factory takes no argument, so the sinks find the running case's script through this
// pointer. SetUp sets it before a renderer can open anything, and TearDown clears it once the
// renderer is stopped, since each sink call dereferences it.
Script* gScript = nullptr;

// An AudioOut that plays nothing: it records the call, then takes its answer from the script. Each
// object draws its own number, which is how a case tells a reopened sink from the old one.
class FakeSink : public AudioOut {
  public:
    FakeSink() {
        std::lock_guard<std::mutex> l(gScript->lock);
        mId = gScript->nextSink++;
    }
    void setBufferUs(int64_t us) override { mBufferUs = us; }
    // An open is recorded before its result is chosen, so failed attempts count as kOpen events
    // too. record() has to return before the lock is taken here: both use the same std::mutex,
    // which a thread must not lock twice.
    int open(int sampleRate, int format, int channels) override {
        SinkEvent e{SinkEvent::kOpen, mId};
        e.bufferUs = mBufferUs;
        e.rate = sampleRate;
        e.format = format;
        e.channels = channels;
        gScript->record(e);
        std::lock_guard<std::mutex> l(gScript->lock);
        // Wins over openResults and leaves them unconsumed.
        if (gScript->failAllOpens) return -19;
        if (gScript->openResults.empty()) return 0;
        int r = gScript->openResults.front();
        gScript->openResults.pop_front();
        return r;
    }
    void close() override { gScript->record(SinkEvent{SinkEvent::kClose, mId}); }
    // The event is visible before the bytes are in accepted and before the renderer knows the
    // result. A case that compares bytes therefore waits on accepted, and one that expects a log
    // line after a write waits for that line.
    ssize_t write(const void* data, size_t bytes) override {
        SinkEvent e{SinkEvent::kWrite, mId};
        e.bytes = bytes;
        gScript->record(e);
        std::lock_guard<std::mutex> l(gScript->lock);
        // Without a scripted answer the sink takes all it is offered. A queued answer comes first,
        // even while failAllWrites is set.
        ssize_t r = static_cast<ssize_t>(bytes);
        if (!gScript->writeResults.empty()) {
            r = gScript->writeResults.front();
            gScript->writeResults.pop_front();
        } else if (gScript->failAllWrites != 0) {
            r = gScript->failAllWrites;
        }
        // Errors and zero add nothing. A scripted 1920 for a 3840-byte write stores the first 1920
        // bytes, so accepted matches the stream only if the renderer offers the other 1920 next.
        // The minimum keeps a scripted answer larger than the write from reading past its data.
        if (r > 0) {
            const auto* p = static_cast<const uint8_t*>(data);
            gScript->accepted.insert(gScript->accepted.end(), p, p + std::min<size_t>(r, bytes));
        }
        return r;
    }

  private:
    int mId;
    int64_t mBufferUs = 0;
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
        // This is the int32 item named "what" inside the message, not the message's own code,
        // which is the 7 given in SetUp. A message without the item is recorded as -1 and so fails
        // any comparison with the expected list.
        int32_t what = -1;
        msg->findInt32("what", &what);
        std::lock_guard<std::mutex> l(lock);
        whats.push_back(what);
    }
};

// Holds one renderer with its queue, script, log capture and notification target. SetUp
// initialises the renderer but does not start it, so a case can script the first answers or change
// a setting before the thread takes a frame. Time is real unless the case calls useFakeClock.
class TevCastRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These cases pin the write path itself; drift control is tested on its own below.
        mSavedDriftControl = drift_control;
        drift_control = 0;
        // The script and the factory have to be in place before the renderer opens a sink, because
        // the FakeSink constructor already uses gScript.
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
        // The renderer stops first: its sinks use gScript and its notifications go to
        // mNotifyLooper, and both are taken down below. Stopping it also ends the recording, so
        // the list checked next is final.
        mRenderer->stop();
        mRenderer.clear();
        for (auto& e : mScript.snapshot()) {
            // Applied to the records still held when a case ends: whatever the case was about, no
            // sink may have been opened with a zero or negative rate, format or channel count.
            if (e.kind != SinkEvent::kOpen) continue;
            EXPECT_TRUE(e.rate > 0 && e.format > 0 && e.channels > 0)
                    << "open without a stream description: (" << e.rate << ", " << e.format << ", "
                    << e.channels << ")";
        }
        mNotifyLooper->stop();
        AudioOut::setFactoryForTest(nullptr);
        gScript = nullptr;
    }

    void format(int fmt, int rate, int channels) {
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, fmt,
                                                                      rate, channels)));
    }
    // The default of 3840 bytes is 10 ms at 48 kHz in format 4: 480 sample frames of 2 channels
    // with 4 bytes each. No data is given, so cases that use this look at calls, times and sizes
    // but not at content.
    void audio(unsigned size = 3840) {
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                                      nullptr, size)));
    }
    // A frame of bytes that count on from `first` (mod 256), so lost or doubled bytes show.
    void countingAudio(unsigned first, unsigned size = 3840) {
        // Since 3840 is 15 times 256, a frame that starts at i * 3840 goes on exactly where the
        // one before it stopped, and a run of frames can be compared with one plain count.
        std::vector<unsigned char> bytes(size);
        for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(first + i);
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                                      bytes.data(), size)));
    }
    // Between the cases of a table: the renderer is stopped, so nothing records meanwhile.
    void resetRecords() {
        {
            // The two locks are taken one after the other and never together, so no lock order has
            // to be kept with the renderer or the notify thread. Scripted answers and the failAll
            // switches survive the reset; a table case that needs them need not set them again.
            std::lock_guard<std::mutex> l(mScript.lock);
            mScript.events.clear();
            mScript.accepted.clear();
        }
        {
            std::lock_guard<std::mutex> l(mCollector->lock);
            mCollector->whats.clear();
        }
        mLog.clear();
    }
    bool waitNotified(size_t n, std::chrono::milliseconds t = 5000ms) {
        // Waits for at least n notifications since the last reset, not for n new ones. Cases that
        // expect an exact list compare the snapshot afterwards.
        return waitUntil([&] { return mCollector->snapshot().size() >= n; }, t);
    }
    std::vector<SinkEvent> eventsOf(SinkEvent::Kind kind) {
        std::vector<SinkEvent> out;
        for (auto& e : mScript.snapshot())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    void emptyAudio() {
        ASSERT_EQ(0, mQueue.enqueue(
                             DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 0)));
    }
    bool waitEvents(SinkEvent::Kind kind, size_t n, std::chrono::milliseconds t = 5000ms) {
        // The count runs from the last reset, so a second wait in the same case names the total:
        // after one write, the next is waited for with 2.
        return waitUntil([&] { return mScript.count(kind) >= n; }, t);
    }
    bool waitDrained(std::chrono::milliseconds t = 5000ms) {
        // An empty queue does not prove that the last frame's bytes were accepted, so cases that
        // compare bytes wait for those as well.
        return waitUntil([&] { return !mQueue.isReadable(); }, t);
    }

    // The renderer on a clock that moves only when the case says so.
    void useFakeClock() {
        // Swaps the renderer made in SetUp for one on mFakeClock, with the same queue and
        // notification target. It comes before start(), because the new renderer is only
        // initialised, as in SetUp. The waits of the case itself still run on real time.
        mRenderer->stop();
        mRenderer = new TevCastRenderer(&mQueue, new AMessage(7, mCollector), mFakeClock);
        mRenderer->init();
    }
    size_t acceptedBytes() {
        std::lock_guard<std::mutex> l(mScript.lock);
        return mScript.accepted.size();
    }

    // Restored when the case ends, not in TearDown, which some cases run to start over.
    ~TevCastRendererTest() override {
        drift_control = mSavedDriftControl;
        delay_ms = mSavedDelayMs;
    }
    int mSavedDriftControl = 1;
    // Read while the fixture is constructed, before SetUp and the case can change the setting.
    int mSavedDelayMs = delay_ms;
    FakeClock mFakeClock;
    Script mScript;
    LogCapture mLog;
    DataFrameQueue mQueue{"output", 65536, 10485760};
    sp<ALooper> mNotifyLooper;
    sp<NotifyCollector> mCollector;
    // Declared last, so it is released before the collector, the queue, the script and the clock
    // if a case ends with it still set.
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
    // The last event is the write, with the whole frame offered in one call.
    EXPECT_EQ(3840u, events.back().bytes);
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n",
                             ANDROID_LOG_INFO));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering success to open audio sink\n",
                             ANDROID_LOG_INFO));
    ASSERT_TRUE(waitUntil([&] { return mCollector->snapshot().size() >= 1; }));
    // Later cases write the values as numbers: 0 for an opened sink, 1 for one whose open was
    // given up.
    EXPECT_EQ(std::vector<int32_t>{TevCastRenderer::kAudioSinkOpened}, mCollector->snapshot());
}

TEST_F(TevCastRendererTest, EmptyQueueIsWaitedOnNotPolled) {
    mRenderer->start();
    format(4, 48000, 2);
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1));
    ASSERT_TRUE(waitDrained());
    // The last tick, paced to the frame's play time, may come late on a loaded machine; wait until
    // the thread has stayed asleep for 50 ms. A renderer that polls never gets there.
    int64_t before = quenvar::testing::threadSleeps("TevCastRenderer");
    // A negative answer is not a count. Without this check an unchanging one would look like a
    // thread that stays asleep.
    ASSERT_GE(before, 0);
    ASSERT_TRUE(waitUntil([&] {
        std::this_thread::sleep_for(50ms);
        const int64_t now = quenvar::testing::threadSleeps("TevCastRenderer");
        // Stores the new count and compares the old one with it, so this is true once two readings
        // 50 ms apart are equal. It also leaves the latest count in before as the baseline for the
        // 200 ms that follow.
        return std::exchange(before, now) == now;
    }));
    std::this_thread::sleep_for(200ms);
    // Polling every 5 ms would have slept about 40 times meanwhile.
    EXPECT_LE(quenvar::testing::threadSleeps("TevCastRenderer") - before, 2);

    // The next frame wakes it.
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 2));
    EXPECT_EQ(3840u, mScript.snapshot().back().bytes);
}

TEST_F(TevCastRendererTest, NewRateClosesOldSinkBeforeOpeningNew) {
    mRenderer->start();
    format(4, 48000, 2);
    format(4, 44100, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));

    auto events = mScript.snapshot();
    // No audio is queued here, so the list holds the sink changes and nothing else: open, close,
    // open.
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
    // The limit is half of the 20 s these frames would play, so a renderer that paced them could
    // not pass.
    ASSERT_TRUE(waitDrained(10000ms)) << "audio without a description must not be paced";
    EXPECT_EQ(1u, mScript.count(SinkEvent::kWrite));

    format(4, 48000, 2);
    audio();
    // The rate is the same as before the empty frame, yet the format frame opens a sink again: the
    // break dropped the description along with the sink.
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 2));
    EXPECT_EQ(2u, mScript.count(SinkEvent::kOpen));
}

TEST_F(TevCastRendererTest, WriteErrorIsLoggedAndNextTickWaitsForPlayTime) {
    mScript.setWriteResults({-5});  // EIO once: the sink is kept
    mRenderer->start();
    format(4, 48000, 2);
    audio();
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 2));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering Error playing sample: -5\n",
                             ANDROID_LOG_ERROR));
    auto writes = eventsOf(SinkEvent::kWrite);
    // 3840 bytes of 8.24 stereo at 48 kHz play for 10 ms.
    EXPECT_GE(writes[1].when - writes[0].when, 10ms);
    EXPECT_EQ(0u, mScript.count(SinkEvent::kClose)) << "one failed write keeps the sink open";
    // Waited for, not counted at once: the line depends on the result of the second write, while
    // waitEvents already returns when that write is recorded.
    EXPECT_TRUE(mLog.waitFor(
            kTag, "TevCastRenderer::onRendering playing again after 1 failed writes\n", 5000ms));
}

TEST_F(TevCastRendererTest, SinkThatIsGoneIsReopenedAndPlaysOn) {
    struct Case {
        const char* name;
        ssize_t status;
    };
    // On Android these are DEAD_OBJECT and NO_INIT. Unlike the -5 of the case before, one such
    // answer is enough to give up the sink, with no run of three.
    const std::vector<Case> cases{{"dead object", -32}, {"no init", -19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mScript.setWriteResults({c.status});
        mRenderer->start();
        format(4, 48000, 2);
        for (unsigned i = 0; i < 4; ++i) countingAudio(i * 3840);
        ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 4));
        // Two opens, so two notifications; the second comes from the reopen. The expected order is
        // open, failed write, close, open and then three writes.
        ASSERT_TRUE(waitNotified(2));

        auto events = mScript.snapshot();
        ASSERT_GE(events.size(), 5u);
        EXPECT_EQ(SinkEvent::kOpen, events[0].kind);
        EXPECT_EQ(SinkEvent::kWrite, events[1].kind);
        EXPECT_EQ(SinkEvent::kClose, events[2].kind) << "the failed sink is closed first";
        EXPECT_EQ(events[0].sink, events[2].sink);
        EXPECT_EQ(SinkEvent::kOpen, events[3].kind);
        EXPECT_NE(events[0].sink, events[3].sink) << "a fresh sink";
        EXPECT_EQ(48000, events[3].rate) << "the stream goes on with its description";
        for (size_t i = 4; i < events.size(); ++i) {
            EXPECT_EQ(SinkEvent::kWrite, events[i].kind);
            EXPECT_EQ(events[3].sink, events[i].sink);
        }
        EXPECT_EQ((std::vector<int32_t>{0, 0}), mCollector->snapshot())
                << "the manager hears of the new sink as of any open";
        // The frame that failed is lost; the three after it play whole and in order.
        std::vector<uint8_t> expected;
        // Starts at 3840 because the first frame went with the failed sink. Three frames of 3840
        // bytes remain, 11520 in all; a frame played again on the new sink would make it 15360.
        for (unsigned i = 3840; i < 4 * 3840; ++i) expected.push_back(static_cast<uint8_t>(i));
        {
            std::lock_guard<std::mutex> l(mScript.lock);
            EXPECT_EQ(expected, mScript.accepted);
        }
        const std::string line =
                "TevCastRenderer::onRendering Error playing sample: " + std::to_string(c.status) +
                "\n";
        EXPECT_EQ(1u, mLog.count(kTag, line, ANDROID_LOG_ERROR));
        EXPECT_EQ(2u,
                  mLog.count(kTag, "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n"));

        // stop() comes before the reset so that the close of the last sink is not recorded into
        // the next case. Starting again begins without a description, which is why the same 48000
        // Hz opens a sink once more.
        mRenderer->stop();
        resetRecords();
    }
}

TEST_F(TevCastRendererTest, ThreeFailedWritesInARowReopenTheSink) {
    mScript.setWriteResults({-5, -5});
    mRenderer->start();
    format(4, 48000, 2);
    for (int i = 0; i < 3; ++i) audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 3));
    ASSERT_TRUE(waitDrained());
    EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen)) << "two failures are not enough";

    // A good write ended that run: -5, -5, ok, then -5 and two good writes on the same sink.
    mScript.setWriteResults({-5});
    for (int i = 0; i < 3; ++i) audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 6));
    ASSERT_TRUE(waitDrained());
    EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen)) << "the run was broken by a good write";

    // The third failure closes the sink and the fourth frame goes to the next one. Writes are
    // counted over the whole case: 3, then 6, then 10.
    mScript.setWriteResults({-5, -5, -5});
    for (int i = 0; i < 4; ++i) audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 10));
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));
    auto opens = eventsOf(SinkEvent::kOpen);
    auto writes = eventsOf(SinkEvent::kWrite);
    EXPECT_EQ(writes.back().sink, opens.back().sink) << "the last frame went to the new sink";
    // The runs had two, one and three failures, six in all, and each run logged its first failure
    // alone.
    EXPECT_EQ(3u, mLog.count(kTag, "TevCastRenderer::onRendering Error playing sample: -5\n"))
            << "one line per run of failures";
    EXPECT_TRUE(mLog.waitFor(
            kTag, "TevCastRenderer::onRendering playing again after 3 failed writes\n", 5000ms));
}

TEST_F(TevCastRendererTest, SinkThatKeepsFailingIsReopenedAtMostOnceASecondAndLoggedOnce) {
    mScript.failAllWrites = -5;
    mRenderer->start();
    format(4, 48000, 2);
    const auto start = SteadyClock::now();
    for (int i = 0; i < 250; ++i) audio();  // 2.5 s of audio, discarded at its play time
    ASSERT_TRUE(waitDrained(20000ms));
    const auto elapsed = SteadyClock::now() - start;
    EXPECT_GE(elapsed, 2400ms) << "failed frames keep real-time pace";

    const size_t opens = mScript.count(SinkEvent::kOpen);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    EXPECT_GE(opens, 2u) << "reopened";
    // The elapsed seconds are rounded down. At 2.5 s that allows 4 opens: the first one and
    // reopens at about 0, 1 and 2 s. The bound grows with the measured time, so a slow machine
    // does not fail it.
    EXPECT_LE(opens, static_cast<size_t>(seconds) + 2) << "at most one reopen a second";
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering Error playing sample: -5\n"))
            << "one line for the run";
    EXPECT_LE(mLog.countContaining(kTag, ", repeated "), static_cast<size_t>(seconds) / 5)
            << "then a summary at most every 5 s";
    // Opening succeeds throughout and just the writes fail, so there is one "opened" notification
    // per open and no "open failed" among them.
    ASSERT_TRUE(waitNotified(opens));
    EXPECT_EQ(std::vector<int32_t>(opens, TevCastRenderer::kAudioSinkOpened),
              mCollector->snapshot());

    // The output takes audio again: the run ends with one line, audio plays.
    mScript.failAllWrites = 0;
    audio();
    EXPECT_TRUE(waitUntil([&] {
        // One line although the sink was reopened in between: a successful open does not end the
        // run of failures, only a good write does.
        return mLog.countContaining(kTag, "TevCastRenderer::onRendering playing again after ") == 1;
    }));
}

TEST_F(TevCastRendererTest, LongRunOfFailuresIsSummedUpNowAndThen) {
    mScript.failAllWrites = -5;
    mRenderer->start();
    format(4, 48000, 2);
    const auto start = SteadyClock::now();
    for (int i = 0; i < 650; ++i) audio();  // 6.5 s
    ASSERT_TRUE(waitDrained(30000ms));
    const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onRendering Error playing sample: -5\n"));
    // At 6.5 s the upper bound is 6 / 5 = 1, so together with the lower bound exactly one summary
    // is expected unless the machine is slow enough to stretch the run to 10 s.
    const size_t summaries = mLog.countContaining(kTag, ", repeated ");
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, static_cast<size_t>(seconds) / 5);
}

TEST_F(TevCastRendererTest, ShortWritesAreCompleted) {
    struct Case {
        const char* name;
        std::deque<ssize_t> results;
    };
    // Answers to successive writes of the first frame; once they run out, the sink takes all. In
    // "frame by frame", 8 + 8 + 8 + 16 + 3800 make exactly 3840. In the second case 8 bytes are
    // left, one sample frame of two 4-byte samples. A single 0 has to lead to another offer of the
    // same bytes.
    const std::vector<Case> cases{
            {"half", {1920}},
            {"all but one sample frame", {3832}},
            {"frame by frame", {8, 8, 8, 16, 3800}},
            {"nothing taken once", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mScript.setWriteResults(c.results);
        mRenderer->start();
        format(4, 48000, 2);
        countingAudio(0);
        countingAudio(3840);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> l(mScript.lock);
            return mScript.accepted.size() >= 2 * 3840u;
        }));
        ASSERT_TRUE(waitDrained());
        std::vector<uint8_t> expected;
        for (unsigned i = 0; i < 2 * 3840; ++i) expected.push_back(static_cast<uint8_t>(i));
        {
            std::lock_guard<std::mutex> l(mScript.lock);
            // A remainder that was dropped, sent twice or sent after the second frame would break
            // the count or the length.
            EXPECT_EQ(expected, mScript.accepted);
        }
        EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen));
        EXPECT_EQ(0u, mLog.countContaining(kTag, "Error playing sample"));
        mRenderer->stop();
        resetRecords();
    }
}

TEST_F(TevCastRendererTest, SinkThatTakesNothingCountsAsFailed) {
    mScript.setWriteResults({0, 0, 0});
    mRenderer->start();
    format(4, 48000, 2);
    audio();
    ASSERT_TRUE(
            mLog.waitFor(kTag, "TevCastRenderer::onRendering Error playing sample: -11\n", 5000ms));
    // One frame was queued, so all three writes were offers of the same data. A single zero is
    // retried, as in the case before; three in a row end the frame with -11, the value of -EAGAIN.
    EXPECT_EQ(3u, mScript.count(SinkEvent::kWrite));
}

TEST_F(TevCastRendererTest, SinkThatNeverOpensIsReportedOnceAndTriedOnceASecond) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(1, 10000ms));
    EXPECT_EQ(std::vector<int32_t>{TevCastRenderer::kAudioSinkOpenFailed}, mCollector->snapshot());
    // Six opens are the attempt from the tick, its three retries and two slow attempts, which
    // leaves two slow gaps to measure below.
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 6, 15000ms)) << "it keeps trying";

    auto events = mScript.snapshot();
    std::vector<SteadyClock::time_point> opens;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != SinkEvent::kOpen) continue;
        opens.push_back(events[i].when);
        ASSERT_LT(i + 1, events.size());
        EXPECT_EQ(SinkEvent::kClose, events[i + 1].kind) << "a failed sink is closed";
    }
    // Gaps 1 to 3 belong to the retry chain. From index 4 on the attempts are the slow ones that
    // follow the failure report.
    for (size_t i = 1; i < 4; ++i) EXPECT_GE(opens[i] - opens[i - 1], 250ms) << "attempt " << i;
    for (size_t i = 4; i < opens.size(); ++i)
        EXPECT_GE(opens[i] - opens[i - 1], 1000ms) << "slow attempt " << i;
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
    // One line from the tick and three from the retries. The two slow attempts would make it 6 if
    // they were logged as well.
    EXPECT_EQ(4u,
              mLog.countContaining(kTag, "TevCastRenderer::onOpenAudioSink (48000, 4, 2)") +
                      mLog.countContaining(kTag, "TevCastRenderer::onRendering open audio sink"))
            << "the slow attempts are quiet";
    EXPECT_EQ(std::vector<int32_t>{1}, mCollector->snapshot()) << "reported once";

    // The output comes free: the next slow attempt opens and the manager hears "what" 0.
    mScript.failAllOpens = false;
    ASSERT_TRUE(waitNotified(2, 5000ms));
    EXPECT_EQ((std::vector<int32_t>{1, 0}), mCollector->snapshot());
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastRenderer::onOpenAudioSink success\n", ANDROID_LOG_INFO));
    audio();
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1)) << "the new sink plays";
}

// A sink reopened after failed writes starts a fresh open schedule, even when the stream's sink
// was once given up on: logged, retried every 250 ms and reported with its own "what" 1.
TEST_F(TevCastRendererTest, ReopenAfterAGivenUpOpenStartsAFreshSchedule) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(1, 10000ms));
    // The output comes free; the same stream's next format frame opens from the tick.
    mScript.failAllOpens = false;
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(2, 5000ms));
    ASSERT_EQ((std::vector<int32_t>{1, 0}), mCollector->snapshot());
    // Taken as a baseline, because the opens so far have logged the same line; the check below
    // then measures the reopen alone.
    const size_t opened =
            mLog.count(kTag, "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n");

    // The sink is lost and cannot be opened again.
    mScript.failAllOpens = true;
    // Both switches are set before the frame is queued, so the failed write cannot be followed by
    // a successful open. DEAD_OBJECT gives up the sink at the first failure, which makes one frame
    // enough.
    mScript.failAllWrites = DEAD_OBJECT;
    audio();
    ASSERT_TRUE(waitNotified(3, 10000ms)) << "the manager must hear again";
    EXPECT_EQ((std::vector<int32_t>{1, 0, 1}), mCollector->snapshot());
    EXPECT_EQ(opened + 1,
              mLog.count(kTag, "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n"));
    // One chain for the first stream and one for the reopen. Had the reopen gone straight to slow
    // attempts, this would still be 1 and the third notification would not come.
    EXPECT_EQ(2u, mLog.count(kTag, "TevCastRenderer::onOpenAudioSink count 1\n", ANDROID_LOG_INFO));
}

TEST_F(TevCastRendererTest, BreakCancelsPendingRetry) {
    // Just the first open fails. A retry that outlived the break would succeed and be recorded as
    // a second open.
    mScript.setOpenResults({-19});
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    emptyAudio();
    ASSERT_TRUE(waitDrained());
    // More than two retry intervals of 250 ms, so a retry still pending would have run by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(1u, mScript.count(SinkEvent::kOpen)) << "the retry was cancelled by the break";
    EXPECT_EQ(0u, mLog.countContaining(kTag, "TevCastRenderer::onOpenAudioSink"));
}

TEST_F(TevCastRendererTest, NewStreamAfterBreakHasOneRetryChain) {
    mScript.failAllOpens = true;
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    emptyAudio();
    format(4, 44100, 2);
    ASSERT_TRUE(waitNotified(1, 10000ms));
    // Long enough for a stray attempt to show, but shorter than the second that passes before a
    // slow attempt, which would be a sixth open.
    std::this_thread::sleep_for(200ms);
    auto opens = eventsOf(SinkEvent::kOpen);
    ASSERT_EQ(5u, opens.size()) << "one attempt for the old stream, four for the new one";
    for (size_t i = 1; i < opens.size(); ++i) EXPECT_EQ(44100, opens[i].rate) << "attempt " << i;
    EXPECT_EQ(std::vector<int32_t>{1}, mCollector->snapshot());
}

TEST_F(TevCastRendererTest, FormatFrameWithoutValidDescriptionOpensNothing) {
    struct Case {
        const char* name;
        int format, rate, channels;
    };
    // In each row at least one value is missing, so neither a sink can be opened nor a play time
    // worked out; the audio behind the format frame is dropped without pacing.
    const std::vector<Case> cases{{"cleared", -1, -1, -1},
                                  {"no rate", 4, 0, 2},
                                  {"no channels", 4, 48000, 0},
                                  {"no sample size", -1, 48000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mRenderer->start();
        format(c.format, c.rate, c.channels);
        audio();
        ASSERT_TRUE(waitDrained());
        // Exactly one line for each case, which is why the log is cleared at the end of the loop.
        // The sink records need no reset, as none are expected.
        EXPECT_TRUE(waitUntil([&] {
            return mLog.countContaining(
                           kTag, "TevCastRenderer::onRendering no audio sink for stream") == 1;
        }));
        mRenderer->stop();
        EXPECT_EQ(0u, mScript.count(SinkEvent::kOpen));
        mLog.clear();
    }
}

TEST_F(TevCastRendererTest, RetryThatSucceedsNotifiesOpened) {
    // The attempt from the tick takes the first failure and retry 1 the second; retry 2 finds the
    // queue empty and succeeds. That makes three opens and a single 0, with no 1, because the
    // chain never ran out.
    mScript.setOpenResults({-19, -19});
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
    mScript.setOpenResults({-19});
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
    // Before the retry fires, a format frame of the same rate opens the sink from the tick.
    format(4, 48000, 2);
    ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 2));
    ASSERT_TRUE(mLog.waitFor(kTag, "TevCastRenderer::onOpenAudioSink count 1\n", 2000ms))
            << "the retry still runs, sees the count unchanged and ends";
    // Longer than one retry interval, so a chain that went on after the sink was opened would show
    // as a third open.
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
    // Covers two retry intervals; a retry message that survived stop() would have opened a sink
    // and logged its count.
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
    // Read without waiting: stop() returns only after the sink has been closed.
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
    for (int rate : {44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        mRenderer->start();
        format(4, rate, 2);
        ASSERT_TRUE(waitEvents(SinkEvent::kOpen, 1));
        auto start = SteadyClock::now();
        // 200 ms of audio in 10 ms frames.
        const unsigned frameBytes = static_cast<unsigned>(rate / 100 * 2 * 4);
        for (int i = 0; i < 20; ++i) audio(frameBytes);
        ASSERT_TRUE(waitDrained());
        EXPECT_GE(SteadyClock::now() - start, 190ms) << "discarded audio keeps real-time pace";
        mRenderer->stop();
        // failAllOpens stays set through the reset, so each rate runs without a sink.
        resetRecords();
    }
}

TEST(TevCastRendererPlayTime, IsTheFramesDurationAtEveryRate) {
    struct Case {
        size_t bytes;
        int format, channels, rate;
        int64_t us;
    };
    // Bytes divided by channels and sample size give sample frames, and those divided by the rate
    // give the time. The samples here have 4 bytes in format 4, 2 in format 1 and 3 in format 6.
    // For 88200 Hz, 3840 / 8 = 480 frames last 5442.18 us, cut to 5442. An unusable format,
    // channel count or rate gives 0 and no division by zero. The one-second row needs 64 bits:
    // 192000 frames times 1000000 does not fit in 32.
    const std::vector<Case> cases{
            {3840, 4, 2, 48000, 10000},
            {3528, 4, 2, 44100, 10000},
            {7680, 4, 2, 96000, 10000},
            {15360, 4, 2, 192000, 10000},
            {1536000, 4, 2, 192000, 1000000},  // a second at once
            {1920, 1, 2, 48000, 10000},
            {3840, 4, 2, 88200, 5442},  // truncated
            {5760, 6, 2, 96000, 10000},
            {3840, -1, 2, 48000, 0},
            {3840, 4, 0, 48000, 0},
            {3840, 4, 2, 0, 0},
            {3840, 4, -1, -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.us, TevCastRenderer::playTimeUs(c.bytes, c.format, c.channels, c.rate))
                << c.bytes << " bytes, format " << c.format << ", " << c.channels << " channels, "
                << c.rate << " Hz";
    }
}

// Only a stream whose level the renderer holds asks its sink for more room: the largest target
// without a delay (a 10 ms period, the jitter allowance and the largest margin) and the excess let
// through before a drop. Without the control, or for a bitstream, the sink keeps its own size.
TEST_F(TevCastRendererTest, OnlyALevelHeldByTheRendererAsksTheSinkForRoom) {
    // The default parameters, so the expected room follows when the defaults change. They are in
    // seconds, hence the factor 1e6.
    const DriftControl::Params p;
    const int64_t highestUs =
            10000 + static_cast<int64_t>((p.jitterS + p.maxMarginS + p.dropS) * 1e6);
    mRenderer->start();
    struct Case {
        int driftControl, format, rate;
        bool room;
    };
    // Neighbouring rows differ in rate because a format frame of the current rate is ignored while
    // a sink is open. With the same rate twice, the second row would never open a sink.
    const Case cases[] = {
            {1, 4, 48000, true}, {0, 4, 44100, false}, {1, 1, 48000, false}, {1, 4, 192000, true}};
    size_t opens = 0;
    for (const Case& c : cases) {
        drift_control = c.driftControl;
        format(c.format, c.rate, 2);
        ASSERT_TRUE(waitEvents(SinkEvent::kOpen, ++opens));
        // The renderer reads the setting once more after the open; the next case changes it.
        ASSERT_TRUE(waitNotified(opens));
        // No audio is queued, so the last event is the open just waited for. Each open has a new
        // FakeSink whose mBufferUs starts at 0, so a size asked for in an earlier row cannot show
        // up here.
        const int64_t us = mScript.snapshot().back().bufferUs;
        if (c.room) {
            EXPECT_GE(us, highestUs) << "format " << c.format << " at " << c.rate;
        } else {
            EXPECT_EQ(0, us) << "drift control " << c.driftControl << ", format " << c.format;
        }
    }
}

// With drift control on, 8.24 PCM that arrives at the stream's pace passes bit for bit, and the
// dump shows the path's latency and that it passes untouched.
TEST_F(TevCastRendererTest, DriftControlPassesPcmAtItsPaceBitExact) {
    drift_control = 1;
    useFakeClock();
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(1));
    const unsigned frames = 30;
    for (unsigned i = 0; i < frames; ++i) {
        countingAudio(i * 3840);
        // The clock moves only after the frame was accepted, so each frame meets a known level:
        // the sink holds 10 ms after the first, 5 when the second comes, 15 after it, and from
        // then on swings between 5 and 15.
        ASSERT_TRUE(waitUntil([&] { return acceptedBytes() >= (i + 1) * 3840u; })) << i;
        // The second period comes 5 ms after the first: the sink holds 5 ms when each comes.
        mFakeClock.advance(i == 0 ? 5000 : 10000);
    }
    std::vector<uint8_t> expected;
    for (unsigned i = 0; i < frames * 3840; ++i) expected.push_back(static_cast<uint8_t>(i));
    {
        std::lock_guard<std::mutex> l(mScript.lock);
        EXPECT_EQ(expected, mScript.accepted);
    }
    const auto& lat = mRenderer->stats().latency;
    EXPECT_EQ(1, lat.known.get());
    EXPECT_EQ(0, lat.resampling.get());
    // The parts have to add up exactly: the total is queue plus sink, and the target below is
    // floor plus margin plus delay.
    EXPECT_EQ(lat.queueUs.get() + lat.sinkUs.get(), lat.totalUs.get());
    EXPECT_GE(lat.queueUs.get(), 10000) << "the period being written";
    EXPECT_EQ(lat.floorUs.get() + lat.marginUs.get() + lat.delayUs.get(), lat.targetUs.get());
    EXPECT_EQ(0u, mRenderer->stats().underruns.get());
}

// A burst far above the target is cut to it from the front: the newest audio is what plays.
TEST_F(TevCastRendererTest, DriftControlCutsABurstToTheTargetKeepingTheNewest) {
    drift_control = 1;
    useFakeClock();
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(1));
    countingAudio(0);
    ASSERT_TRUE(waitUntil([&] { return acceptedBytes() >= 3840u; }));
    const unsigned burst = 30;  // 300 ms at once, as after a stall
    for (unsigned i = 1; i <= burst; ++i) countingAudio(i * 3840);
    ASSERT_TRUE(waitDrained());
    // Waits for the last byte of the burst, because the queue can be empty while that frame is
    // still being written. The lock is released between tries so that the sink can add bytes.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> l(mScript.lock);
        return !mScript.accepted.empty() &&
               mScript.accepted.back() == static_cast<uint8_t>((burst + 1) * 3840 - 1);
    }));
    std::lock_guard<std::mutex> l(mScript.lock);
    // Eight frames are 80 ms, against the 310 ms that were queued in all.
    EXPECT_LT(mScript.accepted.size(), 8 * 3840u) << "the backlog was played, not cut";
    // What plays of the burst is its end, byte for byte.
    const size_t tail = mScript.accepted.size() - 3840;
    for (size_t i = 0; i < tail; ++i) {
        ASSERT_EQ(static_cast<uint8_t>((burst + 1) * 3840 - tail + i), mScript.accepted[3840 + i])
                << i;
    }
}

// The user's delay is added to the target and the first write waits for it.
TEST_F(TevCastRendererTest, DelayRaisesTheTargetByExactlyItsValue) {
    drift_control = 1;
    delay_ms = 80;
    useFakeClock();
    mRenderer->start();
    format(4, 48000, 2);
    ASSERT_TRUE(waitNotified(1));
    countingAudio(0);
    ASSERT_TRUE(waitUntil([&] { return acceptedBytes() >= 3840u; }));
    const auto& lat = mRenderer->stats().latency;
    // The setting is in milliseconds and the statistics are in microseconds.
    EXPECT_EQ(80000, lat.delayUs.get());
    EXPECT_EQ(lat.floorUs.get() + lat.marginUs.get() + 80000, lat.targetUs.get());
}

// An underrun is the sink having played all it was given before the next frame came; frames
// that come while it still plays are none, however empty the queue was meanwhile.
TEST_F(TevCastRendererTest, UnderrunIsCountedOnlyWhenTheSinkHasPlayedAllItHad) {
    useFakeClock();
    mRenderer->start();
    format(4, 48000, 2);
    audio();  // 10 ms
    ASSERT_TRUE(waitEvents(SinkEvent::kWrite, 1));
    const struct {
        int64_t gapUs;  // since the last write
        uint64_t underruns;
    } steps[] = {{5000, 0}, {9000, 0}, {30000, 1}, {1000, 1}, {25000, 2}, {9999, 2}};
    size_t writes = 1;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.gapUs);
        mFakeClock.advance(st.gapUs);
        audio();
        ASSERT_TRUE(waitEvents(SinkEvent::kWrite, ++writes));
        // Read as soon as the write is recorded, so the renderer has to count an underrun before
        // it hands the frame to the sink.
        EXPECT_EQ(st.underruns, mRenderer->stats().underruns.get());
    }
}

TEST_F(TevCastRendererTest, DriftControlNeverTouchesNonPcm) {
    drift_control = 1;
    const struct {
        const char* name;
        int format;
    } cases[] = {{"IEC 61937", AUDIO_FORMAT_IEC61937}, {"DSD", AUDIO_FORMAT_DSD}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mRenderer->start();
        format(c.format, 48000, 2);
        countingAudio(0);
        countingAudio(3840);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> l(mScript.lock);
            return mScript.accepted.size() >= 2 * 3840u;
        }));
        std::vector<uint8_t> expected;
        for (unsigned i = 0; i < 2 * 3840; ++i) expected.push_back(static_cast<uint8_t>(i));
        {
            std::lock_guard<std::mutex> l(mScript.lock);
            // Encoded data has no samples that could be dropped or resampled, so one changed or
            // missing byte would spoil it. Two frames arriving at once have to pass whole.
            EXPECT_EQ(expected, mScript.accepted);
        }
        mRenderer->stop();
        resetRecords();
    }
}

}  // namespace

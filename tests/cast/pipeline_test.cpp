// The whole pipeline in one process against the simulated board, in real time.

#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <testing/LogCapture.h>
#include <testing/threads.h>
#include <testing/timing.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CastBoardFixture.h"
#include "cast/TevCastManager.h"
#include "platform/settings.h"
#include "tools/board/Board.h"

using namespace std::chrono_literals;
using android::sp;
using android::TevCastManager;
using android::wp;
using quenvar::testing::CastBoardFixture;
using quenvar::testing::LogCapture;
using quenvar::testing::relaxedTiming;
using quenvar::testing::threadCpuSeconds;
using quenvar::testing::waitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr char kRendererTag[] = "TevCastRenderer";
constexpr char kReaderTag[] = "TevCastReader";
constexpr char kManagerTag[] = "TevCastManager";

class PipelineTest : public CastBoardFixture {
  protected:
    // These cases follow the ramp bit for bit through faults; drift control, which reshapes the
    // samples once the two clocks part, is switched on only where it is the subject.
    void SetUp() override {
        mSavedDriftControl = drift_control;
        drift_control = 0;
        CastBoardFixture::SetUp();
    }
    void TearDown() override {
        stopManager();
        EXPECT_EQ(0u, mLog.countContaining(kRendererTag, "(-1, "))
                << "a sink is never opened without a stream description";
        BoardFixture::TearDown();
    }

    // Restored when the case ends, not in TearDown, which some cases run to start over.
    ~PipelineTest() override { drift_control = mSavedDriftControl; }
    int mSavedDriftControl = 1;

    // Starts board, manager and casting, and waits for the first lock, which must be the
    // source's rate.
    void startAll(uint32_t rate, BoardConfig cfg = BoardConfig(), int refuseAudioOut = 0) {
        mLog.clear();
        cfg.controlSocket = false;
        cfg.sources[0].content.rate = rate;
        cfg.sources[0].signal = true;
        ASSERT_NO_FATAL_FAILURE(startBoard(cfg));
        if (refuseAudioOut > 0) {
            ASSERT_EQ(0, mBoard->refuseOpens(Node::kAudioOut, refuseAudioOut));
        }
        capture_card = cfg.boardCard;
        mManager = new TevCastManager;
        mManager->init();
        mManager->start();
        mManager->startCast();
        ASSERT_TRUE(waitUntil(
                [&] { return mLog.countContaining(kReaderTag, "samplerate locked: ") > 0; },
                10000ms));
        ASSERT_EQ(1u, mLog.count(kReaderTag, "samplerate locked: " + std::to_string(rate) + "\n"))
                << "the first lock must be the source's rate";
    }

    // The newest output stream at `rate` once it has played `frames` frames.
    bool waitPlayed(uint32_t rate, uint64_t frames, size_t streams = 1,
                    std::chrono::milliseconds timeout = 15000ms) {
        return waitUntil(
                [&] {
                    auto outs = mBoard->outputs();
                    return outs.size() >= streams && outs.back().rate == rate &&
                           outs.back().framesPlayed >= frames;
                },
                timeout, 20ms);
    }

    // Waits for output stream number `streams` to play a little; any rate.
    bool waitNewStream(size_t streams, std::chrono::milliseconds timeout = 15000ms) {
        return waitUntil(
                [&] {
                    auto outs = mBoard->outputs();
                    return outs.size() >= streams && outs.back().framesPlayed >= 4800;
                },
                timeout, 20ms);
    }

    size_t commandCount(const std::string& bytesPrefix) const {
        size_t n = 0;
        for (auto& c : mBoard->commands())
            n += c.bytes.compare(0, bytesPrefix.size(), bytesPrefix) == 0;
        return n;
    }

    // untilMuted: the stream ended at a break, where the reader mutes the board while the sink
    // still plays what it holds.
    void expectBitExact(const OutputStats& o, const char* what, bool untilMuted = false) {
        EXPECT_GT(o.framesPlayed, 0u) << what;
        EXPECT_EQ(0u, o.mismatchedFrames) << what;
        EXPECT_EQ(0u, o.discontinuities) << what;
        if (!untilMuted) {
            EXPECT_EQ(0u, o.framesWhileMuted) << what << ": unmuted only after the sink opened";
        }
        EXPECT_EQ(o.framesPlayed, o.bitExactFrames + o.silentFrames) << what;
    }

    // As expectBitExact, for a stream after a fault on the output: what the output gets is
    // exact, and a gap in it only where the capture side lost periods (a loaded machine).
    void expectBitExactButOverruns(const OutputStats& o, const char* what) {
        EXPECT_GT(o.framesPlayed, 0u) << what;
        EXPECT_EQ(0u, o.mismatchedFrames) << what;
        EXPECT_LE(o.discontinuities, o.captureOverruns) << what;
        EXPECT_EQ(0u, o.framesWhileMuted) << what;
        EXPECT_EQ(o.framesPlayed, o.bitExactFrames + o.silentFrames) << what;
    }

    // Times the reader started the stream over on its own (signal lost, rate changed, full
    // queue); on a loaded machine it may, whatever the output does.
    size_t readerBreaks() const {
        size_t n = 0;
        for (auto& l : mLog.lines()) {
            if (l.tag != kReaderTag) continue;
            n += l.text == "onCapturing no signal\n" ||
                 l.text.find("rate changed") != std::string::npos ||
                 l.text.find("Output Queue is full") != std::string::npos;
        }
        return n;
    }

    // Whether, after the renderer logged `error`, its next open came before the reader locked a
    // rate again: the sink was reopened for the running stream, not for a new one.
    bool reopenedWithinTheStream(const std::string& error) const {
        bool failed = false;
        for (auto& l : mLog.lines()) {
            if (!failed) {
                failed = l.tag == kRendererTag && l.text == error;
                continue;
            }
            if (l.tag == kReaderTag && l.text.find("samplerate locked") != std::string::npos)
                return false;
            if (l.tag == kRendererTag &&
                l.text == "TevCastRenderer::onRendering open audio sink (48000, 4, 2)\n")
                return true;
        }
        return false;
    }

    // What is left of a fault armed on the audio output: "refuse" or "fail_io".
    int audioOutFaultsLeft(const std::string& fault) const {
        const std::regex re("\"" + fault + "\":\\{[^}]*\"audio_out\":([0-9]+)");
        std::smatch m;
        const std::string state = mBoard->stateJson();
        return std::regex_search(state, m, re) ? std::stoi(m[1]) : -1;
    }
};

TEST_F(PipelineTest, RampArrivesBitExactAtEachRate) {
    for (uint32_t rate : {44100u, 48000u, 192000u}) {
        SCOPED_TRACE(rate);
        mLog.clear();
        ASSERT_NO_FATAL_FAILURE(startAll(rate));
        ASSERT_TRUE(waitPlayed(rate, rate)) << "one second of audio at the output";
        EXPECT_FALSE(mBoard->muted());
        EXPECT_EQ(1u, mLog.count(kReaderTag, "samplerate locked: " + std::to_string(rate) + "\n"));

        // The sink opened before the reader heard of it and unmuted the board.
        auto lines = mLog.lines();
        int opened = -1, ready = -1;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (opened < 0 && lines[i].tag == kRendererTag &&
                lines[i].text == "TevCastRenderer::onRendering success to open audio sink\n")
                opened = static_cast<int>(i);
            if (ready < 0 && lines[i].tag == kReaderTag &&
                lines[i].text == "TevCastReader::onAudioSinkReady\n")
                ready = static_cast<int>(i);
        }
        ASSERT_GE(opened, 0);
        EXPECT_GT(ready, opened);

        mManager->stopCast();
        EXPECT_EQ(0, mBoard->playbackState()) << "stopCast returns once playback has drained";
        EXPECT_TRUE(mBoard->muted());
        auto outs = mBoard->outputs();
        ASSERT_EQ(1u, outs.size());
        if (!relaxedTiming()) expectBitExact(outs[0], "ramp");
        startOver();
    }
}

TEST_F(PipelineTest, SignalFlapBreaksOnceAndRelocks) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    ASSERT_EQ(0, mBoard->setSignal(0, false));
    ASSERT_TRUE(waitUntil([&] { return mBoard->muted(); }, 5000ms));
    ASSERT_EQ(0, mBoard->setSignal(0, true));
    ASSERT_TRUE(waitPlayed(48000, 4800, 2)) << "a new output stream after the new lock";

    EXPECT_EQ(1u, mLog.count(kReaderTag, "onCapturing no signal\n", ANDROID_LOG_INFO));
    EXPECT_EQ(2u, mLog.count(kReaderTag, "samplerate locked: 48000\n"));
    EXPECT_EQ(2u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 0\n"));
    auto outs = mBoard->outputs();
    ASSERT_EQ(2u, outs.size());
    EXPECT_FALSE(outs[0].open) << "the first sink was closed at the break";
    EXPECT_TRUE(outs.back().open);
    if (!relaxedTiming()) {
        expectBitExact(outs[0], "before the flap", true);
        expectBitExact(outs.back(), "after the flap");
    }
}

TEST_F(PipelineTest, RateChangeWithSignalGapLocksNewRate) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    ASSERT_EQ(0, mBoard->setRate(0, 96000, true));
    ASSERT_TRUE(waitPlayed(96000, 4800, 2, 20000ms)) << "the receiver's gap makes a new lock";
    EXPECT_EQ(1u, mLog.count(kReaderTag, "samplerate locked: 96000\n"));
    EXPECT_EQ(2u, mBoard->outputs().size());
    if (!relaxedTiming()) expectBitExact(mBoard->outputs().back(), "after the rate change");
}

TEST_F(PipelineTest, RateChangeWithoutGapPlaysTheNewRateWithinASecond) {
    struct Case {
        uint32_t from;
        uint32_t to;
    };
    const std::vector<Case> cases{{48000, 44100}, {44100, 48000}, {96000, 192000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        ASSERT_NO_FATAL_FAILURE(startAll(c.from));
        ASSERT_TRUE(waitPlayed(c.from, c.from / 2));

        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, mBoard->setRate(0, c.to, false));
        ASSERT_TRUE(waitUntil(
                [&] {
                    auto outs = mBoard->outputs();
                    return outs.size() >= 2 && outs.back().rate == c.to &&
                           outs.back().bitExactFrames > 0;
                },
                10000ms, 5ms))
                << "no output stream at the new rate";
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0);
        std::fprintf(stderr, "%u -> %u Hz without a gap: the new rate plays after %lld ms\n",
                     c.from, c.to, static_cast<long long>(took.count()));
        // Typically 0.4 to 0.9 s: two watch windows, a lock and the sink's open; the bound leaves
        // room for a loaded machine.
        if (!relaxedTiming()) {
            EXPECT_LT(took, 2000ms) << "the new rate plays within about a second";
        }

        ASSERT_TRUE(waitPlayed(c.to, c.to / 2, 2));
        EXPECT_EQ(1u, mLog.countContaining(
                              kReaderTag, "rate changed: locked " + std::to_string(c.from) + ", "));
        EXPECT_EQ(0u, mLog.count(kReaderTag, "onCapturing no signal\n"));
        EXPECT_EQ(1u, mLog.count(kReaderTag, "samplerate locked: " + std::to_string(c.to) + "\n"));
        auto outs = mBoard->outputs();
        ASSERT_EQ(2u, outs.size());
        EXPECT_EQ(c.from, outs[0].rate);
        if (!relaxedTiming()) {
            // The break drops what is still queued; a block the processor holds at that moment
            // can follow the last one played, so the old stream may end on one jump.
            EXPECT_EQ(0u, outs[0].mismatchedFrames);
            EXPECT_LE(outs[0].discontinuities, 1u);
            EXPECT_EQ(outs[0].framesPlayed, outs[0].bitExactFrames + outs[0].silentFrames);
            expectBitExactButOverruns(outs[1], "after the change");
        }
        startOver();
    }
}

TEST_F(PipelineTest, OutputRefusingTwoOpensPlaysAfterThirdAttempt) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000, BoardConfig(), 2));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    EXPECT_EQ(2u, mLog.count(kRendererTag, "TevCastRenderer::onOpenAudioSink count 1\n") +
                          mLog.count(kRendererTag, "TevCastRenderer::onOpenAudioSink count 2\n"));
    EXPECT_EQ(1u, mLog.count(kRendererTag, "TevCastRenderer::onOpenAudioSink success\n"));
    EXPECT_FALSE(mBoard->muted());
}

TEST_F(PipelineTest, OutputRefusingEveryOpenLeavesBoardMuted) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000, BoardConfig(), 1000));
    ASSERT_TRUE(mLog.waitFor(kManagerTag, "TevCastManager::onRendererNotify: what 1\n", 15000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 1\n"));
    EXPECT_EQ(0u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 0\n"));
    EXPECT_TRUE(mBoard->muted());
    EXPECT_EQ(0u, commandCount("CS_MUTE 0")) << "the reader is never told to unmute";
}

TEST_F(PipelineTest, SecondStartCastStartsNothingAndStopCastWhileIdleStillDrains) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 4800));
    mManager->startCast();
    ASSERT_TRUE(waitPlayed(48000, 48000));
    EXPECT_EQ(1u, mBoard->outputs().size()) << "the running cast is not disturbed";
    mManager->stopCast();
    EXPECT_EQ(0, mBoard->playbackState());
    mManager->stopCast();
    EXPECT_EQ(1u, mBoard->outputs().size());
}

TEST_F(PipelineTest, DestroyingManagerWhileCastingWaitsForItsStages) {
    // Stage threads are mid-tick (a blocking read, a blocking write) when the last pointer goes;
    // the queues they use must outlive those ticks. The sanitizers see any use after free.
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(waitNewStream(round + 1)) << "round " << round;
        mManager.clear();
        mManager = new TevCastManager;
        mManager->init();
        mManager->start();
        mManager->startCast();
    }
}

TEST_F(PipelineTest, OutputDroppedMidCastResumesAtTheSameRateWithoutABreak) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    const auto dropped = SteadyClock::now();
    ASSERT_EQ(1, mBoard->dropStreams(Node::kAudioOut)) << "as when the audio server restarts";
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = mBoard->outputs();
                return outs.size() >= 2 && outs.back().framesPlayed > 0;
            },
            10000ms, 5ms))
            << "the renderer opens a new stream";
    const auto resumed = SteadyClock::now() - dropped;
    ASSERT_TRUE(waitPlayed(48000, 48000, 2)) << "a second of audio on the new stream";

    EXPECT_TRUE(reopenedWithinTheStream("TevCastRenderer::onRendering Error playing sample: -32\n"))
            << "the sink is reopened at once, without a new detection";
    auto outs = mBoard->outputs();
    EXPECT_FALSE(outs[0].open);
    EXPECT_EQ(48000u, outs[1].rate) << "the same stream goes on";
    EXPECT_EQ(1u, mLog.countContaining(kRendererTag, "Error playing sample"));
    if (readerBreaks() == 0) {
        EXPECT_EQ(2u, outs.size());
        EXPECT_EQ(1u, mLog.countContaining(kReaderTag, "samplerate locked: "));
        EXPECT_EQ(2u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 0\n"));
        EXPECT_FALSE(mBoard->muted());
    }
    std::cout << "resumed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
              << " ms after the drop\n";
    if (!relaxedTiming()) {
        EXPECT_LT(resumed, 1000ms);
        expectBitExactButOverruns(outs[1], "after the drop");
    }
}

TEST_F(PipelineTest, FailingWritesAreLoggedOnceCostLittleAndAudioResumes) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    mLog.clear();
    const double cpuBefore = threadCpuSeconds("TevCastRenderer");
    const auto start = SteadyClock::now();
    ASSERT_EQ(0, mBoard->failNext(Node::kAudioOut, 200));  // about 2 s of writes
    ASSERT_TRUE(waitUntil([&] { return audioOutFaultsLeft("fail_io") == 0; }, 20000ms, 10ms));
    const auto elapsed = SteadyClock::now() - start;
    const double cpu = threadCpuSeconds("TevCastRenderer") - cpuBefore;
    const double seconds = std::chrono::duration<double>(elapsed).count();

    // Audio plays again, on the sink of the last reopen.
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = mBoard->outputs();
                return outs.back().open && outs.back().framesPlayed >= 24000;
            },
            10000ms, 20ms));
    if (readerBreaks() == 0) {
        EXPECT_TRUE(mLog.waitFor(
                kRendererTag,
                "TevCastRenderer::onRendering playing again after 200 failed writes\n", 5000ms));
    }

    size_t errors = 0;
    for (auto& l : mLog.lines()) errors += l.prio >= ANDROID_LOG_ERROR;
    EXPECT_LE(errors, 1 + static_cast<size_t>(seconds)) << "at most one error line a second";
    EXPECT_TRUE(reopenedWithinTheStream("TevCastRenderer::onRendering Error playing sample: -5\n"))
            << "the failing sink is reopened for the running stream";
    std::cout << "renderer thread: " << cpu << " s of CPU in " << seconds
              << " s of failing writes, " << errors << " error lines\n";
    if (!relaxedTiming()) {
        EXPECT_LT(cpu / seconds, 0.05) << "the renderer does not spin on a failing sink";
        expectBitExactButOverruns(mBoard->outputs().back(), "after the failures");
    }
}

TEST_F(PipelineTest, TwoSecondsOfFailingCaptureReadsCostLittleAndAudioResumes) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    mLog.clear();
    const double cpuBefore = threadCpuSeconds("TevCastReader");
    const auto start = SteadyClock::now();
    ASSERT_EQ(0, mBoard->failNext(Node::kCapture, 1000000));
    std::this_thread::sleep_for(2000ms);
    ASSERT_EQ(0, mBoard->failNext(Node::kCapture, 0));
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const double cpu = threadCpuSeconds("TevCastReader") - cpuBefore;
    size_t errors = 0;
    for (auto& l : mLog.lines()) errors += l.prio >= ANDROID_LOG_ERROR;

    // The reader gives the dead stream up and detects again; a new sink plays the same rate.
    ASSERT_TRUE(waitPlayed(48000, 24000, 2, 10000ms)) << "audio after the failures";
    std::cout << "reader thread: " << cpu << " s of CPU in " << seconds
              << " s of failing capture reads, " << errors << " error lines\n";
    EXPECT_LE(errors, 1 + static_cast<size_t>(seconds)) << "at most one error line a second";
    EXPECT_EQ(1u, mLog.count(kReaderTag, "onCapturing: Error capturing sample\n"));
    EXPECT_EQ(1u, mLog.count(kReaderTag, "samplerate locked: 48000\n"));
    if (!relaxedTiming()) {
        EXPECT_LT(cpu / seconds, 0.05) << "the reader does not spin on failing reads";
        expectBitExactButOverruns(mBoard->outputs().back(), "after the failures");
    }
}

TEST_F(PipelineTest, SixRefusedOpensThenAudioWithinAboutASecond) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000, BoardConfig(), 6));
    ASSERT_TRUE(waitUntil([&] { return audioOutFaultsLeft("refuse") == 0; }, 15000ms, 5ms))
            << "the renderer keeps trying after it reported the failure";
    const auto accepting = SteadyClock::now();
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = mBoard->outputs();
                return !outs.empty() && outs.back().open && outs.back().framesPlayed > 0;
            },
            10000ms, 5ms));
    const auto waited = SteadyClock::now() - accepting;
    ASSERT_TRUE(waitUntil([&] { return mBoard->outputs().back().framesPlayed >= 24000; }, 10000ms,
                          20ms));

    EXPECT_EQ(0u, mLog.countContaining(kRendererTag, "count 4")) << "the slow attempts are quiet";
    if (readerBreaks() == 0) {
        // Four refusals, the report, two quiet attempts refused, the seventh opens.
        EXPECT_EQ(1u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 1\n"));
        EXPECT_EQ(1u, mLog.count(kManagerTag, "TevCastManager::onRendererNotify: what 0\n"));
        EXPECT_EQ(1u, mLog.count(kRendererTag, "TevCastRenderer::onOpenAudioSink success\n"));
        EXPECT_EQ(1u, mBoard->outputs().size());
        EXPECT_FALSE(mBoard->muted());
    }
    std::cout << "audio " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms after the output accepted again\n";
    if (!relaxedTiming()) {
        EXPECT_LT(waited, 2000ms) << "about a second";
        expectBitExactButOverruns(mBoard->outputs().back(), "after the refusals");
    }
}

TEST_F(PipelineTest, BreakWhileAnOpenIsRetriedNeverOpensWithoutADescription) {
    ASSERT_NO_FATAL_FAILURE(startAll(48000));
    ASSERT_TRUE(waitPlayed(48000, 24000));
    ASSERT_EQ(0, mBoard->refuseOpens(Node::kAudioOut, 1));
    ASSERT_EQ(0, mBoard->setSignal(0, false));
    ASSERT_TRUE(waitUntil([&] { return mBoard->muted(); }, 5000ms));
    ASSERT_EQ(0, mBoard->setSignal(0, true));
    // The new stream's first open is refused; the signal goes again before the retry.
    ASSERT_TRUE(mLog.waitFor(kRendererTag,
                             "TevCastRenderer::onRendering failed to open audio sink\n", 15000ms));
    ASSERT_EQ(0, mBoard->setSignal(0, false));
    ASSERT_TRUE(waitUntil([&] { return mBoard->muted(); }, 5000ms));
    std::this_thread::sleep_for(400ms);  // past the retry's due time
    ASSERT_EQ(0, mBoard->setSignal(0, true));
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = mBoard->outputs();
                return outs.size() >= 2 && outs.back().open && outs.back().framesPlayed >= 4800;
            },
            20000ms, 20ms))
            << "the next stream plays";
    // TearDown checks that no open went out with the cleared description.
}

TEST_F(PipelineTest, DriftControlKeepsLatencyFromGrowingWhenTheOutputClockIsSlow) {
    drift_control = 1;
    BoardConfig cfg;
    cfg.audioOutPpm = -1500;  // left alone, latency grows by 1.5 ms a second
    cfg.sources[0].content.kind = quenvar::board::ContentKind::kPosition;
    ASSERT_NO_FATAL_FAILURE(startAll(48000, cfg));
    ASSERT_TRUE(waitPlayed(48000, 48000));
    auto latencyOver = [&](std::chrono::seconds span) {
        auto a = mBoard->outputs().back().latency;
        std::this_thread::sleep_for(span);
        auto b = mBoard->outputs().back().latency;
        double sum = b.meanMs * b.count - a.meanMs * a.count;
        return b.count > a.count ? sum / static_cast<double>(b.count - a.count) : 0.0;
    };
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const size_t streams = mBoard->outputs().size();
    const double early = latencyOver(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const double late = latencyOver(std::chrono::seconds(5));
    std::cout << "latency " << early << " ms, 25 s later " << late << " ms\n";
    EXPECT_GE(mLog.countContaining("RenderDrift", "drift control: output clock"), 1u);
    // A re-detection in between (a read served late on a loaded machine) starts a new stream
    // whose latency says nothing about the old one's.
    if (mBoard->outputs().size() == streams && !relaxedTiming()) {
        // The offset is found within seconds; after that the level is pulled back to target.
        EXPECT_LT(late - early, 18.75) << "uncorrected it would grow by 37.5 ms";
    }
}

}  // namespace

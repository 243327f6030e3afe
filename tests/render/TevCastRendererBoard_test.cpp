// The renderer with the real AudioTrack sink, against the simulated board's platform output.

#include <android/log.h>
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdlib.h>
#include <testing/BoardFixture.h>
#include <testing/LogCapture.h>
#include <testing/timing.h>

#include <chrono>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"
#include "render/TevCastRenderer.h"
#include "tools/board/Board.h"

using namespace android;
using namespace std::chrono_literals;
using quenvar::testing::BoardFixture;
using quenvar::testing::LogCapture;
using quenvar::testing::relaxedTiming;
using quenvar::testing::waitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Sink : public AHandler {
  protected:
    void onMessageReceived(const sp<AMessage>&) override {}
};

class TevCastRendererBoardTest : public BoardFixture {
  protected:
    // The renderer's pacing and its bytes as they are; drift control has its own tests.
    void SetUp() override {
        mSavedDriftControl = drift_control;
        drift_control = 0;
        mConfig.controlSocket = false;
        ASSERT_NO_FATAL_FAILURE(startBoard());
        mLooper = new ALooper;
        mLooper->start();
        mNotify = new Sink;
        mLooper->registerHandler(mNotify);
        mRenderer = new TevCastRenderer(&mQueue, new AMessage(7, mNotify));
        mRenderer->init();
        mRenderer->start();
    }
    void TearDown() override {
        mRenderer->stop();
        mRenderer.clear();
        mLooper->stop();
        BoardFixture::TearDown();
    }

    // 10 ms of the ramp as a correct pipeline hands it to the renderer.
    void rampBlock(uint64_t firstFrame) {
        std::vector<uint32_t> words(480 * 2);
        for (uint64_t i = 0; i < 480; ++i)
            for (unsigned ch = 0; ch < 2; ++ch)
                words[i * 2 + ch] = Board::rampOutputWord(firstFrame + i, ch);
        ASSERT_EQ(0, mQueue.enqueue(DataFrameUtils::AllocateDataFrame(
                             DATA_FRAME_TYPE_AUDIO, reinterpret_cast<unsigned char*>(words.data()),
                             static_cast<unsigned>(words.size() * 4))));
    }

    // Restored when the case ends, not in TearDown, which some cases run to start over.
    ~TevCastRendererBoardTest() override { drift_control = mSavedDriftControl; }
    int mSavedDriftControl = 1;
    DataFrameQueue mQueue{"output", 65536, 10485760};
    sp<ALooper> mLooper;
    sp<Sink> mNotify;
    sp<TevCastRenderer> mRenderer;
};

TEST_F(TevCastRendererBoardTest, AudioArrivesBitExactAndPacedAtTheStreamRate) {
    ASSERT_EQ(0, mQueue.enqueue(
                         DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2)));
    auto start = SteadyClock::now();
    for (uint64_t block = 0; block < 100; ++block) rampBlock(block * 480);  // one second
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = mBoard->outputs();
                return !outs.empty() && outs.back().framesPlayed >= 48000;
            },
            10000ms, 5ms));
    auto elapsed = SteadyClock::now() - start;
    auto o = mBoard->outputs().back();
    EXPECT_EQ(48000u, o.rate);
    EXPECT_EQ(2u, o.channels);
    EXPECT_EQ(48000u, o.framesReceived);
    EXPECT_EQ(48000u, o.bitExactFrames);
    EXPECT_EQ(0u, o.mismatchedFrames);
    EXPECT_EQ(0u, o.discontinuities);
    // Paced by the output's consumption, not written as fast as the queue allows.
    EXPECT_GE(elapsed, 900ms);
}

TEST_F(TevCastRendererBoardTest, WithoutSinkAudioIsDrainedInRealTime) {
    ASSERT_EQ(0, mBoard->refuseOpens(quenvar::board::Node::kAudioOut, 1000));
    ASSERT_EQ(0, mQueue.enqueue(
                         DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2)));
    auto start = SteadyClock::now();
    for (uint64_t block = 0; block < 50; ++block) rampBlock(block * 480);  // half a second
    ASSERT_TRUE(waitUntil([&] { return !mQueue.isReadable(); }, 10000ms, 5ms));
    EXPECT_GE(SteadyClock::now() - start, 480ms) << "discarded at the stream's own pace";
    EXPECT_TRUE(mBoard->outputs().empty() || mBoard->outputs().back().framesReceived == 0);
}

// A product whose audio policy has no direct output at the stream's rate: the retries run, one
// line says why, the dump's counters keep the reason, and the output is taken once it exists.
TEST_F(TevCastRendererBoardTest, NoDirectOutputAtTheRateIsSaidOnceAndTheOutputIsTakenLater) {
    LogCapture log;
    ASSERT_EQ(0, mBoard->setDirectOutput(quenvar::board::kFormatPcm8_24, {44100}));
    const std::string reason =
            "no direct output for PCM_8_24_BIT at 48000 Hz stereo: the audio policy needs a "
            "direct mixPort for it (AudioTrack -12)";
    const std::string line =
            "TevCastRenderer::openAudioSink no audio sink for (48000, 4, 2): " + reason + "\n";
    ASSERT_EQ(0, mQueue.enqueue(
                         DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2)));
    // The retry chain and then two of the slow retries after it, all refused.
    ASSERT_TRUE(log.waitFor("TevCastRenderer",
                            "TevCastRenderer::onOpenAudioSink notify audiosink open failed\n",
                            10000ms));
    ASSERT_TRUE(waitUntil([&] { return mRenderer->stats().sinkOpenFailures.get() >= 6; }, 20000ms,
                          5ms));
    for (int count = 1; count <= 3; ++count) {
        EXPECT_EQ(1u, log.count("TevCastRenderer", "TevCastRenderer::onOpenAudioSink count " +
                                                           std::to_string(count) + "\n"));
    }
    EXPECT_EQ(1u, log.count("TevCastRenderer", line, ANDROID_LOG_ERROR)) << "once per episode";
    EXPECT_EQ(1u, log.countContaining("TevCastRenderer", "no audio sink for"));
    EXPECT_GE(log.countContaining("AudioTrack", "AudioFlinger could not create track, status: -12"),
              6u);
    std::string text;
    int64_t whenUs = 0;
    ASSERT_TRUE(mRenderer->stats().lastSinkError.get(&text, &whenUs));
    EXPECT_EQ(reason, text);
    EXPECT_TRUE(outputs(Node::kAudioOut).empty()) << "nothing opened";

    // The output appears (the product's policy fixed): a quiet retry takes it and audio plays.
    ASSERT_EQ(0, mBoard->setDirectOutput(quenvar::board::kFormatPcm8_24, {44100, 48000}));
    ASSERT_TRUE(waitUntil([&] { return mRenderer->stats().sinkOpens.get() == 1; }, 10000ms, 5ms));
    for (uint64_t block = 0; block < 10; ++block) rampBlock(block * 480);
    ASSERT_TRUE(waitUntil(
            [&] {
                auto outs = outputs(Node::kAudioOut);
                return !outs.empty() && outs.back().framesPlayed >= 4800;
            },
            10000ms, 5ms));
    EXPECT_EQ(48000u, outputs(Node::kAudioOut).back().rate);
    EXPECT_EQ(4800u, outputs(Node::kAudioOut).back().bitExactFrames);

    // A new stream at a rate without an output is a new episode, said again.
    ASSERT_EQ(0, mQueue.enqueue(
                         DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 96000, 2)));
    ASSERT_TRUE(log.waitFor(
            "TevCastRenderer",
            "TevCastRenderer::openAudioSink no audio sink for (96000, 4, 2): no direct output for "
            "PCM_8_24_BIT at 96000 Hz stereo: the audio policy needs a direct mixPort for it "
            "(AudioTrack -12)\n",
            10000ms));
    EXPECT_EQ(2u, log.countContaining("TevCastRenderer", "no audio sink for"));
}

}  // namespace

// A compressed bitstream on the input, through the whole pipeline against the simulated board:
// muted by default, passed through on request, and PCM again after it.

#include <gtest/gtest.h>
#include <testing/LogCapture.h>
#include <testing/timing.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "CastBoardFixture.h"
#include "cast/TevCastManager.h"
#include "platform/settings.h"
#include "tools/board/Board.h"
#include "tools/board/Content.h"

using namespace std::chrono_literals;
using android::TevCastManager;
using quenvar::board::ContentKind;
using quenvar::board::SourceContent;
using quenvar::testing::CastBoardFixture;
using quenvar::testing::relaxedTiming;
using quenvar::testing::scaled;
using quenvar::testing::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kRendererTag[] = "TevCastRenderer";
// The format by which totals() tells a pass-through stream from a PCM one.
constexpr int32_t kIec61937 = 0x0D000000;

// Sums over the audio output's streams on the current board. The pcm fields and bitstreamUnmuted
// come from PCM streams, the iec fields from pass-through streams.
struct Totals {
    uint64_t pcmPlayed = 0, pcmBitExact = 0, pcmMismatched = 0, bitstreamUnmuted = 0;
    uint64_t iecStreams = 0, iecExact = 0, iecAltered = 0, iecStray = 0, iecOverruns = 0;
};

class BitstreamPipelineTest : public CastBoardFixture {
  protected:
    // Both settings are process-wide, so a case that changed them without restoring them would
    // affect the tests after it.
    void SetUp() override {
        mSavedDriftControl = drift_control;
        mSavedPassThrough = bitstream_passthrough;
    }
    // The destructor runs after TearDown has stopped the manager, so the settings do not change
    // back under running stages.
    ~BitstreamPipelineTest() override {
        drift_control = mSavedDriftControl;
        bitstream_passthrough = mSavedPassThrough;
    }

    // Forces a 48 kHz ramp with signal on source 0 and keeps the rest of the caller's
    // configuration, such as the output clock offset.
    void startCasting(BoardConfig cfg) {
        cfg.controlSocket = false;
        cfg.sources[0].content.kind = ContentKind::kRamp;
        cfg.sources[0].content.rate = 48000;
        cfg.sources[0].signal = true;
        ASSERT_NO_FATAL_FAILURE(startBoard(cfg));
        capture_card = cfg.boardCard;
        mManager = new TevCastManager;
        mManager->init();
        mManager->start();
        mManager->startCast();
        // 24000 exact frames are half a second at 48 kHz. A case that goes on from here knows that
        // the PCM path works, so silence later on is due to the bitstream.
        ASSERT_TRUE(waitUntil([&] { return totals().pcmBitExact >= 24000; }, 15000ms, 10ms))
                << "the ramp plays before the bitstream starts";
    }

    // Changes what source 0 carries while the cast runs. A failed assertion returns only from this
    // helper, so callers wrap it to end the case as well.
    void play(const std::string& description) {
        SourceContent c;
        std::string why;
        ASSERT_TRUE(quenvar::board::parse_content(description, &c, &why)) << why;
        ASSERT_EQ(0, mBoard->setContent(0, c));
    }

    // A closed stream stays in the board's list, so the sums go on growing when a sink is
    // reopened, and a difference between two calls is valid across streams.
    Totals totals() const {
        Totals t;
        for (const auto& o : mBoard->outputs()) {
            if (o.node != Node::kAudioOut) continue;
            if (o.format == kIec61937) {
                ++t.iecStreams;
                t.iecExact += o.bitstreamBurstsExact;
                t.iecAltered += o.bitstreamBurstsAltered;
                t.iecStray += o.bitstreamStrayFrames;
                // Taken from pass-through streams only, to be set against the altered bursts of
                // the same streams.
                t.iecOverruns += o.captureOverruns;
            } else {
                t.pcmPlayed += o.framesPlayed;
                t.pcmBitExact += o.bitExactFrames;
                t.pcmMismatched += o.mismatchedFrames;
                t.bitstreamUnmuted += o.bitstreamFramesUnmuted;
            }
        }
        return t;
    }

    // A line each stream logs once; on a loaded machine the reader may start a stream over.
    void expectOncePerStream(const std::string& text) const {
        // The PCM streams give the upper bound: with one stream the line must appear exactly once,
        // with two it may appear once or twice.
        size_t streams = 0;
        for (const auto& o : mBoard->outputs())
            streams += o.node == Node::kAudioOut && o.format != kIec61937;
        const size_t n = logged(text);
        EXPECT_GE(n, 1u) << text;
        EXPECT_LE(n, streams) << text;
    }

    size_t logged(const std::string& text) const {
        return mLog.countContaining(kRendererTag, text);
    }

    int mSavedDriftControl = 1;
    int mSavedPassThrough = 0;
};

TEST_F(BitstreamPipelineTest, MutedByDefaultAndPcmPlaysBitExactAgainAfterIt) {
    struct Case {
        const char* content;
        const char* line;
    };
    const std::vector<Case> cases{
            {"iec61937,type=1", "input carries a compressed bitstream (IEC 61937, AC-3): muted\n"},
            {"iec61937,type=11,period=512",
             "input carries a compressed bitstream (IEC 61937, DTS type I): muted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // Both rounds log the same line on the return to PCM, so the first round's must not count
        // for the second.
        mLog.clear();
        drift_control = 0;  // so that the ramp after the bitstream can be judged bit for bit
        bitstream_passthrough = 0;
        ASSERT_NO_FATAL_FAILURE(startCasting(BoardConfig()));

        ASSERT_NO_FATAL_FAILURE(play(c.content));
        ASSERT_TRUE(waitUntil([&] { return logged(c.line) > 0; }, 5000ms)) << "detected";
        // A second of bitstream, none of it played.
        const uint64_t before = totals().pcmPlayed;
        // Muted frames still count as played: the PCM sink keeps running during the bitstream,
        // which is why a frame count can measure the second.
        ASSERT_TRUE(waitUntil([&] { return totals().pcmPlayed >= before + 48000; }, 10000ms));
        EXPECT_EQ(0u, totals().bitstreamUnmuted) << "bitstream frames played as PCM, unmuted";
        expectOncePerStream(c.line);

        // Ramp frames from before the bitstream are already in this sum, so only the growth from
        // here shows that PCM is back.
        const uint64_t exactBefore = totals().pcmBitExact;
        const auto switched = Clock::now();
        ASSERT_NO_FATAL_FAILURE(play("ramp"));
        // 480 frames are 10 ms of ramp. Polling every millisecond keeps the time measured below
        // from being rounded up to a coarse step.
        ASSERT_TRUE(
                waitUntil([&] { return totals().pcmBitExact >= exactBefore + 480; }, 10000ms, 1ms));
        const auto backMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switched);
        printf("[ bitstream ] %s: the ramp played bit-exact again %lld ms after the switch\n",
               c.content, static_cast<long long>(backMs.count()));
        if (!relaxedTiming()) {
            // Judged only under normal timing, since a loaded machine can delay any stage.
            EXPECT_LT(backMs, 500ms) << "PCM plays again soon after";
        }
        expectOncePerStream("input carries PCM again: playing\n");

        ASSERT_TRUE(
                waitUntil([&] { return totals().pcmBitExact >= exactBefore + 48000; }, 10000ms));
        const Totals t = totals();
        EXPECT_EQ(0u, t.bitstreamUnmuted);
        EXPECT_EQ(0u, t.iecStreams) << "no pass-through output unless asked";
        // startCasting builds a board and a manager of its own, so those of this round have to go
        // first.
        startOver();
    }
}

// An output clock 100 ppm fast takes about 4.8 frames a second more than the source delivers at 48
// kHz. That difference may be made up only with whole bursts, because a single frame added or
// dropped inside one would corrupt it.
TEST_F(BitstreamPipelineTest, PassedThroughBitExactWithDriftControlAndAFastOutputClock) {
    drift_control = 1;
    bitstream_passthrough = 1;
    BoardConfig cfg;
    cfg.audioOutPpm = 100;
    ASSERT_NO_FATAL_FAILURE(startCasting(cfg));

    ASSERT_NO_FATAL_FAILURE(play("iec61937,type=1"));
    ASSERT_TRUE(waitUntil(
            [&] {
                return logged("input carries a compressed bitstream (IEC 61937, AC-3): passed "
                              "through\n") > 0;
            },
            5000ms));
    // Three seconds of bursts.
    ASSERT_TRUE(waitUntil([&] { return totals().iecExact >= 90; }, 20000ms, 10ms));
    // An AC-3 burst spans 1536 frames, or 32 ms at 48 kHz, so the 90 exact bursts reached here are
    // about 2.9 seconds. One snapshot serves the checks below, so that they compare counts from
    // the same moment.
    Totals t = totals();
    EXPECT_EQ(1u, t.iecStreams);
    printf("[ bitstream ] pass-through: %llu bursts exact, %llu altered, %llu frames outside "
           "bursts, %llu capture overruns\n",
           static_cast<unsigned long long>(t.iecExact),
           static_cast<unsigned long long>(t.iecAltered),
           static_cast<unsigned long long>(t.iecStray),
           static_cast<unsigned long long>(t.iecOverruns));
    // Only the capture side losing periods on a loaded machine may cut a burst the source sent.
    EXPECT_LE(t.iecAltered, t.iecOverruns) << "bursts dropped or repeated whole, never altered";
    // A burst cut by a lost capture period can leave frames that belong to no burst, so stray
    // frames are judged only when no period was lost.
    if (t.iecOverruns == 0) {
        EXPECT_EQ(0u, t.iecStray);
    }
    EXPECT_EQ(0u, t.bitstreamUnmuted);

    ASSERT_NO_FATAL_FAILURE(play("ramp"));
    ASSERT_TRUE(
            waitUntil([&] { return logged("input carries PCM again: playing\n") > 0; }, 5000ms));
    // Read after the log line, so the half second waited for next is played after the return to
    // PCM was noticed.
    const uint64_t played = totals().pcmPlayed;
    ASSERT_TRUE(waitUntil([&] { return totals().pcmPlayed >= played + 24000; }, 10000ms))
            << "the PCM output plays again";
    // The source's switch cuts its last burst short, so only the PCM side is judged here.
    EXPECT_EQ(0u, totals().bitstreamUnmuted);
}

TEST_F(BitstreamPipelineTest, APassThroughOutputThatDoesNotOpenLeavesItMuted) {
    drift_control = 1;
    bitstream_passthrough = 1;
    ASSERT_NO_FATAL_FAILURE(startCasting(BoardConfig()));
    // Armed once the PCM sink is already open and playing, so the single refusal falls on the
    // pass-through open.
    ASSERT_EQ(0, mBoard->refuseOpens(Node::kAudioOut, 1));

    ASSERT_NO_FATAL_FAILURE(play("iec61937,type=11"));
    ASSERT_TRUE(waitUntil([&] { return logged("(IEC 61937, DTS type I): no pass-through") > 0; },
                          5000ms));
    const uint64_t before = totals().pcmPlayed;
    ASSERT_TRUE(waitUntil([&] { return totals().pcmPlayed >= before + 48000; }, 10000ms));
    // Checked after another second of muted output, which gives a repeated error line time to show
    // up.
    EXPECT_EQ(1u, logged("no pass-through output")) << "one error line";
    EXPECT_EQ(0u, totals().bitstreamUnmuted);
    EXPECT_EQ(0u, totals().iecStreams);
}

// The capture side starts wherever in a burst the stream happens to be; none of that is played.
TEST_F(BitstreamPipelineTest, AStreamThatStartsOnABitstreamIsNeverPlayed) {
    drift_control = 1;
    bitstream_passthrough = 0;
    // Four runs rather than one, because where in a burst the capture begins can differ from run
    // to run.
    for (int start = 0; start < 4; ++start) {
        SCOPED_TRACE(start);
        mLog.clear();
        BoardConfig cfg;
        cfg.controlSocket = false;
        cfg.sources[0].content.kind = ContentKind::kIec61937;
        // Even runs carry type 1 and odd runs type 11, so each type is started twice.
        cfg.sources[0].content.iecType = start % 2 ? 11 : 1;
        cfg.sources[0].signal = true;
        // startCasting cannot be used here: it waits for a ramp to play, and this stream never
        // carries one.
        ASSERT_NO_FATAL_FAILURE(startBoard(cfg));
        capture_card = cfg.boardCard;
        mManager = new TevCastManager;
        mManager->init();
        mManager->start();
        mManager->startCast();
        // A second of output with nothing but bitstream on the input. The frames come from the
        // muted PCM sink, so the wait ends although no audio is heard.
        ASSERT_TRUE(waitUntil([&] { return totals().pcmPlayed >= 48000; }, 15000ms, 10ms));
        EXPECT_EQ(0u, totals().bitstreamUnmuted);
        // The text stops before the name of the type, so it matches the line for either one.
        expectOncePerStream("input carries a compressed bitstream (IEC 61937, ");
        startOver();
    }
}

}  // namespace

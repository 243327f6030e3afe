#include "render/AudioOutTinyalsa.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <testing/BoardFixture.h>
#include <testing/LogCapture.h>
#include <testing/WavBytes.h>
#include <testing/timing.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "platform/settings.h"
#include "tools/board/Board.h"

using android::sp;
using quenvar::testing::BoardFixture;
using quenvar::testing::LogCapture;
using quenvar::testing::readWavBytes;
using quenvar::testing::waitUntil;

namespace {

// The log tag under which the refused-open test looks for the helper's messages.
constexpr const char* kHelperTag = "tinyalsa_utils";

// Distinct bytes, so that any reordering or repetition shows.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed = 0) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; i++) {
        // The first term alone would repeat every 256 bytes; the second moves each 256-byte block
        // by 7, so with seed 0 byte 0 is 1 and byte 256 is 8. A different seed starts elsewhere in
        // the same sequence, which keeps two buffers in one test distinct.
        v[i] = static_cast<uint8_t>((i + seed) * 13 + ((i + seed) >> 8) * 7 + 1);
    }
    return v;
}

}  // namespace

// Starts a board that records its outputs, and points the sink at card 0, device 0 with two
// channels unless a test changes that.
class AudioOutTinyalsaTest : public BoardFixture {
  protected:
    void SetUp() override {
        pcm_test_reset();
        recordOutputs();
        mConfig.controlSocket = false;
        // A fatal failure inside startBoard() only leaves that function; the wrapper makes SetUp()
        // stop as well instead of going on without a board.
        ASSERT_NO_FATAL_FAILURE(startBoard());
        playback_card = 0;
        playback_device = 0;
        playback_channels = 2;
    }
    void TearDown() override {
        BoardFixture::TearDown();
        // The globals outlive the test, so they are put back for whatever runs next in the same
        // process.
        playback_card = mSavedCard;
        playback_device = mSavedDevice;
        playback_channels = mSavedChannels;
        pcm_test_reset();
    }

    // Closes the sink, waits for the board to finish the stream and returns what it recorded.
    std::vector<uint8_t> closeAndRecorded(AudioOutTinyalsa* sink) {
        sink->close();
        std::vector<uint8_t> bytes;
        // An empty list counts as not finished, so a stream the board has not yet listed is waited
        // for too.
        bool closed = waitUntil([&] {
            auto s = outputs(Node::kPlayback);
            return !s.empty() && !s.back().open;
        });
        EXPECT_TRUE(closed) << "the board never saw the stream close";
        auto s = outputs(Node::kPlayback);
        // ASSERT macros return without a value and cannot be used in a function that returns a
        // vector. The checks here are EXPECTs, and a failure hands back an empty vector, which
        // most callers then report as a mismatch.
        EXPECT_FALSE(s.empty());
        if (!s.empty()) {
            EXPECT_TRUE(readWavBytes(s.back().wavPath, &bytes)) << s.back().wavPath;
        }
        return bytes;
    }

    // Initialised when the fixture is constructed, which is before SetUp() changes the globals, so
    // these hold the values from before the test.
    const int mSavedCard = playback_card;
    const int mSavedDevice = playback_device;
    const int mSavedChannels = playback_channels;
};

TEST_F(AudioOutTinyalsaTest, PassesStereoThroughUnchanged) {
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    auto data = pattern(3840);
    EXPECT_EQ(3840, sink->write(data.data(), data.size()));
    // Pass-through makes no copy.
    EXPECT_EQ(0u, sink->convertBufferAllocations());
    // The scratch buffer is needed only when frames have to be rebuilt; with equal channel counts
    // the caller's data goes straight to the PCM.
    EXPECT_EQ(0u, sink->convertBufferSize());

    auto streams = outputs(Node::kPlayback);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(2u, streams[0].channels);
    EXPECT_EQ(48000u, streams[0].rate);
    // The sink's format 4 becomes S24_LE on the card.
    EXPECT_EQ(PCM_FORMAT_S24_LE, streams[0].format);
    EXPECT_EQ(data, closeAndRecorded(sink.get()));
}

TEST_F(AudioOutTinyalsaTest, WidensStereoToFourChannelsByWritingEachFrameTwice) {
    playback_channels = 4;
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    auto data = pattern(3840);
    EXPECT_EQ(3840, sink->write(data.data(), data.size()));

    auto streams = outputs(Node::kPlayback);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(4u, streams[0].channels);
    auto got = closeAndRecorded(sink.get());
    // write() reports the 3840 bytes it took from the caller, while the card receives twice that.
    ASSERT_EQ(7680u, got.size());
    // An input frame is 8 bytes and an output frame 16. Input frame 1, bytes 8 to 15, must appear
    // at output bytes 16 and 24.
    for (size_t i = 0; i < 480; i++) {
        const uint8_t* frame = data.data() + 8 * i;
        ASSERT_TRUE(std::equal(frame, frame + 8, got.begin() + 16 * i)) << "frame " << i;
        ASSERT_TRUE(std::equal(frame, frame + 8, got.begin() + 16 * i + 8)) << "frame " << i;
    }
}

TEST_F(AudioOutTinyalsaTest, ScratchBufferIsAllocatedOnceAndOnlyGrows) {
    playback_channels = 4;
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    auto small = pattern(3840);
    auto large = pattern(4000, 5);
    struct Step {
        const std::vector<uint8_t>* data;
        uint32_t size;
        size_t allocations;
    };
    // The buffer is sized for the widened data: 3840 bytes need 7680, and 4000 need 8000. The last
    // step fits in what is there, so neither the size nor the number of allocations changes.
    const std::vector<Step> steps{
            {&small, 7680, 1}, {&small, 7680, 1}, {&large, 8000, 2}, {&small, 8000, 2}};
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        EXPECT_EQ(static_cast<ssize_t>(s.data->size()), sink->write(s.data->data(), s.data->size()))
                << "step " << i;
        EXPECT_EQ(s.size, sink->convertBufferSize()) << "step " << i;
        EXPECT_EQ(s.allocations, sink->convertBufferAllocations()) << "step " << i;
    }
    auto got = closeAndRecorded(sink.get());
    // close() gives the scratch buffer back, so a closed sink holds no memory for it.
    EXPECT_EQ(0u, sink->convertBufferSize());
    // Every write arrived whole, in order.
    EXPECT_EQ(2u * (3 * 3840 + 4000), got.size());
}

TEST_F(AudioOutTinyalsaTest, InjectedWriteFailureIsReturnedAsItCame) {
    struct Case {
        const char* name;
        int channels;
        int status;
        int err;
    };
    // status is what pcm_write returns and err the errno that goes with it. The sink must return
    // the first and not translate it, on the direct path and on the widening one alike.
    const std::vector<Case> cases{
            {"pass-through, -32", 2, -32, EPIPE},
            {"widening, -32", 4, -32, EPIPE},
            {"pass-through, -1", 2, -1, EIO},
            {"widening, -5", 4, -5, EIO},
    };
    auto data = pattern(3840);
    for (auto& c : cases) {
        playback_channels = c.channels;
        sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
        ASSERT_EQ(0, sink->open(48000, 4, 2)) << "case " << c.name;
        // Applies to one write, so the same call right after it succeeds.
        pcm_test_fail_next_write(c.status, c.err);
        EXPECT_EQ(c.status, sink->write(data.data(), data.size())) << "case " << c.name;
        // Not retried, and the PCM stays usable.
        EXPECT_EQ(3840, sink->write(data.data(), data.size())) << "case " << c.name;
        auto got = closeAndRecorded(sink.get());
        // Only the second write is in the recording: 3840 bytes for two channels, 7680 for four. A
        // retry inside the sink would have doubled it.
        EXPECT_EQ(3840u * c.channels / 2, got.size()) << "case " << c.name;
    }
}

TEST_F(AudioOutTinyalsaTest, CardGoingAwayFailsTheWrite) {
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    auto data = pattern(3840);
    ASSERT_EQ(3840, sink->write(data.data(), data.size()));
    // Takes the card away under an open stream.
    mBoard->stop();
    // The stand-in reports a lost device as the platform's tinyalsa does: -1 with errno set.
    EXPECT_EQ(-1, sink->write(data.data(), data.size()));
    // The error repeats on each later write; the sink neither reopens the PCM nor changes its
    // answer.
    EXPECT_EQ(-1, sink->write(data.data(), data.size()));
    sink->close();
}

TEST_F(AudioOutTinyalsaTest, RefusedOpenGivesNoInitAndTheHelperLogsWhy) {
    struct Case {
        const char* name;
        int card;
        std::function<void(Board&)> arrange;
        std::string line;  // prefix of the helper's log line
    };
    // Three ways for an open to fail: the card exists but refuses, the card is missing, and the
    // library returns a null handle. The first two give a handle that is not ready, and the
    // messages stop at the bracket because the reason after it varies.
    const std::vector<Case> cases{
            {"board refuses", 0, [](Board& b) { b.refuseOpens(Node::kPlayback, 1); },
             "tinyalsa_config_output: PCM card 0, device 0 is not ready ("},
            {"no such card", 1, [](Board&) {},
             "tinyalsa_config_output: PCM card 1, device 0 is not ready ("},
            {"library returns null", 0, [](Board&) { pcm_test_fail_next_open_null(); },
             "tinyalsa_config_output: Unable to open cap PCM card 0, device 0\n"},
    };
    for (auto& c : cases) {
        // A new capture for each case, so that the count of one below does not include earlier
        // messages.
        LogCapture log;
        playback_card = c.card;
        c.arrange(*mBoard);
        sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
        EXPECT_EQ(android::NO_INIT, sink->open(48000, 4, 2)) << "case " << c.name;
        EXPECT_EQ(1u, log.countContaining(kHelperTag, c.line, ANDROID_LOG_ERROR))
                << "case " << c.name;
        auto data = pattern(3840);
        EXPECT_EQ(android::NO_INIT, sink->write(data.data(), data.size())) << "case " << c.name;
        // close() has to cope with an open that failed, and with being called again after that.
        sink->close();
        sink->close();
        // A handle that exists but is not ready must be closed as well, or it would be counted
        // here.
        EXPECT_EQ(0u, pcm_test_live_handles()) << "case " << c.name;
    }
}

TEST_F(AudioOutTinyalsaTest, WriteWhileClosedIsNoInit) {
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    auto data = pattern(3840);
    EXPECT_EQ(android::NO_INIT, sink->write(data.data(), data.size()));
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    sink->close();
    EXPECT_EQ(android::NO_INIT, sink->write(data.data(), data.size()));
    sink->close();  // twice is harmless
    EXPECT_EQ(0u, pcm_test_live_handles());
}

TEST_F(AudioOutTinyalsaTest, OtherChannelCombinationsStayInsideTheirBuffers) {
    // Inputs are exactly sized heap blocks, so that the sanitizer builds catch any read past
    // them; what is played is checked against the choice made for each combination.
    struct Case {
        const char* name;
        int format;
        int streamChannels;
        int pcmChannels;
        size_t bytes;
        ssize_t result;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> expected;
    };
    // Expected output when each whole frame is played twice; a partial frame at the end is left
    // out.
    auto twice = [](size_t frame) {
        return [frame](const std::vector<uint8_t>& in) {
            std::vector<uint8_t> out;
            for (size_t i = 0; i + frame <= in.size(); i += frame) {
                for (int k = 0; k < 2; k++)
                    out.insert(out.end(), in.begin() + i, in.begin() + i + frame);
            }
            return out;
        };
    };
    // Expected output when the channel counts have no mapping: zeros, with as many frames as the
    // input had.
    auto silence = [](size_t bytes) {
        return [bytes](const std::vector<uint8_t>&) { return std::vector<uint8_t>(bytes, 0); };
    };
    // Silence keeps the timing: 3840 bytes of four channels are 240 frames, or 1920 bytes of
    // stereo, and 480 stereo frames become 11520 bytes of six channels. The result is the whole
    // input size even when 3 trailing bytes are not played, as with 3843, but it is 0 when there
    // is not one whole frame.
    const std::vector<Case> cases{
            {"mono 8.24 into stereo", 4, 1, 2, 1920, 1920, twice(4)},
            {"16-bit stereo into four", 1, 2, 4, 1920, 1920, twice(4)},
            {"stereo with a trailing partial frame", 4, 2, 4, 3843, 3843, twice(8)},
            {"four channels into stereo: silence", 4, 4, 2, 3840, 3840, silence(1920)},
            {"stereo into six: silence", 4, 2, 6, 3840, 3840, silence(11520)},
            {"less than one frame: nothing", 4, 2, 4, 5, 0, silence(0)},
    };
    for (auto& c : cases) {
        playback_channels = c.pcmChannels;
        sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
        ASSERT_EQ(0, sink->open(48000, c.format, c.streamChannels)) << "case " << c.name;
        auto data = pattern(c.bytes, 3);
        // A vector may have spare capacity behind its data, which could hide a read past the end;
        // this block ends exactly at c.bytes.
        auto block = std::make_unique<uint8_t[]>(c.bytes);
        std::copy(data.begin(), data.end(), block.get());
        EXPECT_EQ(c.result, sink->write(block.get(), c.bytes)) << "case " << c.name;
        EXPECT_EQ(c.expected(data), closeAndRecorded(sink.get())) << "case " << c.name;
    }
}

TEST_F(AudioOutTinyalsaTest, WritesTooLargeForThePcmAreRefusedUntouched) {
    auto data = pattern(16);
    struct Case {
        const char* name;
        int pcmChannels;
        size_t bytes;
        ssize_t result;
    };
    // The PCM takes a 32-bit byte count. Twice 2^31 + 8 is 2^32 + 16, which cut to 32 bits would
    // be 16, so the sink would allocate a tiny buffer and run past it. The sizes need a 64-bit
    // size_t.
    const std::vector<Case> cases{
            {"pass-through beyond 32 bits", 2, size_t{1} << 32, android::BAD_VALUE},
            {"doubled beyond 32 bits", 4, (size_t{1} << 31) + 8, android::NO_MEMORY},
    };
    for (auto& c : cases) {
        playback_channels = c.pcmChannels;
        sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
        ASSERT_EQ(0, sink->open(48000, 4, 2)) << "case " << c.name;
        // The size lies about the buffer: the sink must refuse before touching it.
        EXPECT_EQ(c.result, sink->write(data.data(), c.bytes)) << "case " << c.name;
        // The refusal comes before any allocation, so no scratch buffer exists.
        EXPECT_EQ(0u, sink->convertBufferSize()) << "case " << c.name;
        // The stream was opened and closed, so the board lists it, but its recording holds no
        // samples.
        EXPECT_TRUE(closeAndRecorded(sink.get()).empty()) << "case " << c.name;
    }
}

TEST_F(AudioOutTinyalsaTest, SecondOpenReplacesTheFirstStream) {
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    // The card takes one stream at a time: this open only succeeds if the first was closed.
    ASSERT_EQ(0, sink->open(44100, 4, 2));
    // Counts handles still open: the first one was closed and not merely forgotten.
    EXPECT_EQ(1u, pcm_test_live_handles());
    auto data = pattern(3840);
    EXPECT_EQ(3840, sink->write(data.data(), data.size()));
    EXPECT_EQ(44100u, outputs(Node::kPlayback).back().rate);
    sink->close();
    EXPECT_EQ(0u, pcm_test_live_handles());
}

// What the card still holds, from pcm_get_htimestamp: nothing known before the stream runs, then
// at most its buffer, never growing without writes, and nothing once it has played it all.
TEST_F(AudioOutTinyalsaTest, HeldFramesFollowTheCardsBuffer) {
    sp<AudioOutTinyalsa> sink = new AudioOutTinyalsa();
    EXPECT_EQ(android::NO_INIT, sink->heldFrames()) << "not open";
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    // Negative means not known, which a caller must keep apart from zero, a card that has played
    // everything.
    EXPECT_LT(sink->heldFrames(), 0) << "nothing written: the stream does not run";
    auto streams = outputs(Node::kPlayback);
    ASSERT_EQ(1u, streams.size());
    // Taken from the board's own view of the stream, so the test does not depend on a particular
    // buffer size.
    const int64_t buffer = streams[0].bufferFrames;
    ASSERT_GT(buffer, 0);
    // A full buffer: the card starts at half of it.
    auto data = pattern(static_cast<size_t>(buffer) * 8);
    // At 8 bytes a frame this fills the buffer once, enough to get the stream running.
    ASSERT_EQ(static_cast<ssize_t>(data.size()), sink->write(data.data(), data.size()));
    int64_t last = sink->heldFrames();
    EXPECT_GT(last, 0);
    EXPECT_LE(last, buffer);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int64_t now = sink->heldFrames();
        // Nothing is written in this loop, so a rising count would mean the estimate is not tied
        // to the card's position.
        EXPECT_LE(now, last) << "the card only plays";
        last = now;
    }
    // Waits for the buffer to drain; the sink must then report zero and not an error from the
    // stream having run dry.
    EXPECT_TRUE(waitUntil([&] { return sink->heldFrames() == 0; }));
    sink->close();
    EXPECT_EQ(android::NO_INIT, sink->heldFrames());
}

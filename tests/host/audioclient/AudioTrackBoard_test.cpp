/*
 * Runs AudioTrack against the audio output of the board that the fixture supplies as mBoard, and
 * checks the status or byte count a caller gets back. A track opens its stream while it is
 * constructed, so refusals and direct rates are set on the board beforehand; dropped streams and
 * failed writes are set up on a track already started. What reached the output is read from
 * outputs(), which can lag behind the track's calls, so the tests poll it with waitUntil().
 */
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <media/AudioTrack.h>
#include <media/host_test.h>
#include <testing/AudioOutBoardFixture.h>
#include <testing/WavBytes.h>
#include <testing/timing.h>

#include <future>

#include "tools/board/Board.h"

using android::AudioTrack;
using android::sp;
using quenvar::testing::AudioOutBoardFixture;
using quenvar::testing::readWavBytes;
using quenvar::testing::waitUntil;
namespace host_test = android::host_test;

namespace {

// A frame is 8 bytes, two channels of four-byte samples, so the 960 frames are 7680 bytes, or 20
// ms at 48000 Hz. The byte counts in the tests below rest on this.
sp<AudioTrack> makeTrack() {
    return new AudioTrack(AUDIO_STREAM_MUSIC, 48000, AUDIO_FORMAT_PCM_8_24_BIT,
                          AUDIO_CHANNEL_OUT_STEREO, 960, AUDIO_OUTPUT_FLAG_DIRECT);
}

}  // namespace

class AudioTrackBoardTest : public AudioOutBoardFixture {};

TEST_F(AudioTrackBoardTest, RefusedOpenIsNoInit) {
    // One refusal is armed and the first temporary track uses it up; the second construction then
    // opens normally, so the refusal leaves nothing behind.
    mBoard->refuseOpens(Node::kAudioOut, 1);
    EXPECT_EQ(android::NO_INIT, makeTrack()->initCheck());
    EXPECT_EQ(android::NO_ERROR, makeTrack()->initCheck());
}

// The board's output has direct PCM_8_24_BIT outputs at some rates only, as a product's audio
// policy may: a stream without one fails as on the platform, and the rest open as before.
TEST_F(AudioTrackBoardTest, StreamWithoutADirectOutputFailsWithNoMemory) {
    struct Case {
        std::vector<uint32_t> directRates;  // of PCM_8_24_BIT
        audio_format_t format;
        uint32_t rate;
        audio_output_flags_t flags;
        android::status_t expected;
    };
    const auto direct = AUDIO_OUTPUT_FLAG_DIRECT;
    const std::vector<uint32_t> six{44100, 48000, 88200, 96000, 176400, 192000};
    const std::vector<Case> cases{
            {six, AUDIO_FORMAT_PCM_8_24_BIT, 48000, direct, android::NO_ERROR},
            {six, AUDIO_FORMAT_PCM_8_24_BIT, 192000, direct, android::NO_ERROR},
            {six, AUDIO_FORMAT_PCM_8_24_BIT, 32000, direct, android::NO_MEMORY},
            {{44100}, AUDIO_FORMAT_PCM_8_24_BIT, 44100, direct, android::NO_ERROR},
            {{44100}, AUDIO_FORMAT_PCM_8_24_BIT, 48000, direct, android::NO_MEMORY},
            {{}, AUDIO_FORMAT_PCM_8_24_BIT, 48000, direct, android::NO_MEMORY},
            // Without the direct flag it goes to the mixer, which does not take 8.24 either.
            {{}, AUDIO_FORMAT_PCM_8_24_BIT, 48000, AUDIO_OUTPUT_FLAG_NONE, android::NO_MEMORY},
            // Other formats are not part of the model.
            {{}, AUDIO_FORMAT_PCM_16_BIT, 48000, direct, android::NO_ERROR},
    };
    for (const auto& c : cases) {
        // Set before the track is built, since the open is what depends on the list; it replaces
        // the rates of the case before.
        ASSERT_EQ(0, mBoard->setDirectOutput(quenvar::board::kFormatPcm8_24, c.directRates));
        // A fiftieth of the rate is 20 ms of frames: 960 at 48000 Hz, 882 at 44100 Hz.
        sp<AudioTrack> track = new AudioTrack(AUDIO_STREAM_MUSIC, c.rate, c.format,
                                              AUDIO_CHANNEL_OUT_STEREO, c.rate / 50, c.flags);
        EXPECT_EQ(c.expected, track->initCheck())
                << "format " << c.format << " at " << c.rate << " Hz, flags " << c.flags
                << ", direct at " << c.directRates.size() << " rates";
    }
    EXPECT_TRUE(host_test::unbalancedSessions().empty()) << "a failed set holds no session";
    EXPECT_EQ(-EINVAL, mBoard->setDirectOutput(AUDIO_FORMAT_PCM_16_BIT, {48000}));
    EXPECT_EQ(-EINVAL, mBoard->setDirectOutput(quenvar::board::kFormatPcm8_24, {0}));
}

TEST_F(AudioTrackBoardTest, StopEndsABlockedWriteWithThePartialCount) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    // 3,840,000 bytes. The writer's future is declared after the data and the track, so it is
    // destroyed first, and its destructor waits for the thread that still uses both.
    std::vector<uint8_t> data(10 * 48000 * 8, 0x11);  // ten seconds, in several messages
    auto writer =
            std::async(std::launch::async, [&] { return track->write(data.data(), data.size()); });
    // Once the output has the first message, the write is blocked on it for seconds.
    ASSERT_TRUE(waitUntil([&] {
        auto o = mBoard->outputs();
        return !o.empty() && o.back().framesReceived > 0;
    }));
    // Stopping earlier could end the write with no frame taken, and then the result would not be a
    // positive count.
    track->stop();
    ssize_t r = writer.get();
    EXPECT_GT(r, 0);
    EXPECT_LT(r, static_cast<ssize_t>(hwproto::kMaxPayload));
    EXPECT_EQ(0, r % 8) << "whole frames only";
}

TEST_F(AudioTrackBoardTest, WrittenBytesAreRecordedExactly) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    std::vector<uint8_t> data(48000 * 8 / 4);  // 250 ms
    // The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0 and
    // byte 512 is 1. Lost or repeated blocks then show up in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i ^ (i >> 9));
    EXPECT_EQ(static_cast<ssize_t>(data.size()), track->write(data.data(), data.size()));
    track->stop();
    // Dropping the last reference destroys the track and closes its output; the recording is read
    // once the board reports the output closed.
    track.clear();
    ASSERT_TRUE(waitUntil([&] {
        auto o = mBoard->outputs();
        return !o.empty() && !o.back().open;
    }));
    std::vector<uint8_t> recorded;
    ASSERT_TRUE(readWavBytes(mBoard->outputs().back().wavPath, &recorded));
    EXPECT_TRUE(recorded == data) << "recorded " << recorded.size() << " bytes";
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
}

// As on an audio server restart: the live stream is gone, the track says DEAD_OBJECT from then
// on, and a new track opens.
TEST_F(AudioTrackBoardTest, DroppedOutputIsDeadObjectAndANewTrackOpens) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    std::vector<uint8_t> data(480 * 8, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), track->write(data.data(), data.size()));
    ASSERT_EQ(1, mBoard->dropStreams(Node::kAudioOut));
    EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), data.size()));
    EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), data.size()));
    track.clear();
    sp<AudioTrack> fresh = makeTrack();
    ASSERT_EQ(android::NO_ERROR, fresh->initCheck());
    ASSERT_EQ(android::NO_ERROR, fresh->start());
    EXPECT_EQ(static_cast<ssize_t>(data.size()), fresh->write(data.data(), data.size()));
}

TEST_F(AudioTrackBoardTest, FailedWritesAreErrorsAndTheTrackGoesOn) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    std::vector<uint8_t> data(480 * 8, 0);
    // Armed before any write has succeeded, so each write waits for its own answer and reports its
    // own failure. After a success, a write that fits may return its full count first and leave
    // the error to the next write.
    ASSERT_EQ(0, mBoard->failNext(Node::kAudioOut, 2));
    EXPECT_EQ(-EIO, track->write(data.data(), data.size()));
    EXPECT_EQ(-EIO, track->write(data.data(), data.size()));
    EXPECT_EQ(static_cast<ssize_t>(data.size()), track->write(data.data(), data.size()));
}

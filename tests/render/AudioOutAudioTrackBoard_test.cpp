/*
 * Plays PCM through AudioOutAudioTrack into a simulated board and compares what the board recorded
 * with what was written. Data goes from write() to the board's audio output, which stores it as a
 * WAV file; outputs() reports the state of each stream. The tests also follow a refused open
 * through close() and a retry, and watch how heldFrames() changes as the track plays. The
 * recording is read only after the board reports the stream closed, because that report arrives
 * some time after close() returns.
 */
#include <gtest/gtest.h>
#include <media/host_test.h>
#include <testing/AudioOutBoardFixture.h>
#include <testing/WavBytes.h>
#include <testing/timing.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <thread>

#include "render/AudioOutAudioTrack.h"
#include "tools/board/Board.h"

using android::sp;
using quenvar::testing::AudioOutBoardFixture;
using quenvar::testing::readWavBytes;
using quenvar::testing::relaxedTiming;
using quenvar::testing::waitUntil;
namespace host_test = android::host_test;

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class AudioOutAudioTrackBoardTest : public AudioOutBoardFixture {};

TEST_F(AudioOutAudioTrackBoardTest, AudioArrivesBitExactAtTheStreamRate) {
    constexpr size_t kChunk = 3840;  // 10 ms of 48000 Hz stereo 8.24
    constexpr int kChunks = 100;     // one second
    std::vector<uint8_t> all(kChunk * kChunks);
    // A plain i * 31 repeats every 256 bytes and a chunk is 15 * 256 bytes, so without the shifted
    // term all chunks would be equal and a lost or swapped one would not show. Adding i >> 10
    // changes the pattern every 1024 bytes.
    for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint8_t>(i * 31 + (i >> 10));

    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    auto streams = outputs(Node::kAudioOut);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(48000u, streams[0].rate);
    EXPECT_EQ(2u, streams[0].channels);
    EXPECT_EQ(4, streams[0].format);
    // 20 ms at 48000 Hz, which is two of the chunks written below.
    EXPECT_EQ(960u, streams[0].bufferFrames);

    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kChunks; i++) {
        ASSERT_EQ(static_cast<ssize_t>(kChunk), sink->write(all.data() + i * kChunk, kChunk))
                << "chunk " << i;
    }
    double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    sink->close();

    // The board finishes the stream on its own time, so the frame count and the WAV file are
    // settled only once it shows as closed.
    ASSERT_TRUE(waitUntil([&] { return !outputs(Node::kAudioOut).back().open; }));
    OutputStats st = outputs(Node::kAudioOut).back();
    // 100 chunks of 3840 bytes at 8 bytes a frame make 48000 frames.
    EXPECT_EQ(48000u, st.framesReceived);
    std::vector<uint8_t> recorded;
    ASSERT_TRUE(readWavBytes(st.wavPath, &recorded)) << st.wavPath;
    EXPECT_TRUE(recorded == all) << "recorded " << recorded.size() << " bytes";
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
    if (!relaxedTiming()) {
        // The output holds 20 ms; the rest can only be taken as it plays.
        EXPECT_GE(elapsed, 0.5) << "one second of audio was taken in " << elapsed << " s";
    }
}

TEST_F(AudioOutAudioTrackBoardTest, RefusedOutputFailsTheOpenAndCloseReleasesTheSession) {
    // The refusal covers one open, which is why the second sink below succeeds on the same board.
    mBoard->refuseOpens(Node::kAudioOut, 1);
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    EXPECT_EQ(android::NO_INIT, sink->open(48000, 4, 2));
    // A failed open still holds the session it acquired, so the caller has to call close() even
    // then.
    EXPECT_EQ(std::vector<int>{9}, host_test::unbalancedSessions());
    sink->close();
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
    // The next sink gets through.
    sp<AudioOutAudioTrack> next = new AudioOutAudioTrack();
    EXPECT_EQ(0, next->open(48000, 4, 2));
    next->close();
}

// What the track still holds, from its timestamp: nothing known before it plays, then at most
// what was written, never growing without writes, and nothing once it has played it all.
TEST_F(AudioOutAudioTrackBoardTest, HeldFramesFollowTheTracksTimestamp) {
    constexpr size_t kChunk = 3840;  // 480 frames
    std::vector<uint8_t> chunk(kChunk, 0x11);
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    EXPECT_EQ(android::NO_INIT, sink->heldFrames()) << "not open";
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    EXPECT_LT(sink->heldFrames(), 0) << "not playing yet";
    int64_t written = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(kChunk), sink->write(chunk.data(), kChunk));
        written += 480;
        const int64_t held = sink->heldFrames();
        EXPECT_GE(held, 0) << "write " << i;
        // The bound is 480 after the first write and 960 from the second on, since the track
        // cannot hold more than its 960-frame buffer however much has been written.
        EXPECT_LE(held, std::min<int64_t>(written, 960)) << "write " << i;
    }
    int64_t last = sink->heldFrames();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int64_t now = sink->heldFrames();
        EXPECT_LE(now, last) << "the track only plays";
        last = now;
    }
    // With no further writes the track runs dry, and the count must settle at exactly zero instead
    // of turning negative or into an error.
    EXPECT_TRUE(waitUntil([&] { return sink->heldFrames() == 0; }));
    sink->close();
    EXPECT_EQ(android::NO_INIT, sink->heldFrames());
}

// The stream nodes: capture timing and ring, outputs, refusals and bad input.

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "StreamsFixture.h"

namespace quenvar::board::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenvar::testing::relaxedTiming;
using quenvar::testing::waitUntil;

class BoardStreamsTest : public StreamsFixture {};

TEST_F(BoardStreamsTest, CaptureDeliversTheRampAsS24InLowThreeBytes) {
    startBoard();
    StreamClient c;
    ASSERT_EQ(c.open(captureNode(), captureRequest()), 0);
    EXPECT_EQ(c.reply().periodSize, kPeriod);
    EXPECT_EQ(c.reply().periodCount, 3u);
    std::vector<uint8_t> buf(kPeriod * 8);
    ASSERT_EQ(c.read(buf.data(), buf.size()), 0);
    // The stream may begin anywhere in the ramp, so the first word fixes the frame index from
    // which the rest are predicted.
    int64_t first = frameOf(word(buf, 0));
    for (unsigned f = 0; f < kPeriod; ++f) {
        for (unsigned ch = 0; ch < 2; ++ch) {
            uint32_t w = word(buf, 2 * f + ch);
            ASSERT_EQ(w, Board::rampCaptureWord(first + f, ch)) << "frame " << f;
            // The top byte stays zero even for negative samples: -1 arrives as 0x00FFFFFF. That is
            // why the pass-through tests must sign-extend before they play the words.
            ASSERT_EQ(w >> 24, 0u);
        }
    }
    // The next read goes on where this one ended.
    ASSERT_EQ(c.read(buf.data(), buf.size()), 0);
    // The ramp repeats after kRampFrames, so the index is compared modulo that length; a read that
    // starts near the end continues at the beginning.
    EXPECT_EQ(frameOf(word(buf, 0)), (first + kPeriod) % Board::kRampFrames);
    EXPECT_EQ(c.overruns(), 0u);
}

TEST_F(BoardStreamsTest, OtherSampleFormatsCarryTheSameValues) {
    startBoard();
    struct Case {
        const char* name;
        int format;
        unsigned bytes;
    };
    const std::vector<Case> cases{{"S16_LE", 0, 2}, {"S32_LE", 1, 4}, {"S24_3LE", 4, 3}};
    for (const auto& k : cases) {
        StreamClient c;
        ASSERT_EQ(c.open(captureNode(),
                         pcm_request(hwproto::kPcmCapture, 2, 0, 2, 48000, k.format, kPeriod, 2)),
                  0)
                << "case " << k.name;
        std::vector<uint8_t> buf(kPeriod * 2 * k.bytes);
        ASSERT_EQ(c.read(buf.data(), buf.size()), 0) << "case " << k.name;
        // Assembles sample i from its little-endian bytes and widens it with its sign. For three
        // bytes, 0xFFFFFF becomes 0xFFFFFF00 by the left shift and -1 by the arithmetic right
        // shift; without this step negative samples would not equal the signed ramp values.
        auto sample = [&](unsigned i) {
            int32_t v = 0;
            for (unsigned b = 0; b < k.bytes; ++b) v |= buf[i * k.bytes + b] << (8 * b);
            if (k.bytes == 2) return static_cast<int32_t>(static_cast<int16_t>(v));
            if (k.bytes == 3) return static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8;
            return v;
        };
        // The ramp holds 24-bit values, which the other formats scale: 0x123456 becomes 0x1234 in
        // S16, 0x12345600 in S32, and stays as it is in S24_3LE.
        auto expected = [&](int64_t f, unsigned ch) {
            int32_t v = Board::rampValue(f, ch);
            return k.bytes == 2   ? v >> 8
                   : k.bytes == 4 ? static_cast<int32_t>(static_cast<uint32_t>(v) << 8)
                                  : v;
        };
        // Find the first frame: S16 keeps only the top 16 bits, so search for it.
        int64_t first = -1;
        // One S16 sample stands for 256 different 24-bit values, so a single match proves little.
        // Four left samples in a row must fit before f is taken as the start; the loop below then
        // checks both channels of the whole period.
        for (int64_t f = 0; f < Board::kRampFrames && first < 0; ++f) {
            bool ok = true;
            for (unsigned i = 0; i < 4 && ok; ++i) ok = sample(2 * i) == expected(f + i, 0);
            if (ok) first = f;
        }
        ASSERT_GE(first, 0) << "case " << k.name;
        for (unsigned f = 0; f < kPeriod; ++f)
            for (unsigned ch = 0; ch < 2; ++ch)
                ASSERT_EQ(sample(2 * f + ch), expected(first + f, ch))
                        << "case " << k.name << " frame " << f;
    }
}

TEST_F(BoardStreamsTest, RingDropsTheOldestPeriodsWhenTheReaderStalls) {
    startBoard();
    StreamClient c;
    const unsigned count = 3;
    ASSERT_EQ(c.open(captureNode(), captureRequest(count)), 0);
    std::vector<uint8_t> buf(kPeriod * 8);
    // This read sets the starting point: with no loss, the next one would begin exactly one period
    // later.
    ASSERT_EQ(c.read(buf.data(), buf.size()), 0);
    int64_t before = frameOf(word(buf, 0));
    // The stalled reader is the behaviour under test: 20 periods of 10 ms pass unread.
    std::this_thread::sleep_for(200ms);
    // Two periods in one read: both are in the ring already, so they come without a break.
    std::vector<uint8_t> two(2 * kPeriod * 8);
    ASSERT_EQ(c.read(two.data(), two.size()), 0);
    int64_t after = frameOf(word(two, 0));
    // Adding kRampFrames before the modulo keeps the distance positive when the ramp wrapped
    // between the reads. The distance is unambiguous only while the stall is shorter than one
    // ramp.
    int64_t jump = (after - before + Board::kRampFrames) % Board::kRampFrames;
    EXPECT_GE(c.overruns(), 1u);
    EXPECT_EQ(jump % kPeriod, 0) << "whole periods are lost";
    // Late delivery of old periods would give a jump of a single period. More than four periods,
    // with a ring of three, means that old data was really thrown away.
    EXPECT_GT(jump, static_cast<int64_t>((count + 1) * kPeriod))
            << "the periods older than the ring were dropped, not delivered late";
    // Word 2 * kPeriod is the left sample of the second period, since a frame has two words. It
    // must follow the first period directly, so the loss lies before this read and not inside it.
    EXPECT_EQ(frameOf(word(two, 2 * kPeriod)), (after + kPeriod) % Board::kRampFrames)
            << "the newest periods are kept";
    auto caps = mBoard->captures();
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_GE(caps[0].overruns, 1u);
    EXPECT_GE(caps[0].lostPeriods, 1u);
    EXPECT_NE(mBoard->reportJson().find("\"type\":\"overrun\",\"node\":\"capture\",\"id\":" +
                                        std::to_string(caps[0].id)),
              std::string::npos)
            << "the report says when the stream lost periods";
    // The exact number of lost periods depends on how punctually the threads wake, so it is
    // checked only under strict timing; the checks above hold for a longer stall too.
    if (!relaxedTiming()) {
        EXPECT_GE(caps[0].lostPeriods, 10u) << "about 20 periods passed, 3 fit in the ring";
    }
}

TEST_F(BoardStreamsTest, ReadsArePacedBySignalRateNotByTheRequestedRate) {
    startBoard();
    // The signal runs at 44100 Hz while the stream below asks for 192000 Hz, so the two possible
    // paces differ by more than a factor of four.
    ASSERT_EQ(mBoard->setRate(0, 44100, false), 0);
    StreamClient c;
    ASSERT_EQ(
            c.open(captureNode(), pcm_request(hwproto::kPcmCapture, 2, 0, 2, 192000, kS24, 960, 2)),
            0);
    // Taken from the reply and not from the request, because the time bound depends on the ring
    // the board really granted.
    const unsigned ring = c.reply().periodCount;
    std::vector<uint8_t> buf(960 * 8);
    // One read before the clock starts, so the time spent opening the stream and waiting for its
    // first period is not measured.
    ASSERT_EQ(c.read(buf.data(), buf.size()), 0);
    auto t0 = Clock::now();
    const int reads = 20;
    for (int i = 0; i < reads; ++i) ASSERT_EQ(c.read(buf.data(), buf.size()), 0);
    auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // However late this thread took t0, at most the ring's periods were waiting then; the rest
    // had to be made by the clock after it. At 44100 Hz those 18 periods of 960 frames take
    // 392 ms; at the requested 192000 Hz all 20 would take 100 ms.
    EXPECT_GE(elapsed, (reads - ring) * 960 / 44100.0);
}

TEST_F(BoardStreamsTest, SecondCaptureOpenIsBusyUntilTheFirstCloses) {
    startBoard();
    StreamClient first, second;
    ASSERT_EQ(first.open(captureNode(), captureRequest()), 0);
    // The refused client object stays usable: the same one opens successfully after the first has
    // closed.
    EXPECT_EQ(second.open(captureNode(), captureRequest()), EBUSY);
    EXPECT_NE(std::string(second.reply().text).find("busy"), std::string::npos);
    first.close();
    EXPECT_EQ(second.open(captureNode(), captureRequest()), 0)
            << "a closed device is free at once, as with ALSA";
}

TEST_F(BoardStreamsTest, RefusesTheNextOpensWhenToldTo) {
    startBoard();
    struct Case {
        const char* name;
        Node node;
        std::string path;
        hwproto::OpenRequest request;
    };
    const std::vector<Case> cases{
            {"capture", Node::kCapture, captureNode(), captureRequest()},
            {"playback", Node::kPlayback, at(pcm_node(0, 0, false)),
             pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 960, 4)},
            {"audio_out", Node::kAudioOut, at(hwproto::kAudioOutPath),
             track_request(2, 48000, kFormat824, 960)},
    };
    for (const auto& c : cases) {
        // The count is kept per node. Two refusals followed by a success with an identical request
        // show that EIO came from the counter and not from the parameters.
        ASSERT_EQ(mBoard->refuseOpens(c.node, 2), 0);
        StreamClient s;
        EXPECT_EQ(s.open(c.path, c.request), EIO) << "case " << c.name;
        EXPECT_EQ(s.open(c.path, c.request), EIO) << "case " << c.name;
        EXPECT_EQ(s.open(c.path, c.request), 0) << "case " << c.name << ": only two refused";
    }
}

// The platform audio output's direct outputs, set at start and by control lines while it runs: a
// stream in PCM_8_24_BIT at a rate without one is refused with ENOMEM; one open already plays on.
TEST_F(BoardStreamsTest, DirectOutputsDecideWhich824StreamsOpen) {
    // Set before startBoard, which builds the board from mConfig. From here on, 96000 Hz is the
    // only rate at which PCM_8_24_BIT may open.
    mConfig.directOutputs = {{kFormat824, {96000}}};
    startBoard();
    const std::string path = at(hwproto::kAudioOutPath);
    // Opened under the first table and kept open through the changes below, to show at the end
    // that they affect new opens only.
    StreamClient at96;
    ASSERT_EQ(at96.open(path, track_request(2, 96000, kFormat824, 1920)), 0);
    StreamClient s;
    EXPECT_EQ(s.open(path, track_request(2, 48000, kFormat824, 960)), ENOMEM);
    EXPECT_NE(std::string(s.reply().text).find("no direct output for format 0x4 at 48000 Hz"),
              std::string::npos)
            << s.reply().text;
    EXPECT_EQ(s.open(path, track_request(2, 48000, 1 /*PCM_16_BIT*/, 960)), 0)
            << "other formats are not modelled";
    s.close();

    struct Case {
        const char* line;
        const char* answer;  // the whole answer, or its start for errors
    };
    // The lines run in order on one board, so the table carries over from one to the next. With no
    // argument the line reports the current table; the format name may be in lower case, and a
    // repeated rate is dropped, so 48000,44100,48000 gives 48000,44100. The last line leaves 48000
    // Hz alone on offer, which the opens after the loop rely on.
    const std::vector<Case> cases{
            {"direct-output", "ok PCM_8_24_BIT:96000"},
            {"direct-output pcm_8_24_bit:48000,44100,48000", "ok PCM_8_24_BIT:48000,44100"},
            {"direct-output PCM_8_24_BIT:none", "ok PCM_8_24_BIT:none"},
            {"direct-output PCM_16_BIT:48000", "error: direct outputs are modelled for"},
            {"direct-output PCM_8_24_BIT", "error: usage: FORMAT:RATE"},
            {"direct-output PCM_8_24_BIT:", "error: usage: FORMAT:RATE"},
            {"direct-output PCM_8_24_BIT:48000,", "error: not a rate"},
            {"direct-output PCM_8_24_BIT:-48000", "error: not a rate"},
            {"direct-output PCM_8_24_BIT:48k", "error: not a rate"},
            {"direct-output PCM_8_24_BIT:1000", "error: not a rate"},
            {"direct-output PCM_8_24_BIT:48000 PCM_8_24_BIT:44100", "error: usage: direct-output"},
            {"direct-output PCM_8_24_BIT:48000", "ok PCM_8_24_BIT:48000"},
    };
    for (const auto& c : cases) {
        const std::string answer = mBoard->control(c.line);
        // rfind with position 0 matches only at the start of the string, so it serves as a prefix
        // test. Errors are compared by their beginning, successful answers in full.
        const bool error = std::string(c.answer).rfind("error", 0) == 0;
        if (error) {
            EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.line << " -> " << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.line;
        }
    }
    EXPECT_EQ(s.open(path, track_request(2, 48000, kFormat824, 960)), 0) << "offered from now on";
    // The rate that was allowed at the start is now refused, so a control line replaces the list
    // and does not add to it.
    EXPECT_EQ(StreamClient().open(path, track_request(2, 96000, kFormat824, 1920)), ENOMEM);
    at96.send(hwproto::kStart);
    std::vector<uint8_t> frames(1920 * 8, 0);
    EXPECT_EQ(at96.write(frames.data(), static_cast<uint32_t>(frames.size())),
              static_cast<long>(frames.size()))
            << "the open stream plays on";
}

// Captures `periods` periods, passes them through `transform` (the pipeline's job) and plays
// them on the platform audio output.
struct PassResult {
    OutputStats stats;
    // Frames written to the output; fewer than asked for if a capture read failed.
    uint64_t frames;
    // Frames for which the test itself found both channels equal to Board::rampOutputWord, a count
    // made independently of the board's bitExactFrames.
    uint64_t expectedExact;
};

class PassThroughTest : public BoardStreamsTest {
  protected:
    // Runs capture, transform and output in one thread, a period at a time, and returns the
    // board's figures once everything has been played. It uses EXPECT because gtest's ASSERT
    // macros return without a value and so do not fit a function with a result. The transform is
    // called once per period, in order, so it may count periods.
    PassResult pass(int periods, const std::function<void(std::vector<uint32_t>&)>& transform) {
        PassResult res{};
        StreamClient cap, out;
        // A deep ring, so a test thread that the machine holds up briefly loses nothing.
        EXPECT_EQ(cap.open(captureNode(), captureRequest(16)), 0);
        EXPECT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)),
                  0);
        // The output consumes nothing before the start message; without it the buffer would fill
        // up and the wait for framesPlayed could not succeed.
        out.send(hwproto::kStart);
        std::vector<uint8_t> buf(kPeriod * 8);
        for (int p = 0; p < periods; ++p) {
            if (cap.read(buf.data(), buf.size()) != 0) break;
            std::vector<uint32_t> words(kPeriod * 2);
            for (size_t i = 0; i < words.size(); ++i) words[i] = word(buf, i);
            transform(words);
            for (unsigned f = 0; f < kPeriod; ++f) {
                // The index comes from the left word, masked to 24 bits so that sign extension
                // does not disturb the lookup. Damage in the right channel therefore leaves the
                // index intact and shows up as a mismatch of that one frame.
                int64_t idx = frameOf(words[2 * f] & 0xFFFFFF);
                bool ok = true;
                for (unsigned ch = 0; ch < 2; ++ch)
                    ok = ok && words[2 * f + ch] == Board::rampOutputWord(idx, ch);
                res.expectedExact += ok;
            }
            EXPECT_EQ(out.write(words.data(), words.size() * 4),
                      static_cast<long>(words.size() * 4));
            res.frames += kPeriod;
        }
        // A write returns once the frames are accepted, which is before they are played, so the
        // figures are final only after this wait. The newest stream is the last entry of
        // outputs(), which matters when a test calls pass twice on one board.
        EXPECT_TRUE(waitUntil([&] {
            auto o = mBoard->outputs();
            return !o.empty() && o.back().framesPlayed == res.frames;
        })) << "all frames played";
        // Copied while both clients are still open; they close when the function returns.
        res.stats = mBoard->outputs().back();
        return res;
    }
};

void signExtend(std::vector<uint32_t>& w) {
    // Copies bit 23 into the top byte: 0x00800000 is shifted to 0x80000000 and back to 0xFF800000,
    // while 0x007FFFFF comes out unchanged.
    for (auto& x : w) x = static_cast<uint32_t>(static_cast<int32_t>(x << 8) >> 8);
}

TEST_F(PassThroughTest, CorrectSignExtensionIsBitExact) {
    startBoard();
    PassResult r = pass(20, signExtend);
    EXPECT_EQ(r.stats.framesReceived, r.frames);
    EXPECT_EQ(r.stats.bitExactFrames, r.frames);
    EXPECT_EQ(r.stats.mismatchedFrames, 0u);
    // A capture overrun leaves a real gap in the ramp, which the output rightly sees as a jump.
    // Only without one must the played stream be continuous.
    if (r.stats.captureOverruns == 0) {
        EXPECT_EQ(r.stats.discontinuities, 0u);
    }
    EXPECT_EQ(r.stats.framesWhileMuted, 0u);
    // Each played ramp frame contributes one latency value.
    EXPECT_EQ(r.stats.latency.count, r.frames);
    EXPECT_GT(r.stats.latency.minMs, 0.0) << "played after it was available";
    EXPECT_LE(r.stats.latency.minMs, r.stats.latency.meanMs);
    EXPECT_LE(r.stats.latency.meanMs, r.stats.latency.maxMs);
}

TEST_F(PassThroughTest, LatencyWindowsCoverWhatWasPlayedSinceTheLastTake) {
    startBoard();
    EXPECT_TRUE(mBoard->takeLatencyWindows().empty()) << "no output yet";
    PassResult first = pass(10, signExtend);
    std::vector<LatencyStats> w = mBoard->takeLatencyWindows();
    // The stream has already closed when pass returns, yet its window is still there to be taken.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].count, first.stats.latency.count) << "the first window holds the whole stream";
    EXPECT_DOUBLE_EQ(w[0].minMs, first.stats.latency.minMs);
    EXPECT_DOUBLE_EQ(w[0].maxMs, first.stats.latency.maxMs);
    EXPECT_NEAR(w[0].meanMs, first.stats.latency.meanMs, 1e-6);

    w = mBoard->takeLatencyWindows();
    // The entry for the output remains after the take, but holds no frames; only the window is
    // reset, not the list.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].count, 0u) << "taking a window empties it";
    EXPECT_EQ(mBoard->outputs().back().latency.count, first.stats.latency.count)
            << "the stream's own figures stay";
}

TEST_F(PassThroughTest, CorruptedOrUnextendedSamplesAreMismatches) {
    startBoard();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint32_t>&)> transform;
        bool oneMismatch;
    };
    const std::vector<Case> cases{
            {"one flipped bit",
             [n = 0](std::vector<uint32_t>& w) mutable {
                 signExtend(w);
                 if (n++ == 3) w[101] ^= 0x100;  // frame 50, right channel
             },
             true},
            {"no sign extension", [](std::vector<uint32_t>&) {}, false},
    };
    for (const auto& c : cases) {
        PassResult r = pass(10, c.transform);
        // The board's count must agree with the one made in pass, and exact and mismatched frames
        // together must cover the whole stream.
        EXPECT_EQ(r.stats.bitExactFrames, r.expectedExact) << "case " << c.name;
        EXPECT_EQ(r.stats.mismatchedFrames, r.frames - r.expectedExact) << "case " << c.name;
        if (c.oneMismatch) {
            EXPECT_EQ(r.stats.mismatchedFrames, 1u) << "case " << c.name;
        } else {
            // About half the frames have negative samples.
            EXPECT_GT(r.stats.mismatchedFrames, r.frames / 4) << "case " << c.name;
        }
        if (r.stats.captureOverruns == 0) {
            EXPECT_EQ(r.stats.discontinuities, 0u) << "case " << c.name;
        }
    }
}

// On the position tone the output judges frames by the tone's phase: passed untouched they are
// bit-exact; the board's corruption (one flipped bit) is one frame off the tone and one glitch.
TEST_F(PassThroughTest, TheToneIsJudgedWordForWordAndAFlippedBitIsAGlitch) {
    // Changes the signal before the board is built. The ramp comparison in pass means nothing for
    // this content, so expectedExact is not used in this test.
    mConfig.sources[0].content.kind = ContentKind::kPosition;
    startBoard();
    struct Case {
        const char* name;
        std::function<void(std::vector<uint32_t>&)> transform;
        // The frames expected off the tone and the glitches expected from them; both are 0 for
        // untouched data.
        uint64_t between, glitches;
    };
    const std::vector<Case> cases{
            {"untouched", signExtend, 0, 0},
            {"one flipped bit",
             [n = 0](std::vector<uint32_t>& w) mutable {
                 signExtend(w);
                 // Again the fourth period, but word 100 is 2 * 50, the left sample.
                 if (n++ == 3) w[100] ^= 0x100;  // frame 50, left channel
             },
             1, 1},
    };
    for (const auto& c : cases) {
        PassResult r = pass(10, c.transform);
        EXPECT_TRUE(r.stats.positionTone) << "case " << c.name;
        // With 1 damaged frame, betweenFrames takes exactly the one that bitExactFrames loses.
        // Mismatches stay at 0, because on the tone a deviating frame is counted as between and
        // not as mismatched.
        EXPECT_EQ(r.stats.bitExactFrames, r.frames - c.between) << "case " << c.name;
        EXPECT_EQ(r.stats.betweenFrames, c.between) << "case " << c.name;
        EXPECT_EQ(r.stats.mismatchedFrames, 0u) << "case " << c.name;
        EXPECT_EQ(r.stats.glitches, c.glitches) << "case " << c.name;
        if (r.stats.captureOverruns == 0) {
            EXPECT_EQ(r.stats.discontinuities, 0u) << "case " << c.name;
        }
        EXPECT_EQ(r.stats.latency.count, r.frames) << "case " << c.name;
    }
}

TEST_F(PassThroughTest, FramesPlayedWhileMutedAreCounted) {
    startBoard();
    ASSERT_EQ(writeCommand(muteCommand(1)), 0);
    // The command takes effect some time after the write returns. Playing before the board reports
    // the mute could leave the first frames uncounted, and the test expects the whole stream to
    // count.
    ASSERT_TRUE(waitUntil([&] { return mBoard->muted(); }));
    PassResult r = pass(5, signExtend);
    EXPECT_EQ(r.stats.framesWhileMuted, r.frames);
}

TEST_F(BoardStreamsTest, PlaybackStateRisesWhileOutputPlaysAndFallsAfterTheHold) {
    // The hold must be in the config before the board starts. 300 ms is long enough to tell it
    // from an immediate fall.
    mConfig.playbackHoldMs = 300;
    startBoard();
    // One descriptor stays open for the whole test; readState reads from offset 0, so it sees the
    // current value without reopening the file.
    int fd = open(statePath("playback_state").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readState(fd), 0);
    StreamClient out;
    ASSERT_EQ(out.open(at(pcm_node(0, 0, false)),
                       pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 960, 4)),
              0);
    std::vector<uint32_t> silence(960 * 2, 0);
    // Feeds silence until the state rises, ten blocks at most. A block is 960 frames of 8 bytes,
    // 7680 bytes or 20 ms, so this is about 200 ms of sound; the wait below covers a state that
    // rises only after the last block.
    for (int i = 0; i < 10 && readState(fd) == 0; ++i)
        ASSERT_EQ(out.write(silence.data(), silence.size() * 4), 7680);
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 1; })) << "1 while fed";
    out.close();
    auto closed = Clock::now();
    // Polled at 1 ms, so the moment of the fall is known closely enough to compare with the hold.
    ASSERT_TRUE(waitUntil([&] { return readState(fd) == 0; }, 5000ms, 1ms));
    if (!relaxedTiming()) {
        // The limit is 100 ms below the configured hold, so the check does not depend on reading
        // the clock exactly when playback ended.
        EXPECT_GE(Clock::now() - closed, 200ms) << "held after the stream ended";
    }
    close(fd);
}

TEST_F(BoardStreamsTest, OutputWritesArePacedByConsumption) {
    startBoard();
    StreamClient out;
    ASSERT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)), 0);
    EXPECT_EQ(out.reply().periodSize, 960u);
    out.send(hwproto::kStart);
    // Half of the 960-frame buffer: 480 frames, 3840 bytes, 10 ms at 48000 Hz.
    std::vector<uint32_t> block(480 * 2, 0);
    auto t0 = Clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(out.write(block.data(), block.size() * 4), 3840);
    // 30 blocks of 10 ms; the 20 ms buffer takes the last two at once.
    EXPECT_GE(Clock::now() - t0, 270ms);
    // A stop answers at once, and the track drains what it holds.
    out.send(hwproto::kStop);
    // 14400 frames, the full amount written, shows that the stop did not discard the rest of the
    // buffer.
    EXPECT_TRUE(waitUntil([&] { return mBoard->outputs().back().framesPlayed == 30 * 480; }));
}

// On a device the frames are in the sink's buffer as soon as write() copies them; here a thread
// of the board must read them first. A write sent before the buffer ran dry plays on however late
// that thread comes; one sent after it is an underrun all the same.
TEST_F(BoardStreamsTest, AWriteSentInTimePlaysOnThoughTheOutputThreadIsLate) {
    startBoard();
    StreamClient out;
    // 200 ms of buffer: the board's thread may wake anywhere within 100 ms of when it is due.
    constexpr uint32_t kFrames = 9600;
    ASSERT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, kFrames)),
              0);
    // The timings below count on exactly 200 ms of buffer, so a different size granted by the
    // board would make them meaningless.
    ASSERT_EQ(kFrames, out.reply().periodSize);
    std::vector<uint32_t> block(kFrames * 2, 0);
    const uint32_t bytes = kFrames * 8;
    auto underruns = [&] { return mBoard->outputs().back().underruns; };
    auto played = [&] { return mBoard->outputs().back().framesPlayed; };

    out.send(hwproto::kStart);
    ASSERT_EQ(out.write(block.data(), bytes), bytes);
    // Sent at once, read only after the buffer ran dry at 200 ms.
    mBoard->delayOutputThread(300);
    ASSERT_EQ(out.write(block.data(), bytes), bytes);
    out.send(hwproto::kStop);  // drains: running out at the end is no underrun
    // Both blocks, 19200 frames, must be through before the underruns are read and the second half
    // starts.
    ASSERT_TRUE(waitUntil([&] { return played() == 2 * kFrames; }));
    EXPECT_EQ(0u, underruns());

    // Taken before the start message, so it is a lower bound for when playback began. The same
    // stream is started again and its counters run on, hence 4 * kFrames and a total of 1 underrun
    // below.
    const int64_t startNs = hwproto::monotonicNs();
    out.send(hwproto::kStart);
    ASSERT_EQ(out.write(block.data(), bytes), bytes);
    mBoard->delayOutputThread(300);
    std::this_thread::sleep_for(250ms);  // dry at 200 ms, whenever the thread looks
    // Taken before the late write is sent, by which time the buffer has been empty for about 50
    // ms. This makes it an upper bound for the moment it ran dry.
    const int64_t lateWriteNs = hwproto::monotonicNs();
    ASSERT_EQ(out.write(block.data(), bytes), bytes);
    out.send(hwproto::kStop);
    ASSERT_TRUE(waitUntil([&] { return played() == 4 * kFrames; }));
    EXPECT_EQ(1u, underruns());
    // Its time is when the buffer ran dry, not when the late thread found it dry.
    const std::vector<int64_t> at = mBoard->outputs().back().underrunNs;
    ASSERT_EQ(1u, at.size());
    // One full buffer lasts 9600 / 48000 s, or 200000000 ns, so it cannot be empty sooner than
    // that after the start.
    EXPECT_GE(at[0], startNs + 200000000);
    EXPECT_LE(at[0], lateWriteNs);
}

// What the audio output's answers say of its buffer may only undercount the room it has later:
// a client counts on it to write without waiting for answers.
TEST_F(BoardStreamsTest, AudioOutPositionsNeverOvercountTheRoom) {
    // Lets the output run slightly faster than nominal: 48000 * 1.00025 is 48012 frames per
    // second. A client that reckoned with 48000 would misjudge the room, so the answer must carry
    // the real rate.
    mConfig.audioOutPpm = 250;
    startBoard();
    StreamClient pcm;
    ASSERT_EQ(pcm.open(at(pcm_node(0, 0, false)),
                       pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 480, 4)),
              0);
    EXPECT_NE(0u, pcm.reply().flags & hwproto::kReplyPositions) << "the card reports its buffer";
    StreamClient out;
    ASSERT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)), 0);
    EXPECT_NE(0u, out.reply().flags & hwproto::kReplyPositions);
    // 240 frames of 8 bytes are 1920 bytes or 5 ms, a quarter of the buffer.
    std::vector<uint32_t> block(240 * 2, 0);
    const uint32_t blockBytes = static_cast<uint32_t>(block.size() * 4);
    ASSERT_EQ(out.write(block.data(), blockBytes), blockBytes);
    // Before the start the position must show exactly what was written.
    EXPECT_EQ(blockBytes, out.position().bufferedBytes) << "nothing plays before the start";
    EXPECT_EQ(0u, out.position().playing);
    out.send(hwproto::kStart);
    ASSERT_EQ(out.write(block.data(), blockBytes), blockBytes);
    EXPECT_EQ(1u, out.position().playing);
    EXPECT_DOUBLE_EQ(48000 * (1 + 250e-6), out.position().framesPerSecond);
    for (int i = 0; i < 40; ++i) {
        const hwproto::OutputPosition before = out.position();
        // Pauses from 1 to 7 ms lie on both sides of the 5 ms block length, so the buffer
        // sometimes fills and sometimes drains between writes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 7));
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        // The frames a client may count as played since the last answer, rounded down and less
        // one. After 5 ms at 48012 frames per second that is floor(240.06) - 1 = 239.
        const double frames = std::floor((now - before.timeNs) * before.framesPerSecond / 1e9) - 1;
        // What the client must assume is still buffered, not below zero. With 3840 bytes before
        // and 239 frames played, 3840 - 1912 = 1928 bytes are left.
        const int64_t left =
                std::max<int64_t>(0, static_cast<int64_t>(before.bufferedBytes) -
                                             static_cast<int64_t>(std::max(0.0, frames) * 8));
        ASSERT_EQ(out.write(block.data(), blockBytes), blockBytes);
        const hwproto::OutputPosition after = out.position();
        // The time in the new answer must not lie before the write was sent, or the next round
        // would count the same playing time twice.
        EXPECT_GE(after.timeNs, now) << "write " << i;
        // In the example the new answer may report at most 1928 + 1920 = 3848 bytes. More would
        // mean that the client had counted on room that was not there.
        EXPECT_LE(after.bufferedBytes, left + blockBytes) << "write " << i;
        EXPECT_LE(after.bufferedBytes, 960u * 8) << "write " << i;
    }
}

TEST_F(BoardStreamsTest, RecordsWhatTheOutputReceivesBitExactly) {
    recordOutputs();
    startBoard();
    std::vector<uint32_t> words(960 * 2);
    // Each of the 1920 words is different and has the form of a sign-extended negative 24-bit
    // sample, so a lost, swapped or masked word changes the recording.
    for (size_t i = 0; i < words.size(); ++i) words[i] = 0xFF800000u + static_cast<uint32_t>(i);
    {
        StreamClient out;
        ASSERT_EQ(out.open(at(pcm_node(0, 0, false)),
                           pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 960, 4)),
                  0);
        ASSERT_EQ(out.write(words.data(), words.size() * 4), 7680);
    }
    // The client closes at the end of the block above, and the board notices later. The file is
    // read only once the stream is marked closed, when its recording is expected to be complete.
    ASSERT_TRUE(waitUntil([&] { return !mBoard->outputs().back().open; }));
    std::string file = mBoard->outputs().back().wavPath;
    ASSERT_FALSE(file.empty());
    std::ifstream f(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A 44-byte WAV header and 1920 words of 4 bytes make 7724 bytes, so nothing may be added
    // before or after the samples.
    ASSERT_EQ(bytes.size(), 44 + words.size() * 4);
    EXPECT_EQ(memcmp(bytes.data() + 44, words.data(), words.size() * 4), 0);
    EXPECT_EQ(memcmp(bytes.data(), "RIFF", 4), 0);
}

TEST_F(BoardStreamsTest, GarbageOnEverySocketIsRefusedAndTheBoardKeepsServing) {
    startBoard();
    struct Node {
        const char* name;
        // The name also serves at the end of the test as the prefix by which the lines of
        // badInput() are assigned to a node, so it must match the board's own wording.
        std::string path;
        hwproto::OpenRequest good;
    };
    const std::vector<Node> nodes{
            {"capture", captureNode(), captureRequest()},
            {"playback", at(pcm_node(0, 0, false)),
             pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 960, 4)},
            {"audio_out", at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)},
    };
    struct Bad {
        const char* name;
        // Spoils one thing in a copy of a valid request, so the error can come only from that
        // change.
        std::function<void(hwproto::OpenRequest&)> spoil;
        int error;
    };
    const std::vector<Bad> bads{
            {"bad magic", [](hwproto::OpenRequest& r) { r.magic = 0x12345678; }, EPROTO},
            {"bad version", [](hwproto::OpenRequest& r) { r.version = 99; }, EPROTO},
            {"0 channels", [](hwproto::OpenRequest& r) { r.channels = 0; }, EINVAL},
            {"rate 0", [](hwproto::OpenRequest& r) { r.rate = 0; }, EINVAL},
            {"unknown format", [](hwproto::OpenRequest& r) { r.format = 77; }, EINVAL},
            {"wrong kind", [](hwproto::OpenRequest& r) { r.kind = (r.kind + 1) % 3; }, EINVAL},
    };
    for (const auto& n : nodes) {
        for (const auto& b : bads) {
            hwproto::OpenRequest r = n.good;
            b.spoil(r);
            StreamClient c;
            EXPECT_EQ(c.open(n.path, r), b.error) << n.name << ": " << b.name;
        }
        // Truncated open request, then gone.
        int fd = hwproto::connectUnix(n.path);
        ASSERT_GE(fd, 0);
        // Ten bytes are less than a whole request, so the board is left waiting for the rest when
        // the connection closes.
        hwproto::writeFull(fd, &n.good, 10);
        close(fd);
        // Random bytes after an accepted open close that stream.
        StreamClient c;
        ASSERT_EQ(c.open(n.path, n.good), 0) << n.name;
        const char junk[16] = "\xde\xad\xbe\xef garbage!!";
        hwproto::writeFull(c.fd(), junk, sizeof(junk));
        char b;
        // A read result of 0 is the end of the stream. The call blocks until the board hangs up,
        // which also makes sure the junk has been dealt with before the client closes.
        EXPECT_EQ(read(c.fd(), &b, 1), 0) << n.name << ": the board closes the stream";
        c.close();
        // A client vanishing in the middle of a message.
        ASSERT_EQ(c.open(n.path, n.good), 0) << n.name;
        // The header announces 7680 bytes, 960 frames, but only 8 follow before the close. On the
        // capture node, where a client reads, the message is a read request.
        hwproto::MsgHeader h{n.good.kind == hwproto::kPcmCapture ? hwproto::kRead : hwproto::kWrite,
                             7680, 0, 0};
        hwproto::writeFull(c.fd(), &h, sizeof(h));
        hwproto::writeFull(c.fd(), junk, 8);
        c.close();
        // And still serving.
        EXPECT_TRUE(waitUntil([&] { return c.open(n.path, n.good) == 0; })) << n.name;
        c.close();
    }
    for (const auto& n : nodes) {
        auto count = [&] {
            size_t k = 0;
            // Adds 1 for a line that begins with the node's name.
            for (const auto& l : mBoard->badInput()) k += l.rfind(n.name, 0) == 0;
            return k;
        };
        // Six spoiled requests plus the truncated open, the junk and the message cut short make at
        // least 9 lines. They are waited for because the board may report a vanished client only
        // after the test has moved on.
        EXPECT_TRUE(waitUntil([&] { return count() >= bads.size() + 3; }))
                << n.name << ": a report line for each bad request, " << count() << " seen";
    }
}

}  // namespace
}  // namespace quenvar::board::testing

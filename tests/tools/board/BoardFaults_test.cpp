// Fault injection (dropped streams, failing reads and writes, a corrupted frame), the order of
// driver commands against stream requests, and a board restarted on the same root.

#include <signal.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "StreamsFixture.h"

namespace quenvar::board {
namespace {

using namespace std::chrono_literals;
using quenvar::testing::waitUntil;

// Makes stream faults happen on purpose and checks what a client sees and what the board records.
// A test opens StreamClients on a running board, arms a fault through mBoard or a control line,
// then issues requests one by one, so that the fault meets a known request. Results come from the
// request's return value, from mBoard's output records and from the report, where eventsOf counts
// how often a text occurs. The last two tests check that FIFO commands take effect before a later
// write and that descriptors stay usable across a restart.
class BoardFaultsTest : public StreamsFixture {
  protected:
    // A deep ring, so a test thread held up by the machine loses nothing.
    hwproto::OpenRequest captureRequest() const { return StreamsFixture::captureRequest(16); }
    size_t eventsOf(const std::string& needle) const {
        std::string report = mBoard->reportJson();
        size_t n = 0;
        for (size_t p = report.find(needle); p != std::string::npos; p = report.find(needle, p + 1))
            ++n;
        return n;
    }
};

// One way to open a stream: the node as the fault calls name it, its path below the root, and the
// request to send there. All three must describe the same device.
struct NodeCase {
    const char* name;
    Node node;
    std::string rel;
    hwproto::OpenRequest request;
};

std::vector<NodeCase> nodeCases() {
    return {
            {"capture", Node::kCapture, pcm_node(2, 0, true),
             pcm_request(hwproto::kPcmCapture, 2, 0, 2, 48000, kS24, kPeriod, 16)},
            {"playback", Node::kPlayback, pcm_node(0, 0, false),
             pcm_request(hwproto::kPcmPlayback, 0, 0, 2, 48000, kS24, 960, 4)},
            {"audio_out", Node::kAudioOut, hwproto::kAudioOutPath,
             track_request(2, 48000, kFormat824, 960)},
    };
}

// One request on an open stream: a period read, or a write of 480 frames. 0 when it succeeded.
int request(StreamClient& c, Node node) {
    std::vector<uint8_t> buf(kPeriod * 8);
    if (node == Node::kCapture) return c.read(buf.data(), buf.size());
    long n = c.write(buf.data(), buf.size());
    // A short write, zero included, is turned into -EIO; a negative result is passed on.
    return n == static_cast<long>(buf.size()) ? 0 : static_cast<int>(n < 0 ? n : -EIO);
}

TEST_F(BoardFaultsTest, FailNextFailsThatManyRequestsAndTheStreamGoesOn) {
    startBoard();
    for (const auto& c : nodeCases()) {
        StreamClient s;
        ASSERT_EQ(s.open(at(c.rel), c.request), 0) << c.name;
        if (c.node == Node::kAudioOut) s.send(hwproto::kStart);
        // A good request comes first, so that the failures below come from failNext and not from
        // the open.
        ASSERT_EQ(request(s, c.node), 0) << c.name;
        ASSERT_EQ(mBoard->failNext(c.node, 3), 0);
        // A capture read reports the board's status; a write answers its negative.
        const int failed = c.node == Node::kCapture ? EIO : -EIO;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(request(s, c.node), failed) << c.name << " #" << i;
        EXPECT_EQ(request(s, c.node), 0) << c.name << ": only three fail";
        EXPECT_EQ(request(s, c.node), 0) << c.name;
    }
    // Three nodes with three failures each; the requests before and after must add none.
    EXPECT_EQ(eventsOf("\"io_failed\""), 9u);
    EXPECT_EQ(mBoard->failNext(Node::kCapture, -1), -EINVAL);
}

TEST_F(BoardFaultsTest, FailedCaptureReadsLoseNoFrame) {
    startBoard();
    StreamClient s;
    ASSERT_EQ(s.open(captureNode(), captureRequest()), 0);
    std::vector<uint8_t> buf(kPeriod * 8);
    ASSERT_EQ(s.read(buf.data(), buf.size()), 0);
    // Word 2 * 479 = 958 is the first channel of the period's last frame.
    int64_t last = frameOf(word(buf, 2 * (kPeriod - 1)));
    ASSERT_EQ(mBoard->failNext(Node::kCapture, 2), 0);
    EXPECT_EQ(s.read(buf.data(), buf.size()), EIO);
    EXPECT_EQ(s.read(buf.data(), buf.size()), EIO);
    ASSERT_EQ(s.read(buf.data(), buf.size()), 0);
    // After an overrun frames are missing for another reason, so continuity is judged only without
    // one. The modulo covers the ramp's wrap from its last frame to 0.
    if (s.overruns() == 0) {
        EXPECT_EQ(frameOf(word(buf, 0)), (last + 1) % Board::kRampFrames)
                << "a failed read takes nothing from the ring";
    }
}

TEST_F(BoardFaultsTest, DropClosesTheLiveStreamsOfThatNodeOnly) {
    startBoard();
    StreamClient cap, out;
    ASSERT_EQ(cap.open(captureNode(), captureRequest()), 0);
    ASSERT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)), 0);
    out.send(hwproto::kStart);
    ASSERT_EQ(request(out, Node::kAudioOut), 0);
    EXPECT_EQ(mBoard->control("drop audio_out"), "ok dropped=1");
    EXPECT_EQ(request(out, Node::kAudioOut), -EPIPE) << "the client sees the connection gone";
    EXPECT_EQ(request(cap, Node::kCapture), 0) << "the capture stream is left alone";
    // The client can see the break before the board has closed its record, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return !mBoard->outputs().back().open; }));
    EXPECT_EQ(eventsOf("\"reason\":\"dropped\""), 1u);
    EXPECT_TRUE(mBoard->badInput().empty()) << "a drop is no bad input";

    StreamClient again;
    ASSERT_EQ(again.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)), 0)
            << "a new stream opens at once";
    again.send(hwproto::kStart);
    EXPECT_EQ(request(again, Node::kAudioOut), 0);
    EXPECT_EQ(mBoard->dropStreams(Node::kPlayback), 0) << "nothing open there";

    // The capture stream can be dropped too.
    EXPECT_EQ(mBoard->dropStreams(Node::kCapture), 1);
    EXPECT_EQ(request(cap, Node::kCapture), -EPIPE);
}

TEST_F(BoardFaultsTest, CorruptFlipsOneBitOfTheMarkedFrame) {
    startBoard();
    StreamClient s;
    ASSERT_EQ(s.open(captureNode(), captureRequest()), 0);
    std::vector<uint8_t> buf(kPeriod * 8);
    ASSERT_EQ(s.read(buf.data(), buf.size()), 0);
    int64_t marked = mBoard->corruptFrame(0, 2 * kPeriod);
    ASSERT_GE(marked, 0);
    // The ramp repeats, so the marked frame is known in the data only by its number modulo
    // kRampFrames.
    const int64_t want = marked % Board::kRampFrames;
    int mismatches = 0;
    bool seen = false;
    // Reading stops after the period that holds the marked frame, or after 20 periods, 9600
    // frames, if it never comes.
    for (int p = 0; p < 20 && !seen; ++p) {
        ASSERT_EQ(s.read(buf.data(), buf.size()), 0);
        int64_t first = frameOf(word(buf, 0));
        for (unsigned f = 0; f < kPeriod; ++f) {
            // Only the first frame's number is read from the data; the others are counted on from
            // it, so a frame lost inside the period shows as a mismatch.
            int64_t idx = (first + f) % Board::kRampFrames;
            for (unsigned ch = 0; ch < 2; ++ch) {
                uint32_t got = word(buf, 2 * f + ch);
                uint32_t clean = Board::rampCaptureWord(idx, ch);
                if (got == clean) continue;
                ++mismatches;
                EXPECT_EQ(idx, want);
                EXPECT_EQ(ch, 0u);
                EXPECT_EQ(got ^ clean, 0x100u);
            }
            // Set by the position alone, so a marked frame that came through unaltered leaves
            // mismatches at 0 and fails below.
            seen = seen || idx == want;
        }
    }
    EXPECT_TRUE(seen) << "the marked frame was delivered";
    EXPECT_EQ(mismatches, 1);
    EXPECT_EQ(mBoard->corruptFrame(kSourceCount, 10), -EINVAL);
}

TEST_F(BoardFaultsTest, ControlLinesOfTheFaults) {
    startBoard();
    struct Case {
        const char* line;
        const char* answerPrefix;
    };
    // A count of 0 is valid, a negative one is not, and dropping on a node with no stream is still
    // ok. The 2 failures armed for capture stay pending, as no stream reads here, and the state
    // shows them.
    const std::vector<Case> cases{
            {"fail capture 2", "ok"},
            {"fail audio_out 0", "ok"},
            {"fail speaker 2", "error: usage: fail"},
            {"fail capture -1", "error: usage: fail"},
            {"drop playback", "ok dropped=0"},
            {"drop", "error: usage: drop"},
            {"corrupt 0 480", "ok frame="},
            {"corrupt 9 480", "error: usage: corrupt"},
            {"corrupt 0 -5", "error: usage: corrupt"},
    };
    for (const auto& c : cases) {
        std::string answer = mBoard->control(c.line);
        EXPECT_EQ(answer.rfind(c.answerPrefix, 0), 0u) << c.line << " -> " << answer;
    }
    EXPECT_NE(mBoard->stateJson().find("\"fail_io\":{\"capture\":2"), std::string::npos);
}

// A command written to the FIFO before a stream request is applied before the request is
// served: frames written right after a mute command are counted as muted, all of them.
TEST_F(BoardFaultsTest, CommandsWrittenBeforeAWriteApplyToIt) {
    startBoard();
    StreamClient out;
    ASSERT_EQ(out.open(at(hwproto::kAudioOutPath), track_request(2, 48000, kFormat824, 960)), 0);
    out.send(hwproto::kStart);
    uint64_t total = 0, muted = 0;
    for (int i = 0; i < 8; ++i) {
        // Even turns mute, so 4 of the 8 writes, 1920 of 3840 frames, must count as muted.
        bool mute = i % 2 == 0;
        ASSERT_EQ(writeCommand(muteCommand(mute ? 1 : 0)), 0);
        ASSERT_EQ(request(out, Node::kAudioOut), 0);
        total += kPeriod;
        muted += mute ? kPeriod : 0;
        // Played out before the next command.
        ASSERT_TRUE(waitUntil([&] { return mBoard->outputs().back().framesPlayed == total; }));
    }
    EXPECT_EQ(mBoard->outputs().back().framesWhileMuted, muted);
}

#ifdef QUENVAR_BOARD_BIN
// Starts the program on the root and waits until it answers on its control socket.
pid_t spawnBoard(const std::string& root) {
    return quenvar::testing::spawn({QUENVAR_BOARD_BIN, "--root", root}, "/dev/null", "/dev/null");
}
#endif

// The service keeps the state files and the command FIFO open across a board's restart; a new
// board on the same root serves those same files.
TEST_F(BoardFaultsTest, ANewBoardServesTheRootOfOneStoppedOrKilled) {
    enum class End { kStopped, kStoppedSameObject, kKilled };
    struct Case {
        const char* name;
        End end;
    };
    std::vector<Case> cases{{"stopped", End::kStopped},
                            {"stopped, started again", End::kStoppedSameObject}};
#ifdef QUENVAR_BOARD_BIN
    cases.push_back({"killed", End::kKilled});
#endif
    for (const auto& c : cases) {
        pid_t pid = -1;
        if (c.end == End::kKilled) {
#ifdef QUENVAR_BOARD_BIN
            pid = spawnBoard(mRoot.path());
            ASSERT_GT(pid, 0);
            // The board runs in its own process, so an answer that begins with a brace tells that
            // it is up. An empty answer reads as NUL at index 0 and the poll goes on.
            ASSERT_TRUE(waitUntil([&] { return control_request(mRoot.path(), "state")[0] == '{'; }))
                    << c.name;
#endif
        } else {
            startBoard();
        }
        // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO while it has no reader, so
        // the board must be serving by now.
        int fifo = open(at("/proc/tevra_driver").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fifo, 0) << c.name;
        int state = open(statePath("source_in_state").c_str(), O_RDONLY);
        ASSERT_GE(state, 0) << c.name;
        // From the second row on, the row before ended on source 3 on this same root, so a
        // starting board has to put 0 back.
        EXPECT_EQ(readState(state), 0) << c.name;

        if (c.end == End::kKilled) {
            kill(pid, SIGKILL);
            int status = 0;
            // SIGKILL leaves the board no chance to tidy up; waiting for the process makes sure it
            // is gone before another board takes the root.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        } else {
            mBoard->stop();
        }
        if (c.end == End::kStoppedSameObject) {
            ASSERT_EQ(mBoard->start(), 0) << mBoard->error();
        } else {
            startBoard();
        }

        const std::string set = sourceCommand(3);
        // Sent through the old descriptor, the command arrives only if the new board reads the
        // same FIFO; one made anew under that path would never get it.
        ASSERT_EQ(write(fifo, set.data(), set.size()), static_cast<ssize_t>(set.size())) << c.name;
        EXPECT_TRUE(waitUntil([&] { return readState(state) == 3; }))
                << c.name << ": the descriptors opened before the restart still work";
        StreamClient cap;
        EXPECT_EQ(cap.open(captureNode(), captureRequest()), 0) << c.name;
        close(fifo);
        close(state);
        stopBoard();
    }
}

}  // namespace
}  // namespace quenvar::board

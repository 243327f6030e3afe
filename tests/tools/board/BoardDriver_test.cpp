// The board driver's files, the card ids, the property file and the control socket.

#include <fcntl.h>
#include <sys/stat.h>
#include <testing/BoardFixture.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tools/board/BoardClient.h"

namespace quenvar::board::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenvar::testing::BoardFixture;
using quenvar::testing::relaxedTiming;
using quenvar::testing::waitUntil;

// Runs a board on a root folder and checks it from outside, as a reader of its files, a writer to
// its FIFO or a client of its sockets. Settings go into mConfig before startBoard; after that,
// commands enter through the FIFO, the control socket or calls on mBoard, and their effect is read
// back from the state files, from mBoard and from the JSON report. The board acts in its own time,
// so effects that may lag are polled with waitUntil, and order is judged by where events stand in
// the report. slurp gives an empty string for a file that cannot be opened.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class BoardDriverTest : public BoardFixture {};

TEST_F(BoardDriverTest, ServesCardIdsPropertyAndInitialState) {
    startBoard();
    EXPECT_EQ(slurp(at("/proc/asound/card0/id")), "rockchiphdmi\n");
    EXPECT_EQ(slurp(at("/proc/asound/card1/id")), "rockchipspdif\n");
    EXPECT_EQ(slurp(at("/proc/asound/card2/id")), "rockchiptevradu\n");
    EXPECT_NE(access(at("/proc/asound/card3/id").c_str(), F_OK), 0);
    EXPECT_NE(slurp(at("/system/build.prop")).find("ro.tevra.feature.quenvar=1\n"),
              std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(at("/proc/tevra_driver").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(slurp(statePath("source_in_state")), "0\n");
    EXPECT_EQ(slurp(statePath("playback_state")), "0\n");
    EXPECT_EQ(slurp(statePath("audio_state")), "1\n") << "source 0 has a signal by default";
    EXPECT_EQ(access(at("/dev/snd/pcmC2D0c").c_str(), F_OK), 0);
    EXPECT_EQ(access(at("/dev/snd/pcmC0D0p").c_str(), F_OK), 0);
    EXPECT_EQ(access(at(hwproto::kAudioOutPath).c_str(), F_OK), 0);
}

TEST_F(BoardDriverTest, CommandsAreReflectedInStateAndReportWithTheirBytes) {
    mConfig.sourceSwitchDelayMs = 0;
    startBoard();
    struct Case {
        const char* name;
        std::string bytes;
        const char* kind;
        bool applied;
        int source;  // expected source_in_state afterwards
        bool muted;  // expected mute state afterwards
    };
    // Each row starts from the state the row before left, so a refused command must keep both
    // source and mute: source 6 leaves source 5 and muted. The explicit length 6 keeps the NUL
    // after HELLO, which a string built from the literal alone would lose.
    const std::vector<Case> cases{
            {"switch to 3", sourceCommand(3), "SET_SOURCE_IN", true, 3, false},
            {"mute", muteCommand(1), "CS_MUTE", true, 3, true},
            {"switch to 5", sourceCommand(5), "SET_SOURCE_IN", true, 5, true},
            {"source 6 does not exist", sourceCommand(6), "SET_SOURCE_IN", false, 5, true},
            {"negative source", sourceCommand(-1), "SET_SOURCE_IN", false, 5, true},
            {"unmute", muteCommand(0), "CS_MUTE", true, 5, false},
            {"mute 7 means nothing", muteCommand(7), "CS_MUTE", false, 5, false},
            {"unknown", std::string("HELLO\0", 6), "unknown", false, 5, false},
            {"switch to 0", sourceCommand(0), "SET_SOURCE_IN", true, 0, false},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(writeCommand(c.bytes), 0) << "case " << c.name;
        ++n;
        // The FIFO is read by the board in its own time; once the count is n, the last entry is
        // this row's command.
        ASSERT_TRUE(waitUntil([&] { return mBoard->commands().size() == n; })) << "case " << c.name;
        Command got = mBoard->commands().back();
        EXPECT_EQ(got.bytes, c.bytes) << "case " << c.name << ": bytes exactly as written";
        EXPECT_EQ(got.kind, c.kind) << "case " << c.name;
        EXPECT_EQ(got.applied, c.applied) << "case " << c.name;
        EXPECT_TRUE(waitUntil([&] { return readState("source_in_state") == c.source; }))
                << "case " << c.name;
        EXPECT_EQ(mBoard->muted(), c.muted) << "case " << c.name;
    }
    std::string report = mBoard->reportJson();
    // The 32-byte mute command: "CS_MUTE 1" and 23 NUL bytes.
    std::string muteHex = "43535f4d5554452031" + std::string(46, '0');
    EXPECT_NE(report.find("\"bytes_hex\":\"" + muteHex + "\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"length\":32"), std::string::npos);
    EXPECT_NE(report.find("\"bytes_hex\":\"5345545f534f555243455f494e203300\""), std::string::npos)
            << "SET_SOURCE_IN 3 with its NUL";
    EXPECT_NE(report.find("\"type\":\"mute\",\"muted\":true"), std::string::npos);
    EXPECT_NE(report.find("\"kind\":\"unknown\",\"text\":\"HELLO\""), std::string::npos);
}

TEST_F(BoardDriverTest, BackToBackCommandsAreToldApartByContent) {
    mConfig.sourceSwitchDelayMs = 0;
    startBoard();
    // One write carrying two commands, as a FIFO may deliver two writes in one read.
    ASSERT_EQ(writeCommand(muteCommand(1) + sourceCommand(4)), 0);
    ASSERT_TRUE(waitUntil([&] { return mBoard->commands().size() == 2; }));
    auto cmds = mBoard->commands();
    // The 23 NUL bytes that pad the mute stay with it; the split comes only where the next
    // command's text begins.
    EXPECT_EQ(cmds[0].bytes, muteCommand(1));
    EXPECT_EQ(cmds[1].bytes, sourceCommand(4));
    EXPECT_TRUE(waitUntil([&] { return readState("source_in_state") == 4; }));
    EXPECT_TRUE(mBoard->muted());
}

TEST_F(BoardDriverTest, SourceSwitchShowsOnlyAfterItsDelay) {
    mConfig.sourceSwitchDelayMs = 500;
    startBoard();
    int fd = open(statePath("source_in_state").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Taken before the write, so the measured time can be longer than the board's delay but not
    // shorter.
    auto sent = Clock::now();
    ASSERT_EQ(writeCommand(sourceCommand(2)), 0);
    // A slow run may get here after the 500 ms are over and rightly read 2.
    if (!relaxedTiming()) {
        EXPECT_EQ(readState(fd), 0) << "not yet switched";
    }
    ASSERT_TRUE(waitUntil([&] { return readState(fd) == 2; }, 5000ms, 1ms));
    auto elapsed = Clock::now() - sent;
    EXPECT_GE(elapsed, 500ms) << "the switch may never show early";
    EXPECT_EQ(mBoard->activeSource(), 2);
    close(fd);
}

TEST_F(BoardDriverTest, StateFilesAreRewrittenInPlaceAndNeverReadEmptyOrTorn) {
    mConfig.sourceSwitchDelayMs = 0;
    mConfig.acceptAnySource = true;  // values of different lengths
    startBoard();
    std::string p = statePath("source_in_state");
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat before;
    ASSERT_EQ(fstat(fd, &before), 0);
    // The values the loop below sends. A mix of two of them, such as 1567 from 10 half written
    // over 4567, is not in the set.
    const std::set<int> valid{0, 5, 10, 123, 4567};
    // A rewrite of more than one byte can tear under a concurrent read (the kernel copies the
    // page without a lock against readers), which the real sysfs never shows; the service's own
    // values are one digit, a single byte. So a read must never be empty, and never torn while the
    // values on both sides of the change are one digit long.
    std::atomic<bool> oneDigit{true};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0}, multiByteTears{0};
    std::thread reader([&] {
        while (!done) {
            char buf[11] = {};
            // The flag is looked at before and after the read; a change to or from a longer value
            // in between excuses a torn result.
            bool singleByte = oneDigit;
            ssize_t n = pread(fd, buf, 10, 0);
            singleByte = singleByte && oneDigit;
            // An empty or failed read counts as bad whatever the lengths; an unknown number does
            // so only while both values have one digit.
            if (n <= 0 || (!valid.count(atoi(buf)) && singleByte)) {
                if (bad++ < 5) fprintf(stderr, "bad read %zd '%s'\n", n, buf);
            } else if (!valid.count(atoi(buf))) {
                ++multiByteTears;
            }
            ++reads;
        }
    });
    int sent = 0;
    int previous = 0;
    for (int round = 0; round < 50; ++round) {
        // Of the seven steps, 0 to 5 (twice) and 5 to 0 stay at one digit; the others have a
        // longer value on at least one side. Each round ends on 0, which the next round and the
        // final check of the file rely on.
        for (int v : {5, 4567, 10, 123, 0, 5, 0}) {
            // Set before the command goes out, so the reader knows of a longer value before the
            // board can write it.
            oneDigit = previous < 10 && v < 10;
            ASSERT_EQ(writeCommand(sourceCommand(v)), 0);
            ++sent;
            // One change is finished before the next is sent, or previous would not name the value
            // being replaced.
            ASSERT_TRUE(waitUntil([&] { return mBoard->sourceInState() == v; }));
            EXPECT_EQ(readState(fd), v) << "at rest the file holds exactly the value";
            previous = v;
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0) << "of " << reads << " reads (" << multiByteTears
                      << " torn multi-digit rewrites)";
    struct stat after;
    // The first inode came from the open descriptor, this one comes from the path. Were the file
    // replaced by a rename, they would differ, and descriptors held open would go on showing the
    // old value.
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino) << "same file, rewritten in place";
    EXPECT_EQ(slurp(p), "0\n");
    close(fd);
}

// A reader that sees source_in_state show the new input must not then read the old input's
// signal: the receiver drops its lock before the switch shows.
TEST_F(BoardDriverTest, SwitchDropsTheSignalBeforeItShows) {
    mConfig.sourceSwitchDelayMs = 0;
    mConfig.switchGapMs = 200;
    // Source 1 has no signal unless told so, and without one audio_state would stay 0 after the
    // switch.
    mConfig.sources[1].signal = true;
    mConfig.sources[1].content.rate = 44100;
    startBoard();
    ASSERT_EQ(writeCommand(sourceCommand(1)), 0);
    // audio_state is 1 before the switch as well, from source 0, so source_in_state has to show 1
    // too.
    ASSERT_TRUE(
            waitUntil([&] { return mBoard->audioState() == 1 && mBoard->sourceInState() == 1; }));
    std::string events = mBoard->reportJson();
    // Position in the report stands for order in time. The searches start at the command so that
    // an audio_state event from before it is not taken.
    size_t off = events.find("\"type\":\"command\"");
    ASSERT_NE(off, std::string::npos);
    size_t down = events.find("\"type\":\"audio_state\",\"value\":0", off);
    size_t shown = events.find("\"type\":\"source_switched\"", off);
    size_t up = events.find("\"type\":\"audio_state\",\"value\":1", off);
    ASSERT_NE(down, std::string::npos);
    ASSERT_NE(shown, std::string::npos);
    ASSERT_NE(up, std::string::npos);
    EXPECT_LT(down, shown) << "the signal drops before the switch shows";
    EXPECT_LT(shown, up) << "the new input's signal after the relock gap";
    EXPECT_NE(events.find("\"type\":\"capture_clock\",\"rate\":44100", shown), std::string::npos);
}

TEST_F(BoardDriverTest, AudioStateFollowsTheActiveSourcesSignal) {
    mConfig.sourceSwitchDelayMs = 0;
    mConfig.rateGapMs = 300;
    startBoard();
    int fd = open(statePath("audio_state").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readState(fd) & 1, 1);
    mBoard->setSignal(0, false);
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 0; }));
    mBoard->setSignal(0, true);
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 1; }));
    ASSERT_EQ(writeCommand(sourceCommand(1)), 0);  // source 1 has no signal
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 0; }));
    mBoard->setSignal(1, true);
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 1; }));

    // A rate change with a gap drops the signal for a while, then it comes back.
    ASSERT_EQ(mBoard->setRate(1, 96000, true), 0);
    EXPECT_TRUE(waitUntil([&] { return mBoard->signalPresent(1); }));
    EXPECT_TRUE(waitUntil([&] { return readState(fd) == 1; }));
    // The gap is looked up in the report, since a poll on a busy machine could miss a drop of 300
    // ms.
    std::string events = mBoard->reportJson();
    size_t off = events.find("\"type\":\"rate\",\"source\":1,\"rate\":96000,\"gap\":true");
    ASSERT_NE(off, std::string::npos);
    size_t down = events.find("\"type\":\"audio_state\",\"value\":0", off);
    size_t up = events.find("\"type\":\"audio_state\",\"value\":1", off);
    EXPECT_NE(down, std::string::npos);
    EXPECT_NE(up, std::string::npos);
    EXPECT_LT(down, up) << "the gap, then the signal again";

    // Without a gap the signal stays.
    ASSERT_EQ(mBoard->setRate(1, 44100, false), 0);
    // No wait here: the signal must still be there right after the call returns.
    EXPECT_TRUE(mBoard->signalPresent(1));
    EXPECT_EQ(readState(fd), 1);
    close(fd);
}

TEST_F(BoardDriverTest, LateCardAppearsAfterItsDelay) {
    mConfig.boardCardDelayMs = 500;
    mConfig.boardCard = 3;
    // Startup time counts too, so a board that is slow to start cannot make the card look early.
    auto started = Clock::now();
    startBoard();
    // Never early: whenever the card is seen, its delay has passed (a slow start may pass it).
    if (access(at("/proc/asound/card3/id").c_str(), F_OK) == 0) {
        EXPECT_GE(Clock::now() - started, 500ms);
    }
    ASSERT_TRUE(waitUntil([&] { return access(at("/proc/asound/card3/id").c_str(), F_OK) == 0; }));
    EXPECT_GE(Clock::now() - started, 500ms);
    // Looked at without waiting: whoever sees the id file may open the node at once, so the node
    // has to be there by then.
    EXPECT_EQ(access(at("/dev/snd/pcmC3D0c").c_str(), F_OK), 0) << "its node is there with it";
    EXPECT_EQ(slurp(at("/proc/asound/card3/id")), "rockchiptevradu\n");
    StreamClient c;
    // Existing is not enough: the node must take a stream for card 3, which the request names as
    // well as the path.
    EXPECT_EQ(c.open(at("/dev/snd/pcmC3D0c"),
                     pcm_request(hwproto::kPcmCapture, 3, 0, 2, 48000, 3, 480, 3)),
              0);
}

TEST_F(BoardDriverTest, FeaturePropertyCanBeChangedOrRemoved) {
    startBoard();
    struct Case {
        int value;
        const char* line;  // nullptr: no line at all
    };
    // The property is rewritten on a running board. The last row puts the line back after it was
    // removed, so absence is not final.
    const std::vector<Case> cases{{0, "ro.tevra.feature.quenvar=0\n"},
                                  {2, "ro.tevra.feature.quenvar=2\n"},
                                  {kFeatureAbsent, nullptr},
                                  {1, "ro.tevra.feature.quenvar=1\n"}};
    for (const auto& c : cases) {
        ASSERT_EQ(mBoard->setFeatureProperty(c.value), 0);
        std::string prop = slurp(at("/system/build.prop"));
        if (c.line) {
            EXPECT_NE(prop.find(c.line), std::string::npos) << "case " << c.value;
        } else {
            // Searched without a value, so a line left with any setting fails.
            EXPECT_EQ(prop.find("ro.tevra.feature.quenvar"), std::string::npos);
        }
    }
}

TEST_F(BoardDriverTest, ControlSocketRunsCommandsAndRejectsGarbage) {
    startBoard();
    struct Case {
        const char* line;
        const char* answerPrefix;
    };
    // The rows run in order on one board, and the checks after the loop read what the accepted
    // ones left: signal 0 off, rate 96000 with a sine, two refusals for capture and no feature
    // property.
    const std::vector<Case> cases{
            {"signal 0 off", "ok"},
            {"rate 0 96000 nogap", "ok"},
            {"content 0 sine freq=440 level=0.25", "ok"},
            {"refuse capture 2", "ok"},
            {"feature absent", "ok"},
            {"state", "{"},
            {"report", "{"},
            {"signal 9 on", "error"},
            {"rate 0 0", "error"},
            {"content 0 wav file=/nonexistent.wav", "error"},
            {"bogus", "error"},
            {"\x01\x02\xff garbage", "error"},
            {"", "error"},
    };
    for (const auto& c : cases) {
        std::string answer = control_request(mRoot.path(), c.line);
        EXPECT_EQ(answer.rfind(c.answerPrefix, 0), 0u) << "line '" << c.line << "': " << answer;
    }
    EXPECT_FALSE(mBoard->signalPresent(0));
    std::string state = control_request(mRoot.path(), "state");
    EXPECT_NE(state.find("\"content\":\"sine\",\"rate\":96000"), std::string::npos) << state;
    EXPECT_NE(state.find("\"capture\":2"), std::string::npos);
    EXPECT_NE(state.find("\"feature\":null"), std::string::npos);
    EXPECT_GE(mBoard->badInput().size(), 5u);

    // A line that never ends is cut off; the board keeps serving.
    int fd = hwproto::connectUnix(at(hwproto::kBoardControlPath));
    ASSERT_GE(fd, 0);
    // No newline is sent, so the board has to answer on length alone, without waiting for the line
    // to end.
    std::string junk(10000, 'x');
    hwproto::writeFull(fd, junk.data(), junk.size());
    char buf[64] = {};
    ASSERT_GT(read(fd, buf, sizeof(buf) - 1), 0);
    EXPECT_EQ(std::string(buf).rfind("error: line too long", 0), 0u) << buf;
    close(fd);
    EXPECT_EQ(control_request(mRoot.path(), "signal 0 on"), "ok");
}

TEST_F(BoardDriverTest, RootWithForeignFilesOrUncreatableIsAClearError) {
    {
        // The stream is a temporary, closed at the semicolon, so the file is complete before the
        // board starts.
        std::ofstream(mRoot.path() + "/notes.txt") << "not the board's";
        Board b(mConfig);
        EXPECT_EQ(b.start(), -EEXIST);
        EXPECT_NE(b.error().find("notes.txt"), std::string::npos) << b.error();
        // Left in place, the note would stop the later boards on this root as well.
        unlink((mRoot.path() + "/notes.txt").c_str());
    }
    {
        std::ofstream(mRoot.path() + "/plainfile") << "x";
        BoardConfig cfg = mConfig;
        // A folder cannot be made below a plain file, whatever rights the test runs with.
        cfg.root = mRoot.path() + "/plainfile/root";
        Board b(cfg);
        EXPECT_LT(b.start(), 0);
        EXPECT_NE(b.error().find("cannot create root"), std::string::npos) << b.error();
        unlink((mRoot.path() + "/plainfile").c_str());
    }
    {
        // The board's own files from an earlier run are not foreign.
        Board first(mConfig);
        ASSERT_EQ(first.start(), 0) << first.error();
        // The first board is still running, so the refusal comes from its hold on the root and not
        // from the files it made, as the third start shows after the stop.
        Board second(mConfig);
        EXPECT_EQ(second.start(), -EADDRINUSE) << "one board per root";
        first.stop();
        Board third(mConfig);
        EXPECT_EQ(third.start(), 0) << third.error();
    }
}

}  // namespace
}  // namespace quenvar::board::testing

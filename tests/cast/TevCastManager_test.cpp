/*
 * Checks the cast manager from outside: what a source switch returns, which bytes reach the
 * command file, what is logged, which state files are open and which flags end up on the reader
 * and the processor. One group of cases runs on plain files in a temporary root, where a command
 * gets no answer unless the case itself writes the state file. The other group runs on the
 * simulated board, which answers commands after a delay that can be set. The peers read private
 * members, so a flag can be compared before and after a switch. Cases on plain files stop their
 * manager themselves; board cases leave that to the fixture.
 */
#include "cast/TevCastManager.h"

#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/LogCapture.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "CastBoardFixture.h"
#include "capture/TevCastReader.h"
#include "platform/settings.h"
#include "process/TevCastProcessor.h"
#include "tools/board/Board.h"

using namespace std::chrono_literals;
using quenvar::testing::CastBoardFixture;
using quenvar::testing::LogCapture;
using quenvar::testing::TempRoot;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace android {

// Reaches the stages the manager built, and the flags it sets on them.
struct TevCastManagerPeer {
    static sp<TevCastReader> reader(const sp<TevCastManager>& m) { return m->mReader; }
    static sp<TevCastProcessor> processor(const sp<TevCastManager>& m) { return m->mProcessor; }
};
struct TevCastReaderPeer {
    static bool signal(const sp<TevCastReader>& r) { return r->mIsExistSignal; }
};
struct TevCastProcessorPeer {
    static bool phono(const sp<TevCastProcessor>& p) { return p->mIsPhono; }
};

namespace {

constexpr char kTag[] = "TevCastManager";
const char kStateDir[] = "sys/devices/platform/tevra-driver";

// Returns a running manager: init has to come before start, and a caller on plain files has to
// call stop itself.
sp<TevCastManager> makeManager() {
    sp<TevCastManager> m = new TevCastManager;
    m->init();
    m->start();
    return m;
}

// The manager against plain files: no board behind them.
class TevCastManagerFilesTest : public ::testing::Test {
  protected:
    // The command file exists but is empty, so a command's bytes can be read back exactly. No
    // state file is made here; each case writes the ones it needs, and a missing one is a
    // condition under test.
    void SetUp() override { mRoot.write("proc/tevra_driver", ""); }
    TempRoot mRoot;
    LogCapture mLog;
};

TEST_F(TevCastManagerFilesTest, MissingStateFilesMakeEverySwitchWriteAndFail) {
    sp<TevCastManager> m = makeManager();
    auto start = SteadyClock::now();
    EXPECT_EQ(-2, m->setSourceIn(3));
    // 51 polls 20 ms apart make at least 1020 ms. Only the lower bound is checked, so a slow
    // machine cannot fail it.
    EXPECT_GE(SteadyClock::now() - start, 51 * 20ms) << "all 51 polls run";
    // The length is passed because the command ends in a NUL byte that is part of what is written:
    // 15 characters and the NUL make 16. Without it the string would end before the NUL and the
    // comparison would fail.
    EXPECT_EQ(std::string("SET_SOURCE_IN 3\0", 16), mRoot.read("proc/tevra_driver"));
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastManager::onSetSourceIn -1 -> 3\n", ANDROID_LOG_INFO));

    // The source is unknown, not -1: asking for -1 still sends the command, and nothing can
    // confirm it.
    mRoot.write("proc/tevra_driver", "");
    EXPECT_EQ(-2, m->setSourceIn(-1));
    EXPECT_EQ(std::string("SET_SOURCE_IN -1\0", 17), mRoot.read("proc/tevra_driver"));
    // An unknown source is logged as -1, so this line reads like a switch to the source already
    // active although a command went out.
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastManager::onSetSourceIn -1 -> -1\n", ANDROID_LOG_INFO));
    m->stop();
}

// A state file that did not open is opened when it is there again: the manager's own ones when
// they are needed, and while casting every one of them, the reader's audio_state included, on
// a back-off; each loss is logged once.
TEST_F(TevCastManagerFilesTest, StateFilesThatFailedToOpenAreTriedAgain) {
    const std::string dir = std::string(kStateDir) + "/";
    sp<TevCastManager> m = makeManager();
    // The open attempt may come after start has returned, so the mask is polled. The result of the
    // wait is not checked because the next expectation judges the same mask.
    quenvar::testing::waitUntil([&] { return m->missingStateFiles() != 0; });
    EXPECT_EQ(TevCastManager::kStateFileSourceIn | TevCastManager::kStateFilePlayback,
              m->missingStateFiles());
    EXPECT_EQ(1u, mLog.countContaining(kTag, "cannot open source_in_state, playback_state"));

    mRoot.write(dir + "source_in_state", "2\n");
    // The request itself opens the file that has just appeared and reads 2 from it, so the switch
    // ends before any command. Only the source bit leaves the mask; playback_state is still
    // missing.
    EXPECT_EQ(0, m->setSourceIn(2)) << "the board shows it: no command, no polls";
    EXPECT_EQ("", mRoot.read("proc/tevra_driver"));
    EXPECT_EQ(TevCastManager::kStateFilePlayback, m->missingStateFiles());
    EXPECT_EQ(1u, mLog.countContaining(kTag, "source_in_state open again"));

    m->startCast();
    // The audio bit joins the mask only once casting starts, since the reader's file is not needed
    // before. The playback loss was already logged and must not be logged again.
    EXPECT_EQ(TevCastManager::kStateFilePlayback | TevCastManager::kStateFileAudio,
              m->missingStateFiles());
    EXPECT_EQ(1u, mLog.countContaining(kTag, "cannot open audio_state"));
    mRoot.write(dir + "playback_state", "0\n");
    mRoot.write(dir + "audio_state", "0\n");
    EXPECT_TRUE(quenvar::testing::waitUntil([&] { return m->missingStateFiles() == 0; }, 10000ms))
            << m->missingStateFiles();
    // Both in one line, or each in its own when a try came between the two writes.
    const size_t back = mLog.countContaining(kTag, "open again");
    // The source_in_state line from earlier is one of these, so the other two files add either one
    // shared line or two separate ones.
    EXPECT_TRUE(back == 2 || back == 3) << back;
    // One line named the two files missing at the start, the other named audio_state when casting
    // began. Retries that failed in between add none.
    EXPECT_EQ(2u, mLog.countContaining(kTag, "cannot open")) << "told once per loss";
    m->stopCast();
    m->stop();
}

TEST_F(TevCastManagerFilesTest, UnreadableSourceIsNeverTakenForTheRequestedOne) {
    // An empty state file reads no bytes; its value is unknown, not 0.
    const std::string state = std::string(kStateDir) + "/source_in_state";
    mRoot.write(state, "");
    sp<TevCastManager> m = makeManager();
    EXPECT_EQ(-2, m->setSourceIn(0));
    EXPECT_EQ(std::string("SET_SOURCE_IN 0\0", 16), mRoot.read("proc/tevra_driver"));

    // A board that shows the source only after the command: confirmed by the poll.
    mRoot.write("proc/tevra_driver", "");
    // Cleared first, so that finding it set afterwards can only come from the confirmed switch.
    TevCastManagerPeer::reader(m)->setIsExistSignal(false);
    // setSourceIn blocks this thread until the poll ends, so the answer has to come from another
    // one. It waits for the command bytes, which keeps the state file empty at the time of the
    // first read.
    std::thread board([&] {
        quenvar::testing::waitUntil([&] { return !mRoot.read("proc/tevra_driver").empty(); });
        mRoot.write(state, "0\n");
    });
    EXPECT_EQ(0, m->setSourceIn(0));
    board.join();
    EXPECT_TRUE(TevCastReaderPeer::signal(TevCastManagerPeer::reader(m)));
    m->stop();
}

// Descriptors of this process that name a board state file.
size_t openStateFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Another thread may close a descriptor while the directory is being listed. The
        // error_code overload then gives an empty path, which is not counted, instead of throwing.
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // The hyphen matters: the command file is named tevra_driver with an underscore and is not
        // counted.
        n += target.find("tevra-driver/") != std::string::npos;
    }
    return n;
}

TEST_F(TevCastManagerFilesTest, StopClosesBothStateFilesEveryTime) {
    mRoot.write(std::string(kStateDir) + "/source_in_state", "2\n");
    mRoot.write(std::string(kStateDir) + "/playback_state", "0\n");
    // Counts are compared with this baseline, so descriptors opened elsewhere in the process do
    // not matter.
    const size_t before = openStateFiles();
    sp<TevCastManager> m = new TevCastManager;
    m->init();
    // The same manager is started and stopped three times, so a descriptor left open in one cycle
    // shows up in that cycle's count.
    for (int cycle = 0; cycle < 3; ++cycle) {
        m->start();
        EXPECT_EQ(0, m->setSourceIn(2)) << "cycle " << cycle;  // handled after the start
        EXPECT_EQ(before + 2, openStateFiles()) << "cycle " << cycle;
        m->stop();
        // The files may be closed after stop has returned, hence the wait.
        EXPECT_TRUE(quenvar::testing::waitUntil([&] { return openStateFiles() == before; }))
                << "cycle " << cycle << ": " << openStateFiles() - before << " left open";
    }
}

TEST_F(TevCastManagerFilesTest, StateFileOnDescriptorZeroIsOpen) {
    mRoot.write(std::string(kStateDir) + "/source_in_state", "3\n");
    mRoot.write(std::string(kStateDir) + "/playback_state", "0\n");
    // Free descriptor 0 so that the first state file the manager opens lands on it.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    sp<TevCastManager> m = makeManager();
    // open hands out the lowest free number, so 0 is a valid descriptor here. A test such as fd >
    // 0 would take the file for closed, and the switch would send a command instead of answering
    // from the state.
    EXPECT_EQ(0, m->setSourceIn(3)) << "the source is read from descriptor 0";
    std::error_code ec;
    const std::string zero = fs::read_symlink("/proc/self/fd/0", ec).string();
    EXPECT_NE(std::string::npos, zero.find("source_in_state")) << zero;
    EXPECT_EQ("", mRoot.read("proc/tevra_driver")) << "already active: no command";
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastManager::onSetSourceIn 3 -> 3\n", ANDROID_LOG_INFO));
    m->stop();
    // F_GETFD fails only once the descriptor is closed. Standard input is put back after this
    // wait, because dup2 onto a descriptor the manager still held would replace its file, and the
    // manager's later close would then close standard input.
    EXPECT_TRUE(quenvar::testing::waitUntil([] { return fcntl(0, F_GETFD) < 0; }))
            << "stop closes descriptor 0 too";
    dup2(savedStdin, 0);
    close(savedStdin);
}

TEST_F(TevCastManagerFilesTest, MissingCommandFileIsLoggedAndStillPolled) {
    fs::remove(fs::path(mRoot.path()) / "proc/tevra_driver");
    mRoot.write(std::string(kStateDir) + "/source_in_state", "4\n");
    mRoot.write(std::string(kStateDir) + "/playback_state", "0\n");
    sp<TevCastManager> m = makeManager();
    // The state stays at 4, so the poll never sees 1. The -2 is the same result as for a command
    // that was written but not confirmed; the log line is what shows that the write failed.
    EXPECT_EQ(-2, m->setSourceIn(1));
    EXPECT_EQ(1u, mLog.count(kTag, "writeSourceIn failed: -2\n", ANDROID_LOG_ERROR));
    EXPECT_EQ(0, m->setSourceIn(4)) << "already active: answered without a command";
    m->stop();
}

TEST_F(TevCastManagerFilesTest, StopCastWaitsForStuckPlaybackThenWarnsOnce) {
    mRoot.write(std::string(kStateDir) + "/source_in_state", "0\n");
    mRoot.write(std::string(kStateDir) + "/playback_state", "1\n");
    sp<TevCastManager> m = makeManager();
    auto start = SteadyClock::now();
    m->stopCast();  // not casting: still waits for the drain
    // playback_state never leaves 1, so the wait runs to its limit and ends in the warning.
    EXPECT_GE(SteadyClock::now() - start, 1490ms);
    EXPECT_EQ(1u,
              mLog.count(kTag, "TevCastManager::onStopCast playback timeout", ANDROID_LOG_WARN));
    m->stop();
}

TEST_F(TevCastManagerFilesTest, StopCastWithoutPlaybackStateDoesNotWait) {
    sp<TevCastManager> m = makeManager();
    m->stopCast();
    mRoot.write(std::string(kStateDir) + "/playback_state", "0\n");
    // Neither call may warn: the first finds no playback_state to wait on, the second finds one
    // that already reads 0.
    m->stopCast();
    EXPECT_EQ(0u, mLog.countContaining(kTag, "playback timeout"));
    m->stop();
}

TEST_F(TevCastManagerFilesTest, RendererNotificationTellsReaderOnlyWhenOpened) {
    sp<TevCastManager> m = makeManager();
    struct Case {
        const char* name;
        // When false, the message carries no value at all and the manager logs -1; the what field
        // of the case is then unused.
        bool hasWhat;
        int32_t what;
        const char* line;
        // Used as yes or no: a non-zero value means the reader must log its line.
        size_t readerLines;
    };
    const std::vector<Case> cases{
            {"opened", true, 0, "TevCastManager::onRendererNotify: what 0\n", 1},
            {"failed", true, 1, "TevCastManager::onRendererNotify: what 1\n", 0},
            {"no what", false, 0, "TevCastManager::onRendererNotify: what -1\n", 0},
            {"opened again", true, 0, "TevCastManager::onRendererNotify: what 0\n", 1},
    };
    for (const auto& c : cases) {
        // Two cases expect identical lines, so lines from an earlier case would satisfy a later
        // one.
        mLog.clear();
        // The 7 has to match the code under which the manager handles the renderer's notification.
        // The outcome travels separately, as the "what" entry.
        sp<AMessage> msg = new AMessage(7, m);
        if (c.hasWhat) msg->setInt32("what", c.what);
        msg->post();
        ASSERT_TRUE(mLog.waitFor(kTag, c.line, 5000ms)) << "case " << c.name;
        m->stopCast();  // a barrier: the reader has had its message by the time this returns
        if (c.readerLines) {
            EXPECT_TRUE(mLog.waitFor("TevCastReader", "TevCastReader::onAudioSinkReady\n", 5000ms))
                    << "case " << c.name;
        } else {
            // A line that must not appear can only be checked after some time; the reader may
            // still be handling a message when stopCast returns.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(0u, mLog.count("TevCastReader", "TevCastReader::onAudioSinkReady\n"))
                    << "case " << c.name;
        }
    }
    m->stop();
}

TEST_F(TevCastManagerFilesTest, ConfirmedNegativeSourceLeavesFlagsAlone) {
    const std::string state = std::string(kStateDir) + "/source_in_state";
    mRoot.write(state, "5\n");
    sp<TevCastManager> m = makeManager();
    // A board that answers the command with -3.
    std::thread board([&] {
        quenvar::testing::waitUntil([&] { return !mRoot.read("proc/tevra_driver").empty(); });
        // Truncating leaves the file empty for a moment. An empty state reads as unknown, so a
        // poll that falls in between simply goes on.
        int fd = open((mRoot.path() + "/" + state).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, write(fd, "-3\n", 3));
        close(fd);
    });
    // Both flags are set to values a known source would disturb: 0, 2 and 5 set the signal flag,
    // and 0 and 2 clear the phono flag. The board thread is still waiting for the command, so they
    // are in place before the switch.
    TevCastManagerPeer::processor(m)->setIsPhono(true);
    TevCastManagerPeer::reader(m)->setIsExistSignal(false);
    EXPECT_EQ(0, m->setSourceIn(-3));
    board.join();
    EXPECT_EQ(std::string("SET_SOURCE_IN -3\0", 17), mRoot.read("proc/tevra_driver"));
    EXPECT_TRUE(TevCastProcessorPeer::phono(TevCastManagerPeer::processor(m)));
    EXPECT_FALSE(TevCastReaderPeer::signal(TevCastManagerPeer::reader(m)));
    m->stop();
}

// The manager against the simulated board's driver.
class TevCastManagerBoardTest : public CastBoardFixture {
  protected:
    // The board has to be up and capture_card set before the manager is built and started.
    void startBoard(BoardConfig cfg = BoardConfig()) {
        cfg.controlSocket = false;
        ASSERT_NO_FATAL_FAILURE(CastBoardFixture::startBoard(cfg));
        capture_card = cfg.boardCard;
        mManager = makeManager();
    }
    // Counts source switches only, so other commands the stages send do not disturb the number.
    size_t sourceCommands() const {
        size_t n = 0;
        for (auto& c : mBoard->commands()) n += c.kind == "SET_SOURCE_IN";
        return n;
    }
    bool phono() { return TevCastProcessorPeer::phono(TevCastManagerPeer::processor(mManager)); }
    bool signal() { return TevCastReaderPeer::signal(TevCastManagerPeer::reader(mManager)); }
};

TEST_F(TevCastManagerBoardTest, SwitchToActiveSourceAnswersAtOnce) {
    startBoard();
    EXPECT_EQ(0, mManager->setSourceIn(0));
    EXPECT_EQ(0u, sourceCommands());
    EXPECT_EQ(1u, mLog.count(kTag, "TevCastManager::onSetSourceIn 0 -> 0\n", ANDROID_LOG_INFO));
}

TEST_F(TevCastManagerBoardTest, ConfirmedSwitchSetsFlagsBySource) {
    BoardConfig cfg;
    // The board confirms at once and accepts unknown numbers too; otherwise 7 and 9 would run out
    // of polls and return -2.
    cfg.sourceSwitchDelayMs = 0;
    cfg.acceptAnySource = true;
    startBoard(cfg);
    struct Case {
        int source;
        bool phono;   // expected after the switch
        bool signal;  // expected after the switch, starting from false each time
    };
    // 7 and 9 are confirmed but name no known source: both flags stay as they were.
    const std::vector<Case> cases{{5, true, true},   {7, true, false}, {2, false, true},
                                  {9, false, false}, {5, true, true},  {0, false, true}};
    for (const auto& c : cases) {
        // Only the signal flag is reset. The phono flag carries over between rows: 5 sets it, 7
        // leaves it set, 2 clears it, 9 leaves it cleared.
        TevCastManagerPeer::reader(mManager)->setIsExistSignal(false);
        EXPECT_EQ(0, mManager->setSourceIn(c.source)) << "source " << c.source;
        EXPECT_EQ(c.phono, phono()) << "source " << c.source;
        EXPECT_EQ(c.signal, signal()) << "source " << c.source;
    }
    auto cmds = mBoard->commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(std::string("SET_SOURCE_IN 5\0", 16), cmds.front().bytes);
}

TEST_F(TevCastManagerBoardTest, UnconfirmedSwitchFailsAfterAllPolls) {
    startBoard();  // the board ignores sources above 5
    auto start = SteadyClock::now();
    EXPECT_EQ(-2, mManager->setSourceIn(12));
    EXPECT_GE(SteadyClock::now() - start, 51 * 20ms);
    auto cmds = mBoard->commands();
    // The command is sent once; the polls only read the state and do not repeat it.
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(std::string("SET_SOURCE_IN 12\0", 17), cmds[0].bytes);
    EXPECT_FALSE(phono());
}

TEST_F(TevCastManagerBoardTest, SlowBoardIsStillConfirmed) {
    BoardConfig cfg;
    // 600 ms lies inside the poll window of at least 1020 ms, so about 30 polls pass before the
    // board shows the new source.
    cfg.sourceSwitchDelayMs = 600;
    startBoard(cfg);
    EXPECT_EQ(0, mManager->setSourceIn(5));
    EXPECT_TRUE(phono());
}

}  // namespace
}  // namespace android

// The board killed mid-cast and started again on the same root, with quenvar-board, quenvar and
// quenvarctl as three processes: the service keeps quiet and idle while the board is gone and
// plays again soon after it is back, without a stop and start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <testing/Programs.h>
#include <testing/timing.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace quenvar::testing;

namespace {

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class BoardRestartTest : public ProgramsFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mDir.ok());
        ASSERT_TRUE(mRoot.ok());
    }
    std::string run(const std::vector<std::string>& args) {
        return runToEnd(args, mDir.at("run.out"), mDir.at("run.err")).out;
    }

    void startBoard(int generation) {
        ProgramsFixture::startBoard(QUENVAR_BOARD_BIN, {}, "board" + std::to_string(generation));
    }

    unsigned long long framesPlayed() {
        return framesReceived(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "report"}));
    }

    std::string serviceLog() { return readFile(mDir.at("/quenvar.err")); }

    // Starts the service; true once it has registered with the service manager.
    bool startService() {
        mService = spawn({QUENVAR_BIN}, mDir.at("/quenvar.out"), mDir.at("/quenvar.err"));
        return waitUntil(
                [&] {
                    return run({QUENVARCTL_BIN, "check", "quenvar"}) == "Service quenvar: found\n";
                },
                15000ms);
    }
};

TEST_F(BoardRestartTest, AudioResumesSoonAfterTheBoardIsBack) {
    ASSERT_NO_FATAL_FAILURE(startBoard(1));
    ASSERT_TRUE(startService()) << serviceLog();
    ASSERT_EQ(run({QUENVARCTL_BIN, "start"}), "start: casting started\n");
    ASSERT_TRUE(waitUntil([&] { return framesPlayed() >= 48000; }, 30000ms)) << serviceLog();

    // The board dies mid-cast and stays away for three seconds.
    const size_t logAtKill = serviceLog().size();
    mBoard.stop(SIGKILL);
    std::filesystem::remove(mRoot.path() + "/dev/socket/quenvar_board");
    // Past the first reaction to the loss, the service must settle.
    std::this_thread::sleep_for(500ms);
    const size_t linesBefore = lineCount(serviceLog());
    const double cpuBefore = cpuSeconds(mService);
    const auto quietFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3000ms);
    const double quietSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - quietFrom).count();
    const double cpuShare = (cpuSeconds(mService) - cpuBefore) / quietSeconds;
    const size_t lines = lineCount(serviceLog()) - linesBefore;
    std::fprintf(stderr, "board away: service CPU %.1f %% of a core, %zu log lines in %.1f s\n",
                 cpuShare * 100, lines, quietSeconds);
    EXPECT_LT(cpuShare, relaxedTiming() ? 0.5 : 0.05) << "the service spins on the dead board";
    EXPECT_LE(static_cast<double>(lines), 4 * quietSeconds) << serviceLog();

    // The board comes back on the same root; audio follows without a stop and start.
    ASSERT_NO_FATAL_FAILURE(startBoard(2));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return framesPlayed() > 0; }, 20000ms, 10ms)) << serviceLog();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - back);
    std::fprintf(stderr, "audio again %lld ms after the board's return; the log meanwhile:\n%s",
                 static_cast<long long>(took.count()), serviceLog().substr(logAtKill).c_str());
    if (!relaxedTiming()) {
        EXPECT_LT(took, 2000ms) << serviceLog();
    }
    EXPECT_LT(took, scaled(6000ms)) << serviceLog();
    const unsigned long long first = framesPlayed();
    EXPECT_TRUE(waitUntil([&] { return framesPlayed() >= first + 24000; }, 10000ms))
            << "audio keeps flowing\n"
            << serviceLog();
}

// Board commands never hold a call thread: with the board dead (its command FIFO has no reader)
// every stop is answered, calls do not pile up, and casting started again plays once it is back.
TEST_F(BoardRestartTest, CallsAreAnsweredWhileTheBoardIsDeadAndCastingResumesAfter) {
    ASSERT_NO_FATAL_FAILURE(startBoard(1));
    ASSERT_TRUE(startService()) << serviceLog();
    ASSERT_EQ(run({QUENVARCTL_BIN, "start"}), "start: casting started\n");
    ASSERT_TRUE(waitUntil([&] { return framesPlayed() >= 4800; }, 30000ms)) << serviceLog();

    mBoard.stop(SIGKILL);
    std::filesystem::remove(mRoot.path() + "/dev/socket/quenvar_board");
    {
        // Playback shown as over, so that a stop does not wait out the drain each time.
        std::ofstream playback(mRoot.path() + "/sys/devices/platform/tevra-driver/playback_state",
                               std::ios::in | std::ios::out);
        playback << "0\n";
    }
    // The first stop would wait out the client's own limit if a command held the call.
    ASSERT_EQ(run({QUENVARCTL_BIN, "stop"}), "stop: casting stopped\n") << serviceLog();
    // More calls than the service has call threads, each a start and a stop that mute the board.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(run({QUENVARCTL_BIN, "start"}), "start: casting started\n") << "call " << i;
        ASSERT_EQ(run({QUENVARCTL_BIN, "stop"}), "stop: casting stopped\n") << "call " << i;
    }
    EXPECT_NE(run({QUENVARCTL_BIN, "list"}).find("quenvar"), std::string::npos);
    EXPECT_NE(run({QUENVARCTL_BIN, "dump"}).find("  casting: no\n"), std::string::npos);
    ASSERT_EQ(run({QUENVARCTL_BIN, "start"}), "start: casting started\n");

    ASSERT_NO_FATAL_FAILURE(startBoard(2));
    ASSERT_TRUE(waitUntil([&] { return framesPlayed() >= 24000; }, 30000ms))
            << "audio plays once the board is back\n"
            << serviceLog();
    const std::string state = run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "state"});
    EXPECT_NE(state.find("\"muted\":false"), std::string::npos) << state;
}

}  // namespace

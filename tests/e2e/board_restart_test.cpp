// The board killed mid-cast and started again on the same root, with quenvar-board, quenvar and
// quenvarctl as three processes: the service keeps quiet and idle while the board is gone and
// plays again soon after it is back, without a stop and start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <testing/TempRoot.h>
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
using quenvar::testing::relaxedTiming;
using quenvar::testing::scaled;
using quenvar::testing::TempDir;
using quenvar::testing::TempRoot;
using quenvar::testing::waitUntil;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// User plus system CPU time of a process, in seconds.
double processCpuSeconds(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

unsigned long long framesReceived(const std::string& report) {
    static const std::regex re("\"frames_received\":([0-9]+)");
    unsigned long long sum = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), re);
         it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[1]);
    }
    return sum;
}

class BoardRestartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mDir.ok());
        ASSERT_TRUE(mRoot.ok());
    }
    void TearDown() override {
        stop(mService, SIGTERM);
        if (mBoard > 0) {
            run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "shutdown"});
            stop(mBoard, SIGTERM);
        }
    }

    std::string run(const std::vector<std::string>& args) {
        const pid_t pid = spawn(args, mDir.at("/run.out"), mDir.at("/run.err"));
        waitpid(pid, nullptr, 0);
        return readFile(mDir.at("/run.out"));
    }

    static void stop(pid_t& pid, int sig) {
        if (pid <= 0) return;
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    void startBoard(int generation) {
        const std::string n = std::to_string(generation);
        mBoard = spawn({QUENVAR_BOARD_BIN, "--root", mRoot.path(), "--report",
                        mDir.at("/report" + n + ".json")},
                       mDir.at("/board" + n + ".out"), mDir.at("/board" + n + ".err"));
        ASSERT_TRUE(waitUntil(
                [&] { return std::filesystem::exists(mRoot.path() + "/dev/socket/quenvar_board"); },
                10000ms, 1ms))
                << readFile(mDir.at("/board" + n + ".err"));
    }

    unsigned long long framesPlayed() {
        return framesReceived(run({QUENVAR_BOARD_BIN, "ctl", "--root", mRoot.path(), "report"}));
    }

    std::string serviceLog() { return readFile(mDir.at("/quenvar.err")); }

    TempDir mDir{"quenvar-restart"};
    TempRoot mRoot{"quenvar-restart-root"};
    pid_t mBoard = -1;
    pid_t mService = -1;
};

TEST_F(BoardRestartTest, AudioResumesSoonAfterTheBoardIsBack) {
    ASSERT_NO_FATAL_FAILURE(startBoard(1));
    mService = spawn({QUENVAR_BIN}, mDir.at("/quenvar.out"), mDir.at("/quenvar.err"));
    ASSERT_TRUE(waitUntil(
            [&] {
                return run({QUENVARCTL_BIN, "check", "quenvar"}) == "Service quenvar: found\n";
            },
            15000ms))
            << serviceLog();
    ASSERT_EQ(run({QUENVARCTL_BIN, "start"}), "start: casting started\n");
    ASSERT_TRUE(waitUntil([&] { return framesPlayed() >= 48000; }, 30000ms)) << serviceLog();

    // The board dies mid-cast and stays away for three seconds.
    const size_t logAtKill = serviceLog().size();
    stop(mBoard, SIGKILL);
    std::filesystem::remove(mRoot.path() + "/dev/socket/quenvar_board");
    // Past the first reaction to the loss, the service must settle.
    std::this_thread::sleep_for(500ms);
    const size_t linesBefore = lineCount(serviceLog());
    const double cpuBefore = processCpuSeconds(mService);
    const auto quietFrom = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3000ms);
    const double quietSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - quietFrom).count();
    const double cpuShare = (processCpuSeconds(mService) - cpuBefore) / quietSeconds;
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

}  // namespace

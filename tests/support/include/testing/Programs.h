#pragma once

// The tree's programs run as processes by a test, their output in files that are read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/TempRoot.h"
#include "testing/threads.h"
#include "testing/timing.h"

namespace quenvar::testing {

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts args[0] with args, its stdout in out and its stderr in err. inChild runs in the child
// before the program replaces it (to set a limit, say).
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err, const std::function<void()>& inChild = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        if (inChild) inChild();
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct Outcome {
    int exit = -1;  // -1 unless the program exited by itself
    std::string out;
    std::string err;
};

// Runs args to their end, with stdout and stderr in the files out and err.
inline Outcome runToEnd(const std::vector<std::string>& args, const std::string& out,
                        const std::string& err) {
    const pid_t pid = spawn(args, out, err);
    Outcome r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

inline bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Ends pid with sig (resuming it first, should it be stopped) and reaps it; pid is -1 afterwards.
inline void stopProcess(pid_t& pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// User plus system CPU time the process has used so far, in seconds.
inline double cpuSeconds(pid_t pid) {
    return statCpuSeconds(readFile("/proc/" + std::to_string(pid) + "/stat"));
}

// The frames all outputs took from their clients, from a board report.
inline unsigned long long framesReceived(const std::string& report) {
    static const std::regex re("\"frames_received\":([0-9]+)");
    unsigned long long sum = 0;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), re);
         it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[1]);
    }
    return sum;
}

// The board program and the service as processes: a fresh root (also QUENVAR_ROOT, which the
// children inherit) and a folder outside it, which the board wants to itself, for their output
// and the board's report. TearDown ends the service, then the board.
class ProgramsFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        stopProcess(mService);
        stopBoard();
    }

    // Starts the board program serving mRoot and waits for it to listen. Its output and report
    // go to mDir as <name>.out, <name>.err and <name>.json.
    void startBoard(const std::string& program, const std::vector<std::string>& extra = {},
                    const std::string& name = "board") {
        mBoardProgram = program;
        std::vector<std::string> args{program, "--root", mRoot.path(), "--report",
                                      mDir.at(name + ".json")};
        args.insert(args.end(), extra.begin(), extra.end());
        mBoard = spawn(args, mDir.at(name + ".out"), mDir.at(name + ".err"));
        ASSERT_TRUE(waitUntil(
                [&] { return std::filesystem::exists(mRoot.at("dev/socket/quenvar_board")); },
                std::chrono::milliseconds(10000), std::chrono::milliseconds(1)))
                << readFile(mDir.at(name + ".err"));
    }
    // Asks the board to shut down, then ends it for sure.
    void stopBoard() {
        if (mBoard <= 0) return;
        runToEnd({mBoardProgram, "ctl", "--root", mRoot.path(), "shutdown"},
                 mDir.at("shutdown.out"), mDir.at("shutdown.err"));
        stopProcess(mBoard);
    }

    TempDir mDir{"quenvar-run"};
    TempRoot mRoot{"quenvar-run-root"};
    std::string mBoardProgram;
    pid_t mBoard = -1;
    pid_t mService = -1;
};

}  // namespace quenvar::testing

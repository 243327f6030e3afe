#pragma once

// The tree's programs run as processes, their output in files that are read back. No test
// framework: tests, benches and tools share these.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/threads.h"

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
    int exit = -1;   // -1 unless the program exited by itself
    int signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Waits for pid to end and tells how it ended.
inline Outcome reap(pid_t pid) {
    Outcome r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    }
    return r;
}

// Runs args to their end, with stdout and stderr in the files out and err.
inline Outcome runToEnd(const std::vector<std::string>& args, const std::string& out,
                        const std::string& err) {
    Outcome r = reap(spawn(args, out, err));
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

inline bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// True while pid is stopped by a signal (state T), not merely traced.
inline bool stoppedBySignal(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// Waits up to timeoutMs for pid to end by itself and reaps it; pid is -1 when it did.
inline bool reapWithin(pid_t& pid, int timeoutMs) {
    for (int waited = 0; pid > 0; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        if (waited >= timeoutMs) return false;
        usleep(10000);
    }
    return true;
}

// Ends pid with sig and reaps it; pid is -1 afterwards. Only a process a test stopped is resumed
// first: a SIGCONT at the wrong moment cancels the stop with which a sanitizer's exit-time leak
// check freezes the process's threads, and the process then never ends.
inline void stopProcess(pid_t& pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    if (stoppedBySignal(pid)) kill(pid, SIGCONT);
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// User plus system CPU time the process has used so far, in seconds.
inline double cpuSeconds(pid_t pid) {
    return statCpuSeconds(readFile("/proc/" + std::to_string(pid) + "/stat"));
}

}  // namespace quenvar::testing

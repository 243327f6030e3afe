#pragma once

// The board program quenvar-board as a process serving a root, for tests and benches: started and
// waited for until it listens, controlled with "quenvar-board ctl", shut down so that it writes its
// report, then ended for sure. Its stdout and stderr go to <outPrefix>.out and <outPrefix>.err.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/Processes.h"
#include "testing/timing.h"

namespace quenvar::testing {

class BoardProgram {
  public:
    BoardProgram() = default;
    ~BoardProgram() { stop(); }

    // Starts program --root root --report report plus extra and waits (10 s, scaled) until its
    // control socket is there. False, with the board ended, when it does not come up.
    bool start(const std::string& program, const std::string& root, const std::string& report,
               const std::vector<std::string>& extra, const std::string& outPrefix) {
        stop();
        mProgram = program;
        mRoot = root;
        mOutPrefix = outPrefix;
        std::vector<std::string> args{program, "--root", root, "--report", report};
        args.insert(args.end(), extra.begin(), extra.end());
        mPid = spawn(args, outPrefix + ".out", outPrefix + ".err");
        const bool up = waitUntil(
                [&] {
                    return std::filesystem::exists(root + "/dev/socket/quenvar_board") ||
                           !alive(mPid);
                },
                std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
        if (up && alive(mPid)) return true;
        if (alive(mPid)) {
            stop(SIGKILL);
        } else {
            mPid = -1;  // reaped already: it ended by itself
        }
        return false;
    }

    // "quenvar-board ctl --root ROOT COMMAND...", its output in <outPrefix>-ctl.out/.err.
    Outcome ctl(const std::vector<std::string>& command) const {
        std::vector<std::string> args{mProgram, "ctl", "--root", mRoot};
        args.insert(args.end(), command.begin(), command.end());
        return runToEnd(args, mOutPrefix + "-ctl.out", mOutPrefix + "-ctl.err");
    }

    // Asks the board to shut down (it writes its report), then ends it for sure; with another
    // signal than SIGTERM (SIGKILL: as if it crashed) it is not asked first.
    void stop(int sig = SIGTERM) {
        if (mPid <= 0) return;
        // Asked to shut down, it ends by itself (a sanitizer's exit checks included); a signal
        // is only for a board that does not.
        if (sig == SIGTERM && ctl({"shutdown"}).exit == 0 && reapWithin(mPid, 10000)) return;
        stopProcess(mPid, sig);
    }

    bool running() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    // What the board wrote on stderr so far.
    std::string log() const { return readFile(mOutPrefix + ".err"); }

    BoardProgram(const BoardProgram&) = delete;
    BoardProgram& operator=(const BoardProgram&) = delete;

  private:
    std::string mProgram;
    std::string mRoot;
    std::string mOutPrefix;
    pid_t mPid = -1;
};

}  // namespace quenvar::testing

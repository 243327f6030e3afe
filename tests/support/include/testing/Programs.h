#pragma once

// The tree's programs run as processes by a test, their output in files that are read back; the
// board program and the service in a fresh root.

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

#include "testing/BoardProgram.h"
#include "testing/Processes.h"
#include "testing/TempRoot.h"
#include "testing/timing.h"

namespace quenvar::testing {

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
        mBoard.stop();
    }

    // Starts the board program serving mRoot and waits for it to listen. Its output and report
    // go to mDir as <name>.out, <name>.err and <name>.json.
    void startBoard(const std::string& program, const std::vector<std::string>& extra = {},
                    const std::string& name = "board") {
        ASSERT_TRUE(
                mBoard.start(program, mRoot.path(), mDir.at(name + ".json"), extra, mDir.at(name)))
                << mBoard.log();
    }

    TempDir mDir{"quenvar-run"};
    TempRoot mRoot{"quenvar-run-root"};
    BoardProgram mBoard;
    pid_t mService = -1;
};

}  // namespace quenvar::testing

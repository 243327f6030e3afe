#pragma once

// A simulated board serving a fresh temporary root for one test, and small clients that use its
// driver files as the service does. startBoard() starts mConfig; mRoot is also QUENVAR_ROOT while
// the test runs. A fixture that stops its own stages first calls BoardFixture::TearDown() after.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/TempRoot.h"
#include "testing/timing.h"
#include "tools/board/Board.h"

namespace quenvar::testing {

class BoardFixture : public ::testing::Test {
  protected:
    using Board = board::Board;
    using BoardConfig = board::BoardConfig;
    using Node = board::Node;
    using OutputStats = board::OutputStats;

    BoardFixture() { mConfig.root = mRoot.path(); }
    void TearDown() override { stopBoard(); }

    void startBoard() {
        ASSERT_TRUE(mRoot.ok());
        mConfig.root = mRoot.path();
        mBoard = std::make_unique<Board>(mConfig);
        ASSERT_EQ(mBoard->start(), 0) << mBoard->error();
    }
    void startBoard(const BoardConfig& config) {
        mConfig = config;
        startBoard();
    }
    // Stops and drops the board; the root stays, with what the board left in it.
    void stopBoard() {
        if (mBoard) mBoard->stop();
        mBoard.reset();
    }

    // Ends what the test runs (its TearDown) and empties the root, for a fresh start in one test.
    void startOver() {
        TearDown();
        mRoot.clear();
    }

    // Has every output stream recorded as WAV, in a directory outside the root (which the board
    // wants to itself). Call before startBoard(); returns the directory.
    const std::string& recordOutputs() {
        if (!mRecordDir) mRecordDir = std::make_unique<TempDir>("quenvar-record");
        EXPECT_TRUE(mRecordDir->ok());
        mConfig.recordDir = mRecordDir->path();
        return mRecordDir->path();
    }

    // The output streams of one node the board has seen, oldest first.
    std::vector<OutputStats> outputs(Node node) const {
        std::vector<OutputStats> out;
        for (auto& o : mBoard->outputs()) {
            if (o.node == node) out.push_back(o);
        }
        return out;
    }

    std::string at(const std::string& rel) const { return mRoot.at(rel); }
    std::string statePath(const char* name) const {
        return at(std::string("/sys/devices/platform/tevra-driver/") + name);
    }

    // As the service reads a state file: at most 10 bytes from offset 0, then atoi.
    static int readState(int fd) {
        char buf[11] = {};
        if (pread(fd, buf, 10, 0) < 0) return -1;
        return atoi(buf);
    }
    int readState(const char* name) const {
        int fd = open(statePath(name).c_str(), O_RDONLY);
        if (fd < 0) return -1;
        int v = readState(fd);
        close(fd);
        return v;
    }
    // As the service sends a command: open write-only, one write, close.
    int writeCommand(const std::string& bytes) const {
        int fd = open(at("/proc/tevra_driver").c_str(), O_WRONLY);
        if (fd < 0) return -2;
        ssize_t n = write(fd, bytes.data(), bytes.size());
        close(fd);
        return n == static_cast<ssize_t>(bytes.size()) ? 0 : -3;
    }
    static std::string muteCommand(int v) {
        std::string s(32, '\0');
        snprintf(&s[0], 32, "CS_MUTE %d", v);
        return s;
    }
    static std::string sourceCommand(int v) {
        return "SET_SOURCE_IN " + std::to_string(v) + std::string(1, '\0');
    }

    TempRoot mRoot{"quenvar-board"};
    std::unique_ptr<TempDir> mRecordDir;
    BoardConfig mConfig;
    std::unique_ptr<Board> mBoard;
};

}  // namespace quenvar::testing

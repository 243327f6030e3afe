/*
 * Gives a test its own mkdtemp directory and, on request, a board that runs inside it. SetUp puts
 * the directory into both QUENVAR_ROOT and mConfig.root; the board is built only in startBoard, so
 * a test changes mConfig before that call. The helpers then open state and command files below the
 * same root. TearDown destroys the board before the tree is deleted.
 */
#pragma once

// A board in a fresh temporary root, and small clients that use its files as the service does.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <testing/timing.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tools/board/Board.h"
#include "tools/board/BoardClient.h"

namespace quenvar::board::testing {

using quenvar::testing::waitUntil;

// lstat does not follow links, so a symlink is unlinked itself and its target stays. A missing
// path is no error.
inline void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") removeTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

class BoardFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quenvar-board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        mRoot = tmpl;
        setenv("QUENVAR_ROOT", mRoot.c_str(), 1);
        mConfig.root = mRoot;
    }
    void TearDown() override {
        mBoard.reset();
        removeTree(mRoot);
    }

    void startBoard() {
        mBoard = std::make_unique<Board>(mConfig);
        ASSERT_EQ(mBoard->start(), 0) << mBoard->error();
    }

    std::string at(const std::string& rel) const { return mRoot + rel; }
    std::string statePath(const char* name) const {
        return at(std::string("/sys/devices/platform/tevra-driver/") + name);
    }

    // As the service reads a state file: at most 10 bytes from offset 0, then atoi.
    static int readState(int fd) {
        // Ten bytes at most go into eleven zeroed ones, so atoi finds its terminator; an empty
        // file reads as 0. pread leaves the offset alone, so one descriptor can be polled
        // repeatedly.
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
        // The length is fixed at 32 bytes: "CS_MUTE 1" is 9 characters followed by 23 NULs.
        std::string s(32, '\0');
        snprintf(&s[0], 32, "CS_MUTE %d", v);
        return s;
    }
    static std::string sourceCommand(int v) {
        return "SET_SOURCE_IN " + std::to_string(v) + std::string(1, '\0');
    }

    std::string mRoot;
    BoardConfig mConfig;
    std::unique_ptr<Board> mBoard;
};

}  // namespace quenvar::board::testing

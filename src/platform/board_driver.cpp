#define LOG_TAG "board_driver"
#include "platform/board_driver.h"

#include <fcntl.h>
#include <unistd.h>
#include <utils/Log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"

namespace {

constexpr size_t kStateReadBytes = 10;  // state files hold a short decimal number
constexpr size_t kMuteCommandBytes = 32;

// Reads at most 10 bytes into a zeroed buffer; returns what read() returned.
ssize_t read_state_text(int fd, char (&buf)[kStateReadBytes + 1]) {
    std::memset(buf, 0, sizeof(buf));
    ssize_t n = read(fd, buf, kStateReadBytes);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

int read_state(int fd) {
    char buf[kStateReadBytes + 1];
    read_state_text(fd, buf);
    return atoi(buf);
}

}  // namespace

int board_open_state(const char* fixedPath) {
    return open(resolve_path(fixedPath).c_str(), O_RDONLY | O_CLOEXEC);
}

int board_read_state_seek_first(int fd) {
    lseek(fd, 0, SEEK_SET);
    return read_state(fd);
}

bool board_try_read_state(int fd, int* value) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) < 0) return false;
    char buf[kStateReadBytes + 1];
    if (read_state_text(fd, buf) <= 0) return false;
    *value = atoi(buf);
    return true;
}

int board_read_state_seek_after(int fd) {
    int value = read_state(fd);
    lseek(fd, 0, SEEK_SET);
    return value;
}

int board_write_command(const void* bytes, size_t len) {
    // Never blocking: a driver that reads no commands (a FIFO with no reader, or one that has
    // stopped reading) fails the command instead of holding the caller's thread. A command is
    // far below PIPE_BUF, so it goes out whole or not at all.
    int fd = open(resolve_path(kTevraDriverPath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -2;
    ssize_t n = write(fd, bytes, len);
    close(fd);
    if (n < 0) return -3;
    return static_cast<int>(n);
}

int board_send_source_in(int source) {
    char cmd[32];
    int len = snprintf(cmd, sizeof(cmd), "SET_SOURCE_IN %d", source);
    return board_write_command(cmd, static_cast<size_t>(len) + 1);
}

int board_send_mute(int value) {
    char cmd[kMuteCommandBytes];
    std::memset(cmd, 0, sizeof(cmd));
    snprintf(cmd, sizeof(cmd), "CS_MUTE %d", value);
    return board_write_command(cmd, sizeof(cmd));
}

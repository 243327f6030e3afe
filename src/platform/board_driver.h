#pragma once

#include <stddef.h>

// Opens a board state file read-only; returns the descriptor or -1.
int board_open_state(const char* fixedPath);

// Both read at most 10 bytes from offset 0 into a zeroed buffer and parse them as atoi does (0 when
// nothing was read). The first seeks to 0 before reading, the second reads and then seeks back.
int board_read_state_seek_first(int fd);
int board_read_state_seek_after(int fd);

// As board_read_state_seek_first, for a caller that must tell a state from no state: false when
// fd is closed or the read fails or gives no bytes (*value is then left alone).
bool board_try_read_state(int fd, int* value);

// Writes bytes to the board's command file in one write (opened write-only, no create or append,
// without blocking). Returns the bytes written, -2 when the file cannot be opened (also when
// nothing reads it), -3 when the write fails (also when the driver would make it wait).
int board_write_command(const void* bytes, size_t len);

// "SET_SOURCE_IN %d" with its terminating zero byte; results as board_write_command.
int board_send_source_in(int source);

// "CS_MUTE %d" zero-padded to exactly 32 bytes; results as board_write_command.
int board_send_mute(int value);

#pragma once

// Host-only fault injection for the tinyalsa stand-in. Each armed fault applies once, to the next
// matching call in any thread of the process.

#ifdef __cplusplus
extern "C" {
#endif

// The next pcm_open returns NULL.
void pcm_test_fail_next_open_null(void);
// The next pcm_open returns a handle that is not ready, with this error text.
void pcm_test_fail_next_open(const char* error_text);
// The next pcm_read / pcm_write returns status with errno set to err, moving no data.
void pcm_test_fail_next_read(int status, int err);
void pcm_test_fail_next_write(int status, int err);
// Disarms every fault.
void pcm_test_reset(void);
// Handles allocated by pcm_open and not yet closed (lets tests prove a handle was closed).
unsigned int pcm_test_live_handles(void);

#ifdef __cplusplus
}
#endif

#pragma once

// PCM API of the platform's tinyalsa, for host builds. On the host a device node under
// $QUENVAR_ROOT/dev/snd is a Unix socket served by the board simulator.

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pcm;

#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002
#define PCM_NORESTART 0x00000004  // PCM_NORESTART: a write underrun is returned, not recovered
#define PCM_MONOTONIC 0x00000008  // timestamps from CLOCK_MONOTONIC

#define PCM_STATE_OPEN 0
#define PCM_STATE_SETUP 1
#define PCM_STATE_PREPARED 2
#define PCM_STATE_RUNNING 3
#define PCM_STATE_XRUN 4
#define PCM_STATE_DRAINING 5
#define PCM_STATE_PAUSED 6
#define PCM_STATE_SUSPENDED 7
#define PCM_STATE_DISCONNECTED 8

enum pcm_format {
    PCM_FORMAT_INVALID = -1,
    PCM_FORMAT_S16_LE = 0,
    PCM_FORMAT_S32_LE = 1,
    PCM_FORMAT_S8 = 2,
    PCM_FORMAT_S24_LE = 3,   // 24 bits in the low bytes of 4
    PCM_FORMAT_S24_3LE = 4,  // 24 bits in 3 bytes
    PCM_FORMAT_MAX = 5,
};

// Zero thresholds and avail_min select the library's defaults.
struct pcm_config {
    unsigned int channels;
    unsigned int rate;
    unsigned int period_size;  // frames
    unsigned int period_count;
    enum pcm_format format;
    unsigned int start_threshold;
    unsigned int stop_threshold;
    unsigned int silence_threshold;
    unsigned int silence_size;
    int avail_min;
};

// Never returns NULL: test pcm_is_ready() and close the handle in every case. On success the
// refined period_size and period_count are written back into *config.
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags,
                     struct pcm_config* config);
int pcm_close(struct pcm* pcm);
int pcm_is_ready(struct pcm* pcm);
const char* pcm_get_error(struct pcm* pcm);

unsigned int pcm_format_to_bits(enum pcm_format format);
unsigned int pcm_get_buffer_size(struct pcm* pcm);
unsigned int pcm_frames_to_bytes(struct pcm* pcm, unsigned int frames);
unsigned int pcm_bytes_to_frames(struct pcm* pcm, unsigned int bytes);

// count is in bytes; whole frames are transferred. 0 on success, negative on failure.
int pcm_write(struct pcm* pcm, const void* data, unsigned int count);
int pcm_read(struct pcm* pcm, void* data, unsigned int count);

int pcm_prepare(struct pcm* pcm);
int pcm_start(struct pcm* pcm);
int pcm_stop(struct pcm* pcm);

int pcm_get_htimestamp(struct pcm* pcm, unsigned int* avail, struct timespec* tstamp);
unsigned int pcm_get_subdevice(struct pcm* pcm);
int pcm_wait(struct pcm* pcm, int timeout);
int pcm_get_poll_fd(struct pcm* pcm);
int pcm_ioctl(struct pcm* pcm, int request, ...);

#ifdef __cplusplus
}
#endif

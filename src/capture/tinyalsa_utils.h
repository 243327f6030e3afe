#pragma once

#include <tinyalsa/asoundlib.h>

// Opens card/device for capture with 2 channels, blocking reads and no mmap. Returns a ready
// handle that the caller closes with pcm_close, or null with the cause logged.
struct pcm* tinyalsa_config_input(unsigned int card, unsigned int device, int format,
                                  unsigned int rate, unsigned int period_size,
                                  unsigned int period_count);

// Opens card/device for playback. period_size is ignored: the period is always 20 ms of frames
// rounded up to a multiple of 16, in 4 periods. Returns a ready handle or null (cause logged).
struct pcm* tinyalsa_config_output(unsigned int card, unsigned int device, int format,
                                   unsigned int rate, unsigned int period_size, int channels);

// Capture period in frames: 10 ms of the rate, rounded up to a multiple of 16.
unsigned int tinyalsa_get_period_size(unsigned int rate);

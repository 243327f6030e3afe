#pragma once

// Host stand-in: a frame position of a track and when it is presented, as AudioTrack's
// getTimestamp() gives it.

#include <stdint.h>
#include <time.h>

namespace android {

class AudioTimestamp {
  public:
    AudioTimestamp() : mPosition(0) {
        mTime.tv_sec = 0;
        mTime.tv_nsec = 0;
    }
    uint32_t mPosition;     // frames, in getPosition() units; wraps
    struct timespec mTime;  // CLOCK_MONOTONIC time at which mPosition is presented
};

}  // namespace android

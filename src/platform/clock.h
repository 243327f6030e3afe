#pragma once

#include <media/stagefright/foundation/ALooper.h>
#include <stdint.h>

namespace android {

// The one timebase of the service: the looper's (CLOCK_MONOTONIC, microseconds). A class that
// needs the time takes a Clock, so that tests hand it a fake one and every stage agrees.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual int64_t nowUs() const = 0;
};

class LooperClock : public Clock {
  public:
    int64_t nowUs() const override { return ALooper::GetNowUs(); }
};

// The process's clock, for code that has no clock handed in.
inline const Clock& system_clock() {
    static const LooperClock clock;
    return clock;
}

}  // namespace android

/*
 * Keeps a settable microsecond time in an atomic, so one thread can move it while others read it.
 */
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform/clock.h"

namespace android {

// A clock that moves only when told to.
class FakeClock : public Clock {
  public:
    explicit FakeClock(int64_t startUs = 1000000) : mNowUs(startUs) {}
    int64_t nowUs() const override { return mNowUs.load(std::memory_order_relaxed); }
    void set(int64_t us) { mNowUs.store(us, std::memory_order_relaxed); }
    // A negative step moves the time back.
    void advance(int64_t us) { mNowUs.fetch_add(us, std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> mNowUs;
};

}  // namespace android

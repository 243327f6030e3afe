#pragma once

// Pacing of the log lines about misbehaving clients, which clients can cause at any rate: the
// first of a kind is logged, later ones at most once per interval with the number left out.

#include <utils/Log.h>

#include <chrono>
#include <mutex>

namespace android {

class ReportPacer {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kEvery = std::chrono::seconds(60);

    // True when this one may be logged; *left gets how many were not since the last.
    bool admit(unsigned* left) {
        std::lock_guard<std::mutex> lock(mLock);
        const Clock::time_point now = Clock::now();
        if (mAny && now - mLast < kEvery) {
            ++mLeft;
            return false;
        }
        mAny = true;
        mLast = now;
        *left = mLeft;
        mLeft = 0;
        return true;
    }

  private:
    std::mutex mLock;
    bool mAny = false;
    Clock::time_point mLast;
    unsigned mLeft = 0;
};

}  // namespace android

// Logs with LOG_MACRO (ALOGW, ALOGE...) as paced by a pacer of its own for each place it is used.
#define REPORT_WITH(LOG_MACRO, fmt, ...)                                              \
    do {                                                                              \
        static ::android::ReportPacer pacer_;                                         \
        unsigned left_ = 0;                                                           \
        if (pacer_.admit(&left_)) {                                                   \
            if (left_ > 0) {                                                          \
                LOG_MACRO(fmt " (%u more like it not logged)", ##__VA_ARGS__, left_); \
            } else {                                                                  \
                LOG_MACRO(fmt, ##__VA_ARGS__);                                        \
            }                                                                         \
        }                                                                             \
    } while (0)

#define REPORT(fmt, ...) REPORT_WITH(ALOGW, fmt, ##__VA_ARGS__)

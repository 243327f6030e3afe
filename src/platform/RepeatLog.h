#pragma once

#include <stdint.h>

namespace android {

// Paces the log of a failure that can repeat at the pace of a loop: the first failure of an
// episode is logged as it is, later ones are only counted, and the count is reported at most once
// per interval and when the episode ends. The caller logs; this only decides when.
class RepeatLog {
  public:
    explicit RepeatLog(int64_t intervalUs) : mIntervalUs(intervalUs) {}

    // A failure at nowUs. True when it opens an episode and its own line is due.
    bool failed(int64_t nowUs) {
        if (!mActive) {
            mActive = true;
            mLastLineUs = nowUs;
            mCount = 0;
            return true;
        }
        mCount++;
        return false;
    }

    // Repeats to report now, or 0: the count once an interval has passed since the last line.
    uint32_t due(int64_t nowUs) {
        if (!mActive || mCount == 0 || nowUs - mLastLineUs < mIntervalUs) return 0;
        return take(nowUs);
    }

    // The episode is over; repeats not yet reported, or 0.
    uint32_t end() {
        uint32_t n = mActive ? mCount : 0;
        mActive = false;
        mCount = 0;
        return n;
    }

    bool active() const { return mActive; }

  private:
    uint32_t take(int64_t nowUs) {
        uint32_t n = mCount;
        mCount = 0;
        mLastLineUs = nowUs;
        return n;
    }

    int64_t mIntervalUs;
    bool mActive = false;
    int64_t mLastLineUs = 0;
    uint32_t mCount = 0;
};

}  // namespace android

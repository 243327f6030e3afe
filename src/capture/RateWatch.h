#pragma once

#include <stdint.h>

namespace android {

// Watches the rate a capture stream delivers against the rate it was locked at. Capture reads block
// at the signal's pace, so frames over time on the read timeline is the delivered rate. It is
// judged over windows of at least kWindowUs that end at a read that waited for the card (the
// reader is caught up there, so no backlog hides in the count). A window is off when its rate
// would lock another standard rate; two windows in a row off towards the same rate, and the two
// together as well, tell that the source has moved (a source a little off its nominal rate, but
// still inside the locked rate's band, plays on). Pure: the caller does the reads and hands in when
// each was issued and when it completed, on one monotonic clock in microseconds.
class RateWatch {
  public:
    struct Decision {
        bool moved = false;
        uint32_t measured = 0;  // moved: the rate the last window delivered
    };

    static constexpr int64_t kWindowUs = 200000;
    static constexpr uint32_t kOffWindows = 2;  // so a move shows in about half a second
    // A read shorter than this did not wait for the card: the shortest period the watch meets is
    // 448 frames at 192000 Hz (2.3 ms), a read served from a backlog takes a round trip.
    static constexpr int64_t kMinWaitUs = 1000;

    // A new stream locked at lockedRate, reads of periodFrames, periodCount periods of driver
    // buffering.
    void reset(uint32_t lockedRate, int64_t periodFrames, uint32_t periodCount);
    // A failed read moved no frames the timeline can account for: the next read starts it again.
    void restartTimeline();
    // A read of one period, issued at issuedUs, completed at doneUs.
    Decision read(int64_t issuedUs, int64_t doneUs);

  private:
    uint32_t mLockedRate = 0;
    int64_t mPeriodFrames = 0;
    int64_t mPeriodUs = 0;
    int64_t mMaxLagUs = 0;     // beyond this backlog the driver may have lost frames
    int64_t mLastUs = -1;      // completion of the previous read, -1 at a new timeline
    int64_t mStartUs = -1;     // where the window began
    int64_t mFrames = 0;       // frames read since
    int64_t mLagUs = 0;        // how far the reader may trail the card since it was caught up
    bool mSuspect = false;     // the window may have lost frames to an overrun
    uint32_t mOffWindows = 0;  // windows in a row off towards the same rate
    uint32_t mPrevTarget = 0;  // the rate the previous window would lock, if another one
    int64_t mPrevFrames = 0;   // and its frames and span
    int64_t mPrevUs = 0;
};

}  // namespace android

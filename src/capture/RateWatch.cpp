#include "capture/RateWatch.h"

#include <algorithm>

#include "capture/RateDetector.h"

namespace android {

void RateWatch::reset(uint32_t lockedRate, int64_t periodFrames, uint32_t periodCount) {
    *this = RateWatch();
    mLockedRate = lockedRate;
    mPeriodFrames = periodFrames;
    mPeriodUs = lockedRate > 0 ? periodFrames * 1000000 / lockedRate : 0;
    mMaxLagUs = static_cast<int64_t>(periodCount > 0 ? periodCount - 1 : 0) * mPeriodUs;
}

void RateWatch::restartTimeline() {
    mLastUs = -1;
}

RateWatch::Decision RateWatch::read(int64_t issuedUs, int64_t doneUs) {
    const Decision steady;
    const int64_t lastUs = mLastUs;
    mLastUs = doneUs;
    if (mLockedRate == 0) return steady;
    if (lastUs < 0) {
        // The first read of a stream (or the first after a failure) includes its start-up: its
        // completion only starts the timeline.
        mStartUs = doneUs;
        mFrames = 0;
        mLagUs = 0;
        mSuspect = false;
        return steady;
    }
    const int64_t intervalUs = doneUs - lastUs;
    // A read that spent most of the interval waiting, and waited at all, was paced by the card:
    // the reader is caught up. Otherwise it came from a backlog, which grows by every interval
    // longer than a period; a backlog beyond the driver's buffering may have lost frames the count
    // cannot see.
    const int64_t readUs = doneUs - issuedUs;
    const bool paced = 2 * readUs >= intervalUs && readUs >= kMinWaitUs;
    if (paced) {
        mLagUs = 0;
    } else {
        mLagUs = std::max<int64_t>(0, mLagUs + intervalUs - mPeriodUs);
        if (mLagUs > mMaxLagUs) mSuspect = true;
    }
    mFrames += mPeriodFrames;
    if (!paced) return steady;

    const int64_t spanUs = doneUs - mStartUs;
    if (spanUs < kWindowUs) return steady;
    const int64_t frames = mFrames;
    const bool suspect = mSuspect;
    mStartUs = doneUs;
    mFrames = 0;
    mSuspect = false;

    const int64_t rate = frames * 1000000 / spanUs;
    const unsigned int target = RateDetector::standardRate(rate);
    const bool off = !suspect && target != 0 && target != mLockedRate;
    mOffWindows = !off ? 0 : target == mPrevTarget ? mOffWindows + 1 : 1;
    mPrevTarget = off ? target : 0;
    // A window boundary at a read that did not really wait makes one window slow and the next
    // fast by as much; only windows off together tell a new rate.
    const int64_t bothRate = (frames + mPrevFrames) * 1000000 / (spanUs + mPrevUs);
    const bool moved = mOffWindows >= kOffWindows && RateDetector::standardRate(bothRate) == target;
    mPrevFrames = frames;
    mPrevUs = spanUs;
    if (!moved) return steady;
    Decision d;
    d.moved = true;
    // The first window off may still hold some of the old rate; the last one is the new rate.
    d.measured = static_cast<uint32_t>(rate);
    return d;
}

}  // namespace android

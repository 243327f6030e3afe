#include "render/DriftControl.h"

#include <math.h>

#include <algorithm>

DriftControl::DriftControl() : DriftControl(Params()) {}

DriftControl::DriftControl(const Params& p) : mP(p) {}

void DriftControl::reset(int sampleRate, int64_t periodFrames, int64_t delayFrames) {
    mRate = sampleRate > 0 ? sampleRate : 48000;
    mPeriod = periodFrames > 0 ? periodFrames : static_cast<int64_t>(mRate / 100);
    mDelay = delayFrames > 0 ? delayFrames : 0;
    mMargin = 0;
    mCalmSinceUs = -1;
    mMarginLowered = false;
    mRaisedUs = -1;
    mUnderrunUs = -1;
    mNowUs = 0;
    mRemoved = 0;
    mLevel = -1;
    mAbove = 0;
    mDropping = false;
    mHighSinceUs = -1;
    mTrim = false;
    restartTrend();
    mOffsetKnown = false;
    mOffsetPpm = 0;
    mResampling = false;
    mOut = 0;
    mLastUs = -1;
}

int64_t DriftControl::floorFrames() const {
    return mPeriod + static_cast<int64_t>(llround(mP.jitterS * mRate));
}

int64_t DriftControl::marginFrames() const {
    return static_cast<int64_t>(llround(mMargin));
}

int64_t DriftControl::targetFrames() const {
    return floorFrames() + marginFrames() + mDelay;
}

double DriftControl::step() const {
    return mResampling ? 1.0 + mOut : 1.0;
}

void DriftControl::restartTrend() {
    mBuckets.clear();
    mTrendStartUs = -1;
    mBucketStartUs = -1;
    mBucketCount = 0;
    mFitValid = false;
    mRealFor = 0;
    mResidualSd = 0;
    mJumpExpected = false;
}

void DriftControl::levelJump() {
    mJumpExpected = true;
    mHighSinceUs = -1;
    // The bucket running now is from before the jump: the next one starts after it.
    mBucketStartUs = -1;
    mBucketCount = 0;
}

void DriftControl::played(int64_t inFrames, int64_t outFrames) {
    mRemoved += static_cast<double>(inFrames - outFrames);
}

bool DriftControl::underrun(int64_t nowUs, int64_t backlogFrames) {
    mCalmSinceUs = nowUs;
    mUnderrunUs = nowUs;
    // The level after a dry sink says nothing of the clocks.
    levelJump();
    const double late = static_cast<double>(backlogFrames - targetFrames());
    if (late > mP.maxMarginS * mRate) return false;
    if (mRaisedUs >= 0 && nowUs - mRaisedUs < static_cast<int64_t>(mP.episodeS * 1e6)) return false;
    mRaisedUs = nowUs;
    const double before = mMargin;
    mMargin = std::min(mMargin + mP.marginStepS * mRate, mP.maxMarginS * mRate);
    return mMargin != before;
}

bool DriftControl::fit(size_t from, size_t to, double* slope, double* se, double* mt,
                       double* mu) const {
    const size_t n = to - from;
    if (n < 3) return false;
    double st = 0, su = 0;
    for (size_t i = from; i < to; ++i) st += mBuckets[i].t, su += mBuckets[i].u;
    const double t0 = st / n, u0 = su / n;
    double stt = 0, stu = 0;
    for (size_t i = from; i < to; ++i) {
        stt += (mBuckets[i].t - t0) * (mBuckets[i].t - t0);
        stu += (mBuckets[i].t - t0) * (mBuckets[i].u - u0);
    }
    if (stt <= 0) return false;
    const double k = stu / stt;
    double ss = 0;
    for (size_t i = from; i < to; ++i) {
        const double r = mBuckets[i].u - (u0 + k * (mBuckets[i].t - t0));
        ss += r * r;
    }
    *slope = k;
    *se = sqrt(ss / static_cast<double>(n - 2) / stt);
    *mt = t0;
    *mu = u0;
    return true;
}

void DriftControl::fitTrend() {
    if (!fit(0, mBuckets.size(), &mSlope, &mSlopeSe, &mFitT, &mFitU)) return;
    mFitValid = true;
    double ss = 0;
    for (const Bucket& b : mBuckets) {
        const double r = b.u - (mFitU + mSlope * (b.t - mFitT));
        ss += r * r;
    }
    mResidualSd = sqrt(ss / static_cast<double>(mBuckets.size()));
}

DriftControl::Event DriftControl::update(int64_t nowUs, int64_t backlogFrames) {
    mMarginLowered = false;
    double dt = mLastUs < 0 ? 0 : static_cast<double>(nowUs - mLastUs) * 1e-6;
    if (dt < 0) dt = 0;
    mLastUs = nowUs;
    const double raw = static_cast<double>(backlogFrames);
    const double target = static_cast<double>(targetFrames());

    // The margin comes down again after a long spell without an underrun.
    if (mCalmSinceUs < 0) mCalmSinceUs = nowUs;
    if (nowUs - mCalmSinceUs >= static_cast<int64_t>(mP.calmS * 1e6)) {
        mCalmSinceUs = nowUs;
        if (mMargin > 0) {
            mMargin = std::max(0.0, mMargin - mP.marginDownS * mRate);
            mMarginLowered = true;
        }
    }

    mNowUs = nowUs;
    mAbove = raw - target >= mP.dropS * mRate ? mAbove + 1 : 0;
    mLastBacklog = raw;

    Event ev = kNone;
    if (mTrendStartUs < 0) mTrendStartUs = nowUs;
    if (mBucketStartUs < 0) mBucketStartUs = nowUs;
    // A period that came late reads low by however late it was, and how many come late changes
    // with the machine's load: a bucket is read at its upper quartile, where on-time periods are.
    const size_t slot = static_cast<size_t>(mBucketCount) % mBucketRaw.size();
    mBucketRaw[slot] = raw;
    mBucketU[slot] = raw + mRemoved;  // counted back as of this measurement
    mBucketCount++;
    if (static_cast<double>(nowUs - mBucketStartUs) * 1e-6 >= mP.bucketS) {
        const size_t n = std::min(static_cast<size_t>(mBucketCount), mBucketRaw.size());
        const double level = upperQuartile(mBucketRaw.data(), n);
        mLevel = level;
        if (mResampling || level - target <= mP.trimS * mRate) {
            mHighSinceUs = -1;
        } else if (mHighSinceUs < 0) {
            mHighSinceUs = mBucketStartUs;
        } else if (nowUs - mHighSinceUs >= static_cast<int64_t>(mP.trimAfterS * 1e6)) {
            mTrim = true;
            mHighSinceUs = -1;
        }
        const double t = static_cast<double>((mBucketStartUs + nowUs) / 2 - mTrendStartUs) * 1e-6;
        double u = upperQuartile(mBucketU.data(), n);
        mBucketStartUs = nowUs;
        mBucketCount = 0;
        // A bucket well off the line is a level jump (a stall, a dry sink, a hiccup of the
        // source), not drift: the trend starts over from it, and the offset estimated so far
        // stands until the new one is long enough. A jump taken out of the old line would
        // tilt it by whatever part of it was missed.
        if (mFitValid) {
            const double off = u - (mFitU + mSlope * (t - mFitT));
            // Beyond the buckets' own scatter, which on a busy machine can exceed the threshold.
            const double jump = std::max(mP.stepJumpS * mRate, 5 * mResidualSd);
            if (mJumpExpected || fabs(off) > jump) {
                mBuckets.clear();
                mFitValid = false;
                mRealFor = 0;
            }
        }
        mJumpExpected = false;
        {
            mBuckets.push_back(Bucket{t, u});
            size_t old = 0;
            while (old < mBuckets.size() && t - mBuckets[old].t > mP.trendS) ++old;
            mBuckets.erase(mBuckets.begin(), mBuckets.begin() + static_cast<ptrdiff_t>(old));
            fitTrend();
            const bool longEnough =
                    mFitValid && mBuckets.back().t - mBuckets.front().t >= mP.minTrendS;
            if (longEnough) {
                mOffsetKnown = true;
                mOffsetPpm = -mSlope / mRate * 1e6;
                const double errS = (level - target) / mRate;
                // A start also needs the offset seen for a while.
                const bool real = fabs(mOffsetPpm) >= mP.startPpm &&
                                  fabs(mSlope) >= mP.startSigmas * mSlopeSe && halvesAgree();
                mRealFor = real ? mRealFor + 1 : 0;
                if (!mResampling && mRealFor * mP.bucketS >= mP.confirmS) {
                    mResampling = true;
                    mOut = 0;
                    ev = kStartedResampling;
                } else if (mResampling && fabs(mOffsetPpm) < mP.stopPpm &&
                           fabs(errS) < mP.jitterS / 2) {
                    mResampling = false;
                    mOut = 0;
                    ev = kStoppedResampling;
                }
            }
        }
    }

    if (mResampling) {
        // The step follows the offset, and pulls the level back to target on top of it.
        const double errS = mLevel >= 0 ? (mLevel - target) / mRate : 0;
        double want = -mOffsetPpm * 1e-6 + mP.levelGain * errS;
        want = std::max(-mP.limit, std::min(mP.limit, want));
        // A pitch that moves a little every period is heard on a pure tone; a gliding one is not.
        mOut += (want - mOut) * (1.0 - exp(-dt / mP.glideS));
    }
    return ev;
}

double DriftControl::upperQuartile(double* v, size_t n) {
    double* q = v + (n * 3) / 4;
    std::nth_element(v, q, v + n);
    return *q;
}

// Both halves of the window show the same offset: a level step inside it would tilt one line
// but not the other.
bool DriftControl::halvesAgree() const {
    const size_t half = mBuckets.size() / 2;
    double s1, e1, s2, e2, t, u;
    if (!fit(0, half, &s1, &e1, &t, &u) || !fit(half, mBuckets.size(), &s2, &e2, &t, &u)) {
        return false;
    }
    const double limit = mP.startPpm * 1e-6 * mRate / 2;
    return (s1 > 0) == (mSlope > 0) && (s2 > 0) == (mSlope > 0) && fabs(s1) >= limit &&
           fabs(s2) >= limit;
}

int64_t DriftControl::dropFrames(int64_t frames) {
    if (frames <= 0) return 0;
    const double excess = mLastBacklog - static_cast<double>(targetFrames());
    // Start only on a real excess (seen twice running), on any right after an underrun, or on
    // a level long above the target; go on until the target is reached.
    const bool afterUnderrun =
            mUnderrunUs >= 0 &&
            mNowUs - mUnderrunUs < static_cast<int64_t>(mP.afterUnderrunS * 1e6) &&
            excess >= mP.afterUnderrunDropS * mRate;
    const bool trim = mTrim && !mResampling;
    mTrim = false;
    if (!(mAbove >= 2 || mDropping || afterUnderrun || trim) || excess < 1) {
        mDropping = false;
        return 0;
    }
    const int64_t n = std::min(frames, static_cast<int64_t>(excess));
    mDropping = n == frames;
    mLastBacklog -= static_cast<double>(n);
    mRemoved += static_cast<double>(n);
    return n;
}

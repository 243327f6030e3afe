#include "render/DriftControl.h"

#include <math.h>

#include <algorithm>

DriftControl::DriftControl() : DriftControl(Params()) {}

DriftControl::DriftControl(const Params& p) : mP(p) {}

void DriftControl::reset(int sampleRate) {
    mRate = sampleRate > 0 ? sampleRate : 48000;
    mTarget = mP.targetS * mRate;
    mHaveSample = false;
    mLastUs = 0;
    mFiltered = 0;
    mPassThrough = true;
    mIntegral = 0;
    mOffset = 0;
    mSettled = false;
    mCalmSinceUs = -1;
    mFloor = -1;
    mWindowMin = 0;
    mWindowStartUs = 0;
    mDropping = false;
}

int64_t DriftControl::primeFrames() const {
    return static_cast<int64_t>(llround(mP.targetS * mRate));
}

int64_t DriftControl::targetFrames() const {
    return static_cast<int64_t>(llround(mTarget));
}

double DriftControl::offsetMs() const {
    return (mFiltered - mTarget) * 1000.0 / mRate;
}

double DriftControl::step() const {
    return mPassThrough ? 1.0 : 1.0 + mOffset;
}

DriftControl::Event DriftControl::update(int64_t nowUs, int64_t backlogFrames) {
    const double raw = static_cast<double>(backlogFrames);
    if (!mHaveSample) {
        mHaveSample = true;
        mLastUs = nowUs;
        mFirstUs = nowUs;
        mSamples = 0;
        mFast = mFiltered = 0;
        mWindowStartUs = nowUs;
        mWindowMin = raw;
        mWindowSum = 0;
        mWindowCount = 0;
    }
    double dt = static_cast<double>(nowUs - mLastUs) * 1e-6;
    mLastUs = nowUs;
    if (dt < 0) dt = 0;

    if (raw < mWindowMin) mWindowMin = raw;
    mWindowSum += raw;
    mWindowCount++;
    if (static_cast<double>(nowUs - mWindowStartUs) * 1e-6 >= mP.windowS) {
        mFloor = mWindowMin;
        mLevel = mWindowSum / static_cast<double>(mWindowCount);
        mWindowMin = raw;
        mWindowSum = 0;
        mWindowCount = 0;
        mWindowStartUs = nowUs;
    }

    if (static_cast<double>(nowUs - mFirstUs) * 1e-6 < mP.filterS / 2) {
        // Warming up: a plain mean, so that one early sample cannot push the start out of the
        // dead band; nothing is decided yet.
        ++mSamples;
        mFiltered += (raw - mFiltered) / static_cast<double>(mSamples);
        mFast = mFiltered;
        mTarget = std::min(std::max(mFiltered, mP.minTargetS * mRate), mP.maxTargetS * mRate);
        return kNone;
    }
    // Two poles: the sawtooth of 10 ms periods arriving and leaving is smoothed away (and one
    // early or late period moves the step by well under a ppm); drift is not.
    mFast += (raw - mFast) * (1.0 - exp(-dt / (mP.filterS / 4)));
    mFiltered += (mFast - mFiltered) * (1.0 - exp(-dt / (mP.filterS * 3 / 4)));

    const double e = (mFiltered - mTarget) / mRate;  // seconds
    Event ev = kNone;
    if (mPassThrough) {
        if (fabs(e) <= mP.deadBandS) return kNone;
        mPassThrough = false;
        mIntegral = 0;
        mSettled = false;
        mCalmSinceUs = -1;
        ev = kLeftDeadBand;
    }

    // Positive offset: backlog too large, so take more input per output frame.
    double p = mP.kp * e;
    double out = p + mIntegral;
    bool saturated = fabs(out) >= mP.limit && (out > 0) == (e > 0);
    // The integral learns the clock offset, which needs only a small offset to show; a large
    // one (a stall being played off) would wind it up and overshoot the target afterwards.
    if (!saturated && fabs(e) < mP.integrateBandS) {
        mIntegral += mP.ki * e * dt;
        if (mIntegral > mP.limit) mIntegral = mP.limit;
        if (mIntegral < -mP.limit) mIntegral = -mP.limit;
    }
    out = p + mIntegral;
    if (out > mP.limit) out = mP.limit;
    if (out < -mP.limit) out = -mP.limit;
    // The step itself glides: a pitch that moves a little every period is heard as noise on a
    // pure tone, one that moves smoothly is not.
    mOffset += (out - mOffset) * (1.0 - exp(-dt / mP.glideS));
    out = mOffset;

    if (fabs(e) <= mP.settleBandS) {
        // Calm: near target with a step that has stopped moving (the integral has caught up).
        if (mCalmSinceUs < 0 || out - mCalmMin > mP.settleSpread ||
            mCalmMax - out > mP.settleSpread) {
            mCalmSinceUs = nowUs;
            mCalmMin = mCalmMax = out;
        }
        mCalmMin = std::min(mCalmMin, out);
        mCalmMax = std::max(mCalmMax, out);
        double calm = static_cast<double>(nowUs - mCalmSinceUs) * 1e-6;
        if (!mSettled && calm >= mP.settleS) {
            mSettled = true;
            mSettledOffset = (mCalmMin + mCalmMax) / 2;
            if (ev == kNone) ev = kSettled;
        }
        if (calm >= mP.passS && fabs(mIntegral) < mP.passOffset) {
            mPassThrough = true;
            mIntegral = 0;
            mOffset = 0;
            mSettled = false;
            mCalmSinceUs = -1;
            return kPassThrough;
        }
    } else {
        mCalmSinceUs = -1;
        if (fabs(e) > mP.deadBandS) mSettled = false;
    }
    return ev;
}

bool DriftControl::shouldDrop(int64_t frames) {
    if (!mHaveSample || mFloor < 0 || frames <= 0) return false;
    const double excess = mFloor - mTarget;
    // Start only well above target; once started, go on while a whole period is still spare.
    if (excess < mP.dropStartS * mRate && !(mDropping && excess >= frames * 0.5)) {
        mDropping = false;
        return false;
    }
    mDropping = true;
    const double f = static_cast<double>(frames);
    mFloor -= f;
    mLevel -= f;
    mWindowMin -= f;
    mWindowSum -= f * static_cast<double>(mWindowCount);
    // The filter lags a sudden rise; restart it from the level of the last window instead.
    mFast = mFiltered = mLevel;
    return true;
}

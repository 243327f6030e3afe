#pragma once

#include <stdint.h>

// Keeps the renderer's backlog (audio queued for the sink, in frames) at a target while the
// source's clock and the output's clock differ: a PI loop on the filtered backlog sets the step of
// the resampler (input frames per output frame, 1 = as captured). Inside a dead band around the
// target the stream passes untouched; a backlog far above the target (after a stall) is cut by
// dropping whole periods rather than played off slowly. Times are on a monotonic clock in
// microseconds and come from the caller, so the loop runs the same under test.
class DriftControl {
  public:
    struct Params {
        double targetS = 0.015;  // backlog a stream is primed with
        // The target is the backlog the stream settles at after priming (matching clocks then
        // stay in the dead band), kept within these bounds.
        double minTargetS = 0.008;
        double maxTargetS = 0.035;
        double filterS = 2.0;           // time constant of the backlog filter (periods are 10 ms)
        double deadBandS = 0.0015;      // filtered offset at which correction starts
        double kp = 0.2;                // step offset per second of backlog offset
        double ki = 0.01;               // per second of offset per second
        double glideS = 1.0;            // time constant the step follows the loop with
        double integrateBandS = 0.003;  // the integral only learns from offsets below this
        double limit = 0.002;           // largest step offset
        double dropStartS = 0.015;      // backlog floor this far above target: drop periods
        double windowS = 0.5;           // span over which the backlog floor is taken
        double settleS = 5.0;           // offset within half the dead band this long: settled
        double settleBandS = 0.00075;
        double settleSpread = 4e-6;  // and the step within this span all that time
        double passS = 10.0;         // settled with no clock offset this long: pass through again
        double passOffset = 3e-6;
    };

    enum Event {
        kNone,
        kLeftDeadBand,  // correction started
        kSettled,       // correcting, and the backlog has held its target
        kPassThrough,   // back in the dead band with matching clocks
    };

    DriftControl();
    explicit DriftControl(const Params& p);

    // New stream: rate in frames per second; starts in the dead band, passing through.
    void reset(int sampleRate);
    // Backlog to prime a new stream with, before what the sink itself buffers.
    int64_t primeFrames() const;
    // One measurement of the backlog in frames, taken before a period is played.
    Event update(int64_t nowUs, int64_t backlogFrames);
    // Asks whether a period of `frames` frames should be dropped now; if so it counts as gone.
    bool shouldDrop(int64_t frames);

    // Input frames per output frame for the next period.
    double step() const;
    bool passThrough() const { return mPassThrough; }
    int64_t targetFrames() const;
    // Filtered backlog offset from target, in milliseconds; the clock offset in ppm.
    double offsetMs() const;
    // The step's offset from 1 now, in ppm (minus the output clock's offset once settled).
    double ppm() const { return mOffset * 1e6; }
    // The same, averaged over the calm spell that made the loop settle.
    double settledPpm() const { return mSettledOffset * 1e6; }

  private:
    Params mP;
    double mRate = 48000;
    double mTarget = 0;  // frames; set when warming up ends
    bool mHaveSample = false;
    int64_t mLastUs = 0;
    int64_t mFirstUs = 0;
    int64_t mSamples = 0;
    double mFast = 0;      // first filter stage, frames
    double mFiltered = 0;  // second stage: the measured backlog
    bool mPassThrough = true;
    double mIntegral = 0;
    double mOffset = 0;  // current step offset
    bool mSettled = false;
    int64_t mCalmSinceUs = -1;
    double mCalmMin = 0, mCalmMax = 0;
    double mSettledOffset = 0;
    // Floor of the raw backlog over the last complete window, and over the one running now.
    double mFloor = -1;
    double mLevel = 0;  // mean of the last complete window
    double mWindowMin = 0;
    double mWindowSum = 0;
    int64_t mWindowCount = 0;
    int64_t mWindowStartUs = 0;
    bool mDropping = false;
};

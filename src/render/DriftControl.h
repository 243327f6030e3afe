#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

// Holds the whole path's latency (what waits for the sink plus what the sink holds, in frames,
// measured before each period is written) at a target, and tells a real clock offset from
// scheduling jitter.
//
// The target is the floor (one capture period plus the jitter allowance), a margin learned from
// underruns, and the user's delay. The clock offset is the trend of the backlog over a long
// window, with every frame the loop itself added or took away counted back, so it is the same
// whether the stream is resampled or not. A level excursion (a stall) is handled by dropping
// whole periods or holding the next write, never by resampling: the stream passes untouched
// until the estimated offset is real, and again once it is gone. Times are microseconds on a
// monotonic clock and come from the caller, so the loop runs the same under test.
class DriftControl {
  public:
    struct Params {
        double jitterS = 0.005;       // allowance above one period for late wake-ups
        double marginStepS = 0.0015;  // the margin grows by this on an underrun ...
        double episodeS = 1.0;        // ... once in this long (one starved spell, one step)
        double maxMarginS = 0.030;
        double calmS = 120.0;         // without an underrun this long the margin shrinks ...
        double marginDownS = 0.0005;  // ... by this
        double bucketS = 0.1;         // measurements are gathered over this before the trend
        double trendS = 20.0;         // window of the trend
        double minTrendS = 6.0;       // shorter than this, the trend is not trusted
        double startPpm = 50;         // resampling starts at an offset this large ...
        double startSigmas = 6;       // ... this many standard errors from 0, in both halves
        double confirmS = 1.0;        // ... for this long
        double stopPpm = 15;          // and stops below this
        double stepJumpS = 0.001;     // a bucket this far off the trend line is a level jump
        double levelGain = 0.1;       // while resampling: step offset per second of level error
        double limit = 0.002;         // largest step offset
        double glideS = 1.0;          // time constant the step follows the loop with
        double dropS = 0.006;         // this far above target twice in a row: drop periods
        // Passing through, a level that stays this far above target this long (late periods
        // that each pushed it up, a margin lowered after a calm spell) is cut to the target: at
        // matching clocks nothing else would ever bring it down.
        double trimS = 0.0015;
        double trimAfterS = 10.0;
        // After an underrun the gap it left is dropped to the target this soon, whatever its
        // size: the sound has broken off there already.
        double afterUnderrunS = 1.0;
        double afterUnderrunDropS = 0.002;
    };

    enum Event {
        kNone,
        kStartedResampling,  // the clock offset is real: correcting
        kStoppedResampling,  // the offset is gone: passing through again
    };

    DriftControl();
    explicit DriftControl(const Params& p);

    // New stream: rate in frames per second, the capture period in frames, the user's delay.
    // Everything starts afresh: the margin at 0, passing through, no trend.
    void reset(int sampleRate, int64_t periodFrames, int64_t delayFrames);

    // One measurement of the path's backlog in frames, taken before a period is written.
    Event update(int64_t nowUs, int64_t backlogFrames);
    // The frames a written period had going in and coming out of the resampler.
    void played(int64_t inFrames, int64_t outFrames);
    // How many frames from the start of the period of `frames` just measured to drop (0 to
    // frames): the excess over the target, once it is real. What is dropped counts as gone.
    int64_t dropFrames(int64_t frames);
    // The sink ran dry with backlogFrames waiting: the trend starts over, and the margin grows
    // (true when it did) unless the backlog shows a stall no margin could have covered.
    bool underrun(int64_t nowUs, int64_t backlogFrames);
    // A level jump the loop caused or saw (a hold): the trend starts over after it.
    void levelJump();
    // True when the margin was lowered by the last update() (after a calm spell).
    bool marginLowered() const { return mMarginLowered; }

    // Input frames per output frame for the next period: exactly 1 while passing through.
    double step() const;
    bool passThrough() const { return !mResampling; }
    int64_t targetFrames() const;
    int64_t floorFrames() const;
    int64_t marginFrames() const;
    // The estimated clock offset of the output against the source, in ppm (positive: the
    // output is fast), and whether enough of the trend is there to trust it.
    double offsetPpm() const { return mOffsetPpm; }
    bool offsetKnown() const { return mOffsetKnown; }
    // Mean backlog over the last bucket, in frames (-1 before the first).
    double levelFrames() const { return mLevel; }

  private:
    struct Bucket {
        double t;  // seconds since the trend started
        double u;  // mean uncorrected backlog, frames
    };
    // Least squares over buckets [from, to): the slope and its standard error; false with too few.
    bool fit(size_t from, size_t to, double* slope, double* se, double* mt, double* mu) const;
    void fitTrend();
    bool halvesAgree() const;
    // Reorders v[0, n).
    static double upperQuartile(double* v, size_t n);
    void restartTrend();

    Params mP;
    double mRate = 48000;
    int64_t mPeriod = 480;
    int64_t mDelay = 0;
    double mMargin = 0;  // frames
    int64_t mCalmSinceUs = -1;
    bool mMarginLowered = false;
    int64_t mRaisedUs = -1;  // when the margin was last raised

    // Frames the loop has removed (drops, and the resampler taking more than it gave): added to
    // the measured backlog, they give the backlog the clocks alone would have made.
    double mRemoved = 0;
    double mLevel = -1;
    double mLastBacklog = 0;  // the last measurement, less what was dropped since
    int mAbove = 0;           // measurements in a row above the drop threshold
    int64_t mUnderrunUs = -1;
    int64_t mNowUs = 0;
    bool mDropping = false;
    int64_t mHighSinceUs = -1;  // the first bucket of a run above the trim threshold
    bool mTrim = false;         // cut to the target at the next period

    // Trend: buckets of the uncorrected backlog since it (re)started.
    std::vector<Bucket> mBuckets;
    int64_t mTrendStartUs = -1;
    int64_t mBucketStartUs = -1;
    std::array<double, 64> mBucketRaw{};  // backlog measured (the latest, in a long bucket)
    std::array<double, 64> mBucketU{};    // and uncorrected
    int64_t mBucketCount = 0;
    double mSlope = 0;            // frames per second
    double mSlopeSe = 0;          // its standard error
    double mFitT = 0, mFitU = 0;  // a point on the fitted line
    bool mFitValid = false;
    double mResidualSd = 0;  // the buckets' scatter about the line
    bool mJumpExpected = false;
    int mRealFor = 0;  // buckets in a row that showed a real offset

    bool mOffsetKnown = false;
    double mOffsetPpm = 0;
    bool mResampling = false;
    double mOut = 0;  // step offset now, gliding
    int64_t mLastUs = -1;
};

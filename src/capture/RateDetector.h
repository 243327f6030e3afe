#pragma once

#include <stdint.h>

namespace android {

// Measures a signal's sample rate from the completions of blocking reads that the signal's own
// clock paces, and snaps it to a standard rate. Pure: the caller does the reads and hands in when
// each was issued and when it completed, on one monotonic clock in microseconds.
//
// An estimate is the frames of one read over the interval since the previous completion, so the
// time between ticks counts as well as the time inside the read (a late tick is followed by a read
// that returns early; timing the read alone would make that a fast clock). An interval counts only
// when both its ends are reads that waited for the card (spent at least half their interval
// blocked): there the reader had just caught up, so exactly one read of frames arrived in between.
// A read served from a backlog ends no interval, starts none and restarts the sequence. A late
// completion also shortens the next interval; where that one alone looks too fast, the two make one
// estimate over two reads. The decision is taken on the last three accepted estimates together, as
// frames over their whole span, once they agree within kMaxSpreadPercent (which bounds the error of
// the span below the distance of every standard rate to its neighbour's band). Completions that
// drift later read after read keep the intervals alike and still move the mean; where that mean
// lands in a band whose rate does not explain the completions best, a second, fresh set of three
// must confirm it.
class RateDetector {
  public:
    enum Verdict {
        kMeasuring,  // no decision yet
        kNoMatch,    // three estimates whose mean is no standard rate: the sequence starts again
        kLocked,     // rate holds the standard rate
    };
    struct Decision {
        Verdict verdict = kMeasuring;
        long long average = 0;  // kNoMatch, kLocked: frames per second decided on
        unsigned int rate = 0;  // kLocked: the rate
    };

    static constexpr uint32_t kEstimatesPerDecision = 3;
    // One estimate is plausible only inside this window (frames per second, inclusive).
    static constexpr int64_t kMinEstimate = 42601;
    static constexpr int64_t kMaxEstimate = 211999;
    static constexpr int64_t kMaxSpreadPercent = 8;

    // The standard rate whose band holds a mean of frames per second, or 0.
    static unsigned int standardRate(long long average);

    // Everything starts again: a new detection run.
    void reset();
    // The signal went away: the sequence starts again, and the next read starts a new timeline.
    void signalLost();
    // A read failed or its stream was closed: the next good read only starts the timeline again;
    // the estimates so far stay.
    void restartTimeline();
    // A new stream's first read, never measured (it includes the stream's start-up), completed at
    // doneUs: it starts the timeline.
    void firstRead(int64_t doneUs);
    // A measurement read of `frames` frames, issued at issuedUs, completed at doneUs.
    Decision read(int64_t issuedUs, int64_t doneUs, int64_t frames);

  private:
    void resetSequence();

    int64_t mLastUs = -1;  // completion of the previous read; -1: no timeline
    bool mLastPaced = false;
    int64_t mIntervalsUs[kEstimatesPerDecision] = {};
    uint32_t mReads[kEstimatesPerDecision] = {};  // reads each accepted estimate spans
    uint32_t mCount = 0;
    unsigned int mPendingRate = 0;  // a decision that waits for its confirmation, or 0
};

}  // namespace android

#include "capture/RateDetector.h"

#include <algorithm>

namespace android {

namespace {

struct RateBand {
    long long low;   // inclusive
    long long high;  // inclusive
    unsigned int rate;
};

// Averages between bands (45600 to 46500, for one) match no rate on purpose.
constexpr RateBand kRateBands[] = {
        {42601, 45599, 44100},  {46501, 49999, 48000},    {80001, 89999, 88200},
        {94001, 119999, 96000}, {172401, 186399, 176400}, {187001, 211999, 192000},
};

// Frames per second; 64 bits, since 7680 * 1000000 does not fit in 32.
int64_t estimate_rate(int64_t frames, int64_t elapsedUs) {
    if (elapsedUs <= 0) return 0;
    return (frames * 1000000) / elapsedUs;
}

// How far the completions stray from the ideal ones of a stream at rate, as spread of their
// offsets times rate (so spreads of two rates compare by cross-multiplying). completionsUs[k] came
// readsAt[k] reads of periodFrames after completionsUs[0].
int64_t latency_spread_x_rate(const int64_t* completionsUs, const int64_t* readsAt, size_t count,
                              int64_t periodFrames, int64_t rate) {
    int64_t lowest = 0;
    int64_t highest = 0;
    for (size_t k = 0; k < count; k++) {
        int64_t offset = completionsUs[k] * rate - readsAt[k] * periodFrames * 1000000;
        lowest = std::min(lowest, offset);
        highest = std::max(highest, offset);
    }
    return highest - lowest;
}

// True when no other standard rate explains the completions with less latency than rate does.
bool rate_fits_best(const int64_t* completionsUs, const int64_t* readsAt, size_t count,
                    int64_t periodFrames, unsigned int rate) {
    const int64_t own = latency_spread_x_rate(completionsUs, readsAt, count, periodFrames, rate);
    for (const RateBand& band : kRateBands) {
        if (band.rate == rate) continue;
        const int64_t other =
                latency_spread_x_rate(completionsUs, readsAt, count, periodFrames, band.rate);
        // own / rate > other / band.rate
        if (own * static_cast<int64_t>(band.rate) > other * static_cast<int64_t>(rate)) {
            return false;
        }
    }
    return true;
}

}  // namespace

unsigned int RateDetector::standardRate(long long average) {
    for (const RateBand& band : kRateBands) {
        if (average >= band.low && average <= band.high) return band.rate;
    }
    return 0;
}

void RateDetector::reset() {
    resetSequence();
    mLastUs = -1;
    mLastPaced = false;
}

void RateDetector::signalLost() {
    resetSequence();
    // The idle clock is no timeline for the signal that comes back.
    mLastUs = -1;
}

void RateDetector::restartTimeline() {
    mLastUs = -1;
}

void RateDetector::firstRead(int64_t doneUs) {
    mLastUs = doneUs;
    mLastPaced = true;
}

void RateDetector::resetSequence() {
    mCount = 0;
    mPendingRate = 0;
    for (int64_t& us : mIntervalsUs) us = 0;
    for (uint32_t& reads : mReads) reads = 0;
}

RateDetector::Decision RateDetector::read(int64_t issuedUs, int64_t doneUs, int64_t frames) {
    const Decision measuring;
    const int64_t lastUs = mLastUs;
    const bool lastPaced = mLastPaced;
    int64_t intervalUs = lastUs < 0 ? 0 : doneUs - lastUs;
    const bool paced = lastUs >= 0 && 2 * (doneUs - issuedUs) >= intervalUs;
    mLastUs = doneUs;
    mLastPaced = paced;
    if (!paced) {
        // Not paced by the card, or a new start of the timeline: no estimate ends here, and a
        // backlog read breaks the sequence.
        if (lastUs >= 0) resetSequence();
        return measuring;
    }
    // An interval that began at a read that did not wait for the card (or whose wait is unknown)
    // is no estimate.
    if (!lastPaced) return measuring;

    int64_t estimate = estimate_rate(frames, intervalUs);
    if (estimate > kMaxEstimate && mCount > 0 && mReads[mCount - 1] == 1) {
        // A completion that came late after its period shortens the next interval by as much;
        // over both intervals the two reads are timed as exactly as any.
        const int64_t mergedUs = mIntervalsUs[mCount - 1] + intervalUs;
        const int64_t merged = estimate_rate(2 * frames, mergedUs);
        if (merged >= kMinEstimate && merged <= kMaxEstimate) {
            mIntervalsUs[mCount - 1] = mergedUs;
            mReads[mCount - 1] = 2;
            estimate = merged;
            intervalUs = 0;
        }
    }
    if (estimate < kMinEstimate || estimate > kMaxEstimate) {
        resetSequence();
        return measuring;
    }

    if (intervalUs != 0) {
        // Keep the last three accepted estimates, oldest first.
        if (mCount == kEstimatesPerDecision) {
            for (uint32_t i = 1; i < kEstimatesPerDecision; i++) {
                mIntervalsUs[i - 1] = mIntervalsUs[i];
                mReads[i - 1] = mReads[i];
            }
            mCount--;
        }
        mIntervalsUs[mCount] = intervalUs;
        mReads[mCount] = 1;
        mCount++;
    }
    if (mCount != kEstimatesPerDecision) return measuring;

    // Completion times relative to the first, and reads up to each.
    int64_t completionsUs[kEstimatesPerDecision + 1] = {0};
    int64_t readsAt[kEstimatesPerDecision + 1] = {0};
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    for (uint32_t i = 0; i < kEstimatesPerDecision; i++) {
        completionsUs[i + 1] = completionsUs[i] + mIntervalsUs[i];
        readsAt[i + 1] = readsAt[i] + mReads[i];
        const int64_t perReadUs = mIntervalsUs[i] / mReads[i];
        shortest = std::min(shortest, perReadUs);
        longest = std::max(longest, perReadUs);
    }
    const int64_t spanUs = completionsUs[kEstimatesPerDecision];
    const int64_t reads = readsAt[kEstimatesPerDecision];
    // Not steady yet: the next accepted estimate replaces the oldest.
    if ((longest - shortest) * 100 * reads > spanUs * kMaxSpreadPercent) return measuring;

    const int64_t average = estimate_rate(frames * reads, spanUs);
    const unsigned int rate = standardRate(static_cast<long long>(average));
    if (rate != 0 && rate != mPendingRate &&
        !rate_fits_best(completionsUs, readsAt, kEstimatesPerDecision + 1, frames, rate)) {
        // A mean pulled over the edge of a band by drifting completions must hold for a second,
        // fresh set of estimates before it counts.
        resetSequence();
        mPendingRate = rate;
        return measuring;
    }
    Decision d;
    d.average = static_cast<long long>(average);
    if (rate == 0) {
        resetSequence();
        d.verdict = kNoMatch;
        return d;
    }
    d.verdict = kLocked;
    d.rate = rate;
    return d;
}

}  // namespace android

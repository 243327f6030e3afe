#define LOG_TAG "TevCastReader"
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <utils/Log.h>

#include <algorithm>

#include "capture/TevCastReader.h"
#include "capture/tinyalsa_utils.h"
#include "platform/board_driver.h"
#include "platform/settings.h"

namespace android {

namespace {

// The measurement stream runs at the card's highest rate; the signal's own clock paces the reads.
constexpr unsigned int kDetectRate = 192000;
constexpr unsigned int kDetectPeriodFrames = 960;
constexpr unsigned int kDetectPeriodCount = 2;
// Without a signal the state file is polled at this pace.
constexpr int64_t kNoSignalPollUs = 1000;
// One estimate is plausible only inside this window (frames per second, inclusive).
constexpr long long kMinEstimate = 42601;
constexpr long long kMaxEstimate = 211999;
// Bytes per measured frame: 4-byte samples, 2 channels.
constexpr long long kBytesPerFrame = 8;
// The accepted intervals a lock decides on may differ by at most this share of their mean (see
// onDetecting).
constexpr int64_t kMaxSpreadPercent = 8;

int64_t monotonic_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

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

// Frames per second for reads of bufferSize bytes that took elapsedUs in all; 64 bits, since
// 7680 * 1000000 does not fit in 32.
int64_t estimate_rate(int64_t bytes, int64_t elapsedUs) {
    if (elapsedUs <= 0) return 0;
    return (bytes * 1000000) / (elapsedUs * kBytesPerFrame);
}

// The rate whose band holds the average, or 0; logs nothing.
unsigned int band_rate(long long average) {
    for (const RateBand& band : kRateBands) {
        if (average >= band.low && average <= band.high) return band.rate;
    }
    return 0;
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

static unsigned int guess_samplerate(long long average) {
    unsigned int rate = band_rate(average);
    ALOGI("guess: %lld -> %u\n", average, rate);
    return rate;
}

const TevCastReader::ReadIo TevCastReader::kRealReadIo = {monotonic_us, pcm_read};

int TevCastReader::detectConfig() {
    uint32_t sizePerChannel =
            static_cast<uint32_t>(audio_bytes_per_sample(mFormat)) * kDetectPeriodFrames;
    board_send_mute(1);

    struct pcm* pcm = tinyalsa_config_input(static_cast<unsigned int>(capture_card),
                                            static_cast<unsigned int>(capture_device), mFormat,
                                            kDetectRate, kDetectPeriodFrames, kDetectPeriodCount);
    if (pcm == nullptr) return -2;

    uint32_t size = sizePerChannel * mChannels;
    auto* buffer = static_cast<unsigned char*>(malloc(size));
    if (buffer == nullptr) {
        ALOGE("failed to malloc detect buffer\n");
        mStats.lastError.set("failed to malloc detect buffer");
        pcm_close(pcm);
        return -3;
    }
    mDetectPcm = pcm;
    mDetectBuffer = buffer;
    mDetectBufferSize = size;
    return 0;
}

void TevCastReader::resetDetectSequence() {
    mDetectCount = 0;
    mDetectPendingRate = 0;
    for (int64_t& us : mDetectIntervalsUs) us = 0;
    for (uint32_t& reads : mDetectReads) reads = 0;
}

// How the rate is measured. Each read's completion is stamped on one monotonic timeline, and an
// estimate is the frames of one read over the interval since the previous completion, so the time
// between ticks counts as well as the time inside the read. Timing only the read itself is biased
// on a loaded machine: a late tick is followed by a read that returns early from the backlog, and
// the short read looks like a fast clock. An interval is an estimate only when both its ends are
// reads that waited for the card (spent at least half their interval blocked): there the reader had
// just caught up, so exactly one read of frames arrived in between. A read that returned from a
// backlog ends no interval and starts none. A completion that comes late after its period also
// shortens the next interval; where that one alone looks too fast, the two intervals make one
// estimate over two reads. The lock decides on the last three accepted estimates together, as
// frames over their whole span (the mean rate; averaging per-read rates would weigh short intervals
// up). A completion delayed after its period shows as one long and one short interval, or as a long
// last one; the three must therefore agree within kMaxSpreadPercent, which bounds the error of the
// span to a third of that, below the distance of every standard rate to its neighbour's band.
// Completions that come later and later (a card serviced late, period after period) keep the
// intervals alike and still move the mean; where that mean lands in a band whose rate is not the
// standard rate that best explains the completions, a second, fresh set of three intervals must
// confirm it.
void TevCastReader::onDetecting(const sp<AMessage>& msg) {
    if (!mStarted) return;

    if (!hasSignal()) {
        resetDetectSequence();
        mRateLocked = false;
        mLockedRate = 0;
        // The idle clock is no timeline for the signal that comes back.
        mDetectLastUs = -1;
        // Keep draining the open stream so it does not sit in overrun while the signal is away.
        if (mDetectPcm != nullptr) mIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize);
        msg->post(kNoSignalPollUs);
        return;
    }

    if (mDetectPcm == nullptr) {
        int ret = detectConfig();
        if (ret != 0) {
            int64_t nowUs = mIo->nowUs();
            if (mDetectOpenLog.failed(nowUs)) {
                ALOGE("onDetecting: detect config failed, ret = %d\n", ret);
            } else if (uint32_t n = mDetectOpenLog.due(nowUs)) {
                ALOGE("onDetecting: detect config failed repeated %u times\n", n);
            }
            mStats.lastError.set("onDetecting: detect config failed, ret = %d", ret);
            msg->post(openFailed());
            return;
        }
        openSucceeded();
        // The first read includes the stream's start-up and is never measured; its completion,
        // at the end of the stream's first period, starts the timeline.
        mDetectLastUs = -1;
        if (mIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize) == 0) {
            mDetectLastUs = mIo->nowUs();
            mDetectLastPaced = true;
        }
    }

    int64_t issuedUs = mIo->nowUs();
    if (mIo->read(mDetectPcm, mDetectBuffer, mDetectBufferSize) != 0) {
        int64_t nowUs = mIo->nowUs();
        if (mDetectReadLog.failed(nowUs)) {
            ALOGE("onDetecting: Error capturing sample, %s\n", pcm_get_error(mDetectPcm));
        } else if (uint32_t n = mDetectReadLog.due(nowUs)) {
            ALOGE("onDetecting: Error capturing sample repeated %u times\n", n);
        }
        mStats.lastError.set("onDetecting: Error capturing sample, %s", pcm_get_error(mDetectPcm));
        // The count stays; the timeline starts again at the next good read.
        mDetectLastUs = -1;
        int64_t retryUs = 0;
        if (readFailed(nowUs, &retryUs)) {
            // Give the stream up; the next tick opens a new one.
            detectClose();
        }
        msg->post(retryUs);
        return;
    }
    int64_t doneUs = mIo->nowUs();
    readSucceeded();

    if (mRateLocked) {
        msg->post();
        return;
    }

    const int64_t lastUs = mDetectLastUs;
    const bool lastPaced = mDetectLastPaced;
    int64_t intervalUs = lastUs < 0 ? 0 : doneUs - lastUs;
    const bool paced = lastUs >= 0 && 2 * (doneUs - issuedUs) >= intervalUs;
    mDetectLastUs = doneUs;
    mDetectLastPaced = paced;
    if (!paced) {
        // Not paced by the card, or a new start of the timeline: no estimate ends here, and a
        // backlog read breaks the sequence.
        if (lastUs >= 0) resetDetectSequence();
        msg->post();
        return;
    }
    if (!lastPaced) {
        // The interval began at a read that did not wait for the card (or whose wait is unknown).
        msg->post();
        return;
    }

    const int64_t bytes = mDetectBufferSize;
    int64_t estimate = estimate_rate(bytes, intervalUs);
    if (estimate > kMaxEstimate && mDetectCount > 0 && mDetectReads[mDetectCount - 1] == 1) {
        // A completion that came late after its period shortens the next interval by as much;
        // over both intervals the two reads are timed as exactly as any, so they make one
        // estimate.
        const int64_t mergedUs = mDetectIntervalsUs[mDetectCount - 1] + intervalUs;
        const int64_t merged = estimate_rate(2 * bytes, mergedUs);
        if (merged >= kMinEstimate && merged <= kMaxEstimate) {
            mDetectIntervalsUs[mDetectCount - 1] = mergedUs;
            mDetectReads[mDetectCount - 1] = 2;
            estimate = merged;
            intervalUs = 0;
        }
    }
    if (estimate < kMinEstimate || estimate > kMaxEstimate) {
        resetDetectSequence();
        msg->post();
        return;
    }

    if (intervalUs != 0) {
        // Keep the last three accepted estimates, oldest first.
        if (mDetectCount == kEstimatesPerDecision) {
            for (uint32_t i = 1; i < kEstimatesPerDecision; i++) {
                mDetectIntervalsUs[i - 1] = mDetectIntervalsUs[i];
                mDetectReads[i - 1] = mDetectReads[i];
            }
            mDetectCount--;
        }
        mDetectIntervalsUs[mDetectCount] = intervalUs;
        mDetectReads[mDetectCount] = 1;
        mDetectCount++;
    }
    if (mDetectCount != kEstimatesPerDecision) {
        msg->post();
        return;
    }

    // Completion times relative to the first, and reads up to each.
    int64_t completionsUs[kEstimatesPerDecision + 1] = {0};
    int64_t readsAt[kEstimatesPerDecision + 1] = {0};
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    for (uint32_t i = 0; i < kEstimatesPerDecision; i++) {
        completionsUs[i + 1] = completionsUs[i] + mDetectIntervalsUs[i];
        readsAt[i + 1] = readsAt[i] + mDetectReads[i];
        const int64_t perReadUs = mDetectIntervalsUs[i] / mDetectReads[i];
        shortest = std::min(shortest, perReadUs);
        longest = std::max(longest, perReadUs);
    }
    const int64_t spanUs = completionsUs[kEstimatesPerDecision];
    const int64_t reads = readsAt[kEstimatesPerDecision];
    if ((longest - shortest) * 100 * reads > spanUs * kMaxSpreadPercent) {
        // Not steady yet: the next accepted estimate replaces the oldest.
        msg->post();
        return;
    }

    const int64_t average = estimate_rate(bytes * reads, spanUs);
    unsigned int candidate = band_rate(static_cast<long long>(average));
    if (candidate != 0 && candidate != mDetectPendingRate &&
        !rate_fits_best(completionsUs, readsAt, kEstimatesPerDecision + 1, bytes / kBytesPerFrame,
                        candidate)) {
        // Completions that drift later read after read can pull the mean over the edge of a
        // band while the neighbouring rate explains them better. Such a mean must hold for a
        // second, fresh set of estimates before it counts.
        resetDetectSequence();
        mDetectPendingRate = candidate;
        msg->post();
        return;
    }
    unsigned int rate = guess_samplerate(static_cast<long long>(average));
    if (rate == 0) {
        resetDetectSequence();
        msg->post();
        return;
    }

    mRateLocked = true;
    mLockedRate = rate;
    ALOGI("samplerate locked: %u\n", rate);
    mSampleRate = rate;
    detectRelease();

    // Hand-over to capture; the sink handshake state is left as it is.
    queueFormatFrame();
    postCapture();
}

void TevCastReader::detectClose() {
    if (mDetectPcm != nullptr) {
        pcm_close(mDetectPcm);
        mDetectPcm = nullptr;
    }
    if (mDetectBuffer != nullptr) {
        free(mDetectBuffer);
        mDetectBuffer = nullptr;
    }
    mDetectBufferSize = 0;
    mDetectLastUs = -1;
    mDetectLastPaced = false;
}

void TevCastReader::detectRelease() {
    detectClose();
    resetDetectSequence();
    mLockedRate = 0;
    mRateLocked = false;
}

}  // namespace android

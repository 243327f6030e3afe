#define LOG_TAG "TevCastReader"
#include <stdint.h>
#include <utils/Log.h>

#include "capture/TevCastReader.h"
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
// Bytes per measured frame: 4-byte samples, 2 channels.
constexpr uint32_t kBytesPerFrame = 8;

}  // namespace

// Logs the detector's decision on an average: the rate it snapped to, or 0.
static unsigned int guess_samplerate(const RateDetector::Decision& d) {
    ALOGI("guess: %lld -> %u\n", d.average, d.rate);
    return d.rate;
}

int TevCastReader::detectConfig() {
    board_send_mute(1);
    const int ret = mDetectStream.open(
            static_cast<unsigned int>(capture_card), static_cast<unsigned int>(capture_device),
            mFormat, kDetectRate, kDetectPeriodFrames, kDetectPeriodCount, mChannels);
    if (ret == -3) {
        ALOGE("failed to malloc detect buffer\n");
        mStats.lastError.set("failed to malloc detect buffer");
    }
    return ret;
}

void TevCastReader::onDetecting(const sp<AMessage>& msg) {
    if (!mStarted) return;

    if (!hasSignal()) {
        mDetector.signalLost();
        mRateLocked = false;
        mLockedRate = 0;
        // Keep draining the open stream so it does not sit in overrun while the signal is away.
        if (mDetectStream.isOpen()) mDetectStream.read();
        msg->post(kNoSignalPollUs);
        return;
    }

    if (!mDetectStream.isOpen()) {
        int ret = detectConfig();
        if (ret != 0) {
            msg->post(detectConfigFailed(ret));
            return;
        }
        openSucceeded();
        // The first read includes the stream's start-up and is never measured; its completion,
        // at the end of the stream's first period, starts the timeline.
        mDetector.restartTimeline();
        if (mDetectStream.read() == 0) mDetector.firstRead(mClock.nowUs());
    }

    const int64_t issuedUs = mClock.nowUs();
    if (mDetectStream.read() != 0) {
        onDetectReadFailed(msg);
        return;
    }
    const int64_t doneUs = mClock.nowUs();
    readSucceeded();

    if (mRateLocked) {
        msg->post();
        return;
    }
    const RateDetector::Decision d =
            mDetector.read(issuedUs, doneUs, mDetectStream.size() / kBytesPerFrame);
    if (d.verdict == RateDetector::kMeasuring || guess_samplerate(d) == 0) {
        msg->post();
        return;
    }

    mRateLocked = true;
    mLockedRate = d.rate;
    ALOGI("samplerate locked: %u\n", d.rate);
    mSampleRate = d.rate;
    detectRelease();

    // Hand-over to capture; the sink handshake state is left as it is.
    queueFormatFrame();
    postCapture();
}

void TevCastReader::onDetectReadFailed(const sp<AMessage>& msg) {
    const int64_t nowUs = mClock.nowUs();
    if (mDetectReadLog.failed(nowUs)) {
        ALOGE("onDetecting: Error capturing sample, %s\n", mDetectStream.error());
    } else if (uint32_t n = mDetectReadLog.due(nowUs)) {
        ALOGE("onDetecting: Error capturing sample repeated %u times\n", n);
    }
    mStats.lastError.set("onDetecting: Error capturing sample, %s", mDetectStream.error());
    // The estimates stay; the timeline starts again at the next good read.
    mDetector.restartTimeline();
    const ReadBackoff::Outcome out = mReadBackoff.failed(nowUs);
    // Give the stream up; the next tick opens a new one.
    if (out.giveUp) detectClose();
    msg->post(out.retryUs);
}

int64_t TevCastReader::detectConfigFailed(int ret) {
    const int64_t nowUs = mClock.nowUs();
    if (mDetectOpenLog.failed(nowUs)) {
        ALOGE("onDetecting: detect config failed, ret = %d\n", ret);
    } else if (uint32_t n = mDetectOpenLog.due(nowUs)) {
        ALOGE("onDetecting: detect config failed repeated %u times\n", n);
    }
    mStats.lastError.set("onDetecting: detect config failed, ret = %d", ret);
    return mOpenBackoff.failed();
}

void TevCastReader::detectClose() {
    mDetectStream.close();
    mDetector.restartTimeline();
}

void TevCastReader::detectRelease() {
    mDetectStream.close();
    mDetector.reset();
    mLockedRate = 0;
    mRateLocked = false;
}

}  // namespace android

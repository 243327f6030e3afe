#define LOG_TAG "TevCastReader"
#include "capture/TevCastReader.h"

#include <stdlib.h>
#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>
#include <cstdlib>

#include "capture/tinyalsa_utils.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/board_driver.h"
#include "platform/handler_frame.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "render/AudioOut.h"

namespace android {

namespace {

// Fixed-rate mode captures at this rate without looking at the signal.
constexpr uint32_t kFixedSampleRate = 44100;
// A failed stream setup is first retried after kSetupRetryUs; each further failure doubles the
// wait up to this cap, so a card that is gone costs one attempt (and one helper line) a second.
constexpr int64_t kSetupRetryMaxUs = 1000000;
// A failed read is first retried after this long, doubling up to the cap; a good read resets it.
constexpr int64_t kReadRetryUs = 1000;
constexpr int64_t kReadRetryMaxUs = 100000;
// Reads that have failed for this long give the stream up: detection opens a new one.
constexpr int64_t kReadFailReleaseUs = 200000;
// A repeating failure is summed up in one line at most this often.
constexpr int64_t kRepeatLogIntervalUs = 5000000;
// Periods of driver buffering for the capture stream.
constexpr unsigned int kCapturePeriodCount = 3;

// Rate watch. The capture reads block at the signal's pace, so frames over time on the capture
// timeline is the delivered rate. It is judged over windows that end at a read that waited for the
// card (the reader is caught up there, so no backlog hides in the count); two windows in a row must
// be off, so less than half a second. The standard rates are at least 8.8 % apart; scheduling
// jitter of a few milliseconds per window and a clock a few hundred ppm off stay far below the
// tolerance.
constexpr int64_t kWatchWindowUs = 200000;
constexpr uint32_t kWatchOffWindows = 2;
constexpr int64_t kWatchTolerancePercent = 4;
// A read shorter than this did not wait for the card: the shortest period the watch can meet is
// 448 frames at 192000 Hz (2.3 ms), a read served from a backlog takes a round trip.
constexpr int64_t kWatchMinWaitUs = 1000;

}  // namespace

TevCastReader::TevCastReader(DataFrameQueue* input, DataFrameQueue* output,
                             const sp<AMessage>& notify)
    : mInputQueue(input),
      mOutputQueue(output),
      mNotify(notify),
      mLooper(nullptr),
      mStarted(false),
      mGeneration(0),
      mAudioStateFd(-1),
      mDetectPcm(nullptr),
      mDetectBuffer(nullptr),
      mDetectBufferSize(0),
      mCapturePcm(nullptr),
      mCaptureBuffer(nullptr),
      mCaptureBufferSize(0),
      mSampleRate(0),
      mFormat(AudioOut::getAudioInFormat()),
      mChannels(2),
      mDetectLastUs(-1),
      mDetectLastPaced(false),
      mDetectIntervalsUs{},
      mDetectReads{},
      mDetectCount(0),
      mDetectPendingRate(0),
      mRateLocked(false),
      mLockedRate(0),
      mIsExistSignal(true),
      mAudioSinkReady(false),
      mIo(&kRealReadIo),
      mWatchLastUs(-1),
      mWatchStartUs(-1),
      mWatchFrames(0),
      mWatchLagUs(0),
      mWatchSuspect(false),
      mWatchOffWindows(0),
      mWatchPrevSign(0),
      mWatchPrevFrames(0),
      mWatchPrevUs(0),
      mReadFailSinceUs(-1),
      mReadRetryUs(0),
      mOpenRetryUs(0),
      mCaptureReadLog(kRepeatLogIntervalUs),
      mDetectReadLog(kRepeatLogIntervalUs),
      mCaptureOpenLog(kRepeatLogIntervalUs),
      mDetectOpenLog(kRepeatLogIntervalUs) {}

TevCastReader::~TevCastReader() {
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        mLooper.clear();
    }
    if (mAudioStateFd >= 0) {
        close(mAudioStateFd);
        mAudioStateFd = -1;
    }
    detectRelease();
    captureRelease();
    mNotify.clear();
}

void TevCastReader::init() {
    mLooper = handler_frame_init(this, "TevCastReader", false);
}

void TevCastReader::start() {
    handler_frame_start(this);
}

void TevCastReader::stop() {
    // Ticks already posted, and the re-post of one running now, carry the old generation.
    ++mGeneration;
    sp<AMessage> response;
    (new AMessage(kWhatStop, this))->postAndAwaitResponse(&response);
}

void TevCastReader::setIsExistSignal(bool isExistSignal) {
    mIsExistSignal = isExistSignal;
}

void TevCastReader::audioSinkReady() {
    (new AMessage(kWhatAudioSinkReady, this))->post();
}

void TevCastReader::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatStart:
            onStart();
            break;
        case kWhatStop:
            onStop(msg);
            break;
        case kWhatAudioSinkReady:
            onAudioSinkReady();
            break;
        case kWhatDetect:
            if (handler_frame_tick_is_current(msg, mGeneration)) onDetecting(msg);
            break;
        case kWhatCapture:
            if (handler_frame_tick_is_current(msg, mGeneration)) onCapturing(msg);
            break;
        default:
            break;
    }
}

void TevCastReader::onStart() {
    if (mStarted) return;
    if (mIsExistSignal) {
        mAudioStateFd = board_open_state(kAudioStatePath);
        if (mAudioStateFd < 0) {
            ALOGE("TevCastReader::onStart: config failed\n");
            mStats.lastError.set("TevCastReader::onStart: config failed");
            return;
        }
        mStarted = true;
        postDetect(0);
        return;
    }
    mRateLocked = true;
    mLockedRate = kFixedSampleRate;
    mSampleRate = kFixedSampleRate;
    mStarted = true;
    queueFormatFrame();
    postCapture();
}

void TevCastReader::onStop(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    if (mStarted) {
        if (mAudioStateFd >= 0) {
            close(mAudioStateFd);
            mAudioStateFd = -1;
        }
        detectRelease();
        captureRelease();
        mStarted = false;
        mAudioSinkReady = false;
    }
    (new AMessage)->postReply(replyID);
}

void TevCastReader::onAudioSinkReady() {
    ALOGI("TevCastReader::onAudioSinkReady\n");
    if (!mStarted) return;
    mAudioSinkReady = true;
    board_send_mute(0);
}

void TevCastReader::postDetect(long delayUs) {
    handler_frame_tick(kWhatDetect, this, mGeneration)->post(delayUs);
}

void TevCastReader::postCapture() {
    handler_frame_tick(kWhatCapture, this, mGeneration)->post();
}

void TevCastReader::onCapturing(const sp<AMessage>& msg) {
    if (!mStarted) return;

    if (mIsExistSignal && !hasSignal()) {
        ALOGI("onCapturing no signal\n");
        mStats.redetectSignalLoss.add();
        breakStream();
        captureRelease();
        postDetect(0);
        return;
    }

    if (mCapturePcm == nullptr) {
        int ret = captureConfig();
        if (ret != 0) {
            int64_t nowUs = mIo->nowUs();
            if (mCaptureOpenLog.failed(nowUs)) {
                ALOGE("onCapturing: capture config failed, ret = %d\n", ret);
            } else if (uint32_t n = mCaptureOpenLog.due(nowUs)) {
                ALOGE("onCapturing: capture config failed repeated %u times\n", n);
            }
            mStats.lastError.set("onCapturing: capture config failed, ret = %d", ret);
            msg->post(openFailed());
            return;
        }
        openSucceeded();
        resetWatch();
    }

    int64_t issuedUs = mIo->nowUs();
    if (mIo->read(mCapturePcm, mCaptureBuffer, mCaptureBufferSize) != 0) {
        int64_t nowUs = mIo->nowUs();
        if (mCaptureReadLog.failed(nowUs)) {
            ALOGE("onCapturing: Error capturing sample\n");
        } else if (uint32_t n = mCaptureReadLog.due(nowUs)) {
            ALOGE("onCapturing: Error capturing sample repeated %u times\n", n);
        }
        mStats.readErrors.add();
        mStats.lastError.set("onCapturing: Error capturing sample");
        // A failed read moved no frames the timeline can account for.
        mWatchLastUs = -1;
        int64_t retryUs = 0;
        if (readFailed(nowUs, &retryUs)) {
            if (mIsExistSignal) {
                // The stream is likely dead (a restarted driver, a vanished card): start over.
                ALOGW("onCapturing: reads keep failing, releasing the capture stream\n");
                breakStream();
                captureRelease();
                postDetect(0);
                return;
            }
            // No detection to go back to: reopen the fixed-rate stream in place.
            captureClose();
        }
        msg->post(retryUs);
        return;
    }
    int64_t doneUs = mIo->nowUs();
    readSucceeded();
    mStats.periodsRead.add();

    if (mOutputQueue->isFull()) {
        ALOGI("Output Queue is full, samplerate detect wrong? re-detect\n");
        mStats.redetectQueueFull.add();
        breakStream();
        if (mIsExistSignal) {
            captureRelease();
            postDetect(0);
        } else {
            // There is no rate to re-detect: start the fixed-rate stream over, so the renderer
            // reopens its sink on the new format frame and capture goes on after its handshake.
            captureRelease();
            mSampleRate = kFixedSampleRate;
            queueFormatFrame();
            postCapture();
        }
        return;
    }

    uint32_t measured = 0;
    if (mIsExistSignal && rateChanged(issuedUs, doneUs, &measured)) {
        ALOGI("rate changed: locked %u, measured %u\n", mSampleRate, measured);
        mStats.redetectRateChange.add();
        breakStream();
        captureRelease();
        postDetect(0);
        return;
    }

    if (mAudioSinkReady) {
        queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, mCaptureBuffer,
                                                     mCaptureBufferSize));
    }
    msg->post();
}

void TevCastReader::resetWatch() {
    mWatchLastUs = -1;
    mWatchStartUs = -1;
    mWatchFrames = 0;
    mWatchLagUs = 0;
    mWatchSuspect = false;
    mWatchOffWindows = 0;
    mWatchPrevSign = 0;
    mWatchPrevFrames = 0;
    mWatchPrevUs = 0;
}

namespace {

// -1 or 1 when rate is below or above locked by more than the watch's tolerance, else 0.
int offSign(int64_t rate, int64_t locked) {
    if (std::abs(rate - locked) * 100 <= locked * kWatchTolerancePercent) return 0;
    return rate < locked ? -1 : 1;
}

}  // namespace

bool TevCastReader::rateChanged(int64_t issuedUs, int64_t doneUs, uint32_t* measured) {
    const int64_t periodFrames = tinyalsa_get_period_size(mSampleRate);
    const int64_t lastUs = mWatchLastUs;
    mWatchLastUs = doneUs;
    if (lastUs < 0) {
        // The first read of a stream (or the first after a failure) includes its start-up: its
        // completion only starts the timeline.
        mWatchStartUs = doneUs;
        mWatchFrames = 0;
        mWatchLagUs = 0;
        mWatchSuspect = false;
        return false;
    }
    const int64_t intervalUs = doneUs - lastUs;
    const int64_t periodUs = periodFrames * 1000000 / mSampleRate;
    // A read that spent most of the interval waiting, and waited at all, was paced by the card:
    // the reader is caught up. Otherwise it came from a backlog, which grows by every interval
    // longer than a period; a backlog beyond the driver's buffering may have lost frames the count
    // cannot see.
    const int64_t readUs = doneUs - issuedUs;
    const bool paced = 2 * readUs >= intervalUs && readUs >= kWatchMinWaitUs;
    if (paced) {
        mWatchLagUs = 0;
    } else {
        mWatchLagUs = std::max<int64_t>(0, mWatchLagUs + intervalUs - periodUs);
        if (mWatchLagUs > static_cast<int64_t>(kCapturePeriodCount - 1) * periodUs) {
            mWatchSuspect = true;
        }
    }
    mWatchFrames += periodFrames;
    if (!paced) return false;

    const int64_t spanUs = doneUs - mWatchStartUs;
    if (spanUs < kWatchWindowUs) return false;
    const int64_t frames = mWatchFrames;
    const bool suspect = mWatchSuspect;
    mWatchStartUs = doneUs;
    mWatchFrames = 0;
    mWatchSuspect = false;

    const int64_t locked = mSampleRate;
    const int64_t rate = frames * 1000000 / spanUs;
    const int sign = offSign(rate, locked);
    // A window boundary at a read that did not really wait makes one window slow and the next
    // fast by as much; only windows off the same way, and off together, tell a new rate.
    const int64_t bothRate = (frames + mWatchPrevFrames) * 1000000 / (spanUs + mWatchPrevUs);
    const bool off = !suspect && sign != 0;
    mWatchOffWindows = !off ? 0 : sign == mWatchPrevSign ? mWatchOffWindows + 1 : 1;
    mWatchPrevSign = off ? sign : 0;
    const bool fire = mWatchOffWindows >= kWatchOffWindows && offSign(bothRate, locked) == sign;
    mWatchPrevFrames = frames;
    mWatchPrevUs = spanUs;
    if (!fire) return false;
    // The first window off may still hold some of the old rate; the last one is the new rate.
    *measured = static_cast<uint32_t>(rate);
    return true;
}

bool TevCastReader::readFailed(int64_t nowUs, int64_t* retryUs) {
    if (mReadFailSinceUs < 0) mReadFailSinceUs = nowUs;
    mReadRetryUs = mReadRetryUs == 0 ? kReadRetryUs : std::min(2 * mReadRetryUs, kReadRetryMaxUs);
    *retryUs = mReadRetryUs;
    if (nowUs - mReadFailSinceUs < kReadFailReleaseUs) return false;
    // The next stream gets a fresh back-off; the logs go on counting until a read succeeds.
    mReadFailSinceUs = -1;
    mReadRetryUs = 0;
    return true;
}

void TevCastReader::readSucceeded() {
    mReadFailSinceUs = -1;
    mReadRetryUs = 0;
    if (uint32_t n = mCaptureReadLog.end()) {
        ALOGE("onCapturing: Error capturing sample repeated %u times\n", n);
    }
    if (uint32_t n = mDetectReadLog.end()) {
        ALOGE("onDetecting: Error capturing sample repeated %u times\n", n);
    }
}

int64_t TevCastReader::openFailed() {
    mOpenRetryUs = mOpenRetryUs == 0 ? kSetupRetryUs : std::min(2 * mOpenRetryUs, kSetupRetryMaxUs);
    return mOpenRetryUs;
}

void TevCastReader::openSucceeded() {
    mOpenRetryUs = 0;
    if (uint32_t n = mCaptureOpenLog.end()) {
        ALOGE("onCapturing: capture config failed repeated %u times\n", n);
    }
    if (uint32_t n = mDetectOpenLog.end()) {
        ALOGE("onDetecting: detect config failed repeated %u times\n", n);
    }
}

int TevCastReader::captureConfig() {
    unsigned int period = tinyalsa_get_period_size(mSampleRate);
    struct pcm* pcm = tinyalsa_config_input(static_cast<unsigned int>(capture_card),
                                            static_cast<unsigned int>(capture_device), mFormat,
                                            mSampleRate, period, kCapturePeriodCount);
    if (pcm == nullptr) return -2;

    uint32_t size = static_cast<uint32_t>(audio_bytes_per_sample(mFormat)) * period * mChannels;
    auto* buffer = static_cast<unsigned char*>(malloc(size));
    if (buffer == nullptr) {
        ALOGE("failed to malloc capture buffer\n");
        mStats.lastError.set("failed to malloc capture buffer");
        pcm_close(pcm);
        return -3;
    }
    mCapturePcm = pcm;
    mCaptureBuffer = buffer;
    mCaptureBufferSize = size;
    mStats.periodFrames.set(period);
    return 0;
}

void TevCastReader::captureClose() {
    if (mCapturePcm != nullptr) {
        pcm_close(mCapturePcm);
        mCapturePcm = nullptr;
    }
    if (mCaptureBuffer != nullptr) {
        free(mCaptureBuffer);
        mCaptureBuffer = nullptr;
    }
    mCaptureBufferSize = 0;
    resetWatch();
}

int TevCastReader::captureRelease() {
    captureClose();
    mSampleRate = 0;
    mStats.lockedRate.set(0);
    board_send_mute(1);
    return 0;
}

bool TevCastReader::hasSignal() {
    return (board_read_state_seek_after(mAudioStateFd) & 1) != 0;
}

void TevCastReader::queueFrame(DataFrame* frame) {
    if (frame == nullptr) return;
    // Once queued the frame belongs to the processor's side: look at it before.
    const bool audio = frame->type == DATA_FRAME_TYPE_AUDIO && frame->size > 0;
    if (mInputQueue->enqueue(frame) != 0) {
        DataFrameUtils::FreeDataFrame(frame);
    } else if (audio) {
        mStats.framesOut.add();
    }
}

void TevCastReader::queueFormatFrame() {
    mStats.streams.add();
    mStats.lockedRate.set(mSampleRate);
    mStats.format.set(mFormat);
    queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, static_cast<int>(mFormat),
                                                 static_cast<int>(mSampleRate),
                                                 static_cast<int>(mChannels)));
}

void TevCastReader::breakStream() {
    mInputQueue->removeAll();
    mOutputQueue->removeAll();
    queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 0));
    mAudioSinkReady = false;
}

}  // namespace android

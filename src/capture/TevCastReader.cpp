// Runs capture as a chain of messages on the reader's looper thread: a tick does one step, then
// re-posts itself or posts a fresh tick. When a signal is expected, detect ticks measure the rate,
// set mSampleRate and queue a format frame, and capture ticks then open the card at that rate;
// fixed-rate mode goes straight to capture. Periods are read but not queued until the sink
// handshake sets mAudioSinkReady. init() has to run before start(), as it supplies the looper.
#define LOG_TAG "TevCastReader"
#include "capture/TevCastReader.h"

#include <unistd.h>
#include <utils/Log.h>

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
// A failed stream setup is first retried after this long; each further failure doubles the wait up
// to the cap, so a card that is gone costs one attempt (and one helper line) a second.
constexpr int64_t kSetupRetryUs = 5000;
// Failures in a row wait 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms from there on.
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

}  // namespace

// The queues and the clock are borrowed, not owned, so they must outlive the reader. The format is
// fetched once here and serves detection, capture and the format frame alike.
TevCastReader::TevCastReader(DataFrameQueue* input, DataFrameQueue* output,
                             const sp<AMessage>& notify, const Clock& clock)
    : mInputQueue(input),
      mOutputQueue(output),
      mNotify(notify),
      mLooper(nullptr),
      mClock(clock),
      mStarted(false),
      mGeneration(0),
      mAudioStateFd(-1),
      mSampleRate(0),
      mFormat(AudioOut::getAudioInFormat()),
      mChannels(2),
      mRateLocked(false),
      mLockedRate(0),
      mIsExistSignal(true),
      mAudioSinkReady(false),
      mReadBackoff(kReadRetryUs, kReadRetryMaxUs, kReadFailReleaseUs),
      mOpenBackoff(kSetupRetryUs, kSetupRetryMaxUs),
      mCaptureReadLog(kRepeatLogIntervalUs),
      mDetectReadLog(kRepeatLogIntervalUs),
      mCaptureOpenLog(kRepeatLogIntervalUs),
      mDetectOpenLog(kRepeatLogIntervalUs) {}

TevCastReader::~TevCastReader() {
    // The looper goes first, so that no new message is delivered while the descriptor and the
    // streams are being closed.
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
    // onStop() replies after it has closed the descriptor and both streams, so the card is
    // released by the time this returns.
    sp<AMessage> response;
    (new AMessage(kWhatStop, this))->postAndAwaitResponse(&response);
}

void TevCastReader::setIsExistSignal(bool isExistSignal) {
    // Runs on the caller's thread while ticks read the flag on the reader's, hence the atomic.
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
        // A failed open leaves mStarted false, so a later start() tries again. Fixed-rate mode
        // never opens this file.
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
    // The reply below is sent even when nothing was started, because stop() blocks until it comes.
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
    // A handshake that arrives after a stop is ignored, which leaves the board muted.
    if (!mStarted) return;
    mAudioSinkReady = true;
    board_send_mute(0);
}

void TevCastReader::postDetect(long delayUs) {
    // Starts a new chain under the current generation. At most one chain is live: a handler
    // re-posts its own message or starts a fresh tick, never both.
    handler_frame_tick(kWhatDetect, this, mGeneration)->post(delayUs);
}

void TevCastReader::postCapture() {
    handler_frame_tick(kWhatCapture, this, mGeneration)->post();
}

void TevCastReader::onCapturing(const sp<AMessage>& msg) {
    // A tick still running while stop() raises the generation can post a fresh one under the new
    // number; this check drops it once onStop() has run.
    if (!mStarted) return;

    if (mIsExistSignal && !hasSignal()) {
        ALOGI("onCapturing no signal\n");
        mStats.redetectSignalLoss.add();
        redetect();
        return;
    }

    // The stream is opened by the first tick that finds it closed, at the rate already in
    // mSampleRate. A failed open re-posts the tick, so the signal is checked again before the next
    // try.
    if (!mCaptureStream.isOpen()) {
        int ret = captureConfig();
        if (ret != 0) {
            msg->post(captureConfigFailed(ret));
            return;
        }
        openSucceeded();
    }

    // The two times enclose the read alone, which keeps a slow open out of the rate measurement.
    const int64_t issuedUs = mClock.nowUs();
    if (mCaptureStream.read() != 0) {
        onCaptureReadFailed(msg);
        return;
    }
    const int64_t doneUs = mClock.nowUs();
    readSucceeded();
    mStats.periodsRead.add();

    // Tested before queueing: the period just read is dropped along with everything the break
    // removes.
    if (mOutputQueue->isFull()) {
        ALOGI("Output Queue is full, samplerate detect wrong? re-detect\n");
        mStats.redetectQueueFull.add();
        if (mIsExistSignal) {
            redetect();
        } else {
            restartFixedRate();
        }
        return;
    }

    if (mIsExistSignal) {
        const RateWatch::Decision watch = mWatch.read(issuedUs, doneUs);
        if (watch.moved) {
            ALOGI("rate changed: locked %u, measured %u\n", mSampleRate, watch.measured);
            mStats.redetectRateChange.add();
            redetect();
            return;
        }
    }

    // Until the sink is ready, periods are read and thrown away. That keeps the card drained and
    // the rate watched, and playback starts on fresh audio.
    if (mAudioSinkReady) {
        queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, mCaptureStream.data(),
                                                     mCaptureStream.size()));
    }
    msg->post();
}

void TevCastReader::onCaptureReadFailed(const sp<AMessage>& msg) {
    const int64_t nowUs = mClock.nowUs();
    if (mCaptureReadLog.failed(nowUs)) {
        ALOGE("onCapturing: Error capturing sample\n");
    } else if (uint32_t n = mCaptureReadLog.due(nowUs)) {
        ALOGE("onCapturing: Error capturing sample repeated %u times\n", n);
    }
    mStats.readErrors.add();
    mStats.lastError.set("onCapturing: Error capturing sample");
    // The time lost to failed reads must not be taken for slow delivery.
    mWatch.restartTimeline();
    // If failing reads return at once, the waits of 1, 2, 4, 8, 16, 32, 64 and 100 ms add up to
    // 227 ms, so the ninth failure is the one past the 200 ms limit.
    const ReadBackoff::Outcome out = mReadBackoff.failed(nowUs);
    if (out.giveUp) {
        if (mIsExistSignal) {
            // The stream is likely dead (a restarted driver, a vanished card): start over.
            ALOGW("onCapturing: reads keep failing, releasing the capture stream\n");
            // This posts its own tick, so the message must not be re-posted as well.
            redetect();
            return;
        }
        // No detection to go back to: reopen the fixed-rate stream in place.
        mCaptureStream.close();
    }
    // After a fixed-rate give-up mSampleRate is still set, so the next tick reopens the stream at
    // the same rate without a new format frame.
    msg->post(out.retryUs);
}

int64_t TevCastReader::captureConfigFailed(int ret) {
    const int64_t nowUs = mClock.nowUs();
    if (mCaptureOpenLog.failed(nowUs)) {
        ALOGE("onCapturing: capture config failed, ret = %d\n", ret);
    } else if (uint32_t n = mCaptureOpenLog.due(nowUs)) {
        ALOGE("onCapturing: capture config failed repeated %u times\n", n);
    }
    mStats.lastError.set("onCapturing: capture config failed, ret = %d", ret);
    return mOpenBackoff.failed();
}

// Ends the episodes of both streams, because redetect() can leave a capture episode open that only
// a later detect read will close.
void TevCastReader::readSucceeded() {
    mReadBackoff.succeeded();
    if (uint32_t n = mCaptureReadLog.end()) {
        ALOGE("onCapturing: Error capturing sample repeated %u times\n", n);
    }
    if (uint32_t n = mDetectReadLog.end()) {
        ALOGE("onDetecting: Error capturing sample repeated %u times\n", n);
    }
}

void TevCastReader::openSucceeded() {
    mOpenBackoff.succeeded();
    if (uint32_t n = mCaptureOpenLog.end()) {
        ALOGE("onCapturing: capture config failed repeated %u times\n", n);
    }
    if (uint32_t n = mDetectOpenLog.end()) {
        ALOGE("onDetecting: detect config failed repeated %u times\n", n);
    }
}

int TevCastReader::captureConfig() {
    // At 44100 Hz this gives 448 frames, so the three periods hold 1344 frames, about 30 ms.
    const unsigned int period = tinyalsa_get_period_size(mSampleRate);
    const int ret = mCaptureStream.open(static_cast<unsigned int>(capture_card),
                                        static_cast<unsigned int>(capture_device), mFormat,
                                        mSampleRate, period, kCapturePeriodCount, mChannels);
    if (ret == -3) {
        ALOGE("failed to malloc capture buffer\n");
        mStats.lastError.set("failed to malloc capture buffer");
    }
    if (ret != 0) return ret;
    mStats.periodFrames.set(period);
    mWatch.reset(mSampleRate, period, kCapturePeriodCount);
    return 0;
}

int TevCastReader::captureRelease() {
    mCaptureStream.close();
    // Whoever continues with capture must set the rate again before queueFormatFrame() or
    // captureConfig() uses it.
    mSampleRate = 0;
    mStats.lockedRate.set(0);
    // Stays muted until onAudioSinkReady() lifts it.
    board_send_mute(1);
    return 0;
}

bool TevCastReader::hasSignal() {
    // Only bit 0 counts: 1 and 3 mean a signal, 0 and 2 mean none.
    return (board_read_state_seek_after(mAudioStateFd) & 1) != 0;
}

void TevCastReader::queueFrame(DataFrame* frame) {
    if (frame == nullptr) return;
    // Once queued the frame belongs to the processor's side: look at it before.
    const bool audio = frame->type == DATA_FRAME_TYPE_AUDIO && frame->size > 0;
    // A refused frame still belongs to this side and is freed here.
    if (mInputQueue->enqueue(frame) != 0) {
        DataFrameUtils::FreeDataFrame(frame);
    } else if (audio) {
        mStats.framesOut.add();
    }
}

// Called before the first capture tick of a stream is posted, so the format frame is queued ahead
// of that stream's audio.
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
    // Queued after the removal, which would otherwise discard the mark too. The empty frame is not
    // counted in framesOut.
    queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 0));
    mAudioSinkReady = false;
}

void TevCastReader::restartFixedRate() {
    // There is no rate to re-detect: start the fixed-rate stream over, so the renderer reopens
    // its sink on the new format frame and capture goes on after its handshake.
    breakStream();
    captureRelease();
    // captureRelease() has just zeroed the rate, and the format frame needs it.
    mSampleRate = kFixedSampleRate;
    queueFormatFrame();
    postCapture();
}

void TevCastReader::redetect() {
    breakStream();
    // Detection opens the same card and device, so capture has to let go of them before the detect
    // tick runs.
    captureRelease();
    postDetect(0);
}

}  // namespace android

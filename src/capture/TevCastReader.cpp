#define LOG_TAG "TevCastReader"
#include "capture/TevCastReader.h"

#include <stdlib.h>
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
// Periods of driver buffering for the capture stream.
constexpr unsigned int kCapturePeriodCount = 3;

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
      mDetectSum(0),
      mDetectCount(0),
      mRateLocked(false),
      mLockedRate(0),
      mIsExistSignal(true),
      mAudioSinkReady(false),
      mDetectIo(&kRealDetectIo) {}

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
            ALOGE("onCapturing: capture config failed, ret = %d\n", ret);
            mStats.lastError.set("onCapturing: capture config failed, ret = %d", ret);
            msg->post(kSetupRetryUs);
            return;
        }
    }

    if (pcm_read(mCapturePcm, mCaptureBuffer, mCaptureBufferSize) != 0) {
        ALOGE("onCapturing: Error capturing sample\n");
        mStats.readErrors.add();
        mStats.lastError.set("onCapturing: Error capturing sample");
        msg->post();
        return;
    }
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

    if (mAudioSinkReady) {
        queueFrame(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, mCaptureBuffer,
                                                     mCaptureBufferSize));
    }
    msg->post();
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

int TevCastReader::captureRelease() {
    if (mCapturePcm != nullptr) {
        pcm_close(mCapturePcm);
        mCapturePcm = nullptr;
    }
    if (mCaptureBuffer != nullptr) {
        free(mCaptureBuffer);
        mCaptureBuffer = nullptr;
    }
    mCaptureBufferSize = 0;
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
    if (mInputQueue->enqueue(frame) != 0) {
        DataFrameUtils::FreeDataFrame(frame);
    } else if (frame->type == DATA_FRAME_TYPE_AUDIO && frame->size > 0) {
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

#define LOG_TAG "TevCastRenderer"
#include "render/TevCastRenderer.h"

#include <system/audio.h>
#include <utils/Log.h>

#include "frames/DataFrame.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/handler_frame.h"
#include "render/AudioOut.h"

namespace android {

// An empty output queue is polled at this pace.
static constexpr int64_t kEmptyQueuePollUs = 5000;
// A sink that failed to open is tried again after this long, three times.
static constexpr int64_t kOpenRetryUs = 250000;
// Failures tolerated before the manager hears that the sink cannot be opened.
static constexpr int kOpenRetries = 2;

TevCastRenderer::TevCastRenderer(DataFrameQueue* outputQueue, const sp<AMessage>& notify)
    : mOutputQueue(outputQueue),
      mNotify(notify),
      mStarted(false),
      mGeneration(0),
      mFormat(-1),
      mSampleRate(-1),
      mChannels(-1),
      mOpenCount(0) {}

TevCastRenderer::~TevCastRenderer() {
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        mLooper.clear();
    }
    playbackRelease();
    mNotify.clear();
}

void TevCastRenderer::init() {
    mLooper = handler_frame_init(this, "TevCastRenderer", false);
}

void TevCastRenderer::start() {
    handler_frame_start(this);
}

void TevCastRenderer::stop() {
    ++mGeneration;
    sp<AMessage> response;
    (new AMessage(kWhatStop, this))->postAndAwaitResponse(&response);
}

void TevCastRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatStart:
            onStart();
            break;
        case kWhatStop:
            onStop(msg);
            break;
        case kWhatRender:
            if (handler_frame_tick_is_current(msg, mGeneration)) onRendering(msg);
            break;
        case kWhatOpenAudioSink:
            if (handler_frame_tick_is_current(msg, mGeneration)) onOpenAudioSink(msg);
            break;
        default:
            break;
    }
}

void TevCastRenderer::onStart() {
    if (mStarted) return;
    handler_frame_tick(kWhatRender, this, mGeneration)->post();
    mStarted = true;
}

void TevCastRenderer::onStop(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    if (mStarted) {
        playbackRelease();
        mStarted = false;
    }
    (new AMessage)->postReply(replyID);
}

void TevCastRenderer::onRendering(const sp<AMessage>& msg) {
    if (!mStarted) return;
    if (!mOutputQueue->isReadable()) {
        noteEmptyQueue();
        msg->post(kEmptyQueuePollUs);
        return;
    }
    DataFrame* frame = nullptr;
    mOutputQueue->dequeue(&frame);
    if (frame == nullptr) {
        msg->post();
        return;
    }
    mStats.framesIn.add();

    int64_t delayUs = 0;
    switch (frame->type) {
        case DATA_FRAME_TYPE_AUDIO:
            if (frame->data == nullptr || frame->size == 0) {
                playbackRelease();
            } else if (mAudioSink != nullptr) {
                ssize_t r = mAudioSink->write(frame->data, frame->size);
                if (r < 0) {
                    ALOGE("TevCastRenderer::onRendering Error playing sample: %zd\n", r);
                    mStats.writeErrors.add();
                    mStats.lastError.set("TevCastRenderer::onRendering Error playing sample: %zd",
                                         r);
                    delayUs = playTimeUs(frame);
                } else {
                    notePlayed(frame);
                }
            } else {
                // No sink: drop the audio at its own pace so the pipeline keeps real time.
                delayUs = playTimeUs(frame);
            }
            break;
        case DATA_FRAME_TYPE_FORMAT:
            if (!(mSampleRate >= 1 && mSampleRate == frame->sampleRate)) {
                if (mSampleRate >= 1) playbackRelease();
                mFormat = frame->format;
                mSampleRate = frame->sampleRate;
                mChannels = frame->channels;
            }
            if (mAudioSink == nullptr) openFromTick();
            break;
        default:
            break;
    }
    DataFrameUtils::FreeDataFrame(frame);
    msg->post(delayUs);
}

void TevCastRenderer::openFromTick() {
    mAudioSink = AudioOut::getAudioOut();
    ALOGI("TevCastRenderer::onRendering open audio sink (%d, %d, %d)\n", mSampleRate, mFormat,
          mChannels);
    int r = mAudioSink->open(mSampleRate, mFormat, mChannels);
    if (r == 0) {
        ALOGI("TevCastRenderer::onRendering success to open audio sink\n");
        mStats.sinkOpens.add();
        notify(kAudioSinkOpened);
        return;
    }
    ALOGE("TevCastRenderer::onRendering failed to open audio sink\n");
    mStats.sinkOpenFailures.add();
    mStats.lastError.set("TevCastRenderer::onRendering failed to open audio sink");
    mAudioSink->close();
    mAudioSink.clear();
    if (mOpenCount++ > kOpenRetries) {
        notify(kAudioSinkOpenFailed);
        return;
    }
    handler_frame_tick(kWhatOpenAudioSink, this, mGeneration)->post(kOpenRetryUs);
}

void TevCastRenderer::onOpenAudioSink(const sp<AMessage>& msg) {
    ALOGI("TevCastRenderer::onOpenAudioSink count %d\n", mOpenCount);
    if (!mStarted || mAudioSink != nullptr) return;

    mAudioSink = AudioOut::getAudioOut();
    ALOGI("TevCastRenderer::onOpenAudioSink (%d, %d, %d)\n", mSampleRate, mFormat, mChannels);
    int r = mAudioSink->open(mSampleRate, mFormat, mChannels);
    if (r == 0) {
        ALOGI("TevCastRenderer::onOpenAudioSink success\n");
        mStats.sinkOpens.add();
        mOpenCount = 0;
        notify(kAudioSinkOpened);
        return;
    }
    ALOGE("TevCastRenderer::onOpenAudioSink failed\n");
    mStats.sinkOpenFailures.add();
    mStats.lastError.set("TevCastRenderer::onOpenAudioSink failed");
    mAudioSink->close();
    mAudioSink.clear();
    if (mOpenCount++ > kOpenRetries) {
        ALOGI("TevCastRenderer::onOpenAudioSink notify audiosink open failed\n");
        notify(kAudioSinkOpenFailed);
        return;
    }
    msg->post(kOpenRetryUs);
}

void TevCastRenderer::playbackRelease() {
    if (mAudioSink != nullptr) {
        mAudioSink->close();
        mAudioSink.clear();
    }
    mFormat = -1;
    mSampleRate = -1;
    mChannels = -1;
    mOpenCount = 0;
    mPlayingUntilUs = 0;
}

void TevCastRenderer::notePlayed(const DataFrame* frame) {
    mStats.framesOut.add();
    mPlayingUntilUs = stage_stats_now_us() + playTimeUs(frame);
}

void TevCastRenderer::noteEmptyQueue() {
    // Nothing came before the sink had played what it was last given: the output ran dry.
    if (mPlayingUntilUs != 0 && stage_stats_now_us() > mPlayingUntilUs) {
        mStats.underruns.add();
        mPlayingUntilUs = 0;
    }
}

void TevCastRenderer::notify(int32_t what) {
    sp<AMessage> msg = mNotify->dup();
    msg->setInt32("what", what);
    msg->post();
}

int64_t TevCastRenderer::playTimeUs(const DataFrame* frame) const {
    // Unsigned 64-bit: 15360 bytes x 1000000 overflows 32 bits.
    uint64_t divisor =
            static_cast<uint64_t>(audio_bytes_per_sample(static_cast<audio_format_t>(mFormat))) *
            static_cast<uint64_t>(static_cast<int64_t>(mChannels)) *
            static_cast<uint64_t>(static_cast<int64_t>(mSampleRate));
    if (divisor == 0) return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(frame->size) * 1000000ull / divisor);
}

}  // namespace android

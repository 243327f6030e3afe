#define LOG_TAG "TevCastProcessor"
#include "process/TevCastProcessor.h"

#include <audio_utils/format.h>
#include <string.h>
#include <system/audio.h>
#include <utils/Log.h>

#include "frames/DataFrameUtils.h"
#include "platform/handler_frame.h"
#include "process/sign_fill.h"
#include "render/AudioOut.h"

namespace android {

namespace {

// The renderer frees room one period at a time; come back soon so it never runs dry.
constexpr int64_t kOutputBlockedPollUs = 500;
// Out of memory for a widened frame: give the allocator a moment before the next frame.
constexpr int64_t kNoMemoryPauseUs = 1000;

std::atomic<TevCastProcessor::PostObserver> sPostObserver{nullptr};

// Pairs memcpy_by_audio_format converts; it aborts on any other, so those never reach it.
bool conversion_supported(audio_format_t dst, audio_format_t src) {
    auto known = [](audio_format_t f) {
        switch (f) {
            case AUDIO_FORMAT_PCM_16_BIT:
            case AUDIO_FORMAT_PCM_8_BIT:
            case AUDIO_FORMAT_PCM_32_BIT:
            case AUDIO_FORMAT_PCM_8_24_BIT:
            case AUDIO_FORMAT_PCM_FLOAT:
            case AUDIO_FORMAT_PCM_24_BIT_PACKED:
                return true;
            default:
                return false;
        }
    };
    if (!known(dst) || !known(src)) return false;
    if (dst == src) return true;
    switch (dst) {
        case AUDIO_FORMAT_PCM_24_BIT_PACKED:
            return src != AUDIO_FORMAT_PCM_8_BIT;
        case AUDIO_FORMAT_PCM_32_BIT:
            return src != AUDIO_FORMAT_PCM_8_BIT && src != AUDIO_FORMAT_PCM_8_24_BIT;
        case AUDIO_FORMAT_PCM_8_24_BIT:
            return src != AUDIO_FORMAT_PCM_8_BIT && src != AUDIO_FORMAT_PCM_32_BIT;
        default:
            return true;
    }
}

// 32-bit samples to 8.24 in place, keeping the sign.
void shift_32_to_8_24(unsigned char* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int32_t s;
        memcpy(&s, data + 4 * i, sizeof(s));
        s >>= 8;
        memcpy(data + 4 * i, &s, sizeof(s));
    }
}

}  // namespace

TevCastProcessor::TevCastProcessor(DataFrameQueue* inputQueue, DataFrameQueue* outputQueue,
                                   const sp<AMessage>& notify)
    : mInputQueue(inputQueue),
      mOutputQueue(outputQueue),
      mNotify(notify),
      mStarted(false),
      mGeneration(0),
      mInFormat(-1),
      mInSampleRate(-1),
      mInChannels(-1),
      mOutFormat(-1),
      mOutSampleRate(-1),
      mOutChannels(-1),
      mIsPhono(false) {}

TevCastProcessor::~TevCastProcessor() {
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        mLooper.clear();
    }
    mNotify.clear();
}

void TevCastProcessor::init() {
    mLooper = handler_frame_init(this, "TevCastProcessor", false);
}

void TevCastProcessor::start() {
    handler_frame_start(this);
}

void TevCastProcessor::stop() {
    ++mGeneration;
    sp<AMessage> msg = new AMessage(kWhatStop, this);
    msg->post();
}

void TevCastProcessor::setIsPhono(bool isPhono) {
    mIsPhono = isPhono;
}

void TevCastProcessor::setPostObserverForTest(PostObserver observer) {
    sPostObserver.store(observer);
}

void TevCastProcessor::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatStart:
            onStart();
            break;
        case kWhatStop:
            mStarted = false;
            break;
        case kWhatProcess:
            if (handler_frame_tick_is_current(msg, mGeneration)) onProcessing(msg);
            break;
        default:
            break;
    }
}

void TevCastProcessor::onStart() {
    if (mStarted) return;  // never a second chain
    postProcess(handler_frame_tick(kWhatProcess, this, mGeneration), 0);
    mStarted = true;
}

void TevCastProcessor::onProcessing(const sp<AMessage>& msg) {
    int64_t delayUs = processOneFrame();
    if (delayUs == kChainEnded) return;
    if (delayUs == kWaitForInput) {
        // The capture stage's enqueue posts this tick again; frames that came in meanwhile are
        // taken at once.
        if (!mInputQueue->postWhenReadable(msg)) return;
        delayUs = 0;
    }
    postProcess(msg, delayUs);
}

int64_t TevCastProcessor::processOneFrame() {
    if (!mStarted) return kChainEnded;
    if (!mInputQueue->isReadable()) return kWaitForInput;
    if (!mOutputQueue->isWritable()) return kOutputBlockedPollUs;

    DataFrame* frame = nullptr;
    mInputQueue->dequeue(&frame);
    if (frame == nullptr) return 0;  // emptied by another thread in between
    mStats.framesIn.add();

    if (frame->type == DATA_FRAME_TYPE_FORMAT) {
        onFormatFrame(frame);
    } else if (frame->type == DATA_FRAME_TYPE_AUDIO) {
        int64_t delayUs = 0;
        frame = convertAudioFrame(frame, &delayUs);
        if (frame == nullptr) return delayUs;
    }

    if (mOutputQueue->enqueue(frame) != 0) {
        DataFrameUtils::FreeDataFrame(frame);
    } else {
        mStats.framesOut.add();
    }
    return 0;
}

void TevCastProcessor::onFormatFrame(DataFrame* frame) {
    mInFormat = frame->format;
    mInSampleRate = frame->sampleRate;
    mInChannels = frame->channels;
    mOutFormat = AudioOut::getAudioOutFormat(mInFormat);
    mOutSampleRate = frame->sampleRate;
    mOutChannels = frame->channels;
    frame->format = mOutFormat;
}

DataFrame* TevCastProcessor::convertAudioFrame(DataFrame* frame, int64_t* delayUs) {
    if (mInFormat == AUDIO_FORMAT_PCM_8_24_BIT) sign_fill_8_24(frame->data, frame->size);
    if (mInFormat == mOutFormat) return frame;
    // The empty frame marks a break in the stream and must reach the renderer as one.
    if (frame->size == 0) return frame;

    const auto inFormat = static_cast<audio_format_t>(mInFormat);
    const auto outFormat = static_cast<audio_format_t>(mOutFormat);
    const size_t inBytes = audio_bytes_per_sample(inFormat);
    const size_t outBytes = audio_bytes_per_sample(outFormat);
    const size_t count = inBytes == 0 ? 0 : frame->size / inBytes;

    if (inFormat == AUDIO_FORMAT_PCM_32_BIT && outFormat == AUDIO_FORMAT_PCM_8_24_BIT) {
        // The platform routine has no such conversion; it is a plain arithmetic shift.
        shift_32_to_8_24(frame->data, count);
        return frame;
    }

    // Audio the platform cannot convert, or without one whole sample: forwarding it would feed
    // the sink bytes in the wrong format, or a zero-size frame that reads as a stream break.
    if (count == 0 || !conversion_supported(outFormat, inFormat)) {
        mStats.framesDropped.add();
        mStats.lastError.set("dropped audio: no conversion from format %d to %d", mInFormat,
                             mOutFormat);
        DataFrameUtils::FreeDataFrame(frame);
        *delayUs = 0;
        return nullptr;
    }

    if (outBytes > inBytes) {
        const uint64_t wideBytes = static_cast<uint64_t>(count) * outBytes;
        DataFrame* wide = nullptr;
        if (wideBytes <= UINT32_MAX) {
            wide = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr,
                                                     static_cast<unsigned int>(wideBytes));
        }
        if (wide == nullptr) {
            DataFrameUtils::FreeDataFrame(frame);  // the frame is lost
            mStats.framesDropped.add();
            mStats.lastError.set("dropped audio: no memory for %llu bytes",
                                 static_cast<unsigned long long>(wideBytes));
            *delayUs = kNoMemoryPauseUs;
            return nullptr;
        }
        memcpy_by_audio_format(wide->data, outFormat, frame->data, inFormat, count);
        DataFrameUtils::FreeDataFrame(frame);
        return wide;
    }

    memcpy_by_audio_format(frame->data, outFormat, frame->data, inFormat, count);
    frame->size = static_cast<uint32_t>(count * outBytes);
    return frame;
}

void TevCastProcessor::postProcess(const sp<AMessage>& msg, int64_t delayUs) {
    if (PostObserver observer = sPostObserver.load()) {
        int32_t generation = 0;
        msg->findInt32("generation", &generation);
        observer(generation, delayUs);
    }
    msg->post(delayUs);
}

}  // namespace android

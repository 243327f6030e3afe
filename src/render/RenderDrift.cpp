// Logs on the renderer's behalf: it runs inside the render tick.
#define LOG_TAG "TevCastRenderer"
#include "render/RenderDrift.h"

#include <system/audio.h>
#include <time.h>
#include <utils/Log.h>

#include "frames/DataFrame.h"
#include "frames/DataFrameQueue.h"

// A new stream starts playing after this long even if its target backlog never arrives.
static constexpr int64_t kPrimeTimeoutUs = 500000;

int64_t RenderDrift::nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void RenderDrift::start(bool enabled, int sampleRate, int format, int channels, int64_t nowUs) {
    stop();
    // Only the pipeline's PCM is resampled; IEC 61937 and DSD bursts must reach the sink intact.
    if (!enabled || format != AUDIO_FORMAT_PCM_8_24_BIT || sampleRate < 1 || channels < 1) return;
    mActive = true;
    mPriming = true;
    mPrimeStartUs = nowUs;
    mRate = sampleRate;
    mChannels = channels;
    mFrameBytes = static_cast<size_t>(channels) * 4;
    mDroppedFrames = 0;
    mControl.reset(sampleRate);
    if (mResampler.channels() != channels) mResampler = Resampler(channels);
    mResampler.reset();
}

void RenderDrift::stop() {
    mActive = false;
    mPriming = false;
}

bool RenderDrift::priming(DataFrameQueue* queue, int64_t nowUs) {
    if (!mActive || !mPriming) return false;
    int64_t queued = static_cast<int64_t>(queue->bytes() / mFrameBytes);
    // The first writes fill the sink's own buffer from the queue (the AudioTrack sink holds
    // 20 ms), and the resampler holds back its filter delay.
    if (queued >= mControl.primeFrames() + mRate / 50 + Resampler::kDelay ||
        nowUs - mPrimeStartUs >= kPrimeTimeoutUs) {
        mPriming = false;
    }
    return mPriming;
}

bool RenderDrift::prepare(DataFrameQueue* queue, const DataFrame* frame, int64_t nowUs,
                          const void** data, size_t* bytes) {
    *data = frame->data;
    *bytes = frame->size;
    if (!mActive) return true;
    mPriming = false;
    const size_t frames = frame->size / mFrameBytes;
    // Input not yet handed to the sink: queued frames, this one, and what the filter holds.
    int64_t backlog = static_cast<int64_t>(queue->bytes() / mFrameBytes) +
                      static_cast<int64_t>(frames) +
                      static_cast<int64_t>(mResampler.pendingFrames()) - Resampler::kDelay;
    switch (mControl.update(nowUs, backlog)) {
        case DriftControl::kLeftDeadBand:
            ALOGI("TevCastRenderer::onRendering drift control: backlog %+.1f ms off target, "
                  "correcting\n",
                  mControl.offsetMs());
            break;
        case DriftControl::kSettled:
            ALOGI("TevCastRenderer::onRendering drift control settled: output clock %+.0f ppm, "
                  "backlog %.1f ms\n",
                  -mControl.settledPpm(), mControl.targetFrames() * 1000.0 / mRate);
            break;
        case DriftControl::kPassThrough:
            ALOGI("TevCastRenderer::onRendering drift control settled: clocks match, passing "
                  "through\n");
            break;
        default:
            break;
    }
    if (mControl.shouldDrop(static_cast<int64_t>(frames))) {
        mDroppedFrames += static_cast<int64_t>(frames);
        return false;
    }
    if (mDroppedFrames > 0) {
        ALOGI("TevCastRenderer::onRendering drift control dropped %lld ms of backlog\n",
              static_cast<long long>(mDroppedFrames * 1000 / mRate));
        mDroppedFrames = 0;
    }

    const double step = mControl.step();
    if (step == 1.0 && mResampler.step() != 1.0) mResampler.alignToFrame();
    mResampler.setStep(step);
    // Whole frames only; a ragged tail (never made by the capture side) is left out. The frame's
    // buffer comes from malloc, so it is aligned for 32-bit samples.
    mOut.resize(mResampler.maxOutput(frames) * static_cast<size_t>(mChannels));
    size_t made = mResampler.process(reinterpret_cast<const int32_t*>(frame->data), frames,
                                     mOut.data(), mOut.size() / static_cast<size_t>(mChannels));
    *data = mOut.data();
    *bytes = made * mFrameBytes;
    return true;
}

// Logs on the renderer's behalf: it runs inside the render tick.
#define LOG_TAG "TevCastRenderer"
#include "render/RenderDrift.h"

#include <string.h>
#include <system/audio.h>
#include <time.h>
#include <utils/Log.h>

#include <algorithm>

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
    mResampling = false;
    mTailFrames = 0;
    mControl.reset(sampleRate);
    if (mResampler.channels() != channels) mResampler = Resampler(channels);
}

void RenderDrift::stop() {
    mActive = false;
    mPriming = false;
}

bool RenderDrift::priming(DataFrameQueue* queue, int64_t nowUs) {
    if (!mActive || !mPriming) return false;
    int64_t queued = static_cast<int64_t>(queue->bytes() / mFrameBytes);
    // The first writes fill the sink's own buffer from the queue (the AudioTrack sink holds
    // 20 ms).
    if (queued >= mControl.primeFrames() + mRate / 50 || nowUs - mPrimeStartUs >= kPrimeTimeoutUs) {
        mPriming = false;
    }
    return mPriming;
}

bool RenderDrift::prepare(const DataFrame* frame, int64_t nowUs, int64_t queuedUs,
                          const void** data, size_t* bytes) {
    *data = frame->data;
    *bytes = frame->size;
    if (!mActive) return true;
    mPriming = false;
    const size_t frames = frame->size / mFrameBytes;
    // The backlog in time: how long this period waited in the queue, plus what the filter holds
    // beyond its fixed delay. Unlike a count of queued periods it does not jump by a period with
    // the phase between their arrivals and the sink's pace.
    int64_t waitedUs = nowUs - queuedUs;
    if (waitedUs < 0) waitedUs = 0;
    int64_t backlog = waitedUs * mRate / 1000000;
    if (mResampling)
        backlog += static_cast<int64_t>(mResampler.pendingFrames()) - Resampler::kDelay;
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
    const int32_t* in = reinterpret_cast<const int32_t*>(frame->data);  // malloc'd: aligned
    if (!mResampling) {
        if (step == 1.0) {
            keepTail(in, frames);
            return true;  // in the dead band: the frame's own bytes, untouched
        }
        // Leaving the dead band: the filter starts from what was just played, without a seam.
        mResampler.prime(mTail.data(), mTailFrames);
        mResampling = true;
    }
    if (step == 1.0 && mResampler.step() != 1.0) mResampler.alignToFrame();
    mResampler.setStep(step);
    // Whole frames only; a ragged tail (never made by the capture side) is left out.
    const size_t ch = static_cast<size_t>(mChannels);
    mOut.resize((mResampler.maxOutput(frames) + Resampler::kTaps) * ch);
    size_t made = mResampler.process(in, frames, mOut.data(), mOut.size() / ch);
    if (step == 1.0 && mResampler.aligned()) {
        // Back in the dead band: play out what the filter holds and pass frames untouched again.
        made += mResampler.drain(&mOut[made * ch], mOut.size() / ch - made);
        mResampling = false;
        keepTail(mOut.data(), made);
    }
    *data = mOut.data();
    *bytes = made * mFrameBytes;
    return true;
}

void RenderDrift::keepTail(const int32_t* frames, size_t n) {
    const size_t ch = static_cast<size_t>(mChannels);
    const size_t keep = Resampler::kDelay;
    mTail.resize(keep * ch);
    if (n >= keep) {
        memcpy(mTail.data(), frames + (n - keep) * ch, keep * ch * sizeof(int32_t));
        mTailFrames = keep;
        return;
    }
    size_t old = std::min(mTailFrames, keep - n);
    memmove(mTail.data(), &mTail[(mTailFrames - old) * ch], old * ch * sizeof(int32_t));
    memcpy(&mTail[old * ch], frames, n * ch * sizeof(int32_t));
    mTailFrames = old + n;
}

#define LOG_TAG "RenderDrift"
#include "render/RenderDrift.h"

#include <string.h>
#include <system/audio.h>
#include <utils/Log.h>

#include <algorithm>

#include "frames/DataFrame.h"
#include "platform/stage_stats.h"

RenderDrift::RenderDrift(const android::Clock& clock) : mClock(clock) {}

bool RenderDrift::controls(bool enabled, int sampleRate, int format, int channels) {
    // Only the pipeline's PCM is resampled; IEC 61937 and DSD bursts must reach the sink intact.
    return enabled && format == AUDIO_FORMAT_PCM_8_24_BIT && sampleRate >= 1 && channels >= 1;
}

int64_t RenderDrift::sinkBufferUs(bool enabled, int sampleRate, int format, int channels) {
    if (!controls(enabled, sampleRate, format, channels)) return 0;
    // The largest target without the user's delay (with it, the rest waits in the queue, and the
    // write that waits is then the one wakeup of its period), the excess let through before a
    // drop, and the capture period (10 ms) twice: the target's own, and one more for periods
    // that come together after a late one.
    const DriftControl::Params p;
    constexpr int64_t kCapturePeriodUs = 10000;
    return static_cast<int64_t>((p.jitterS + p.maxMarginS + p.dropS) * 1e6) + 2 * kCapturePeriodUs;
}

void RenderDrift::start(bool enabled, int sampleRate, int format, int channels, int64_t delayUs) {
    stop();
    if (!controls(enabled, sampleRate, format, channels)) return;
    mActive = true;
    mStarted = false;
    mHeld = false;
    mWritten = false;
    mRate = sampleRate;
    mChannels = channels;
    mFrameBytes = static_cast<size_t>(channels) * 4;
    mDelayFrames = delayUs > 0 ? delayUs * sampleRate / 1000000 : 0;
    mDroppedFrames = 0;
    mResampling = false;
    mTailFrames = 0;
    mSinceUs = mClock.nowUs();
    mTotal = mQueue = mSink = 0;
    mLastWriteUs = -1;
    mPendingDropFrames = mPendingCuts = 0;
    mDropLogUs = -1;
    if (mResampler.channels() != channels) mResampler = Resampler(channels);
}

void RenderDrift::stop() {
    if (mActive) flushDrops(mClock.nowUs());
    mActive = false;
}

RenderDrift::Action RenderDrift::prepare(const DataFrame* frame, int64_t restFrames,
                                         int64_t waitedUs, int64_t sinkFrames, bool sinkDry,
                                         const void** data, size_t* bytes, int64_t* holdUs) {
    *data = frame->data;
    *bytes = frame->size;
    *holdUs = 0;
    if (!mActive) return kWrite;
    const int64_t nowUs = mClock.nowUs();
    if (mPendingCuts > 0 && nowUs - mDropLogUs >= kDropLogEveryUs) flushDrops(nowUs);
    const int64_t frames = static_cast<int64_t>(frame->size / mFrameBytes);
    if (!mStarted) {
        // The first period tells the capture period, which the floor is made of.
        mStarted = true;
        mControl.reset(mRate, frames, mDelayFrames);
        ALOGI("RenderDrift::prepare latency target %.1f ms (floor %.1f ms, delay %.0f ms)\n",
              mControl.targetFrames() * 1000.0 / mRate, mControl.floorFrames() * 1000.0 / mRate,
              mDelayFrames * 1000.0 / mRate);
    }
    // The path's backlog: the sink's, this period, what waits behind it and the filter's share,
    // and how long the newest period on the path has waited: the latency its last frame will
    // have had. So a late look does not read as a lower level (the sink drained meanwhile), and
    // a look when the sink has room, with periods waiting, reads the same as one when a period
    // comes.
    const int64_t waited = std::min(frames, std::max<int64_t>(0, waitedUs) * mRate / 1000000);
    int64_t queued = frames + restFrames + waited;
    if (mResampling) {
        queued += static_cast<int64_t>(mResampler.pendingFrames()) - Resampler::kDelay;
    }
    const int64_t sink = std::max<int64_t>(0, sinkFrames);
    const int64_t total = queued + sink;
    mTotal = total;
    mQueue = queued;
    mSink = sink;

    if (sinkDry && mWritten && !mHeld) {
        // The sink ran dry while the stream played: more margin, and the level starts over.
        // Once per dry spell: periods dropped after a stall find the sink still dry, and the
        // backlog they leave is no measure of what the sink lacked.
        mWritten = false;
        if (mControl.underrun(nowUs, total)) {
            ALOGI("RenderDrift::prepare underrun: margin %.1f ms, target %.1f ms\n",
                  mControl.marginFrames() * 1000.0 / mRate,
                  mControl.targetFrames() * 1000.0 / mRate);
        }
    }
    if (sinkDry && !mHeld && total < mControl.targetFrames()) {
        // Starting, or after a pause: a dry sink is given the target before it plays again, so
        // it does not start short. Held once; the next look writes whatever the clock says.
        mHeld = true;
        mControl.levelJump();
        *holdUs = (mControl.targetFrames() - total) * 1000000 / mRate;
        if (mLastWriteUs >= 0) {
            const int64_t dryUs =
                    std::max<int64_t>(0, nowUs - mLastWriteUs - mLastSinkFrames * 1000000 / mRate);
            if (dryUs < frames * 1000000 / mRate) {
                // Dry for less than a period: this period came late and the next is due that
                // much sooner, when the sink will hold what it lacked. Only what the target has
                // gained since the last write, less the time it stood dry, is missing.
                *holdUs = (mControl.targetFrames() - frames - mLastSinkBefore) * 1000000 / mRate -
                          dryUs;
            }
        }
        if (*holdUs > 0) return kHold;
        *holdUs = 0;
    }
    mHeld = false;

    switch (mControl.update(nowUs, total)) {
        case DriftControl::kStartedResampling:
            ALOGI("RenderDrift::prepare drift control: output clock %+.0f ppm off the source, "
                  "correcting\n",
                  mControl.offsetPpm());
            mSinceUs = nowUs;
            break;
        case DriftControl::kStoppedResampling:
            ALOGI("RenderDrift::prepare drift control settled: clocks match, passing through\n");
            mSinceUs = nowUs;
            break;
        default:
            break;
    }
    if (mControl.marginLowered()) {
        ALOGI("RenderDrift::prepare calm: margin %.1f ms, target %.1f ms\n",
              mControl.marginFrames() * 1000.0 / mRate, mControl.targetFrames() * 1000.0 / mRate);
    }
    const int64_t drop = mControl.dropFrames(frames);
    mDroppedFrames += drop;
    const double step = mControl.step();
    if (!mResampling && step == 1.0) {
        if (drop == frames) return kDrop;
        logDropped(nowUs);
        mWritten = true;
        // The excess goes from the start of the period; the rest plays untouched.
        const int32_t* in = reinterpret_cast<const int32_t*>(frame->data) +  // malloc'd: aligned
                            drop * mChannels;
        const int64_t kept = frames - drop;
        keepTail(in, static_cast<size_t>(kept));
        mControl.played(kept, kept);
        noteWrite(nowUs, sink, kept);
        *data = in;
        *bytes = static_cast<size_t>(kept) * mFrameBytes;
        return kWrite;
    }
    // Through the filter the whole period goes in and the excess comes off what it makes: a cut
    // in its input would be smeared over the filter's length instead of being one clean jump.
    size_t made = 0;
    const int32_t* out = resample(reinterpret_cast<const int32_t*>(frame->data),
                                  static_cast<size_t>(frames), &made);
    const size_t skip = std::min(made, static_cast<size_t>(drop));
    mControl.played(frames - drop, static_cast<int64_t>(made - skip));
    if (skip == made) return kDrop;
    logDropped(nowUs);
    mWritten = true;
    noteWrite(nowUs, sink, static_cast<int64_t>(made - skip));
    *data = out + skip * static_cast<size_t>(mChannels);
    *bytes = (made - skip) * mFrameBytes;
    return kWrite;
}

void RenderDrift::noteWrite(int64_t nowUs, int64_t sinkFrames, int64_t frames) {
    mLastWriteUs = nowUs;
    mLastSinkBefore = sinkFrames;
    mLastSinkFrames = sinkFrames + frames;
}

void RenderDrift::logDropped(int64_t nowUs) {
    if (mDroppedFrames == 0) return;
    mPendingDropFrames += mDroppedFrames;
    mPendingCuts++;
    mDroppedFrames = 0;
    if (mDropLogUs < 0 || nowUs - mDropLogUs >= kDropLogEveryUs) flushDrops(nowUs);
}

void RenderDrift::flushDrops(int64_t nowUs) {
    if (mPendingCuts == 0) return;
    // A source that runs fast (a rate change not yet seen) is cut every period: one line a
    // second, with the number of cuts, each of them a jump in the stream.
    if (mPendingCuts == 1) {
        ALOGI("RenderDrift::prepare drift control dropped %lld ms of backlog\n",
              static_cast<long long>(mPendingDropFrames * 1000 / mRate));
    } else {
        ALOGI("RenderDrift::prepare drift control dropped %lld ms of backlog in %lld cuts\n",
              static_cast<long long>(mPendingDropFrames * 1000 / mRate),
              static_cast<long long>(mPendingCuts));
    }
    mPendingDropFrames = 0;
    mPendingCuts = 0;
    mDropLogUs = nowUs;
}

const int32_t* RenderDrift::resample(const int32_t* in, size_t frames, size_t* made) {
    const double step = mControl.step();
    if (!mResampling) {
        // Leaving pass-through: the filter starts from what was just played, without a seam.
        mResampler.prime(mTail.data(), mTailFrames);
        mResampling = true;
    }
    if (step == 1.0 && mResampler.step() != 1.0) mResampler.alignToFrame();
    mResampler.setStep(step);
    // Whole frames only; a ragged tail (never made by the capture side) is left out.
    const size_t ch = static_cast<size_t>(mChannels);
    mOut.resize((mResampler.maxOutput(frames) + Resampler::kTaps) * ch);
    size_t n = mResampler.process(in, frames, mOut.data(), mOut.size() / ch);
    if (step == 1.0 && mResampler.aligned()) {
        // Passing through again: play out what the filter holds and copy frames from now on.
        n += mResampler.drain(&mOut[n * ch], mOut.size() / ch - n);
        mResampling = false;
        keepTail(mOut.data(), n);
    }
    *made = n;
    return mOut.data();
}

void RenderDrift::publish(android::RendererStats* stats) const {
    auto& l = stats->latency;
    if (!mActive || !mStarted || mRate <= 0) {
        l.known.set(0);
        return;
    }
    auto us = [&](int64_t frames) { return frames * 1000000 / mRate; };
    l.totalUs.set(us(mTotal));
    l.queueUs.set(us(mQueue));
    l.sinkUs.set(us(mSink));
    l.targetUs.set(us(mControl.targetFrames()));
    l.floorUs.set(us(mControl.floorFrames()));
    l.marginUs.set(us(mControl.marginFrames()));
    l.delayUs.set(us(mDelayFrames));
    l.offsetPpmX10.set(static_cast<int64_t>(mControl.offsetPpm() * 10));
    l.offsetKnown.set(mControl.offsetKnown() ? 1 : 0);
    l.resampling.set(mResampling ? 1 : 0);
    l.sinceUs.set(mSinceUs);
    l.known.set(1);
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

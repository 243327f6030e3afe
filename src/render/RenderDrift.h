#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "platform/clock.h"
#include "render/DriftControl.h"
#include "render/Resampler.h"

namespace android {
struct RendererStats;
}
struct DataFrame;

// The renderer's latency control: before each period is written it measures the whole path
// (what waits for the sink plus what the sink holds), holds a write while a dry sink is below
// the target, drops periods after a stall, learns the margin from underruns and resamples only
// while DriftControl has found a real clock offset. Only 8.24 PCM is touched; any other format,
// or the setting off, passes the renderer's frames through as they are.
class RenderDrift {
  public:
    explicit RenderDrift(const android::Clock& clock = android::system_clock());

    // The buffer a sink needs for the stream so that no level the control allows blocks a write
    // (see AudioOut::setBufferUs); 0 when the stream is not controlled.
    static int64_t sinkBufferUs(bool enabled, int sampleRate, int format, int channels);
    // A sink was opened for this stream; `enabled` is the process setting, delayUs the user's.
    void start(bool enabled, int sampleRate, int format, int channels, int64_t delayUs);
    // The stream ended or the sink went away.
    void stop();
    bool active() const { return mActive; }

    enum Action {
        kWrite,  // write *data, *bytes (the frame's own bytes when passing through)
        kDrop,   // drop the frame: the path holds more than its target
        kHold,   // keep the frame and come back after *holdUs: the dry sink is below target
    };
    // For an audio frame just dequeued: the frames that wait behind it in the queue, how long
    // the newest of them (or it, with none behind) has waited, and what the sink holds now
    // (sinkDry: it has played all it was given).
    Action prepare(const DataFrame* frame, int64_t restFrames, int64_t waitedUs, int64_t sinkFrames,
                   bool sinkDry, const void** data, size_t* bytes, int64_t* holdUs);

    // What the dump shows; written on the renderer's thread.
    void publish(android::RendererStats* stats) const;

  private:
    static bool controls(bool enabled, int sampleRate, int format, int channels);
    void keepTail(const int32_t* frames, size_t n);
    // Runs frames through the filter; returns its output and how many frames it made.
    const int32_t* resample(const int32_t* in, size_t frames, size_t* made);
    void logDropped(int64_t nowUs);
    void flushDrops(int64_t nowUs);
    void noteWrite(int64_t nowUs, int64_t sinkFrames, int64_t frames);

    const android::Clock& mClock;
    bool mActive = false;
    bool mStarted = false;     // the first period has set the loop up
    bool mResampling = false;  // else frames pass untouched, without the filter's delay
    bool mHeld = false;        // the frame now being prepared has been held once
    bool mWritten = false;     // written to this sink since it was last found dry
    int mRate = 0;
    int mChannels = 0;
    size_t mFrameBytes = 0;
    int64_t mDelayFrames = 0;
    int64_t mDroppedFrames = 0;  // in the drop burst now running, logged at its end
    // Drop bursts not yet logged, and when the last line went out.
    static constexpr int64_t kDropLogEveryUs = 1000000;
    int64_t mPendingDropFrames = 0, mPendingCuts = 0;
    int64_t mDropLogUs = -1;
    int64_t mSinceUs = 0;  // when passing through or resampling last began
    // The last write: when, what the sink held before it and after it.
    int64_t mLastWriteUs = -1;
    int64_t mLastSinkBefore = 0, mLastSinkFrames = 0;
    // The last measurement, for the dump.
    int64_t mTotal = 0, mQueue = 0, mSink = 0;
    DriftControl mControl;
    Resampler mResampler;
    std::vector<int32_t> mOut;
    std::vector<int32_t> mTail;  // the last frames played, to start the filter from
    size_t mTailFrames = 0;
};

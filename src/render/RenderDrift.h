#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "render/DriftControl.h"
#include "render/Resampler.h"

class DataFrameQueue;
struct DataFrame;

// The renderer's side of drift control: measures the backlog before each period is played,
// steers the resampler with it, drops periods after a stall and primes a new stream with the
// target backlog. Only 8.24 PCM is touched; any other format, or the setting off, passes the
// renderer's frames through as they are.
class RenderDrift {
  public:
    // A sink was opened for this stream; `enabled` is the process setting.
    void start(bool enabled, int sampleRate, int format, int channels, int64_t nowUs);
    // The stream ended or the sink went away.
    void stop();
    bool active() const { return mActive; }

    // True while a new stream waits for its target backlog before the first write.
    bool priming(DataFrameQueue* queue, int64_t nowUs);
    // For an audio frame just dequeued, which entered the queue at queuedUs: false when it is to
    // be dropped; otherwise *data and *bytes are what to write (the frame's own bytes when not
    // active).
    bool prepare(const DataFrame* frame, int64_t nowUs, int64_t queuedUs, const void** data,
                 size_t* bytes);

    static int64_t nowUs();

  private:
    void keepTail(const int32_t* frames, size_t n);

    bool mActive = false;
    bool mResampling = false;  // else frames pass untouched, without the filter's delay
    bool mPriming = false;
    int64_t mPrimeStartUs = 0;
    int mRate = 0;
    int mChannels = 0;
    size_t mFrameBytes = 0;
    int64_t mDroppedFrames = 0;  // in the drop burst now running
    DriftControl mControl;
    Resampler mResampler;
    std::vector<int32_t> mOut;
    std::vector<int32_t> mTail;  // the last frames played, to start the filter from
    size_t mTailFrames = 0;
};

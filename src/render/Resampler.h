#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Asynchronous resampler for interleaved 32-bit PCM (8.24): a Kaiser-windowed sinc, tabulated in
// polyphase rows and interpolated linearly between rows, so any step close to 1 can be played and
// changed between calls. Filters in float on a float copy of the input (24-bit samples convert
// exactly); the pass band reaches 0.45 of the rate with images and interpolation error near
// -130 dB.
//
// Output frames lag the input by kDelay frames, in the filtered path and in the copy path alike,
// so switching between them keeps the timeline. With a step of exactly 1 at a whole-frame
// position the input is copied bit for bit.
//
// Nothing is allocated while the frames held stay within the room reserved at construction
// (kReserveFrames beyond the filter's history); only a caller that holds more input than that
// unplayed makes the buffers grow.
class Resampler {
  public:
    static constexpr int kTaps = 80;      // taps per output sample
    static constexpr int kPhases = 1024;  // tabulated fractional positions
    static constexpr int kDelay = kTaps / 2;
    static constexpr size_t kReserveFrames = 8192;  // 40 ms at 192 kHz: several periods

    explicit Resampler(int channels = 2);

    // Forgets all input; the next output starts kDelay frames after the next input begins.
    void reset();
    // As reset, but the filter's history is the last `frames` frames played before (as when a
    // stream that passed untouched starts to be resampled): the next output is centred on the
    // next input frame, so the sound goes on without a seam.
    void prime(const int32_t* history, size_t frames);
    // With a step of 1 at a whole frame: copies out every frame still held (at most maxOut), so
    // the stream can go on untouched without the filter's delay. Returns the frames written.
    size_t drain(int32_t* out, size_t maxOut);
    // Input frames consumed per output frame: above 1 plays faster (works a backlog off).
    void setStep(double step) { mStep = step; }
    double step() const { return mStep; }
    // Rounds the read position to the nearest whole frame, so that a step of 1 copies again.
    void alignToFrame();
    bool aligned() const { return mFrac == 0.0; }

    // Takes all inFrames frames and writes at most maxOut frames, which is enough when maxOut is
    // at least maxOutput(inFrames). Returns the frames written.
    size_t process(const int32_t* in, size_t inFrames, int32_t* out, size_t maxOut);
    // Output frames one call can produce at the current step.
    size_t maxOutput(size_t inFrames) const;
    // Input frames held that no output has yet been centred on (the filter's share of latency).
    double pendingFrames() const;

    int channels() const { return mChannels; }

  private:
    void append(const int32_t* in, size_t frames);
    void filterFrame(int32_t* out);
    void discardPlayed();

    int mChannels;
    double mStep = 1.0;
    // Frames held: the filter's history and input not yet played, interleaved as they came (the
    // copy path reads these), and the same frames as float, one plane per channel (the filter
    // reads these). Both hold mCapacity frames.
    std::vector<int32_t> mBuf;
    std::vector<float> mPlanes;
    size_t mCapacity = 0;
    size_t mFrames = 0;        // frames held
    size_t mPos = 0;           // frame the next output is centred on (its whole part)
    double mFrac = 0.0;        // and its fraction, 0 <= mFrac < 1
    const float* mTable;       // the shared taps: per phase, kTaps bases and kTaps slopes
    std::vector<float> mCoef;  // one output's taps, for channel counts other than 2
};

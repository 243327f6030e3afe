#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdint.h>
#include <system/audio.h>
#include <utils/RefBase.h>

#include <atomic>

#include "platform/RepeatLog.h"
#include "platform/stage_stats.h"

class DataFrameQueue;
struct DataFrame;
struct pcm;

namespace android {

// The capture stage: waits for a signal on the board's input, measures its sample rate, then reads
// the capture card one period at a time into the input queue, after a format frame. A lost signal,
// a full output queue, a delivered rate that has moved off the locked one, or reads that keep
// failing empty both queues, mark the break with an empty audio frame and go back to detection.
class TevCastReader : public AHandler {
  public:
    TevCastReader(DataFrameQueue* input, DataFrameQueue* output, const sp<AMessage>& notify);

    void init();
    void start();
    // Blocks until the reader's thread has replied; never call it on that thread.
    void stop();
    // False selects the fixed-rate mode; read at the next start and at every capture tick.
    void setIsExistSignal(bool isExistSignal);
    void audioSinkReady();
    // Counters for the service's dump; read from any thread.
    const ReaderStats& stats() const { return mStats; }

  protected:
    virtual ~TevCastReader();
    void onMessageReceived(const sp<AMessage>& msg) override;

  private:
    enum {
        kWhatStart = 0,
        kWhatStop = 1,
        kWhatDetect = 2,
        kWhatCapture = 3,
        kWhatAudioSinkReady = 4,
    };

    // Monotonic clock and read of both streams. Tests swap them to feed chosen timings and read
    // results to the ticks; the service always uses the real ones.
    struct ReadIo {
        int64_t (*nowUs)();
        int (*read)(struct pcm* pcm, void* data, unsigned int count);
    };
    static const ReadIo kRealReadIo;
    // Accepted per-read estimates the lock decides on.
    static constexpr uint32_t kEstimatesPerDecision = 3;

    // A failed stream setup, for detection or capture, is first retried after this long.
    static constexpr int64_t kSetupRetryUs = 5000;

    DataFrameQueue* mInputQueue;
    DataFrameQueue* mOutputQueue;
    sp<AMessage> mNotify;
    sp<ALooper> mLooper;
    bool mStarted;
    std::atomic<int32_t> mGeneration;
    int mAudioStateFd;
    struct pcm* mDetectPcm;
    unsigned char* mDetectBuffer;
    uint32_t mDetectBufferSize;
    struct pcm* mCapturePcm;
    unsigned char* mCaptureBuffer;
    uint32_t mCaptureBufferSize;
    uint32_t mSampleRate;
    audio_format_t mFormat;
    uint32_t mChannels;
    // Detection timeline: completion of the previous measurement read (-1: none yet), whether it
    // was paced by the signal, and the spans of the accepted estimates since.
    int64_t mDetectLastUs;
    bool mDetectLastPaced;
    int64_t mDetectIntervalsUs[kEstimatesPerDecision];
    uint32_t mDetectReads[kEstimatesPerDecision];  // reads each accepted estimate spans
    uint32_t mDetectCount;
    unsigned int mDetectPendingRate;  // a decision that waits for its confirmation, or 0
    bool mRateLocked;
    uint32_t mLockedRate;
    std::atomic<bool> mIsExistSignal;
    bool mAudioSinkReady;
    const ReadIo* mIo;

    // Rate watch while capturing: the current window on the capture timeline.
    int64_t mWatchLastUs;       // completion of the previous capture read, -1 at a new timeline
    int64_t mWatchStartUs;      // where the window began
    int64_t mWatchFrames;       // frames read since
    int64_t mWatchLagUs;        // how far the reader may trail the card since it was last caught up
    bool mWatchSuspect;         // the window may have lost frames to an overrun
    uint32_t mWatchOffWindows;  // windows in a row off the locked rate the same way
    int mWatchPrevSign;         // how the previous window was off: -1, 0 or 1
    int64_t mWatchPrevFrames;   // and its frames and span
    int64_t mWatchPrevUs;

    // Failing reads and opens: when the episode began, the current back-off, and their logs.
    int64_t mReadFailSinceUs;
    int64_t mReadRetryUs;
    int64_t mOpenRetryUs;
    RepeatLog mCaptureReadLog;
    RepeatLog mDetectReadLog;
    RepeatLog mCaptureOpenLog;
    RepeatLog mDetectOpenLog;
    ReaderStats mStats;

    void onStart();
    void onStop(const sp<AMessage>& msg);
    void onAudioSinkReady();
    void postDetect(long delayUs);
    void postCapture();
    void onCapturing(const sp<AMessage>& msg);
    int captureConfig();
    int captureRelease();
    // Closes the capture stream and frees its buffer; the rate and the board's mute stay.
    void captureClose();

    int detectConfig();
    void onDetecting(const sp<AMessage>& msg);
    void detectRelease();
    // Closes the measurement stream; the sequence and the lock stay.
    void detectClose();

    void resetDetectSequence();
    void resetWatch();
    // True when the capture timeline shows a rate off the locked one; *measured tells which.
    bool rateChanged(int64_t issuedUs, int64_t doneUs, uint32_t* measured);
    // Back-off for a failed read; true when the failures have lasted long enough to give up the
    // stream.
    bool readFailed(int64_t nowUs, int64_t* retryUs);
    void readSucceeded();
    int64_t openFailed();
    void openSucceeded();

    bool hasSignal();
    void queueFrame(DataFrame* frame);
    void queueFormatFrame();
    // Empties both queues and marks the break for the processor and the renderer.
    void breakStream();

    friend struct TevCastReaderPeer;  // tests drive the ticks on their own thread

    TevCastReader(const TevCastReader&) = delete;
    TevCastReader& operator=(const TevCastReader&) = delete;
};

}  // namespace android

#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdint.h>
#include <system/audio.h>
#include <utils/RefBase.h>

#include <atomic>

#include "capture/Backoff.h"
#include "capture/CaptureStream.h"
#include "capture/RateDetector.h"
#include "capture/RateWatch.h"
#include "platform/RepeatLog.h"
#include "platform/clock.h"
#include "platform/stage_stats.h"

class DataFrameQueue;
struct DataFrame;

namespace android {

// The capture stage: waits for a signal on the board's input, measures its sample rate, then reads
// the capture card one period at a time into the input queue, after a format frame. A lost signal,
// a full output queue, a delivered rate that has moved off the locked one, or reads that keep
// failing empty both queues, mark the break with an empty audio frame and go back to detection.
class TevCastReader : public AHandler {
  public:
    // Times of reads and failures come from clock.
    TevCastReader(DataFrameQueue* input, DataFrameQueue* output, const sp<AMessage>& notify,
                  const Clock& clock = system_clock());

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

    DataFrameQueue* mInputQueue;
    DataFrameQueue* mOutputQueue;
    sp<AMessage> mNotify;
    sp<ALooper> mLooper;
    const Clock& mClock;
    bool mStarted;
    std::atomic<int32_t> mGeneration;
    int mAudioStateFd;
    CaptureStream mDetectStream;
    CaptureStream mCaptureStream;
    uint32_t mSampleRate;
    audio_format_t mFormat;
    uint32_t mChannels;
    RateDetector mDetector;
    bool mRateLocked;
    uint32_t mLockedRate;
    std::atomic<bool> mIsExistSignal;
    bool mAudioSinkReady;
    RateWatch mWatch;

    // Failing reads and opens of either stream: the back-off, and their logs.
    ReadBackoff mReadBackoff;
    OpenBackoff mOpenBackoff;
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
    void onCaptureReadFailed(const sp<AMessage>& msg);
    int captureConfig();
    int captureRelease();

    int detectConfig();
    void onDetecting(const sp<AMessage>& msg);
    void onDetectReadFailed(const sp<AMessage>& msg);
    void detectRelease();
    // Closes the measurement stream; the estimates and the lock stay.
    void detectClose();

    // A setup failed with ret: logs it (paced) and gives the wait before the next attempt.
    int64_t captureConfigFailed(int ret);
    int64_t detectConfigFailed(int ret);
    // A stream opened, or a read succeeded: the failure episodes end with their counts.
    void openSucceeded();
    void readSucceeded();

    bool hasSignal();
    void queueFrame(DataFrame* frame);
    void queueFormatFrame();
    // Empties both queues and marks the break for the processor and the renderer.
    void breakStream();
    // Breaks the stream, releases capture and goes back to detection.
    void redetect();
    // Breaks the stream and starts the fixed-rate one over.
    void restartFixedRate();

    friend struct TevCastReaderPeer;  // tests deliver the messages on their own thread

    TevCastReader(const TevCastReader&) = delete;
    TevCastReader& operator=(const TevCastReader&) = delete;
};

}  // namespace android

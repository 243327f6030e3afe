#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdint.h>
#include <sys/time.h>
#include <system/audio.h>
#include <utils/RefBase.h>

#include <atomic>

#include "platform/stage_stats.h"

class DataFrameQueue;
struct DataFrame;
struct pcm;

namespace android {

// The capture stage: waits for a signal on the board's input, measures its sample rate, then reads
// the capture card one period at a time into the input queue, after a format frame. A lost signal
// or a full output queue empties both queues, marks the break with an empty audio frame and goes
// back to detection.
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

    // Wall clock and read of the measurement path. Tests swap them to feed chosen timings and read
    // results to the detection tick; the service always uses the real ones.
    struct DetectIo {
        int (*now)(struct timeval* tv);
        int (*read)(struct pcm* pcm, void* data, unsigned int count);
    };
    static const DetectIo kRealDetectIo;

    // A failed stream setup, for detection or capture, is retried at this pace.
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
    int64_t mDetectSum;
    uint32_t mDetectCount;
    bool mRateLocked;
    uint32_t mLockedRate;
    std::atomic<bool> mIsExistSignal;
    bool mAudioSinkReady;
    const DetectIo* mDetectIo;
    ReaderStats mStats;

    void onStart();
    void onStop(const sp<AMessage>& msg);
    void onAudioSinkReady();
    void postDetect(long delayUs);
    void postCapture();
    void onCapturing(const sp<AMessage>& msg);
    int captureConfig();
    int captureRelease();

    int detectConfig();
    void onDetecting(const sp<AMessage>& msg);
    void detectRelease();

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

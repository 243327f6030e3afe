#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdint.h>
#include <utils/RefBase.h>

#include <atomic>

#include "frames/DataFrame.h"
#include "frames/DataFrameQueue.h"
#include "platform/stage_stats.h"

namespace android {

// The middle stage: takes frames from the input queue, brings the audio into the format the
// audio output takes and puts the frames into the output queue. One frame per tick; the tick
// re-posts itself with a delay that depends on what it found, and holds back while the output
// queue is not writable, which is what paces the whole pipeline. On an empty input queue the
// tick is not re-posted: the input queue posts it when the next frame arrives.
class TevCastProcessor : public AHandler {
  public:
    TevCastProcessor(DataFrameQueue* inputQueue, DataFrameQueue* outputQueue,
                     const sp<AMessage>& notify);

    void init();
    void start();
    // Voids the running chain at once; does not wait and leaves the queues alone.
    void stop();
    void setIsPhono(bool isPhono);
    // Counters for the service's dump; read from any thread.
    const ProcessorStats& stats() const { return mStats; }

    // Called with the generation and the delay of every processing tick about to be posted, on
    // the posting thread. Null stops the calls. For tests.
    using PostObserver = void (*)(int32_t generation, int64_t delayUs);
    static void setPostObserverForTest(PostObserver observer);

  protected:
    virtual ~TevCastProcessor();
    void onMessageReceived(const sp<AMessage>& msg) override;

  private:
    enum {
        kWhatStart = 0,
        kWhatStop = 1,
        kWhatProcess = 2,
    };

    // Tick results that name no delay: the chain ends, or waits until the input queue has a
    // frame.
    static constexpr int64_t kChainEnded = -1;
    static constexpr int64_t kWaitForInput = -2;

    DataFrameQueue* mInputQueue;   // not owned
    DataFrameQueue* mOutputQueue;  // not owned
    sp<AMessage> mNotify;          // held for the manager, never posted
    sp<ALooper> mLooper;
    bool mStarted;
    std::atomic<int32_t> mGeneration;
    int32_t mInFormat;
    int32_t mInSampleRate;
    int32_t mInChannels;
    int32_t mOutFormat;
    int32_t mOutSampleRate;
    int32_t mOutChannels;
    std::atomic<bool> mIsPhono;
    ProcessorStats mStats;

    friend struct TevCastProcessorPeer;  // tests drive single steps

    void onStart();
    void onProcessing(const sp<AMessage>& msg);
    // Handles at most one frame; returns the delay before the next step, kChainEnded or
    // kWaitForInput.
    int64_t processOneFrame();
    void onFormatFrame(DataFrame* frame);
    // The frame to forward (the same one or its replacement), or null when the frame was dropped
    // and released; *delayUs is then the pause before the next step.
    DataFrame* convertAudioFrame(DataFrame* frame, int64_t* delayUs);
    void postProcess(const sp<AMessage>& msg, int64_t delayUs);

    TevCastProcessor(const TevCastProcessor&) = delete;
    TevCastProcessor& operator=(const TevCastProcessor&) = delete;
};

}  // namespace android

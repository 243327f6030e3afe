#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <sys/types.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/RepeatLog.h"
#include "platform/clock.h"
#include "platform/stage_stats.h"
#include "render/RenderBitstream.h"
#include "render/RenderDrift.h"

class AudioOut;
class DataFrameQueue;
struct DataFrame;

namespace android {

// Last stage: drains the output queue into an audio sink, opened on each format frame. A sink
// that fails to open or stops taking audio is opened again without waiting for a new stream.
class TevCastRenderer : public AHandler {
  public:
    // "what" of the notifications sent to the manager.
    enum {
        kAudioSinkOpened = 0,
        kAudioSinkOpenFailed = 1,
    };

    // The clock is the renderer's timebase (pacing, the sink's model, drift control); tests hand
    // in a fake one.
    TevCastRenderer(DataFrameQueue* outputQueue, const sp<AMessage>& notify,
                    const Clock& clock = system_clock());

    void init();
    void start();
    void stop();

    // How long `bytes` of interleaved audio play, in microseconds; 0 when the description gives
    // no frame size or rate.
    static int64_t playTimeUs(size_t bytes, int format, int channels, int sampleRate);
    // Counters for the service's dump; read from any thread.
    const RendererStats& stats() const { return mStats; }

  protected:
    virtual ~TevCastRenderer();
    virtual void onMessageReceived(const sp<AMessage>& msg);

  private:
    enum {
        kWhatStart = 0,
        kWhatStop = 1,
        kWhatRender = 2,
        kWhatOpenAudioSink = 3,
    };

    // What tells an open from the render tick from one from the retry: log texts, count rule.
    struct OpenPath {
        const char* openText;  // with the rate, format and channels
        const char* successText;
        const char* failedText;
        const char* gaveUpText;  // null: the report to the manager is not logged here
        bool resetCountOnSuccess;
    };
    static const OpenPath kTickOpen;
    static const OpenPath kRetryOpen;

    DataFrameQueue* mOutputQueue;
    sp<AMessage> mNotify;
    sp<ALooper> mLooper;
    bool mStarted;
    std::atomic<int32_t> mGeneration;
    sp<AudioOut> mAudioSink;
    int mFormat;
    int mSampleRate;
    int mChannels;
    int mOpenCount;
    // Names the one retry that may run; advancing it cancels a pending retry.
    int32_t mRetryToken;
    const Clock& mClock;
    // The current run of failed writes: its length, its log pacing, and when the sink was last
    // reopened for it.
    int mWriteFailures;
    RepeatLog mWriteFailureLog;
    int64_t mReopenedUs;
    RendererStats mStats;
    // Latency control and drift correction; passes frames through when off or for other formats.
    RenderDrift mDrift;
    // Keeps a compressed bitstream on the input from being played as PCM.
    RenderBitstream mBitstream;
    DataFrame* mHeldFrame = nullptr;  // an audio frame dequeued and held back by the control
    int64_t mFrameQueuedUs = 0;       // when the frame being handled entered the queue
    // When the sink will have played all it was given, by the renderer's own count; 0 while
    // nothing plays. Used where the sink cannot report what it holds.
    int64_t mSinkEndUs = 0;
    bool mSinkPlaying = false;  // written to since the sink last ran dry
    // Why the sink does not open has been said in this episode.
    bool mSinkErrorLogged = false;

    void onStart();
    void onStop(const sp<AMessage>& msg);
    void onRendering(const sp<AMessage>& msg);
    void onOpenAudioSink(const sp<AMessage>& msg);
    void onFormatFrame(const DataFrame* frame);
    // The delay of the next tick; *hold: the frame is kept for it.
    int64_t renderAudio(DataFrame* frame, bool* hold);
    ssize_t writeToSink(const void* data, size_t bytes);
    void onWriteFailed(ssize_t err);
    void endWriteFailures();
    void reopenAudioSink();
    void openAudioSink(const OpenPath& path);
    void noteSinkError(int status);
    bool hasDescription() const;
    bool openReported() const;
    void postRetry(int64_t delayUs);
    void cancelRetry();
    void playbackRelease();
    void startDrift();
    void notify(int32_t what);
    int64_t sinkHeldFrames(int64_t nowUs, bool* dry);
    void notePlayed(size_t bytes, int64_t nowUs, int64_t heldFrames);
    void releaseHeldFrame();

    TevCastRenderer(const TevCastRenderer&) = delete;
    TevCastRenderer& operator=(const TevCastRenderer&) = delete;
};

}  // namespace android

#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <sys/types.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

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

    TevCastRenderer(DataFrameQueue* outputQueue, const sp<AMessage>& notify);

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
    // The current run of failed writes: its length, the failures not logged yet, and when it
    // was last logged and the sink last reopened for it.
    int mWriteFailures;
    int mUnloggedWriteFailures;
    int64_t mWriteFailureLoggedUs;
    int64_t mReopenedUs;
    RendererStats mStats;
    // Backlog control against clock drift; passes frames through when off or for other formats.
    RenderDrift mDrift;
    // Keeps a compressed bitstream on the input from being played as PCM.
    RenderBitstream mBitstream;
    int64_t mFrameQueuedUs = 0;   // when the frame being handled entered the queue
    int64_t mPlayingUntilUs = 0;  // when the audio last written has played; 0: not playing
    // Why the sink does not open has been said in this episode.
    bool mSinkErrorLogged = false;

    void onStart();
    void onStop(const sp<AMessage>& msg);
    void onRendering(const sp<AMessage>& msg);
    void onOpenAudioSink(const sp<AMessage>& msg);
    void onFormatFrame(const DataFrame* frame);
    int64_t renderAudio(const DataFrame* frame);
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
    void notePlayed(const DataFrame* frame);
    void noteEmptyQueue();

    TevCastRenderer(const TevCastRenderer&) = delete;
    TevCastRenderer& operator=(const TevCastRenderer&) = delete;
};

}  // namespace android

#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/RefBase.h>

#include <atomic>
#include <cstdint>

#include "platform/stage_stats.h"

class AudioOut;
class DataFrameQueue;
struct DataFrame;

namespace android {

// Last stage: drains the output queue into an audio sink, opened on each format frame.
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
    RendererStats mStats;
    int64_t mPlayingUntilUs = 0;  // when the audio last written has played; 0: not playing

    void onStart();
    void onStop(const sp<AMessage>& msg);
    void onRendering(const sp<AMessage>& msg);
    void onOpenAudioSink(const sp<AMessage>& msg);
    void openFromTick();
    void playbackRelease();
    void notify(int32_t what);
    int64_t playTimeUs(const DataFrame* frame) const;
    void notePlayed(const DataFrame* frame);
    void noteEmptyQueue();

    TevCastRenderer(const TevCastRenderer&) = delete;
    TevCastRenderer& operator=(const TevCastRenderer&) = delete;
};

}  // namespace android

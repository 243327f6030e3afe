#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/RefBase.h>

#include <atomic>
#include <string>
#include <utility>

class DataFrameQueue;

namespace android {

class TevCastReader;
class TevCastProcessor;
class TevCastRenderer;
struct ReaderStats;
struct ProcessorStats;
struct RendererStats;

// What the service's dump shows of the pipeline. Valid while the manager lives; null before
// init().
struct TevCastPipelineView {
    const ReaderStats* reader = nullptr;
    const ProcessorStats* processor = nullptr;
    const RendererStats* renderer = nullptr;
    const DataFrameQueue* input = nullptr;
    const DataFrameQueue* output = nullptr;
};

// Owns the pipeline: the two queues and the three stages; switches the board's input source.
class TevCastManager : public AHandler {
  public:
    TevCastManager();

    void init();
    void start();
    void stop();
    void startCast();
    void stopCast();
    int setSourceIn(int sourceIn);

    // Any thread, never waits for the manager's thread.
    TevCastPipelineView pipelineView() const;
    // The source the board shows now, read afresh; -1 when the state file cannot be read.
    int boardSourceIn() const;

    // The board's state files that could not be opened, as kStateFile* bits; any thread.
    enum : uint32_t {
        kStateFileSourceIn = 1u << 0,
        kStateFilePlayback = 1u << 1,
        kStateFileAudio = 1u << 2,  // looked at while casting only
    };
    uint32_t missingStateFiles() const;
    // The names of the state files in bits, comma-separated.
    static std::string stateFileNames(uint32_t bits) {
        std::string names;
        const std::pair<uint32_t, const char*> files[] = {
                {kStateFileSourceIn, "source_in_state"},
                {kStateFilePlayback, "playback_state"},
                {kStateFileAudio, "audio_state"},
        };
        for (const auto& [bit, name] : files) {
            if ((bits & bit) == 0) continue;
            if (!names.empty()) names += ", ";
            names += name;
        }
        return names;
    }

  protected:
    virtual ~TevCastManager();
    virtual void onMessageReceived(const sp<AMessage>& msg);

  private:
    enum {
        kWhatStart = 0,
        kWhatStop = 1,
        kWhatStartCast = 2,
        kWhatStopCast = 3,
        kWhatSetSourceIn = 4,
        kWhatReaderNotify = 5,
        kWhatProcessorNotify = 6,
        kWhatRendererNotify = 7,
        kWhatRetryStateFiles = 8,  // own tick: carries "generation"
    };

    sp<ALooper> mLooper;
    bool mStarted;
    bool mCasting;
    DataFrameQueue* mInputQueue;
    DataFrameQueue* mOutputQueue;
    sp<TevCastReader> mReader;
    sp<TevCastProcessor> mProcessor;
    sp<TevCastRenderer> mRenderer;
    int32_t mSourceInFd;
    int32_t mPlaybackFd;
    // A state file that failed to open is tried again while casting, less and less often.
    std::atomic<uint32_t> mMissingStateFiles{0};
    int32_t mRetryGeneration = 0;
    int64_t mRetryDelayUs = 0;

    void onStart();
    void onStop();
    void onStartCast(const sp<AMessage>& msg);
    void onStopCast(const sp<AMessage>& msg);
    void onSetSourceIn(const sp<AMessage>& msg);
    void onRendererNotify(const sp<AMessage>& msg);
    // Opens the manager's state files that are closed (while started); casting, also looks
    // whether the reader's audio_state opens, starts the reader again once it does, and
    // schedules the next try while any is missing.
    void checkStateFiles();
    void reopenStateFiles();
    // Records which are missing now; logs each newly missing one, and each one back.
    void noteStateFiles(uint32_t missing);
    // The source the board shows; false when it cannot be read.
    bool readSourceIn(int* source) const;
    int writeSourceIn(int sourceIn);

    friend struct TevCastManagerPeer;  // tests look at the stages it built

    TevCastManager(const TevCastManager&) = delete;
    TevCastManager& operator=(const TevCastManager&) = delete;
};

}  // namespace android

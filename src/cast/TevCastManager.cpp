#define LOG_TAG "TevCastManager"
#include "cast/TevCastManager.h"

#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>
#include <string>
#include <utility>

#include "capture/TevCastReader.h"
#include "frames/DataFrameQueue.h"
#include "platform/board_driver.h"
#include "platform/handler_frame.h"
#include "platform/paths.h"
#include "process/TevCastProcessor.h"
#include "render/TevCastRenderer.h"

namespace android {

static constexpr unsigned long kQueueMaxFrames = 65536;
static constexpr unsigned long kQueueMaxBytes = 10485760;
// The board's playback normally falls within a few rounds; 150 x 10 ms bounds a stuck driver.
static constexpr useconds_t kDrainPollUs = 10000;
static constexpr int kDrainRounds = 150;
// The board shows a switched source within about a second: 51 x 20 ms.
static constexpr useconds_t kSourcePollUs = 20000;
static constexpr int kSourcePolls = 51;
static constexpr int kPhonoSource = 5;
// How long destruction waits for a stage's last tick (a blocking read or write) to end.
static constexpr int64_t kStageGonePollUs = 1000;
static constexpr int64_t kStageGoneTimeoutUs = 5000000;
// A missing state file is looked for again after 250 ms, then twice as long each time, up to 4 s.
static constexpr int64_t kRetryFirstUs = 250000;
static constexpr int64_t kRetryMaxUs = 4000000;

// A failed open stores -1; every other value, 0 included, is an open descriptor.
static bool isOpen(int32_t fd) {
    return fd >= 0;
}

static void closeStateFile(int32_t* fd) {
    if (!isOpen(*fd)) return;
    close(*fd);
    *fd = -1;
}

TevCastManager::TevCastManager()
    : mStarted(false),
      mCasting(false),
      mInputQueue(nullptr),
      mOutputQueue(nullptr),
      mSourceInFd(-1),
      mPlaybackFd(-1) {}

// A stage's looper thread holds the stage while it delivers a message, so dropping our pointer
// does not end a tick that is running: wait until the stage is gone before its queues are.
template <typename T>
static bool waitGone(const wp<T>& stage) {
    for (int64_t waitedUs = 0; stage.promote() != nullptr; waitedUs += kStageGonePollUs) {
        if (waitedUs >= kStageGoneTimeoutUs) return false;
        usleep(kStageGonePollUs);
    }
    return true;
}

TevCastManager::~TevCastManager() {
    // Stages go before the queues they use; each stage stops its own looper.
    wp<TevCastReader> reader = mReader;
    wp<TevCastProcessor> processor = mProcessor;
    wp<TevCastRenderer> renderer = mRenderer;
    mReader.clear();
    mProcessor.clear();
    mRenderer.clear();
    bool gone = waitGone(reader);
    gone = waitGone(processor) && gone;
    gone = waitGone(renderer) && gone;
    if (gone) {
        delete mInputQueue;
        delete mOutputQueue;
    } else {
        // A stage stuck in a blocking call still uses the queues: leak them rather than free
        // memory under it.
        ALOGE("TevCastManager::~TevCastManager stages still running, queues kept");
    }
    mInputQueue = nullptr;
    mOutputQueue = nullptr;
    closeStateFile(&mSourceInFd);
    closeStateFile(&mPlaybackFd);
    mLooper.clear();
}

void TevCastManager::init() {
    mLooper = handler_frame_init(this, "TevCastManager", true);

    mInputQueue = new DataFrameQueue("input", kQueueMaxFrames, kQueueMaxBytes);
    mOutputQueue = new DataFrameQueue("output", kQueueMaxFrames, kQueueMaxBytes);

    mReader = new TevCastReader(mInputQueue, mOutputQueue, new AMessage(kWhatReaderNotify, this));
    mReader->init();
    mProcessor = new TevCastProcessor(mInputQueue, mOutputQueue,
                                      new AMessage(kWhatProcessorNotify, this));
    mProcessor->init();
    mRenderer = new TevCastRenderer(mOutputQueue, new AMessage(kWhatRendererNotify, this));
    mRenderer->init();
}

void TevCastManager::start() {
    handler_frame_start(this);
}

void TevCastManager::stop() {
    (new AMessage(kWhatStop, this))->post();
}

void TevCastManager::startCast() {
    sp<AMessage> response;
    (new AMessage(kWhatStartCast, this))->postAndAwaitResponse(&response);
}

void TevCastManager::stopCast() {
    sp<AMessage> response;
    (new AMessage(kWhatStopCast, this))->postAndAwaitResponse(&response);
}

int TevCastManager::setSourceIn(int sourceIn) {
    sp<AMessage> msg = new AMessage(kWhatSetSourceIn, this);
    msg->setInt32("sourceIn", sourceIn);
    sp<AMessage> response;
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) return err;
    int32_t result = 0;
    if (response != nullptr) response->findInt32("err", &result);
    return result;
}

TevCastPipelineView TevCastManager::pipelineView() const {
    TevCastPipelineView view;
    if (mReader != nullptr) view.reader = &mReader->stats();
    if (mProcessor != nullptr) view.processor = &mProcessor->stats();
    if (mRenderer != nullptr) view.renderer = &mRenderer->stats();
    view.input = mInputQueue;
    view.output = mOutputQueue;
    return view;
}

uint32_t TevCastManager::missingStateFiles() const {
    return mMissingStateFiles;
}

int TevCastManager::boardSourceIn() const {
    // Its own descriptor: the manager's one belongs to the manager's thread.
    const int fd = board_open_state(kSourceInStatePath);
    if (fd < 0) return -1;
    const int source = board_read_state_seek_first(fd);
    close(fd);
    return source;
}

void TevCastManager::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatStart:
            onStart();
            break;
        case kWhatStop:
            onStop();
            break;
        case kWhatStartCast:
            onStartCast(msg);
            break;
        case kWhatStopCast:
            onStopCast(msg);
            break;
        case kWhatSetSourceIn:
            onSetSourceIn(msg);
            break;
        case kWhatRendererNotify:
            onRendererNotify(msg);
            break;
        case kWhatRetryStateFiles:
            if (mStarted && mCasting && handler_frame_tick_is_current(msg, mRetryGeneration)) {
                checkStateFiles();
            }
            break;
        default:
            break;
    }
}

void TevCastManager::onStart() {
    if (mStarted) return;
    mStarted = true;
    mSourceInFd = board_open_state(kSourceInStatePath);
    mPlaybackFd = board_open_state(kPlaybackStatePath);
    uint32_t missing = 0;
    if (!isOpen(mSourceInFd)) missing |= kStateFileSourceIn;
    if (!isOpen(mPlaybackFd)) missing |= kStateFilePlayback;
    noteStateFiles(missing);
}

void TevCastManager::noteStateFiles(uint32_t missing) {
    const uint32_t before = mMissingStateFiles;
    mMissingStateFiles = missing;
    if ((missing & ~before) != 0) {
        ALOGE("TevCastManager: cannot open %s; trying it again\n",
              stateFileNames(missing & ~before).c_str());
    }
    if ((before & ~missing) != 0) {
        ALOGI("TevCastManager: %s open again\n", stateFileNames(before & ~missing).c_str());
    }
}

void TevCastManager::reopenStateFiles() {
    if (!mStarted) return;
    uint32_t missing = mMissingStateFiles & kStateFileAudio;
    if (!isOpen(mSourceInFd)) mSourceInFd = board_open_state(kSourceInStatePath);
    if (!isOpen(mSourceInFd)) missing |= kStateFileSourceIn;
    if (!isOpen(mPlaybackFd)) mPlaybackFd = board_open_state(kPlaybackStatePath);
    if (!isOpen(mPlaybackFd)) missing |= kStateFilePlayback;
    noteStateFiles(missing);
}

void TevCastManager::checkStateFiles() {
    const uint32_t before = mMissingStateFiles;
    reopenStateFiles();
    uint32_t missing = mMissingStateFiles & ~kStateFileAudio;
    // The reader opens audio_state when it starts, and stays idle when it cannot: look whether it
    // opens, and start the reader again once it does.
    const int audio = board_open_state(kAudioStatePath);
    if (audio >= 0) {
        close(audio);
        if ((before & kStateFileAudio) != 0) mReader->start();
    } else {
        missing |= kStateFileAudio;
    }
    // Casting has been answered as started: the line this logs and the dump tell what it lacks.
    noteStateFiles(missing);
    if (missing == 0) {
        mRetryDelayUs = 0;
        return;
    }
    mRetryDelayUs = mRetryDelayUs == 0 ? kRetryFirstUs : std::min(mRetryDelayUs * 2, kRetryMaxUs);
    handler_frame_tick(kWhatRetryStateFiles, this, mRetryGeneration)->post(mRetryDelayUs);
}

void TevCastManager::onStop() {
    if (!mStarted) return;
    mReader->stop();
    mProcessor->stop();
    mRenderer->stop();
    mInputQueue->removeAll();
    mOutputQueue->removeAll();
    mStarted = false;
    ++mRetryGeneration;
    closeStateFile(&mSourceInFd);
    closeStateFile(&mPlaybackFd);
}

void TevCastManager::onStartCast(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    if (!mCasting) {
        mReader->start();
        mRenderer->start();
        mProcessor->start();
        mCasting = true;
        ++mRetryGeneration;
        mRetryDelayUs = 0;
        checkStateFiles();
    }
    (new AMessage)->postReply(replyID);
}

void TevCastManager::onStopCast(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    if (mCasting) {
        mRenderer->stop();
        mReader->stop();
        mProcessor->stop();
        mInputQueue->removeAll();
        mOutputQueue->removeAll();
        mCasting = false;
        ++mRetryGeneration;  // no more tries until the next cast
        // Not looked at until the next cast.
        mMissingStateFiles &= ~kStateFileAudio;
    }
    reopenStateFiles();
    if (isOpen(mPlaybackFd) && board_read_state_seek_first(mPlaybackFd) == 1) {
        for (int round = 1; round <= kDrainRounds; ++round) {
            usleep(kDrainPollUs);
            if (round == kDrainRounds) {
                ALOGW("TevCastManager::onStopCast playback timeout");
                break;
            }
            if (board_read_state_seek_first(mPlaybackFd) != 1) break;
        }
    }
    (new AMessage)->postReply(replyID);
}

bool TevCastManager::readSourceIn(int* source) const {
    return board_try_read_state(mSourceInFd, source);
}

void TevCastManager::onSetSourceIn(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    int32_t requested = 0;
    msg->findInt32("sourceIn", &requested);

    // A source that cannot be read (state file closed or unreadable) is shown as -1 and never
    // counts as the requested one: the command goes out and only the board can confirm it.
    reopenStateFiles();
    int current = -1;
    const bool known = readSourceIn(&current);
    ALOGI("TevCastManager::onSetSourceIn %d -> %d\n", known ? current : -1, requested);

    int32_t err = 0;
    if (!known || current != requested) {
        int r = writeSourceIn(requested);
        if (r < 0) ALOGE("writeSourceIn failed: %d\n", r);

        bool confirmed = false;
        for (int poll = 0; poll < kSourcePolls && !confirmed; ++poll) {
            usleep(kSourcePollUs);
            int v = -1;
            confirmed = readSourceIn(&v) && v == requested;
        }
        if (!confirmed) {
            err = -2;
        } else if (requested >= 0 && requested <= kPhonoSource) {
            mProcessor->setIsPhono(requested == kPhonoSource);
            mReader->setIsExistSignal(true);
        }
    }
    sp<AMessage> response = new AMessage;
    response->setInt32("err", err);
    response->postReply(replyID);
}

int TevCastManager::writeSourceIn(int sourceIn) {
    return board_send_source_in(sourceIn);
}

void TevCastManager::onRendererNotify(const sp<AMessage>& msg) {
    int32_t what = -1;
    msg->findInt32("what", &what);
    ALOGI("TevCastManager::onRendererNotify: what %d\n", what);
    if (what == 0) mReader->audioSinkReady();
}

}  // namespace android

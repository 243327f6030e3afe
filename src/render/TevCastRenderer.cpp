#define LOG_TAG "TevCastRenderer"
#include "render/TevCastRenderer.h"

#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/Log.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "frames/DataFrame.h"
#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "platform/clock.h"
#include "platform/handler_frame.h"
#include "platform/settings.h"
#include "render/AudioOut.h"

namespace android {

namespace {

// A sink that failed to open is tried again after this long, three times.
constexpr int64_t kOpenRetryUs = 250000;
// Failures tolerated before the manager hears that the sink cannot be opened.
constexpr int kOpenRetries = 2;
// After that the output may still come free at any time: keep trying, quietly, at this pace.
constexpr int64_t kSlowOpenRetryUs = 1000000;
// Failed writes in a row after which the sink is taken for lost even without a telling status.
constexpr int kWriteFailuresToReopen = 3;
// A sink that keeps failing after a reopen is reopened at most this often.
constexpr int64_t kReopenIntervalUs = 1000000;
// A run of failed writes is logged when it starts and then summed up at most this often.
constexpr int64_t kWriteFailureLogUs = 5000000;
// A write that takes nothing is tried this often before it counts as failed.
constexpr int kMaxStalledWrites = 3;

}  // namespace

const TevCastRenderer::OpenPath TevCastRenderer::kTickOpen = {
        "TevCastRenderer::onRendering open audio sink (%d, %d, %d)\n",
        "TevCastRenderer::onRendering success to open audio sink\n",
        "TevCastRenderer::onRendering failed to open audio sink\n",
        nullptr,
        false,
};

const TevCastRenderer::OpenPath TevCastRenderer::kRetryOpen = {
        "TevCastRenderer::onOpenAudioSink (%d, %d, %d)\n",
        "TevCastRenderer::onOpenAudioSink success\n",
        "TevCastRenderer::onOpenAudioSink failed\n",
        "TevCastRenderer::onOpenAudioSink notify audiosink open failed\n",
        true,
};

TevCastRenderer::TevCastRenderer(DataFrameQueue* outputQueue, const sp<AMessage>& notify,
                                 const Clock& clock)
    : mOutputQueue(outputQueue),
      mNotify(notify),
      mStarted(false),
      mGeneration(0),
      mFormat(-1),
      mSampleRate(-1),
      mChannels(-1),
      mOpenCount(0),
      mRetryToken(0),
      mClock(clock),
      mWriteFailures(0),
      mWriteFailureLog(kWriteFailureLogUs),
      mReopenedUs(-1),
      mDrift(clock) {}

TevCastRenderer::~TevCastRenderer() {
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        mLooper.clear();
    }
    playbackRelease();
    releaseHeldFrame();
    mNotify.clear();
}

void TevCastRenderer::init() {
    mLooper = handler_frame_init(this, "TevCastRenderer", false);
}

void TevCastRenderer::start() {
    handler_frame_start(this);
}

void TevCastRenderer::stop() {
    ++mGeneration;
    sp<AMessage> response;
    (new AMessage(kWhatStop, this))->postAndAwaitResponse(&response);
}

void TevCastRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatStart:
            onStart();
            break;
        case kWhatStop:
            onStop(msg);
            break;
        case kWhatRender:
            if (handler_frame_tick_is_current(msg, mGeneration)) onRendering(msg);
            break;
        case kWhatOpenAudioSink:
            if (handler_frame_tick_is_current(msg, mGeneration)) onOpenAudioSink(msg);
            break;
        default:
            break;
    }
}

void TevCastRenderer::onStart() {
    if (mStarted) return;
    handler_frame_tick(kWhatRender, this, mGeneration)->post();
    mStarted = true;
}

void TevCastRenderer::onStop(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    msg->senderAwaitsResponse(&replyID);
    if (mStarted) {
        playbackRelease();
        mStarted = false;
    }
    (new AMessage)->postReply(replyID);
}

void TevCastRenderer::onRendering(const sp<AMessage>& msg) {
    if (!mStarted) return;
    // An empty queue keeps the tick: the processor's enqueue posts it again. Whether the sink ran
    // dry meanwhile is seen when the next frame comes.
    DataFrame* frame = mHeldFrame;
    const bool held = frame != nullptr;
    mHeldFrame = nullptr;
    if (frame == nullptr) {
        if (!mOutputQueue->postWhenReadable(msg)) return;
        mOutputQueue->dequeue(&frame, &mFrameQueuedUs);
        if (frame == nullptr) {
            msg->post();
            return;
        }
        mStats.framesIn.add();
    }

    int64_t delayUs = 0;
    switch (frame->type) {
        case DATA_FRAME_TYPE_AUDIO:
            if (frame->data == nullptr || frame->size == 0) {
                playbackRelease();
            } else if (held ||
                       !mBitstream.filter(frame, mSampleRate, mFormat, mChannels, &mStats)) {
                // A frame held back was filtered when it was first taken.
                bool hold = false;
                delayUs = renderAudio(frame, &hold);
                if (hold) {
                    // Kept, not freed: the next tick plays it.
                    mHeldFrame = frame;
                    msg->post(delayUs);
                    return;
                }
            }
            break;
        case DATA_FRAME_TYPE_FORMAT:
            onFormatFrame(frame);
            break;
        default:
            break;
    }
    DataFrameUtils::FreeDataFrame(frame);
    msg->post(delayUs);
}

void TevCastRenderer::onFormatFrame(const DataFrame* frame) {
    if (!(mSampleRate >= 1 && mSampleRate == frame->sampleRate)) {
        if (mSampleRate >= 1) playbackRelease();
        mFormat = frame->format;
        mSampleRate = frame->sampleRate;
        mChannels = frame->channels;
    }
    if (mAudioSink != nullptr) return;
    if (!hasDescription()) {
        ALOGE("TevCastRenderer::onRendering no audio sink for stream (%d, %d, %d)\n", mSampleRate,
              mFormat, mChannels);
        return;
    }
    openAudioSink(kTickOpen);
}

// Plays one audio frame; returns the delay of the next tick.
int64_t TevCastRenderer::renderAudio(DataFrame* frame, bool* hold) {
    // No sink: drop the audio at its own pace so the pipeline keeps real time.
    if (mAudioSink == nullptr) return playTimeUs(frame->size, mFormat, mChannels, mSampleRate);
    const int64_t nowUs = mClock.nowUs();
    bool dry = false;
    const int64_t held = sinkHeldFrames(nowUs, &dry);
    if (dry && mSinkPlaying) {
        // The sink played all it had before this frame came: it ran dry.
        mStats.underruns.add();
        mSinkPlaying = false;
    }
    const size_t frameBytes =
            std::max<size_t>(1, audio_bytes_per_sample(static_cast<audio_format_t>(mFormat)) *
                                        static_cast<size_t>(std::max(mChannels, 1)));
    const int64_t rest = static_cast<int64_t>(mOutputQueue->bytes() / frameBytes);
    // How long the newest period on the path has waited: this one, or the last behind it. The
    // queue stamps frames on the system clock.
    int64_t newestUs = mFrameQueuedUs;
    if (rest > 0) {
        const int64_t t = mOutputQueue->newestEnqueuedUs();
        if (t >= 0) newestUs = t;
    }
    const int64_t waitedUs = system_clock().nowUs() - newestUs;
    const void* data;
    size_t bytes;
    int64_t holdUs = 0;
    switch (mDrift.prepare(frame, rest, waitedUs, held, dry, &data, &bytes, &holdUs)) {
        case RenderDrift::kHold:
            *hold = true;
            return holdUs;
        case RenderDrift::kDrop:
            mDrift.publish(&mStats);
            return 0;
        case RenderDrift::kWrite:
            break;
    }
    mDrift.publish(&mStats);
    // All of it still inside the resampler's filter.
    if (bytes == 0) return 0;
    const ssize_t r = writeToSink(data, bytes);
    if (r >= 0) {
        endWriteFailures();
        notePlayed(static_cast<size_t>(r), nowUs, held);
        return 0;
    }
    onWriteFailed(r);
    return playTimeUs(frame->size, mFormat, mChannels, mSampleRate);
}

// The one place audio goes into the sink. A short count is followed by the rest, so a frame is
// played whole or the sink has failed. Returns the bytes written or the sink's negative status.
ssize_t TevCastRenderer::writeToSink(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    // A sink takes whole frames only: a tail shorter than one frame cannot be played.
    const size_t frameBytes =
            std::max<size_t>(1, audio_bytes_per_sample(static_cast<audio_format_t>(mFormat)) *
                                        static_cast<size_t>(std::max(mChannels, 1)));
    size_t done = 0;
    int stalls = 0;
    while (bytes - done >= frameBytes) {
        const ssize_t r = mAudioSink->write(p + done, bytes - done);
        if (r < 0) return r;
        if (r == 0) {
            if (++stalls >= kMaxStalledWrites) return WOULD_BLOCK;
            continue;
        }
        stalls = 0;
        done += std::min(static_cast<size_t>(r), bytes - done);
    }
    return static_cast<ssize_t>(done);
}

// One failed write: the first of a run is logged, later ones summed up now and then. A sink
// that is gone (the audio server restarted) or keeps failing is closed and opened again.
void TevCastRenderer::onWriteFailed(ssize_t err) {
    mStats.writeErrors.add();
    mStats.lastError.set("TevCastRenderer::onRendering Error playing sample: %zd", err);
    const int64_t nowUs = mClock.nowUs();
    if (mWriteFailureLog.failed(nowUs)) {
        ALOGE("TevCastRenderer::onRendering Error playing sample: %zd\n", err);
        mReopenedUs = -1;
    } else if (uint32_t repeats = mWriteFailureLog.due(nowUs)) {
        ALOGE("TevCastRenderer::onRendering Error playing sample: %zd, repeated %u times\n", err,
              repeats);
    }
    ++mWriteFailures;
    mSinkPlaying = false;

    const bool lost =
            err == DEAD_OBJECT || err == NO_INIT || mWriteFailures >= kWriteFailuresToReopen;
    if (lost && (mReopenedUs < 0 || nowUs - mReopenedUs >= kReopenIntervalUs)) {
        mReopenedUs = nowUs;
        reopenAudioSink();
    }
}

void TevCastRenderer::endWriteFailures() {
    if (mWriteFailures == 0) return;
    ALOGI("TevCastRenderer::onRendering playing again after %d failed writes\n", mWriteFailures);
    mWriteFailures = 0;
    mWriteFailureLog.end();
}

// The stream goes on: same description, a fresh sink and a fresh retry chain.
void TevCastRenderer::reopenAudioSink() {
    mAudioSink->close();
    mAudioSink.clear();
    mStats.sinkReopens.add();
    mOpenCount = 0;
    cancelRetry();
    openAudioSink(kTickOpen);
}

// Opens a fresh sink with the stream description. A failure is retried three times, then
// reported to the manager once and retried quietly at a slow pace until a sink opens or the
// stream ends.
void TevCastRenderer::openAudioSink(const OpenPath& path) {
    if (!hasDescription()) return;
    const bool quiet = openReported();
    mAudioSink = AudioOut::getAudioOut();
    if (!quiet) ALOGI(path.openText, mSampleRate, mFormat, mChannels);
    mAudioSink->setBufferUs(
            RenderDrift::sinkBufferUs(drift_control != 0, mSampleRate, mFormat, mChannels));
    const int r = mAudioSink->open(mSampleRate, mFormat, mChannels);
    if (r == 0) {
        ALOGI("%s", path.successText);
        mSinkErrorLogged = false;
        mStats.sinkOpens.add();
        startDrift();
        if (path.resetCountOnSuccess) mOpenCount = 0;
        notify(kAudioSinkOpened);
        return;
    }
    if (!quiet) ALOGE("%s", path.failedText);
    noteSinkError(r);
    mStats.sinkOpenFailures.add();
    mStats.lastError.set("%.*s", static_cast<int>(strcspn(path.failedText, "\n")), path.failedText);
    mAudioSink->close();
    mAudioSink.clear();
    const int before = mOpenCount++;
    if (before <= kOpenRetries) {
        postRetry(kOpenRetryUs);
        return;
    }
    if (before == kOpenRetries + 1) {
        if (path.gaveUpText != nullptr) ALOGI("%s", path.gaveUpText);
        notify(kAudioSinkOpenFailed);
    }
    postRetry(kSlowOpenRetryUs);
}

// Says once per episode (until a sink opens or the stream ends) why the sink cannot be opened, in
// the sink's words; the dump keeps the latest reason.
void TevCastRenderer::noteSinkError(int status) {
    std::string why = mAudioSink->openError();
    if (why.empty()) why = "the sink's open returned " + std::to_string(status);
    mStats.lastSinkError.set("%s", why.c_str());
    if (mSinkErrorLogged) return;
    mSinkErrorLogged = true;
    ALOGE("TevCastRenderer::openAudioSink no audio sink for (%d, %d, %d): %s\n", mSampleRate,
          mFormat, mChannels, why.c_str());
}

void TevCastRenderer::onOpenAudioSink(const sp<AMessage>& msg) {
    int32_t token = 0;
    msg->findInt32("retry", &token);
    if (token != mRetryToken) return;  // cancelled by a break, or replaced by a newer retry
    if (!openReported()) ALOGI("TevCastRenderer::onOpenAudioSink count %d\n", mOpenCount);
    if (!mStarted || mAudioSink != nullptr) return;
    openAudioSink(kRetryOpen);
}

bool TevCastRenderer::hasDescription() const {
    return mSampleRate >= 1 && mChannels >= 1 &&
           audio_bytes_per_sample(static_cast<audio_format_t>(mFormat)) > 0;
}

// True once the manager has heard that the sink cannot be opened.
bool TevCastRenderer::openReported() const {
    return mOpenCount > kOpenRetries + 1;
}

void TevCastRenderer::postRetry(int64_t delayUs) {
    sp<AMessage> retry = handler_frame_tick(kWhatOpenAudioSink, this, mGeneration);
    retry->setInt32("retry", ++mRetryToken);
    retry->post(delayUs);
}

void TevCastRenderer::cancelRetry() {
    ++mRetryToken;
}

// Every sink starts empty: the control gives it its target and measures the path afresh.
void TevCastRenderer::startDrift() {
    mDrift.start(drift_control != 0, mSampleRate, mFormat, mChannels,
                 static_cast<int64_t>(delay_ms) * 1000);
    mDrift.publish(&mStats);
    mSinkEndUs = 0;
    mSinkPlaying = false;
}

void TevCastRenderer::releaseHeldFrame() {
    if (mHeldFrame == nullptr) return;
    DataFrameUtils::FreeDataFrame(mHeldFrame);
    mHeldFrame = nullptr;
}

void TevCastRenderer::playbackRelease() {
    mDrift.stop();
    mBitstream.stop();
    mDrift.publish(&mStats);
    releaseHeldFrame();
    if (mAudioSink != nullptr) {
        mAudioSink->close();
        mAudioSink.clear();
    }
    mFormat = -1;
    mSampleRate = -1;
    mChannels = -1;
    mOpenCount = 0;
    mSinkErrorLogged = false;
    cancelRetry();
    mWriteFailures = 0;
    mWriteFailureLog.end();
    mSinkEndUs = 0;
    mSinkPlaying = false;
}

// What the sink holds now, in frames: its own report where it gives one, else the renderer's
// count of what it wrote and how long that plays. *dry: it has played all of it.
int64_t TevCastRenderer::sinkHeldFrames(int64_t nowUs, bool* dry) {
    const int64_t reported = mAudioSink->heldFrames();
    if (reported >= 0) {
        *dry = reported == 0;
        return reported;
    }
    const int64_t leftUs = mSinkEndUs - nowUs;
    *dry = leftUs <= 0;
    return leftUs > 0 ? leftUs * mSampleRate / 1000000 : 0;
}

void TevCastRenderer::notePlayed(size_t bytes, int64_t nowUs, int64_t heldFrames) {
    mStats.framesOut.add();
    mSinkPlaying = true;
    const int64_t heldUs = mSampleRate > 0 ? heldFrames * 1000000 / mSampleRate : 0;
    mSinkEndUs = nowUs + heldUs + playTimeUs(bytes, mFormat, mChannels, mSampleRate);
}

void TevCastRenderer::notify(int32_t what) {
    sp<AMessage> msg = mNotify->dup();
    msg->setInt32("what", what);
    msg->post();
}

int64_t TevCastRenderer::playTimeUs(size_t bytes, int format, int channels, int sampleRate) {
    const size_t sampleBytes = audio_bytes_per_sample(static_cast<audio_format_t>(format));
    if (sampleBytes == 0 || channels <= 0 || sampleRate <= 0) return 0;
    // In 64 bits: a 10 ms frame at 192 kHz (15360 bytes) times 1000000 overflows 32 bits.
    const uint64_t divisor = static_cast<uint64_t>(sampleBytes) * static_cast<uint64_t>(channels) *
                             static_cast<uint64_t>(sampleRate);
    return static_cast<int64_t>(static_cast<uint64_t>(bytes) * 1000000ull / divisor);
}

}  // namespace android

// Logs on the renderer's behalf: it runs inside the render tick.
#define LOG_TAG "TevCastRenderer"
#include "render/RenderBitstream.h"

#include <string.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/Log.h>

#include <atomic>

#include "frames/DataFrame.h"
#include "platform/settings.h"
#include "platform/stage_stats.h"
#include "render/AudioOutAudioTrack.h"

namespace {

// A pass-through write that takes nothing is tried this often before it counts as failed.
constexpr int kMaxStalledWrites = 3;
// A new stream's first 50 ms, longer than the common data types' repetition periods, are held
// until the samples show PCM, so a burst cut by the stream's start is not played either.
constexpr int kStartGuardPerSecond = 20;

std::atomic<AudioOutFactory> gPassThroughFactory{nullptr};

// The bitstream's data type for the log; a period can end the bitstream it confirmed.
const char* type_name(int dataType) {
    const char* name = Iec61937Detector::typeName(dataType);
    return name != nullptr ? name : "unknown data type";
}

}  // namespace

void RenderBitstream::setPassThroughFactoryForTest(AudioOutFactory f) {
    gPassThroughFactory.store(f);
}

void RenderBitstream::stop() {
    closePassThrough();
    mDetector.reset();
    mState = Iec61937Detector::kPcm;
    mConfigured = false;
    mAnnounced = false;
    mPassThroughFailed = false;
    if (mStats != nullptr) {
        mStats->bitstreamType.set(0);
        mStats->bitstreamPassThrough.set(0);
    }
}

bool RenderBitstream::filter(DataFrame* frame, int sampleRate, int format, int channels,
                             android::RendererStats* stats) {
    mStats = stats;
    // The capture side's stereo 8.24 is the only input that can carry one.
    if (format != AUDIO_FORMAT_PCM_8_24_BIT || channels != 2 || frame->data == nullptr)
        return false;
    if (!mConfigured || sampleRate != mRate) {
        stop();
        mConfigured = true;
        mRate = sampleRate;
        // A stream may start in the middle of a burst: its first frames wait for a sign of PCM.
        mDetector.reset(sampleRate / kStartGuardPerSecond);
        mState = mDetector.state();
    }
    const size_t frames = frame->size / 8;
    if (frames == 0) return false;
    int32_t* samples = reinterpret_cast<int32_t*>(frame->data);  // malloc'd: aligned
    mDetector.feed(samples, frames);
    mAfterPreamble = mEndedOnPreamble;
    mEndedOnPreamble = Iec61937Detector::dataWord(static_cast<uint32_t>(samples[2 * frames - 2])) ==
                               Iec61937Detector::kPa &&
                       Iec61937Detector::dataWord(static_cast<uint32_t>(samples[2 * frames - 1])) ==
                               Iec61937Detector::kPb;

    // Where a frame is partly PCM, the PCM part plays and only the bitstream part is muted.
    bool forPcmSink = false;
    size_t from = 0;
    Iec61937Detector::State state = mState;
    for (size_t i = 0; i < mDetector.changeCount(); ++i) {
        const Iec61937Detector::Change& c = mDetector.change(i);
        if (c.frame > from) {
            onSpan(samples + 2 * from, c.frame - from, from == 0, state, &forPcmSink);
            from = c.frame;
        }
        state = c.state;
    }
    if (from < frames) onSpan(samples + 2 * from, frames - from, from == 0, state, &forPcmSink);
    mState = state;
    if (mStats != nullptr) {
        mStats->bitstreamType.set(mDetector.held() ? mDetector.dataType() + 1 : 0);
        mStats->bitstreamPassThrough.set(mPassThrough != nullptr ? 1 : 0);
    }
    return !forPcmSink;
}

void RenderBitstream::onSpan(int32_t* samples, size_t frames, bool atStart,
                             Iec61937Detector::State state, bool* forPcmSink) {
    if (state == Iec61937Detector::kPcm) {
        if (mAnnounced) endBitstream();
        *forPcmSink = true;
        return;
    }
    if (state == Iec61937Detector::kBitstream) {
        // A confirming preamble in the last frame of a period is read with the next one: the
        // pass-through output then starts with that frame, so the burst arrives whole.
        const bool withPreamble = !mAnnounced && atStart && mAfterPreamble;
        if (!mAnnounced) announce();
        if (mPassThrough != nullptr) {
            if (writePassThrough(samples, frames, withPreamble)) {
                memset(samples, 0, frames * 8);
                return;
            }
            ALOGE("input carries a compressed bitstream (IEC 61937, %s): pass-through output "
                  "failed, muted\n",
                  type_name(mDetector.dataType()));
            closePassThrough();
            mPassThroughFailed = true;
        }
    }
    // Held, suspected or muted: silence for the PCM sink.
    memset(samples, 0, frames * 8);
    *forPcmSink = true;
}

void RenderBitstream::announce() {
    mAnnounced = true;
    const char* name = type_name(mDetector.dataType());
    if (bitstream_passthrough == 0 || mPassThroughFailed) {
        ALOGI("input carries a compressed bitstream (IEC 61937, %s): muted\n", name);
        return;
    }
    const int r = openPassThroughStatus();
    if (r == 0) {
        ALOGI("input carries a compressed bitstream (IEC 61937, %s): passed through\n", name);
        return;
    }
    ALOGE("input carries a compressed bitstream (IEC 61937, %s): no pass-through output (%d), "
          "muted\n",
          name, r);
    mPassThroughFailed = true;
}

void RenderBitstream::endBitstream() {
    ALOGI("input carries PCM again: playing\n");
    closePassThrough();
    mAnnounced = false;
    mPassThroughFailed = false;
}

int RenderBitstream::openPassThroughStatus() {
    AudioOutFactory factory = gPassThroughFactory.load();
    android::sp<AudioOut> sink = factory != nullptr ? factory() : new AudioOutAudioTrack();
    // Two channels of 16-bit data words at the stream's own rate, as they came.
    const int r = sink->open(mRate, AUDIO_FORMAT_IEC61937, 2);
    if (r != 0) {
        sink->close();
        return r;
    }
    mPassThrough = sink;
    return 0;
}

void RenderBitstream::closePassThrough() {
    if (mPassThrough == nullptr) return;
    mPassThrough->close();
    mPassThrough.clear();
}

bool RenderBitstream::writePassThrough(const int32_t* samples, size_t frames, bool withPreamble) {
    const size_t first = withPreamble ? 2 : 0;
    mWords.resize(first + frames * 2);
    if (withPreamble) {
        mWords[0] = static_cast<int16_t>(Iec61937Detector::kPa);
        mWords[1] = static_cast<int16_t>(Iec61937Detector::kPb);
    }
    for (size_t i = 0; i < frames * 2; ++i)
        mWords[first + i] = static_cast<int16_t>((static_cast<uint32_t>(samples[i]) >> 8) & 0xFFFF);
    const auto* p = reinterpret_cast<const uint8_t*>(mWords.data());
    const size_t bytes = mWords.size() * 2;
    size_t done = 0;
    int stalls = 0;
    while (bytes - done >= 4) {
        const ssize_t r = mPassThrough->write(p + done, bytes - done);
        if (r < 0) return false;
        if (r == 0) {
            if (++stalls >= kMaxStalledWrites) return false;
            continue;
        }
        stalls = 0;
        done += static_cast<size_t>(r) < bytes - done ? static_cast<size_t>(r) : bytes - done;
    }
    return true;
}

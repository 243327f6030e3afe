#define LOG_TAG "AudioOutAudioTrack"
#include "render/AudioOutAudioTrack.h"

#include <cutils/properties.h>
#include <media/AudioSystem.h>
#include <stdio.h>
#include <sys/system_properties.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <utils/Log.h>

#include <algorithm>

#include "platform/audio_format_name.h"
#include "platform/clock.h"

using android::AudioSystem;
using android::AudioTrack;
using android::sp;

namespace {

// Channel count to output mask; counts above 8 (or negative) have no mask.
const audio_channel_mask_t kChannelMasks[] = {
        AUDIO_CHANNEL_NONE,        AUDIO_CHANNEL_OUT_MONO,    AUDIO_CHANNEL_OUT_STEREO,
        AUDIO_CHANNEL_OUT_2POINT1, AUDIO_CHANNEL_OUT_QUAD,    AUDIO_CHANNEL_OUT_PENTA,
        AUDIO_CHANNEL_OUT_5POINT1, AUDIO_CHANNEL_OUT_6POINT1, AUDIO_CHANNEL_OUT_7POINT1,
};

audio_channel_mask_t channelMaskFor(int channels) {
    auto n = static_cast<unsigned>(channels);
    if (n >= sizeof(kChannelMasks) / sizeof(kChannelMasks[0])) return AUDIO_CHANNEL_INVALID;
    return kChannelMasks[n];
}

// Our own package unless the property names another. Set but empty, it leaves the choice to the
// audio server (the first package of our uid); property_get alone gives the default for an empty
// value, so whether it is set at all is asked first.
std::string opPackageName() {
    if (__system_property_find(AudioOutAudioTrack::kOpPackageProperty) == nullptr) {
        return AudioOutAudioTrack::kOpPackageName;
    }
    char value[PROPERTY_VALUE_MAX];
    property_get(AudioOutAudioTrack::kOpPackageProperty, value, "");
    return value;
}

std::string formatName(int format) {
    if (const char* name = android::pcm_format_name(format)) return name;
    char text[24];
    snprintf(text, sizeof(text), "format %#x", static_cast<unsigned>(format));
    return text;
}

}  // namespace

AudioOutAudioTrack::AudioOutAudioTrack() : mSessionId(AUDIO_SESSION_NONE), mAudioTrack(nullptr) {}

AudioOutAudioTrack::~AudioOutAudioTrack() {
    mAudioTrack.clear();
}

int AudioOutAudioTrack::open(int sampleRate, int format, int channels) {
    // A second open replaces the first track instead of leaking its session.
    if (mAudioTrack != nullptr || mSessionId != AUDIO_SESSION_NONE) close();
    const audio_channel_mask_t mask = channelMaskFor(channels);

    mSessionId = static_cast<audio_session_t>(
            AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    AudioSystem::acquireAudioSessionId(mSessionId, -1, -1);

    // 20 ms of frames: small enough that the blocking write paces the renderer closely. A
    // renderer that paces itself asks for more, so that its write never waits.
    const size_t frameCount =
            std::max(static_cast<size_t>(sampleRate / 50),
                     static_cast<size_t>(std::max<int64_t>(0, mBufferUs) * sampleRate / 1000000));
    sp<AudioTrack> track = new AudioTrack(
            AUDIO_STREAM_MUSIC, static_cast<uint32_t>(sampleRate),
            static_cast<audio_format_t>(format), mask, frameCount, AUDIO_OUTPUT_FLAG_DIRECT,
            nullptr /*cbf*/, nullptr /*user*/, 0 /*notificationFrames*/, mSessionId,
            AudioTrack::TRANSFER_DEFAULT, nullptr /*offloadInfo*/, getuid(), getpid(),
            nullptr /*pAttributes*/, false /*doNotReconnect*/, 1.0f /*maxRequiredSpeed*/,
            AUDIO_PORT_HANDLE_NONE, opPackageName());
    mOpenStatus = track->initCheck();
    mOpenRate = sampleRate;
    mOpenFormat = format;
    mOpenChannels = channels;
    if (mOpenStatus != android::NO_ERROR) {
        // The session stays held until close().
        return android::NO_INIT;
    }
    mAudioTrack = track;
    mFill.reset(sampleRate);
    return 0;
}

std::string AudioOutAudioTrack::openError() const {
    if (mOpenStatus == android::NO_ERROR) return std::string();
    char stream[64];
    snprintf(stream, sizeof(stream), "%s at %d Hz %s", formatName(mOpenFormat).c_str(), mOpenRate,
             mOpenChannels == 2 ? "stereo" : (std::to_string(mOpenChannels) + " ch").c_str());
    char text[160];
    switch (mOpenStatus) {
        case android::NO_MEMORY:
            // The policy found no direct output for the stream and the mixer refused its format.
            snprintf(text, sizeof(text),
                     "no direct output for %s: the audio policy needs a direct mixPort for it "
                     "(AudioTrack %d)",
                     stream, mOpenStatus);
            break;
        case android::NO_INIT:
            snprintf(text, sizeof(text),
                     "the audio server did not take the track for %s (AudioTrack %d)", stream,
                     mOpenStatus);
            break;
        case android::BAD_VALUE:
            snprintf(text, sizeof(text), "the AudioTrack refused %s (%d)", stream, mOpenStatus);
            break;
        default:
            snprintf(text, sizeof(text), "no AudioTrack for %s (%d)", stream, mOpenStatus);
            break;
    }
    return text;
}

void AudioOutAudioTrack::close() {
    if (mAudioTrack != nullptr) {
        mAudioTrack->stop();
        mAudioTrack->flush();
        mAudioTrack.clear();
    }
    if (mSessionId != AUDIO_SESSION_NONE) {
        AudioSystem::releaseAudioSessionId(mSessionId, -1);
        mSessionId = AUDIO_SESSION_NONE;
    }
}

ssize_t AudioOutAudioTrack::write(const void* buffer, size_t bytes) {
    if (mAudioTrack == nullptr) return android::NO_INIT;
    // A new track is stopped, and anyone may have stopped it since: start it again.
    if (mAudioTrack->stopped()) mAudioTrack->start();
    const int64_t nowUs = android::system_clock().nowUs();
    const ssize_t r = mAudioTrack->write(buffer, bytes, true);
    const size_t frameSize = mAudioTrack->frameSize();
    if (r > 0 && frameSize > 0)
        mFill.written(static_cast<uint32_t>(static_cast<size_t>(r) / frameSize), nowUs);
    return r;
}

int64_t AudioOutAudioTrack::heldFrames() {
    if (mAudioTrack == nullptr) return android::NO_INIT;
    android::AudioTimestamp ts;
    const android::status_t s = mAudioTrack->getTimestamp(ts);
    if (s != android::NO_ERROR) return s;
    mFill.presented(ts.mPosition,
                    static_cast<int64_t>(ts.mTime.tv_sec) * 1000000 + ts.mTime.tv_nsec / 1000);
    return mFill.held(android::system_clock().nowUs());
}

#define LOG_TAG "AudioOutTinyalsa"
#include "render/AudioOutTinyalsa.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <system/audio.h>
#include <tinyalsa/asoundlib.h>
#include <utils/Errors.h>
#include <utils/Log.h>

#include "capture/tinyalsa_utils.h"
#include "platform/settings.h"

AudioOutTinyalsa::AudioOutTinyalsa()
    : mPcm(nullptr),
      mFormat(-1),
      mChannels(-1),
      mConvertBuffer(nullptr),
      mConvertBufferSize(0),
      mConvertBufferAllocations(0) {}

AudioOutTinyalsa::~AudioOutTinyalsa() {
    close();
}

int AudioOutTinyalsa::open(int sampleRate, int format, int channels) {
    // A second open replaces the first stream instead of leaking its handle.
    if (mPcm != nullptr) {
        pcm_close(mPcm);
        mPcm = nullptr;
        mFormat = -1;
        mChannels = -1;
    }
    // The PCM has the board's channel count, not the stream's; write() widens the difference.
    mPcm = tinyalsa_config_output(
            static_cast<unsigned>(playback_card), static_cast<unsigned>(playback_device), format,
            static_cast<unsigned>(sampleRate),
            tinyalsa_get_period_size(static_cast<unsigned>(sampleRate)), playback_channels);
    if (mPcm == nullptr) return android::NO_INIT;
    mFormat = format;
    mChannels = channels;
    return 0;
}

void AudioOutTinyalsa::close() {
    if (mPcm != nullptr) {
        pcm_close(mPcm);
        mPcm = nullptr;
    }
    mFormat = -1;
    mChannels = -1;
    free(mConvertBuffer);
    mConvertBuffer = nullptr;
    mConvertBufferSize = 0;
}

// Grows the scratch buffer to at least bytes; it never shrinks, and the old contents are not
// kept. On failure the previous buffer stays as it was.
bool AudioOutTinyalsa::ensureConvertBuffer(size_t bytes) {
    if (bytes <= mConvertBufferSize) return mConvertBuffer != nullptr;
    auto* grown = static_cast<uint8_t*>(malloc(bytes));
    if (grown == nullptr) return false;
    free(mConvertBuffer);
    mConvertBuffer = grown;
    mConvertBufferSize = static_cast<uint32_t>(bytes);
    mConvertBufferAllocations++;
    return true;
}

ssize_t AudioOutTinyalsa::write(const void* buffer, size_t bytes) {
    if (mPcm == nullptr) return android::NO_INIT;

    int status;
    if (mChannels == playback_channels) {
        // pcm_write counts in 32 bits; a longer write would be cut short yet reported whole.
        if (bytes > UINT32_MAX) return android::BAD_VALUE;
        status = pcm_write(mPcm, buffer, static_cast<unsigned>(bytes));
    } else {
        const size_t sampleBytes = audio_bytes_per_sample(static_cast<audio_format_t>(mFormat));
        const size_t inFrame = mChannels > 0 ? sampleBytes * static_cast<size_t>(mChannels) : 0;
        const size_t frames = inFrame > 0 ? bytes / inFrame : 0;
        // Half the PCM's channels: every frame is written twice (L R -> L R L R). Any other
        // combination cannot be mapped, so it plays silence for the same number of frames.
        const bool widen = inFrame > 0 && playback_channels == 2LL * mChannels;
        const size_t outFrame =
                playback_channels > 0 ? sampleBytes * static_cast<size_t>(playback_channels) : 0;
        if (bytes > UINT32_MAX / 2 || (!widen && outFrame > 0 && frames > UINT32_MAX / outFrame)) {
            return android::NO_MEMORY;
        }
        const size_t outBytes = widen ? 2 * frames * inFrame : frames * outFrame;
        // Less than one frame (or nothing that can be timed): nothing to play.
        if (outBytes == 0) return 0;
        if (!ensureConvertBuffer(widen ? 2 * bytes : outBytes)) return android::NO_MEMORY;

        if (widen) {
            const auto* in = static_cast<const uint8_t*>(buffer);
            uint8_t* out = mConvertBuffer;
            for (size_t i = 0; i < frames; i++) {
                memcpy(out, in, inFrame);
                memcpy(out + inFrame, in, inFrame);
                in += inFrame;
                out += 2 * inFrame;
            }
        } else {
            memset(mConvertBuffer, 0, outBytes);
        }
        status = pcm_write(mPcm, mConvertBuffer, static_cast<unsigned>(outBytes));
    }
    if (status == 0) return static_cast<ssize_t>(bytes);
    return static_cast<ssize_t>(status);
}

int64_t AudioOutTinyalsa::heldFrames() {
    if (mPcm == nullptr) return android::NO_INIT;
    unsigned int avail = 0;
    timespec when{};
    // Fails until the stream runs (nothing written yet).
    if (pcm_get_htimestamp(mPcm, &avail, &when) != 0) return android::WOULD_BLOCK;
    const unsigned int size = pcm_get_buffer_size(mPcm);
    return avail < size ? static_cast<int64_t>(size - avail) : 0;
}

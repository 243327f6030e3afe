#pragma once

#include <stddef.h>
#include <stdint.h>

#include "render/AudioOut.h"

struct pcm;

// Plays straight to the ALSA playback PCM named by playback_card / playback_device, opened with
// playback_channels channels. A stream with half the PCM's channels is widened by writing every
// frame twice.
class AudioOutTinyalsa : public AudioOut {
  public:
    AudioOutTinyalsa();
    ~AudioOutTinyalsa() override;

    int open(int sampleRate, int format, int channels) override;
    void close() override;
    ssize_t write(const void* buffer, size_t bytes) override;
    // The card's buffer less the room pcm_get_htimestamp reports.
    int64_t heldFrames() override;

    // Scratch buffer of the widening path, for tests: its size in bytes and how often it was
    // (re)allocated since construction.
    uint32_t convertBufferSize() const { return mConvertBufferSize; }
    size_t convertBufferAllocations() const { return mConvertBufferAllocations; }

  private:
    struct pcm* mPcm;
    int mFormat;
    int mChannels;
    uint8_t* mConvertBuffer;
    uint32_t mConvertBufferSize;
    size_t mConvertBufferAllocations;

    bool ensureConvertBuffer(size_t bytes);

    AudioOutTinyalsa(const AudioOutTinyalsa&) = delete;
    AudioOutTinyalsa& operator=(const AudioOutTinyalsa&) = delete;
};

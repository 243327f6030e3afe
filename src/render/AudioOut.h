#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <string>

class AudioOut;

// Makes a new, unopened sink; the caller holds it by sp<AudioOut>.
using AudioOutFactory = AudioOut* (*)();

// An audio sink the renderer writes the converted stream into. Implementations are not
// thread-safe: one thread opens, writes and closes a sink.
class AudioOut : public android::RefBase {
  public:
    using AudioOutFactory = ::AudioOutFactory;

    // The AudioTrack sink unless both playback_card and playback_device are 0 or more, in which
    // case the ALSA playback sink.
    static AudioOut* getAudioOut();
    // Replaces what getAudioOut() makes; null restores the real choice. For tests.
    static void setFactoryForTest(AudioOutFactory f);

    // Format of the captured samples.
    static audio_format_t getAudioInFormat();
    // Format the pipeline hands to a sink, whatever the input format.
    static audio_format_t getAudioOutFormat(int inFormat);

    virtual ~AudioOut() = default;

    // Before open(): the buffer a renderer that holds the sink's fill itself needs, so that no
    // level it allows ever blocks a write; 0 (the default) keeps the sink's own size. A sink
    // whose buffer is already larger ignores it.
    virtual void setBufferUs(int64_t /*us*/) {}
    // 0 on success, else a negative platform status.
    virtual int open(int sampleRate, int format, int channels) = 0;
    // Safe in every state, also when never opened or after a failed open.
    virtual void close() = 0;
    // Bytes played (0 or more), or a negative platform status.
    virtual ssize_t write(const void* buffer, size_t bytes) = 0;
    // Frames written but not played yet, from the platform's own position calls; a negative
    // status when the sink cannot tell (not open, not playing yet, no position).
    virtual int64_t heldFrames() { return android::INVALID_OPERATION; }
    // Why the last open failed, in the words of whoever integrates the device, for the log and
    // the dump; empty when it did not fail or the sink cannot tell.
    virtual std::string openError() const { return std::string(); }
};

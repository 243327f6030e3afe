#pragma once

#include <media/AudioTrack.h>
#include <system/audio.h>
#include <utils/StrongPointer.h>

#include "render/AudioOut.h"

// Plays through a direct platform AudioTrack on the music stream; writes block until the
// platform has taken the data.
class AudioOutAudioTrack : public AudioOut {
  public:
    AudioOutAudioTrack();
    // Drops the track only; callers close() first.
    ~AudioOutAudioTrack() override;

    int open(int sampleRate, int format, int channels) override;
    void close() override;
    ssize_t write(const void* buffer, size_t bytes) override;
    // Frames written less the track's presented position, carried on to now at the track's rate.
    int64_t heldFrames() override;

    // The op package the track is created for.
    static constexpr const char* kOpPackageName = "com.tevra.app.quenvar";

  private:
    audio_session_t mSessionId;
    android::sp<android::AudioTrack> mAudioTrack;
    uint32_t mWrittenFrames = 0;  // in the track's position units, so it wraps alike
    int mRate = 0;

    AudioOutAudioTrack(const AudioOutAudioTrack&) = delete;
    AudioOutAudioTrack& operator=(const AudioOutAudioTrack&) = delete;
};

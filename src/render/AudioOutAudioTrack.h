#pragma once

#include <media/AudioTrack.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <string>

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
    std::string openError() const override;

    // The op package the track is created for, unless kOpPackageProperty is set: to another
    // package, or empty to let the audio server take the first package of the service's uid.
    static constexpr const char* kOpPackageName = "com.tevra.app.quenvar";
    static constexpr const char* kOpPackageProperty = "ro.quenvar.op_package";

  private:
    audio_session_t mSessionId;
    android::sp<android::AudioTrack> mAudioTrack;
    uint32_t mWrittenFrames = 0;  // in the track's position units, so it wraps alike
    int mRate = 0;
    // The last open: its status (initCheck) and stream, for openError().
    android::status_t mOpenStatus = android::NO_ERROR;
    int mOpenRate = 0;
    int mOpenFormat = 0;
    int mOpenChannels = 0;

    AudioOutAudioTrack(const AudioOutAudioTrack&) = delete;
    AudioOutAudioTrack& operator=(const AudioOutAudioTrack&) = delete;
};

#pragma once

#include <media/AudioTrack.h>
#include <stdint.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <algorithm>
#include <string>

#include "render/AudioOut.h"

// What a track that reports its presented position now and then still holds: the last report
// carried on at the track's rate, but never across a spell in which it ran dry, since frames
// cannot play before they are written. Positions are the track's, 32 bits wide and wrapping.
class TrackFill {
  public:
    void reset(int rate) {
        mRate = rate;
        mWritten = 0;
        mKnown = false;
    }
    // The track had presented `position` frames at timeUs.
    void presented(uint32_t position, int64_t timeUs) {
        if (mKnown && timeUs < mAnchorUs) return;  // from before a restart already known
        mAnchorPosition = position;
        mAnchorUs = timeUs;
        mKnown = true;
    }
    // `frames` were written at nowUs: into a dry track, they start playing then.
    void written(uint32_t frames, int64_t nowUs) {
        if (held(nowUs) == 0) {
            mAnchorPosition = mWritten;
            mAnchorUs = nowUs;
        }
        mWritten += frames;
    }
    // Frames it still holds at nowUs; -1 before its first report.
    int64_t held(int64_t nowUs) const {
        if (!mKnown) return -1;
        const int64_t unplayed =
                static_cast<int64_t>(static_cast<uint32_t>(mWritten - mAnchorPosition));
        if (unplayed > INT32_MAX) return 0;  // a position ahead of the writes
        const int64_t sinceUs = std::max<int64_t>(0, nowUs - mAnchorUs);
        return std::max<int64_t>(0, unplayed - sinceUs * mRate / 1000000);
    }

  private:
    int mRate = 0;
    uint32_t mWritten = 0;
    bool mKnown = false;
    uint32_t mAnchorPosition = 0;  // presented by mAnchorUs
    int64_t mAnchorUs = 0;
};

// Plays through a direct platform AudioTrack on the music stream; writes block until the
// platform has taken the data.
class AudioOutAudioTrack : public AudioOut {
  public:
    AudioOutAudioTrack();
    // Drops the track only; callers close() first.
    ~AudioOutAudioTrack() override;

    // A track of 20 ms, or of this much when it is longer.
    void setBufferUs(int64_t us) override { mBufferUs = us; }
    int open(int sampleRate, int format, int channels) override;
    void close() override;
    ssize_t write(const void* buffer, size_t bytes) override;
    // Frames written less the track's presented position, carried on to now at the track's rate.
    // A write into a dry track starts the count afresh (see TrackFill).
    int64_t heldFrames() override;
    std::string openError() const override;

    // The op package the track is created for, unless kOpPackageProperty is set: to another
    // package, or empty to let the audio server take the first package of the service's uid.
    static constexpr const char* kOpPackageName = "com.tevra.app.quenvar";
    static constexpr const char* kOpPackageProperty = "ro.quenvar.op_package";

  private:
    audio_session_t mSessionId;
    android::sp<android::AudioTrack> mAudioTrack;
    TrackFill mFill;
    int64_t mBufferUs = 0;
    // The last open: its status (initCheck) and stream, for openError().
    android::status_t mOpenStatus = android::NO_ERROR;
    int mOpenRate = 0;
    int mOpenFormat = 0;
    int mOpenChannels = 0;

    AudioOutAudioTrack(const AudioOutAudioTrack&) = delete;
    AudioOutAudioTrack& operator=(const AudioOutAudioTrack&) = delete;
};

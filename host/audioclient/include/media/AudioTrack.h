#pragma once

// Host stand-in for the platform's AudioTrack with the Android 11 signatures. A track connects to
// the platform audio output that the board simulator serves ($QUENVAR_ROOT +
// hwproto::kAudioOutPath). Only streaming tracks exist here: there is no shared-buffer variant,
// and a callback, if given, is recorded but never called. As with the platform's shared buffer,
// a write that fits in the room the output is known to have returns once it is sent; only a write
// that does not fit waits for the output.

#include <binder/IMemory.h>
#include <media/AudioSystem.h>
#include <media/AudioTimestamp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <system/audio.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace android {

class AudioTrack : public AudioSystem::AudioDeviceCallback {
  public:
    enum transfer_type {
        TRANSFER_DEFAULT,
        TRANSFER_CALLBACK,
        TRANSFER_OBTAIN,
        TRANSFER_SYNC,
        TRANSFER_SHARED,
        TRANSFER_SYNC_NOTIF_CALLBACK,
    };

    enum event_type {
        EVENT_MORE_DATA = 0,
        EVENT_UNDERRUN = 1,
        EVENT_LOOP_END = 2,
        EVENT_MARKER = 3,
        EVENT_NEW_POS = 4,
        EVENT_BUFFER_END = 5,
        EVENT_NEW_IAUDIOTRACK = 6,
        EVENT_STREAM_END = 7,
    };

    typedef void (*callback_t)(int event, void* user, void* info);

    // An unset track: initCheck() is NO_INIT until set() succeeds.
    AudioTrack();
    explicit AudioTrack(const std::string& opPackageName);

    AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
               audio_channel_mask_t channelMask, size_t frameCount = 0,
               audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_NONE, callback_t cbf = nullptr,
               void* user = nullptr, int32_t notificationFrames = 0,
               audio_session_t sessionId = AUDIO_SESSION_ALLOCATE,
               transfer_type transferType = TRANSFER_DEFAULT,
               const audio_offload_info_t* offloadInfo = nullptr, uid_t uid = AUDIO_UID_INVALID,
               pid_t pid = -1, const audio_attributes_t* pAttributes = nullptr,
               bool doNotReconnect = false, float maxRequiredSpeed = 1.0f,
               audio_port_handle_t selectedDeviceId = AUDIO_PORT_HANDLE_NONE,
               const std::string& opPackageName = "");

    // As the platform's set(); a shared buffer (a static track) is refused on the host.
    status_t set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                 audio_channel_mask_t channelMask, size_t frameCount = 0,
                 audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_NONE, callback_t cbf = nullptr,
                 void* user = nullptr, int32_t notificationFrames = 0,
                 const sp<IMemory>& sharedBuffer = 0, bool threadCanCallJava = false,
                 audio_session_t sessionId = AUDIO_SESSION_ALLOCATE,
                 transfer_type transferType = TRANSFER_DEFAULT,
                 const audio_offload_info_t* offloadInfo = nullptr, uid_t uid = AUDIO_UID_INVALID,
                 pid_t pid = -1, const audio_attributes_t* pAttributes = nullptr,
                 bool doNotReconnect = false, float maxRequiredSpeed = 1.0f,
                 audio_port_handle_t selectedDeviceId = AUDIO_PORT_HANDLE_NONE);

    status_t initCheck() const;

    // INVALID_OPERATION when already active.
    status_t start();
    // Only while active or paused; interrupts a blocked write().
    void stop();
    // True unless active.
    bool stopped() const;
    // Discards what the output holds; nothing while active.
    void flush();
    void pause();

    // Whole frames only. Blocking: returns once the output has taken every frame (or, with room
    // for all of it, once it is on its way), or earlier with the partial count when interrupted or
    // failing; with nothing written, the error (an interruption is WOULD_BLOCK). A failure the
    // output reports for a write that had already returned is the next write's result.
    ssize_t write(const void* buffer, size_t size, bool blocking = true);

    // The last frame position the output reported and when it was presented (CLOCK_MONOTONIC):
    // its buffer at its last answer. WOULD_BLOCK while not playing or before any answer,
    // DEAD_OBJECT when the output is gone.
    status_t getTimestamp(AudioTimestamp& timestamp);

    size_t frameSize() const;
    size_t frameCount() const;
    audio_format_t format() const;
    uint32_t getSampleRate() const;
    uint32_t channelCount() const;
    audio_session_t getSessionId() const;

    void onAudioDeviceUpdate(audio_io_handle_t audioIo, audio_port_handle_t deviceId) override;

  protected:
    ~AudioTrack() override;

  private:
    enum State { STATE_ACTIVE, STATE_STOPPED, STATE_PAUSED, STATE_FLUSHED };

    void recordConstruction(audio_stream_type_t streamType, uint32_t sampleRate,
                            audio_format_t format, audio_channel_mask_t channelMask,
                            size_t frameCount, audio_output_flags_t flags, callback_t cbf,
                            void* user, int32_t notificationFrames, audio_session_t sessionId,
                            transfer_type transferType, const audio_offload_info_t* offloadInfo,
                            uid_t uid, pid_t pid, const audio_attributes_t* pAttributes,
                            bool doNotReconnect, float maxRequiredSpeed,
                            audio_port_handle_t selectedDeviceId);
    status_t connectOutput(size_t frameCount);
    bool sendControl(uint32_t type);
    ssize_t writeChunk(const uint8_t* data, size_t bytes, bool first, bool* cutShort);
    // Reads the answers that have arrived (or, with wait, until the oldest unanswered write is
    // answered) and settles them. False when the connection is lost or an answer is bad.
    bool readAnswers(int fd, bool wait, ssize_t* result, bool* cutShort);
    bool settleMessages(bool wait, ssize_t* result, bool* cutShort, bool* answered);
    size_t knownRoom() const;
    void markDead();

    const std::string mOpPackageName;
    int mId;  // serial number shown to tests

    status_t mStatus = NO_INIT;
    bool mSet = false;
    audio_stream_type_t mStreamType = AUDIO_STREAM_MUSIC;
    uint32_t mSampleRate = 0;
    audio_format_t mFormat = AUDIO_FORMAT_DEFAULT;
    audio_channel_mask_t mChannelMask = AUDIO_CHANNEL_NONE;
    uint32_t mChannelCount = 0;
    size_t mFrameSize = 0;
    size_t mFrameCount = 0;
    audio_output_flags_t mFlags = AUDIO_OUTPUT_FLAG_NONE;
    transfer_type mTransfer = TRANSFER_DEFAULT;
    audio_session_t mSessionId = AUDIO_SESSION_ALLOCATE;
    pid_t mClientPid = -1;
    uid_t mClientUid = AUDIO_UID_INVALID;

    // Guards the state and the connection; the write in progress waits for its answer without
    // it, so that stop() can reach the output meanwhile.
    mutable std::mutex mLock;
    State mState = STATE_STOPPED;
    int mFd = -1;
    bool mDead = false;
    std::mutex mSendLock;    // one message at a time on the connection; taken after mLock
    std::mutex mWriteLock;   // one write() at a time
    uint64_t mControls = 0;  // start/stop/pause/flush sent so far; under mLock
    // A stop() or pause() not yet taken by a write: it ends the next write that would wait, so
    // one that was on its way to the output when the stop came cannot miss it. Under mLock.
    bool mInterrupt = false;

    // The room the output is known to have; used by the writer only, under mWriteLock.
    struct Unanswered {
        uint32_t bytes;
        uint64_t controls;  // mControls when it was sent
    };
    bool mPositions = false;  // the output gives its buffer position with each answer
    size_t mCapacity = 0;     // bytes the output buffers
    bool mTrusted = false;    // the last answer was a full success: writes that fit need no wait
    ssize_t mDeferred = 0;    // a failure of a write that had returned, for the next write
    std::deque<Unanswered> mUnanswered;
    std::vector<uint8_t> mInput;  // bytes read from the output, not yet settled
    // The output's last position: its buffer at mPositionNs, and whether it was playing.
    int64_t mPositionNs = 0;
    size_t mPositionBytes = 0;
    bool mPositionPlays = false;
    double mFramesPerSecond = 0;
    uint64_t mPositionControls = 0;  // mControls when the write it answered was sent
    bool mPositionFresh = false;     // a position came before the answer now being settled
    uint64_t mAckedBytes = 0;        // bytes the output has taken, by its answers
    bool mHaveTimestamp = false;     // mTimestamp holds an answered position
    uint64_t mTimestampFrames = 0;   // frames presented by mPositionNs

    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;
};

}  // namespace android

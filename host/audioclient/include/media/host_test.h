#pragma once

// Test API of the host audio client: what tracks were constructed with, what was called on them,
// and how often each audio session was acquired and released. Not part of the platform.

#include <media/AudioTrack.h>
#include <stddef.h>
#include <sys/types.h>
#include <system/audio.h>

#include <map>
#include <string>
#include <vector>

namespace android {
namespace host_test {

// The arguments of one AudioTrack construction, as given (before any defaulting).
struct TrackArgs {
    int track = 0;  // serial number of the track, from 1
    audio_stream_type_t streamType = AUDIO_STREAM_DEFAULT;
    uint32_t sampleRate = 0;
    audio_format_t format = AUDIO_FORMAT_DEFAULT;
    audio_channel_mask_t channelMask = AUDIO_CHANNEL_NONE;
    size_t frameCount = 0;
    audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_NONE;
    AudioTrack::callback_t cbf = nullptr;
    void* user = nullptr;
    int32_t notificationFrames = 0;
    audio_session_t sessionId = AUDIO_SESSION_ALLOCATE;
    AudioTrack::transfer_type transferType = AudioTrack::TRANSFER_DEFAULT;
    const audio_offload_info_t* offloadInfo = nullptr;
    uid_t uid = AUDIO_UID_INVALID;
    pid_t pid = -1;
    const audio_attributes_t* attributes = nullptr;
    bool doNotReconnect = false;
    float maxRequiredSpeed = 0.0f;
    audio_port_handle_t selectedDeviceId = AUDIO_PORT_HANDLE_NONE;
    std::string opPackageName;
};

// The last constructions with the full argument list, oldest first (at most 64 are kept).
std::vector<TrackArgs> constructedTracks();

enum class CallKind {
    kNewUniqueId,     // session: the id handed out; bytes: the use
    kAcquireSession,  // session, pid, uid
    kReleaseSession,  // session, pid
    kSet,             // track; result: status of set()
    kStart,           // track; result
    kStop,            // track
    kFlush,           // track
    kPause,           // track
    kWrite,           // track; bytes asked; result
    kDestroy,         // track
};

struct Call {
    CallKind kind;
    int track = 0;  // 0 for AudioSystem calls
    int session = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    size_t bytes = 0;
    ssize_t result = 0;
};

// The track and session calls since the last reset, in order: the latest 4096 of them.
std::vector<Call> calls();
// How many calls of a kind since the last reset: on any track (-1), all counted, or on one of
// the latest 64 tracks made (older tracks' own counts are forgotten).
size_t countCalls(CallKind kind, int track = -1);

struct SessionCount {
    int acquired = 0;
    int released = 0;
};

SessionCount sessionCount(audio_session_t session);
// The sessions acquired or released since the last reset: every unbalanced one, and of those
// released as often as acquired the latest 64.
std::map<int, SessionCount> sessionCounts();
// Sessions acquired more often than released (leaked) or released more often than acquired.
std::vector<int> unbalancedSessions();

// Forgets every record and restarts the unique ids (the next session is 9 again). Only between
// tests, with no track alive.
void reset();

}  // namespace host_test
}  // namespace android

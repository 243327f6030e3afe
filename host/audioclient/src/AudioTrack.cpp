#define LOG_TAG "AudioTrack"
#include <errno.h>
#include <hwproto/hwproto.h>
#include <media/AudioTrack.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>
#include <cmath>

#include "Recorder.h"

namespace android {

namespace {

// How long set() waits for the output to accept or refuse the stream.
constexpr int kOpenReplyTimeoutMs = 10000;
// A playing output answers a write within its buffer's time; one silent this long is wedged.
constexpr int kWriteAnswerTimeoutMs = 10000;
// Rate of a mixed (not direct) output when the caller leaves the rate to the platform.
constexpr uint32_t kMixerRate = 48000;

host_test::Call trackCall(host_test::CallKind kind, int track) {
    host_test::Call c{kind};
    c.track = track;
    return c;
}

// The platform's result for an output's failure status.
ssize_t failureResult(int32_t status) {
    switch (status) {
        case EINTR:
        case ETIMEDOUT:
        case EAGAIN:
            return WOULD_BLOCK;
        default:
            return -status;
    }
}

// 1 when fd is readable (or hung up), 0 when timeoutMs passed first, -1 on failure.
int pollReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? 1 : r;
    }
}

bool waitReadable(int fd, int timeoutMs) {
    return pollReadable(fd, timeoutMs) > 0;
}

}  // namespace

AudioTrack::AudioTrack() : AudioTrack(std::string()) {}

AudioTrack::AudioTrack(const std::string& opPackageName)
    : mOpPackageName(opPackageName), mId(host_audio::nextTrackId()) {}

AudioTrack::AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                       audio_channel_mask_t channelMask, size_t frameCount,
                       audio_output_flags_t flags, callback_t cbf, void* user,
                       int32_t notificationFrames, audio_session_t sessionId,
                       transfer_type transferType, const audio_offload_info_t* offloadInfo,
                       uid_t uid, pid_t pid, const audio_attributes_t* pAttributes,
                       bool doNotReconnect, float maxRequiredSpeed,
                       audio_port_handle_t selectedDeviceId, const std::string& opPackageName)
    : mOpPackageName(opPackageName), mId(host_audio::nextTrackId()) {
    recordConstruction(streamType, sampleRate, format, channelMask, frameCount, flags, cbf, user,
                       notificationFrames, sessionId, transferType, offloadInfo, uid, pid,
                       pAttributes, doNotReconnect, maxRequiredSpeed, selectedDeviceId);
    mStatus = set(streamType, sampleRate, format, channelMask, frameCount, flags, cbf, user,
                  notificationFrames, nullptr /*sharedBuffer*/, false /*threadCanCallJava*/,
                  sessionId, transferType, offloadInfo, uid, pid, pAttributes, doNotReconnect,
                  maxRequiredSpeed, selectedDeviceId);
}

void AudioTrack::recordConstruction(audio_stream_type_t streamType, uint32_t sampleRate,
                                    audio_format_t format, audio_channel_mask_t channelMask,
                                    size_t frameCount, audio_output_flags_t flags, callback_t cbf,
                                    void* user, int32_t notificationFrames,
                                    audio_session_t sessionId, transfer_type transferType,
                                    const audio_offload_info_t* offloadInfo, uid_t uid, pid_t pid,
                                    const audio_attributes_t* pAttributes, bool doNotReconnect,
                                    float maxRequiredSpeed, audio_port_handle_t selectedDeviceId) {
    host_test::TrackArgs a;
    a.track = mId;
    a.streamType = streamType;
    a.sampleRate = sampleRate;
    a.format = format;
    a.channelMask = channelMask;
    a.frameCount = frameCount;
    a.flags = flags;
    a.cbf = cbf;
    a.user = user;
    a.notificationFrames = notificationFrames;
    a.sessionId = sessionId;
    a.transferType = transferType;
    a.offloadInfo = offloadInfo;
    a.uid = uid;
    a.pid = pid;
    a.attributes = pAttributes;
    a.doNotReconnect = doNotReconnect;
    a.maxRequiredSpeed = maxRequiredSpeed;
    a.selectedDeviceId = selectedDeviceId;
    a.opPackageName = mOpPackageName;
    host_audio::recordConstruction(a);
}

AudioTrack::~AudioTrack() {
    if (mStatus == NO_ERROR) {
        {
            std::lock_guard<std::mutex> l(mLock);
            if ((mState == STATE_ACTIVE || mState == STATE_PAUSED) && !mDead) {
                sendControl(hwproto::kStop);
            }
            mState = STATE_STOPPED;
        }
        // The track balances the acquire of its own set().
        AudioSystem::releaseAudioSessionId(mSessionId, mClientPid);
    }
    if (mFd >= 0) ::close(mFd);
    host_audio::recordCall(trackCall(host_test::CallKind::kDestroy, mId));
}

status_t AudioTrack::set(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                         audio_channel_mask_t channelMask, size_t frameCount,
                         audio_output_flags_t flags, callback_t cbf, void* /*user*/,
                         int32_t /*notificationFrames*/, const sp<IMemory>& sharedBuffer,
                         bool /*threadCanCallJava*/, audio_session_t sessionId,
                         transfer_type transferType, const audio_offload_info_t* offloadInfo,
                         uid_t uid, pid_t pid, const audio_attributes_t* pAttributes,
                         bool /*doNotReconnect*/, float /*maxRequiredSpeed*/,
                         audio_port_handle_t /*selectedDeviceId*/) {
    status_t status = NO_ERROR;
    if (mSet) {
        status = INVALID_OPERATION;
    } else if (sharedBuffer != 0) {
        ALOGE("set(): static tracks with a shared buffer are not supported here");
        status = INVALID_OPERATION;
    } else {
        switch (transferType) {
            case TRANSFER_DEFAULT:
                transferType = cbf == nullptr ? TRANSFER_SYNC : TRANSFER_CALLBACK;
                break;
            case TRANSFER_CALLBACK:
            case TRANSFER_SYNC_NOTIF_CALLBACK:
                if (cbf == nullptr) status = BAD_VALUE;
                break;
            case TRANSFER_OBTAIN:
            case TRANSFER_SYNC:
                break;
            default:  // TRANSFER_SHARED needs a shared buffer, which the host has not
                status = BAD_VALUE;
                break;
        }
    }
    if (status == NO_ERROR) {
        if (streamType == AUDIO_STREAM_DEFAULT) streamType = AUDIO_STREAM_MUSIC;
        if (pAttributes == nullptr &&
            static_cast<uint32_t>(streamType) >= static_cast<uint32_t>(AUDIO_STREAM_PUBLIC_CNT)) {
            ALOGE("set(): invalid stream type %d", streamType);
            status = BAD_VALUE;
        }
    }
    if (status == NO_ERROR) {
        if (format == AUDIO_FORMAT_DEFAULT) format = AUDIO_FORMAT_PCM_16_BIT;
        if (!audio_is_valid_format(format)) {
            ALOGE("set(): invalid format %#x", format);
            status = BAD_VALUE;
        }
    }
    if (status == NO_ERROR) {
        if (!audio_is_linear_pcm(format) || offloadInfo != nullptr) {
            flags = static_cast<audio_output_flags_t>(flags | AUDIO_OUTPUT_FLAG_DIRECT);
        }
        if (!audio_is_output_channel(channelMask)) {
            ALOGE("set(): invalid channel mask %#x", channelMask);
            status = BAD_VALUE;
        }
    }
    if (status == NO_ERROR && sampleRate == 0) {
        if (flags & AUDIO_OUTPUT_FLAG_DIRECT) {
            ALOGE("set(): sample rate 0 on a direct output");
            status = BAD_VALUE;
        } else {
            sampleRate = kMixerRate;
        }
    }
    if (status == NO_ERROR && sessionId != AUDIO_SESSION_ALLOCATE &&
        audio_unique_id_get_use(sessionId) != AUDIO_UNIQUE_ID_USE_SESSION) {
        ALOGE("set(): session %d is not a session id", sessionId);
        status = BAD_VALUE;
    }

    if (status == NO_ERROR) {
        mStreamType = streamType;
        mSampleRate = sampleRate;
        mFormat = format;
        mChannelMask = channelMask;
        mChannelCount = audio_channel_count_from_out_mask(channelMask);
        mFrameSize = audio_has_proportional_frames(format)
                             ? mChannelCount * audio_bytes_per_sample(format)
                             : sizeof(uint8_t);
        mFlags = flags;
        mTransfer = transferType;
        mClientPid = pid == -1 ? ::getpid() : pid;
        mClientUid = uid == AUDIO_UID_INVALID ? ::getuid() : uid;
        mSessionId = sessionId != AUDIO_SESSION_ALLOCATE
                             ? sessionId
                             : static_cast<audio_session_t>(
                                       AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
        status = connectOutput(frameCount);
    }
    if (status == NO_ERROR) {
        mSet = true;
        AudioSystem::acquireAudioSessionId(mSessionId, mClientPid, mClientUid);
    }
    mStatus = status;
    host_test::Call c = trackCall(host_test::CallKind::kSet, mId);
    c.session = mSessionId;
    c.result = status;
    host_audio::recordCall(c);
    return status;
}

status_t AudioTrack::connectOutput(size_t frameCount) {
    std::string path = hwproto::rootPath(hwproto::kAudioOutPath);
    int fd = hwproto::connectUnix(path);
    if (fd < 0) {
        ALOGE("set(): no audio output at %s: %s", path.c_str(), strerror(-fd));
        return NO_INIT;
    }
    hwproto::OpenRequest req{};
    req.magic = hwproto::kMagic;
    req.version = hwproto::kVersion;
    req.kind = hwproto::kAudioTrack;
    req.channels = mChannelCount;
    req.rate = mSampleRate;
    req.format = static_cast<int32_t>(mFormat);
    req.periodSize = static_cast<uint32_t>(std::min<size_t>(frameCount, UINT32_MAX));
    req.channelMask = mChannelMask;
    req.flags = mFlags;
    req.session = mSessionId;
    hwproto::OpenReply reply{};
    if (!hwproto::writeFull(fd, &req, sizeof(req)) || !waitReadable(fd, kOpenReplyTimeoutMs) ||
        !hwproto::readFull(fd, &reply, sizeof(reply)) || !hwproto::validReply(reply)) {
        ALOGE("set(): audio output at %s did not answer the open", path.c_str());
        ::close(fd);
        return NO_INIT;
    }
    if (reply.error == ENOMEM) {
        // No output can play the stream (no direct output for it, and the mixer does not take
        // its format): the platform's track creation fails with NO_MEMORY.
        ALOGE("AudioFlinger could not create track, status: %d (%s)", NO_MEMORY, reply.text);
        ::close(fd);
        return NO_MEMORY;
    }
    if (reply.error != 0) {
        ALOGE("set(): audio output refused the stream: %s (%d)", reply.text, reply.error);
        ::close(fd);
        return NO_INIT;
    }
    std::lock_guard<std::mutex> l(mLock);
    mFrameCount = reply.periodSize != 0 ? reply.periodSize : frameCount;
    mPositions = (reply.flags & hwproto::kReplyPositions) != 0;
    mCapacity = mFrameCount * mFrameSize;
    mFd = fd;
    mState = STATE_STOPPED;
    return NO_ERROR;
}

status_t AudioTrack::initCheck() const {
    return mStatus;
}

bool AudioTrack::sendControl(uint32_t type) {
    hwproto::MsgHeader h{type, 0, 0, 0};
    // The output's playing may change here: a position from before says nothing about after.
    ++mControls;
    std::lock_guard<std::mutex> l(mSendLock);
    if (hwproto::writeFull(mFd, &h, sizeof(h))) return true;
    ALOGE("audio output connection lost");
    mDead = true;
    ::shutdown(mFd, SHUT_RDWR);
    return false;
}

void AudioTrack::markDead() {
    std::lock_guard<std::mutex> l(mLock);
    if (!mDead) {
        mDead = true;
        ::shutdown(mFd, SHUT_RDWR);
    }
}

status_t AudioTrack::start() {
    status_t status = NO_ERROR;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mStatus != NO_ERROR) {
            status = NO_INIT;
        } else if (mState == STATE_ACTIVE) {
            status = INVALID_OPERATION;
        } else if (mDead || !sendControl(hwproto::kStart)) {
            status = DEAD_OBJECT;
        } else {
            mState = STATE_ACTIVE;
            mInterrupt = false;
        }
    }
    host_test::Call c = trackCall(host_test::CallKind::kStart, mId);
    c.result = status;
    host_audio::recordCall(c);
    return status;
}

void AudioTrack::stop() {
    host_audio::recordCall(trackCall(host_test::CallKind::kStop, mId));
    std::lock_guard<std::mutex> l(mLock);
    if (mStatus != NO_ERROR || (mState != STATE_ACTIVE && mState != STATE_PAUSED)) return;
    mState = STATE_STOPPED;
    // The output answers a write it is holding at once, which ends a blocked write(); a write
    // not sent yet takes the interrupt instead.
    mInterrupt = true;
    if (!mDead) sendControl(hwproto::kStop);
}

bool AudioTrack::stopped() const {
    std::lock_guard<std::mutex> l(mLock);
    return mState != STATE_ACTIVE;
}

void AudioTrack::flush() {
    host_audio::recordCall(trackCall(host_test::CallKind::kFlush, mId));
    std::lock_guard<std::mutex> l(mLock);
    if (mStatus != NO_ERROR || mState == STATE_ACTIVE) return;
    mState = STATE_FLUSHED;
    if (!mDead) sendControl(hwproto::kFlush);
}

void AudioTrack::pause() {
    host_audio::recordCall(trackCall(host_test::CallKind::kPause, mId));
    std::lock_guard<std::mutex> l(mLock);
    if (mStatus != NO_ERROR || mState != STATE_ACTIVE) return;
    mState = STATE_PAUSED;
    mInterrupt = true;
    // The output has no pause of its own: it stops consuming and keeps what it holds.
    if (!mDead) sendControl(hwproto::kStop);
}

// Bytes the output is sure to have free now: its buffer at the last position, less what it has
// played since (a frame short, against rounding), less the writes not answered yet.
size_t AudioTrack::knownRoom() const {
    size_t held = mPositionBytes;
    if (mPositionPlays && mPositionControls == mControls) {
        double frames = std::floor(static_cast<double>(hwproto::monotonicNs() - mPositionNs) *
                                   mFramesPerSecond / 1e9) -
                        1;
        if (frames > 0) {
            double played = frames * static_cast<double>(mFrameSize);
            held = played >= static_cast<double>(held) ? 0 : held - static_cast<size_t>(played);
        }
    }
    for (const Unanswered& u : mUnanswered) held += u.bytes;
    return held < mCapacity ? mCapacity - held : 0;
}

// Settles the whole messages read so far, oldest first. The answer to the last write sent, when
// that write waits for it (wait), gives *result and *cutShort and sets *answered; an answer to a
// write that has returned only tells whether it failed. False on a bad answer.
bool AudioTrack::settleMessages(bool wait, ssize_t* result, bool* cutShort, bool* answered) {
    size_t off = 0;
    bool ok = true;
    while (mInput.size() - off >= sizeof(hwproto::MsgHeader)) {
        hwproto::MsgHeader h;
        memcpy(&h, mInput.data() + off, sizeof(h));
        const size_t sent = mUnanswered.empty() ? 0 : mUnanswered.front().bytes;
        if (h.type == hwproto::kPosition && h.bytes == sizeof(hwproto::OutputPosition) &&
            !mUnanswered.empty()) {
            if (mInput.size() - off < sizeof(h) + h.bytes) break;  // the rest is on its way
            hwproto::OutputPosition p;
            memcpy(&p, mInput.data() + off + sizeof(h), sizeof(p));
            off += sizeof(h) + sizeof(p);
            mPositionNs = p.timeNs;
            mPositionBytes = p.bufferedBytes;
            mFramesPerSecond = p.framesPerSecond;
            mPositionPlays = p.playing != 0 && std::isfinite(p.framesPerSecond) &&
                             p.framesPerSecond > 0 && p.framesPerSecond < 1e7;
            mPositionControls = mUnanswered.front().controls;
            mPositionFresh = true;
            continue;
        }
        if (mUnanswered.empty() || h.type != hwproto::kWriteAck || h.bytes > sent || h.status < 0) {
            ALOGE("write(): bad answer from the audio output (type %u, %u of %zu bytes)", h.type,
                  h.bytes, sent);
            ok = false;
            break;
        }
        off += sizeof(h);
        mUnanswered.pop_front();
        mAckedBytes += h.bytes;
        if (mPositionFresh && mFrameSize > 0) {
            // The position was taken as this answer went out: the buffer then held the rest.
            const uint64_t held = std::min<uint64_t>(mPositionBytes, mAckedBytes);
            mTimestampFrames = (mAckedBytes - held) / mFrameSize;
            mHaveTimestamp = true;
        }
        const bool full = h.status == 0 && h.bytes == sent;
        // A write that fits may go unanswered only after a full success with its position.
        mTrusted = full && mPositionFresh;
        mPositionFresh = false;
        if (wait && mUnanswered.empty()) {
            size_t taken = h.bytes / mFrameSize * mFrameSize;
            *cutShort = taken < sent;
            if (taken > 0) {
                *result = static_cast<ssize_t>(taken);
            } else {
                // Nothing taken with no error: interrupted by stop() before anything was taken.
                *result =
                        h.status == 0 ? static_cast<ssize_t>(WOULD_BLOCK) : failureResult(h.status);
            }
            *answered = true;
        } else if (!full && mDeferred == 0) {
            mDeferred = h.status != 0 ? failureResult(h.status) : static_cast<ssize_t>(WOULD_BLOCK);
        }
    }
    mInput.erase(mInput.begin(), mInput.begin() + static_cast<ptrdiff_t>(off));
    return ok;
}

// Reads what the output has sent and settles it; with wait, until the last write sent is
// answered. False (logged) when the connection is lost or an answer is bad.
bool AudioTrack::readAnswers(int fd, bool wait, ssize_t* result, bool* cutShort) {
    bool answered = false;
    for (;;) {
        if (!settleMessages(wait, result, cutShort, &answered)) return false;
        if (answered) return true;
        if (wait) {
            const int ready = pollReadable(fd, kWriteAnswerTimeoutMs);
            if (ready < 0) break;
            if (ready == 0) {
                // Not playing, the output keeps the write until start() or stop(): both answer.
                if (stopped()) continue;
                ALOGE("write(): no answer from the audio output in %d ms", kWriteAnswerTimeoutMs);
                return false;
            }
        }
        uint8_t buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            mInput.insert(mInput.end(), buf, buf + n);
            // Less than asked for: all that has arrived. The next write looks again.
            if (!wait && static_cast<size_t>(n) < sizeof(buf)) {
                return settleMessages(false, result, cutShort, &answered);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait) return true;
            continue;
        }
        break;
    }
    ALOGE("write(): audio output connection lost");
    return false;
}

// Sends one chunk. When the output is known to have room for it, returns at once with all of
// it; else waits for the output's answer. Returns the bytes taken (whole frames) and sets
// *cutShort when the output took less than all of it, or a negative status. A failure reported
// for an earlier write ends the call first: as its result when first, else as a short count.
ssize_t AudioTrack::writeChunk(const uint8_t* data, size_t bytes, bool first, bool* cutShort) {
    int fd;
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mDead) return DEAD_OBJECT;
        fd = mFd;
        // Only writes are answered: with none unanswered there is nothing to read.
        if (!mUnanswered.empty() && !readAnswers(fd, false, nullptr, nullptr)) {
            mDead = true;
            ::shutdown(fd, SHUT_RDWR);
            return DEAD_OBJECT;
        }
        if (mDeferred != 0) {
            *cutShort = true;
            if (!first) return 0;
            ssize_t r = mDeferred;
            mDeferred = 0;
            return r;
        }
        const bool fits = mPositions && mTrusted && bytes <= knownRoom();
        if (!fits && mInterrupt && mState != STATE_ACTIVE) {
            // Stopped or paused before this write reached the output: the output will not
            // answer it until it plays again, so the stop ends it here, as it would a wait.
            mInterrupt = false;
            *cutShort = true;
            return first ? static_cast<ssize_t>(WOULD_BLOCK) : 0;
        }
        hwproto::MsgHeader h =
                hwproto::writeHeader(static_cast<uint32_t>(bytes), hwproto::monotonicNs());
        std::lock_guard<std::mutex> s(mSendLock);
        if (!hwproto::writeMessage(fd, h, data, bytes)) {
            ALOGE("write(): audio output connection lost");
            mDead = true;
            ::shutdown(fd, SHUT_RDWR);
            return DEAD_OBJECT;
        }
        mUnanswered.push_back(Unanswered{static_cast<uint32_t>(bytes), mControls});
        if (fits) return static_cast<ssize_t>(bytes);
    }
    // Without the lock: stop() must be able to reach the output while this waits.
    ssize_t result = 0;
    if (!readAnswers(fd, true, &result, cutShort)) {
        markDead();
        return DEAD_OBJECT;
    }
    std::lock_guard<std::mutex> l(mLock);
    // Cut short by a stop that came while it waited: that stop was for this write.
    if (*cutShort && mState != STATE_ACTIVE) mInterrupt = false;
    return result;
}

ssize_t AudioTrack::write(const void* buffer, size_t size, bool /*blocking*/) {
    ssize_t result;
    if (mStatus != NO_ERROR) {
        result = NO_INIT;
    } else if (mTransfer != TRANSFER_SYNC && mTransfer != TRANSFER_SYNC_NOTIF_CALLBACK) {
        result = INVALID_OPERATION;
    } else if (static_cast<ssize_t>(size) < 0 || (buffer == nullptr && size != 0)) {
        result = BAD_VALUE;
    } else {
        // A non-blocking write also waits here when the output has no room for it: the output
        // answers only once it has taken the bytes.
        std::lock_guard<std::mutex> w(mWriteLock);
        const auto* data = static_cast<const uint8_t*>(buffer);
        const size_t whole = size / mFrameSize * mFrameSize;
        const size_t maxChunk = hwproto::kMaxPayload / mFrameSize * mFrameSize;
        size_t written = 0;
        result = 0;
        while (written < whole) {
            bool cutShort = false;
            ssize_t r = writeChunk(data + written, std::min(whole - written, maxChunk),
                                   written == 0, &cutShort);
            if (r < 0) {
                if (written == 0) result = r;
                break;
            }
            written += static_cast<size_t>(r);
            if (cutShort) break;
        }
        if (written > 0 || result == 0) result = static_cast<ssize_t>(written);
    }
    host_test::Call c = trackCall(host_test::CallKind::kWrite, mId);
    c.bytes = size;
    c.result = result;
    host_audio::recordCall(c);
    return result;
}

status_t AudioTrack::getTimestamp(AudioTimestamp& timestamp) {
    // The writer reads the answers; a write in progress on another thread is waited for.
    std::lock_guard<std::mutex> w(mWriteLock);
    std::lock_guard<std::mutex> l(mLock);
    if (mStatus != NO_ERROR) return NO_INIT;
    if (mDead) return DEAD_OBJECT;
    if (mState != STATE_ACTIVE) return WOULD_BLOCK;
    if (!mUnanswered.empty() && !readAnswers(mFd, false, nullptr, nullptr)) {
        mDead = true;
        ::shutdown(mFd, SHUT_RDWR);
        return DEAD_OBJECT;
    }
    if (!mHaveTimestamp) return WOULD_BLOCK;
    timestamp.mPosition = static_cast<uint32_t>(mTimestampFrames);
    timestamp.mTime.tv_sec = static_cast<time_t>(mPositionNs / 1000000000);
    timestamp.mTime.tv_nsec = static_cast<long>(mPositionNs % 1000000000);
    return NO_ERROR;
}

size_t AudioTrack::frameSize() const {
    return mFrameSize;
}

size_t AudioTrack::frameCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mFrameCount;
}

audio_format_t AudioTrack::format() const {
    return mFormat;
}

uint32_t AudioTrack::getSampleRate() const {
    return mSampleRate;
}

uint32_t AudioTrack::channelCount() const {
    return mChannelCount;
}

audio_session_t AudioTrack::getSessionId() const {
    return mSessionId;
}

void AudioTrack::onAudioDeviceUpdate(audio_io_handle_t, audio_port_handle_t) {}

}  // namespace android

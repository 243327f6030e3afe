#pragma once

// Wire protocol between the host stand-ins (tinyalsa, audioclient) and the board simulator.
//
// Every stream is one Unix stream socket. The client connects to the node and sends an
// OpenRequest; the server answers with an OpenReply, accepting (error 0, refined values filled in)
// or refusing (a positive errno and a text) and closing. After an accepted open the client sends
// messages that each start with a MsgHeader:
//
//   capture:  kRead{bytes}             -> kData{bytes, status, overruns} + bytes (when status 0)
//   playback: kWrite{bytes, sent} + bytes -> kWriteAck{bytes taken, status, underruns}, after
//                                            kPosition{24} + OutputPosition (see below)
//             kStart / kStop / kFlush  -> no answer (platform audio output only)
//
// Each message and its payload go out in one send (writeMessage), so the peer wakes once for it.
// The server reads a write's payload at once and answers kWriteAck only when its (small) output
// buffer has taken all the bytes, so a writer that waits for the answer is paced by consumption.
// A kStop answers a pending write at once with the bytes taken so far. Integers are little-endian
// (host order on every target we run on). A message that is malformed, truncated or larger than
// kMaxPayload is a protocol error: the side that sees it closes the connection.
//
// A playback card whose reply has kReplyPositions set sends the same kPosition before each
// kWriteAck (it still holds a write until all of it is taken).
// An audio output whose reply has kReplyPositions set buffers exactly the reply's periodSize
// frames and sends, in the same send as each kWriteAck and just before it, kPosition{bytes} + an
// OutputPosition: what its buffer held when it answered and whether it was playing. From that the
// client knows a lower bound of the room at any later time, so a write that fits needs no wait
// for its answer: the client reads the answers that have arrived before each write and waits
// only when the room it knows of is too small. The server still holds at most one write: one
// that fits is taken at once, and after one that does not the client sends no other write until
// it is answered. A failure answered to a write that has returned is the next write's result.

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace hwproto {

constexpr uint32_t kMagic = 0x51564857u;  // "WHVQ" in memory order
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr size_t kTextSize = 128;

// Socket of the platform audio output that the host AudioTrack connects to, under the root.
constexpr const char* kAudioOutPath = "/dev/socket/audio_out";
// Control socket of the board simulator, under the root.
constexpr const char* kBoardControlPath = "/dev/socket/quenvar_board";

enum StreamKind : uint32_t {
    kPcmPlayback = 0,
    kPcmCapture = 1,
    kAudioTrack = 2,
};

struct OpenRequest {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;  // StreamKind
    uint32_t card;
    uint32_t device;
    uint32_t channels;
    uint32_t rate;
    int32_t format;        // enum pcm_format for PCM streams, audio_format_t for kAudioTrack
    uint32_t periodSize;   // PCM: frames per period; kAudioTrack: frame count
    uint32_t periodCount;  // PCM: periods; kAudioTrack: 0
    uint32_t channelMask;  // kAudioTrack only
    uint32_t flags;        // kAudioTrack: audio_output_flags_t
    int32_t session;       // kAudioTrack: audio session id
    uint32_t reserved;
};
static_assert(sizeof(OpenRequest) == 56, "wire layout");

struct OpenReply {
    uint32_t magic;
    int32_t error;  // 0 accepted, else a positive errno
    uint32_t channels;
    uint32_t rate;
    int32_t format;
    uint32_t periodSize;  // refined values (kAudioTrack: frame count)
    uint32_t periodCount;
    uint32_t flags;        // ReplyFlags
    char text[kTextSize];  // NUL-terminated reason when refused
};
static_assert(sizeof(OpenReply) == 32 + kTextSize, "wire layout");

enum ReplyFlags : uint32_t {
    kReplyPositions = 1u << 0,  // playback: each kWriteAck comes after a kPosition
};

enum MsgType : uint32_t {
    kRead = 1,
    kData = 2,
    kWrite = 3,
    kWriteAck = 4,
    kStart = 5,
    kStop = 6,
    kFlush = 7,
    kPosition = 8,
};

struct MsgHeader {
    uint32_t type;      // MsgType
    uint32_t bytes;     // payload bytes (kRead: bytes wanted; kWriteAck: bytes taken)
    int32_t status;     // kData / kWriteAck: 0 or a positive errno; kWrite: sent, low word
    uint32_t overruns;  // kData: capture overruns so far; kWriteAck: underruns so far; kWrite:
                        // sent, high word
};
static_assert(sizeof(MsgHeader) == 16, "wire layout");

// A kWrite says when the client sent it (CLOCK_MONOTONIC, ns): on a device the frames are in the
// sink's buffer the moment write() copies them, so an output that reads the message late still
// has them from then on. 0: not known (taken as when it is read).
inline MsgHeader writeHeader(uint32_t bytes, int64_t sentNs) {
    const auto t = static_cast<uint64_t>(sentNs > 0 ? sentNs : 0);
    return MsgHeader{kWrite, bytes, static_cast<int32_t>(static_cast<uint32_t>(t)),
                     static_cast<uint32_t>(t >> 32)};
}
inline int64_t writeSentNs(const MsgHeader& h) {
    return static_cast<int64_t>((static_cast<uint64_t>(h.overruns) << 32) |
                                static_cast<uint32_t>(h.status));
}
inline int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Payload of kPosition: the output's buffer at timeNs. While playing, the buffer loses at least
// floor((t - timeNs) * framesPerSecond / 1e9) frames by time t, until it is empty.
struct OutputPosition {
    int64_t timeNs;  // CLOCK_MONOTONIC
    uint32_t bufferedBytes;
    uint32_t playing;  // 1 while it consumes at framesPerSecond, else 0
    double framesPerSecond;
};
static_assert(sizeof(OutputPosition) == 24, "wire layout");

// Resolves an absolute system path under $QUENVAR_ROOT (unset or empty: "/").
inline std::string rootPath(const char* absolute) {
    const char* root = getenv("QUENVAR_ROOT");
    std::string out = (root && *root) ? root : "";
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += absolute;
    return out;
}

// Reads exactly len bytes. False on EOF, error or a short stream; errno tells (0 on EOF).
inline bool readFull(int fd, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes exactly len bytes without raising SIGPIPE.
inline bool writeFull(int fd, const void* buf, size_t len) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Writes a header and its payload as one message (one send, so the peer wakes once), without
// raising SIGPIPE. False when the connection is gone.
inline bool writeMessage(int fd, const MsgHeader& header, const void* payload, size_t len) {
    iovec iov[2] = {{const_cast<MsgHeader*>(&header), sizeof(header)},
                    {const_cast<void*>(payload), len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    while (msg.msg_iovlen > 0) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A large payload can go out in pieces: skip what was sent.
        auto left = static_cast<size_t>(n);
        while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
            left -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + left;
            msg.msg_iov[0].iov_len -= left;
        }
    }
    return true;
}

// Waits until fd is readable (or closed). Unlike blocking in read(), a poll for POLLIN is not
// woken when the peer merely frees send space. False on a poll error or the timeout.
inline bool waitReadable(int fd, int timeoutMs = -1) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Connects to a Unix stream socket; returns the descriptor or -errno.
inline int connectUnix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Creates a listening Unix stream socket at path (replacing a stale one); -errno on failure. The
// socket is bound and listening under a temporary name first and then renamed into place, so a
// client that finds the path never meets a socket that refuses connections. mode, when not 0, is
// set before the path appears.
inline int listenUnix(const std::string& path, int backlog = 16, mode_t mode = 0) {
    const std::string tmp = path + ".new";
    sockaddr_un addr{};
    if (tmp.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    ::unlink(tmp.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
        ::listen(fd, backlog) < 0 || (mode != 0 && ::chmod(tmp.c_str(), mode) < 0) ||
        ::rename(tmp.c_str(), path.c_str()) < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return -err;
    }
    return fd;
}

inline bool validRequest(const OpenRequest& r) {
    return r.magic == kMagic && r.version == kVersion && r.kind <= kAudioTrack;
}

inline bool validReply(const OpenReply& r) {
    return r.magic == kMagic && r.error >= 0 && memchr(r.text, '\0', kTextSize) != nullptr;
}

inline bool validHeader(const MsgHeader& h) {
    return h.type >= kRead && h.type <= kPosition && h.bytes <= kMaxPayload;
}

inline void setText(OpenReply& r, const char* text) {
    strncpy(r.text, text, kTextSize - 1);
    r.text[kTextSize - 1] = '\0';
}

}  // namespace hwproto

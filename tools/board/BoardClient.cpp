/*
 * Speaks the client side of the stream protocol over Unix sockets, one exchange at a time. A
 * request built by pcm_request or track_request goes to open, which keeps the connection only when
 * the board accepts it; read, write and send then use that connection and fail with -EBADF without
 * one. The answers also refresh the overrun and underrun counts and the output position, which
 * stay readable between calls. control_request is separate: it makes a connection of its own for a
 * single line.
 */
#include "tools/board/BoardClient.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace quenvar::board {

int StreamClient::open(const std::string& path, const hwproto::OpenRequest& request) {
    // Dropping the old connection first keeps a second open from leaking it, and leaves mFd at -1
    // on the failure paths below.
    close();
    int fd = hwproto::connectUnix(path);
    if (fd < 0) return fd;
    if (!hwproto::writeFull(fd, &request, sizeof(request)) ||
        !hwproto::readFull(fd, &mReply, sizeof(mReply)) || !hwproto::validReply(mReply)) {
        // errno is saved before ::close, which may change it; EPROTO fills in when errno is 0.
        int err = errno ? errno : EPROTO;
        ::close(fd);
        return -err;
    }
    if (mReply.error != 0) {
        ::close(fd);
        return mReply.error;
    }
    mFd = fd;
    return 0;
}

int StreamClient::read(void* buffer, uint32_t bytes) {
    if (mFd < 0) return -EBADF;
    hwproto::MsgHeader h{hwproto::kRead, bytes, 0, 0};
    if (!hwproto::writeFull(mFd, &h, sizeof(h))) return -EPIPE;
    hwproto::MsgHeader d;
    if (!hwproto::waitReadable(mFd) || !hwproto::readFull(mFd, &d, sizeof(d))) return -EPIPE;
    if (d.type != hwproto::kData || !hwproto::validHeader(d)) return -EPROTO;
    // Taken before the status is checked, so a failed read still updates the count.
    mOverruns = d.overruns;
    if (d.status != 0) return d.status;
    if (d.bytes > bytes) return -EPROTO;
    if (!hwproto::readFull(mFd, buffer, d.bytes)) return -EPIPE;
    // The board sends whole frames only: 1000 bytes asked of a stream with 6-byte frames bring
    // 996, which are in buffer although the result is -EIO.
    return d.bytes == bytes ? 0 : -EIO;
}

long StreamClient::write(const void* buffer, uint32_t bytes) {
    if (mFd < 0) return -EBADF;
    hwproto::MsgHeader h = hwproto::writeHeader(bytes, hwproto::monotonicNs());
    if (!hwproto::writeMessage(mFd, h, buffer, bytes)) return -EPIPE;
    hwproto::MsgHeader a;
    for (;;) {
        if (!hwproto::waitReadable(mFd) || !hwproto::readFull(mFd, &a, sizeof(a))) return -EPIPE;
        if (a.type != hwproto::kPosition) break;
        // The audio output's buffer position comes before its answer.
        if (a.bytes != sizeof(mPosition) || !hwproto::readFull(mFd, &mPosition, sizeof(mPosition)))
            return -EPROTO;
    }
    if (a.type != hwproto::kWriteAck) return -EPROTO;
    mUnderruns = a.overruns;
    // The status arrives positive and is negated here, since a result of 0 or more is a byte
    // count.
    if (a.status != 0) return -a.status;
    return a.bytes;
}

int StreamClient::send(hwproto::MsgType type) {
    if (mFd < 0) return -EBADF;
    hwproto::MsgHeader h{type, 0, 0, 0};
    return hwproto::writeFull(mFd, &h, sizeof(h)) ? 0 : -EPIPE;
}

void StreamClient::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
}

hwproto::OpenRequest pcm_request(hwproto::StreamKind kind, unsigned card, unsigned device,
                                 unsigned channels, unsigned rate, int pcmFormat,
                                 unsigned periodSize, unsigned periodCount) {
    hwproto::OpenRequest r{};
    r.magic = hwproto::kMagic;
    r.version = hwproto::kVersion;
    r.kind = kind;
    r.card = card;
    r.device = device;
    r.channels = channels;
    r.rate = rate;
    r.format = pcmFormat;
    r.periodSize = periodSize;
    r.periodCount = periodCount;
    return r;
}

hwproto::OpenRequest track_request(unsigned channels, unsigned rate, int audioFormat,
                                   unsigned frameCount) {
    hwproto::OpenRequest r{};
    r.magic = hwproto::kMagic;
    r.version = hwproto::kVersion;
    r.kind = hwproto::kAudioTrack;
    r.channels = channels;
    r.rate = rate;
    r.format = audioFormat;
    r.periodSize = frameCount;
    r.channelMask = channels == 2 ? 0x3u : 0u;
    r.flags = 0x1;  // direct
    return r;
}

std::string pcm_node(unsigned card, unsigned device, bool capture) {
    char buf[64];
    snprintf(buf, sizeof(buf), "/dev/snd/pcmC%uD%u%c", card, device, capture ? 'c' : 'p');
    return buf;
}

std::string control_request(const std::string& root, const std::string& line) {
    std::string r = root;
    while (!r.empty() && r.back() == '/') r.pop_back();
    int fd = hwproto::connectUnix(r + hwproto::kBoardControlPath);
    if (fd < 0) return std::string("error: no board at ") + root + ": " + strerror(-fd);
    std::string msg = line + "\n";
    std::string answer;
    if (hwproto::writeFull(fd, msg.data(), msg.size())) {
        // Ends the sending side only: the board sees the end of the input while the answer can
        // still be read, up to the board's own close.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.empty()) return "error: no answer";
    return answer;
}

}  // namespace quenvar::board

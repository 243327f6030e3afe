// Moves frames over Unix stream sockets and maps service names to socket files. readFull and
// writeFull loop until a whole buffer has passed, while RequestReader keeps its position between
// calls so that a frame can arrive in pieces. Its readFrom asks cursor where the next bytes
// belong, receives them there and lets advance check and count them. Received descriptors are
// gathered by collectFds and must be closed by whoever ends up holding them.
#define LOG_TAG "binder"
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <utils/String8.h>

#include <algorithm>
#include <cstdlib>

namespace android {
namespace transport {

namespace {

// Takes the descriptors out of a received message's control data.
void collectFds(msghdr* msg, std::vector<int>* fds) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the control header too; with that taken off, 12 remaining bytes mean 3
        // descriptors.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const uint8_t* p = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int v;
            memcpy(&v, p + i * sizeof(int), sizeof(int));
            fds->push_back(v);
        }
    }
}

}  // namespace

// The result can be short: if the peer ends after 3 of 8 bytes it is 3, and if it ends before any
// it is 0. An error after some bytes also shows only as a short count, so callers must compare
// with len.
ssize_t readFull(int fd, void* buf, size_t len, std::vector<int>* fds) {
    size_t done = 0;
    while (done < len) {
        ssize_t n;
        if (fds == nullptr) {
            n = recv(fd, static_cast<uint8_t*>(buf) + done, len - done, 0);
        } else {
            iovec iov{static_cast<uint8_t*>(buf) + done, len - done};
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxFrameFds * sizeof(int))];
            // Built anew for each read, because recvmsg overwrites the control length.
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
            if (n > 0) collectFds(&msg, fds);
            // Descriptors beyond the control buffer are lost; the count check then fails.
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0) return -1;
        break;
    }
    return static_cast<ssize_t>(done);
}

bool writeFull(int fd, const void* a, size_t alen, const void* b, size_t blen, const void* c,
               size_t clen, const std::vector<int>& fds) {
    constexpr int kParts = 3;
    iovec iov[kParts] = {{const_cast<void*>(a), alen},
                         {const_cast<void*>(b), blen},
                         {const_cast<void*>(c), clen}};
    // Descriptors need at least one byte of data to travel with, and they are meant to go with the
    // first part.
    if (fds.size() > kMaxFrameFds || (!fds.empty() && alen == 0)) return false;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxFrameFds * sizeof(int))];
    bool fdsSent = fds.empty();
    int first = 0;
    while (first < kParts) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = &iov[first];
        msg.msg_iovlen = static_cast<size_t>(kParts - first);
        if (!fdsSent) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
        }
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the process.
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The descriptors went with these bytes; attaching them again after a partial write would
        // deliver duplicates.
        if (n > 0) fdsSent = true;
        size_t left = static_cast<size_t>(n);
        // Steps over what was sent. With parts of 16, 100 and 8 bytes and 50 sent, the first part
        // is used up, the second loses 34, and the next sendmsg starts at its remaining 66.
        while (first < kParts && left > 0) {
            const size_t take = left < iov[first].iov_len ? left : iov[first].iov_len;
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    return true;
}

// Closes what is still listed, so a descriptor someone has taken must no longer be in mFds.
RequestReader::~RequestReader() {
    for (int fd : mFds) close(fd);
}

void RequestReader::reset() {
    for (int fd : mFds) close(fd);
    mFds.clear();
    mHeader = RequestHeader{};
    mHave = 0;
    // cursor treats the size of mData as the space already provided, so stale bytes would be
    // mistaken for room in the next frame.
    mData.clear();
    mOffsets.clear();
}

// Derives the position from mHave alone: first the header, then the data, then the offsets. A
// missing count of 0 means the frame is whole. advance has checked the header's limits before the
// sizes are used here.
uint8_t* RequestReader::cursor(size_t* missing) {
    constexpr size_t kFirstChunk = 64 * 1024;
    constexpr size_t kHead = sizeof(RequestHeader);
    if (mHave < kHead) {
        *missing = kHead - mHave;
        return reinterpret_cast<uint8_t*>(&mHeader) + mHave;
    }
    const size_t dataEnd = kHead + mHeader.size;
    if (mHave < dataEnd) {
        // The buffer grows with what arrives, not with what the header announces: a peer that
        // promises a megabyte and sends nothing costs next to nothing.
        const size_t filled = mHave - kHead;
        if (filled == mData.size()) {
            // Doubles up to the announced size: 200000 bytes are provided as 65536, then 131072,
            // then 200000.
            mData.resize(std::min<size_t>(mHeader.size, std::max(kFirstChunk, 2 * filled)));
        }
        *missing = mData.size() - filled;
        return mData.data() + filled;
    }
    const size_t offsetBytes = mOffsets.size() * sizeof(uint32_t);
    *missing = dataEnd + offsetBytes - mHave;
    return reinterpret_cast<uint8_t*>(mOffsets.data()) + (mHave - dataEnd);
}

RequestReader::Result RequestReader::advance(size_t n) {
    constexpr size_t kHead = sizeof(RequestHeader);
    const bool hadHeader = mHave >= kHead;
    mHave += n;
    // True once per frame, when the header's last byte arrives. cursor never asks for bytes past
    // the header before that, so no data has been read under unchecked sizes.
    if (!hadHeader && mHave >= kHead) {
        if (mHeader.size > kMaxFrameBytes) return Result::kTooLarge;
        if (mHeader.fds > kMaxFrameFds) return Result::kTooManyFds;
        mOffsets.resize(mHeader.fds);
    }
    // Descriptors can arrive with several reads, so the running total is checked each time.
    if (mFds.size() > kMaxFrameFds) return Result::kTooManyFds;
    size_t missing = 0;
    // Also enlarges mData when a chunk is full, so missing is 0 only at the real end of the frame.
    cursor(&missing);
    return mHave >= kHead && missing == 0 ? Result::kComplete : Result::kPending;
}

RequestReader::Result RequestReader::readFrom(int fd) {
    for (;;) {
        size_t missing = 0;
        uint8_t* at = cursor(&missing);
        // A finished frame is reported again until reset. Reading zero bytes instead would return
        // 0 and look like a hang-up.
        if (headerComplete() && missing == 0) return Result::kComplete;
        // Asks for no more than this frame lacks, leaving the start of a following one in the
        // socket.
        iovec iov{at, missing};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(kMaxFrameFds * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::kPending;
        if (n <= 0) return started() ? Result::kTruncated : Result::kClosed;
        collectFds(&msg, &mFds);
        // Descriptors beyond the control buffer are dropped by the kernel: the frame is spoilt.
        if ((msg.msg_flags & MSG_CTRUNC) != 0) return Result::kTooManyFds;
        const Result r = advance(static_cast<size_t>(n));
        if (r != Result::kPending) return r;
    }
}

std::string socketDir() {
    const char* root = std::getenv("QUENVAR_ROOT");
    std::string dir = (root != nullptr && *root != '\0') ? root : "";
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    // A root of "/tmp/x/" gives "/tmp/x/dev/binder"; a root of "/" gives "/dev/binder".
    return dir + "/dev/binder";
}

// Excluding '%' keeps the escapes of encodeName unambiguous, and allowing only ASCII makes each
// character one byte there.
bool validName(const String16& name) {
    const size_t len = name.size();
    if (len == 0 || len > 127) return false;
    const char16_t* s = name.string();
    for (size_t i = 0; i < len; ++i) {
        const char16_t c = s[i];
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'/' ||
                        c == u'-';
        if (!ok) return false;
    }
    return true;
}

// "a/b.c" becomes "a%2Fb.c". Escaping the leading dot also keeps a service called ".lock" apart
// from the lock file that claimPath creates in the same directory.
std::string encodeName(const String16& name) {
    const String8 n(name);
    std::string out;
    for (size_t i = 0; i < n.bytes(); ++i) {
        const char c = n.string()[i];
        if (c == '/') {
            out += "%2F";
        } else if (c == '.' && i == 0) {
            out += "%2E";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes just the two escapes of encodeName; any other '%' is copied as it is. Adding 2 and the
// loop's own step skip the three characters.
std::string decodeName(const std::string& file) {
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '%' && file.compare(i, 3, "%2F") == 0) {
            out += '/';
            i += 2;
        } else if (file[i] == '%' && file.compare(i, 3, "%2E") == 0) {
            out += '.';
            i += 2;
        } else {
            out += file[i];
        }
    }
    return out;
}

int connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the copy below includes.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace transport
}  // namespace android

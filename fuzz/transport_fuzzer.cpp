// The transport's request reader against a socket that carries random frames in random pieces:
// whole, torn anywhere, pipelined, with descriptors riding along and with lengths at and past
// the limits. A simple model of the frame layout says what the reader must make of the stream.
//
// Input: a sequence of pieces, each [len][how][len bytes]. Bits of how: 0 a descriptor rides
// with the piece, 1 the sender ends after it, 2 the piece is 256 times len zero bytes (no bytes
// follow).
#define LOG_TAG "transport_fuzzer"

#include <binder/Parcel.h>
#include <binder/host_test.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "transport.h"

namespace {

using android::transport::kMaxFrameBytes;
using android::transport::kMaxFrameFds;
using android::transport::RequestHeader;
using android::transport::RequestReader;
using Result = RequestReader::Result;

constexpr size_t kMaxFrames = 256;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

struct Piece {
    std::vector<uint8_t> bytes;
    bool fd = false;
};

// What the reader must make of the stream, frame by frame.
class Model {
  public:
    explicit Model(const std::vector<Piece>& pieces) {
        for (const Piece& p : pieces) {
            if (p.fd) mFdAt.push_back(mStream.size());
            mStream.insert(mStream.end(), p.bytes.begin(), p.bytes.end());
        }
    }

    // The frame starting at mPos: false when it is not all in the stream. Sets the errors the
    // reader may give for it instead, if any (a bit per Result).
    bool next(RequestHeader* header, size_t* bodyAt, size_t* fds, unsigned* errors) const {
        *errors = 0;
        const size_t end = mStream.size();
        const size_t left = end - mPos;
        // Too many descriptors can show before anything else is known about the frame.
        if (fdsIn(mPos, std::min(end, mPos + sizeof(RequestHeader))) > kMaxFrameFds) {
            *errors |= bit(Result::kTooManyFds);
        }
        if (left < sizeof(RequestHeader)) return false;
        memcpy(header, mStream.data() + mPos, sizeof(*header));
        if (header->size > kMaxFrameBytes) *errors |= bit(Result::kTooLarge);
        if (header->fds > kMaxFrameFds) *errors |= bit(Result::kTooManyFds);
        if (*errors != 0) return false;
        const size_t whole = sizeof(RequestHeader) + header->size + header->fds * 4u;
        *fds = fdsIn(mPos, std::min(end, mPos + whole));
        if (*fds > kMaxFrameFds) *errors |= bit(Result::kTooManyFds);
        if (left < whole || *errors != 0) return false;
        *bodyAt = mPos + sizeof(RequestHeader);
        return true;
    }

    void consume(const RequestHeader& h) { mPos += sizeof(RequestHeader) + h.size + h.fds * 4u; }
    bool atEnd() const { return mPos == mStream.size(); }
    const uint8_t* at(size_t pos) const { return mStream.data() + pos; }

    static unsigned bit(Result r) { return 1u << static_cast<unsigned>(r); }

  private:
    // Descriptors whose piece begins in [from, to).
    size_t fdsIn(size_t from, size_t to) const {
        size_t n = 0;
        for (size_t at : mFdAt) n += at >= from && at < to;
        return n;
    }

    std::vector<uint8_t> mStream;
    std::vector<size_t> mFdAt;
    size_t mPos = 0;
};

std::vector<Piece> parse(const uint8_t* data, size_t size, bool* ends) {
    std::vector<Piece> pieces;
    *ends = false;
    size_t i = 0;
    while (i + 2 <= size && !*ends) {
        const size_t len = data[i];
        const uint8_t how = data[i + 1];
        i += 2;
        Piece p;
        if ((how & 4) != 0) {
            p.bytes.assign(len * 256, 0);
        } else {
            const size_t take = len < size - i ? len : size - i;
            p.bytes.assign(data + i, data + i + take);
            i += take;
        }
        p.fd = (how & 1) != 0 && !p.bytes.empty();
        *ends = (how & 2) != 0;
        if (!p.bytes.empty()) pieces.push_back(std::move(p));
    }
    return pieces;
}

// Sends what the socket takes of piece from *sent on; the descriptor goes with the first byte.
void sendSome(int fd, const Piece& p, size_t* sent, int devNull) {
    iovec iov{const_cast<uint8_t*>(p.bytes.data()) + *sent, p.bytes.size() - *sent};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
    if (p.fd && *sent == 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &devNull, sizeof(int));
    }
    const ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) *sent += static_cast<size_t>(n);
    CHECK(n > 0 || errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ends = false;
    const std::vector<Piece> pieces = parse(data, size, &ends);
    Model model(pieces);

    int sv[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    std::vector<int> received;  // numbers of every descriptor the reader was given
    RequestReader reader;
    bool final = false;
    size_t frames = 0;

    // Reads until the reader wants more; checks every frame and the final result.
    auto drain = [&](bool senderDone) {
        while (!final) {
            const Result r = reader.readFrom(sv[1]);
            RequestHeader h{};
            size_t bodyAt = 0;
            size_t fds = 0;
            unsigned errors = 0;
            const bool whole = model.next(&h, &bodyAt, &fds, &errors);
            if (r == Result::kPending) {
                CHECK(!senderDone);
                return;
            }
            if (r == Result::kComplete) {
                CHECK(whole);
                const RequestHeader& got = reader.header();
                CHECK(memcmp(&got, &h, sizeof(h)) == 0);
                CHECK(reader.data().size() == h.size);
                CHECK(h.size == 0 || memcmp(reader.data().data(), model.at(bodyAt), h.size) == 0);
                CHECK(reader.offsets().size() == h.fds);
                CHECK(h.fds == 0 ||
                      memcmp(reader.offsets().data(), model.at(bodyAt + h.size), h.fds * 4u) == 0);
                CHECK(reader.fds().size() == fds);
                received.insert(received.end(), reader.fds().begin(), reader.fds().end());
                // As the pool does: the parcel takes the descriptors when they match the objects.
                android::Parcel parcel;
                parcel.setData(reader.data().data(), reader.data().size());
                if (reader.fds().size() == reader.offsets().size() &&
                    android::host_parcel_adopt_fds(&parcel, reader.offsets(), reader.fds()) ==
                            android::NO_ERROR) {
                    reader.fds().clear();
                    for (size_t i = 0; i < h.fds; ++i) (void)parcel.readFileDescriptor();
                }
                reader.reset();
                model.consume(h);
                // A long run of empty frames (zero pieces) teaches nothing new: stop there.
                if (++frames >= kMaxFrames) final = true;
                continue;
            }
            final = true;
            received.insert(received.end(), reader.fds().begin(), reader.fds().end());
            if (r == Result::kClosed) {
                CHECK(senderDone && model.atEnd());
            } else if (r == Result::kTruncated) {
                CHECK(senderDone && !model.atEnd() && !whole);
            } else {
                CHECK((errors & Model::bit(r)) != 0);
            }
        }
    };

    for (const Piece& p : pieces) {
        size_t sent = 0;
        while (sent < p.bytes.size() && !final) {
            sendSome(sv[0], p, &sent, devNull);
            drain(false);
        }
        if (final) break;
    }
    if (ends && !final) {
        shutdown(sv[0], SHUT_WR);
        drain(true);
    }
    reader.reset();
    close(sv[0]);
    close(sv[1]);
    // Every descriptor that arrived has been closed again, whatever became of its frame.
    for (int fd : received) CHECK(fcntl(fd, F_GETFD) < 0);
    return 0;
}

#pragma once

// The host transport: one Unix stream socket per published service. A request frame is a
// RequestHeader, `size` parcel bytes and `fds` uint32 offsets of the parcel's file-descriptor
// objects; the descriptors themselves ride along as SCM_RIGHTS. A reply frame is a ReplyHeader
// and `size` reply bytes (none when the status is negative). One-way requests get no reply.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <utils/String16.h>

#include <string>
#include <vector>

namespace android {
namespace transport {

struct RequestHeader {
    uint32_t code;
    uint32_t flags;
    uint32_t size;
    uint32_t fds;
};

struct ReplyHeader {
    int32_t status;
    uint32_t size;
};

constexpr size_t kMaxFrameBytes = 1u << 20;  // what the device's binder buffer roughly holds
constexpr size_t kMaxFrameFds = 16;          // far more than any call here passes

// Reads exactly len bytes unless the peer ends, fails or times out first; returns the bytes
// read, or -1 when an error came before any byte. With fds, descriptors that arrive with the
// bytes are appended there (the caller owns them); without, the kernel drops them.
ssize_t readFull(int fd, void* buf, size_t len, std::vector<int>* fds = nullptr);
// Writes the buffers completely, the descriptors with the first bytes; false when the peer is
// gone or too slow.
bool writeFull(int fd, const void* a, size_t alen, const void* b, size_t blen,
               const void* c = nullptr, size_t clen = 0, const std::vector<int>& fds = {});

// Collects one request frame from a non-blocking socket over as many reads as it takes, so that
// a peer that sends a frame slowly costs no thread. Descriptors that arrive are held until taken.
class RequestReader {
  public:
    enum class Result {
        kPending,     // the socket has nothing more for now
        kComplete,    // a whole frame is here
        kClosed,      // the peer ended between frames
        kTruncated,   // the peer ended or failed inside a frame
        kTooLarge,    // the header announces more than kMaxFrameBytes
        kTooManyFds,  // more than kMaxFrameFds descriptors announced or sent
    };

    RequestReader() = default;
    ~RequestReader();

    // Reads what the socket holds, up to the end of the current frame; never blocks. After
    // kComplete, the frame stays until reset(); other results other than kPending are final.
    Result readFrom(int fd);
    // Some of the current frame has arrived.
    bool started() const { return mHave > 0 || !mFds.empty(); }
    bool headerComplete() const { return mHave >= sizeof(RequestHeader); }

    const RequestHeader& header() const { return mHeader; }
    const std::vector<uint8_t>& data() const { return mData; }
    const std::vector<uint32_t>& offsets() const { return mOffsets; }
    // The descriptors received with the frame; the caller owns those it takes out.
    std::vector<int>& fds() { return mFds; }

    // Forgets the frame (closing descriptors nobody took) and waits for the next one.
    void reset();

    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

  private:
    // Where the next bytes of the frame go and how many are still missing there.
    uint8_t* cursor(size_t* missing);
    // Called as bytes arrive; checks the header once it is whole.
    Result advance(size_t n);

    RequestHeader mHeader{};
    size_t mHave = 0;  // bytes of the frame so far: header, data, offsets
    std::vector<uint8_t> mData;
    std::vector<uint32_t> mOffsets;
    std::vector<int> mFds;
};

// Where the sockets live: $QUENVAR_ROOT/dev/binder ("/dev/binder" without a root).
std::string socketDir();
// True for names the service manager accepts: 1 to 127 of [A-Za-z0-9_./-].
bool validName(const String16& name);
// The socket's file name for a service name: '/' becomes "%2F" and a leading '.' "%2E", so a name
// never leaves the directory.
std::string encodeName(const String16& name);
std::string decodeName(const std::string& file);

// Connected socket to path, or -1.
int connectTo(const std::string& path);

}  // namespace transport
}  // namespace android

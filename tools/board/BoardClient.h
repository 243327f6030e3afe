#pragma once

// A minimal client of the stream protocol (hwproto.h), for the board's tests and tools.

#include <hwproto/hwproto.h>

#include <string>

namespace quenvar::board {

class StreamClient {
  public:
    StreamClient() = default;
    ~StreamClient() { close(); }

    // Connects to the socket at path and sends the open request. 0 when accepted; the refusal's
    // positive errno; -errno when the node cannot be reached or the reply is malformed.
    int open(const std::string& path, const hwproto::OpenRequest& request);
    const hwproto::OpenReply& reply() const { return mReply; }

    // Capture: reads exactly `bytes`. 0, a positive status from the board, or -errno.
    int read(void* buffer, uint32_t bytes);
    uint32_t overruns() const { return mOverruns; }
    // Playback: the bytes the output took, or -errno.
    long write(const void* buffer, uint32_t bytes);
    uint32_t underruns() const { return mUnderruns; }
    // The audio output's buffer as its last answer gave it.
    const hwproto::OutputPosition& position() const { return mPosition; }
    // kStart, kStop or kFlush (no answer).
    int send(hwproto::MsgType type);

    void close();
    int fd() const { return mFd; }

  private:
    int mFd = -1;
    hwproto::OpenReply mReply{};
    uint32_t mOverruns = 0;
    uint32_t mUnderruns = 0;
    hwproto::OutputPosition mPosition{};

    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;
};

hwproto::OpenRequest pcm_request(hwproto::StreamKind kind, unsigned card, unsigned device,
                                 unsigned channels, unsigned rate, int pcmFormat,
                                 unsigned periodSize, unsigned periodCount);
hwproto::OpenRequest track_request(unsigned channels, unsigned rate, int audioFormat,
                                   unsigned frameCount);
// "/dev/snd/pcmC<card>D<device>c" or "...p".
std::string pcm_node(unsigned card, unsigned device, bool capture);

// Sends one control line to the board serving root and returns its answer line (without the
// newline), or "error: ..." when the board cannot be reached.
std::string control_request(const std::string& root, const std::string& line);

}  // namespace quenvar::board

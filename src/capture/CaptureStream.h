#pragma once

#include <stdint.h>
#include <system/audio.h>

struct pcm;

namespace android {

// A capture stream and the buffer one read fills. Closes itself; a closed stream holds nothing.
class CaptureStream {
  public:
    CaptureStream() = default;
    ~CaptureStream() { close(); }

    // Opens the card and allocates one period of periodFrames x channels samples. 0; -2 when the
    // stream does not open (the helper has logged why); -3 when the buffer cannot be allocated,
    // and the stream is closed again.
    int open(unsigned int card, unsigned int device, audio_format_t format, unsigned int rate,
             unsigned int periodFrames, unsigned int periodCount, unsigned int channels);
    void close();
    bool isOpen() const { return mPcm != nullptr; }

    // One blocking read of a whole buffer: 0, or the library's failure status.
    int read();
    // The library's text for the last failure.
    const char* error() const;

    unsigned char* data() { return mBuffer; }
    uint32_t size() const { return mSize; }
    unsigned int periodFrames() const { return mPeriodFrames; }

  private:
    struct pcm* mPcm = nullptr;
    unsigned char* mBuffer = nullptr;
    uint32_t mSize = 0;
    unsigned int mPeriodFrames = 0;

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
};

}  // namespace android

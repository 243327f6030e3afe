#pragma once

// WAV files: reading a source's content, recording an output's bytes as they arrive.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace quenvar::board {

struct WavData {
    uint32_t rate = 0;
    unsigned channels = 0;
    std::vector<int32_t> samples;  // interleaved 24-bit values
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads 16-, 24- or 32-bit integer PCM. 0, or -EINVAL/-errno with *error set.
int wav_read(const std::string& path, WavData* out, std::string* error);

// Records raw sample bytes; the header's sizes are patched at close.
class WavWriter {
  public:
    ~WavWriter() { close(); }
    int open(const std::string& path, uint32_t rate, unsigned channels, unsigned bitsPerSample);
    void write(const void* bytes, size_t len);
    void close();
    bool isOpen() const { return mFile != nullptr; }

  private:
    FILE* mFile = nullptr;
    uint64_t mDataBytes = 0;
};

}  // namespace quenvar::board

/*
 * Turns integer PCM WAV files into interleaved samples at 24-bit scale, and writes PCM WAV files
 * whose length is known only when they are closed. Reading walks the RIFF chunks in file order,
 * takes the format from the fmt chunk and returns at the first data chunk, so nothing behind that
 * is looked at. Writing puts down a 44-byte header with both sizes zero, appends the caller's
 * bytes as they come while counting them, and fills in the sizes on close.
 */
#include "tools/board/Wav.h"

#include <errno.h>
#include <string.h>

namespace quenvar::board {

namespace {

// The top byte is widened to unsigned before the shift: as an int, 0x80 or more moved up by 24
// would run into the sign bit.
uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Long enough for hours of audio, small enough that a corrupt size cannot exhaust memory.
constexpr uint32_t kMaxDataBytes = 512u << 20;

}  // namespace

int wav_read(const std::string& path, WavData* out, std::string* error) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        // Kept at once, since building the message may itself change errno before it is returned.
        int err = errno;
        *error = "cannot open " + path + ": " + strerror(err);
        return -err;
    }
    auto fail = [&](const std::string& why) {
        fclose(f);
        *error = path + ": " + why;
        return -EINVAL;
    };
    uint8_t hdr[12];
    if (fread(hdr, 1, 12, f) != 12 || memcmp(hdr, "RIFF", 4) != 0 || memcmp(hdr + 8, "WAVE", 4))
        return fail("not a RIFF/WAVE file");
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool haveFmt = false;
    for (;;) {
        uint8_t ch[8];
        if (fread(ch, 1, 8, f) != 8) return fail("no data chunk");
        uint32_t size = le32(ch + 4);
        if (memcmp(ch, "fmt ", 4) == 0) {
            if (size < 16 || size > 64) return fail("bad fmt chunk");
            uint8_t fmt[64];
            if (fread(fmt, 1, size, f) != size) return fail("truncated fmt chunk");
            tag = le16(fmt);
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            bits = le16(fmt + 14);
            // An extensible header holds the real format tag in the first two bytes of its
            // sub-format field at offset 24. A chunk too short for that field keeps 0xFFFE and is
            // turned down at the data chunk.
            if (tag == kFormatExtensible && size >= 40) tag = le16(fmt + 24);
            haveFmt = true;
            // RIFF chunks start on even offsets; the pad byte is not part of size and has to be
            // skipped before the next header.
            if (size & 1) fgetc(f);
        } else if (memcmp(ch, "data", 4) == 0) {
            if (!haveFmt) return fail("data before fmt");
            if (tag != kFormatPcm) return fail("not integer PCM");
            if (channels == 0 || channels > 8) return fail("unsupported channel count");
            if (rate == 0) return fail("rate 0");
            if (bits != 16 && bits != 24 && bits != 32) return fail("unsupported sample size");
            if (size > kMaxDataBytes) return fail("data chunk too large");
            std::vector<uint8_t> data(size);
            size_t got = fread(data.data(), 1, size, f);
            fclose(f);
            unsigned bytes = bits / 8;
            // Counts what was read, not what the header claims, so a file cut short still gives
            // its whole frames. With 24-bit stereo a frame is 6 bytes: 100 bytes give 16 frames
            // and the last 4 bytes are dropped.
            size_t frames = got / (bytes * channels);
            if (frames == 0) {
                *error = path + ": no frames";
                return -EINVAL;
            }
            out->rate = rate;
            out->channels = channels;
            out->samples.resize(frames * channels);
            const uint8_t* p = data.data();
            for (size_t i = 0; i < frames * channels; ++i, p += bytes) {
                int32_t v;
                if (bytes == 2) {
                    // Scales 16 bits up to the 24-bit range: -32768 becomes -8388608.
                    v = static_cast<int16_t>(le16(p)) * 256;
                } else if (bytes == 3) {
                    uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16);
                    // Moves bit 23 into the sign position and back down to extend the sign:
                    // 0xFFFFFF becomes 0xFFFFFF00, then -1.
                    v = static_cast<int32_t>(u << 8) >> 8;
                } else {
                    v = static_cast<int32_t>(le32(p)) >> 8;
                }
                out->samples[i] = v;
            }
            return 0;
        } else {
            if (fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0)
                return fail("truncated chunk");
        }
    }
}

// Finishes a recording still open before starting the new one. Returns 0 or -errno; after a
// failure isOpen() is false and write() does nothing.
int WavWriter::open(const std::string& path, uint32_t rate, unsigned channels,
                    unsigned bitsPerSample) {
    close();
    mFile = fopen(path.c_str(), "wb");
    if (!mFile) return -errno;
    uint8_t h[44] = {};
    // Bytes per frame: 2 channels of 32 bits give 8, and at 48000 Hz a byte rate of 384000.
    unsigned blockAlign = channels * bitsPerSample / 8;
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, kFormatPcm);
    put16(h + 22, static_cast<uint16_t>(channels));
    put32(h + 24, rate);
    put32(h + 28, rate * blockAlign);
    put16(h + 32, static_cast<uint16_t>(blockAlign));
    put16(h + 34, static_cast<uint16_t>(bitsPerSample));
    memcpy(h + 36, "data", 4);
    fwrite(h, 1, sizeof(h), mFile);
    mDataBytes = 0;
    return 0;
}

void WavWriter::write(const void* bytes, size_t len) {
    if (!mFile) return;
    fwrite(bytes, 1, len, mFile);
    mDataBytes += len;
}

void WavWriter::close() {
    if (!mFile) return;
    uint32_t data = mDataBytes > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(mDataBytes);
    // The pad byte goes out while the position is still at the end of the data, before the seeks.
    // It counts in the RIFF size but not in the data size: 3 data bytes give 40 and 3.
    if (data & 1) fputc(0, mFile);
    uint8_t b[4];
    put32(b, 36 + data + (data & 1));
    fseek(mFile, 4, SEEK_SET);
    fwrite(b, 1, 4, mFile);
    put32(b, data);
    fseek(mFile, 40, SEEK_SET);
    fwrite(b, 1, 4, mFile);
    fclose(mFile);
    mFile = nullptr;
}

}  // namespace quenvar::board

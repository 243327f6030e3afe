#pragma once

// The board's compressed source: an IEC 61937 bitstream as a player on a digital input sends it
// (16-bit data words in the top 16 of the 24 sample bits), and the judges of what reaches the
// outputs: bitstream frames a PCM output played, bursts an IEC 61937 output got intact.
//
// Burst n starts at frame origin + n * period with Pa, Pb and then Pc (the data type) and Pd
// (the payload length); the payload follows and zeros fill the rest of the period. Payload frame
// j of burst n carries a scrambled (n mod 2^16, j), so that every payload frame tells where it
// belongs and an altered one shows.

#include <stdint.h>

namespace quenvar::board {

struct SourceContent;

constexpr int32_t kIecTrackFormat = 0x0D000000;  // audio_format_t of a pass-through stream
constexpr uint16_t kIecPa = 0xF872;
constexpr uint16_t kIecPb = 0x4E1F;

// Repetition period in frames the board uses for a data type when none is given.
uint32_t iec61937_default_period(int dataType);
// Pd counts bytes for these data types and bits for the others.
bool iec61937_pd_in_bytes(int dataType);

// The content's settings, resolved.
struct IecBurstShape {
    int type = 1;
    uint32_t period = 1536;
    uint32_t payloadBytes = 1536;
    int64_t origin = 0;
    uint16_t pd() const;
    uint32_t payloadFrames() const { return (payloadBytes + 3) / 4; }
};
IecBurstShape iec61937_shape(const SourceContent& c);

// The two data words of frame `frame` (left in the high half).
uint32_t iec61937_words(const IecBurstShape& s, int64_t frame);
// The payload frame of burst n, index j, and back.
uint32_t iec61937_payload_words(uint32_t burst, uint32_t index);
void iec61937_payload_decode(uint32_t words, uint32_t* burst16, uint32_t* index);

// Whether an 8.24 PCM output frame (two words) carries the bitstream: its words are data words
// of one of the shape's bursts near `burstNow`.
bool iec61937_is_bitstream_frame(const IecBurstShape& s, uint32_t left, uint32_t right,
                                 int64_t burstNow);

// Follows an IEC 61937 output frame by frame: a burst counts as exact when its preamble, burst
// info and every payload word are the source's, whole; bursts may be missing or repeated.
class IecBurstChecker {
  public:
    explicit IecBurstChecker(const IecBurstShape& s = IecBurstShape()) : mShape(s) {}
    // The source changed what it sends: bursts from now on are judged by the new shape.
    void setShape(const IecBurstShape& s) {
        if (s.type == mShape.type && s.payloadBytes == mShape.payloadBytes) return;
        mShape = s;
        mPhase = kBetween;
    }
    void feed(uint16_t left, uint16_t right);
    uint64_t exactBursts() const { return mExact; }
    uint64_t alteredBursts() const { return mAltered; }
    uint64_t strayFrames() const { return mStray; }  // non-zero frames outside any burst

  private:
    void endBurst(bool ok);

    IecBurstShape mShape;
    enum { kBetween, kInfo, kPayload } mPhase = kBetween;
    uint32_t mIndex = 0;
    uint32_t mBurst = 0;
    bool mOk = true;
    uint64_t mExact = 0, mAltered = 0, mStray = 0;
};

}  // namespace quenvar::board

#pragma once

#include <stddef.h>
#include <stdint.h>

// Tells a compressed IEC 61937 bitstream (Dolby, DTS, MPEG sent over a digital input as 16-bit
// data words in PCM frames) from PCM, period by period, so that it is never played as noise. A
// pure class: handed the renderer's stereo 8.24 frames, it owns no thread, no file and no log.
//
// The capture card delivers a 16-bit data word in the top 16 of the 24 sample bits, the low 8
// bits zero; the top byte of the 8.24 word (0 or the sign fill) is not looked at. A burst starts
// with Pa = 0xF872 (left) and Pb = 0x4E1F (right) in one frame and Pc (burst info, the data type
// in bits 0 to 4) and Pd (the payload length) in the next.
//
// From the first burst of a known data type on, its frames are held as bitstream (kSuspect); a
// second burst of that type one repetition period later confirms it (kBitstream). A suspicion
// that no such burst confirms ends after twice the type's longest period; a bitstream ends after
// no preamble for twice the longest repetition period of the types seen.
//
// A stream may also start in the middle of a burst, before any preamble. With a start guard the
// stream's first frames are held too, until a sample shows bits a 16-bit data word cannot have
// (any PCM from a 24-bit source does at once) or the guard's frames have passed.
class Iec61937Detector {
  public:
    enum State {
        kPcm,
        kSuspect,    // one burst seen: held as bitstream, not yet confirmed
        kBitstream,  // confirmed
    };

    // The input changes from one state to another from frame `frame` of the block on.
    struct Change {
        size_t frame;
        State state;
    };
    static constexpr size_t kMaxChanges = 8;

    static constexpr uint16_t kPa = 0xF872;
    static constexpr uint16_t kPb = 0x4E1F;

    // The data word of an 8.24 sample, or -1 when the sample cannot carry one (low 8 bits set).
    static int32_t dataWord(uint32_t sample) {
        return (sample & 0xFF) != 0 ? -1 : static_cast<int32_t>((sample >> 8) & 0xFFFF);
    }
    // Name of a data type of IEC 61937-2 ("AC-3", "DTS type I", ...), or null for an unknown one.
    static const char* typeName(int dataType);
    // Longest repetition period of a data type in frames; 0 for unknown, null and pause.
    static int longestPeriod(int dataType);

    // A new stream, nothing seen: PCM, or held for its first startGuardFrames frames as above.
    void reset(int64_t startGuardFrames = 0);
    // Takes the next `frames` interleaved stereo 8.24 frames. Afterwards changes() lists where in
    // them the state changed (at most kMaxChanges; later changes of the same block are folded
    // into the last one).
    void feed(const int32_t* samples, size_t frames);

    State state() const { return mState; }
    // True in kSuspect and kBitstream: the frames are not to be played as PCM.
    bool held() const { return mState != kPcm; }
    // Data type of the bitstream (the latest burst's, confirmed or suspected); -1 while PCM.
    int dataType() const { return mState == kPcm ? -1 : mType; }
    size_t changeCount() const { return mChangeCount; }
    const Change& change(size_t i) const { return mChanges[i]; }
    // Frames fed since the last reset.
    int64_t position() const { return mPos; }

  private:
    // False when the header is not one of a burst that counts.
    bool onBurst(int64_t at, int pc, int pd);
    void setState(State s, int64_t at);
    int64_t deadline() const;

    State mState = kPcm;
    int mType = -1;
    int64_t mPos = 0;           // stream position of the next frame fed
    int64_t mLastBurst = -1;    // position of the latest burst of a known type
    int64_t mSkipUntil = 0;     // inside the latest burst's payload: not searched
    int mLongest = 0;           // longest period of the types seen in this bitstream
    bool mPendingPaPb = false;  // the block ended right after a frame with Pa, Pb
    bool mProvisional = false;  // held only for that frame, until its header is read
    bool mGuard = false;        // the start guard holds the stream
    int64_t mPendingAt = 0;
    int64_t mBlockStart = 0;
    size_t mChangeCount = 0;
    Change mChanges[kMaxChanges] = {};
};

// The IEC 61937 detector, fed stereo 8.24 blocks as the renderer dequeues them.

#include "render/Iec61937Detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using State = Iec61937Detector::State;

// A 16-bit data word as the capture path delivers it after the processor's sign fill: in the top
// 16 of the 24 bits, the low 8 bits zero, sign-extended to 32 bits.
int32_t sample(uint16_t word) {
    // The int16_t cast brings in the sign: 0x1234 becomes 0x00123400, while 0xFFFF becomes -1 *
    // 256, or 0xFFFFFF00. Multiplying moves the word up 8 bits without left-shifting a negative
    // value, which is undefined before C++20.
    return static_cast<int32_t>(static_cast<int16_t>(word)) * 256;
}

// A stream of bursts: Pa, Pb, Pc, Pd, a random payload, zeros to the end of each period.
struct BurstStream {
    int type = 1;
    // Frames from one burst's start to the next. It must hold the two header frames plus the
    // payload, or make() writes into the next burst and, for the last one, past the end of the
    // vector.
    uint32_t period = 1536;
    uint32_t payloadFrames = 400;
    // Not derived from payloadFrames: a test that changes one sets the other too, unless it wants
    // them to disagree. A stereo frame carries two 16-bit words, so 400 frames are 12800 bits.
    uint16_t pd = 400 * 32;  // bits
    std::vector<int32_t> make(int bursts, uint32_t seed = 1) const {
        std::mt19937 rng(seed);
        // The zeros filled in here remain as the gap after each payload.
        std::vector<int32_t> s(static_cast<size_t>(bursts) * period * 2, 0);
        for (int b = 0; b < bursts; ++b) {
            // Two values per frame: with a period of 1536, burst 1 starts at index 3072.
            int32_t* p = &s[static_cast<size_t>(b) * period * 2];
            p[0] = sample(Iec61937Detector::kPa);
            p[1] = sample(Iec61937Detector::kPb);
            p[2] = sample(static_cast<uint16_t>(type));
            p[3] = sample(pd);
            for (uint32_t i = 0; i < payloadFrames * 2; ++i)
                p[4 + i] = sample(static_cast<uint16_t>(rng()));
        }
        return s;
    }
};

// Feeds `samples` in blocks of `block` frames; returns the state after every frame.
std::vector<State> run(Iec61937Detector& d, const std::vector<int32_t>& samples, size_t block) {
    std::vector<State> states;
    const size_t frames = samples.size() / 2;
    for (size_t at = 0; at < frames; at += block) {
        const size_t n = std::min(block, frames - at);
        // Taken before feed(), which leaves the detector in the state of the block's end; the
        // recorded changes are then replayed over this one, frame by frame.
        State s = d.state();
        d.feed(&samples[at * 2], n);
        size_t c = 0;
        // Change frames count from the start of the block just fed: a change at frame 40 of the
        // third 480-frame block shows first in states[1000]. The inner loop takes several changes
        // at one frame, and the last one wins.
        for (size_t i = 0; i < n; ++i) {
            while (c < d.changeCount() && d.change(c).frame == i) s = d.change(c++).state;
            states.push_back(s);
        }
    }
    return states;
}

// Returns states.size() when the state does not occur from `from` on, which the tests compare
// against to say "never".
size_t firstFrameIn(const std::vector<State>& states, State s, size_t from = 0) {
    for (size_t i = from; i < states.size(); ++i)
        if (states[i] == s) return i;
    return states.size();
}

TEST(Iec61937Detector, HeldFromTheFirstBurstAndConfirmedByTheSecond) {
    struct Case {
        const char* name;
        int type;
        uint32_t period;
        size_t block;
        const char* typeName;
        // A second preamble in a block's last frame is read with the next block's first.
        size_t confirmLag = 0;
    };
    const std::vector<Case> cases{
            {"AC-3, 10 ms blocks", 1, 1536, 480, "AC-3"},
            {"AC-3, odd blocks", 1, 1536, 97, "AC-3"},
            {"DTS type I", 11, 512, 480, "DTS type I"},
            {"DTS type I, one frame blocks", 11, 512, 1, "DTS type I", 1},
            {"MPEG-2 AAC", 7, 1024, 480, "MPEG-2 AAC"},
            {"E-AC-3 at 192 kHz", 21, 6144, 1920, "E-AC-3"},
    };
    for (const auto& c : cases) {
        BurstStream b;
        b.type = c.type;
        b.period = c.period;
        b.payloadFrames = c.period / 4;
        // Type 21 gives its length in bytes, four per frame: 1536 frames make 6144. The other
        // types here give bits: 384 frames of AC-3 make 12288.
        b.pd = static_cast<uint16_t>(c.type == 21 ? b.payloadFrames * 4 : b.payloadFrames * 32);
        std::vector<int32_t> pcm(1000 * 2, sample(0x1234));  // PCM before the bitstream
        std::vector<int32_t> s = b.make(4);
        pcm.insert(pcm.end(), s.begin(), s.end());
        Iec61937Detector d;
        const std::vector<State> states = run(d, pcm, c.block);
        EXPECT_EQ(1000u, firstFrameIn(states, Iec61937Detector::kSuspect)) << c.name;
        EXPECT_EQ(1000u + c.period + c.confirmLag,
                  firstFrameIn(states, Iec61937Detector::kBitstream))
                << c.name;
        for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(Iec61937Detector::kPcm, states[i]) << c.name;
        for (size_t i = 1000; i < states.size(); ++i)
            ASSERT_NE(Iec61937Detector::kPcm, states[i]) << c.name << " frame " << i;
        EXPECT_EQ(c.type, d.dataType()) << c.name;
        EXPECT_STREQ(c.typeName, Iec61937Detector::typeName(d.dataType())) << c.name;
    }
}

TEST(Iec61937Detector, PcmAgainAfterTwiceTheLongestPeriodWithoutPreamble) {
    const std::vector<std::pair<int, uint32_t>> types{{1, 1536}, {11, 512}};
    for (auto [type, period] : types) {
        BurstStream b;
        b.type = type;
        b.period = period;
        b.payloadFrames = 100;
        b.pd = 100 * 32;
        std::vector<int32_t> s = b.make(3);
        const size_t lastBurst = 2 * period;
        // Eight further periods leave ample room for the return to PCM to fall inside the stream.
        s.resize(s.size() + 8 * period * 2, sample(0x0101));  // PCM follows
        Iec61937Detector d;
        const std::vector<State> states = run(d, s, 480);
        const size_t back = firstFrameIn(states, Iec61937Detector::kPcm, period);
        EXPECT_EQ(lastBurst + 2 * period, back) << "type " << type;
        EXPECT_EQ(Iec61937Detector::kPcm, states.back());
        EXPECT_EQ(-1, d.dataType());
    }
}

TEST(Iec61937Detector, OnlyAKnownTypeAtItsOwnPeriodConfirms) {
    struct Case {
        const char* name;
        int type;
        uint32_t period;  // spacing of the bursts sent
        uint16_t pd;
        State expected;  // after the second burst
    };
    const std::vector<Case> cases{
            {"AC-3 at its period", 1, 1536, 3200, Iec61937Detector::kBitstream},
            {"AC-3 at DTS's period", 1, 512, 3200, Iec61937Detector::kSuspect},
            {"DTS type I at AC-3's period", 11, 1536, 3200, Iec61937Detector::kSuspect},
            {"unknown data type 2", 2, 1536, 3200, Iec61937Detector::kPcm},
            {"reserved data type 30", 30, 1536, 3200, Iec61937Detector::kPcm},
            {"pause bursts alone", 3, 1536, 3200, Iec61937Detector::kPcm},
            {"a payload longer than the period", 11, 512, 0xFFF0, Iec61937Detector::kPcm},
            {"no payload", 1, 1536, 0, Iec61937Detector::kPcm},
    };
    for (const auto& c : cases) {
        BurstStream b;
        b.type = c.type;
        b.period = c.period;
        // 100 frames are the 3200 bits most cases announce. The last two cases announce another
        // length on purpose: 0xFFF0 bits are 2047.5 frames, far more than a period of 512.
        b.payloadFrames = std::min<uint32_t>(c.period / 4, 100);
        b.pd = c.pd;
        std::vector<int32_t> s = b.make(2);
        // Ending right after the two header frames makes d.state() the verdict on the second
        // burst, before a timeout can change it.
        s.resize((c.period + 2) * 2);  // up to the second burst's header
        Iec61937Detector d;
        run(d, s, 480);
        EXPECT_EQ(c.expected, d.state()) << c.name;
    }
}

TEST(Iec61937Detector, AcceptsOnlyTheAlignmentTheCapturePathGives) {
    // The words as a 24-bit card delivers a 16-bit stream: in bits 8 to 23. The same words in
    // bits 0 to 15 (or with low bits set) are PCM.
    struct Case {
        const char* name;
        int32_t (*place)(uint16_t);
        bool detected;
    };
    // The two accepted placements differ only in the top 8 bits, and only for words with bit 15
    // set: 0xFF00 becomes 0xFFFF0000 from sample() and 0x00FF0000 as captured. Detection must
    // therefore not depend on those bits.
    const std::vector<Case> cases{
            {"top 16 of 24 bits, sign-extended", [](uint16_t w) { return sample(w); }, true},
            {"top 16 of 24 bits, as captured",
             [](uint16_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w) << 8); }, true},
            {"low 16 bits", [](uint16_t w) { return static_cast<int32_t>(w); }, false},
            {"top 16 of 32 bits",
             [](uint16_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w) << 16); },
             false},
            {"low byte not zero", [](uint16_t w) { return sample(w) | 0x01; }, false},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> s(3 * 1536 * 2, 0);
        for (int b = 0; b < 3; ++b) {
            int32_t* p = &s[static_cast<size_t>(b) * 1536 * 2];
            p[0] = c.place(Iec61937Detector::kPa);
            p[1] = c.place(Iec61937Detector::kPb);
            p[2] = c.place(1);
            p[3] = c.place(3200);
        }
        Iec61937Detector d;
        run(d, s, 480);
        EXPECT_EQ(c.detected, d.state() == Iec61937Detector::kBitstream) << c.name;
    }
}

TEST(Iec61937Detector, APreambleInsideAPayloadIsNotABurst) {
    BurstStream b;
    std::vector<int32_t> s = b.make(2);
    // The first payload holds the preamble words of a burst that would not fit its period; the
    // detector skips the payload, so only the real second burst confirms.
    int32_t* p = &s[300 * 2];
    // Frame 300 lies within the payload, which covers frames 2 to 401. Taken for a burst, it would
    // put the real one at 1536 only 1236 frames later, which is not AC-3's period.
    p[0] = sample(Iec61937Detector::kPa);
    p[1] = sample(Iec61937Detector::kPb);
    p[2] = sample(1);
    p[3] = sample(3200);
    s.resize(s.size() + 4, 0);
    Iec61937Detector d;
    const std::vector<State> states = run(d, s, 480);
    EXPECT_EQ(1536u, firstFrameIn(states, Iec61937Detector::kBitstream));
}

TEST(Iec61937Detector, ASuspicionNoBurstConfirmsEnds) {
    BurstStream b;
    std::vector<int32_t> s = b.make(1);
    s.resize(s.size() + 4 * 1536 * 2, sample(0x0202));
    Iec61937Detector d;
    const std::vector<State> states = run(d, s, 480);
    EXPECT_EQ(0u, firstFrameIn(states, Iec61937Detector::kSuspect));
    // An unconfirmed suspicion lasts as long as a confirmed bitstream without preambles: two AC-3
    // periods from the burst at frame 0.
    EXPECT_EQ(2u * 1536, firstFrameIn(states, Iec61937Detector::kPcm, 1));
    EXPECT_EQ(states.size(), firstFrameIn(states, Iec61937Detector::kBitstream));
}

TEST(Iec61937Detector, StaysABitstreamThroughPausesAndACodecChange) {
    BurstStream ac3;
    std::vector<int32_t> s = ac3.make(3);
    // Pause bursts keep it alive where AC-3's double period would have ended it.
    BurstStream pause;
    pause.type = 3;
    pause.payloadFrames = 0;
    // The length must not be 0, since a burst without payload is not accepted. 32 bits are one
    // frame, left as zeros.
    pause.pd = 32;
    // The last AC-3 burst starts at 3072 and would run out at 6144. Pauses start at 4608, 6144 and
    // 7680, and DTS follows at 9216, so no gap reaches two AC-3 periods.
    std::vector<int32_t> p = pause.make(3);
    s.insert(s.end(), p.begin(), p.end());
    BurstStream dts;
    dts.type = 11;
    dts.period = 512;
    dts.payloadFrames = 100;
    dts.pd = 3200;
    std::vector<int32_t> t = dts.make(6);
    s.insert(s.end(), t.begin(), t.end());
    Iec61937Detector d;
    const std::vector<State> states = run(d, s, 480);
    EXPECT_EQ(states.size(), firstFrameIn(states, Iec61937Detector::kPcm, 1));
    EXPECT_EQ(11, d.dataType());
}

// With a guard the detector does not begin in kPcm, as it does in the tests above. Frames are held
// until a value that cannot be 16-bit data shows PCM, or until the guard runs out without a burst.
TEST(Iec61937Detector, AStartGuardHoldsAStreamUntilItShowsPcm) {
    BurstStream b;
    const std::vector<int32_t> bursts = b.make(3);
    struct Case {
        const char* name;
        std::vector<int32_t> samples;
        size_t pcmFrom;  // frames.size() when never PCM
        bool confirmed;
    };
    // Cut 200 frames in, the next bursts start at 1336 and 2872. The first arrives within the
    // guard of 2400 frames, and the second confirms after it without any PCM in between.
    std::vector<int32_t> midBurst(bursts.begin() + 200 * 2, bursts.end());  // payload first
    // The 0x40 sets a bit in the low byte, so frame 1 settles the matter at once; the silent frame
    // 0 does not. The 16-bit case has a zero low byte throughout and waits out all 2400 frames.
    std::vector<int32_t> pcm24(6000 * 2, sample(0x1000) | 0x40);
    pcm24[0] = pcm24[1] = 0;  // silence, then 24-bit PCM
    std::vector<int32_t> pcm16(6000 * 2, sample(0x1234));
    const std::vector<Case> cases{
            {"a stream that starts inside a burst", midBurst, midBurst.size() / 2, true},
            {"24-bit PCM", pcm24, 1, false},
            {"16-bit PCM", pcm16, 2400, false},
    };
    for (const auto& c : cases) {
        Iec61937Detector d;
        d.reset(2400);
        const std::vector<State> states = run(d, c.samples, 480);
        EXPECT_EQ(c.pcmFrom, firstFrameIn(states, Iec61937Detector::kPcm)) << c.name;
        EXPECT_EQ(c.confirmed, d.state() == Iec61937Detector::kBitstream) << c.name;
    }
}

// Signals that must never be taken for a bitstream; a bench runs them for ten minutes each.
TEST(Iec61937Detector, NeverTriggeredByPcm) {
    const size_t frames = 48000 * 20;
    // The fixed seed makes each run repeat the same noise. Both noise cases draw from this one
    // generator, so reordering them or changing the length changes their samples.
    std::mt19937 rng(7);
    struct Case {
        const char* name;
        // Takes the frame and the channel, and returns a 24-bit value sign-extended to 32 bits.
        // The noise and ramp cases get that by shifting up 8 bits and back: 0x800000 becomes
        // -8388608.
        std::function<int32_t(size_t, int)> sample24;
    };
    const std::vector<Case> cases{
            {"full-scale noise",
             [&](size_t, int) { return static_cast<int32_t>(rng() << 8) >> 8; }},
            {"16-bit noise", [&](size_t, int) { return sample(static_cast<uint16_t>(rng())); }},
            {"ramp", [](size_t i, int ch) { return static_cast<int32_t>((i * 2 + ch) << 8) >> 8; }},
            {"sine, full scale",
             [](size_t i, int) {
                 return static_cast<int32_t>(std::lround(8388607 * std::sin(i * 0.0573)));
             }},
            {"sine, 16-bit, -20 dB",
             [](size_t i, int) {
                 // 3276 is about a tenth of 16-bit full scale, hence -20 dB. Negative values wrap
                 // in the uint16_t cast, and sample() restores the sign.
                 return sample(static_cast<uint16_t>(std::lround(3276 * std::sin(i * 0.1309))));
             }},
            {"silence", [](size_t, int) { return 0; }},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> s(frames * 2);
        for (size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch) s[i * 2 + ch] = c.sample24(i, ch);
        Iec61937Detector d;
        const std::vector<State> states = run(d, s, 480);
        // Even a suspicion that later ends fails here, since it would already have held back PCM
        // frames.
        EXPECT_EQ(states.size(), firstFrameIn(states, Iec61937Detector::kSuspect)) << c.name;
    }
}

}  // namespace

// The board's IEC 61937 source and the judges of what its outputs get.

#include "tools/board/Bitstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/board/Content.h"

namespace quenvar::board {
namespace {

// Checks the generated IEC 61937 word stream and the two judges that look for it in an output.
// shapeOf turns a content description into a burst shape, from which iec61937_words gives the word
// of one frame number. Those words go to iec61937_payload_decode, to iec61937_is_bitstream_frame
// as two PCM words, or half by half into an IecBurstChecker, which keeps counts across feed calls.
// A description that does not parse fails the test but still yields a shape, since a gtest ASSERT
// cannot stand in a function that returns a value.
IecBurstShape shapeOf(const std::string& description, int64_t origin = 0) {
    SourceContent c;
    std::string why;
    EXPECT_TRUE(parse_content(description, &c, &why)) << description << ": " << why;
    c.iecOrigin = origin;
    return iec61937_shape(c);
}

// As the capture card delivers a data word and the processor's sign fill leaves it.
uint32_t pcmWord(uint16_t w) {
    // The step through int16_t keeps the sign: 0xF872 is -1934, times 256 gives 0xFFF87200, while
    // 0x4E1F has its top bit clear and gives 0x004E1F00.
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w)) * 256);
}

TEST(BoardBitstream, ContentSettingsAndTheirLimits) {
    struct Case {
        const char* text;
        bool ok;
        int type;
        uint32_t period;
        uint32_t payload;
        uint16_t pd;
    };
    // Without payload= the payload has as many bytes as the period has frames. At 4 bytes a frame
    // and two frames of preamble and header, 512 frames hold at most 510 * 4 = 2040 payload bytes,
    // and 16384 bytes would be 131072 bits, beyond a 16-bit Pd.
    const std::vector<Case> cases{
            {"iec61937", true, 1, 1536, 1536, 1536 * 8},
            {"iec61937,type=11", true, 11, 512, 512, 512 * 8},
            {"iec61937 type=1 period=1536 payload=1792", true, 1, 1536, 1792, 1792 * 8},
            {"iec61937,type=21", true, 21, 6144, 6144, 6144},      // E-AC-3 counts bytes
            {"iec61937,type=11,payload=2048", false, 0, 0, 0, 0},  // more than 512 frames hold
            {"iec61937,type=1,payload=1790", false, 0, 0, 0, 0},   // not whole frames
            {"iec61937,type=32", false, 0, 0, 0, 0},
            {"iec61937,period=8", false, 0, 0, 0, 0},
            {"iec61937,type=1,period=16384", false, 0, 0, 0, 0},  // Pd cannot count the bits
    };
    for (const auto& c : cases) {
        SourceContent content;
        std::string why;
        ASSERT_EQ(c.ok, parse_content(c.text, &content, &why)) << c.text << ": " << why;
        if (!c.ok) continue;
        EXPECT_EQ(content.kind, ContentKind::kIec61937) << c.text;
        const IecBurstShape s = iec61937_shape(content);
        EXPECT_EQ(c.type, s.type) << c.text;
        EXPECT_EQ(c.period, s.period) << c.text;
        EXPECT_EQ(c.payload, s.payloadBytes) << c.text;
        EXPECT_EQ(c.pd, s.pd()) << c.text;
    }
}

TEST(BoardBitstream, BurstsStartAtTheOriginAndTellWhereEachPayloadFrameBelongs) {
    const IecBurstShape s = shapeOf("iec61937,type=11", 1000);
    EXPECT_EQ(0u, iec61937_words(s, 999)) << "nothing before the first burst";
    for (int64_t burst = 0; burst < 3; ++burst) {
        const int64_t start = 1000 + burst * 512;
        EXPECT_EQ(0xF8724E1Fu, iec61937_words(s, start));
        EXPECT_EQ((11u << 16) | 4096u, iec61937_words(s, start + 1));
        // Type 11 carries 512 / 4 = 128 payload frames here, and each one tells both its burst and
        // its place in it.
        for (uint32_t j = 0; j < s.payloadFrames(); ++j) {
            uint32_t b, index;
            iec61937_payload_decode(iec61937_words(s, start + 2 + j), &b, &index);
            ASSERT_EQ(static_cast<uint32_t>(burst), b);
            ASSERT_EQ(j, index);
        }
        // The payload ends at start + 130, which leaves 382 zero frames before the next burst.
        for (int64_t f = start + 2 + s.payloadFrames(); f < start + 512; ++f)
            ASSERT_EQ(0u, iec61937_words(s, f)) << "the rest of the period is zero";
    }
}

TEST(BoardBitstream, APcmOutputTellsTheBitstreamFromTheRamp) {
    const IecBurstShape s = shapeOf("iec61937,type=1");
    int64_t bitstream = 0, ramp = 0;
    for (int64_t f = 0; f < 20 * 1536; ++f) {
        const uint32_t w = iec61937_words(s, f);
        // A zero word is stuffing and is kept out of the count; the last argument is the number of
        // the burst that frame f falls into.
        if (w != 0 &&
            iec61937_is_bitstream_frame(s, pcmWord(w >> 16), pcmWord(w & 0xFFFF), f / 1536))
            ++bitstream;
        if (iec61937_is_bitstream_frame(s, Board::rampOutputWord(f, 0), Board::rampOutputWord(f, 1),
                                        f / 1536))
            ++ramp;
    }
    EXPECT_EQ(20 * (2 + 384), bitstream) << "every preamble, header and payload frame";
    EXPECT_EQ(0, ramp);
    // A payload frame far from the bursts being sent is not this source's.
    const uint32_t w = iec61937_words(s, 2);
    EXPECT_FALSE(iec61937_is_bitstream_frame(s, pcmWord(w >> 16), pcmWord(w & 0xFFFF), 5000));
}

TEST(BoardBitstream, AnIecOutputCountsWholeBurstsAndAlteredOnes) {
    const IecBurstShape s = shapeOf("iec61937,type=11");
    struct Case {
        const char* name;
        std::vector<int64_t> bursts;  // which source bursts are sent, in order
        int64_t flipFrame;            // frame of the sent stream with one bit flipped, or -1
        uint64_t exact, altered, stray;
    };
    // Flipped frames are numbered along the sent stream: 512 + 50 is payload frame 48 of the
    // second burst, 512 + 1 its header, and 400 lies past the 130 used frames of the first.
    const std::vector<Case> cases{
            {"all of them", {0, 1, 2, 3}, -1, 4, 0, 0},
            {"one dropped, one repeated", {0, 2, 2, 3}, -1, 4, 0, 0},
            {"a payload bit flipped", {0, 1, 2}, 512 + 50, 2, 1, 0},
            // Its payload then lies outside any burst.
            {"a header bit flipped", {0, 1, 2}, 512 + 1, 2, 1, 128},
            {"a stuffing bit flipped", {0, 1}, 400, 2, 0, 1},
    };
    for (const auto& c : cases) {
        IecBurstChecker checker(s);
        int64_t sent = 0;
        for (int64_t b : c.bursts) {
            for (int64_t k = 0; k < 512; ++k, ++sent) {
                uint32_t w = iec61937_words(s, b * 512 + k);
                // Bit 4 falls in the low half, so a flipped header turns Pd from 4096 into 4112
                // while the type stays 11.
                if (sent == c.flipFrame) w ^= 0x10;
                checker.feed(static_cast<uint16_t>(w >> 16), static_cast<uint16_t>(w));
            }
        }
        EXPECT_EQ(c.exact, checker.exactBursts()) << c.name;
        EXPECT_EQ(c.altered, checker.alteredBursts()) << c.name;
        EXPECT_EQ(c.stray, checker.strayFrames()) << c.name;
    }
}

}  // namespace
}  // namespace quenvar::board

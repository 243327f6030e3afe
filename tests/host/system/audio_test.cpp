/*
 * Pins down the values and inline helpers of system/audio.h that host code relies on: sample and
 * frame sizes, format classes, channel masks and plain constants. The tests are mostly tables that
 * pass a value to a helper and compare the result, so a change in the header shows up as a named
 * case. One function is compiled as C and called from here, which proves that the header works in
 * both languages.
 */
#include <gtest/gtest.h>
#include <system/audio.h>

#include <string>
#include <vector>

// C linkage is needed because the definition is compiled as C; a mangled C++ name would not link.
extern "C" int system_audio_c_bytes_per_frame(void);

namespace {

TEST(SystemAudio, UsableFromC) {
    // Stereo has 2 channels and an 8.24 sample takes 4 bytes, so a frame is 2 * 4 = 8 bytes.
    EXPECT_EQ(system_audio_c_bytes_per_frame(), 8);
}

TEST(SystemAudio, BytesPerSampleFollowsTheBoardsPlatform) {
    struct Case {
        std::string name;
        audio_format_t format;
        size_t bytes;
    };
    // Sizes belong to exact format values. DSD gives 4 bytes, but DSD with sub-format bit 1 set
    // gives 0, as do compressed formats and unknown values.
    const std::vector<Case> cases{
            {"16 bit", AUDIO_FORMAT_PCM_16_BIT, 2},
            {"8 bit", AUDIO_FORMAT_PCM_8_BIT, 1},
            {"32 bit", AUDIO_FORMAT_PCM_32_BIT, 4},
            {"8.24", AUDIO_FORMAT_PCM_8_24_BIT, 4},
            {"float", AUDIO_FORMAT_PCM_FLOAT, 4},
            {"24 packed", AUDIO_FORMAT_PCM_24_BIT_PACKED, 3},
            {"IEC61937", AUDIO_FORMAT_IEC61937, 2},
            {"DSD", AUDIO_FORMAT_DSD, 4},
            {"default", AUDIO_FORMAT_DEFAULT, 0},
            {"invalid (-1)", static_cast<audio_format_t>(-1), 0},
            {"unknown PCM sub-format", static_cast<audio_format_t>(0x7), 0},
            {"MP3", AUDIO_FORMAT_MP3, 0},
            {"AAC", AUDIO_FORMAT_AAC, 0},
            {"DSD with a sub-format", static_cast<audio_format_t>(AUDIO_FORMAT_DSD | 1), 0},
            {"IEC61937 with a sub-format", static_cast<audio_format_t>(AUDIO_FORMAT_IEC61937 | 1),
             0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_bytes_per_sample(c.format), c.bytes) << "case " << c.name;
        // A frame of two channels is twice the sample size, so 3 bytes for packed 24 bit become 6,
        // and a format without a sample size stays at 0.
        EXPECT_EQ(audio_bytes_per_frame(2, c.format), 2 * c.bytes) << "case " << c.name;
    }
}

TEST(SystemAudio, FormatValues) {
    EXPECT_EQ(AUDIO_FORMAT_PCM_16_BIT, 1u);
    EXPECT_EQ(AUDIO_FORMAT_PCM_8_BIT, 2u);
    EXPECT_EQ(AUDIO_FORMAT_PCM_32_BIT, 3u);
    EXPECT_EQ(AUDIO_FORMAT_PCM_8_24_BIT, 4u);
    EXPECT_EQ(AUDIO_FORMAT_PCM_FLOAT, 5u);
    EXPECT_EQ(AUDIO_FORMAT_PCM_24_BIT_PACKED, 6u);
    // The main format sits in the top byte and the sub-format in the bits below. PCM has main
    // format 0, which is why its values are the small numbers above.
    EXPECT_EQ(AUDIO_FORMAT_IEC61937, 0x0D000000u);
    EXPECT_EQ(AUDIO_FORMAT_DSD, 0x1A000000u);
    EXPECT_EQ(AUDIO_FORMAT_INVALID, 0xFFFFFFFFu);
}

TEST(SystemAudio, FormatClassification) {
    struct Case {
        std::string name;
        audio_format_t format;
        bool linearPcm;
        bool proportional;
        bool valid;
    };
    // Classification looks at the main format, validity at the whole value. Thus 0x7 still counts
    // as linear PCM, because its top byte is 0, but it is not a valid format. IEC61937 is not
    // linear PCM, yet its frames are proportional to its bytes.
    const std::vector<Case> cases{
            {"8.24", AUDIO_FORMAT_PCM_8_24_BIT, true, true, true},
            {"16 bit", AUDIO_FORMAT_PCM_16_BIT, true, true, true},
            {"24 packed", AUDIO_FORMAT_PCM_24_BIT_PACKED, true, true, true},
            {"default", AUDIO_FORMAT_DEFAULT, true, true, false},
            {"unknown PCM sub-format", static_cast<audio_format_t>(0x7), true, true, false},
            {"IEC61937", AUDIO_FORMAT_IEC61937, false, true, true},
            {"DSD", AUDIO_FORMAT_DSD, false, false, true},
            {"MP3", AUDIO_FORMAT_MP3, false, false, true},
            {"invalid", AUDIO_FORMAT_INVALID, false, false, false},
            {"unknown family", static_cast<audio_format_t>(0x7F000000), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_is_linear_pcm(c.format), c.linearPcm) << "case " << c.name;
        EXPECT_EQ(audio_has_proportional_frames(c.format), c.proportional) << "case " << c.name;
        EXPECT_EQ(audio_is_valid_format(c.format), c.valid) << "case " << c.name;
    }
}

TEST(SystemAudio, OutMaskFromCount) {
    struct Case {
        uint32_t count;
        audio_channel_mask_t mask;
    };
    // Each mask has as many bits set as there are channels, but the bits are not simply filled
    // from the bottom: 3 channels give 0xB, which is 0x3 plus 0x8, and 4 give 0x33, which is 0x3
    // plus 0x30. Counts above 8 are invalid, while 0 gives the empty mask.
    const std::vector<Case> cases{
            {0, AUDIO_CHANNEL_NONE},
            {1, 0x1},
            {2, 0x3},
            {3, 0xB},
            {4, 0x33},
            {5, 0x37},
            {6, 0x3F},
            {7, 0x13F},
            {8, 0x63F},
            {9, AUDIO_CHANNEL_INVALID},
            {30, AUDIO_CHANNEL_INVALID},
            {0xFFFFFFFFu, AUDIO_CHANNEL_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_channel_out_mask_from_count(c.count), c.mask) << "case " << c.count;
        // Only counts from 1 to 8 have a usable mask, so only these can be converted back to the
        // same count.
        if (c.count >= 1 && c.count <= 8) {
            EXPECT_EQ(audio_channel_count_from_out_mask(c.mask), c.count) << "case " << c.count;
            EXPECT_TRUE(audio_is_output_channel(c.mask)) << "case " << c.count;
        }
    }
    EXPECT_EQ(AUDIO_CHANNEL_OUT_STEREO, 0x3u);
    EXPECT_EQ(AUDIO_CHANNEL_OUT_MONO, 0x1u);
    EXPECT_EQ(AUDIO_CHANNEL_IN_MONO, 0x10u);
    EXPECT_EQ(AUDIO_CHANNEL_IN_STEREO, 0xCu);
    EXPECT_EQ(AUDIO_CHANNEL_INVALID, 0xC0000000u);
}

TEST(SystemAudio, OutputChannelValidityAndCount) {
    struct Case {
        std::string name;
        audio_channel_mask_t mask;
        bool output;
        uint32_t count;
    };
    // The top two bits choose the representation. For 0x80000007 they are binary 10, an index
    // mask, and the lower bits hold 3 channels. For 0x40000003 they are 01, which is not accepted,
    // so the count is 0 in spite of the two bits set. For 0x40003 the stray bit makes the mask
    // invalid, while the count ignores it and gives 2.
    const std::vector<Case> cases{
            {"none", AUDIO_CHANNEL_NONE, false, 0},
            {"invalid", AUDIO_CHANNEL_INVALID, false, 0},
            {"bit outside the output set", 0x40000u, false, 0},
            {"stereo plus a bit outside the set", 0x40003u, false, 2},
            {"top back right", AUDIO_CHANNEL_OUT_TOP_BACK_RIGHT, true, 1},
            {"index mask of 3", 0x80000007u, true, 3},
            {"empty index mask", 0x80000000u, false, 0},
            {"representation 1", 0x40000003u, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio_is_output_channel(c.mask), c.output) << "case " << c.name;
        EXPECT_EQ(audio_channel_count_from_out_mask(c.mask), c.count) << "case " << c.name;
    }
}

TEST(SystemAudio, OtherPlatformConstants) {
    EXPECT_EQ(AUDIO_STREAM_DEFAULT, -1);
    EXPECT_EQ(AUDIO_STREAM_MUSIC, 3);
    EXPECT_EQ(AUDIO_STREAM_PUBLIC_CNT, 12);
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_NONE, 0);
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_DIRECT, 1);
    EXPECT_EQ(AUDIO_SESSION_ALLOCATE, 0);
    EXPECT_EQ(AUDIO_SESSION_OUTPUT_MIX, 0);
    EXPECT_EQ(AUDIO_UNIQUE_ID_ALLOCATE, 0);
    EXPECT_EQ(AUDIO_UNIQUE_ID_USE_SESSION, 1);
    EXPECT_EQ(AUDIO_UNIQUE_ID_USE_MASK, 7);
    // The use is kept in the low three bits: 17 & 7 = 1.
    EXPECT_EQ(audio_unique_id_get_use(17), AUDIO_UNIQUE_ID_USE_SESSION);
    EXPECT_EQ(AUDIO_PORT_HANDLE_NONE, 0);
    // uid_t is unsigned, so the cast turns -1 into its largest value.
    EXPECT_EQ(AUDIO_UID_INVALID, static_cast<uid_t>(-1));
}

}  // namespace

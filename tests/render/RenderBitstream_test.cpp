// The renderer's bitstream handling on single frames: what the PCM sink gets, what a pass-through
// output gets, and the lines it logs.

#include "render/RenderBitstream.h"

#include <gtest/gtest.h>
#include <system/audio.h>
#include <testing/LogCapture.h>
#include <utils/Errors.h>

#include <cstring>
#include <vector>

#include "frames/DataFrame.h"
#include "frames/DataFrameUtils.h"
#include "platform/settings.h"
#include "platform/stage_stats.h"

namespace {

using quenvar::testing::LogCapture;

constexpr char kTag[] = "TevCastRenderer";

// Puts a 16-bit word into the upper 16 bits of a 24-bit sample and keeps the sign: 0xF872 is -1934
// as int16_t, so the sample is -495104. Multiplying avoids left-shifting a negative value. The
// tests get the word back with >> 8 and a cast to uint16_t.
int32_t sample(uint16_t word) {
    return static_cast<int32_t>(static_cast<int16_t>(word)) * 256;
}

// What the pass-through output was opened with and given.
struct PassThroughRecord {
    int opens = 0, closes = 0;
    int rate = 0, format = 0, channels = 0;
    // What open() returns. A test that wants a failure sets it before the first filter() call,
    // since the output is opened from there.
    int openStatus = 0;
    std::vector<int16_t> words;
};
// Global because the tests never see the RecordingOut that the factory makes. The counts and words
// can still be read after that object is gone.
PassThroughRecord gRecord;

class RecordingOut : public AudioOut {
  public:
    int open(int sampleRate, int format, int channels) override {
        ++gRecord.opens;
        gRecord.rate = sampleRate;
        gRecord.format = format;
        gRecord.channels = channels;
        return gRecord.openStatus;
    }
    void close() override { ++gRecord.closes; }
    // Takes 16-bit words, not the 32-bit samples of the PCM path, and reports every byte as
    // written, so short writes are not exercised.
    ssize_t write(const void* buffer, size_t bytes) override {
        const auto* w = static_cast<const int16_t*>(buffer);
        gRecord.words.insert(gRecord.words.end(), w, w + bytes / 2);
        return static_cast<ssize_t>(bytes);
    }
};

class RenderBitstreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The record outlives each test, so counts and an openStatus left by the previous one must
        // go first.
        gRecord = PassThroughRecord();
        // A process-wide setting that the tests overwrite; TearDown puts it back so that test
        // order does not matter.
        mSavedPassThrough = bitstream_passthrough;
        RenderBitstream::setPassThroughFactoryForTest(
                []() -> AudioOut* { return new RecordingOut; });
    }
    void TearDown() override {
        RenderBitstream::setPassThroughFactoryForTest(nullptr);
        bitstream_passthrough = mSavedPassThrough;
    }

    // AC-3-like bursts every 1536 frames from frame `first` on, 24-bit PCM (odd low bits) before.
    static std::vector<int32_t> stream(size_t frames, size_t first) {
        std::vector<int32_t> s(frames * 2);
        for (size_t f = 0; f < frames; ++f) {
            for (int ch = 0; ch < 2; ++ch) {
                if (f < first) {
                    // Counts up by one per sample, so a shifted, swapped or truncated sample shows
                    // in an exact comparison.
                    s[f * 2 + ch] = static_cast<int32_t>(0x123401 + f * 2 + ch);
                    continue;
                }
                const size_t k = (f - first) % 1536;
                uint16_t w = 0;
                // The two IEC 61937 sync words, left then right. They share one stereo frame; the
                // type and length words follow in the next.
                if (k == 0) w = ch ? 0x4E1F : 0xF872;
                // Type 1 is AC-3. The length is in bits: 3200 / 16 = 200 words, which fill the 100
                // stereo frames from k = 2 to 101. The rest of the 1536 stays zero.
                if (k == 1) w = ch ? 3200 : 1;
                if (k >= 2 && k < 102) w = static_cast<uint16_t>(f * 7 + ch * 3 + 1);
                s[f * 2 + ch] = sample(w);
            }
        }
        return s;
    }

    // Runs the stream through in 480-frame frames; returns what stays for the PCM sink (frames
    // that went to the pass-through output whole are left out) and how many went there whole.
    std::vector<int32_t> filter(const std::vector<int32_t>& s, int* consumed) {
        std::vector<int32_t> out;
        *consumed = 0;
        // 960 samples are 480 stereo frames. The stream's length must be a multiple of that, or
        // the last pass would read beyond its end.
        for (size_t at = 0; at < s.size(); at += 960) {
            DataFrame* f = DataFrameUtils::AllocateDataFrame(
                    DATA_FRAME_TYPE_AUDIO,
                    reinterpret_cast<unsigned char*>(const_cast<int32_t*>(&s[at])), 960 * 4);
            if (mBitstream.filter(f, 48000, AUDIO_FORMAT_PCM_8_24_BIT, 2, &mStats)) {
                ++*consumed;
            } else {
                // Read back from the frame after the call, because muting happens in the frame's
                // own data.
                const auto* p = reinterpret_cast<const int32_t*>(f->data);
                out.insert(out.end(), p, p + 960);
            }
            // The frame is freed here in both cases: filter() does not take ownership even when it
            // returns true.
            DataFrameUtils::FreeDataFrame(f);
        }
        return out;
    }

    int mSavedPassThrough = 0;
    android::RendererStats mStats;
    RenderBitstream mBitstream;
    LogCapture mLog;
};

TEST_F(RenderBitstreamTest, MutesExactlyTheBitstreamFramesOfAFrameThatIsPartlyPcm) {
    bitstream_passthrough = 0;
    // Frame 1640. The fourth frame covers 1440 to 1919, so 200 of its frames must survive and 280
    // must be zeroed.
    const size_t first = 480 * 3 + 200;  // inside the fourth frame
    const std::vector<int32_t> in = stream(480 * 20, first);
    int consumed = 0;
    const std::vector<int32_t> out = filter(in, &consumed);
    ASSERT_EQ(in.size(), out.size());
    EXPECT_EQ(0, consumed) << "muted audio still paces the PCM sink";
    for (size_t i = 0; i < first * 2; ++i) ASSERT_EQ(in[i], out[i]) << "PCM before, sample " << i;
    // Silence starts at the very first preamble, not at the burst that confirms it.
    for (size_t i = first * 2; i < out.size(); ++i) ASSERT_EQ(0, out[i]) << "sample " << i;
    // The stream holds six bursts, yet the state is logged once.
    EXPECT_EQ(1u, mLog.count(kTag,
                             "input carries a compressed bitstream (IEC 61937, AC-3): "
                             "muted\n"));
    EXPECT_EQ(0, gRecord.opens);
    EXPECT_EQ(2, mStats.bitstreamType.get());
    EXPECT_EQ(0, mStats.bitstreamPassThrough.get());
}

TEST_F(RenderBitstreamTest, PassesTheConfirmedBitstreamsWordsThroughExactly) {
    bitstream_passthrough = 1;
    const size_t first = 100;
    const std::vector<int32_t> in = stream(480 * 20, first);
    int consumed = 0;
    const std::vector<int32_t> out = filter(in, &consumed);
    EXPECT_EQ(1, gRecord.opens);
    EXPECT_EQ(48000, gRecord.rate);
    EXPECT_EQ(static_cast<int>(AUDIO_FORMAT_IEC61937), gRecord.format);
    EXPECT_EQ(2, gRecord.channels);
    // From the confirming burst on, every word as it came; the first burst was only held.
    const size_t from = first + 1536;
    ASSERT_EQ((in.size() / 2 - from) * 2, gRecord.words.size());
    for (size_t i = 0; i < gRecord.words.size(); ++i)
        ASSERT_EQ(static_cast<uint16_t>(in[from * 2 + i] >> 8),
                  static_cast<uint16_t>(gRecord.words[i]))
                << "word " << i;
    // The 16 frames from 1920 on hold nothing but bitstream. They are missing from `out`, which is
    // therefore shorter than `in`.
    EXPECT_GT(consumed, 10) << "frames of bitstream alone do not reach the PCM sink";
    for (int32_t v : std::vector<int32_t>(out.begin() + first * 2, out.end())) ASSERT_EQ(0, v);
    EXPECT_EQ(1u, mLog.countContaining(kTag, "AC-3): passed through\n"));
    EXPECT_EQ(1, mStats.bitstreamPassThrough.get());
    mBitstream.stop();
    EXPECT_EQ(1, gRecord.closes);
}

TEST_F(RenderBitstreamTest, AConfirmingPreambleInAPeriodsLastFramePassesWithItsBurst) {
    bitstream_passthrough = 1;
    // Gives 383, so the second burst starts at 1919. Its sync words end one 480-frame block and
    // its type and length words open the next, so the preamble has to be recognised across two
    // filter() calls.
    const size_t first = 4 * 480 - 1 - 1536;  // the second burst starts in frame 4's last frame
    const std::vector<int32_t> in = stream(480 * 12, first);
    int consumed = 0;
    filter(in, &consumed);
    const size_t from = first + 1536;
    ASSERT_EQ((in.size() / 2 - from) * 2, gRecord.words.size());
    // The cast is needed because this word is negative as int16_t; 0x4E1F below fits without one.
    EXPECT_EQ(static_cast<int16_t>(0xF872), gRecord.words[0]);
    EXPECT_EQ(0x4E1F, gRecord.words[1]);
    for (size_t i = 0; i < gRecord.words.size(); ++i)
        ASSERT_EQ(static_cast<uint16_t>(in[from * 2 + i] >> 8),
                  static_cast<uint16_t>(gRecord.words[i]))
                << "word " << i;
}

TEST_F(RenderBitstreamTest, APassThroughOutputThatFailsToOpenMutesWithOneErrorLine) {
    bitstream_passthrough = 1;
    gRecord.openStatus = android::NO_INIT;
    int consumed = 0;
    const std::vector<int32_t> out = filter(stream(480 * 20, 0), &consumed);
    EXPECT_EQ(0, consumed);
    for (int32_t v : out) ASSERT_EQ(0, v);
    // Seven bursts arrive, but the failed open is not retried for each of them.
    EXPECT_EQ(1, gRecord.opens);
    // Matches the prefix shared by all outcomes, so a second line with another ending would be
    // caught too.
    EXPECT_EQ(1u, mLog.countContaining(kTag, "input carries a compressed bitstream"));
    // The -19 is NO_INIT as set above, and 6 is Android's error priority.
    EXPECT_EQ(1u, mLog.count(kTag,
                             "input carries a compressed bitstream (IEC 61937, AC-3): no "
                             "pass-through output (-19), muted\n",
                             6));
}

TEST_F(RenderBitstreamTest, PcmPlaysAgainAfterTheBitstreamWithOneLine) {
    bitstream_passthrough = 0;
    std::vector<int32_t> in = stream(480 * 10, 0);
    std::vector<int32_t> pcm(480 * 20 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int32_t>(0x20001 + i);
    in.insert(in.end(), pcm.begin(), pcm.end());
    int consumed = 0;
    const std::vector<int32_t> out = filter(in, &consumed);
    // The last burst is at 3 * 1536; PCM is back twice AC-3's period after it.
    const size_t back = 3 * 1536 + 2 * 1536;
    for (size_t i = back * 2; i < out.size(); ++i) ASSERT_EQ(in[i], out[i]) << "sample " << i;
    for (size_t i = 0; i < back * 2; ++i) ASSERT_EQ(0, out[i]) << "sample " << i;
    EXPECT_EQ(1u, mLog.count(kTag, "input carries PCM again: playing\n"));
    EXPECT_EQ(0, mStats.bitstreamType.get());
}

TEST_F(RenderBitstreamTest, OtherFormatsAreLeftAlone) {
    // Holds three bursts, enough to be confirmed if the filter looked at them, so false below
    // comes from the format or channel count alone.
    const std::vector<int32_t> in = stream(480 * 8, 0);
    DataFrame* f = DataFrameUtils::AllocateDataFrame(
            DATA_FRAME_TYPE_AUDIO,
            reinterpret_cast<unsigned char*>(const_cast<int32_t*>(in.data())),
            static_cast<unsigned>(in.size() * 4));
    EXPECT_FALSE(mBitstream.filter(f, 48000, AUDIO_FORMAT_PCM_32_BIT, 2, &mStats));
    EXPECT_FALSE(mBitstream.filter(f, 48000, AUDIO_FORMAT_PCM_8_24_BIT, 6, &mStats));
    // Returning false is not enough, as a muted frame returns false as well; the bytes must be
    // unchanged.
    EXPECT_EQ(0, memcmp(f->data, in.data(), in.size() * 4));
    DataFrameUtils::FreeDataFrame(f);
}

}  // namespace

/*
 * Checks the two ways of making a DataFrame, from bytes and from stream parameters, and its
 * release through FreeDataFrame. Each test allocates a frame, inspects its public fields and hands
 * it back, since the caller owns what it receives. Allocation failures and a free observer are
 * injected through the frames_test_* hooks, whose state lasts beyond a single call, so the fixture
 * resets them around each test. The static assertions pin down the record's layout and type values
 * at compile time.
 */
#include "frames/DataFrameUtils.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <cstring>
#include <vector>

#include "frames/alloc_hooks.h"

namespace {

// Field order and widths are part of the frame's contract.
static_assert(sizeof(data_frame_type_e) == 4);
// The numeric values are fixed too, so reordering the enumerators breaks the build here.
static_assert(DATA_FRAME_TYPE_AUDIO == 0 && DATA_FRAME_TYPE_FORMAT == 1);
static_assert(offsetof(DataFrame, type) < offsetof(DataFrame, data));
static_assert(offsetof(DataFrame, data) < offsetof(DataFrame, size));
static_assert(offsetof(DataFrame, size) < offsetof(DataFrame, format));
static_assert(offsetof(DataFrame, format) < offsetof(DataFrame, sampleRate));
static_assert(offsetof(DataFrame, sampleRate) < offsetof(DataFrame, channels));
static_assert(sizeof(DataFrame::size) == 4 && sizeof(DataFrame::format) == 4);

// Addresses reported by the free observer. It sits at namespace scope because the observer lambdas
// capture nothing, and it outlives a single test, so SetUp has to clear it.
std::vector<const DataFrame*> gFreed;

class DataFrameUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        frames_test_reset();
        gFreed.clear();
    }
    void TearDown() override { frames_test_reset(); }
};

// A frame made from bytes carries no stream description, which is shown by -1 in all three fields.
// EXPECT is used so that one wrong field doesn't hide the others.
void expectNoStream(const DataFrame* f, const char* name) {
    EXPECT_EQ(f->format, -1) << "case " << name;
    EXPECT_EQ(f->sampleRate, -1) << "case " << name;
    EXPECT_EQ(f->channels, -1) << "case " << name;
}

TEST_F(DataFrameUtilsTest, FrameFromBytesCopiesThem) {
    std::vector<unsigned char> bytes(3840);
    // The values go 1, 8, 15 and wrap modulo 256, repeating only after 256 bytes, so a buffer that
    // is shifted, cut short or left at zero doesn't match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    // A second copy is needed because bytes is overwritten before the comparison.
    const std::vector<unsigned char> original = bytes;

    DataFrame* f = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(), 3840);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, DATA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(f->size, 3840u);
    ASSERT_NE(f->data, nullptr);
    EXPECT_NE(f->data, bytes.data()) << "the frame has its own buffer";
    expectNoStream(f, "3840 bytes");

    // The caller reuses its buffer at once.
    std::memset(bytes.data(), 0xEE, bytes.size());
    EXPECT_EQ(std::memcmp(f->data, original.data(), original.size()), 0);
    DataFrameUtils::FreeDataFrame(f);
}

TEST_F(DataFrameUtilsTest, SizesAndPointers) {
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // hasBuffer false means that data must be null and size 0. zeroFilled matters only when there
    // is a buffer, and separates zeros from a copy of bytes.
    struct Case {
        const char* name;
        data_frame_type_e type;
        unsigned char* data;
        unsigned int size;
        bool hasBuffer;
        bool zeroFilled;
    };
    // Size decides whether a buffer exists, and the pointer decides what fills it: size 0 gives
    // none even when bytes are passed, while null with size 8 gives eight zeros. The type plays no
    // part in this, so 7, which is neither AUDIO nor FORMAT, is stored as it is.
    const std::vector<Case> cases{
            {"size 0 with bytes is the empty audio frame", DATA_FRAME_TYPE_AUDIO, bytes, 0, false,
             false},
            {"size 0 without bytes", DATA_FRAME_TYPE_AUDIO, nullptr, 0, false, false},
            {"null bytes give zeros", DATA_FRAME_TYPE_AUDIO, nullptr, 8, true, true},
            {"one byte", DATA_FRAME_TYPE_AUDIO, bytes, 1, true, false},
            {"other type kept", static_cast<data_frame_type_e>(7), bytes, 8, true, false},
            {"format type from bytes", DATA_FRAME_TYPE_FORMAT, bytes, 0, false, false},
    };
    for (const auto& c : cases) {
        DataFrame* f = DataFrameUtils::AllocateDataFrame(c.type, c.data, c.size);
        ASSERT_NE(f, nullptr) << "case " << c.name;
        EXPECT_EQ(f->type, c.type) << "case " << c.name;
        expectNoStream(f, c.name);
        if (!c.hasBuffer) {
            EXPECT_EQ(f->data, nullptr) << "case " << c.name;
            EXPECT_EQ(f->size, 0u) << "case " << c.name;
        } else {
            ASSERT_NE(f->data, nullptr) << "case " << c.name;
            EXPECT_EQ(f->size, c.size) << "case " << c.name;
            // No row has a size above 8, the length of bytes, so the index stays inside both
            // arrays.
            for (unsigned i = 0; i < c.size; ++i) {
                EXPECT_EQ(f->data[i], c.zeroFilled ? 0 : bytes[i])
                        << "case " << c.name << " @" << i;
            }
        }
        DataFrameUtils::FreeDataFrame(f);
    }
}

TEST_F(DataFrameUtilsTest, DescriptionFrame) {
    // Four arguments select the overload that describes a stream: format, sample rate and
    // channels, with no payload.
    DataFrame* f = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, DATA_FRAME_TYPE_FORMAT);
    EXPECT_EQ(f->data, nullptr);
    EXPECT_EQ(f->size, 0u);
    EXPECT_EQ(f->format, 4);
    EXPECT_EQ(f->sampleRate, 48000);
    EXPECT_EQ(f->channels, 2);
    DataFrameUtils::FreeDataFrame(f);  // only the record; ASan flags anything else
}

TEST_F(DataFrameUtilsTest, DescriptionFrameKeepsArgumentsAsGiven) {
    // Neither the values nor the type are checked or corrected: a rate of 0 stays 0, and an AUDIO
    // frame may come from this overload.
    DataFrame* f = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, -1, 0, 8);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, DATA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(f->format, -1);
    EXPECT_EQ(f->sampleRate, 0);
    EXPECT_EQ(f->channels, 8);
    EXPECT_EQ(f->data, nullptr);
    DataFrameUtils::FreeDataFrame(f);
}

TEST_F(DataFrameUtilsTest, FreeNullDoesNothing) {
    // The observer is installed before the call, so a null passed on to it would show up as an
    // entry in gFreed.
    frames_test_set_free_observer([](const DataFrame* f) { gFreed.push_back(f); });
    DataFrameUtils::FreeDataFrame(nullptr);
    EXPECT_TRUE(gFreed.empty());
}

TEST_F(DataFrameUtilsTest, FreeReleasesEveryKind) {
    frames_test_set_free_observer([](const DataFrame* f) { gFreed.push_back(f); });
    unsigned char bytes[16] = {};
    // One frame of each shape: a record with a buffer, a record from bytes of size 0, and a record
    // with stream parameters.
    std::vector<DataFrame*> frames{
            DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, 16),
            DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, 0),
            DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 44100, 2),
    };
    for (DataFrame* f : frames) {
        ASSERT_NE(f, nullptr);
        DataFrameUtils::FreeDataFrame(f);
    }
    // Compares addresses only, as the frames themselves are gone. Equality of the vectors demands
    // one report per frame, in the order of release.
    EXPECT_EQ(gFreed, (std::vector<const DataFrame*>(frames.begin(), frames.end())));
}

TEST_F(DataFrameUtilsTest, NoMemoryGivesNullAndNoPartFrame) {
    unsigned char bytes[64] = {};
    // description chooses the overload. size is read only for byte frames, so the 0 in the
    // description row has no effect.
    struct Case {
        const char* name;
        frames_alloc_kind_e failing;
        bool description;
        unsigned int size;
    };
    const std::vector<Case> cases{
            {"record of a byte frame", FRAMES_ALLOC_RECORD, false, 64},
            {"buffer of a byte frame", FRAMES_ALLOC_BUFFER, false, 64},  // record released
            {"record of an empty frame", FRAMES_ALLOC_RECORD, false, 0},
            {"record of a description frame", FRAMES_ALLOC_RECORD, true, 0},
    };
    for (const auto& c : cases) {
        // Armed anew for each row: one failure, of the given kind. In the buffer row the record
        // has already been obtained when the failure strikes, so it must be given back before null
        // is returned.
        frames_test_fail_next_allocations(c.failing, 1);
        DataFrame* f =
                c.description
                        ? DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2)
                        : DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, c.size);
        EXPECT_EQ(f, nullptr) << "case " << c.name;
        // With f null as expected this is a no-op; it releases the frame if the expectation above
        // failed.
        DataFrameUtils::FreeDataFrame(f);
        // The failure was used up; the next frame is made.
        DataFrame* g = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, 64);
        EXPECT_NE(g, nullptr) << "case " << c.name;
        DataFrameUtils::FreeDataFrame(g);
    }
}

TEST_F(DataFrameUtilsTest, EmptyFrameNeedsNoBuffer) {
    // The armed failure serves as a probe: it hits the first buffer request, so it must survive
    // the making of an empty frame and then defeat the 4-byte one.
    frames_test_fail_next_allocations(FRAMES_ALLOC_BUFFER, 1);
    unsigned char bytes[4] = {};
    DataFrame* f = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, 0);
    ASSERT_NE(f, nullptr) << "a frame of 0 bytes obtains no buffer";
    DataFrameUtils::FreeDataFrame(f);
    EXPECT_EQ(DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes, 4), nullptr)
            << "the pending buffer failure was still there";
}

}  // namespace

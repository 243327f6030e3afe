/*
 * Exercises a processor that takes frames from an input queue, converts audio to the output format
 * and passes the frames to an output queue, one frame per tick. The first fixture runs the
 * processor without a looper: tests deliver messages or call single steps through the peer, so
 * each outcome is fixed. The second fixture gives it a real looper thread and uses a delayed
 * barrier message to know when all due ticks have run. Two global logs, one of posted ticks and
 * one of released frames, are filled by hooks and read under locks; they must be empty before a
 * test compares them exactly.
 */
#include "process/TevCastProcessor.h"

#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <system/audio.h>
#include <testing/timing.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "frames/DataFrameQueue.h"
#include "frames/DataFrameUtils.h"
#include "frames/alloc_hooks.h"

namespace android {

// Drives the processor's looper-thread side directly, on the test thread. Only for a processor
// without a running looper.
struct TevCastProcessorPeer {
    static void onStart(TevCastProcessor& p) { p.onStart(); }
    // Returns the delay in microseconds until the next tick: 0 to go on at once, 500 when the
    // output has no room, 1000 after a failed allocation, or the waitForInput() value when there
    // is nothing to take.
    static int64_t step(TevCastProcessor& p) { return p.processOneFrame(); }
    static void deliver(TevCastProcessor& p, const sp<AMessage>& msg) { p.onMessageReceived(msg); }
    // The message carries no fields, so a test that needs a certain generation must set it. It
    // goes to deliver() directly and never passes through a looper.
    static sp<AMessage> message(TevCastProcessor& p, uint32_t what) {
        return new AMessage(what, &p);
    }
    static uint32_t whatStart() { return TevCastProcessor::kWhatStart; }
    static uint32_t whatStop() { return TevCastProcessor::kWhatStop; }
    static uint32_t whatProcess() { return TevCastProcessor::kWhatProcess; }
    // A step result that means "post no tick": the chain then sleeps until the input queue gets
    // its next frame.
    static int64_t waitForInput() { return TevCastProcessor::kWaitForInput; }

    // Sets the two formats without a format frame. Format frames make the output 8.24, so the
    // narrowing cases can only be reached this way. Sample rates and channel counts keep their
    // values.
    static void setFormats(TevCastProcessor& p, int32_t in, int32_t out) {
        p.mInFormat = in;
        p.mOutFormat = out;
    }
    // A copy of the processor's state. Apart from the generation and the phono flag, the fields
    // are read without synchronisation, so take it only while no looper thread can change them.
    struct Fields {
        bool started;
        int32_t generation;
        int32_t inFormat, inSampleRate, inChannels;
        int32_t outFormat, outSampleRate, outChannels;
        bool isPhono;
    };
    static Fields fields(const TevCastProcessor& p) {
        // The values are matched to Fields by position. Several neighbours share the type int32_t,
        // so a changed order here or in the struct would still compile and would swap values
        // silently.
        return {p.mStarted,   p.mGeneration.load(), p.mInFormat,    p.mInSampleRate,  p.mInChannels,
                p.mOutFormat, p.mOutSampleRate,     p.mOutChannels, p.mIsPhono.load()};
    }
    static bool fieldsInOrder(const TevCastProcessor& p) {
        const void* order[] = {&p.mInputQueue, &p.mOutputQueue, &p.mNotify,        &p.mLooper,
                               &p.mStarted,    &p.mGeneration,  &p.mInFormat,      &p.mInSampleRate,
                               &p.mInChannels, &p.mOutFormat,   &p.mOutSampleRate, &p.mOutChannels,
                               &p.mIsPhono};
        // Compares each member's address with the one before it. A member moved out of this order
        // fails the check; a new member declared between two listed ones does not.
        for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
            if (static_cast<const char*>(order[i - 1]) >= static_cast<const char*>(order[i])) {
                return false;
            }
        }
        return true;
    }
};

namespace {

using Peer = TevCastProcessorPeer;
using namespace std::chrono_literals;
using quenvar::testing::waitUntil;

// Bounds wide enough that the fixture's own queues stay writable in these tests. Tests about a
// full output build a smaller queue themselves.
constexpr unsigned long kMaxFrames = 65536;
constexpr unsigned long kMaxBytes = 10485760;

// Every processing tick the processor posts, in order, from whichever thread posts it.
struct Post {
    // The generation the tick was posted with. stop() raises the processor's own count, so a tick
    // with an older number can be told apart.
    int32_t generation;
    int64_t delayUs;
};
// Needed because the looper thread appends posts while the test thread reads or clears them.
std::mutex gPostsLock;
std::vector<Post> gPosts;
void recordPost(int32_t generation, int64_t delayUs) {
    std::lock_guard<std::mutex> l(gPostsLock);
    gPosts.push_back({generation, delayUs});
}
// Returns a copy, so a caller can loop over it without the lock while a running chain goes on
// posting.
std::vector<Post> posts() {
    std::lock_guard<std::mutex> l(gPostsLock);
    return gPosts;
}
void clearPosts() {
    std::lock_guard<std::mutex> l(gPostsLock);
    gPosts.clear();
}

// Every frame released through FreeDataFrame.
std::mutex gFreedLock;
// Addresses only, for comparing identity. The frames may already be gone, so these pointers must
// not be dereferenced.
std::vector<const DataFrame*> gFreed;
void recordFree(const DataFrame* f) {
    std::lock_guard<std::mutex> l(gFreedLock);
    gFreed.push_back(f);
}
std::vector<const DataFrame*> freed() {
    std::lock_guard<std::mutex> l(gFreedLock);
    return gFreed;
}

// A frame without a buffer gives an empty vector, whatever its size field says.
std::vector<unsigned char> bytesOf(const DataFrame* f) {
    if (f->data == nullptr) return {};
    return std::vector<unsigned char>(f->data, f->data + f->size);
}

// Lays the samples out in the host's byte order. The byte lists that the tests write by hand are
// little-endian, so both forms agree only on a little-endian host.
template <typename T>
std::vector<unsigned char> pack(const std::vector<T>& samples) {
    std::vector<unsigned char> bytes(samples.size() * sizeof(T));
    if (!bytes.empty()) memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// The vector is destroyed on return, so the tests rely on the frame holding its own copy of the
// bytes. An empty vector makes the zero-size frame used for a stream break.
DataFrame* audioFrame(std::vector<unsigned char> bytes) {
    return DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(),
                                             static_cast<unsigned int>(bytes.size()));
}

DataFrame* formatFrame(int format, int sampleRate, int channels) {
    return DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, format, sampleRate, channels);
}

// A failed dequeue is recorded but does not end the test, and the result can then be null. Tests
// that read the frame's contents therefore assert on the pointer first.
DataFrame* take(DataFrameQueue& q) {
    DataFrame* f = nullptr;
    EXPECT_EQ(q.dequeue(&f), 0);
    return f;
}

// Frees what a test took out of a queue.
struct FrameGuard {
    DataFrame* f;
    explicit FrameGuard(DataFrame* frame) : f(frame) {}
    // Also runs when an ASSERT leaves the test early. The release reaches the free observer if one
    // is still installed, so tests that count the processor's releases detach the observer before
    // their guards go out of scope.
    ~FrameGuard() { DataFrameUtils::FreeDataFrame(f); }
    // A copy would free the same frame a second time.
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;
};

class TevCastProcessorTest : public ::testing::Test {
  protected:
    // The logs are emptied before the post observer goes in, so each test starts from zero. The
    // free observer is not installed here; tests set it themselves around the steps they watch.
    void SetUp() override {
        frames_test_reset();
        clearPosts();
        {
            std::lock_guard<std::mutex> l(gFreedLock);
            gFreed.clear();
        }
        TevCastProcessor::setPostObserverForTest(recordPost);
    }
    void TearDown() override {
        TevCastProcessor::setPostObserverForTest(nullptr);
        frames_test_reset();
    }

    // A processor without a looper, started, with the start tick already accounted for.
    sp<TevCastProcessor> makeStarted(DataFrameQueue* out = nullptr) {
        // Without a looper the tick posted by onStart() is recorded but never delivered, so
        // nothing runs until the test calls step(). Passing no queue selects mOut.
        sp<TevCastProcessor> p = new TevCastProcessor(&mIn, out ? out : &mOut, new AMessage());
        Peer::onStart(*p);
        clearPosts();
        return p;
    }

    // Runs one step with a frame in the input queue; returns the step's delay.
    int64_t stepWith(TevCastProcessor& p, DataFrame* frame) {
        // The step takes the oldest waiting frame, which is this one only if the input queue was
        // empty before.
        EXPECT_EQ(mIn.enqueue(frame), 0);
        return Peer::step(p);
    }

    // Queues must outlive the processors that use them.
    DataFrameQueue mIn{"input", kMaxFrames, kMaxBytes};
    DataFrameQueue mOut{"output", kMaxFrames, kMaxBytes};
};

// -1 stands for a stream property that is not known yet. Generation 0 is the first valid one, so
// the first chain needs no prior stop().
TEST_F(TevCastProcessorTest, ConstructedWithInitialFields) {
    sp<TevCastProcessor> p = new TevCastProcessor(&mIn, &mOut, new AMessage());
    const auto f = Peer::fields(*p);
    EXPECT_FALSE(f.started);
    EXPECT_EQ(f.generation, 0);
    EXPECT_EQ(f.inFormat, -1);
    EXPECT_EQ(f.inSampleRate, -1);
    EXPECT_EQ(f.inChannels, -1);
    EXPECT_EQ(f.outFormat, -1);
    EXPECT_EQ(f.outSampleRate, -1);
    EXPECT_EQ(f.outChannels, -1);
    EXPECT_FALSE(f.isPhono);
    EXPECT_TRUE(Peer::fieldsInOrder(*p));

    p->setIsPhono(true);
    EXPECT_TRUE(Peer::fields(*p).isPhono);
    p->setIsPhono(false);
    EXPECT_FALSE(Peer::fields(*p).isPhono);
}

// Only the format is rewritten, and in the same frame object: a 32-bit, 44100 Hz, two-channel
// frame leaves as 8.24, 44100 Hz, two channels. A new processor per case keeps one case's formats
// from reaching the next.
TEST_F(TevCastProcessorTest, FormatFrameTakesOutputFormatKeepingRateAndChannels) {
    struct Case {
        const char* name;
        int format, rate, channels;
    };
    const std::vector<Case> cases{
            {"8.24 stereo 48k", AUDIO_FORMAT_PCM_8_24_BIT, 48000, 2},
            {"32-bit 44.1k", AUDIO_FORMAT_PCM_32_BIT, 44100, 2},
            {"16-bit six channels 96k", AUDIO_FORMAT_PCM_16_BIT, 96000, 6},
            {"float 192k mono", AUDIO_FORMAT_PCM_FLOAT, 192000, 1},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        DataFrame* in = formatFrame(c.format, c.rate, c.channels);
        EXPECT_EQ(stepWith(*p, in), 0) << "case " << c.name;

        FrameGuard out(take(mOut));
        ASSERT_EQ(out.f, in) << "case " << c.name << ": the frame itself moves on";
        EXPECT_EQ(out.f->type, DATA_FRAME_TYPE_FORMAT) << "case " << c.name;
        EXPECT_EQ(out.f->format, AUDIO_FORMAT_PCM_8_24_BIT) << "case " << c.name;
        EXPECT_EQ(out.f->sampleRate, c.rate) << "case " << c.name;
        EXPECT_EQ(out.f->channels, c.channels) << "case " << c.name;
        EXPECT_EQ(out.f->data, nullptr) << "case " << c.name;
        EXPECT_EQ(out.f->size, 0u) << "case " << c.name;

        // The processor must remember the format as it arrived, not as rewritten in the frame,
        // because later audio is converted from it.
        const auto f = Peer::fields(*p);
        EXPECT_EQ(f.inFormat, c.format) << "case " << c.name;
        EXPECT_EQ(f.inSampleRate, c.rate) << "case " << c.name;
        EXPECT_EQ(f.inChannels, c.channels) << "case " << c.name;
        EXPECT_EQ(f.outFormat, AUDIO_FORMAT_PCM_8_24_BIT) << "case " << c.name;
        EXPECT_EQ(f.outSampleRate, c.rate) << "case " << c.name;
        EXPECT_EQ(f.outChannels, c.channels) << "case " << c.name;
    }
}

TEST_F(TevCastProcessorTest, SignFillsCapturedAudioInPlace) {
    sp<TevCastProcessor> p = makeStarted();
    EXPECT_EQ(stepWith(*p, formatFrame(AUDIO_FORMAT_PCM_8_24_BIT, 48000, 2)), 0);
    // The format frame has to leave the output queue first, or the next take() would return it
    // instead of the audio.
    FrameGuard fmt(take(mOut));

    // Little-endian 32-bit words followed by two spare bytes. The top byte becomes 0xFF when bit
    // 23 is set: 0x00800000 turns into 0xFF800000 and 0x00FF0201 into 0xFFFF0201. With bit 23
    // clear the word stays as it is, even with a non-zero top byte, as 0x12100000 shows. The last
    // two bytes are no whole word and are left alone.
    const std::vector<unsigned char> in{0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0x00, 0x00,
                                        0x00, 0x10, 0x12, 0x01, 0x02, 0xFF, 0x00, 0x00, 0x80};
    const std::vector<unsigned char> want{0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x7F, 0x00, 0x00,
                                          0x00, 0x10, 0x12, 0x01, 0x02, 0xFF, 0xFF, 0x00, 0x80};
    DataFrame* frame = audioFrame(in);
    EXPECT_EQ(stepWith(*p, frame), 0);

    FrameGuard out(take(mOut));
    ASSERT_EQ(out.f, frame) << "the usual path neither copies nor allocates";
    EXPECT_EQ(out.f->type, DATA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(bytesOf(out.f), want);
    EXPECT_TRUE(freed().empty());
}

TEST_F(TevCastProcessorTest, ConvertsAudioAfterFormatFrame) {
    // Formats with four-byte samples, 32-bit and float, are converted in their own buffer. Those
    // with smaller samples need a larger buffer, so a new frame replaces the old one, which must
    // then be released.
    struct Case {
        const char* name;
        int inFormat;
        std::vector<unsigned char> in;
        std::vector<unsigned char> want;
        bool sameFrame;  // converted in place rather than into a new frame
    };
    // 32-bit samples shift right by 8 with their sign, so 0x80000000 gives 0xFF800000 and
    // 0x12345678 gives 0x00123456. 16-bit samples shift left by 8: 1 gives 0x100 and -32768 gives
    // 0xFF800000. Floats scale by 2^23: 0.5 gives 0x00400000. A leftover part of a sample stays in
    // place in a 32-bit frame but is lost when a new frame is built: of the three bytes 00 80 7F
    // only the sample 0x8000 survives.
    const std::vector<Case> cases{
            {"32-bit shifted to 8.24", AUDIO_FORMAT_PCM_32_BIT,
             pack<uint32_t>({0x80000000u, 0x7FFFFF00u, 0x00000100u, 0xFFFFFF00u, 0x12345678u}),
             pack<uint32_t>({0xFF800000u, 0x007FFFFFu, 0x00000001u, 0xFFFFFFFFu, 0x00123456u}),
             true},
            {"32-bit tail bytes untouched",
             AUDIO_FORMAT_PCM_32_BIT,
             {0x00, 0x00, 0x00, 0x80, 0xAB, 0xCD},
             {0x00, 0x00, 0x80, 0xFF, 0xAB, 0xCD},
             true},
            {"16-bit widened to 8.24", AUDIO_FORMAT_PCM_16_BIT,
             pack<int16_t>({1, -32768, 32767, -1}),
             pack<uint32_t>({0x00000100u, 0xFF800000u, 0x007FFF00u, 0xFFFFFF00u}), false},
            {"16-bit odd trailing byte dropped",
             AUDIO_FORMAT_PCM_16_BIT,
             {0x00, 0x80, 0x7F},
             pack<uint32_t>({0xFF800000u}),
             false},
            {"packed 24-bit widened to 8.24",
             AUDIO_FORMAT_PCM_24_BIT_PACKED,
             {0x56, 0x34, 0x12, 0x00, 0x00, 0x80},
             pack<uint32_t>({0x00123456u, 0xFF800000u}),
             false},
            {"float converted in place", AUDIO_FORMAT_PCM_FLOAT, pack<float>({0.5f, -1.0f, 0.0f}),
             pack<uint32_t>({0x00400000u, 0xFF800000u, 0x00000000u}), true},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        EXPECT_EQ(stepWith(*p, formatFrame(c.inFormat, 48000, 2)), 0) << "case " << c.name;
        FrameGuard fmt(take(mOut));
        ASSERT_NE(fmt.f, nullptr) << "case " << c.name;

        {
            // A widening case leaves its released frame in the log, and the comparison below
            // expects exactly one entry or none.
            std::lock_guard<std::mutex> l(gFreedLock);
            gFreed.clear();
        }
        frames_test_set_free_observer(recordFree);
        DataFrame* frame = audioFrame(c.in);
        EXPECT_EQ(stepWith(*p, frame), 0) << "case " << c.name;
        FrameGuard out(take(mOut));
        // Detached before the guards free their frames at the end of the loop body, so the log
        // holds only what the processor released.
        frames_test_set_free_observer(nullptr);

        ASSERT_NE(out.f, nullptr) << "case " << c.name;
        EXPECT_FALSE(mIn.isReadable()) << "case " << c.name;
        EXPECT_EQ(out.f->type, DATA_FRAME_TYPE_AUDIO) << "case " << c.name;
        EXPECT_EQ(bytesOf(out.f), c.want) << "case " << c.name;
        if (c.sameFrame) {
            EXPECT_EQ(out.f, frame) << "case " << c.name;
            EXPECT_TRUE(freed().empty()) << "case " << c.name;
        } else {
            // The old frame is already freed, so only addresses are compared. They must differ,
            // because the new buffer is filled while the old samples still exist.
            EXPECT_NE(out.f, frame) << "case " << c.name;
            EXPECT_EQ(freed(), std::vector<const DataFrame*>{frame})
                    << "case " << c.name << ": the replaced frame is released";
        }
    }
}

TEST_F(TevCastProcessorTest, NarrowsInPlace) {
    // The sinks always take 8.24 today; other output formats go through the same step.
    struct Case {
        const char* name;
        int inFormat, outFormat;
        std::vector<unsigned char> in;
        std::vector<unsigned char> want;
    };
    // Going to 16 bits, the sign fill comes first: 0x00800000 becomes 0xFF800000 and then -32768.
    // Unfilled it would count as positive and be limited to 32767. 0x01000000 has bit 23 clear, so
    // it is not filled; it lies above the 24-bit range and is limited to 32767. From 32-bit input
    // the upper half is kept: 0x12345678 gives 0x1234.
    const std::vector<Case> cases{
            {"8.24 to 16-bit, sign filled first", AUDIO_FORMAT_PCM_8_24_BIT,
             AUDIO_FORMAT_PCM_16_BIT,
             pack<uint32_t>({0x00000100u, 0x00800000u, 0x01000000u, 0x007FFF00u, 0xFFFFFF00u}),
             pack<int16_t>({1, -32768, 32767, 32767, -1})},
            {"8.24 to packed 24-bit",
             AUDIO_FORMAT_PCM_8_24_BIT,
             AUDIO_FORMAT_PCM_24_BIT_PACKED,
             pack<uint32_t>({0x00123456u, 0x00800000u}),
             {0x56, 0x34, 0x12, 0x00, 0x00, 0x80}},
            {"32-bit to 16-bit", AUDIO_FORMAT_PCM_32_BIT, AUDIO_FORMAT_PCM_16_BIT,
             pack<uint32_t>({0x12345678u, 0x80000000u}), pack<int16_t>({0x1234, -32768})},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        // A format frame would set the output to 8.24, so the formats are set directly.
        Peer::setFormats(*p, c.inFormat, c.outFormat);
        frames_test_set_free_observer(recordFree);
        DataFrame* frame = audioFrame(c.in);
        EXPECT_EQ(stepWith(*p, frame), 0) << "case " << c.name;
        FrameGuard out(take(mOut));
        frames_test_set_free_observer(nullptr);

        ASSERT_EQ(out.f, frame) << "case " << c.name << ": converted in its own buffer";
        // The size must shrink with the samples: five 8.24 words are 20 bytes and leave as 10.
        // With the old size, stale bytes after the new samples would be read as audio.
        EXPECT_EQ(out.f->size, c.want.size()) << "case " << c.name;
        EXPECT_EQ(bytesOf(out.f), c.want) << "case " << c.name;
        EXPECT_TRUE(freed().empty()) << "case " << c.name;
    }
}

TEST_F(TevCastProcessorTest, AudioBeforeAnyFormatFrameIsForwardedUnchanged) {
    sp<TevCastProcessor> p = makeStarted();
    // The first word, 0x00800000, has bit 23 set and would become 0xFF800000 if the input were
    // taken as 8.24, so a wrong guess of the format shows up here.
    const std::vector<unsigned char> bytes{0x00, 0x00, 0x80, 0x00, 0x11, 0x22};
    DataFrame* frame = audioFrame(bytes);
    EXPECT_EQ(stepWith(*p, frame), 0);

    FrameGuard out(take(mOut));
    ASSERT_EQ(out.f, frame);
    EXPECT_EQ(bytesOf(out.f), bytes) << "no sign fill while the input format is unknown";
}

TEST_F(TevCastProcessorTest, EmptyAudioFrameIsForwardedWhateverTheFormats) {
    struct Case {
        const char* name;
        int inFormat, outFormat;
    };
    // Covers all paths a frame with data could take, including the 8-bit and unknown formats whose
    // non-empty audio is dropped. Emptiness must therefore be checked before any choice by format.
    const std::vector<Case> cases{
            {"no format yet", -1, -1},
            {"8.24", AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_8_24_BIT},
            {"32-bit", AUDIO_FORMAT_PCM_32_BIT, AUDIO_FORMAT_PCM_8_24_BIT},
            {"16-bit widening", AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_8_24_BIT},
            {"8.24 narrowing", AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_16_BIT},
            {"unconvertible 8-bit", AUDIO_FORMAT_PCM_8_BIT, AUDIO_FORMAT_PCM_8_24_BIT},
            {"unknown format", 0x7777, AUDIO_FORMAT_PCM_8_24_BIT},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        Peer::setFormats(*p, c.inFormat, c.outFormat);
        DataFrame* frame = audioFrame({});
        // The frame is made and queued before the failures are armed, since making it would use
        // them up.
        ASSERT_EQ(mIn.enqueue(frame), 0);
        // Even with no memory left, the stream break must get through.
        frames_test_fail_next_allocations(FRAMES_ALLOC_RECORD, 1);
        // Node allocation is not made to fail, because forwarding the frame still needs a node in
        // the output queue.
        frames_test_fail_next_allocations(FRAMES_ALLOC_BUFFER, 1);
        EXPECT_EQ(Peer::step(*p), 0) << "case " << c.name;
        // A step that allocates neither record nor buffer leaves both failures armed; without the
        // reset they would hit the audioFrame() call of the next case.
        frames_test_reset();

        FrameGuard out(take(mOut));
        ASSERT_EQ(out.f, frame) << "case " << c.name;
        EXPECT_EQ(out.f->type, DATA_FRAME_TYPE_AUDIO) << "case " << c.name;
        EXPECT_EQ(out.f->data, nullptr) << "case " << c.name;
        EXPECT_EQ(out.f->size, 0u) << "case " << c.name;
    }
}

TEST_F(TevCastProcessorTest, FailedWideningAllocationDropsFrameAndPauses) {
    struct Case {
        const char* name;
        frames_alloc_kind_e kind;
    };
    // Widening needs both a new record and a new buffer. Whichever is refused, the outcome must be
    // the same, with no half-built frame passed on.
    const std::vector<Case> cases{
            {"no buffer", FRAMES_ALLOC_BUFFER},
            {"no record", FRAMES_ALLOC_RECORD},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        Peer::setFormats(*p, AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_8_24_BIT);
        DataFrame* lost = audioFrame(pack<int16_t>({1, 2, 3, 4}));
        DataFrame* next = audioFrame(pack<int16_t>({-1}));
        ASSERT_EQ(mIn.enqueue(lost), 0);
        ASSERT_EQ(mIn.enqueue(next), 0);

        frames_test_set_free_observer(recordFree);
        frames_test_fail_next_allocations(c.kind, 1);
        // The pause of 1000 microseconds gives memory time to come back. The frame is not kept for
        // another try, so the next step starts with the following one.
        EXPECT_EQ(Peer::step(*p), 1000) << "case " << c.name;
        EXPECT_FALSE(mOut.isReadable()) << "case " << c.name << ": nothing forwarded";
        EXPECT_EQ(freed(), std::vector<const DataFrame*>{lost})
                << "case " << c.name << ": the frame is dropped and released";

        // The stage goes on with the next frame.
        EXPECT_EQ(Peer::step(*p), 0) << "case " << c.name;
        FrameGuard out(take(mOut));
        frames_test_set_free_observer(nullptr);
        ASSERT_NE(out.f, nullptr) << "case " << c.name;
        // The second frame's only sample, -1, widened by 8 bits. It shows that the failure left no
        // trace in the processor.
        EXPECT_EQ(bytesOf(out.f), pack<uint32_t>({0xFFFFFF00u})) << "case " << c.name;
        EXPECT_FALSE(mIn.isReadable()) << "case " << c.name;
        // The log must be empty for the next case. Locals are destroyed in reverse order, so this
        // lock is released before the guard above frees its frame.
        std::lock_guard<std::mutex> l(gFreedLock);
        gFreed.clear();
    }
}

TEST_F(TevCastProcessorTest, WideningBeyondFrameSizeRangeIsDroppedAsNoMemory) {
    // Twice a frame of over 2 GiB does not fit a frame's 32-bit size; the frame must not be
    // converted into a truncated buffer. Its bytes are never looked at, so none are needed.
    sp<TevCastProcessor> p = makeStarted();
    Peer::setFormats(*p, AUDIO_FORMAT_PCM_16_BIT, AUDIO_FORMAT_PCM_8_24_BIT);
    // Has no data behind it, so any attempt to read samples according to the size set below would
    // fail at once.
    DataFrame* huge = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, nullptr, 0u);
    ASSERT_NE(huge, nullptr);
    // Cut to 32 bits, the widened size would be 4, and the samples would be written far past such
    // a buffer. The size also exceeds the input queue's byte bound, yet enqueue() is expected to
    // accept the frame: the bound governs whether the queue counts as writable.
    huge->size = 0x80000002u;  // 0x40000001 samples, 0x100000004 bytes once widened

    frames_test_set_free_observer(recordFree);
    EXPECT_EQ(stepWith(*p, huge), 1000);
    frames_test_set_free_observer(nullptr);
    EXPECT_FALSE(mOut.isReadable());
    EXPECT_EQ(freed(), std::vector<const DataFrame*>{huge});
}

// A frame that can't be converted is released and skipped with delay 0. Unlike a failed allocation
// there is nothing to wait for, so no pause follows.
TEST_F(TevCastProcessorTest, UnconvertibleAudioIsDroppedNotCrashed) {
    struct Case {
        const char* name;
        int inFormat;
        std::vector<unsigned char> in;
    };
    const std::vector<Case> cases{
            {"unsigned 8-bit has no 8.24 conversion", AUDIO_FORMAT_PCM_8_BIT, {0x80, 0x00}},
            {"IEC 61937 is not PCM", AUDIO_FORMAT_IEC61937, {0x72, 0xF8, 0x1F, 0x4E}},
            {"unknown format, no sample size", 0x7777, {0x01, 0x02, 0x03, 0x04}},
            {"16-bit frame without a whole sample", AUDIO_FORMAT_PCM_16_BIT, {0x01}},
    };
    for (const auto& c : cases) {
        sp<TevCastProcessor> p = makeStarted();
        EXPECT_EQ(stepWith(*p, formatFrame(c.inFormat, 48000, 2)), 0) << "case " << c.name;
        FrameGuard fmt(take(mOut));
        ASSERT_NE(fmt.f, nullptr) << "case " << c.name;
        // The announced output format is 8.24 even when the audio that follows can't be converted
        // to it.
        EXPECT_EQ(fmt.f->format, AUDIO_FORMAT_PCM_8_24_BIT) << "case " << c.name;

        frames_test_set_free_observer(recordFree);
        DataFrame* frame = audioFrame(c.in);
        EXPECT_EQ(stepWith(*p, frame), 0) << "case " << c.name;
        frames_test_set_free_observer(nullptr);
        EXPECT_FALSE(mOut.isReadable()) << "case " << c.name;
        EXPECT_EQ(freed(), std::vector<const DataFrame*>{frame}) << "case " << c.name;
        std::lock_guard<std::mutex> l(gFreedLock);
        gFreed.clear();
    }
}

TEST_F(TevCastProcessorTest, OtherFrameTypesPassUnchanged) {
    sp<TevCastProcessor> p = makeStarted();
    // With both formats at 8.24, the bytes 00 00 80 00 would get a sign fill if the frame were
    // handled as audio, so unchanged bytes prove that the type decides. Type 7 is neither audio
    // nor format.
    Peer::setFormats(*p, AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_8_24_BIT);
    DataFrame* odd = audioFrame({0x00, 0x00, 0x80, 0x00});
    odd->type = static_cast<data_frame_type_e>(7);
    EXPECT_EQ(stepWith(*p, odd), 0);
    FrameGuard out(take(mOut));
    ASSERT_EQ(out.f, odd);
    EXPECT_EQ(bytesOf(out.f), (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x00}));
    EXPECT_EQ(Peer::fields(*p).inFormat, AUDIO_FORMAT_PCM_8_24_BIT);
}

TEST_F(TevCastProcessorTest, StepDelaysFollowWhatItFinds) {
    sp<TevCastProcessor> p = makeStarted();
    EXPECT_EQ(Peer::step(*p), Peer::waitForInput()) << "empty input: no delay, wait for a frame";

    // Frame bound 2: writable only while empty.
    DataFrameQueue tiny("output", 2, kMaxBytes);
    // All the processors in this test share mIn. Only the one being stepped takes a frame, as none
    // has a looper.
    sp<TevCastProcessor> q = makeStarted(&tiny);
    ASSERT_EQ(tiny.enqueue(audioFrame({1, 2, 3, 4})), 0);
    DataFrame* waiting = audioFrame({5, 6, 7, 8});
    frames_test_set_free_observer(recordFree);
    // Room in the output is checked before the input is touched. If the frame were taken first, it
    // would have to be held or lost while the output is full.
    EXPECT_EQ(stepWith(*q, waiting), 500) << "output not writable";
    EXPECT_EQ(Peer::step(*q), 500) << "still not writable";
    EXPECT_TRUE(mIn.isReadable()) << "the frame waits in the input queue";
    EXPECT_TRUE(freed().empty());

    FrameGuard first(take(tiny));
    EXPECT_EQ(Peer::step(*q), 0) << "moved once room appeared";
    FrameGuard second(take(tiny));
    frames_test_set_free_observer(nullptr);
    EXPECT_EQ(second.f, waiting);
    EXPECT_FALSE(mIn.isReadable());

    // Byte bound reached counts as not writable too.
    DataFrameQueue bytesFull("output", kMaxFrames, 4);
    sp<TevCastProcessor> r = makeStarted(&bytesFull);
    ASSERT_EQ(bytesFull.enqueue(audioFrame({1, 2, 3, 4})), 0);
    // The output holds 4 bytes against a bound of 4, so it is full although its frame count is far
    // from the limit.
    EXPECT_EQ(stepWith(*r, audioFrame({9})), 500);
    EXPECT_TRUE(mIn.isReadable());
    FrameGuard left(take(mIn));
}

TEST_F(TevCastProcessorTest, RefusedFrameIsReleased) {
    sp<TevCastProcessor> p = makeStarted();
    DataFrame* frame = audioFrame({1, 2, 3, 4});
    // Queued before the failure is armed; otherwise the input queue's own node would use it up.
    ASSERT_EQ(mIn.enqueue(frame), 0);
    frames_test_set_free_observer(recordFree);
    frames_test_fail_next_allocations(FRAMES_ALLOC_NODE, 1);  // the output queue's node
    EXPECT_EQ(Peer::step(*p), 0);
    frames_test_set_free_observer(nullptr);
    EXPECT_FALSE(mOut.isReadable());
    // A queue that refuses a frame does not take it over, so the processor still owns it and must
    // free it. The step still returns 0 and the stage goes on.
    EXPECT_EQ(freed(), std::vector<const DataFrame*>{frame});
}

TEST_F(TevCastProcessorTest, TicksOfAnOldGenerationOrAStoppedChainDoNothing) {
    sp<TevCastProcessor> p = new TevCastProcessor(&mIn, &mOut, new AMessage());
    ASSERT_EQ(mIn.enqueue(audioFrame({1, 2, 3, 4})), 0);

    // Not started: the chain ends without a post and without touching the queues.
    sp<AMessage> tick = Peer::message(*p, Peer::whatProcess());
    // Matches the current generation, so only the missing start can hold the tick back. Later
    // checks change one condition at a time in the same way.
    tick->setInt32("generation", 0);
    Peer::deliver(*p, tick);
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(mIn.isReadable());

    Peer::deliver(*p, Peer::message(*p, Peer::whatStart()));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].generation, 0);
    EXPECT_EQ(posts()[0].delayUs, 0);
    EXPECT_TRUE(Peer::fields(*p).started);

    // Without the field a tick counts as generation 0.
    clearPosts();
    Peer::deliver(*p, Peer::message(*p, Peer::whatProcess()));
    EXPECT_FALSE(mIn.isReadable()) << "a generation-0 tick does its step";
    EXPECT_EQ(posts().size(), 1u);
    FrameGuard moved(take(mOut));
    ASSERT_NE(moved.f, nullptr);

    // stop() voids the chain at once, before its own message arrives.
    ASSERT_EQ(mIn.enqueue(audioFrame({5, 6, 7, 8})), 0);
    // Raises the generation on the calling thread. The stop message itself can't be delivered
    // without a looper, so the processor still counts as started and only the generation voids the
    // ticks below.
    p->stop();
    EXPECT_EQ(Peer::fields(*p).generation, 1);
    clearPosts();
    Peer::deliver(*p, tick);
    Peer::deliver(*p, Peer::message(*p, Peer::whatProcess()));
    EXPECT_TRUE(posts().empty()) << "a stale tick is not posted again";
    EXPECT_TRUE(mIn.isReadable()) << "a stale tick takes nothing";

    Peer::deliver(*p, Peer::message(*p, Peer::whatStop()));
    EXPECT_FALSE(Peer::fields(*p).started);
    sp<AMessage> current = Peer::message(*p, Peer::whatProcess());
    // The opposite case: the generation is right, but the delivered stop message has cleared the
    // started flag.
    current->setInt32("generation", 1);
    Peer::deliver(*p, current);
    EXPECT_TRUE(posts().empty()) << "a stopped chain ends";
    EXPECT_TRUE(mIn.isReadable());

    // Unknown codes are ignored.
    Peer::deliver(*p, Peer::message(*p, 42));
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(mIn.isReadable());
    FrameGuard left(take(mIn));
}

TEST_F(TevCastProcessorTest, StartWhileRunningMakesNoSecondChain) {
    sp<TevCastProcessor> p = new TevCastProcessor(&mIn, &mOut, new AMessage());
    Peer::deliver(*p, Peer::message(*p, Peer::whatStart()));
    // The flag set by the first start makes this one do nothing. A second post would mean two
    // chains taking frames from the same queue.
    Peer::deliver(*p, Peer::message(*p, Peer::whatStart()));
    EXPECT_EQ(posts().size(), 1u);

    // Stop then start: one new chain with the new generation; the stream fields stay.
    Peer::setFormats(*p, AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_FORMAT_PCM_8_24_BIT);
    p->stop();
    // stop() has raised the generation, but the started flag clears only when this message is
    // handled. Until then a new start would be ignored.
    Peer::deliver(*p, Peer::message(*p, Peer::whatStop()));
    clearPosts();
    Peer::deliver(*p, Peer::message(*p, Peer::whatStart()));
    Peer::deliver(*p, Peer::message(*p, Peer::whatStart()));
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0].generation, 1);
    EXPECT_EQ(Peer::fields(*p).inFormat, AUDIO_FORMAT_PCM_8_24_BIT);
    EXPECT_EQ(Peer::fields(*p).outFormat, AUDIO_FORMAT_PCM_8_24_BIT);
}

// --- On the processor's own looper thread ---

// A handler on the processor's looper: a message to it, delayed past every tick delay, is
// delivered only after every tick due before it.
struct Barrier : public AHandler {
    // Raised on the looper thread and read on the test thread.
    std::atomic<int> received{0};
    void onMessageReceived(const sp<AMessage>&) override { ++received; }
};

class TevCastProcessorLooperTest : public TevCastProcessorTest {
  protected:
    void TearDown() override {
        // The barrier is missing if a test ended before makeRunning() had created it.
        if (mBarrier != nullptr && mBarrier->looper() != nullptr) {
            mBarrier->looper()->unregisterHandler(mBarrier->id());
        }
        // Stops the looper (joining its thread) before the queues and the barrier go: the looper
        // still touches a handler just after its onMessageReceived returns.
        mProcessor.clear();
        mBarrier.clear();
        // Comes last, so the hooks are removed only after the looper thread has ended.
        TevCastProcessorTest::TearDown();
    }

    // init() must come before the barrier is registered, as it gives the processor its looper. The
    // barrier has to share that looper, or its message would say nothing about the ticks.
    void makeRunning(DataFrameQueue* out) {
        mProcessor = new TevCastProcessor(&mIn, out, new AMessage());
        mProcessor->init();
        ASSERT_NE(mProcessor->looper(), nullptr);
        mBarrier = new Barrier();
        mProcessor->looper()->registerHandler(mBarrier);
    }

    // Waits until the processor's looper has handled everything due within 20 ms from now.
    bool passBarrier() {
        // Read before posting; read afterwards, it could already include this message, and the
        // wait would never end in success.
        int before = mBarrier->received;
        sp<AMessage> msg = new AMessage(0, mBarrier);
        // 20000 microseconds lies well above the longest tick delay of 1000. A non-zero result
        // means that the message was not queued, so there is nothing to wait for.
        if (msg->post(20000) != 0) return false;
        return waitUntil([&] { return mBarrier->received > before; }, 10000ms);
    }

    // Adds 1 for each recorded post with exactly this delay, of whatever generation.
    static size_t countPosts(int64_t delayUs) {
        size_t n = 0;
        for (const auto& post : posts()) n += post.delayUs == delayUs;
        return n;
    }

    // Held by the fixture rather than the test, so TearDown can release it in the right order even
    // after a failed ASSERT.
    sp<TevCastProcessor> mProcessor;
    sp<Barrier> mBarrier;
};

TEST_F(TevCastProcessorLooperTest, HoldsBackUntilOutputHasRoom) {
    DataFrameQueue out("output", 2, kMaxBytes);  // writable only while empty
    makeRunning(&out);
    DataFrame* behind = audioFrame({9, 9, 9, 9});
    ASSERT_EQ(out.enqueue(behind), 0);  // the renderer has not taken this one yet

    std::vector<DataFrame*> sent{formatFrame(AUDIO_FORMAT_PCM_8_24_BIT, 48000, 2)};
    for (unsigned char i = 0; i < 5; ++i) sent.push_back(audioFrame({i, 0, 0, 0}));
    for (DataFrame* f : sent) ASSERT_EQ(mIn.enqueue(f), 0);
    frames_test_set_free_observer(recordFree);

    mProcessor->start();
    // Three polls rather than one show that a blocked tick keeps reposting itself.
    ASSERT_TRUE(waitUntil([] { return countPosts(500) >= 3; }))
            << "the stage polls the blocked output queue";
    EXPECT_TRUE(mIn.isReadable()) << "frames wait in the input queue";
    for (const auto& post : posts()) {
        EXPECT_TRUE(post.delayUs == 0 || post.delayUs == 500) << "delay " << post.delayUs;
    }

    // Makes the queue empty and so writable again; the next poll can then move one frame.
    DataFrame* first = take(out);
    EXPECT_EQ(first, behind) << "nothing overtook the frame already queued";
    DataFrameUtils::FreeDataFrame(first);

    // Drain like a renderer; every frame arrives, in order.
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return out.isReadable(); })) << "frame " << i;
        FrameGuard f(take(out));
        ASSERT_EQ(f.f, sent[i]) << "frame " << i;
    }
    EXPECT_FALSE(mIn.isReadable());
    mProcessor->stop();
    // stop() does not wait for a tick already running. The barrier makes sure it has ended before
    // the observer is detached and the log is read.
    ASSERT_TRUE(passBarrier());
    frames_test_set_free_observer(nullptr);
    // Only the frames this test released itself, after taking them out.
    EXPECT_EQ(freed().size(), 1u + 6u);
}

TEST_F(TevCastProcessorLooperTest, IdleChainWaitsForInputAndWakesOnEachFrame) {
    makeRunning(&mOut);
    mProcessor->start();
    ASSERT_TRUE(passBarrier());
    // Two barriers leave at least 40 ms of idle time. A chain polling every 500 microseconds would
    // have added dozens of posts.
    ASSERT_TRUE(passBarrier());
    EXPECT_EQ(posts().size(), 1u) << "only the start's post: an idle chain does not poll";

    std::vector<DataFrame*> sent{formatFrame(AUDIO_FORMAT_PCM_8_24_BIT, 48000, 2)};
    for (unsigned char i = 0; i < 4; ++i) sent.push_back(audioFrame({i, 0, 0x80, 0}));
    // Frames go in one at a time, each only after the last has come out. Queued together, they
    // could be moved by a single wake and would not test the waking.
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(mIn.enqueue(sent[i]), 0);
        ASSERT_TRUE(waitUntil([this] { return mOut.isReadable(); }, 10000ms)) << "frame " << i;
        FrameGuard f(take(mOut));
        ASSERT_EQ(f.f, sent[i]) << "frame " << i;
    }
    // The output can become readable before the tick that filled it has posted its successor, so
    // the count is taken only after the barrier.
    ASSERT_TRUE(passBarrier());
    // One post after each frame it moved; the wakes come from the input queue.
    EXPECT_EQ(posts().size(), 1u + sent.size());
    EXPECT_EQ(countPosts(0), posts().size());
    for (const auto& post : posts()) EXPECT_EQ(post.generation, 0);
}

TEST_F(TevCastProcessorLooperTest, StopEndsTheChain) {
    makeRunning(&mOut);
    mProcessor->start();
    ASSERT_TRUE(passBarrier()) << "the chain runs and waits for input";

    mProcessor->stop();
    ASSERT_TRUE(passBarrier());
    // Taken after the barrier, so a post from a tick still running during stop() is part of the
    // baseline.
    const size_t settled = posts().size();

    // An idle chain has left a wake with the input queue, and this frame may trigger it. The tick
    // it causes must be void and leave the frame where it is.
    ASSERT_EQ(mIn.enqueue(audioFrame({1, 2, 3, 4})), 0);
    ASSERT_TRUE(passBarrier());
    ASSERT_TRUE(passBarrier());
    EXPECT_EQ(posts().size(), settled) << "nothing posted after the stop";
    EXPECT_TRUE(mIn.isReadable()) << "no tick took the frame";
    EXPECT_FALSE(mOut.isReadable());
    for (const auto& post : posts()) EXPECT_EQ(post.generation, 0);

    // A new start makes exactly one new chain, which does its work.
    clearPosts();
    mProcessor->start();
    // The second start finds the processor already started. The frame that the stopped chain left
    // in mIn is the work for the new chain.
    mProcessor->start();
    ASSERT_TRUE(waitUntil([this] { return mOut.isReadable(); }, 10000ms)) << "the new chain runs";
    ASSERT_TRUE(passBarrier());
    // The start's post and the one after the frame; a second chain would add its own start.
    EXPECT_EQ(countPosts(0), 2u);
    for (const auto& post : posts()) EXPECT_EQ(post.generation, 1);
    FrameGuard moved(take(mOut));
    EXPECT_NE(moved.f, nullptr);
}

TEST_F(TevCastProcessorLooperTest, StopThenStartLeavesOneChain) {
    makeRunning(&mOut);
    mProcessor->start();
    ASSERT_TRUE(passBarrier()) << "the chain runs and waits for input";

    // The old chain's tick is still queued when both messages are handled.
    const size_t atStop = posts().size();
    mProcessor->stop();
    mProcessor->start();
    ASSERT_TRUE(passBarrier());
    ASSERT_TRUE(passBarrier());

    const auto all = posts();
    size_t oldAfterStop = 0, newStarts = 0, newTicks = 0;
    for (size_t i = atStop; i < all.size(); ++i) {
        if (all[i].generation == 0) ++oldAfterStop;
        // The conditional picks the counter and the increment then applies to it. With no input
        // queued, a post with delay 0 can only come from a start, and any other delay would be
        // polling.
        if (all[i].generation == 1) (all[i].delayUs == 0 ? newStarts : newTicks)++;
    }
    // A tick running while stop() was called may still post once; its repost is then dropped.
    EXPECT_LE(oldAfterStop, 1u) << "the old chain went on";
    EXPECT_EQ(newStarts, 1u);
    EXPECT_EQ(newTicks, 0u) << "the new chain waits for input without polling";

    // The old chain's kept wake is replaced by the new chain's: the frame wakes one chain.
    ASSERT_EQ(mIn.enqueue(audioFrame({1, 2, 3, 4})), 0);
    ASSERT_TRUE(waitUntil([this] { return mOut.isReadable(); }, 10000ms));
    FrameGuard moved(take(mOut));
    EXPECT_NE(moved.f, nullptr);
    ASSERT_TRUE(passBarrier());
    size_t newPosts = 0;
    for (const auto& post : posts()) newPosts += post.generation == 1;
    // If the start had left two chains, the second start's post would already make this count too
    // high.
    EXPECT_EQ(newPosts, 2u) << "the start's post and the one after the frame";
}

}  // namespace
}  // namespace android

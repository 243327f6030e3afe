/*
 * Tests a bounded queue of frames, both through its public calls and through a peer struct that
 * reads its private counters. A frame is allocated, handed over by a successful enqueue, and then
 * either dequeued and released by the caller or released by removeAll or the destructor; a refused
 * enqueue leaves it with the caller. Hooks from alloc_hooks.h make chosen allocations fail and
 * report released frames to an observer, which a test has to install before the releases it wants
 * to see. One long test runs a producer, a consumer and a remover against each other and accounts
 * for the fate of each frame. The last fixture adds a running looper, for the tests of messages
 * that the queue keeps while empty and posts on the next enqueue.
 */
#include "frames/DataFrameQueue.h"

#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/timing.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "frames/DataFrameUtils.h"
#include "frames/alloc_hooks.h"

// Reads the queue's fields; only while no other thread uses the queue.
struct DataFrameQueuePeer {
    static const char* name(const DataFrameQueue& q) { return q.name; }
    static const list_t* list(const DataFrameQueue& q) { return q.list; }
    static uint64_t frameCount(const DataFrameQueue& q) { return q.frameCount; }
    static uint64_t byteCount(const DataFrameQueue& q) { return q.byteCount; }
    static uint64_t maxFrames(const DataFrameQueue& q) { return q.maxFrames; }
    static uint64_t maxBytes(const DataFrameQueue& q) { return q.maxBytes; }
    // Compares the addresses of neighbouring fields, so it returns true only if the seven fields
    // lie in memory in the order listed. Moving a field in DataFrameQueue makes
    // ConstructionStoresNameAndBounds fail.
    static bool fieldsInOrder(const DataFrameQueue& q) {
        const void* order[] = {&q.name,      &q.list,     &q.frameCount, &q.maxFrames,
                               &q.byteCount, &q.maxBytes, &q.lock};
        for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); ++i) {
            if (static_cast<const char*>(order[i - 1]) >= static_cast<const char*>(order[i])) {
                return false;
            }
        }
        return true;
    }
};

namespace {

using Peer = DataFrameQueuePeer;

// The frame bound is reached one frame early: a queue with this bound is writable with 65534
// frames and full with 65535.
constexpr unsigned long kMaxFrames = 65536;
// 10 * 1024 * 1024 bytes. Here the comparison is direct: 10485759 queued bytes leave the queue
// writable, 10485760 do not.
constexpr unsigned long kMaxBytes = 10485760;

// Every frame released through FreeDataFrame, in order.
std::vector<const DataFrame*> gFreed;
// Stores the address alone, since the frame is on its way out; tests may compare the recorded
// pointers but not read through them. The vector has no lock, so this observer suits
// single-threaded tests.
void recordFree(const DataFrame* f) {
    gFreed.push_back(f);
}

class DataFrameQueueTest : public ::testing::Test {
  protected:
    // gFreed is shared by all tests of the process, so addresses recorded by an earlier test must
    // go before this one compares the list.
    void SetUp() override {
        frames_test_reset();
        gFreed.clear();
    }
    void TearDown() override { frames_test_reset(); }

    // The vector dies when this returns, while tests read the frame's bytes much later, so the
    // frame must hold its own copy. The default fill is zero, and size 0 gives a valid frame
    // without payload.
    static DataFrame* audio(unsigned int size, unsigned char fill = 0) {
        std::vector<unsigned char> bytes(size, fill);
        return DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, bytes.data(), size);
    }
    // A format frame adds one to the frame count and nothing to the byte count, which lets a test
    // reach the frame bound without touching the byte bound.
    static DataFrame* format() {
        return DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_FORMAT, 4, 48000, 2);
    }
    // Frame whose first byte tells it apart.
    static DataFrame* tagged(unsigned char tag) { return audio(4, tag); }
    // Needs a frame with at least one byte of data, so it is not for format frames or audio(0). A
    // tag is one byte: values repeat after 256 frames.
    static int tagOf(const DataFrame* f) { return f->data[0]; }

    static void enqueueFormatFrames(DataFrameQueue& q, unsigned n) {
        // A failed ASSERT leaves this helper only, not the test that called it; the caller goes on
        // with fewer frames queued.
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(q.enqueue(format()), 0) << "frame " << i;
    }

    // Dequeues and releases everything; returns the tags in order.
    static std::vector<int> drainTags(DataFrameQueue& q) {
        // An empty queue reports success with a null frame, so null is the normal end of the loop.
        // A non-zero result ends it too, which keeps a failing dequeue from looping forever.
        std::vector<int> tags;
        DataFrame* f = nullptr;
        while (q.dequeue(&f) == 0 && f != nullptr) {
            tags.push_back(tagOf(f));
            DataFrameUtils::FreeDataFrame(f);
        }
        return tags;
    }
};

TEST_F(DataFrameQueueTest, ConstructionStoresNameAndBounds) {
    const char* name = "input";
    DataFrameQueue q(name, kMaxFrames, kMaxBytes);
    // With two char pointers EXPECT_EQ compares addresses, not text, so an equal copy of the name
    // would fail. The caller's string therefore has to outlive the queue.
    EXPECT_EQ(Peer::name(q), name) << "the pointer is stored, not a copy";
    EXPECT_NE(Peer::list(q), nullptr);
    EXPECT_EQ(Peer::frameCount(q), 0u);
    EXPECT_EQ(Peer::byteCount(q), 0u);
    EXPECT_EQ(Peer::maxFrames(q), kMaxFrames);
    EXPECT_EQ(Peer::maxBytes(q), kMaxBytes);
    EXPECT_TRUE(Peer::fieldsInOrder(q));
    EXPECT_FALSE(q.isReadable());
    EXPECT_TRUE(q.isWritable());
    EXPECT_FALSE(q.isFull());
}

TEST_F(DataFrameQueueTest, DequeueOnEmptyGivesNullAndSuccess) {
    DataFrameQueue q("output", kMaxFrames, kMaxBytes);
    DataFrame marker{};
    // Starts out non-null so that the check below proves dequeue wrote the null itself.
    DataFrame* f = &marker;
    EXPECT_EQ(q.dequeue(&f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST_F(DataFrameQueueTest, NullFrameIsRefused) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(audio(16)), 0);
    // Refused with 1 before the counters change: they still show the one 16-byte frame.
    EXPECT_EQ(q.enqueue(nullptr), 1);
    EXPECT_EQ(Peer::frameCount(q), 1u);
    EXPECT_EQ(Peer::byteCount(q), 16u);
}

TEST_F(DataFrameQueueTest, DequeueTellsWhenEachFrameWasQueued) {
    DataFrameQueue q("q", 100, 1 << 20);
    // Monotonic time in microseconds: 3 s and 2500000 ns give 3002500. The bounds taken here can
    // only be compared with the queue's times because both come from the same clock.
    auto nowUs = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    EXPECT_EQ(-1, q.newestEnqueuedUs()) << "empty";
    const int64_t t0 = nowUs();
    ASSERT_EQ(0, q.enqueue(tagged(1)));
    // Asking twice gives the same value, so the time belongs to the frame and is not taken anew on
    // each call.
    EXPECT_EQ(q.newestEnqueuedUs(), q.newestEnqueuedUs());
    const int64_t first = q.newestEnqueuedUs();
    // Two enqueues could fall into the same microsecond; the pause makes the second time strictly
    // greater, as EXPECT_GT below demands.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t t1 = nowUs();
    ASSERT_EQ(0, q.enqueue(tagged(2)));
    const int64_t t2 = nowUs();
    // The newest frame's time, not the oldest's.
    const int64_t newest = q.newestEnqueuedUs();
    EXPECT_GE(newest, t1);
    EXPECT_LE(newest, t2);
    EXPECT_GT(newest, first);
    // A frame that was removed with the rest takes its time along.
    ASSERT_EQ(0, q.enqueue(tagged(3)));
    DataFrame* f = nullptr;
    // A value no enqueue can have, so a time that dequeue failed to write would fall below t0 and
    // be noticed.
    int64_t at = -1;
    ASSERT_EQ(0, q.dequeue(&f, &at));
    EXPECT_EQ(first, at);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, tagOf(f));
    EXPECT_GE(at, t0);
    EXPECT_LE(at, t1);
    DataFrameUtils::FreeDataFrame(f);
    ASSERT_EQ(0, q.dequeue(&f, &at));
    EXPECT_EQ(2, tagOf(f));
    EXPECT_GE(at, t1);
    EXPECT_LE(at, t2);
    DataFrameUtils::FreeDataFrame(f);
    ASSERT_EQ(0, q.removeAll());
    // With no frame left the answer is -1 again, as on a queue that was never used, not the time
    // of the last frame seen.
    EXPECT_EQ(-1, q.newestEnqueuedUs()) << "emptied";
    ASSERT_EQ(0, q.enqueue(tagged(4)));
    const int64_t t4 = nowUs();
    ASSERT_EQ(0, q.dequeue(&f, &at));
    EXPECT_EQ(4, tagOf(f));
    EXPECT_GE(at, t2);
    EXPECT_LE(at, t4);
    DataFrameUtils::FreeDataFrame(f);
}

TEST_F(DataFrameQueueTest, EnqueueTimesStayWithTheirFramesAcrossWrapAndGrowth) {
    DataFrameQueue q("q", 1000, 1 << 24);
    auto nowUs = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    // Indexed by tag. 150 frames are used in all, which fits both the 200 slots and the one-byte
    // tags.
    std::vector<std::pair<int64_t, int64_t>> window(200);  // per tag: before and after its enqueue
    int next = 0;
    // next runs on across calls, so put(50) followed by put(100) queues tags 0 to 149 without a
    // gap.
    auto put = [&](int n) {
        for (int i = 0; i < n; ++i, ++next) {
            window[next].first = nowUs();
            ASSERT_EQ(0, q.enqueue(tagged(next)));
            window[next].second = nowUs();
            // Spreads the enqueue times. Without pauses many windows would nearly coincide, and a
            // time handed out with the wrong frame could still pass.
            if (next % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    int taken = 0;
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i, ++taken) {
            DataFrame* f = nullptr;
            int64_t at = -1;
            ASSERT_EQ(0, q.dequeue(&f, &at));
            ASSERT_NE(nullptr, f);
            EXPECT_EQ(taken, tagOf(f));
            EXPECT_GE(at, window[taken].first) << "frame " << taken;
            EXPECT_LE(at, window[taken].second) << "frame " << taken;
            DataFrameUtils::FreeDataFrame(f);
        }
    };
    // The ring starts at 64 times: wrap it, then make it grow while wrapped.
    put(50);
    take(30);
    // With 64 slots, frames 30 to 49 are waiting and the head is at slot 30. The first 14 new
    // frames fill slots 50 to 63, the next 30 wrap into 0 to 29, and the ring is full at 64. The
    // remaining 56 force growth while the oldest time sits in the middle, so a plain copy of the
    // slots would mix up the order.
    put(100);
    take(120);
    EXPECT_EQ(q.depthFrames(), 0u);
}

TEST_F(DataFrameQueueTest, NullOutPointerIsRefused) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(tagged(9)), 0);
    // The argument is checked before a frame is taken off; otherwise the frame would be lost, as
    // nobody could receive it.
    EXPECT_EQ(q.dequeue(nullptr), 1);
    EXPECT_EQ(Peer::frameCount(q), 1u) << "the frame is still queued";
    EXPECT_EQ(drainTags(q), std::vector<int>{9});
}

TEST_F(DataFrameQueueTest, FramesComeOutInOrder) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q.enqueue(tagged(static_cast<unsigned char>(i))), 0);
    std::vector<int> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(drainTags(q), expected);
    EXPECT_FALSE(q.isReadable());
}

TEST_F(DataFrameQueueTest, InterleavedEnqueueAndDequeueKeepOrder) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    std::vector<int> out;
    int next = 0;
    for (int round = 0; round < 20; ++round) {
        // Rounds add 1, 2, 3, 4, 1, ... frames and take one. After 20 rounds 50 went in and 20
        // came out, so the queue kept growing and 30 are left for the final drain.
        for (int i = 0; i < round % 4 + 1; ++i) ASSERT_EQ(q.enqueue(tagged(next++)), 0);
        DataFrame* f = nullptr;
        ASSERT_EQ(q.dequeue(&f), 0);
        ASSERT_NE(f, nullptr);
        out.push_back(tagOf(f));
        DataFrameUtils::FreeDataFrame(f);
    }
    for (int t : drainTags(q)) out.push_back(t);
    ASSERT_EQ(out.size(), static_cast<size_t>(next));
    for (int i = 0; i < next; ++i) EXPECT_EQ(out[i], i);
}

TEST_F(DataFrameQueueTest, OrderHoldsAcrossRemoveAll) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(tagged(1)), 0);
    DataFrame* f = nullptr;
    ASSERT_EQ(q.dequeue(&f), 0);  // leaves the list's cursor moved on once
    DataFrameUtils::FreeDataFrame(f);
    ASSERT_EQ(q.enqueue(tagged(2)), 0);
    ASSERT_EQ(q.enqueue(tagged(3)), 0);
    // Releases frames 2 and 3 while the cursor is no longer at its starting state. A cursor left
    // pointing at the old position would make the next dequeue miss frame 4 or touch a released
    // node.
    ASSERT_EQ(q.removeAll(), 0);
    ASSERT_EQ(q.enqueue(tagged(4)), 0);
    ASSERT_EQ(q.enqueue(tagged(5)), 0);
    EXPECT_EQ(drainTags(q), (std::vector<int>{4, 5})) << "the frame after removeAll is next out";
}

TEST_F(DataFrameQueueTest, RemoveAllReleasesFramesHeadToTail) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    std::vector<const DataFrame*> queued;
    for (int i = 0; i < 5; ++i) {
        // Mixes the two frame types: audio of 100, 200, 400 and 500 bytes with a format frame in
        // the middle, so removal must cope with both in one pass.
        DataFrame* f = i == 2 ? format() : audio(100 * (i + 1));
        queued.push_back(f);
        ASSERT_EQ(q.enqueue(f), 0);
    }
    // Installed after the frames are queued, so that gFreed holds just what removeAll releases.
    frames_test_set_free_observer(recordFree);
    EXPECT_EQ(q.removeAll(), 0);
    // The frames are gone by now; this compares addresses, and thereby both the number of releases
    // and their order.
    EXPECT_EQ(gFreed, queued);
    EXPECT_EQ(Peer::frameCount(q), 0u);
    EXPECT_EQ(Peer::byteCount(q), 0u);
    EXPECT_FALSE(q.isReadable());
}

TEST_F(DataFrameQueueTest, RemoveAllOnEmptyQueue) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    EXPECT_EQ(q.removeAll(), 0);
    // Emptying an empty queue counts as success, so callers need not ask isReadable first.
    EXPECT_EQ(q.removeAll(), 0);
    EXPECT_EQ(Peer::frameCount(q), 0u);
    EXPECT_EQ(Peer::byteCount(q), 0u);
    EXPECT_FALSE(q.isReadable());
    EXPECT_TRUE(q.isWritable());
}

TEST_F(DataFrameQueueTest, CountersFollowFrameSizes) {
    struct Case {
        const char* name;
        // A maker rather than a ready frame, so each frame is allocated when its case runs and is
        // handed to the queue at once.
        DataFrame* (*make)();
        uint64_t bytes;
    };
    const std::vector<Case> cases{
            {"format frame", [] { return format(); }, 0},
            {"empty audio frame", [] { return audio(0); }, 0},
            {"3840-byte audio frame", [] { return audio(3840); }, 3840},
            {"one-byte audio frame", [] { return audio(1); }, 1},
    };
    DataFrameQueue q("output", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(audio(10)), 0);  // counters start from non-zero values
    for (const auto& c : cases) {
        DataFrame* f = c.make();
        ASSERT_NE(f, nullptr) << "case " << c.name;
        ASSERT_EQ(q.enqueue(f), 0) << "case " << c.name;
        EXPECT_EQ(Peer::frameCount(q), 2u) << "case " << c.name;
        EXPECT_EQ(Peer::byteCount(q), 10u + c.bytes) << "case " << c.name;
        EXPECT_TRUE(q.isReadable()) << "case " << c.name;

        // Take out the older frame, put it back behind, so the case's frame is at the head.
        DataFrame* older = nullptr;
        ASSERT_EQ(q.dequeue(&older), 0);
        ASSERT_EQ(q.enqueue(older), 0);
        DataFrame* out = nullptr;
        ASSERT_EQ(q.dequeue(&out), 0);
        EXPECT_EQ(out, f) << "case " << c.name;
        // Only the 10-byte frame remains, so each case starts from the same counters. The
        // destructor releases that frame after the last case.
        EXPECT_EQ(Peer::frameCount(q), 1u) << "case " << c.name;
        EXPECT_EQ(Peer::byteCount(q), 10u) << "case " << c.name;
        DataFrameUtils::FreeDataFrame(out);
    }
}

TEST_F(DataFrameQueueTest, BoundsOfTheSystemQueues) {
    struct Case {
        const char* name;
        unsigned smallFrames;  // format frames
        std::vector<unsigned> audioSizes;
        // Frames must stay below the bound minus one, bytes below the bound itself, and both must
        // hold. The last case sits at both limits: 65533 format frames plus one audio frame make
        // 65534, with 10485759 bytes.
        bool writable;
    };
    const std::vector<Case> cases{
            {"empty", 0, {}, true},
            {"65534 frames", 65534, {}, true},
            {"65535 frames", 65535, {}, false},
            {"65536 frames", 65536, {}, false},
            {"one 10 MiB frame", 0, {10485760}, false},
            {"one byte short of 10 MiB", 0, {10485759}, true},
            {"10 MiB in two frames", 0, {5242880, 5242880}, false},
            {"65534 frames and 10 MiB - 1 bytes", 65533, {10485759}, true},
    };
    for (const auto& c : cases) {
        DataFrameQueue q("output", kMaxFrames, kMaxBytes);
        enqueueFormatFrames(q, c.smallFrames);
        for (unsigned size : c.audioSizes)
            ASSERT_EQ(q.enqueue(audio(size)), 0) << "case " << c.name;
        EXPECT_EQ(q.isWritable(), c.writable) << "case " << c.name;
        // isFull is checked as the exact opposite of isWritable; there is no state between them.
        EXPECT_EQ(q.isFull(), !c.writable) << "case " << c.name;
    }
}

TEST_F(DataFrameQueueTest, EnqueueOnFullQueueSucceeds) {
    DataFrameQueue q("output", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(audio(10485760)), 0);
    ASSERT_TRUE(q.isFull());
    // The bounds are advice to the producer: enqueue does not enforce them and takes the frame
    // even on a full queue. A producer that wants to respect them has to ask isWritable first.
    ASSERT_EQ(q.enqueue(audio(100)), 0);
    ASSERT_EQ(q.enqueue(format()), 0);
    EXPECT_EQ(Peer::frameCount(q), 3u);
    // 10485760 + 100, as the format frame adds no bytes.
    EXPECT_EQ(Peer::byteCount(q), 10485860u);

    // Three frames are there already, so the count ends at 3 + 65535 = 65538.
    enqueueFormatFrames(q, 65535);
    EXPECT_EQ(Peer::frameCount(q), 65538u) << "the counters go on past the bound";
    EXPECT_TRUE(q.isFull());
    ASSERT_EQ(q.removeAll(), 0);
    EXPECT_TRUE(q.isWritable());
}

TEST_F(DataFrameQueueTest, SmallBoundsAreComparedUnsigned) {
    struct Case {
        const char* name;
        // The queue is writable while the frame count is below this value minus one. Bound 1 asks
        // for 0 < 0 and fails even when empty; bound 2 asks for 0 < 1 and allows a single frame
        // before it is full.
        unsigned long maxFrames;
        // Compared without the minus one: 3 * 33 = 99 is below 100 and writable, 4 * 25 = 100 is
        // not. A bound of 0 fails at once, since 0 < 0 is false.
        unsigned long maxBytes;
        unsigned frames;
        unsigned bytesEach;
        bool writable;
    };
    const std::vector<Case> cases{
            {"bound 1 is never writable", 1, 100, 0, 0, false},
            {"bound 2 writable when empty", 2, 100, 0, 0, true},
            {"bound 2 full with one frame", 2, 100, 1, 0, false},
            {"byte bound 0 is never writable", 10, 0, 0, 0, false},
            {"bytes below the bound", 10, 100, 3, 33, true},
            {"bytes at the bound", 10, 100, 4, 25, false},
    };
    for (const auto& c : cases) {
        DataFrameQueue q("q", c.maxFrames, c.maxBytes);
        for (unsigned i = 0; i < c.frames; ++i) ASSERT_EQ(q.enqueue(audio(c.bytesEach)), 0);
        EXPECT_EQ(q.isWritable(), c.writable) << "case " << c.name;
        EXPECT_EQ(q.isFull(), !c.writable) << "case " << c.name;
    }
}

TEST_F(DataFrameQueueTest, NoListRefusesOperations) {
    // Has to come before the constructor, which is where the list is allocated. Construction
    // itself still completes, leaving a queue with a null list.
    frames_test_fail_next_allocations(FRAMES_ALLOC_LIST, 1);
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    ASSERT_EQ(Peer::list(q), nullptr);

    DataFrame* f = audio(64);
    EXPECT_EQ(q.enqueue(f), 1);
    EXPECT_EQ(q.enqueue(nullptr), 1);
    // Any non-null value would do as a marker; unlike on an empty queue, dequeue fails here and
    // must not write null over it.
    DataFrame* out = f;
    EXPECT_EQ(q.dequeue(&out), 1);
    EXPECT_EQ(out, f) << "dequeue leaves the out value untouched";
    EXPECT_EQ(q.removeAll(), 1);
    EXPECT_FALSE(q.isReadable());
    // Writability follows from the counters alone, which are zero, so a queue without a list still
    // looks writable. Only the result of enqueue shows that it takes nothing.
    EXPECT_TRUE(q.isWritable());
    EXPECT_FALSE(q.isFull());
    EXPECT_EQ(Peer::frameCount(q), 0u);
    EXPECT_EQ(Peer::byteCount(q), 0u);
    // The frame stayed with the caller: reading and releasing it is fine under ASan.
    EXPECT_EQ(f->size, 64u);
    DataFrameUtils::FreeDataFrame(f);
}

TEST_F(DataFrameQueueTest, NoMemoryForNodeLeavesFrameWithCaller) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    ASSERT_EQ(q.enqueue(tagged(1)), 0);
    DataFrame* f = tagged(2);
    frames_test_set_free_observer(recordFree);
    frames_test_fail_next_allocations(FRAMES_ALLOC_NODE, 1);
    // 2 means that no node could be allocated, as opposed to 1 for a null frame or a missing list.
    // In both cases the caller keeps the frame and may release it or try again.
    EXPECT_EQ(q.enqueue(f), 2);
    EXPECT_EQ(Peer::frameCount(q), 1u);
    EXPECT_EQ(Peer::byteCount(q), 4u);
    EXPECT_TRUE(gFreed.empty()) << "the queue released nothing";
    EXPECT_EQ(tagOf(f), 2);
    // Must be done here, as the refused frame is in no queue whose destructor would release it.
    DataFrameUtils::FreeDataFrame(f);

    ASSERT_EQ(q.enqueue(tagged(3)), 0) << "the queue works on";
    EXPECT_EQ(drainTags(q), (std::vector<int>{1, 3}));
}

TEST_F(DataFrameQueueTest, DestructionReleasesQueuedFrames) {
    std::vector<const DataFrame*> queued;
    {
        DataFrameQueue q("output", kMaxFrames, kMaxBytes);
        // The zero-size frame is in the mix because it has to be released like the others even
        // though it adds nothing to the byte count.
        for (unsigned size : {3840u, 0u, 1u, 7680u}) {
            queued.push_back(audio(size));
            // queued holds const pointers so that it can be compared with gFreed. The frames
            // themselves were not created const, so casting back is allowed.
            ASSERT_EQ(q.enqueue(const_cast<DataFrame*>(queued.back())), 0);
        }
        queued.push_back(format());
        ASSERT_EQ(q.enqueue(const_cast<DataFrame*>(queued.back())), 0);
        // Set as the last step of the block: the queue is destroyed at the closing brace, and
        // gFreed then holds the releases of the destructor alone.
        frames_test_set_free_observer(recordFree);
    }
    // Buffers and records: ASan's leak check covers what the observer cannot see.
    EXPECT_EQ(gFreed, queued);
}

TEST_F(DataFrameQueueTest, DestructionWithoutList) {
    frames_test_fail_next_allocations(FRAMES_ALLOC_LIST, 1);
    auto q = std::make_unique<DataFrameQueue>("input", kMaxFrames, kMaxBytes);
    frames_test_set_free_observer(recordFree);
    // Runs the destructor at a chosen point, with the observer in place. It must get by without a
    // list and release nothing.
    q.reset();
    EXPECT_TRUE(gFreed.empty());
}

// One producer, one consumer and one thread emptying the queue at random, as on "input". Every
// frame carries its sequence number; each must be released exactly once, and those delivered must
// come out in order and intact.
namespace concurrent {

constexpr uint64_t kFrames = 100000;
// 400000. It also sizes the per-frame arrays, so no sequence number may reach it.
constexpr uint64_t kMaxSeq = 4 * kFrames;  // the producer goes on until enough removals were seen
constexpr int kRemovals = 50;              // removeAll calls that must release something

// One counter per sequence number, raised by whichever thread releases the frame. At the end each
// produced frame must stand at exactly 1.
std::unique_ptr<std::atomic<uint8_t>[]> gReleases;
std::atomic<uint64_t> gReleasedByRemover{0};
// The observer is one function for all threads; this flag tells it whether the release comes from
// removeAll on the remover thread or from the consumer.
thread_local bool tIsRemover = false;

// Needs at least 8 bytes of data. memcpy avoids assuming that the payload is aligned for a 64-bit
// read.
uint64_t seqOf(const DataFrame* f) {
    uint64_t seq;
    std::memcpy(&seq, f->data, sizeof(seq));
    return seq;
}

// Reads the frame's payload, so it relies on being called before the bytes are released. Relaxed
// order is enough: the per-frame counts are read after both threads are joined, and the remover's
// total is read earlier only by the remover itself.
void countRelease(const DataFrame* f) {
    if (f->size < sizeof(uint64_t)) return;
    uint64_t seq = seqOf(f);
    if (seq < kMaxSeq) gReleases[seq].fetch_add(1, std::memory_order_relaxed);
    if (tIsRemover) gReleasedByRemover.fetch_add(1, std::memory_order_relaxed);
}

// Depends on both the frame and the position, so bytes from another frame or a shifted copy show
// up. The sum is cut to 8 bits: seq 10 at i 8 gives 318, stored as 62.
unsigned char payloadByte(uint64_t seq, unsigned i) {
    return static_cast<unsigned char>(seq * 31 + i);
}

}  // namespace concurrent

TEST_F(DataFrameQueueTest, ProducerConsumerAndRemoverLoseNothing) {
    using namespace concurrent;
    gReleases.reset(new std::atomic<uint8_t>[kMaxSeq]);
    // new leaves the atomics without a set value before C++20, so each one is given its zero
    // explicitly.
    for (uint64_t i = 0; i < kMaxSeq; ++i) gReleases[i].store(0, std::memory_order_relaxed);
    gReleasedByRemover = 0;
    frames_test_set_free_observer(countRelease);

    // Small bounds, so that the producer can run into them and the full and the nearly empty state
    // both occur.
    DataFrameQueue q("input", 1024, 1 << 20);
    std::atomic<bool> producerDone{false};
    std::atomic<bool> removerDone{false};
    std::atomic<int> fruitfulRemovals{0};
    std::atomic<uint64_t> produced{0};
    const auto deadline = std::chrono::steady_clock::now() +
                          quenvar::testing::scaled(std::chrono::milliseconds(60000));

    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<unsigned char> buf(512);
        uint64_t seq = 0;
        // Runs until enough frames were made and enough removals hit something. The cap on seq
        // protects the arrays, and the deadline ends the test on a machine too slow to get there.
        while ((seq < kFrames || fruitfulRemovals.load() < kRemovals) && seq < kMaxSeq &&
               std::chrono::steady_clock::now() < deadline) {
            // The answer stays good until the enqueue below: this is the sole producer, and the
            // other threads can only make the queue shorter.
            if (!q.isWritable()) {
                std::this_thread::yield();
                continue;
            }
            // Gives 8 to 511 bytes, since the remainder lies between 0 and 503. The first 8 always
            // have room for the sequence number.
            unsigned size = 8 + rng() % (buf.size() - 8);
            std::memcpy(buf.data(), &seq, sizeof(seq));
            for (unsigned i = 8; i < size; ++i) buf[i] = payloadByte(seq, i);
            DataFrame* f =
                    DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO, buf.data(), size);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(q.enqueue(f), 0);
            ++seq;
            produced.store(seq);
        }
        producerDone = true;
    });

    std::thread remover([&] {
        tIsRemover = true;
        std::mt19937 rng(2);
        while (!producerDone.load()) {
            // A busy wait of random length: yielding on a loaded machine can park this thread
            // for a whole time slice per call and starve it of removals.
            for (volatile unsigned spins = rng() % 20000; spins > 0; spins = spins - 1) {
            }
            // The consumer keeps the queue nearly empty; aim the removal at a moment when it
            // holds something.
            while (!q.isReadable() && !producerDone.load()) {
            }
            // Only this thread adds to the counter, so a rise across removeAll means that this
            // very call released frames. Calls that found the queue emptied by the consumer do not
            // count as fruitful.
            uint64_t before = gReleasedByRemover.load();
            ASSERT_EQ(q.removeAll(), 0);
            if (gReleasedByRemover.load() > before) ++fruitfulRemovals;
        }
        removerDone = true;
    });

    // Touched by the consumer alone, which is the test's own thread, so plain bytes will do.
    std::vector<uint8_t> delivered(kMaxSeq, 0);
    uint64_t deliveredCount = 0;
    bool inOrder = true;
    bool intact = true;
    {
        int64_t last = -1;
        DataFrame* f = nullptr;
        // Null alone does not end the loop. The producer may have queued a frame between that
        // dequeue and setting its flag, so readability is asked once more after both flags are
        // seen; by then nobody can add or remove frames.
        for (;;) {
            ASSERT_EQ(q.dequeue(&f), 0);
            if (f == nullptr) {
                // Another thread may empty the queue at any time; null is normal.
                if (producerDone.load() && removerDone.load() && !q.isReadable()) break;
                std::this_thread::yield();
                continue;
            }
            uint64_t seq = seqOf(f);
            ASSERT_LT(seq, kMaxSeq);
            // Gaps are fine, because the remover may have taken the frames between. 5 then 9
            // passes; 9 then 9, or 9 then 7, does not.
            if (static_cast<int64_t>(seq) <= last) inOrder = false;
            last = static_cast<int64_t>(seq);
            for (unsigned i = 8; i < f->size; ++i) {
                if (f->data[i] != payloadByte(seq, i)) intact = false;
            }
            delivered[seq]++;
            ++deliveredCount;
            DataFrameUtils::FreeDataFrame(f);
        }
    }
    producer.join();
    remover.join();
    // Must happen before gReleases is reset at the end, or a later release would count into an
    // array that is gone.
    frames_test_set_free_observer(nullptr);

    const uint64_t total = produced.load();
    EXPECT_GE(total, kFrames) << "the producer ran out of time";
    EXPECT_GE(fruitfulRemovals.load(), kRemovals) << "removeAll never raced the consumer";
    EXPECT_TRUE(inOrder) << "frames were delivered out of order or twice";
    EXPECT_TRUE(intact) << "a delivered frame's bytes changed";
    uint64_t wrong = 0;
    for (uint64_t s = 0; s < total; ++s) {
        // Delivered frames are released by the consumer and the others by removeAll, so either way
        // one release is due. A delivered count of 0 is normal, 2 is not.
        if (gReleases[s].load() != 1 || delivered[s] > 1) {
            // Details are printed for the first five frames only, so that a broad failure does not
            // flood the log; wrong still counts them all.
            if (++wrong <= 5) {
                ADD_FAILURE() << "frame " << s << " released " << int(gReleases[s].load())
                              << " times, delivered " << int(delivered[s]) << " times";
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(deliveredCount + gReleasedByRemover.load(), total)
            << "each frame is either delivered or released by removeAll";
    EXPECT_EQ(Peer::frameCount(q), 0u);
    EXPECT_EQ(Peer::byteCount(q), 0u) << "the byte count drifted";
    gReleases.reset();
}

// --- Waking a consumer on data ---

using namespace std::chrono_literals;

namespace wake {

// Stands in for a consumer stage: counts the deliveries of each tag on its own looper.
struct Consumer : public android::AHandler {
    // Guards tags: messages arrive on the looper's thread while the test reads and clears the list
    // from its own.
    std::mutex lock;
    std::vector<int32_t> tags;
    std::vector<int32_t> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        return tags;
    }

  protected:
    void onMessageReceived(const android::sp<android::AMessage>& msg) override {
        // Stays -1 if a message has no tag, so a stray message would show up in the comparison
        // instead of passing for a real tick.
        int32_t tag = -1;
        msg->findInt32("tag", &tag);
        std::lock_guard<std::mutex> l(lock);
        tags.push_back(tag);
    }
};

// A handler on the same looper: once it has run, everything due before it has been delivered.
struct Barrier : public android::AHandler {
    std::atomic<int> received{0};

  protected:
    void onMessageReceived(const android::sp<android::AMessage>&) override { ++received; }
};

}  // namespace wake

class DataFrameQueueWakeTest : public DataFrameQueueTest {
  protected:
    void SetUp() override {
        DataFrameQueueTest::SetUp();
        mLooper = new android::ALooper;
        mLooper->setName("consumer");
        ASSERT_EQ(mLooper->start(), android::OK);
        mConsumer = new wake::Consumer;
        mBarrier = new wake::Barrier;
        // The looper keeps only weak references to its handlers; the fixture's strong pointers
        // keep them alive until TearDown.
        mLooper->registerHandler(mConsumer);
        mLooper->registerHandler(mBarrier);
    }
    void TearDown() override {
        // Handlers are unregistered before the looper stops, and the hooks are reset last, when no
        // looper thread can still be releasing frames.
        mLooper->unregisterHandler(mConsumer->id());
        mLooper->unregisterHandler(mBarrier->id());
        mLooper->stop();
        DataFrameQueueTest::TearDown();
    }

    // Dequeues and releases everything; returns how many frames there were.
    static size_t drain(DataFrameQueue& q) {
        size_t n = 0;
        DataFrame* f = nullptr;
        while (q.dequeue(&f) == 0 && f != nullptr) {
            DataFrameUtils::FreeDataFrame(f);
            ++n;
        }
        return n;
    }

    // Builds the message without posting it. Whether and when it reaches the consumer is up to the
    // queue it is offered to.
    android::sp<android::AMessage> tick(int32_t tag) {
        android::sp<android::AMessage> msg = new android::AMessage(2, mConsumer);
        msg->setInt32("tag", tag);
        return msg;
    }
    // Everything posted so far has been delivered.
    bool settle() {
        // Read before posting: the looper may run the barrier at once, and a value taken
        // afterwards would already include it, leaving the wait below without an end to reach.
        const int before = mBarrier->received;
        (new android::AMessage(0, mBarrier))->post();
        return quenvar::testing::waitUntil([&] { return mBarrier->received > before; });
    }

    android::sp<android::ALooper> mLooper;
    android::sp<wake::Consumer> mConsumer;
    android::sp<wake::Barrier> mBarrier;
};

TEST_F(DataFrameQueueWakeTest, EmptyQueueKeepsTheTickForTheNextEnqueue) {
    DataFrameQueue q("output", kMaxFrames, kMaxBytes);
    EXPECT_FALSE(q.postWhenReadable(tick(1))) << "nothing to take yet";
    // That nothing was posted can be checked only after the looper has had its turn; an empty list
    // right away would prove little.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(mConsumer->snapshot().empty()) << "kept, not posted";

    ASSERT_EQ(q.enqueue(tagged(10)), 0);
    ASSERT_TRUE(quenvar::testing::waitUntil([&] { return !mConsumer->snapshot().empty(); }));
    // The first enqueue used up the kept tick, so this one and the next find none and post
    // nothing.
    ASSERT_EQ(q.enqueue(tagged(11)), 0);
    ASSERT_EQ(q.enqueue(format()), 0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(mConsumer->snapshot(), std::vector<int32_t>{1}) << "posted once";
    EXPECT_EQ(drain(q), 3u) << "the frames themselves are untouched";
}

TEST_F(DataFrameQueueWakeTest, WhatIsKeptAndWhatWakes) {
    struct Case {
        const char* name;
        unsigned queuedBefore;  // frames in the queue when the tick is offered
        bool removeAllBetween;  // the queue is emptied between the offer and the enqueue
        bool rearm;             // a second tick (tag 2) is offered before the enqueue
        // Expected result of the first offer. True means that frames are waiting and the queue
        // kept nothing, so the caller has to carry on by itself.
        bool readable;
        // Tags delivered after the final enqueue. The queue has room for one tick: when 2 is
        // offered after 1, only 2 arrives.
        std::vector<int32_t> delivered;
    };
    const std::vector<Case> cases{
            {"empty queue", 0, false, false, false, {1}},
            {"readable queue keeps nothing", 1, false, false, true, {}},
            {"removeAll leaves the tick kept", 0, true, false, false, {1}},
            {"a later offer replaces the kept tick", 0, false, true, false, {2}},
    };
    for (const auto& c : cases) {
        DataFrameQueue q("input", kMaxFrames, kMaxBytes);
        enqueueFormatFrames(q, c.queuedBefore);
        EXPECT_EQ(q.postWhenReadable(tick(1)), c.readable) << c.name;
        if (c.rearm) {
            EXPECT_FALSE(q.postWhenReadable(tick(2))) << c.name;
        }
        if (c.removeAllBetween) {
            ASSERT_EQ(q.removeAll(), 0);
        }
        // Taking frames out wakes nobody.
        drain(q);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(mConsumer->snapshot().empty()) << c.name;

        ASSERT_EQ(q.enqueue(format()), 0);
        ASSERT_TRUE(settle());
        EXPECT_EQ(mConsumer->snapshot(), c.delivered) << c.name;
        drain(q);
        // The consumer is shared by all cases, so its list is cleared under the lock before the
        // next queue is tried.
        std::lock_guard<std::mutex> l(mConsumer->lock);
        mConsumer->tags.clear();
    }
}

TEST_F(DataFrameQueueWakeTest, RefusedEnqueueKeepsTheTick) {
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);
    EXPECT_FALSE(q.postWhenReadable(tick(1)));
    // Both refusals, 1 for the null frame and 2 for the missing node, must leave the tick in
    // place. Posting it here would wake the consumer for an empty queue and use up its only
    // wake-up.
    EXPECT_EQ(q.enqueue(nullptr), 1);
    DataFrame* f = tagged(3);
    frames_test_fail_next_allocations(FRAMES_ALLOC_NODE, 1);
    EXPECT_EQ(q.enqueue(f), 2);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(mConsumer->snapshot().empty()) << "nothing arrived, nobody woken";

    // The same frame can be offered again, since it stayed with the caller. This time it is
    // queued, the kept tick goes out, and the queue's destructor releases the frame.
    EXPECT_EQ(q.enqueue(f), 0);
    ASSERT_TRUE(quenvar::testing::waitUntil([&] { return mConsumer->snapshot().size() == 1; }));
}

TEST_F(DataFrameQueueWakeTest, QueueDestroyedWithAKeptTickReleasesIt) {
    // A weak pointer watches the message without keeping it alive.
    android::wp<android::AMessage> kept;
    {
        DataFrameQueue q("input", kMaxFrames, kMaxBytes);
        // Declared after the queue and so destroyed before it, which leaves the queue as the last
        // owner of the message.
        android::sp<android::AMessage> t = tick(1);
        kept = t;
        EXPECT_FALSE(q.postWhenReadable(t));
    }
    // promote gives null once no strong reference is left, so the destructor let go of the tick.
    EXPECT_EQ(kept.promote(), nullptr);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(mConsumer->snapshot().empty());
}

// A consumer that parks on every empty check and a producer enqueueing at random moments: every
// frame is taken, so no enqueue can slip in between the check and the park unseen.
TEST_F(DataFrameQueueWakeTest, NoWakeUpIsLostAgainstAProducer) {
    constexpr int kCount = 3000;
    DataFrameQueue q("input", kMaxFrames, kMaxBytes);

    // One message goes round: it takes at most one frame per delivery and is then posted again, or
    // is parked in the queue when there is nothing to take.
    struct Draining : public android::AHandler {
        DataFrameQueue* queue = nullptr;
        std::atomic<int> taken{0};
        std::atomic<int> parks{0};

      protected:
        void onMessageReceived(const android::sp<android::AMessage>& msg) override {
            DataFrame* f = nullptr;
            queue->dequeue(&f);
            if (f != nullptr) {
                DataFrameUtils::FreeDataFrame(f);
                ++taken;
                msg->post();
                return;
            }
            ++parks;
            // True means that a frame arrived after the empty dequeue above, so nothing was kept
            // and the handler must post the message itself. On false the queue holds it and posts
            // it with the next enqueue. If the check and the keeping were not one step, a frame
            // could arrive between them and wait with no message left to fetch it.
            if (queue->postWhenReadable(msg)) msg->post();
        }
    };
    android::sp<Draining> d = new Draining;
    // Set before the first message is posted, because the handler uses the pointer without
    // checking it.
    d->queue = &q;
    mLooper->registerHandler(d);
    (new android::AMessage(2, d))->post();

    std::thread producer([&] {
        std::mt19937 rng(7);
        for (int i = 0; i < kCount; ++i) {
            // Tags repeat here, as frame 300 gets 44, but this test counts frames and does not
            // look at their order.
            ASSERT_EQ(q.enqueue(tagged(static_cast<unsigned char>(i))), 0);
            // Pauses of random length let enqueues land at different points of the handler's check
            // and park.
            for (volatile unsigned spins = rng() % 4000; spins > 0; spins = spins - 1) {
            }
            if (rng() % 64 == 0) std::this_thread::yield();
        }
    });
    producer.join();
    EXPECT_TRUE(quenvar::testing::waitUntil([&] { return d->taken == kCount; }, 30000ms))
            << "taken " << d->taken << " of " << kCount;
    // If the handler had never found the queue empty, the test would have passed without trying a
    // single wake-up.
    EXPECT_GT(d->parks, 0) << "the consumer did wait for data";
    // The handler points at q, a local of this test. Unregistering stops further deliveries, and
    // settle then waits for one that may still be running, so that none uses the queue after it is
    // destroyed.
    mLooper->unregisterHandler(d->id());
    ASSERT_TRUE(settle());
}

}  // namespace

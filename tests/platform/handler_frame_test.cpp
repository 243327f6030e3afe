/*
 * Checks the helpers that give a handler its own looper thread and that mark its repeating
 * messages. handler_frame_init must come first: it names and starts the looper and registers the
 * handler, after which handler_frame_start can post code 0 to it. Delivery happens on the looper's
 * thread, so the tests wait for the recorded deliveries before looking at them. The tick tests
 * need no looper, because they inspect messages without posting them.
 */
#include "platform/handler_frame.h"

#include <gtest/gtest.h>
#include <media/stagefright/foundation/AMessage.h>
#include <pthread.h>
#include <testing/LooperTestHelpers.h>
#include <testing/timing.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace {

using looper_test::Delivery;
using looper_test::RecordingHandler;

class HandlerFrameTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // The handler is unregistered while its looper still exists, and then the thread is
        // stopped.
        for (auto& [looper, handler] : mStarted) {
            looper->unregisterHandler(handler->id());
            looper->stop();
        }
    }

    sp<ALooper> init(const sp<RecordingHandler>& h, const char* name, bool canCallJava) {
        sp<ALooper> looper = handler_frame_init(h, name, canCallJava);
        // A failed init is returned to the test but not stored, so TearDown never meets a null
        // looper.
        if (looper != nullptr) mStarted.emplace_back(looper, h);
        return looper;
    }

    // Strong references keep looper and handler alive until TearDown, after the test's own
    // variables are gone.
    std::vector<std::pair<sp<ALooper>, sp<RecordingHandler>>> mStarted;
};

TEST_F(HandlerFrameTest, InitNamesStartsAndRegisters) {
    struct Case {
        const char* name;
        bool canCallJava;
    };
    const std::vector<Case> cases{
            {"TevCastReader", false},
            {"TevCastManager", true},
    };
    for (const auto& c : cases) {
        sp<RecordingHandler> h = new RecordingHandler;
        // An id of 0 means not registered; the check after init expects it to have changed.
        EXPECT_EQ(h->id(), 0) << "case " << c.name;
        sp<ALooper> looper = init(h, c.name, c.canCallJava);
        ASSERT_NE(looper, nullptr) << "case " << c.name;
        EXPECT_STREQ(looper->getName(), c.name);
        EXPECT_NE(h->id(), 0) << "case " << c.name << ": registered";
        EXPECT_EQ(h->looper(), looper) << "case " << c.name;
        // A second start is refused, which shows that init has already started the looper.
        EXPECT_EQ(looper->start(), INVALID_OPERATION) << "case " << c.name << ": already started";
    }
}

TEST_F(HandlerFrameTest, StartPostsCodeZeroToTheHandlerOnItsLooperThread) {
    sp<RecordingHandler> h = new RecordingHandler;
    ASSERT_NE(init(h, "TevCastRenderer", false), nullptr);
    handler_frame_start(h);
    ASSERT_TRUE(quenvar::testing::waitUntil([&] { return !h->deliveries().empty(); }));
    std::vector<Delivery> d = h->deliveries();
    // Exactly one delivery: init must not post a message of its own before the start.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].what, 0u);
    EXPECT_EQ(d[0].threadName, "TevCastRenderer");
    EXPECT_NE(d[0].threadId, std::this_thread::get_id());
}

TEST_F(HandlerFrameTest, EachHandlerGetsItsOwnLooperThread) {
    sp<RecordingHandler> a = new RecordingHandler;
    sp<RecordingHandler> b = new RecordingHandler;
    sp<ALooper> la = init(a, "TevCastReader", false);
    sp<ALooper> lb = init(b, "TevCastProcessor", false);
    ASSERT_NE(la, nullptr);
    ASSERT_NE(lb, nullptr);
    EXPECT_NE(la, lb);
    EXPECT_NE(a->id(), b->id());
    handler_frame_start(a);
    handler_frame_start(b);
    // Starting a again posts a second message to the same looper, so the expected counts are 2 for
    // a and 1 for b.
    handler_frame_start(a);
    ASSERT_TRUE(quenvar::testing::waitUntil(
            [&] { return a->deliveries().size() == 2 && b->deliveries().size() == 1; }));
    EXPECT_EQ(a->deliveries()[1].threadName, "TevCastReader");
    // Linux keeps 15 characters of a thread name.
    EXPECT_EQ(b->deliveries()[0].threadName, "TevCastProcesso");
    EXPECT_NE(a->deliveries()[0].threadId, b->deliveries()[0].threadId);
}

TEST(HandlerFrameTick, CarriesCodeTargetAndGeneration) {
    sp<RecordingHandler> h = new RecordingHandler;
    sp<AMessage> tick = handler_frame_tick(3, h, 7);
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->what(), 3u);
    // Starts at a value other than the expected 7, so a lookup that wrote nothing would be
    // noticed.
    int32_t generation = -1;
    ASSERT_TRUE(tick->findInt32("generation", &generation));
    EXPECT_EQ(generation, 7);
    EXPECT_TRUE(handler_frame_tick_is_current(tick, 7));
}

// A tick is current only on equality, not by order: for a stage at generation 4, both 3 and 5 are
// stale. A message without the field is treated as generation 0, so it is current only for a stage
// still at 0.
TEST(HandlerFrameTick, CurrentOnlyWhenTheGenerationMatches) {
    struct Case {
        const char* name;
        bool hasField;
        int32_t tickGeneration;
        int32_t stageGeneration;
        bool current;
    };
    const std::vector<Case> cases{
            {"same generation", true, 4, 4, true},
            {"older tick", true, 3, 4, false},
            {"tick of a later chain", true, 5, 4, false},
            {"negative generations compare whole", true, -1, -1, true},
            {"missing field counts as 0, stage at 0", false, 0, 0, true},
            {"missing field counts as 0, stage moved on", false, 0, 1, false},
    };
    sp<RecordingHandler> h = new RecordingHandler;
    for (const auto& c : cases) {
        // Built by hand because handler_frame_tick sets the generation, and two cases need a
        // message without it.
        sp<AMessage> msg = new AMessage(2, h);
        if (c.hasField) msg->setInt32("generation", c.tickGeneration);
        EXPECT_EQ(handler_frame_tick_is_current(msg, c.stageGeneration), c.current) << c.name;
    }
}

}  // namespace
}  // namespace android

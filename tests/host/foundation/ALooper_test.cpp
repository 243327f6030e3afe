// Exercises loopers from posting to delivery: a message is queued with a due time, handed to its
// handler on the looper's thread and recorded there, and the tests compare the records for order,
// time, thread and identity. A Gate parks the looper thread inside a delivery, so that messages
// can pile up or objects can go away at a known moment. Tests wait for a number of deliveries
// before they read the records, and a gate must be opened before anyone waits for a held looper to
// finish. The remaining cases cover starting, stopping and destroying loopers, and the ids that
// registration hands out.
#define LOG_TAG "ALooper_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/LogCapture.h>
#include <testing/LooperTestHelpers.h>
#include <testing/timing.h>
#include <utils/Log.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace android {
namespace {

using looper_test::currentThreadName;
using looper_test::Delivery;
using looper_test::Gate;
using looper_test::RecordingHandler;
using looper_test::seqMessage;
using looper_test::startedLooper;
using quenvar::testing::waitUntil;

// The fixture's handler blocks on kWhatGate and merely records kWhatPlain.
enum {
    kWhatPlain = 10,
    kWhatGate = 11,
};

class LooperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mLooper = startedLooper("LooperTest");
        // The callback reaches mGate through the fixture, so the looper must be stopped before the
        // fixture's members are destroyed; TearDown sees to that.
        mHandler = new RecordingHandler([this](const sp<AMessage>& msg) {
            if (msg->what() == kWhatGate) mGate.enterAndWait();
        });
        mLooper->registerHandler(mHandler);
    }
    void TearDown() override {
        // Opened first, because stop() would otherwise wait for a thread that is still parked in
        // the gate. The result of stop() is not checked, since a test may already have stopped the
        // looper.
        mGate.open();
        mLooper->unregisterHandler(mHandler->id());
        mLooper->stop();
    }

    // Holds the looper thread until mGate.open().
    void closeGate() {
        // The gate message is recorded like any other, so after closeGate the counts include one
        // extra delivery and the first record is the gate's.
        ASSERT_EQ(OK, (new AMessage(kWhatGate, mHandler))->post());
        // Waiting for the entry ensures that whatever is posted next queues up behind a held
        // thread.
        ASSERT_TRUE(mGate.waitEntered());
    }

    sp<ALooper> mLooper;
    sp<RecordingHandler> mHandler;
    Gate mGate;
};

TEST_F(LooperTest, PostDelayed_RunsInDueTimeOrder) {
    // Posted out of order on purpose. The spacing keeps the due times apart even on a slow
    // machine; pairs whose possible due times overlap anyway are not judged.
    const int64_t spacingUs =
            quenvar::testing::scaled(std::chrono::milliseconds(20)).count() * 1000;
    // The index in this list is the message's seq and the value is its delay in spacings. With
    // well separated due times the deliveries come as seq 3, 6, 1, 4, 2, 0, 5.
    const std::vector<int> slots{4, 1, 3, 0, 2, 5, 0};
    // post() reads the clock itself, so the exact due time is unknown here; reading the clock
    // before and after the call gives its bounds.
    struct Posted {
        int64_t earliestDueUs, latestDueUs;
    };
    std::vector<Posted> posted;
    for (size_t i = 0; i < slots.size(); ++i) {
        int64_t delayUs = slots[i] * spacingUs;
        int64_t before = ALooper::GetNowUs();
        ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, static_cast<int32_t>(i))->post(delayUs));
        posted.push_back({before + delayUs, ALooper::GetNowUs() + delayUs});
    }
    ASSERT_TRUE(mHandler->waitForCount(slots.size()));

    std::vector<Delivery> got = mHandler->deliveries();
    std::vector<size_t> position(slots.size());
    // Turns the delivery list around: position[seq] is the place at which that message arrived.
    // This needs every seq to be below slots.size(), which holds as only these messages go to
    // mHandler.
    for (size_t p = 0; p < got.size(); ++p) position[got[p].seq] = p;
    for (size_t a = 0; a < slots.size(); ++a) {
        for (size_t b = 0; b < slots.size(); ++b) {
            // The order is certain only if the latest possible due time of a lies before the
            // earliest of b. A pause between posts widens the bounds and merely removes pairs from
            // the comparison.
            if (posted[a].latestDueUs < posted[b].earliestDueUs) {
                EXPECT_LT(position[a], position[b])
                        << "message " << a << " (slot " << slots[a] << ") was due before message "
                        << b << " (slot " << slots[b] << ")";
            }
        }
    }
    // The two slot-0 messages were posted in this order and are due at (nearly) the same time.
    EXPECT_LT(position[3], position[6]);
}

TEST_F(LooperTest, EqualDueTimes_DeliverInPostingOrder) {
    // While the thread is held, thousands of immediate posts share due times to the microsecond;
    // an unstable queue would reorder some of them.
    closeGate();
    const int kCount = 3000;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, i)->post(0));
    }
    // Negative delays count as "now" and queue behind what is already due.
    ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, kCount)->post(-5000));
    mGate.open();
    // The count is made up of the gate message, the 3000 immediate posts and the one with the
    // negative delay.
    ASSERT_TRUE(mHandler->waitForCount(kCount + 2, std::chrono::milliseconds(20000)));

    std::vector<Delivery> got = mHandler->deliveries();
    ASSERT_EQ(static_cast<size_t>(kCount + 2), got.size());
    EXPECT_EQ(static_cast<uint32_t>(kWhatGate), got[0].what);
    // Record 0 is the gate, so seq i sits at index i + 1. The loop includes kCount itself, which
    // places the negative delay last, at index 3001.
    for (int i = 0; i <= kCount; ++i) {
        ASSERT_EQ(i, got[i + 1].seq) << "delivery " << i + 1 << " out of posting order";
    }
}

TEST_F(LooperTest, Delay_IsNeverCutShort) {
    // The delays the pipeline uses; a delivery may come late on a loaded machine, never early.
    const std::vector<int64_t> delaysUs{0, 500, 1000, 5000, 250000};
    std::vector<int64_t> postedAtUs;
    for (size_t i = 0; i < delaysUs.size(); ++i) {
        // Taken before the post, so the measured interval also contains the time spent posting. It
        // can exceed the delay but cannot fall short of it unless the delivery was early.
        postedAtUs.push_back(ALooper::GetNowUs());
        ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, static_cast<int32_t>(i))->post(delaysUs[i]));
    }
    ASSERT_TRUE(mHandler->waitForCount(delaysUs.size()));
    for (const Delivery& d : mHandler->deliveries()) {
        EXPECT_GE(d.atUs - postedAtUs[d.seq], delaysUs[d.seq]) << "case delay " << delaysUs[d.seq];
    }
}

TEST_F(LooperTest, Delivery_RunsOnTheLooperThreadOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    sp<RecordingHandler> second = new RecordingHandler([&](const sp<AMessage>&) {
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // delivery to this handler has not left yet. The yield below gives a second thread, if
        // there were one, a chance to get in.
        if (inside.fetch_add(1) != 0) overlaps++;
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    mLooper->registerHandler(second);
    for (int i = 0; i < 200; ++i) {
        // Odd numbers go to the second handler and even ones to the fixture's, 100 each.
        ASSERT_EQ(OK, seqMessage(kWhatPlain, (i % 2) ? second : mHandler, i)->post());
    }
    ASSERT_TRUE(second->waitForCount(100));
    ASSERT_TRUE(mHandler->waitForCount(100));
    EXPECT_EQ(0, overlaps.load());
    // Both lists are merged so that comparing with the first thread id also proves that the two
    // handlers share one thread.
    std::vector<Delivery> all = mHandler->deliveries();
    for (const Delivery& d : second->deliveries()) all.push_back(d);
    for (const Delivery& d : all) {
        EXPECT_EQ("LooperTest", d.threadName);
        EXPECT_EQ(all[0].threadId, d.threadId);
        EXPECT_NE(std::this_thread::get_id(), d.threadId);
    }
    mLooper->unregisterHandler(second->id());
}

TEST_F(LooperTest, DeliveredMessage_CanBePostedAgainWithItsFields) {
    std::atomic<int> rounds{0};
    sp<RecordingHandler> again = new RecordingHandler([&](const sp<AMessage>& msg) {
        // The handler posts the message again from within its own delivery. fetch_add yields 0, 1
        // and 2 for the three repeats and 3 for the last round, which makes four deliveries in
        // all.
        if (rounds.fetch_add(1) < 3) {
            ASSERT_EQ(OK, msg->post(500));
        }
    });
    mLooper->registerHandler(again);
    sp<AMessage> msg = seqMessage(kWhatPlain, again, 42);
    msg->setString("name", "kept");
    ASSERT_EQ(OK, msg->post());
    ASSERT_TRUE(again->waitForCount(4));
    for (const Delivery& d : again->deliveries()) {
        AString name;
        EXPECT_EQ(42, d.seq);
        EXPECT_TRUE(d.msg->findString("name", &name));
        EXPECT_EQ(AString("kept"), name);
        // Comparing the pointers shows that the same object arrives each time, not a copy with
        // equal fields.
        EXPECT_EQ(msg.get(), d.msg.get());
    }
    mLooper->unregisterHandler(again->id());
}

TEST(ALooperThread, IsNamedAfterTheLooper) {
    struct Case {
        const char* name;
        // Null and "" are separate cases, but both end with the default thread name and an empty
        // getName().
        const char* set;  // null: setName not called
        std::string expected;
    };
    const std::vector<Case> cases{
            {"class name", "TevCastReader", "TevCastReader"},
            {"unnamed", nullptr, "ALooper"},
            {"empty", "", "ALooper"},
            {"cut to the kernel's 15 characters", "TevCastProcessor", "TevCastProcesso"},
    };
    for (const auto& c : cases) {
        sp<ALooper> looper = new ALooper;
        if (c.set != nullptr) looper->setName(c.set);
        ASSERT_EQ(OK, looper->start(false, true, PRIORITY_AUDIO)) << "case " << c.name;
        sp<RecordingHandler> handler = new RecordingHandler;
        looper->registerHandler(handler);
        ASSERT_EQ(OK, (new AMessage(kWhatPlain, handler))->post());
        ASSERT_TRUE(handler->waitForCount(1)) << "case " << c.name;
        EXPECT_EQ(c.expected, handler->deliveries()[0].threadName) << "case " << c.name;
        // getName() returns the full name that was set, even where the thread's name is cut: 16
        // characters here against 15 on the thread.
        EXPECT_EQ(std::string(c.set != nullptr ? c.set : ""), looper->getName())
                << "case " << c.name;
        looper->unregisterHandler(handler->id());
        EXPECT_EQ(OK, looper->stop()) << "case " << c.name;
    }
}

TEST(ALooperThread, LoopersRunConcurrently) {
    Gate gate;
    sp<ALooper> first = startedLooper("First");
    sp<ALooper> second = startedLooper("Second");
    sp<RecordingHandler> held =
            new RecordingHandler([&](const sp<AMessage>&) { gate.enterAndWait(); });
    sp<RecordingHandler> other = new RecordingHandler;
    first->registerHandler(held);
    second->registerHandler(other);
    ASSERT_EQ(OK, (new AMessage(kWhatGate, held))->post());
    // The first looper is known to be parked from here on. If the two shared a thread, the message
    // to the second would not arrive before the wait gives up.
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_EQ(OK, (new AMessage(kWhatPlain, other))->post());
    EXPECT_TRUE(other->waitForCount(1)) << "a held looper must not hold up another";
    // The held delivery has to finish before the first looper can be stopped.
    gate.open();
    ASSERT_TRUE(held->waitForCount(1));
    EXPECT_EQ("First", held->deliveries()[0].threadName);
    EXPECT_EQ("Second", other->deliveries()[0].threadName);
    first->stop();
    second->stop();
}

TEST(ALooperLifecycle, StartAndStopReportMisuse) {
    sp<ALooper> looper = new ALooper;
    EXPECT_EQ(INVALID_OPERATION, looper->stop()) << "never started";
    EXPECT_EQ(OK, looper->start());
    // A refused second start leaves the running looper as it was, so the stop() that follows still
    // succeeds.
    EXPECT_EQ(INVALID_OPERATION, looper->start()) << "already started";
    EXPECT_EQ(OK, looper->stop());
    EXPECT_EQ(INVALID_OPERATION, looper->stop()) << "already stopped";
    EXPECT_EQ(OK, looper->start()) << "a stopped looper can start again";
    EXPECT_EQ(OK, looper->stop());
}

TEST(ALooperLifecycle, RefusedPriorityIsIgnored) {
    // Unprivileged processes cannot raise a thread's priority; the looper runs regardless.
    for (int32_t priority :
         {PRIORITY_URGENT_AUDIO, PRIORITY_AUDIO, PRIORITY_DEFAULT, PRIORITY_LOWEST}) {
        sp<ALooper> looper = new ALooper;
        // A refused priority must not turn into a failed start, and the delivery below shows that
        // the thread really runs.
        ASSERT_EQ(OK, looper->start(false, false, priority)) << "case priority " << priority;
        sp<RecordingHandler> handler = new RecordingHandler;
        looper->registerHandler(handler);
        ASSERT_EQ(OK, (new AMessage(kWhatPlain, handler))->post());
        EXPECT_TRUE(handler->waitForCount(1)) << "case priority " << priority;
        looper->stop();
    }
}

TEST(ALooperLifecycle, RunOnCallingThreadReturnsOnceStopped) {
    sp<ALooper> looper = new ALooper;
    sp<RecordingHandler> handler =
            new RecordingHandler([&](const sp<AMessage>&) { EXPECT_EQ(OK, looper->stop()); });
    looper->registerHandler(handler);
    // Posted before the looper runs: the message stays in the queue and is delivered once start()
    // begins to work it off.
    ASSERT_EQ(OK, (new AMessage(kWhatPlain, handler))->post(1000));
    std::thread::id runner;
    status_t result = -1;
    std::thread t([&] {
        runner = std::this_thread::get_id();
        // With true, start() turns the calling thread into the looper thread and returns only when
        // the run has ended.
        result = looper->start(true);
    });
    // runner and result are plain variables written by the other thread; the join makes reading
    // them valid.
    t.join();
    EXPECT_EQ(OK, result);
    ASSERT_EQ(1u, handler->count());
    EXPECT_EQ(runner, handler->deliveries()[0].threadId);
}

TEST_F(LooperTest, Stop_LeavesQueuedMessagesUndelivered) {
    closeGate();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, i)->post());

    // A waiter on this looper returns once stop() has ended the run: from then on nothing more
    // may be delivered, not even what was due long before.
    std::atomic<status_t> waitResult{1};
    std::thread waiter([&] {
        sp<AMessage> response;
        // Either order of the two threads gives -ENOENT: stop() ends a wait already in progress,
        // and an exchange begun afterwards finds a stopped looper.
        waitResult = (new AMessage(kWhatPlain, mHandler))->postAndAwaitResponse(&response);
    });
    // Runs on its own thread because stop() has to wait for the held delivery, which ends only
    // when this test opens the gate.
    std::thread stopper([&] { EXPECT_EQ(OK, mLooper->stop()); });
    ASSERT_TRUE(waitUntil([&] { return waitResult.load() != 1; }));
    EXPECT_EQ(-ENOENT, waitResult.load());
    // Opened only after the waiter has shown that the run is over. Any earlier, the looper thread
    // could go on to the queued messages before stop() took effect.
    mGate.open();
    stopper.join();
    waiter.join();

    ASSERT_EQ(1u, mHandler->count());
    EXPECT_EQ(static_cast<uint32_t>(kWhatGate), mHandler->deliveries()[0].what);
    // Posting to a looper that is stopped but still exists is accepted, and not delivered.
    EXPECT_EQ(OK, seqMessage(kWhatPlain, mHandler, 99)->post());
    EXPECT_EQ(1u, mHandler->count());
}

TEST(ALooperLifecycle, GoneLooper_PostAndAwaitFailWithENOENT) {
    sp<ALooper> looper = startedLooper("Gone");
    sp<RecordingHandler> handler = new RecordingHandler;
    looper->registerHandler(handler);
    sp<AMessage> msg = new AMessage(kWhatPlain, handler);
    wp<ALooper> weak = looper;
    looper.clear();  // the destructor stops and joins
    // A null result proves that neither the handler nor the message keeps the looper alive.
    ASSERT_EQ(nullptr, weak.promote());

    EXPECT_EQ(-ENOENT, msg->post());
    EXPECT_EQ(-ENOENT, msg->post(1000));
    // A separate object instead of null, so that even a response cleared to null would be noticed.
    sp<AMessage> sentinel = new AMessage;
    sp<AMessage> response = sentinel;
    EXPECT_EQ(-ENOENT, msg->postAndAwaitResponse(&response));
    EXPECT_EQ(sentinel, response) << "a failed exchange leaves the response alone";
    EXPECT_EQ(0u, handler->count());
}

// The looper exists and accepts messages, but no thread will ever reply, so the exchange must fail
// at once instead of waiting forever.
TEST(ALooperLifecycle, LooperWithoutThread_AwaitFailsWithENOENT) {
    struct Case {
        const char* name;
        std::function<void(const sp<ALooper>&)> prepare;
    };
    const std::vector<Case> cases{
            {"never started", [](const sp<ALooper>&) {}},
            {"stopped",
             [](const sp<ALooper>& l) {
                 l->start();
                 l->stop();
             }},
    };
    for (const auto& c : cases) {
        sp<ALooper> looper = new ALooper;
        c.prepare(looper);
        sp<RecordingHandler> handler = new RecordingHandler;
        looper->registerHandler(handler);
        sp<AMessage> sentinel = new AMessage;
        sp<AMessage> response = sentinel;
        EXPECT_EQ(-ENOENT, (new AMessage(kWhatPlain, handler))->postAndAwaitResponse(&response))
                << "case " << c.name;
        EXPECT_EQ(sentinel, response) << "case " << c.name;
        looper->unregisterHandler(handler->id());
    }
}

TEST_F(LooperTest, GoneHandler_MessagesAreDroppedAtDelivery) {
    quenvar::testing::LogCapture log;
    sp<RecordingHandler> doomed = new RecordingHandler;
    mLooper->registerHandler(doomed);
    // Saved now, because the expected log text needs the id after the handler is gone.
    int32_t doomedId = doomed->id();
    // With the thread held, the first two messages are certain to be still queued when their
    // handler dies.
    closeGate();
    ASSERT_EQ(OK, seqMessage(kWhatPlain, doomed, 1)->post());
    ASSERT_EQ(OK, seqMessage(kWhatPlain, doomed, 2)->post(2000));
    // Built while the handler still exists but posted after it is gone, which covers the other
    // order of events.
    sp<AMessage> later = seqMessage(kWhatPlain, doomed, 3);
    // Gone without unregistering, as a handler whose owner let go of it.
    wp<RecordingHandler> weak = doomed;
    doomed.clear();
    ASSERT_EQ(nullptr, weak.promote());
    // Posting is still accepted: only delivery finds out.
    EXPECT_EQ(OK, later->post(4000));
    // Posted last and with the longest delay, 8 ms against at most 4 ms, so its arrival means that
    // the three messages to the lost handler have been dealt with.
    ASSERT_EQ(OK, seqMessage(kWhatPlain, mHandler, 100)->post(8000));
    mGate.open();

    // The two deliveries are the gate and seq 100; the dropped messages do not count.
    ASSERT_TRUE(mHandler->waitForCount(2));
    EXPECT_EQ(100, mHandler->deliveries()[1].seq);
    std::string text =
            "failed to deliver message as target handler " + std::to_string(doomedId) + " is gone.";
    EXPECT_TRUE(waitUntil([&] { return log.count("AMessage", text) == 3; }))
            << "one warning per dropped message";
}

// A stage that owns its looper, as the pipeline's classes do; its destructor unregisters and
// stops, and may run on its own looper thread.
class OwningHandler : public AHandler {
  public:
    OwningHandler(Gate* gate, std::atomic<bool>* destroyed) : mGate(gate), mDestroyed(destroyed) {}
    // Kept out of the constructor: registering wraps this in a strong pointer, and with no other
    // reference held yet, releasing that pointer would destroy the object. The caller must already
    // hold one.
    void init() {
        mLooper = startedLooper("Owning");
        mLooper->registerHandler(this);
    }
    // Weak, so that a test can watch the looper disappear without keeping it alive.
    wp<ALooper> looperRef() const { return mLooper; }

  protected:
    // The handler is unregistered before the looper stops. mLooper itself is released only after
    // this body has ended, so the flag is set while the looper still exists.
    ~OwningHandler() override {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        *mDestroyed = true;
    }
    void onMessageReceived(const sp<AMessage>&) override { mGate->enterAndWait(); }

  private:
    // The gate and the flag belong to the test and must outlive the handler, so the test waits for
    // the flag before it returns.
    Gate* mGate;
    std::atomic<bool>* mDestroyed;
    sp<ALooper> mLooper;
};

TEST(ALooperLifecycle, HandlerReleasedDuringItsDelivery_EndsItsLooperCleanly) {
    Gate gate;
    std::atomic<bool> destroyed{false};
    sp<OwningHandler> handler = new OwningHandler(&gate, &destroyed);
    handler->init();
    wp<ALooper> looper = handler->looperRef();
    ASSERT_EQ(OK, (new AMessage(kWhatGate, handler))->post());
    // Queued behind the held delivery; must never be delivered once the looper is gone.
    ASSERT_EQ(OK, (new AMessage(kWhatPlain, handler))->post());
    // The reference may be dropped only when the delivery has begun; before that the handler would
    // be destroyed on this thread and not on its looper's.
    ASSERT_TRUE(gate.waitEntered());
    handler.clear();  // the delivery now holds the last reference
    gate.open();
    EXPECT_TRUE(waitUntil([&] { return destroyed.load(); }));
    // A separate wait, because the looper goes away a little later than the flag is set.
    EXPECT_TRUE(waitUntil([&] { return looper.promote() == nullptr; }));
}

TEST(ALooperRegistry, IdsStartAtOneInAFreshProcess) {
    // The threadsafe style starts the binary anew, so the child has handed out no ids yet. A plain
    // fork would inherit the count reached by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
            {
                sp<ALooper> looper = new ALooper;
                sp<RecordingHandler> handler = new RecordingHandler;
                int32_t id = looper->registerHandler(handler);
                _exit(id == 1 && handler->id() == 1 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
}

TEST(ALooperRegistry, IdsIncreaseAndAreNeverReused) {
    sp<ALooper> looper = startedLooper("Registry");
    sp<ALooper> other = startedLooper("Registry2");
    sp<RecordingHandler> a = new RecordingHandler;
    sp<RecordingHandler> b = new RecordingHandler;
    // 0 stands for a handler without registration, before the first one and again after
    // unregisterHandler.
    EXPECT_EQ(0, a->id()) << "unregistered";
    EXPECT_EQ(nullptr, a->looper());

    int32_t idA = looper->registerHandler(a);
    EXPECT_GT(idA, 0);
    EXPECT_EQ(idA, a->id());
    EXPECT_EQ(looper, a->looper());
    EXPECT_EQ(looper, a->getLooper().promote());
    EXPECT_EQ(a.get(), a->getHandler().promote().get());

    // The registry is process-wide: a handler on another looper gets the next id.
    int32_t idB = other->registerHandler(b);
    // Holds only while nothing else registers a handler between the two calls.
    EXPECT_EQ(idA + 1, idB);

    looper->unregisterHandler(idA);
    EXPECT_EQ(0, a->id());
    EXPECT_EQ(nullptr, a->looper());
    looper->unregisterHandler(idA);  // unknown ids are ignored
    looper->unregisterHandler(123456789);

    int32_t again = looper->registerHandler(a);
    // Although idA is free again, the handler gets a new number: if idA was 5 and idB 6, this one
    // is at least 7.
    EXPECT_GT(again, idB) << "ids are not reused";
    other->unregisterHandler(idB);
    looper->unregisterHandler(again);
}

TEST(ALooperRegistry, RegisteringTwiceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the abort on the second registration does not end
    // the test run.
    EXPECT_DEATH(
            {
                sp<ALooper> looper = new ALooper;
                sp<RecordingHandler> handler = new RecordingHandler;
                looper->registerHandler(handler);
                looper->registerHandler(handler);
            },
            "registered once");
}

}  // namespace
}  // namespace android

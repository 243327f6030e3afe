// Tests requests that block until they are answered. The caller sleeps in postAndAwaitResponse();
// on the looper's thread the handler takes a token with senderAwaitsResponse() and passes it to
// postReply(), which wakes the caller. ReplyTest chains two handlers on two loopers, so a request
// travels from caller to Forwarder to Responder and the answer comes back the same way. The
// remaining tests use one looper and a lambda to cover a second reply, a missing token, a stopped
// looper and a request to the handler's own thread.
#define LOG_TAG "AReplyToken_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <testing/LooperTestHelpers.h>
#include <testing/timing.h>
#include <utils/Log.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace android {
namespace {

using looper_test::currentThreadName;
using looper_test::RecordingHandler;
using looper_test::startedLooper;
using quenvar::testing::waitUntil;

// Labels for the two hops; neither handler below looks at them.
enum {
    kWhatRequest = 1,
    kWhatForward = 2,
};

// Answers every request with "err" = 10 * "sourceIn", as the pipeline's handlers answer with
// an outcome; records where it ran.
class Responder : public AHandler {
  public:
    // Called from the test's thread while the looper's thread may write the name, hence the lock
    // and the returned copy.
    std::string ranOn() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreadName;
    }

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<AReplyToken> replyID;
        // A failed ASSERT leaves only this function, before postReply(), so the caller would go on
        // waiting. Any path meant to release the caller has to reach postReply().
        ASSERT_TRUE(msg->senderAwaitsResponse(&replyID));
        int32_t sourceIn = 0;
        ASSERT_TRUE(msg->findInt32("sourceIn", &sourceIn));
        {
            // Stored before the reply is posted, so a caller that has just been woken already sees
            // this request's thread name.
            std::lock_guard<std::mutex> lock(mLock);
            mThreadName = currentThreadName();
        }
        sp<AMessage> response = new AMessage;
        response->setInt32("err", sourceIn * 10);
        EXPECT_EQ(OK, response->postReply(replyID));
    }

  private:
    mutable std::mutex mLock;
    std::string mThreadName;
};

// Passes each request on to the responder on another looper and answers with its result, as
// the manager does with the reader and the renderer.
class Forwarder : public AHandler {
  public:
    explicit Forwarder(const sp<AHandler>& responder) : mResponder(responder) {}

  protected:
    // Blocks this looper's thread until the responder answers, so further requests queue up behind
    // the current one. The responder has to live on another looper, since a wait on the target's
    // own thread is refused.
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<AReplyToken> replyID;
        ASSERT_TRUE(msg->senderAwaitsResponse(&replyID));
        int32_t sourceIn = 0;
        ASSERT_TRUE(msg->findInt32("sourceIn", &sourceIn));
        sp<AMessage> request = new AMessage(kWhatRequest, mResponder);
        request->setInt32("sourceIn", sourceIn);
        sp<AMessage> answer;
        status_t status = request->postAndAwaitResponse(&answer);
        // Starts as the wait's own status, so if the inner request fails the caller still gets an
        // answer, carrying that error plus one.
        int32_t err = status;
        if (status == OK) {
            EXPECT_TRUE(answer->findInt32("err", &err));
        }
        sp<AMessage> response = new AMessage;
        // The extra one marks an answer that came through here: sourceIn 3 gives 30 from the
        // responder and 31 from this handler.
        response->setInt32("err", err + 1);
        EXPECT_EQ(OK, response->postReply(replyID));
    }

  private:
    sp<AHandler> mResponder;
};

// Registers both handlers before any request is built, because a message takes its looper from the
// handler when it is created.
class ReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mResponderLooper = startedLooper("Responder");
        mForwarderLooper = startedLooper("Forwarder");
        mResponder = new Responder;
        mForwarder = new Forwarder(mResponder);
        mResponderLooper->registerHandler(mResponder);
        mForwarderLooper->registerHandler(mForwarder);
    }
    void TearDown() override {
        // The forwarder goes first at both stages, as it is the side that depends on the other.
        mForwarderLooper->unregisterHandler(mForwarder->id());
        mResponderLooper->unregisterHandler(mResponder->id());
        mForwarderLooper->stop();
        mResponderLooper->stop();
    }

    sp<ALooper> mResponderLooper, mForwarderLooper;
    sp<Responder> mResponder;
    sp<Forwarder> mForwarder;
};

TEST_F(ReplyTest, BlockingRequestIsAnsweredFromAnotherLooper) {
    sp<AMessage> request = new AMessage(kWhatForward, mForwarder);
    request->setInt32("sourceIn", 3);
    sp<AMessage> response;
    // Blocks the test's thread, which belongs to neither looper, so both stay free to run the two
    // hops.
    ASSERT_EQ(OK, request->postAndAwaitResponse(&response));
    ASSERT_NE(nullptr, response);
    int32_t err = 0;
    ASSERT_TRUE(response->findInt32("err", &err));
    EXPECT_EQ(31, err) << "the forwarder's answer carries the responder's";
    EXPECT_EQ("Responder", mResponder->ranOn());
}

TEST_F(ReplyTest, ConcurrentWaitersEachGetTheirOwnReply) {
    // Several callers wait on the same looper at once, as binder threads do on the manager;
    // they share one condition and must each pick up only their own answer.
    const int kThreads = 4;
    const int kRounds = 50;
    // Worker threads only count problems; the expectations run on the main thread after the joins.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads thanks to the joins.
        callers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Unique over all threads and rounds, since rounds stay below 1000. Thread 2 in
                // round 7 sends 2007 and must get 20071, so an answer meant for another waiter
                // counts as wrong.
                int32_t sourceIn = t * 1000 + r;
                sp<AMessage> request = new AMessage(kWhatForward, mForwarder);
                request->setInt32("sourceIn", sourceIn);
                sp<AMessage> response;
                int32_t err = 0;
                if (request->postAndAwaitResponse(&response) != OK) {
                    failed++;
                } else if (!response->findInt32("err", &err) || err != sourceIn * 10 + 1) {
                    wrong++;
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
}

// The handler answers twice with one token: the first reply is accepted, the second gets -EBUSY
// and does not replace what the waiter receives.
TEST(AReplyTokenExchange, OneReplyPerToken) {
    sp<ALooper> looper = startedLooper("OneReply");
    std::vector<status_t> results;
    sp<AReplyToken> kept;
    sp<RecordingHandler> handler = new RecordingHandler([&](const sp<AMessage>& msg) {
        sp<AReplyToken> replyID;
        ASSERT_TRUE(msg->senderAwaitsResponse(&replyID));
        sp<AMessage> first = new AMessage;
        first->setInt32("n", 1);
        sp<AMessage> second = new AMessage;
        second->setInt32("n", 2);
        results.push_back(first->postReply(replyID));
        results.push_back(second->postReply(replyID));
        // Keeps the token alive beyond the message, so it can be tried again once the exchange is
        // over.
        kept = replyID;
    });
    looper->registerHandler(handler);
    sp<AMessage> response;
    ASSERT_EQ(OK, (new AMessage(1, handler))->postAndAwaitResponse(&response));
    int32_t n = 0;
    ASSERT_TRUE(response->findInt32("n", &n));
    EXPECT_EQ(1, n) << "the first reply is the one handed over";
    ASSERT_TRUE(handler->waitForCount(1));  // the handler goes on after the waiter wakes
    ASSERT_EQ((std::vector<status_t>{OK, -EBUSY}), results);
    // Still refused after the waiter took its reply.
    EXPECT_EQ(-EBUSY, (new AMessage)->postReply(kept));
    looper->unregisterHandler(handler->id());
    looper->stop();
}

TEST(AReplyTokenExchange, ReplyWithoutTokenOrLooperFailsWithENOENT) {
    EXPECT_EQ(-ENOENT, (new AMessage)->postReply(nullptr));

    // The handler keeps the token without answering; the waiter gives up when the looper
    // stops, and once the looper is gone the token cannot be answered.
    sp<ALooper> looper = startedLooper("Unanswered");
    // Guards kept, which the looper's thread writes and the test's thread reads.
    std::mutex lock;
    sp<AReplyToken> kept;
    sp<RecordingHandler> handler = new RecordingHandler([&](const sp<AMessage>& msg) {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(msg->senderAwaitsResponse(&kept));
    });
    looper->registerHandler(handler);
    // 1 is neither OK nor one of the negative errors, so it stands for a wait that has not
    // returned yet.
    std::atomic<status_t> waitResult{1};
    sp<AMessage> response;
    // The wait needs its own thread, since this one has to stop the looper while the wait is
    // pending.
    std::thread waiter(
            [&] { waitResult = (new AMessage(1, handler))->postAndAwaitResponse(&response); });
    ASSERT_TRUE(handler->waitForCount(1));
    EXPECT_EQ(1, waitResult.load()) << "still waiting for an answer";
    looper->stop();
    // After the join, waitResult and response are final and can be read without a lock.
    waiter.join();
    EXPECT_EQ(-ENOENT, waitResult.load());
    EXPECT_EQ(nullptr, response);

    wp<ALooper> weak = looper;
    looper.clear();
    // Proves that the looper is really destroyed although kept still exists, so a token does not
    // hold its looper alive.
    ASSERT_EQ(nullptr, weak.promote());
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(-ENOENT, (new AMessage)->postReply(kept));
}

TEST(AReplyTokenExchange, SenderAwaitsResponseTakesTheTokenOnce) {
    sp<ALooper> looper = startedLooper("TakeToken");
    // Filled on the looper's thread and read only after the reply has woken the test, which is why
    // the handler replies last.
    struct Seen {
        bool first = false, second = false, stillContains = false, objectIsNull = false;
    } seen;
    sp<RecordingHandler> handler = new RecordingHandler([&](const sp<AMessage>& msg) {
        if (msg->what() != 1) {
            sp<AReplyToken> none;
            EXPECT_FALSE(msg->senderAwaitsResponse(&none)) << "a plain post carries no token";
            return;
        }
        sp<AReplyToken> replyID, again;
        seen.first = msg->senderAwaitsResponse(&replyID);
        seen.second = msg->senderAwaitsResponse(&again);
        seen.stillContains = msg->contains("replyID");
        // Starts non-null, so that a null afterwards comes from the lookup and not from the
        // initial value.
        sp<RefBase> obj = new AMessage;
        seen.objectIsNull = msg->findObject("replyID", &obj) && obj == nullptr;
        (new AMessage)->postReply(replyID);
    });
    looper->registerHandler(handler);
    // Not waited for separately: it is queued ahead of the blocking request on the same looper, so
    // it has been handled by the time that one is answered.
    ASSERT_EQ(OK, (new AMessage(2, handler))->post());
    sp<AMessage> response;
    ASSERT_EQ(OK, (new AMessage(1, handler))->postAndAwaitResponse(&response));
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.second) << "the token is handed out once";
    EXPECT_TRUE(seen.stillContains) << "the name stays, holding a null object";
    EXPECT_TRUE(seen.objectIsNull);
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(0u, response->countEntries()) << "an empty reply";
    looper->unregisterHandler(handler->id());
    looper->stop();
}

// The looper's thread would have to deliver the very request it is waiting on, so the call returns
// INVALID_OPERATION at once.
TEST(AReplyTokenExchange, AwaitingOnTheTargetsOwnThreadFailsInsteadOfHanging) {
    sp<ALooper> looper = startedLooper("Self");
    std::atomic<status_t> result{1};
    // Declared before it is assigned, so that the lambda can refer to the handler that owns it.
    sp<RecordingHandler> handler;
    handler = new RecordingHandler([&](const sp<AMessage>& msg) {
        if (msg->what() != 1) return;
        sp<AMessage> response;
        result = (new AMessage(2, handler))->postAndAwaitResponse(&response);
    });
    looper->registerHandler(handler);
    ASSERT_EQ(OK, (new AMessage(1, handler))->post());
    // The first message is a plain post with no reply to wait for, so the test polls until the
    // value leaves 1.
    ASSERT_TRUE(waitUntil([&] { return result.load() != 1; }));
    EXPECT_EQ(INVALID_OPERATION, result.load());
    looper->unregisterHandler(handler->id());
    looper->stop();
}

}  // namespace
}  // namespace android

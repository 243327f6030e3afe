#pragma once

#include <media/stagefright/foundation/ABase.h>
#include <media/stagefright/foundation/AString.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/ThreadDefs.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace android {

struct AHandler;
struct AMessage;
struct AReplyToken;

// A thread with a queue of messages ordered by due time (equal due times in posting order).
struct ALooper : public RefBase {
    typedef int32_t event_id;
    typedef int32_t handler_id;

    ALooper();

    // Takes effect at the next start().
    void setName(const char* name);

    handler_id registerHandler(const sp<AHandler>& handler);
    void unregisterHandler(handler_id handlerID);

    // canCallJava has no meaning here; a priority the host refuses is ignored.
    status_t start(bool runOnCallingThread = false, bool canCallJava = false,
                   int32_t priority = PRIORITY_DEFAULT);

    // Ends the loop and joins its thread (unless called on it). Queued messages stay queued.
    status_t stop();

    // CLOCK_MONOTONIC in microseconds.
    static int64_t GetNowUs();

    const char* getName() const;

  protected:
    virtual ~ALooper();
    void onLastStrongRef(const void* id) override;

  private:
    friend struct AMessage;  // post, reply exchange

    // Queue and run state, shared with the loop: a looper released from within one of its own
    // deliveries is destroyed on its own thread, which must still be able to finish.
    struct Loop;

    std::shared_ptr<Loop> mLoop;
    std::thread mThread;  // guarded by the loop's lock

    mutable std::mutex mNameLock;
    AString mName;

    std::mutex mRepliesLock;
    std::condition_variable mRepliesCondition;  // every reply wait of this looper

    void post(const sp<AMessage>& msg, int64_t delayUs);

    sp<AReplyToken> createReplyToken();
    // OK with *response set, or -ENOENT once the looper has no thread to answer.
    status_t awaitResponse(const sp<AReplyToken>& replyToken, sp<AMessage>* response);
    status_t postReply(const sp<AReplyToken>& replyToken, const sp<AMessage>& msg);

    bool isCurrentThread() const;

    DISALLOW_EVIL_CONSTRUCTORS(ALooper);
};

}  // namespace android

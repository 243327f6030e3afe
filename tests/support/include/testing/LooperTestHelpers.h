#pragma once

// Loopers and handlers for tests: a gate that holds a looper thread inside one delivery, a
// handler that records every delivery (what, when, on which thread), a started looper.

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <pthread.h>
#include <testing/timing.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace android {
namespace looper_test {

inline std::string currentThreadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Holds a looper thread inside one delivery until the test lets it go.
class Gate {
  public:
    // Called on the looper thread.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mLock);
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, quenvar::testing::scaled(std::chrono::milliseconds(20000)),
                          [this] { return mOpen; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, quenvar::testing::scaled(std::chrono::milliseconds(5000)),
                                 [this] { return mEntered; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mLock);
        mOpen = true;
        mChanged.notify_all();
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mEntered = false;
    bool mOpen = false;
};

struct Delivery {
    uint32_t what;
    int32_t seq;  // -1 when the message has none
    int64_t atUs;
    std::string threadName;
    std::thread::id threadId;
    sp<AMessage> msg;
};

// Records every delivery; an optional hook runs first, on the looper thread.
class RecordingHandler : public AHandler {
  public:
    using Hook = std::function<void(const sp<AMessage>&)>;

    explicit RecordingHandler(Hook hook = nullptr) : mHook(std::move(hook)) {}

    std::vector<Delivery> deliveries() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mDeliveries.size();
    }
    bool waitForCount(size_t n,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
        return quenvar::testing::waitUntil([&] { return count() >= n; }, timeout);
    }

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        int64_t atUs = ALooper::GetNowUs();
        if (mHook) mHook(msg);
        int32_t seq = -1;
        msg->findInt32("seq", &seq);
        std::lock_guard<std::mutex> lock(mLock);
        mDeliveries.push_back(Delivery{msg->what(), seq, atUs, currentThreadName(),
                                       std::this_thread::get_id(), msg});
    }

  private:
    Hook mHook;
    mutable std::mutex mLock;
    std::vector<Delivery> mDeliveries;
};

inline sp<ALooper> startedLooper(const char* name) {
    sp<ALooper> looper = new ALooper;
    looper->setName(name);
    looper->start(false, false, PRIORITY_AUDIO);
    return looper;
}

inline sp<AMessage> seqMessage(uint32_t what, const sp<AHandler>& target, int32_t seq) {
    sp<AMessage> msg = new AMessage(what, target);
    msg->setInt32("seq", seq);
    return msg;
}

}  // namespace looper_test
}  // namespace android

#define LOG_TAG "ALooper"
#include <media/stagefright/foundation/ADebug.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <media/stagefright/foundation/host_test.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utils/Log.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "ALooperRoster.h"
#include "RefBaseTsan.h"

namespace android {

namespace {

// Waits for a far-off event are cut into slices so no clock arithmetic can overflow.
constexpr int64_t kMaxWaitSliceUs = 10 * 1000000LL;

// Linux keeps 15 characters of a thread name.
constexpr size_t kMaxThreadNameLength = 15;

void nameThisThread(const std::string& name) {
    std::string shortName = name.substr(0, kMaxThreadNameLength);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

// What each looper name last asked for; the host may refuse the request itself, so tests read it
// here.
std::mutex gRequestedLock;
std::map<std::string, int32_t>& requestedPriorities() {
    static std::map<std::string, int32_t> priorities;
    return priorities;
}

void setThisThreadPriority(int32_t priority) {
    // Raising a priority usually needs privileges the host process lacks; the loop runs either way.
    pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) != 0) {
        ALOGV("priority %d not granted to thread %d", priority, tid);
    }
}

}  // namespace

struct ALooper::Loop {
    std::mutex mLock;
    std::condition_variable mQueueChanged;
    // Due time in microseconds; a multimap keeps equal keys in insertion order.
    std::multimap<int64_t, sp<AMessage>> mEvents;
    // The run allowed to deliver; 0 while stopped. A run ended by stop() can outlive its looper
    // for a moment, so a later start() gets a new number rather than reviving the old run.
    uint64_t mRunSerial = 0;
    uint64_t mLastSerial = 0;
    bool mHasThread = false;  // started on a thread of its own
    bool mRunningLocally = false;
    std::thread::id mThreadId;

    void run(uint64_t serial) {
        std::unique_lock<std::mutex> lock(mLock);
        while (mRunSerial == serial) {
            if (mEvents.empty()) {
                mQueueChanged.wait(lock);
                continue;
            }
            auto head = mEvents.begin();
            int64_t nowUs = GetNowUs();
            if (head->first > nowUs) {
                int64_t waitUs = std::min(head->first - nowUs, kMaxWaitSliceUs);
                mQueueChanged.wait_for(lock, std::chrono::microseconds(waitUs));
                continue;
            }
            sp<AMessage> msg = std::move(head->second);
            mEvents.erase(head);
            lock.unlock();
            msg->deliver();
            msg.clear();  // may run destructors; not under the lock
            lock.lock();
        }
    }
};

int64_t ALooper::GetNowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

ALooper::ALooper() : mLoop(std::make_shared<Loop>()) {
    ALooperRoster::get().unregisterStaleHandlers();
}

ALooper::~ALooper() {
    stop();
}

void ALooper::onLastStrongRef(const void* id) {
    foundation_tsan_last_strong_ref(static_cast<const RefBase*>(this));
    RefBase::onLastStrongRef(id);
}

void ALooper::setName(const char* name) {
    std::lock_guard<std::mutex> lock(mNameLock);
    mName.setTo(name != nullptr ? name : "");
}

const char* ALooper::getName() const {
    std::lock_guard<std::mutex> lock(mNameLock);
    return mName.c_str();
}

ALooper::handler_id ALooper::registerHandler(const sp<AHandler>& handler) {
    return ALooperRoster::get().registerHandler(this, handler);
}

void ALooper::unregisterHandler(handler_id handlerID) {
    ALooperRoster::get().unregisterHandler(handlerID);
}

status_t ALooper::start(bool runOnCallingThread, bool canCallJava, int32_t priority) {
    (void)canCallJava;
    std::shared_ptr<Loop> loop = mLoop;
    std::unique_lock<std::mutex> lock(loop->mLock);
    if (mThread.joinable() || loop->mRunningLocally) return INVALID_OPERATION;
    uint64_t serial = ++loop->mLastSerial;

    if (runOnCallingThread) {
        loop->mRunSerial = serial;
        loop->mRunningLocally = true;
        loop->mThreadId = std::this_thread::get_id();
        lock.unlock();
        loop->run(serial);
        return OK;
    }

    std::string name;
    {
        std::lock_guard<std::mutex> nameLock(mNameLock);
        name = mName.empty() ? "ALooper" : mName.c_str();
    }
    {
        std::lock_guard<std::mutex> requestedLock(gRequestedLock);
        requestedPriorities()[name] = priority;
    }
    try {
        mThread = std::thread([loop, serial, name, priority] {
            nameThisThread(name);
            setThisThreadPriority(priority);
            loop->run(serial);
        });
    } catch (const std::system_error& e) {
        ALOGE("could not start looper thread %s: %s", name.c_str(), e.what());
        return e.code().value() > 0 ? -e.code().value() : UNKNOWN_ERROR;
    }
    loop->mRunSerial = serial;
    loop->mHasThread = true;
    loop->mThreadId = mThread.get_id();
    return OK;
}

status_t ALooper::stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mLoop->mLock);
        if (!mThread.joinable() && !mLoop->mRunningLocally) return INVALID_OPERATION;
        thread = std::move(mThread);
        mLoop->mRunSerial = 0;
        mLoop->mHasThread = false;
        mLoop->mRunningLocally = false;
        mLoop->mThreadId = std::thread::id();
        mLoop->mQueueChanged.notify_all();
    }
    {
        // Waiters see that no thread is left to answer them.
        std::lock_guard<std::mutex> lock(mRepliesLock);
        mRepliesCondition.notify_all();
    }
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the loop ends once the current delivery returns
        } else {
            thread.join();
        }
    }
    return OK;
}

bool ALooper::isCurrentThread() const {
    std::lock_guard<std::mutex> lock(mLoop->mLock);
    return (mLoop->mHasThread || mLoop->mRunningLocally) &&
           mLoop->mThreadId == std::this_thread::get_id();
}

void ALooper::post(const sp<AMessage>& msg, int64_t delayUs) {
    int64_t nowUs = GetNowUs();
    int64_t whenUs = nowUs;
    if (delayUs > 0) whenUs = delayUs > INT64_MAX - nowUs ? INT64_MAX : nowUs + delayUs;

    bool first;
    {
        std::lock_guard<std::mutex> lock(mLoop->mLock);
        auto it = mLoop->mEvents.insert(std::make_pair(whenUs, msg));
        first = it == mLoop->mEvents.begin();
    }
    // Outside the lock: a loop woken while the poster still held it would sleep again on the lock
    // at once, two context switches for one message.
    if (first) mLoop->mQueueChanged.notify_one();
}

sp<AReplyToken> ALooper::createReplyToken() {
    return new AReplyToken(this);
}

status_t ALooper::awaitResponse(const sp<AReplyToken>& replyToken, sp<AMessage>* response) {
    CHECK(replyToken != nullptr);
    std::unique_lock<std::mutex> lock(mRepliesLock);
    while (!replyToken->retrieveReply(response)) {
        {
            std::lock_guard<std::mutex> loopLock(mLoop->mLock);
            if (!mLoop->mHasThread) return -ENOENT;
        }
        mRepliesCondition.wait(lock);
    }
    return OK;
}

status_t ALooper::postReply(const sp<AReplyToken>& replyToken, const sp<AMessage>& reply) {
    std::lock_guard<std::mutex> lock(mRepliesLock);
    status_t err = replyToken->setReply(reply);
    if (err == OK) mRepliesCondition.notify_all();
    return err;
}

bool alooper_test_requested_priority(const std::string& name, int32_t* priority) {
    std::lock_guard<std::mutex> lock(gRequestedLock);
    auto it = requestedPriorities().find(name);
    if (it == requestedPriorities().end()) return false;
    *priority = it->second;
    return true;
}

}  // namespace android

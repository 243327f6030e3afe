#define LOG_TAG "ALooperRoster"
#include "ALooperRoster.h"

#include <media/stagefright/foundation/ADebug.h>
#include <media/stagefright/foundation/AHandler.h>
#include <utils/Log.h>

#include <vector>

namespace android {

ALooperRoster& ALooperRoster::get() {
    // Never destroyed: loopers may still be torn down after main() returns.
    static ALooperRoster* roster = new ALooperRoster;
    return *roster;
}

ALooper::handler_id ALooperRoster::registerHandler(const sp<ALooper>& looper,
                                                   const sp<AHandler>& handler) {
    std::lock_guard<std::mutex> lock(mLock);
    LOG_ALWAYS_FATAL_IF(handler->id() != 0, "A handler must only be registered once (id %d).",
                        handler->id());
    ALooper::handler_id id = mNextHandlerID++;
    mHandlers[id] = HandlerInfo{looper, handler};
    handler->setID(id, looper);
    return id;
}

void ALooperRoster::unregisterHandler(ALooper::handler_id handlerID) {
    // Released after the lock: the last reference may run a destructor that unregisters.
    sp<AHandler> handler;
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mHandlers.find(handlerID);
    if (it == mHandlers.end()) return;
    handler = it->second.mHandler.promote();
    if (handler != nullptr) handler->setID(0, nullptr);
    mHandlers.erase(it);
}

void ALooperRoster::unregisterStaleHandlers() {
    std::vector<sp<ALooper>> alive;  // released after the lock, for the same reason
    std::lock_guard<std::mutex> lock(mLock);
    for (auto it = mHandlers.begin(); it != mHandlers.end();) {
        sp<ALooper> looper = it->second.mLooper.promote();
        if (looper == nullptr) {
            it = mHandlers.erase(it);
        } else {
            alive.push_back(std::move(looper));
            ++it;
        }
    }
}

}  // namespace android

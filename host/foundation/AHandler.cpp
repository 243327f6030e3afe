// Keeps a handler's id and weak looper reference under one mutex and passes delivered messages to
// onMessageReceived. ALooperRoster sets the pair through setID on registering and resets it on
// unregistering; id 0 means unregistered.
#define LOG_TAG "AHandler"
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/AMessage.h>
#include <utils/Log.h>

#include "RefBaseTsan.h"

namespace android {

AHandler::AHandler() : mID(0), mMessageCounter(0) {}

ALooper::handler_id AHandler::id() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mID;
}

wp<ALooper> AHandler::getLooper() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLooper;
}

void AHandler::setID(ALooper::handler_id id, const wp<ALooper>& looper) {
    std::lock_guard<std::mutex> lock(mLock);
    mID = id;
    mLooper = looper;
}

// Copies both under one lock, so AMessage::setTarget cannot pair an old id with a new looper.
void AHandler::getTarget(ALooper::handler_id* id, wp<ALooper>* looper) const {
    std::lock_guard<std::mutex> lock(mLock);
    *id = mID;
    *looper = mLooper;
}

void AHandler::onLastStrongRef(const void* id) {
    foundation_tsan_last_strong_ref(static_cast<const RefBase*>(this));
    RefBase::onLastStrongRef(id);
}

void AHandler::deliverMessage(const sp<AMessage>& msg) {
    onMessageReceived(msg);
    ++mMessageCounter;
}

}  // namespace android

#pragma once

#include <media/stagefright/foundation/ALooper.h>
#include <utils/RefBase.h>

#include <mutex>

namespace android {

struct AMessage;

// A message target. It gets an id and a looper when registered with one.
struct AHandler : public RefBase {
    AHandler();

    // 0 while not registered.
    ALooper::handler_id id() const;

    sp<ALooper> looper() const { return getLooper().promote(); }
    wp<ALooper> getLooper() const;
    wp<AHandler> getHandler() const {
        // Callers hold a strong reference while they ask.
        return const_cast<AHandler*>(this);
    }

  protected:
    virtual void onMessageReceived(const sp<AMessage>& msg) = 0;
    void onLastStrongRef(const void* id) override;

  private:
    friend struct AMessage;       // deliverMessage
    friend struct ALooperRoster;  // setID

    // Registration may happen on another thread than the ones reading the target.
    mutable std::mutex mLock;
    ALooper::handler_id mID;
    wp<ALooper> mLooper;
    uint64_t mMessageCounter;  // touched on the looper thread only

    void setID(ALooper::handler_id id, const wp<ALooper>& looper);
    // id and looper as one consistent pair.
    void getTarget(ALooper::handler_id* id, wp<ALooper>* looper) const;
    void deliverMessage(const sp<AMessage>& msg);

    DISALLOW_EVIL_CONSTRUCTORS(AHandler);
};

}  // namespace android

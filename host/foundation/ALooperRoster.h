#pragma once

#include <media/stagefright/foundation/ALooper.h>
#include <utils/RefBase.h>

#include <map>
#include <mutex>

namespace android {

// The process-wide handler registry. It holds only weak references; ids start at 1 and are
// never handed out twice.
struct ALooperRoster {
    static ALooperRoster& get();

    ALooper::handler_id registerHandler(const sp<ALooper>& looper, const sp<AHandler>& handler);
    void unregisterHandler(ALooper::handler_id handlerID);
    // Forgets the handlers of loopers that are gone.
    void unregisterStaleHandlers();

  private:
    struct HandlerInfo {
        wp<ALooper> mLooper;
        wp<AHandler> mHandler;
    };

    std::mutex mLock;
    std::map<ALooper::handler_id, HandlerInfo> mHandlers;
    ALooper::handler_id mNextHandlerID = 1;
};

}  // namespace android

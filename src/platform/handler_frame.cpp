#define LOG_TAG "handler_frame"
#include "platform/handler_frame.h"

#include <media/stagefright/foundation/AMessage.h>
#include <system/thread_defs.h>
#include <utils/Log.h>

namespace android {

namespace {
constexpr uint32_t kWhatStart = 0;  // every handler class handles code 0 as its start
}  // namespace

sp<ALooper> handler_frame_init(const sp<AHandler>& h, const char* name, bool canCallJava) {
    sp<ALooper> looper = new ALooper();
    looper->setName(name);
    looper->start(false, canCallJava, ANDROID_PRIORITY_AUDIO);
    looper->registerHandler(h);
    return looper;
}

void handler_frame_start(const sp<AHandler>& h) {
    sp<AMessage> msg = new AMessage(kWhatStart, h);
    msg->post();
}

}  // namespace android

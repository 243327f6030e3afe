// Sets up a handler's looper and makes its start and tick messages; stamping each tick with a
// generation lets a stage void queued ticks by changing its number.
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
    // Messages pick up their looper from the handler when constructed, so this must precede
    // handler_frame_start and handler_frame_tick.
    looper->registerHandler(h);
    return looper;
}

void handler_frame_start(const sp<AHandler>& h) {
    sp<AMessage> msg = new AMessage(kWhatStart, h);
    msg->post();
}

sp<AMessage> handler_frame_tick(uint32_t what, const sp<AHandler>& h, int32_t generation) {
    sp<AMessage> msg = new AMessage(what, h);
    msg->setInt32("generation", generation);
    return msg;
}

bool handler_frame_tick_is_current(const sp<AMessage>& msg, int32_t generation) {
    int32_t tickGeneration = 0;
    // A missing key leaves the 0 in place, so an unstamped message passes while the generation is
    // 0.
    msg->findInt32("generation", &tickGeneration);
    return tickGeneration == generation;
}

}  // namespace android

#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <utils/RefBase.h>

namespace android {

// The init() every handler class shares: a looper named after the class, started on its own thread
// at audio priority, with h registered on it. The caller keeps the returned looper.
sp<ALooper> handler_frame_init(const sp<AHandler>& h, const char* name, bool canCallJava);

// The shared start(): posts message code 0 to h.
void handler_frame_start(const sp<AHandler>& h);

}  // namespace android

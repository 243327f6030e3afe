#pragma once

#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>
#include <stdint.h>
#include <utils/RefBase.h>

namespace android {

// The init() every handler class shares: a looper named after the class, started on its own thread
// at audio priority, with h registered on it. The caller keeps the returned looper.
sp<ALooper> handler_frame_init(const sp<AHandler>& h, const char* name, bool canCallJava);

// The shared start(): posts message code 0 to h.
void handler_frame_start(const sp<AHandler>& h);

// A stage's self-posted tick: code what to h, stamped with the stage's generation. Not posted.
sp<AMessage> handler_frame_tick(uint32_t what, const sp<AHandler>& h, int32_t generation);

// Whether a tick belongs to the running chain: its "generation" (0 when absent) equals the
// stage's. A stale tick is dropped by the caller without a log line.
bool handler_frame_tick_is_current(const sp<AMessage>& msg, int32_t generation);

}  // namespace android

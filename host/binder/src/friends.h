#pragma once

// Host-only entry points that the public headers befriend (see also host_test.h), so that the
// device's API stays exactly the platform's: proxies and calling identities come from the driver
// there.

#include <binder/IBinder.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace android {

class IPCThreadState;

// The caller identity and flags IPCThreadState reports while the pool serves a call.
void host_binder_set_calling(IPCThreadState* self, pid_t pid, uid_t uid, int32_t flags);

}  // namespace android

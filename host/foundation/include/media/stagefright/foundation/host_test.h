#pragma once

// Host-only test hooks of the message-loop stand-in. Device code never includes this header.

#include <stdint.h>

#include <string>

namespace android {

// The priority that the latest start() of a looper with this name asked for on a thread of its
// own, whether or not the host granted it. False when no such looper was started.
bool alooper_test_requested_priority(const std::string& name, int32_t* priority);

}  // namespace android

#pragma once

// The serving side of the host transport: the sockets of the services this process publishes
// and the threads that serve them.

#include <binder/IBinder.h>
#include <stddef.h>

#include <map>
#include <string>

namespace android {
namespace pool {

// Publishes binder under name; returns an exception code (0 on success).
int32_t publish(const String16& name, const sp<IBinder>& binder, int dumpFlags);
void withdraw(const String16& name);
// The binder this process published under name, or null.
sp<IBinder> local(const String16& name);
// Names this process publishes, with their dump flags.
std::map<std::string, int> localNames();

void start();
void join();
void setMaxThreads(size_t maxThreads);

}  // namespace pool
}  // namespace android

// Gives the process one shared ProcessState, created on first use under gLock, and passes its
// thread-pool calls on to the pool namespace. No driver is opened: initWithDriver() ignores its
// argument and getDriverName() returns a fixed string.
#define LOG_TAG "ProcessState"
#include <binder/ProcessState.h>
#include <utils/Log.h>

#include <mutex>

#include "pool.h"

namespace android {

namespace {
std::mutex gLock;
sp<ProcessState>* gProcess = nullptr;  // never released: pool threads outlive main()
}  // namespace

sp<ProcessState> ProcessState::self() {
    std::lock_guard<std::mutex> lock(gLock);
    if (gProcess == nullptr) gProcess = new sp<ProcessState>(new ProcessState);
    return *gProcess;
}

// Unlike self(), this never creates the object, so asking has no side effect.
sp<ProcessState> ProcessState::selfOrNull() {
    std::lock_guard<std::mutex> lock(gLock);
    return gProcess != nullptr ? *gProcess : nullptr;
}

sp<ProcessState> ProcessState::initWithDriver(const char* /*driver*/) {
    return self();
}

ProcessState::ProcessState() {}
ProcessState::~ProcessState() {}

void ProcessState::startThreadPool() {
    pool::start();
}

status_t ProcessState::setThreadPoolMaxThreadCount(size_t maxThreads) {
    pool::setMaxThreads(maxThreads);
    return NO_ERROR;
}

void ProcessState::giveThreadPoolName() {}

String8 ProcessState::getDriverName() {
    return String8("/dev/binder");
}

}  // namespace android

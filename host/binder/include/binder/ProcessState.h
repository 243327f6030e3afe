#pragma once

#include <stddef.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

namespace android {

// The process's binder state. On the host it owns the sockets of the services this process
// publishes and the pool of threads that serve their calls.
class ProcessState : public virtual RefBase {
  public:
    static sp<ProcessState> self();
    static sp<ProcessState> selfOrNull();
    static sp<ProcessState> initWithDriver(const char* driver);

    // The first call spawns the pool's first thread; later calls do nothing.
    void startThreadPool();
    // Most threads the pool runs at once (default 15); extra threads are spawned while calls
    // keep every thread busy.
    status_t setThreadPoolMaxThreadCount(size_t maxThreads);
    void giveThreadPoolName();
    String8 getDriverName();

  private:
    ProcessState();
    ~ProcessState();
    friend class IPCThreadState;

    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;
};

}  // namespace android

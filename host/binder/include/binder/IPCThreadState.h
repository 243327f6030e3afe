#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class ProcessState;

// Per-thread binder state: the identity of the caller being served and the strict-mode policy
// and work source carried by interface tokens.
class IPCThreadState {
  public:
    static IPCThreadState* self();
    static IPCThreadState* selfOrNull();

    sp<ProcessState> process();

    // Calling process of the transaction this thread is serving; this process otherwise.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

    int64_t clearCallingIdentity();
    void restoreCallingIdentity(int64_t token);

    void setStrictModePolicy(int32_t policy);
    int32_t getStrictModePolicy() const;

    int64_t setCallingWorkSourceUid(uid_t uid);
    int64_t setCallingWorkSourceUidWithoutPropagation(uid_t uid);
    uid_t getCallingWorkSourceUid() const;
    bool shouldPropagateWorkSource() const;
    int64_t clearCallingWorkSource();
    void restoreCallingWorkSource(int64_t token);

    // Flags of the transaction being served (FLAG_ONEWAY and the like).
    int32_t getLastTransactionBinderFlags() const;

    void flushCommands();

    // Makes the calling thread serve binder calls; returns only when the pool shuts down.
    void joinThreadPool(bool isMain = true);

    static const int32_t kUnsetWorkSource = -1;

  private:
    // Set by the host pool around each call it serves (declared in its private header).
    friend void host_binder_set_calling(IPCThreadState* self, pid_t pid, uid_t uid, int32_t flags);
    IPCThreadState();
    ~IPCThreadState();

    pid_t mCallingPid;
    uid_t mCallingUid;
    int32_t mStrictModePolicy = 0;
    int32_t mWorkSource = kUnsetWorkSource;
    bool mPropagateWorkSource = false;
    int32_t mLastTransactionBinderFlags = 0;
};

}  // namespace android

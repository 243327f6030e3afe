// Keeps, per thread, who made the current call and what goes with it: caller pid and uid, strict
// mode policy, work source and the flags of the last transaction. host_binder_set_calling installs
// a caller; code that wants to act as itself clears that identity and later restores it with the
// returned token. There is no locking, as each thread has its own state.
#define LOG_TAG "IPCThreadState"
#include <binder/IPCThreadState.h>
#include <binder/ProcessState.h>
#include <unistd.h>

#include "friends.h"
#include "pool.h"

namespace android {

IPCThreadState* IPCThreadState::self() {
    // Built on a thread's first use with this process as the caller, so outside a call the
    // identity is our own.
    static thread_local IPCThreadState state;
    return &state;
}

IPCThreadState* IPCThreadState::selfOrNull() {
    return self();
}

IPCThreadState::IPCThreadState() : mCallingPid(getpid()), mCallingUid(getuid()) {}
IPCThreadState::~IPCThreadState() {}

sp<ProcessState> IPCThreadState::process() {
    return ProcessState::self();
}

pid_t IPCThreadState::getCallingPid() const {
    return mCallingPid;
}
uid_t IPCThreadState::getCallingUid() const {
    return mCallingUid;
}

int64_t IPCThreadState::clearCallingIdentity() {
    // Uid in the upper half, pid in the lower: uid 1000 and pid 42 give 4294967296042. The pid
    // goes through uint32_t so that a negative value cannot spill sign bits into the uid.
    const int64_t token =
            (static_cast<int64_t>(mCallingUid) << 32) | static_cast<uint32_t>(mCallingPid);
    mCallingPid = getpid();
    mCallingUid = getuid();
    return token;
}

void IPCThreadState::restoreCallingIdentity(int64_t token) {
    mCallingUid = static_cast<uid_t>(static_cast<uint64_t>(token) >> 32);
    mCallingPid = static_cast<pid_t>(static_cast<uint32_t>(token));
}

void IPCThreadState::setStrictModePolicy(int32_t policy) {
    mStrictModePolicy = policy;
}
int32_t IPCThreadState::getStrictModePolicy() const {
    return mStrictModePolicy;
}

int64_t IPCThreadState::setCallingWorkSourceUid(uid_t uid) {
    // The token is made before the flag is set, so restoring it brings back the old flag too.
    const int64_t token = setCallingWorkSourceUidWithoutPropagation(uid);
    mPropagateWorkSource = true;
    return token;
}

int64_t IPCThreadState::setCallingWorkSourceUidWithoutPropagation(uid_t uid) {
    // Bit 32 holds the propagate flag and the lower half the uid: 1000 with the flag set gives
    // 4294968296.
    const int64_t token =
            (static_cast<int64_t>(mPropagateWorkSource) << 32) | static_cast<uint32_t>(mWorkSource);
    mWorkSource = static_cast<int32_t>(uid);
    return token;
}

uid_t IPCThreadState::getCallingWorkSourceUid() const {
    return static_cast<uid_t>(mWorkSource);
}
bool IPCThreadState::shouldPropagateWorkSource() const {
    return mPropagateWorkSource;
}

int64_t IPCThreadState::clearCallingWorkSource() {
    const int64_t token =
            setCallingWorkSourceUidWithoutPropagation(static_cast<uid_t>(kUnsetWorkSource));
    mPropagateWorkSource = false;
    return token;
}

void IPCThreadState::restoreCallingWorkSource(int64_t token) {
    mWorkSource = static_cast<int32_t>(static_cast<uint32_t>(token));
    mPropagateWorkSource = ((static_cast<uint64_t>(token) >> 32) & 1) != 0;
}

int32_t IPCThreadState::getLastTransactionBinderFlags() const {
    return mLastTransactionBinderFlags;
}

void IPCThreadState::flushCommands() {}

void IPCThreadState::joinThreadPool(bool /*isMain*/) {
    pool::join();
}

void host_binder_set_calling(IPCThreadState* self, pid_t pid, uid_t uid, int32_t flags) {
    self->mCallingPid = pid;
    self->mCallingUid = uid;
    self->mLastTransactionBinderFlags = flags;
}

}  // namespace android

// Gives binder objects their local behaviour and the defaults that subclasses override. A call
// enters BBinder::transact, which answers ping, extension and debug pid requests itself and hands
// other codes to onTransact, where a service adds its own and the base handles descriptor and dump
// requests. The IBinder helpers send those same codes through the virtual transact, so they work
// alike on a local object and on a proxy. The IInterface functions lead from an interface back to
// the binder behind it.
#define LOG_TAG "Binder"
#include <binder/Binder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <unistd.h>
#include <utils/Log.h>

namespace android {

IBinder::IBinder() : RefBase() {}
IBinder::~IBinder() {}

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) {
    return nullptr;
}

// Asks through transact, so the answer comes from the local object or from the far side of a
// proxy. An object without an extension answers with a null binder, which the nullable read
// accepts as OK.
status_t IBinder::getExtension(sp<IBinder>* out) {
    Parcel data;
    Parcel reply;
    status_t status = transact(EXTENSION_TRANSACTION, data, &reply);
    if (status != OK) return status;
    return reply.readNullableStrongBinder(out);
}

status_t IBinder::getDebugPid(pid_t* outPid) {
    Parcel data;
    Parcel reply;
    status_t status = transact(DEBUG_PID_TRANSACTION, data, &reply);
    if (status != OK) return status;
    int32_t pid = 0;
    status = reply.readInt32(&pid);
    if (status != OK) return status;
    *outPid = pid;
    return OK;
}

bool IBinder::checkSubclass(const void* /*subclassID*/) const {
    return false;
}
BBinder* IBinder::localBinder() {
    return nullptr;
}
BpBinder* IBinder::remoteBinder() {
    return nullptr;
}

BBinder::BBinder() {}
BBinder::~BBinder() {}

const String16& BBinder::getInterfaceDescriptor() const {
    static const String16 kEmpty;
    ALOGW("reached BBinder::getInterfaceDescriptor (this=%p)", this);
    return kEmpty;
}

bool BBinder::isBinderAlive() const {
    return true;
}
status_t BBinder::pingBinder() {
    return NO_ERROR;
}
status_t BBinder::dump(int /*fd*/, const Vector<String16>& /*args*/) {
    return NO_ERROR;
}

status_t BBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    // The parcel stands wherever its last write left it, so a handler would find nothing to read
    // without this rewind.
    data.setDataPosition(0);
    status_t err = NO_ERROR;
    switch (code) {
        case PING_TRANSACTION:
            err = pingBinder();
            break;
        case EXTENSION_TRANSACTION:
            // Without a reply parcel the request still succeeds; there is just nowhere to put the
            // answer.
            if (reply != nullptr) err = reply->writeStrongBinder(getExtension());
            break;
        case DEBUG_PID_TRANSACTION:
            if (reply != nullptr) err = reply->writeInt32(getDebugPid());
            break;
        default:
            err = onTransact(code, data, reply, flags);
            break;
    }
    // A handler leaves the position after its last write, but the caller reads the reply from the
    // start.
    if (reply != nullptr) reply->setDataPosition(0);
    return err;
}

status_t BBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                              uint32_t /*flags*/) {
    return INVALID_OPERATION;
}

status_t BBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

BBinder* BBinder::localBinder() {
    return this;
}

sp<IBinder> BBinder::getExtension() {
    // The lock covers the copy of the strong pointer, so a concurrent setExtension cannot release
    // the object while it is being copied.
    std::lock_guard<std::mutex> lock(mExtensionLock);
    return mExtension;
}

void BBinder::setExtension(const sp<IBinder>& extension) {
    std::lock_guard<std::mutex> lock(mExtensionLock);
    mExtension = extension;
}

pid_t BBinder::getDebugPid() {
    return getpid();
}

status_t BBinder::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/) {
    switch (code) {
        case INTERFACE_TRANSACTION:
            if (reply == nullptr) return NO_ERROR;
            return reply->writeString16(getInterfaceDescriptor());
        case DUMP_TRANSACTION: {
            // The descriptor stays with the parcel. When there is none, the negative error code is
            // handed to dump in its place.
            const int fd = data.readFileDescriptor();
            // The count comes from the caller: only what the parcel really holds is read, and
            // the first failed read ends the list (a failed read does not move the position).
            int32_t argc = 0;
            if (data.readInt32(&argc) != NO_ERROR) argc = 0;
            Vector<String16> args;
            for (int32_t i = 0; i < argc && data.dataAvail() > 0; ++i) {
                String16 arg;
                if (data.readString16(&arg) != NO_ERROR) break;
                args.add(arg);
            }
            return dump(fd, args);
        }
        case SHELL_COMMAND_TRANSACTION:
            // Its result receiver is a binder, which cannot travel here: no shell commands.
            return NO_ERROR;
        case SYSPROPS_TRANSACTION:
            return NO_ERROR;
        default:
            return UNKNOWN_TRANSACTION;
    }
}

BpRefBase::BpRefBase(const sp<IBinder>& o) : mRemoteRef(o), mRemote(o.get()) {}
BpRefBase::~BpRefBase() {}

IInterface::IInterface() : RefBase() {}
IInterface::~IInterface() {}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
    if (iface == nullptr) return nullptr;
    // onAsBinder is not const, hence the cast.
    return const_cast<IInterface*>(iface)->onAsBinder();
}

sp<IBinder> IInterface::asBinder(const sp<IInterface>& iface) {
    if (iface == nullptr) return nullptr;
    return iface->onAsBinder();
}

}  // namespace android

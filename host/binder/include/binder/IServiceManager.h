#pragma once

#include <binder/IInterface.h>
#include <utils/String16.h>
#include <utils/Vector.h>

namespace android {

// The service manager: publishes this process's binders by name and finds other processes'.
class IServiceManager : public IInterface {
  public:
    static const String16 descriptor;
    virtual const String16& getInterfaceDescriptor() const;

    static const int DUMP_FLAG_PRIORITY_CRITICAL = 1 << 0;
    static const int DUMP_FLAG_PRIORITY_HIGH = 1 << 1;
    static const int DUMP_FLAG_PRIORITY_NORMAL = 1 << 2;
    static const int DUMP_FLAG_PRIORITY_DEFAULT = 1 << 3;
    static const int DUMP_FLAG_PRIORITY_ALL = DUMP_FLAG_PRIORITY_CRITICAL |
                                              DUMP_FLAG_PRIORITY_HIGH | DUMP_FLAG_PRIORITY_NORMAL |
                                              DUMP_FLAG_PRIORITY_DEFAULT;
    static const int DUMP_FLAG_PROTO = 1 << 4;

    // Waits a few seconds for the service to appear; null if it does not.
    virtual sp<IBinder> getService(const String16& name) const = 0;
    // Does not wait.
    virtual sp<IBinder> checkService(const String16& name) const = 0;
    // Returns the exception code of the registration: 0 on success, EX_ILLEGAL_ARGUMENT (-3) for
    // an invalid name or a null binder, EX_ILLEGAL_STATE (-5) when it cannot be published.
    virtual status_t addService(const String16& name, const sp<IBinder>& service,
                                bool allowIsolated = false,
                                int dumpsysFlags = DUMP_FLAG_PRIORITY_DEFAULT) = 0;
    // Names sorted.
    virtual Vector<String16> listServices(int dumpsysFlags = DUMP_FLAG_PRIORITY_ALL) = 0;
    virtual sp<IBinder> waitForService(const String16& name) = 0;
    virtual bool isDeclared(const String16& name) = 0;
};

sp<IServiceManager> defaultServiceManager();
// Replaces the service manager; must come before the first defaultServiceManager().
void setDefaultServiceManager(const sp<IServiceManager>& sm);

template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    if (sm != nullptr) {
        *outService = interface_cast<INTERFACE>(sm->getService(name));
        if ((*outService) != nullptr) return NO_ERROR;
    }
    return NAME_NOT_FOUND;
}

}  // namespace android

/*
 * Declares what both ends of a binder call build on: BBinder receives transactions in the process
 * that implements an object, and BpRefBase gives a proxy class the binder it sends them through.
 * Callers enter by transact, which is final, so a subclass handles its own codes by overriding
 * onTransact. Both types are reference counted through RefBase.
 */
#pragma once

#include <binder/IBinder.h>

#include <atomic>
#include <mutex>

namespace android {

// A binder object implemented in this process.
class BBinder : public IBinder {
  public:
    BBinder();

    virtual const String16& getInterfaceDescriptor() const;
    virtual bool isBinderAlive() const;
    virtual status_t pingBinder();
    virtual status_t dump(int fd, const Vector<String16>& args);

    // Serves ping, extension and debug-pid itself; everything else goes to onTransact.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags = 0) final;

    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0);
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr);

    virtual BBinder* localBinder();

    sp<IBinder> getExtension();
    void setExtension(const sp<IBinder>& extension);
    pid_t getDebugPid();

  protected:
    // Protected, so outside code cannot delete through a BBinder pointer; lifetime is left to the
    // strong references.
    virtual ~BBinder();

    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                uint32_t flags = 0);

  private:
    BBinder(const BBinder& o);
    BBinder& operator=(const BBinder& o);

    std::mutex mExtensionLock;
    sp<IBinder> mExtension;
};

// Base of interface proxies: holds the remote binder.
class BpRefBase : public virtual RefBase {
  protected:
    explicit BpRefBase(const sp<IBinder>& o);
    virtual ~BpRefBase();

    inline IBinder* remote() { return mRemote; }
    inline IBinder* remote() const { return mRemote; }

  private:
    BpRefBase(const BpRefBase& o);
    BpRefBase& operator=(const BpRefBase& o);

    sp<IBinder> mRemoteRef;
    // Raw and const: it keeps nothing alive, the strong reference being in mRemoteRef, which is
    // declared first and so initialised first.
    IBinder* const mRemote;
};

}  // namespace android

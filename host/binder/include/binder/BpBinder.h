#pragma once

#include <binder/IBinder.h>

#include <mutex>
#include <string>
#include <vector>

namespace android {

// Proxy for a binder served by another process. On the host it talks to the service's socket
// under $QUENVAR_ROOT/dev/binder/; each call takes an idle connection or opens a new one, so
// calls from several threads run side by side.
class BpBinder : public IBinder {
  public:
    virtual const String16& getInterfaceDescriptor() const;
    virtual bool isBinderAlive() const;
    virtual status_t pingBinder();
    virtual status_t dump(int fd, const Vector<String16>& args);

    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0);

    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0);
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr);

    virtual BpBinder* remoteBinder();

  protected:
    virtual ~BpBinder();

  private:
    // Proxies are made by the host transport and its test hooks only (binder/host_test.h), as
    // the platform's come from the driver.
    friend sp<IBinder> host_binder_proxy(const std::string& socketPath);
    // socketPath: the service's socket. Connects lazily.
    explicit BpBinder(const std::string& socketPath);

    int takeConnection();
    void returnConnection(int fd);

    const std::string mPath;
    mutable std::mutex mLock;
    std::vector<int> mIdle;  // connected sockets not in use
    bool mAlive = true;
    mutable bool mHaveDescriptor = false;
    mutable String16 mDescriptor;

    BpBinder(const BpBinder&) = delete;
    BpBinder& operator=(const BpBinder&) = delete;
};

}  // namespace android

#pragma once

// The control interface of the service "quenvar": start casting, stop casting, switch the board's
// input source. Matches aidl/com/tevra/service/quenvar/IQuenvar.aidl.

#include <binder/IBinder.h>
#include <binder/IInterface.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <stdint.h>
#include <utils/StrongPointer.h>

namespace com {
namespace tevra {
namespace service {
namespace quenvar {

class IQuenvar : public ::android::IInterface {
  public:
    DECLARE_META_INTERFACE(Quenvar)

    virtual ::android::binder::Status startCast() = 0;
    virtual ::android::binder::Status stopCast() = 0;
    // *result: 0 when the board switched, a negative code otherwise.
    virtual ::android::binder::Status setSourceIn(int32_t source, int32_t* result) = 0;
};

// Answers every call as a server that does not know it.
class IQuenvarDefault : public IQuenvar {
  public:
    ::android::IBinder* onAsBinder() override;
    ::android::binder::Status startCast() override;
    ::android::binder::Status stopCast() override;
    ::android::binder::Status setSourceIn(int32_t source, int32_t* result) override;
};

// Decodes transactions and calls the implementation's methods.
class BnQuenvar : public ::android::BnInterface<IQuenvar> {
  public:
    static constexpr uint32_t TRANSACTION_startCast =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 0;
    static constexpr uint32_t TRANSACTION_stopCast = ::android::IBinder::FIRST_CALL_TRANSACTION + 1;
    static constexpr uint32_t TRANSACTION_setSourceIn =
            ::android::IBinder::FIRST_CALL_TRANSACTION + 2;

    explicit BnQuenvar();
    ::android::status_t onTransact(uint32_t code, const ::android::Parcel& data,
                                   ::android::Parcel* reply, uint32_t flags) override;
};

// Client side: encodes calls for a remote IQuenvar.
class BpQuenvar : public ::android::BpInterface<IQuenvar> {
  public:
    explicit BpQuenvar(const ::android::sp<::android::IBinder>& impl);
    virtual ~BpQuenvar() = default;
    ::android::binder::Status startCast() override;
    ::android::binder::Status stopCast() override;
    ::android::binder::Status setSourceIn(int32_t source, int32_t* result) override;
};

}  // namespace quenvar
}  // namespace service
}  // namespace tevra
}  // namespace com

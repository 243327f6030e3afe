// Carries three calls across binder, encoding them on the client side and decoding them on the
// server side. A proxy method writes the interface token and its arguments, transacts, and reads
// back a status and, for setSourceIn, an int. onTransact checks the token, unpacks in the same
// order, runs the implementation and writes the status before the result. The two halves share
// only that order and the transaction codes, so a change to one needs the same change in the
// other.
#define LOG_TAG "IQuenvar"
#include "service/IQuenvar.h"

#include <binder/Stability.h>
#include <utils/Log.h>

namespace com {
namespace tevra {
namespace service {
namespace quenvar {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::Parcel;
using ::android::sp;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_TRANSACTION;
using ::android::binder::Status;

// Unlike IMPLEMENT_META_INTERFACE, this macro skips the platform's compile-time check that refuses
// hand-written interfaces. Both sides must use the same descriptor, because checkInterface()
// compares it.
DO_NOT_DIRECTLY_USE_ME_IMPLEMENT_META_INTERFACE(Quenvar, "com.tevra.service.quenvar.IQuenvar")

::android::IBinder* IQuenvarDefault::onAsBinder() {
    return nullptr;
}
Status IQuenvarDefault::startCast() {
    return Status::fromStatusT(UNKNOWN_TRANSACTION);
}
Status IQuenvarDefault::stopCast() {
    return Status::fromStatusT(UNKNOWN_TRANSACTION);
}
Status IQuenvarDefault::setSourceIn(int32_t, int32_t*) {
    return Status::fromStatusT(UNKNOWN_TRANSACTION);
}

// The stability level has to be set before the object is first sent to another process.
BnQuenvar::BnQuenvar() {
    ::android::internal::Stability::markCompilationUnit(this);
}

status_t BnQuenvar::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    status_t ret = OK;
    switch (code) {
        case TRANSACTION_startCast: {
            if (!data.checkInterface(this)) {
                ret = BAD_TYPE;
                break;
            }
            // The method's own failure travels inside the reply; ret only tells whether writing it
            // worked.
            Status status(startCast());
            ret = status.writeToParcel(reply);
            break;
        }
        case TRANSACTION_stopCast: {
            if (!data.checkInterface(this)) {
                ret = BAD_TYPE;
                break;
            }
            Status status(stopCast());
            ret = status.writeToParcel(reply);
            break;
        }
        case TRANSACTION_setSourceIn: {
            if (!data.checkInterface(this)) {
                ret = BAD_TYPE;
                break;
            }
            int32_t source = 0;
            ret = data.readInt32(&source);
            // A parcel too short for the argument ends here, before the implementation is called.
            if (ret != OK) break;
            int32_t result = 0;
            Status status(setSourceIn(source, &result));
            ret = status.writeToParcel(reply);
            // The int follows only an ok status, and the proxy reads it under the same condition.
            if (ret != OK || !status.isOk()) break;
            ret = reply->writeInt32(result);
            break;
        }
        default:
            // The base class takes the other codes, among them the dump request behind dumpsys.
            ret = ::android::BBinder::onTransact(code, data, reply, flags);
            break;
    }
    // Turns the error into an exception in the reply, so the client reads a null pointer status
    // instead of a failed transaction.
    if (ret == UNEXPECTED_NULL) {
        ret = Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return ret;
}

BpQuenvar::BpQuenvar(const sp<::android::IBinder>& impl) : BpInterface<IQuenvar>(impl) {}

namespace {

// One call without a result: token, arguments already in data, status back.
Status callRemote(::android::IBinder* remote, uint32_t code, const Parcel& data, Parcel* reply) {
    status_t ret = remote->transact(code, data, reply);
    // If the transaction failed there is no status in the reply to read.
    if (ret != OK) return Status::fromStatusT(ret);
    Status status;
    ret = status.readFromParcel(*reply);
    if (ret != OK) return Status::fromStatusT(ret);
    return status;
}

}  // namespace

Status BpQuenvar::startCast() {
    Parcel data;
    Parcel reply;
    status_t ret = data.writeInterfaceToken(getInterfaceDescriptor());
    if (ret != OK) return Status::fromStatusT(ret);
    Status status = callRemote(remote(), BnQuenvar::TRANSACTION_startCast, data, &reply);
    // Falls back only when the server does not know the code and a default is set; other errors
    // reach the caller.
    if (status.transactionError() == UNKNOWN_TRANSACTION && IQuenvar::getDefaultImpl()) {
        return IQuenvar::getDefaultImpl()->startCast();
    }
    return status;
}

Status BpQuenvar::stopCast() {
    Parcel data;
    Parcel reply;
    status_t ret = data.writeInterfaceToken(getInterfaceDescriptor());
    if (ret != OK) return Status::fromStatusT(ret);
    Status status = callRemote(remote(), BnQuenvar::TRANSACTION_stopCast, data, &reply);
    if (status.transactionError() == UNKNOWN_TRANSACTION && IQuenvar::getDefaultImpl()) {
        return IQuenvar::getDefaultImpl()->stopCast();
    }
    return status;
}

Status BpQuenvar::setSourceIn(int32_t source, int32_t* result) {
    Parcel data;
    Parcel reply;
    status_t ret = data.writeInterfaceToken(getInterfaceDescriptor());
    if (ret == OK) ret = data.writeInt32(source);
    // One check covers both writes, since the argument is written only after the token went in.
    if (ret != OK) return Status::fromStatusT(ret);
    Status status = callRemote(remote(), BnQuenvar::TRANSACTION_setSourceIn, data, &reply);
    if (status.transactionError() == UNKNOWN_TRANSACTION && IQuenvar::getDefaultImpl()) {
        return IQuenvar::getDefaultImpl()->setSourceIn(source, result);
    }
    // On this path *result keeps the caller's value.
    if (!status.isOk()) return status;
    ret = reply.readInt32(result);
    if (ret != OK) return Status::fromStatusT(ret);
    return status;
}

}  // namespace quenvar
}  // namespace service
}  // namespace tevra
}  // namespace com

/*
 * Carries the result of a binder method as one copyable value. The static factories create a
 * Status, writeToParcel and readFromParcel move it through a Parcel, and the accessors then tell
 * success, a service's own error and a failed transaction apart. The exception code decides how
 * the single stored error code is to be read.
 */
#pragma once

#include <stdint.h>
#include <utils/Errors.h>
#include <utils/String8.h>

#include <sstream>

namespace android {

class Parcel;

namespace binder {

// Outcome of a binder method as it travels in the reply: an exception code, with a message and,
// for service-specific errors, an error code.
class Status final {
  public:
    enum Exception {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok();
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const String8& message);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode,
                                           const String8& message);
    static Status fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message);
    static Status fromStatusT(status_t status);

    static std::string exceptionToString(int32_t exceptionCode);

    // Equals success, from the member initialisers below.
    Status() = default;
    ~Status() = default;
    Status(Status&& status) = default;
    Status(const Status& status) = default;
    Status& operator=(Status&& status) = default;
    Status& operator=(const Status& status) = default;

    status_t readFromParcel(const Parcel& parcel);
    status_t writeToParcel(Parcel* parcel) const;

    void setException(int32_t ex, const String8& message);
    void setServiceSpecificError(int32_t errorCode, const String8& message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    const String8& exceptionMessage() const { return mMessage; }
    // mErrorCode is shared by two kinds of failure, so each accessor checks the exception first.
    // With EX_SERVICE_SPECIFIC and code 7, serviceSpecificErrorCode() gives 7 while this gives OK;
    // OK here therefore does not mean the call succeeded, which is what isOk tells.
    status_t transactionError() const {
        return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK;
    }
    int32_t serviceSpecificErrorCode() const {
        return mException == EX_SERVICE_SPECIFIC ? mErrorCode : 0;
    }

    bool isOk() const { return mException == EX_NONE; }

    String8 toString8() const;

  private:
    Status(int32_t exceptionCode, int32_t errorCode);
    Status(int32_t exceptionCode, int32_t errorCode, const String8& message);

    int32_t mException = EX_NONE;
    int32_t mErrorCode = 0;
    String8 mMessage;
};

// Takes a stringstream, not an ostream: after stream << "x" the expression is an ostream, so a
// Status cannot follow in the same chain.
std::stringstream& operator<<(std::stringstream& stream, const Status& s);

}  // namespace binder
}  // namespace android

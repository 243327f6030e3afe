// Carries the outcome of a binder call as an exception code, an error code and a message, and
// moves it through a Parcel. The factories and setters keep the three fields consistent;
// writeToParcel() and readFromParcel() must agree on field order, since the parcel holds no tags.
// The meaning of mErrorCode depends on mException: a status_t for a failed transaction, the
// service's own number for a service-specific error. Any read failure turns the object itself into
// a failed transaction with the same code that is returned.
#define LOG_TAG "Status"
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <string.h>
#include <utils/Log.h>
#include <utils/String16.h>

#include <string>

namespace android {

// Declared by <utils/Errors.h>; the host's libutils does not provide it.
std::string statusToString(status_t s) {
// The # operator turns the constant's name into the returned text. Two constants with the same
// value would not compile here, as they would be duplicate case labels.
#define QUENVAR_STATUS_CASE(STATUS) \
    case STATUS:                    \
        return #STATUS
    switch (s) {
        QUENVAR_STATUS_CASE(OK);
        QUENVAR_STATUS_CASE(UNKNOWN_ERROR);
        QUENVAR_STATUS_CASE(NO_MEMORY);
        QUENVAR_STATUS_CASE(INVALID_OPERATION);
        QUENVAR_STATUS_CASE(BAD_VALUE);
        QUENVAR_STATUS_CASE(BAD_TYPE);
        QUENVAR_STATUS_CASE(NAME_NOT_FOUND);
        QUENVAR_STATUS_CASE(PERMISSION_DENIED);
        QUENVAR_STATUS_CASE(NO_INIT);
        QUENVAR_STATUS_CASE(ALREADY_EXISTS);
        QUENVAR_STATUS_CASE(DEAD_OBJECT);
        QUENVAR_STATUS_CASE(FAILED_TRANSACTION);
        QUENVAR_STATUS_CASE(BAD_INDEX);
        QUENVAR_STATUS_CASE(NOT_ENOUGH_DATA);
        QUENVAR_STATUS_CASE(WOULD_BLOCK);
        QUENVAR_STATUS_CASE(TIMED_OUT);
        QUENVAR_STATUS_CASE(UNKNOWN_TRANSACTION);
        QUENVAR_STATUS_CASE(FDS_NOT_ALLOWED);
        QUENVAR_STATUS_CASE(UNEXPECTED_NULL);
    }
#undef QUENVAR_STATUS_CASE
    // Status values are negative errno numbers where they match one, while strerror() wants the
    // positive number. For example, -5 gives "-5 (" followed by the text for errno 5 and ")".
    return std::to_string(s) + " (" + strerror(-s) + ")";
}

namespace binder {

Status Status::ok() {
    return Status();
}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    // This exception needs a code other than OK, because writeToParcel() returns mErrorCode as its
    // own result for it; OK there would look like a successful write.
    if (exceptionCode == EX_TRANSACTION_FAILED) return Status(exceptionCode, FAILED_TRANSACTION);
    return Status(exceptionCode, OK);
}

Status Status::fromExceptionCode(int32_t exceptionCode, const String8& message) {
    if (exceptionCode == EX_TRANSACTION_FAILED) {
        return Status(exceptionCode, FAILED_TRANSACTION, message);
    }
    return Status(exceptionCode, OK, message);
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    return fromExceptionCode(exceptionCode, String8(message));
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode) {
    // The service's number is stored unchanged and may be any int32, even one equal to a status_t;
    // only mException tells the two apart.
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode);
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const String8& message) {
    return Status(EX_SERVICE_SPECIFIC, serviceSpecificErrorCode, message);
}

Status Status::fromServiceSpecificError(int32_t serviceSpecificErrorCode, const char* message) {
    return fromServiceSpecificError(serviceSpecificErrorCode, String8(message));
}

Status Status::fromStatusT(status_t status) {
    Status ret;
    ret.setFromStatusT(status);
    return ret;
}

std::string Status::exceptionToString(int32_t exceptionCode) {
    switch (exceptionCode) {
        case EX_NONE:
            return "EX_NONE";
        case EX_SECURITY:
            return "EX_SECURITY";
        case EX_BAD_PARCELABLE:
            return "EX_BAD_PARCELABLE";
        case EX_ILLEGAL_ARGUMENT:
            return "EX_ILLEGAL_ARGUMENT";
        case EX_NULL_POINTER:
            return "EX_NULL_POINTER";
        case EX_ILLEGAL_STATE:
            return "EX_ILLEGAL_STATE";
        case EX_NETWORK_MAIN_THREAD:
            return "EX_NETWORK_MAIN_THREAD";
        case EX_UNSUPPORTED_OPERATION:
            return "EX_UNSUPPORTED_OPERATION";
        case EX_SERVICE_SPECIFIC:
            return "EX_SERVICE_SPECIFIC";
        case EX_PARCELABLE:
            return "EX_PARCELABLE";
        case EX_HAS_REPLY_HEADER:
            return "EX_HAS_REPLY_HEADER";
        case EX_TRANSACTION_FAILED:
            return "EX_TRANSACTION_FAILED";
    }
    return "UNKNOWN_" + std::to_string(exceptionCode);
}

Status::Status(int32_t exceptionCode, int32_t errorCode)
    : mException(exceptionCode), mErrorCode(errorCode) {}

Status::Status(int32_t exceptionCode, int32_t errorCode, const String8& message)
    : mException(exceptionCode), mErrorCode(errorCode), mMessage(message) {}

// Skips a block that starts with its own int32 size (the size counts itself).
static status_t skipSizedHeader(const Parcel& parcel) {
    // Both values are taken before the size is read, because the size includes its own four bytes.
    // With start 8, avail 16 and size 12 the new position is 20; a size of 20 is rejected for
    // passing the end.
    const size_t start = parcel.dataPosition();
    const size_t avail = parcel.dataAvail();
    int32_t size = 0;
    status_t status = parcel.readInt32(&size);
    if (status != OK) return status;
    if (size < 0 || static_cast<size_t>(size) > avail) return UNKNOWN_ERROR;
    parcel.setDataPosition(start + static_cast<size_t>(size));
    return OK;
}

// Reads the exception code, the message, the stack trace size and then an extra field that depends
// on the exception. The position in the parcel advances even when a later step fails.
status_t Status::readFromParcel(const Parcel& parcel) {
    status_t status = parcel.readInt32(&mException);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    if (mException == EX_HAS_REPLY_HEADER) {
        // Only sent with successful replies; native code has no use for its content.
        status = skipSizedHeader(parcel);
        if (status != OK) {
            setFromStatusT(status);
            return status;
        }
        // A reply header stands for success, so the code is rewritten to fall into the branch
        // below. Without this the next bytes would be read as an error message.
        mException = EX_NONE;
    }
    if (mException == EX_NONE) {
        // The object may be reused, so the error code and message of an earlier result are wiped.
        mErrorCode = OK;
        mMessage.clear();
        return OK;
    }

    String16 message;
    status = parcel.readString16(&message);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    mMessage = String8(message);

    // The remote stack trace is not kept.
    int32_t traceSize = 0;
    status = parcel.readInt32(&traceSize);
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    if (traceSize < 0 || static_cast<size_t>(traceSize) > parcel.dataAvail()) {
        setFromStatusT(UNKNOWN_ERROR);
        return UNKNOWN_ERROR;
    }
    // Unlike the size in skipSizedHeader(), this one does not count itself: the position is
    // already past it. At position 20 a size of 8 leads to 28.
    parcel.setDataPosition(parcel.dataPosition() + static_cast<size_t>(traceSize));

    if (mException == EX_SERVICE_SPECIFIC) {
        status = parcel.readInt32(&mErrorCode);
    } else if (mException == EX_PARCELABLE) {
        // The content of the parcelable is dropped; only the exception code and message remain.
        status = skipSizedHeader(parcel);
    }
    // Covers both branches above. For other exceptions status is still OK from reading the trace
    // size.
    if (status != OK) {
        setFromStatusT(status);
        return status;
    }
    return OK;
}

status_t Status::writeToParcel(Parcel* parcel) const {
    // A failed transaction travels as the transaction's own status, not in the reply.
    if (mException == EX_TRANSACTION_FAILED) return mErrorCode;

    status_t status = parcel->writeInt32(mException);
    // Success is a single int32 with nothing after it, which is also where readFromParcel() stops
    // for EX_NONE.
    if (status != OK || mException == EX_NONE) return status;
    status = parcel->writeString16(String16(mMessage));
    if (status != OK) return status;
    status = parcel->writeInt32(0);  // no remote stack trace
    if (status != OK) return status;
    if (mException == EX_SERVICE_SPECIFIC) {
        status = parcel->writeInt32(mErrorCode);
    } else if (mException == EX_PARCELABLE) {
        status = parcel->writeInt32(0);  // empty parcelable header
    }
    return status;
}

void Status::setException(int32_t ex, const String8& message) {
    mException = ex;
    mErrorCode = ex == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : NO_ERROR;
    mMessage.setTo(message);
}

void Status::setServiceSpecificError(int32_t errorCode, const String8& message) {
    // This call must come first, since setException() overwrites mErrorCode.
    setException(EX_SERVICE_SPECIFIC, message);
    mErrorCode = errorCode;
}

void Status::setFromStatusT(status_t status) {
    // NO_ERROR becomes a plain success, so callers can pass on any status_t without testing it
    // first.
    mException = (status == NO_ERROR) ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage.clear();
}

// A service-specific error 3 with the message "busy" prints as "Status(-8, EX_SERVICE_SPECIFIC):
// '3: busy'". Other exceptions, apart from a failed transaction, have no code before the message.
String8 Status::toString8() const {
    String8 ret;
    if (mException == EX_NONE) {
        ret.append("No error");
    } else {
        ret.appendFormat("Status(%d, %s): '", mException, exceptionToString(mException).c_str());
        if (mException == EX_SERVICE_SPECIFIC) {
            ret.appendFormat("%d: ", mErrorCode);
        } else if (mException == EX_TRANSACTION_FAILED) {
            ret.appendFormat("%s: ", statusToString(mErrorCode).c_str());
        }
        ret.append(mMessage);
        ret.append("'");
    }
    return ret;
}

std::stringstream& operator<<(std::stringstream& stream, const Status& s) {
    stream << s.toString8().string();
    return stream;
}

}  // namespace binder
}  // namespace android

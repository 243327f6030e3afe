// Random requests into the IQuenvar stub, on every transaction code that matters (the three
// calls, the built-in ones and codes around them), and random replies into the parcel and status
// readers.
//
// Input: byte 0 picks the code (below kCodes.size(): from the table; otherwise bytes 1..4 are the
// code), byte 5 the flags (bit 0 one-way, bit 1 a descriptor object first, as a dump caller
// sends), the rest is the request parcel.
#define LOG_TAG "binder_fuzzer"

#include <binder/IBinder.h>
#include <binder/Parcel.h>
#include <binder/Status.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#include <utils/Log.h>

#include <array>

#include "service/IQuenvar.h"

namespace {

using android::IBinder;

constexpr std::array<uint32_t, 16> kCodes{
        0,
        IBinder::FIRST_CALL_TRANSACTION,
        IBinder::FIRST_CALL_TRANSACTION + 1,
        IBinder::FIRST_CALL_TRANSACTION + 2,
        IBinder::FIRST_CALL_TRANSACTION + 3,
        IBinder::LAST_CALL_TRANSACTION,
        IBinder::PING_TRANSACTION,
        IBinder::DUMP_TRANSACTION,
        IBinder::SHELL_COMMAND_TRANSACTION,
        IBinder::INTERFACE_TRANSACTION,
        IBinder::SYSPROPS_TRANSACTION,
        IBinder::EXTENSION_TRANSACTION,
        IBinder::DEBUG_PID_TRANSACTION,
        IBinder::PING_TRANSACTION + 1,
        IBinder::DUMP_TRANSACTION - 1,
        0xffffffffu,
};

class NullQuenvar : public com::tevra::service::quenvar::BnQuenvar {
  public:
    android::binder::Status startCast() override { return android::binder::Status::ok(); }
    android::binder::Status stopCast() override { return android::binder::Status::ok(); }
    android::binder::Status setSourceIn(int32_t source, int32_t* result) override {
        *result = source;
        return android::binder::Status::ok();
    }
    // As a service's dump does: looks at every argument and writes to the descriptor.
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override {
        size_t units = 0;
        for (size_t i = 0; i < args.size(); ++i) units += args[i].size();
        if (fd >= 0) {
            const ssize_t n = write(fd, &units, sizeof(units));
            (void)n;
        }
        return android::NO_ERROR;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static android::sp<NullQuenvar> service = new NullQuenvar();
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (size < 6) return 0;
    uint32_t code;
    if (data[0] < kCodes.size()) {
        code = kCodes[data[0]];
    } else {
        memcpy(&code, data + 1, sizeof(code));
    }
    const uint32_t flags = (data[5] & 1) != 0 ? IBinder::FLAG_ONEWAY : 0;

    android::Parcel request;
    if ((data[5] & 2) != 0) request.writeFileDescriptor(devNull);
    request.write(data + 6, size - 6);
    android::Parcel reply;
    service->transact(code, request, &reply, flags);

    android::Parcel parcel;
    parcel.setData(data, size);
    android::binder::Status status;
    status.readFromParcel(parcel);
    parcel.setDataPosition(0);
    android::String16 s;
    parcel.readString16(&s);
    android::sp<android::IBinder> binder;
    parcel.readNullableStrongBinder(&binder);
    std::string u;
    parcel.readUtf8FromUtf16(&u);
    return 0;
}

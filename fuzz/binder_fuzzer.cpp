// Random requests into the IQuenvar stub and random replies into the parcel and status readers.
#define LOG_TAG "binder_fuzzer"

#include <binder/Parcel.h>
#include <binder/Status.h>
#include <stddef.h>
#include <stdint.h>
#include <utils/Log.h>

#include "service/IQuenvar.h"

namespace {

class NullQuenvar : public com::tevra::service::quenvar::BnQuenvar {
  public:
    android::binder::Status startCast() override { return android::binder::Status::ok(); }
    android::binder::Status stopCast() override { return android::binder::Status::ok(); }
    android::binder::Status setSourceIn(int32_t source, int32_t* result) override {
        *result = source;
        return android::binder::Status::ok();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static android::sp<NullQuenvar> service = new NullQuenvar();
    if (size < 4) return 0;
    const uint32_t code = static_cast<uint32_t>(data[0] % 6);  // 0..5 covers the calls and beyond

    android::Parcel request;
    request.setData(data + 4, size - 4);
    android::Parcel reply;
    service->transact(code, request, &reply);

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

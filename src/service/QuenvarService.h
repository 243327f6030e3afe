#pragma once

#include <utils/Mutex.h>
#include <utils/StrongPointer.h>

#include "service/IQuenvar.h"

namespace android {
class TevCastManager;
}

// The binder service "quenvar": owns the cast manager and hands it one client call at a time.
class QuenvarService : public com::tevra::service::quenvar::BnQuenvar {
  public:
    // Creates the service (and with it the whole pipeline) and registers it as "quenvar".
    static void instantiate();

    QuenvarService();
    virtual ~QuenvarService();

    android::binder::Status startCast() override;
    android::binder::Status stopCast() override;
    android::binder::Status setSourceIn(int32_t source, int32_t* result) override;

  private:
    android::sp<android::TevCastManager> mManager;
    android::Mutex mLock;  // serialises the calls into the manager

    QuenvarService(const QuenvarService&) = delete;
    QuenvarService& operator=(const QuenvarService&) = delete;
};

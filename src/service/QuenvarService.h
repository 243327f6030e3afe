#pragma once

#include <utils/Mutex.h>
#include <utils/String8.h>
#include <utils/StrongPointer.h>

#include <atomic>

#include "service/IQuenvar.h"

namespace android {
class TevCastManager;
}

// The binder service "quenvar": owns the cast manager and hands it one client call at a time.
class QuenvarService : public com::tevra::service::quenvar::BnQuenvar {
  public:
    // Creates the service and registers it as "quenvar"; the pipeline is built and started only
    // once the name is ours, so an instance that cannot register leaves the board (mute, state
    // files) to the one that serves it. True when registered.
    static bool instantiate();

    QuenvarService();
    virtual ~QuenvarService();

    android::binder::Status startCast() override;
    android::binder::Status stopCast() override;
    android::binder::Status setSourceIn(int32_t source, int32_t* result) override;

    // What "dumpsys quenvar" shows: the service's and the pipeline's state now. Takes no lock,
    // so it answers while a call is inside the manager.
    // "-h" gives the usage; unknown arguments are named in one line before the state.
    android::status_t dump(int fd, const android::Vector<android::String16>& args) override;
    android::String8 dumpFor(const android::Vector<android::String16>& args);
    android::String8 dumpText();

  private:
    struct Unbuilt {};
    // No pipeline yet: buildPipeline() makes and starts it.
    explicit QuenvarService(Unbuilt);
    void buildPipeline();

    android::sp<android::TevCastManager> mManager;
    std::atomic<bool> mBuilt{false};  // mManager is set; dumps read it without mLock
    android::Mutex mLock;             // serialises the calls into the manager
    // Written under mLock, read by dumps without it.
    std::atomic<bool> mCasting{false};
    std::atomic<int32_t> mActiveSource{-1};  // last source the board confirmed; -1: none yet
    std::atomic<int32_t> mLastRequest{-1};   // last source asked for
    std::atomic<int32_t> mLastResult{0};     // and the manager's answer
    std::atomic<int64_t> mLastSwitchUs{0};   // when it came; 0: no switch yet

    QuenvarService(const QuenvarService&) = delete;
    QuenvarService& operator=(const QuenvarService&) = delete;
};

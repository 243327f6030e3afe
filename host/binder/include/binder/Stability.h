#pragma once

#include <binder/IBinder.h>

#include <string>

namespace android {

class Parcel;
int16_t host_binder_stability_level(const IBinder* binder);

namespace internal {

// Which part of the system a binder belongs to; a binder keeps the first level it is marked with.
class Stability final {
  public:
    // Marks the binder with the level of this build (system, or vendor under the VNDK); aborts
    // when it already carries another level.
    static void markCompilationUnit(IBinder* binder);
    static void markVintf(IBinder* binder);
    static void markVndk(IBinder* binder);
    static bool requiresVintfDeclaration(const sp<IBinder>& binder);
    static void debugLogStability(const std::string& tag, const sp<IBinder>& binder);

  private:
    // Parcel writes the level of the binders it carries; tests read it through host_test.h.
    friend class ::android::Parcel;
    friend int16_t(::android::host_binder_stability_level)(const IBinder* binder);

    // Level of the binder: 0 undeclared, 0b000011 vendor, 0b001100 system, 0b111111 vintf.
    static int16_t getLevel(const IBinder* binder);

    enum Level : int16_t {
        UNDECLARED = 0,
        VENDOR = 0b000011,
        SYSTEM = 0b001100,
        VINTF = 0b111111,
    };
    static void markBinder(IBinder* binder, Level level);
    Stability() = delete;
};

}  // namespace internal
}  // namespace android

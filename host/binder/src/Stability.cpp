// Keeps a stability level on each binder and stops the process when a declared level would change.
// The mark functions all go through markBinder(), which compares the level stored in the binder
// with the new one; readers go through getLevel().
#define LOG_TAG "Stability"
#include <binder/Stability.h>
#include <utils/Log.h>

namespace android {
namespace internal {

namespace {
const char* levelName(int16_t level) {
    switch (level) {
        case 0:
            return "undeclared stability";
        case 0b000011:
            return "vendor stability";
        case 0b001100:
            return "system stability";
        case 0b111111:
            return "vintf stability";
    }
    return "unknown stability";
}
}  // namespace

// Only a VNDK build outside an APEX marks as vendor; an APEX build with the VNDK macro set still
// marks as system.
void Stability::markCompilationUnit(IBinder* binder) {
#if defined(__ANDROID_VNDK__) && !defined(__ANDROID_APEX__)
    markBinder(binder, VENDOR);
#else
    markBinder(binder, SYSTEM);
#endif
}

void Stability::markVintf(IBinder* binder) {
    markBinder(binder, VINTF);
}
void Stability::markVndk(IBinder* binder) {
    markBinder(binder, VENDOR);
}

bool Stability::requiresVintfDeclaration(const sp<IBinder>& binder) {
    return getLevel(binder.get()) == VINTF;
}

void Stability::debugLogStability(const std::string& tag, const sp<IBinder>& binder) {
    ALOGE("%s: stability is %s", tag.c_str(), levelName(getLevel(binder.get())));
}

}  // namespace internal

int16_t host_binder_stability_level(const IBinder* binder) {
    return internal::Stability::getLevel(binder);
}

namespace internal {

int16_t Stability::getLevel(const IBinder* binder) {
    // Null reads as undeclared, so requiresVintfDeclaration() answers false for it.
    if (binder == nullptr) return UNDECLARED;
    return binder->mStability;
}

void Stability::markBinder(IBinder* binder, Level level) {
    if (binder == nullptr) return;
    const int16_t old = binder->mStability;
    // Marking twice with the same level passes. A binder marked VENDOR and then VINTF aborts here,
    // before mStability is overwritten.
    LOG_ALWAYS_FATAL_IF(old != UNDECLARED && old != level,
                        "Interface being set with %s but it is already marked as %s",
                        levelName(level), levelName(old));
    binder->mStability = level;
}

}  // namespace internal
}  // namespace android

// Debian's libutils is not instrumented, so ThreadSanitizer cannot see that RefBase's reference
// count orders every access before a release against the delete after the last one, and
// reports each object freed on another thread than its last user's as a race. In TSan builds
// decStrong is wrapped to mark a release on the object, and the foundation's classes mark the
// matching acquire from onLastStrongRef, which runs after the final decrement and before the
// delete: exactly what the count's own release/acquire pair guarantees. Any program that links
// this library picks the wrapper up through the archive, since it refers to decStrong.
#include "RefBaseTsan.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENVAR_TSAN_BUILD 1
#endif
#endif
#if !defined(QUENVAR_TSAN_BUILD) && defined(__SANITIZE_THREAD__)
#define QUENVAR_TSAN_BUILD 1
#endif

#ifndef QUENVAR_TSAN_BUILD

namespace android {
void foundation_tsan_last_strong_ref(const void*) {}
}  // namespace android

#else

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <stdlib.h>

namespace {

using DecStrongFn = void (*)(const void* self, const void* id);

DecStrongFn realDecStrong() {
    static DecStrongFn fn =
            reinterpret_cast<DecStrongFn>(dlsym(RTLD_NEXT, "_ZNK7android7RefBase9decStrongEPKv"));
    if (fn == nullptr) abort();
    return fn;
}

}  // namespace

// android::RefBase::decStrong(const void*) const
extern "C" __attribute__((visibility("default"))) void _ZNK7android7RefBase9decStrongEPKv(
        const void* self, const void* id) {
    __tsan_release(const_cast<void*>(self));
    realDecStrong()(self, id);
}

namespace android {
void foundation_tsan_last_strong_ref(const void* object) {
    __tsan_acquire(const_cast<void*>(object));
}
}  // namespace android

#endif  // QUENVAR_TSAN_BUILD

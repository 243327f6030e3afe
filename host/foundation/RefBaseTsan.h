#pragma once

namespace android {

// ThreadSanitizer cannot see into Debian's uninstrumented RefBase. Every strong release is
// marked as a release on the object (RefBaseTsan.cpp); the foundation's classes call this from
// onLastStrongRef, between the final decrement and the delete, to take them all in. A no-op
// in other builds.
void foundation_tsan_last_strong_ref(const void* object);

}  // namespace android

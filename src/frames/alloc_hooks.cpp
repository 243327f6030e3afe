// Holds the state behind the test seams: the setters here write it, and the allocation and release
// paths in alloc_internal.h read it.
#define LOG_TAG "DataFrameUtils"
#include "frames/alloc_hooks.h"

#include <utils/Log.h>

#include "frames/alloc_internal.h"

#ifndef QUENVAR_TEST_HOOKS
#error "alloc_hooks.cpp is for test builds, which define QUENVAR_TEST_HOOKS"
#endif

namespace frames_internal {

// Indexed by frames_alloc_kind_e, one slot per kind; the size must match the extern declaration.
std::atomic<unsigned> gFailNext[4];
std::atomic<frames_free_observer_t> gFreeObserver{nullptr};

}  // namespace frames_internal

void frames_test_fail_next_allocations(frames_alloc_kind_e kind, unsigned n) {
    // Replaces a pending count rather than adding to it.
    frames_internal::gFailNext[kind].store(n, std::memory_order_relaxed);
}

void frames_test_set_free_observer(frames_free_observer_t observer) {
    frames_internal::gFreeObserver.store(observer, std::memory_order_release);
}

void frames_test_reset(void) {
    for (auto& pending : frames_internal::gFailNext) pending.store(0, std::memory_order_relaxed);
    frames_internal::gFreeObserver.store(nullptr, std::memory_order_release);
}

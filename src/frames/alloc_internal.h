#pragma once

// Allocation and release paths of the frame transport, shared by its translation units so that
// the test seams in alloc_hooks.h reach every one of them. Test builds define QUENVAR_TEST_HOOKS
// and link alloc_hooks.cpp; the fast path is then one relaxed load. The service is built without
// them: plain malloc and free.

#include <stdlib.h>

#include <atomic>

#include "frames/alloc_hooks.h"

namespace frames_internal {

#ifndef QUENVAR_TEST_HOOKS

inline void* allocate(frames_alloc_kind_e /*kind*/, size_t size) {
    return malloc(size);
}

inline void* allocateZeroed(frames_alloc_kind_e /*kind*/, size_t size) {
    return calloc(1, size);
}

inline void notifyFree(const DataFrame* /*frame*/) {}

#else

extern std::atomic<unsigned> gFailNext[4];
extern std::atomic<frames_free_observer_t> gFreeObserver;

inline bool consumeFailure(frames_alloc_kind_e kind) {
    std::atomic<unsigned>& pending = gFailNext[kind];
    unsigned n = pending.load(std::memory_order_relaxed);
    while (n != 0) {
        if (pending.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

inline void* allocate(frames_alloc_kind_e kind, size_t size) {
    if (consumeFailure(kind)) return nullptr;
    return malloc(size);
}

inline void* allocateZeroed(frames_alloc_kind_e kind, size_t size) {
    if (consumeFailure(kind)) return nullptr;
    return calloc(1, size);
}

inline void notifyFree(const DataFrame* frame) {
    frames_free_observer_t observer = gFreeObserver.load(std::memory_order_acquire);
    if (observer != nullptr) observer(frame);
}

#endif  // QUENVAR_TEST_HOOKS

}  // namespace frames_internal

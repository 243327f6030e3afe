#pragma once

// Test seams of the frame transport: inject allocation failures and watch frames being released.
// Only in test builds (QUENVAR_TEST_HOOKS, with alloc_hooks.cpp); the service has none of them.

#include "frames/DataFrame.h"

enum frames_alloc_kind_e {
    FRAMES_ALLOC_LIST,    // list handle (list_create)
    FRAMES_ALLOC_NODE,    // list node (list_add_tail)
    FRAMES_ALLOC_RECORD,  // frame record (both AllocateDataFrame forms)
    FRAMES_ALLOC_BUFFER,  // frame buffer (AllocateDataFrame with bytes)
};

// The next n allocations of that kind fail as if no memory were left.
void frames_test_fail_next_allocations(frames_alloc_kind_e kind, unsigned n);

// Called by FreeDataFrame with each non-null frame before it is released, on the releasing thread
// (inside removeAll that is with the queue's lock held, so it must not call the queue). Null stops
// the calls. Set it while no frame is being released.
using frames_free_observer_t = void (*)(const DataFrame* frame);
void frames_test_set_free_observer(frames_free_observer_t observer);

// Clears pending failures and the observer.
void frames_test_reset(void);

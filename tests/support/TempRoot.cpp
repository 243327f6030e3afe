/*
 * Turns a failed directory creation into a non-fatal gtest failure.
 */
#include "testing/TempRoot.h"

#include <gtest/gtest.h>

namespace quenvar::testing {

TempDir::TempDir(const char* prefix) : ScratchDir(prefix) {
    if (!ok()) ADD_FAILURE() << error();
}

}  // namespace quenvar::testing

#pragma once

// Fresh temporary directories for one test, removed with everything in them at the end; a failure
// to make one fails the running test. A TempRoot is also QUENVAR_ROOT while it lives, and the
// previous value comes back afterwards; create it before any thread that reads the root starts.

#include <string>

#include "testing/Scratch.h"

namespace quenvar::testing {

class TempDir : public ScratchDir {
  public:
    // A new directory /tmp/<prefix>-XXXXXX.
    explicit TempDir(const char* prefix = "quenvar-test");
};

class TempRoot : public TempDir {
  public:
    explicit TempRoot(const char* prefix = "quenvar-root")
        : TempDir(prefix), mVariable(ok() ? path() : std::string()) {}

  private:
    RootVariable mVariable;
};

}  // namespace quenvar::testing

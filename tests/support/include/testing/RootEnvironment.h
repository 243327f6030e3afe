#pragma once

// One temporary root for a whole test program that serves binder: exported before the binder
// pool's first thread starts and left set until the program ends, since pool threads read it.
// Register it once per program:
//   ::testing::AddGlobalTestEnvironment(new quenvar::testing::RootEnvironment("quenvar-binder"));

#include <binder/ProcessState.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "testing/TempRoot.h"

namespace quenvar::testing {

class RootEnvironment : public ::testing::Environment {
  public:
    explicit RootEnvironment(const char* prefix) : mPrefix(prefix) {}

    void SetUp() override {
        mDir = std::make_unique<TempDir>(mPrefix);
        ASSERT_TRUE(mDir->ok());
        root = mDir->path();
        ::setenv("QUENVAR_ROOT", root.c_str(), 1);
        android::ProcessState::self()->startThreadPool();
    }
    void TearDown() override { mDir.reset(); }

    // The root, for tests that build paths under it or point QUENVAR_ROOT elsewhere for a while.
    inline static std::string root;

  private:
    const char* mPrefix;
    std::unique_ptr<TempDir> mDir;
};

}  // namespace quenvar::testing

#pragma once

// The cast manager against the simulated board. The manager goes first at the end of a test: its
// last reference may be dropped on its own thread, and the board must outlive the stages' last
// commands.

#include <gtest/gtest.h>
#include <testing/BoardFixture.h>
#include <testing/LogCapture.h>
#include <testing/timing.h>

#include "cast/TevCastManager.h"

namespace quenvar::testing {

class CastBoardFixture : public BoardFixture {
  protected:
    void TearDown() override {
        stopManager();
        BoardFixture::TearDown();
    }

    void stopManager() {
        if (mManager == nullptr) return;
        mManager->stop();
        android::wp<android::TevCastManager> manager = mManager;
        mManager.clear();
        EXPECT_TRUE(waitUntil([&] { return manager.promote() == nullptr; }));
    }

    LogCapture mLog;
    android::sp<android::TevCastManager> mManager;
};

}  // namespace quenvar::testing

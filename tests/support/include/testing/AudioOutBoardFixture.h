#pragma once

// The simulated board's platform audio output, for tests of the host audio client and of what is
// built on it: every output stream recorded, and the client's test state reset around the test.

#include <gtest/gtest.h>
#include <media/host_test.h>

#include "testing/BoardFixture.h"

namespace quenvar::testing {

class AudioOutBoardFixture : public BoardFixture {
  protected:
    void SetUp() override {
        android::host_test::reset();
        recordOutputs();
        mConfig.controlSocket = false;
        ASSERT_NO_FATAL_FAILURE(startBoard());
    }
    void TearDown() override {
        BoardFixture::TearDown();
        android::host_test::reset();
    }
};

}  // namespace quenvar::testing

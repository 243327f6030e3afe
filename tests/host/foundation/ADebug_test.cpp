// Checks both sides of the CHECK macros: true conditions let execution go on, false ones abort
// with a message giving the condition or the compared values.
#define LOG_TAG "ADebug_test"
#include <gtest/gtest.h>
#include <media/stagefright/foundation/ADebug.h>
#include <stddef.h>
#include <utils/Log.h>

namespace android {
namespace {

TEST(ADebug, PassingChecksDoNothing) {
    size_t frames = 3;
    int32_t delta = -1;
    CHECK(frames == 3);
    CHECK_EQ(frames, 3);
    CHECK_NE(frames, 4u);
    // The built-in comparison would convert -1 to the largest size_t and find it greater than 3.
    CHECK_LT(delta, frames);  // mixed signedness compares by value
    CHECK_LE(frames, 3);
    CHECK_GT(frames, delta);
    CHECK_GE(0, delta);
    const char* p = nullptr;
    CHECK_EQ(p, nullptr);
}

TEST(ADebug, FailingChecksAbortWithTheValues) {
    // This style runs the test binary again for each death statement instead of continuing in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    size_t frames = 3;
    int32_t delta = -1;
    EXPECT_DEATH(CHECK(frames == 4), "CHECK\\(frames == 4\\) failed\\.");
    EXPECT_DEATH(CHECK_EQ(frames, 4), "CHECK_EQ\\( frames,4\\) failed: 3 vs\\. 4");
    EXPECT_DEATH(CHECK_GT(delta, frames), "CHECK_GT\\( delta,frames\\) failed: -1 vs\\. 3");
    EXPECT_DEATH(CHECK_NE(delta, -1), "failed: -1 vs\\. -1");
    EXPECT_DEATH(CHECK_LE(2.5, 1.0), "failed: 2\\.500000 vs\\. 1\\.000000");
    EXPECT_DEATH(TRESPASS(), "Should not be here\\.");
    EXPECT_DEATH(TRESPASS("format %d", 7), "Should not be here\\. format 7");
}

constexpr int kSeven[7] = {};
// Evaluated while compiling, so a wrong count stops the build.
static_assert(ARRAY_SIZE(kSeven) == 7, "ARRAY_SIZE counts elements");

}  // namespace
}  // namespace android

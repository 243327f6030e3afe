/*
 * Runs the delay parser over valid and invalid texts and checks both the returned value and the
 * warning it logs.
 */
#include "platform/settings.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <testing/LogCapture.h>

using quenvar::testing::LogCapture;

// Both limits are inclusive: "500" gives 500, while "501" gives 0 and a warning. Empty text gives
// 0 silently.
TEST(Settings, DelayMsTakesWholeNumbersUpTo500AndWarnsOnceOtherwise) {
    const struct {
        const char* text;
        int delay;
        bool warns;
    } cases[] = {
            {"", 0, false},     {"0", 0, false},          {"80", 80, false}, {"500", 500, false},
            {"501", 0, true},   {"-1", 0, true},          {"abc", 0, true},  {"80ms", 0, true},
            {" 80", 80, false}, {"99999999999", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case keeps earlier warnings out of the count.
        LogCapture log;
        EXPECT_EQ(c.delay, settings_parse_delay_ms(c.text));
        EXPECT_EQ(c.warns ? 1u : 0u, log.countContaining("settings", "persist.quenvar.delay_ms"));
        if (c.warns) {
            EXPECT_EQ(1u, log.countContaining("settings", "persist.quenvar.delay_ms",
                                              ANDROID_LOG_WARN));
        }
    }
}

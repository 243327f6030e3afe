#define LOG_TAG "LogConfigTest"
#include <android/log.h>
#include <gtest/gtest.h>
#include <utils/Log.h>

#include <string>

namespace {

// This binary links host_logconfig, as the host programs do.
TEST(HostLogConfig, DebugLinesReachStderr) {
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEBUG);
    ::testing::internal::CaptureStderr();
    ALOGD("debug line %d", 3);
    __android_log_write(ANDROID_LOG_VERBOSE, LOG_TAG, "verbose line");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("debug line 3"), std::string::npos) << "stderr was: " << err;
    EXPECT_NE(err.find("LogConfigTest D"), std::string::npos) << "stderr was: " << err;
    EXPECT_EQ(err.find("verbose line"), std::string::npos) << "stderr was: " << err;
}

}  // namespace

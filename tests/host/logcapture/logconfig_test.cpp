// Checks what the host log setup writes to stderr: the lowest priority that gets through and the
// layout of a line. Both tests redirect stderr around a log call and then examine the text that
// arrived, so they depend on the logger writing to stderr synchronously.
#define LOG_TAG "LogConfigTest"
#include <android/log.h>
#include <gtest/gtest.h>
#include <utils/Log.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// This binary links host_logconfig, as the host programs do.
TEST(HostLogConfig, DebugLinesReachStderr) {
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEBUG);
    ::testing::internal::CaptureStderr();
    ALOGD("debug line %d", 3);
    // Verbose ranks just below debug, the minimum checked above, so this line must be dropped.
    __android_log_write(ANDROID_LOG_VERBOSE, LOG_TAG, "verbose line");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" D LogConfigTest: debug line 3\n"), std::string::npos)
            << "stderr was: " << err;
    EXPECT_EQ(err.find("verbose line"), std::string::npos) << "stderr was: " << err;
}

TEST(HostLogConfig, EachLineAsLogcatShowsIt) {
    struct Case {
        const char* name;
        const char* message;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
            {"plain", "samplerate locked: 48000", {"samplerate locked: 48000"}},
            {"ends with a newline", "samplerate locked: 48000\n", {"samplerate locked: 48000"}},
            {"two lines", "first\nsecond\n", {"first", "second"}},
            {"empty", "", {""}},
    };
    // MM-DD HH:MM:SS.mmm PID TID P TAG: text
    const std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ I TevCastReader: (.*))");
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        __android_log_write(ANDROID_LOG_INFO, "TevCastReader", c.message);
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::vector<std::string> got;
        size_t start = 0;
        // Cuts the output at each newline and leaves start just behind the last one found. For
        // "first\nsecond\n" the message text appears in two lines, each with a full prefix of its
        // own.
        for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
            std::smatch m;
            const std::string l = err.substr(start, end - start);
            ASSERT_TRUE(std::regex_match(l, m, line)) << "case " << c.name << ": " << l;
            got.push_back(m[1]);
        }
        // Any text after the last newline would leave start short of the end. An empty message
        // still gives one line, with nothing after the tag.
        EXPECT_EQ(start, err.size()) << "case " << c.name << ": ends with a newline";
        EXPECT_EQ(got, c.lines) << "case " << c.name << ": " << err;
    }
}

}  // namespace

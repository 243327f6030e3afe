// Checks that a LogCapture records the log lines written while it is alive, with their tag,
// priority and exact text. A test builds a capture, logs through the ALOG macros or the
// __android_log functions, then queries it with lines(), count(), countContaining() or waitFor().
// LOG_TAG has to be defined before utils/Log.h is included, because the macros take their tag from
// it and the queries look for that name. Captures may be nested, and other threads may log while
// one is being queried.
#define LOG_TAG "LogCaptureTest"
#include "testing/LogCapture.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <utils/Log.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "logcapture_lib.h"

namespace {

using quenvar::testing::LogCapture;
using quenvar::testing::LogLine;

// Turns its variadic arguments into a va_list, so that the test also covers lines that enter the
// log through __android_log_vprint.
int vprint_helper(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

TEST(LogCapture, RecordsTagPriorityAndText) {
    LogCapture capture;
    ALOGD("debug %d\n", 1);
    ALOGI("info %s", "two");
    ALOGE("TevCastRenderer::onOpenAudioSink failed\n");
    __android_log_write(ANDROID_LOG_WARN, "Other", "written");
    vprint_helper(ANDROID_LOG_INFO, "Other", "v%dp", 7);

    std::vector<LogLine> lines = capture.lines();
    // Stops the test on a wrong count, since the loop below indexes lines by the positions in
    // expected.
    ASSERT_EQ(lines.size(), 5u);
    struct Expected {
        int prio;
        std::string tag;
        std::string text;
    };
    const std::vector<Expected> expected{
            {ANDROID_LOG_DEBUG, "LogCaptureTest", "debug 1\n"},
            {ANDROID_LOG_INFO, "LogCaptureTest", "info two"},
            {ANDROID_LOG_ERROR, "LogCaptureTest", "TevCastRenderer::onOpenAudioSink failed\n"},
            {ANDROID_LOG_WARN, "Other", "written"},
            {ANDROID_LOG_INFO, "Other", "v7p"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].prio, expected[i].prio) << "line " << i;
        EXPECT_EQ(lines[i].tag, expected[i].tag) << "line " << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << "line " << i;
    }
}

TEST(LogCapture, CountMatchesExactTextAndPriority) {
    LogCapture capture;
    ALOGE("TevCastRenderer::onOpenAudioSink failed\n");
    ALOGE("TevCastRenderer::onOpenAudioSink failed\n");
    ALOGW("TevCastRenderer::onOpenAudioSink failed\n");
    // Same text and priority under another tag, which must not add to the counts for
    // LogCaptureTest.
    __android_log_print(ANDROID_LOG_ERROR, "Elsewhere",
                        "TevCastRenderer::onOpenAudioSink failed\n");

    const std::string text = "TevCastRenderer::onOpenAudioSink failed\n";
    // Without a priority argument the two errors and the warning all count: 2 + 1 = 3.
    EXPECT_EQ(capture.count("LogCaptureTest", text), 3u);
    EXPECT_EQ(capture.count("LogCaptureTest", text, ANDROID_LOG_ERROR), 2u);
    EXPECT_EQ(capture.count("LogCaptureTest", text, ANDROID_LOG_INFO), 0u);
    EXPECT_EQ(capture.count("LogCaptureTest", "TevCastRenderer::onOpenAudioSink failed"), 0u)
            << "text is matched exactly, newline included";
    EXPECT_EQ(capture.count("Elsewhere", text), 1u);
    EXPECT_EQ(capture.countContaining("LogCaptureTest", "onOpenAudioSink"), 3u);
    EXPECT_EQ(capture.countContaining("LogCaptureTest", "onOpenAudioSink", ANDROID_LOG_WARN), 1u);
    EXPECT_EQ(capture.countContaining("LogCaptureTest", "onCloseAudioSink"), 0u);
}

TEST(LogCapture, RecordsOnlyWhileAlive) {
    ALOGI("before");
    {
        LogCapture capture;
        ALOGI("during");
        // A line logged before the constructor ran is not picked up later.
        EXPECT_EQ(capture.count("LogCaptureTest", "before"), 0u);
        EXPECT_EQ(capture.count("LogCaptureTest", "during"), 1u);
        capture.clear();
        EXPECT_TRUE(capture.lines().empty());
        ALOGI("after clear");
        // clear() drops the stored lines but does not end the recording, so only the line after it
        // is left.
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    LogCapture later;
    EXPECT_TRUE(later.lines().empty());
}

TEST(LogCapture, SeveralCapturesEachRecord) {
    LogCapture outer;
    ALOGI("one");
    {
        LogCapture inner;
        // Both captures are alive here and both get this line. The outer one ends with 3 lines,
        // the inner one with 1, and destroying the inner one does not stop the outer.
        ALOGI("two");
        EXPECT_EQ(inner.lines().size(), 1u);
    }
    ALOGI("three");
    EXPECT_EQ(outer.lines().size(), 3u);
}

TEST(LogCapture, RecordsStaticAndSharedLibraries) {
    LogCapture capture;
    logcapture_lib_log(4);
    logcapture_shared_log(5);
    EXPECT_EQ(capture.count("LogCaptureLib", "logcapture_lib_log 4\n", ANDROID_LOG_WARN), 1u);
    EXPECT_EQ(capture.count("LogCaptureShared", "logcapture_shared_log 5\n", ANDROID_LOG_ERROR),
              1u);
}

TEST(LogCapture, LongLinesAreKeptWhole) {
    LogCapture capture;
    const std::string big(5000, 'q');
    // The bar after the 5000 letters marks the end, so a cut tail fails the comparison.
    ALOGI("%s|", big.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, big + "|");
}

TEST(LogCapture, LinesAreStillPrinted) {
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    ALOGW("printed %d", 42);
    // Ends the redirection of stderr, so it has to run before the checks, whose own output should
    // go to the real stream.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("printed 42"), std::string::npos) << "stderr was: " << err;
    EXPECT_NE(err.find("LogCaptureTest"), std::string::npos) << "stderr was: " << err;
    EXPECT_EQ(capture.count("LogCaptureTest", "printed 42"), 1u);
}

TEST(LogCapture, WaitForSeesALineFromAnotherThread) {
    LogCapture capture;
    // Nobody logs this text, so the call returns false once its 20 ms have passed.
    EXPECT_FALSE(capture.waitFor("LogCaptureTest", "never", std::chrono::milliseconds(20)));
    std::thread t([] {
        ALOGI("working");
        ALOGI("done\n");
    });
    // The 5000 ms are an upper limit for a slow machine. The earlier line "working" must not end
    // the wait.
    EXPECT_TRUE(capture.waitFor("LogCaptureTest", "done\n", std::chrono::milliseconds(5000)));
    t.join();
    EXPECT_FALSE(capture.waitFor("LogCaptureTest", "done", std::chrono::milliseconds(1)))
            << "exact text only";
}

TEST(LogCapture, ConcurrentWritersLoseNothing) {
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                __android_log_print(ANDROID_LOG_DEBUG, "Writer", "thread %d line %d", t, i);
            }
        });
    }
    // Readers run while the writers do.
    for (int i = 0; i < 50; ++i) (void)capture.countContaining("Writer", "line");
    // All writers must have finished before the exact totals are compared; the counts read during
    // the run are ignored because they can have any value up to 2000.
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.countContaining("Writer", "line"), static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        // The space after the number ends it, so that "thread 1 " could not also match a thread
        // 10.
        EXPECT_EQ(capture.countContaining("Writer", "thread " + std::to_string(t) + " "),
                  static_cast<size_t>(kLines))
                << "thread " << t;
        // Line numbers run from 0 to 499, so this is the last line of each thread and must be
        // there exactly once.
        EXPECT_EQ(capture.count("Writer", "thread " + std::to_string(t) + " line 499"), 1u);
    }
}

}  // namespace

#define LOG_TAG "logconfig"
#include <android/log.h>
#include <utils/Log.h>

namespace {

// Host liblog drops everything below info by default; the device's logcat shows debug lines.
struct ShowDebugLines {
    ShowDebugLines() { __android_log_set_minimum_priority(ANDROID_LOG_DEBUG); }
};

const ShowDebugLines kShowDebugLines;

}  // namespace

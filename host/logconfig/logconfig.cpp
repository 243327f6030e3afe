#define LOG_TAG "logconfig"
#include <android/log.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <utils/Log.h>

#include <string>

namespace {

char priorityLetter(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return '?';
    }
}

// Prints a line as logcat's default (threadtime) format shows it. The system's messages end with
// a newline, which logcat does not show as an empty line either; a message of several lines gets
// the prefix on each. One write per message, so threads do not interleave within it.
void logcatLogger(const struct __android_logger_data* data, const char* message) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm local {};
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%m-%d %H:%M:%S", &local);
    char prefix[160];
    snprintf(prefix, sizeof(prefix), "%s.%03ld %5d %5ld %c %-8s: ", stamp,
             static_cast<long>(tv.tv_usec / 1000), static_cast<int>(getpid()),
             static_cast<long>(syscall(SYS_gettid)), priorityLetter(data->priority),
             data->tag != nullptr ? data->tag : "");

    std::string out;
    const std::string text = message != nullptr ? message : "";
    size_t start = 0;
    do {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out += prefix;
        out.append(text, start, end - start);
        out += '\n';
        start = end + 1;
    } while (start < text.size());
    for (size_t done = 0; done < out.size();) {
        const ssize_t n = write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Host liblog drops everything below info by default; the device's logcat shows debug lines.
struct LogcatOnStderr {
    LogcatOnStderr() {
        __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
        __android_log_set_logger(logcatLogger);
    }
};

const LogcatOnStderr kLogcatOnStderr;

}  // namespace

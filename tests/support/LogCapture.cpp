#define LOG_TAG "LogCapture"
#include "testing/LogCapture.h"

#include <android/log.h>
#include <dlfcn.h>
#include <utils/Log.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "testing/timing.h"

// The definitions of __android_log_print, __android_log_write and __android_log_vprint below are
// linked into the test executable whenever it uses LogCapture, so they take precedence over
// liblog's: calls from the executable bind to them directly and calls from shared libraries find
// them first. Each records the line with every live capture and then hands it to liblog's own
// __android_log_write, found with dlsym(RTLD_NEXT), which prints it as usual.

namespace quenvar::testing {
namespace {

struct Registry {
    std::mutex lock;
    std::vector<LogCapture*> captures;
};

// Never destroyed: lines may still be logged by other threads while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

using WriteFn = int (*)(int, const char*, const char*);

WriteFn real_write() {
    static WriteFn fn = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "__android_log_write"));
    return fn;
}

// Set while liblog's own function runs on this thread, so that liblog calling back into an
// intercepted entry point does not record the same line twice.
thread_local bool tInLiblog = false;

int record_and_write(int prio, const char* tag, const char* text) {
    if (text == nullptr) text = "";
    if (tInLiblog) {
        WriteFn fn = real_write();
        return fn != nullptr ? fn(prio, tag, text) : 0;
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> l(r.lock);
        for (LogCapture* c : r.captures) c->record(prio, tag, text);
    }
    WriteFn fn = real_write();
    if (fn == nullptr) {
        // liblog is not loaded; still show the line.
        return fprintf(stderr, "%s %d %s\n", tag != nullptr ? tag : "", prio, text);
    }
    tInLiblog = true;
    int result = fn(prio, tag, text);
    tInLiblog = false;
    return result;
}

int format_and_write(int prio, const char* tag, const char* fmt, va_list ap) {
    if (fmt == nullptr) return record_and_write(prio, tag, "");
    va_list copy;
    va_copy(copy, ap);
    char small[1024];
    int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return record_and_write(prio, tag, "");
    if (static_cast<size_t>(n) < sizeof(small)) return record_and_write(prio, tag, small);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return record_and_write(prio, tag, big.c_str());
}

bool matches(const LogLine& l, const std::string& tag, int prio) {
    return l.tag == tag && (prio < 0 || l.prio == prio);
}

}  // namespace

LogCapture::LogCapture() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.captures.push_back(this);
}

LogCapture::~LogCapture() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
}

void LogCapture::record(int prio, const char* tag, const char* text) {
    {
        std::lock_guard<std::mutex> l(mLock);
        mLines.push_back(LogLine{prio, tag != nullptr ? tag : "", text != nullptr ? text : ""});
    }
    mChanged.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLines;
}

size_t LogCapture::count(const std::string& tag, const std::string& text, int prio) const {
    std::lock_guard<std::mutex> l(mLock);
    return std::count_if(mLines.begin(), mLines.end(), [&](const LogLine& line) {
        return matches(line, tag, prio) && line.text == text;
    });
}

size_t LogCapture::countContaining(const std::string& tag, const std::string& substring,
                                   int prio) const {
    std::lock_guard<std::mutex> l(mLock);
    return std::count_if(mLines.begin(), mLines.end(), [&](const LogLine& line) {
        return matches(line, tag, prio) && line.text.find(substring) != std::string::npos;
    });
}

bool LogCapture::waitFor(const std::string& tag, const std::string& text,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, scaled(timeout), [&] {
        return std::any_of(mLines.begin(), mLines.end(), [&](const LogLine& line) {
            return line.tag == tag && line.text == text;
        });
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> l(mLock);
    mLines.clear();
}

}  // namespace quenvar::testing

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    return quenvar::testing::record_and_write(prio, tag, text);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    return quenvar::testing::format_and_write(prio, tag, fmt, ap);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int result = quenvar::testing::format_and_write(prio, tag, fmt, ap);
    va_end(ap);
    return result;
}

}  // extern "C"

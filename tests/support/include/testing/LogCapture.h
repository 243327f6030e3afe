#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quenvar::testing {

struct LogLine {
    int prio;
    std::string tag;
    std::string text;
};

// While a LogCapture is alive, every __android_log_print / __android_log_write /
// __android_log_vprint in the process is recorded here (and still printed as usual).
// Several captures may be alive at once; each records every line. Thread-safe.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines() const;
    // Lines with this tag and exactly this text (prio -1: any priority).
    size_t count(const std::string& tag, const std::string& text, int prio = -1) const;
    // Lines with this tag whose text contains substring.
    size_t countContaining(const std::string& tag, const std::string& substring,
                           int prio = -1) const;
    // Waits until a line with this tag and exactly this text has been recorded (timeout scaled as
    // the other test waits are); true when it has.
    bool waitFor(const std::string& tag, const std::string& text,
                 std::chrono::milliseconds timeout) const;
    void clear();

    // Called by the log interceptor.
    void record(int prio, const char* tag, const char* text);

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

  private:
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<LogLine> mLines;
};

}  // namespace quenvar::testing

#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace quenvar::testing {

// Sanitizer runs slow everything down; they set QUENVAR_TIME_SCALE so waits stretch with them.
inline double timeScale() {
    const char* s = std::getenv("QUENVAR_TIME_SCALE");
    double v = s ? std::atof(s) : 1.0;
    return v >= 1.0 ? v : 1.0;
}

// Set by the sanitizer runs: real-time tests keep exercising their threads but skip assertions
// that only hold when the machine keeps up with the audio clock.
inline bool relaxedTiming() {
    const char* s = std::getenv("QUENVAR_RELAXED_TIMING");
    return s != nullptr && *s != '\0' && *s != '0';
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds ms) {
    return std::chrono::milliseconds(static_cast<long long>(ms.count() * timeScale()));
}

// Polls pred until it holds or the (scaled) timeout passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                      std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace quenvar::testing

#pragma once

// Stands in for the real TevCastManager in the service tests (linked instead of quenvar_cast):
// records the calls the service makes and can hold a call until the test lets it go.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cast/TevCastManager.h"

struct FakeManagerRecord {
    static FakeManagerRecord& get();

    void reset();
    void record(const std::string& event);
    std::vector<std::string> events() const;
    size_t count(const std::string& event) const;

    // While held, startCast and setSourceIn wait inside the manager.
    void hold();
    void release();
    void waitWhileHeld();

    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::atomic<int> sourceResult{0};
    std::atomic<int> lastSource{-100};
    std::atomic<int> boardSource{-1};
    std::atomic<uint32_t> missingStateFiles{0};
    android::TevCastPipelineView view;  // what pipelineView answers

  private:
    mutable std::mutex mLock;
    std::condition_variable mReleased;
    bool mHeld = false;
    std::vector<std::string> mEvents;
};

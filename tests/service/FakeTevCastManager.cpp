// Routes what a TevCastManager is asked to do into one process-wide record. startCast, stopCast
// and setSourceIn leave an enter and an exit event and keep a count of overlapping calls, while
// construction, destruction, init, start and stop leave one event. The getters answer from fields
// that a test fills in beforehand. The record outlives each manager, so events and answers from an
// earlier test stay until reset.
#define LOG_TAG "FakeTevCastManager"
#include "FakeTevCastManager.h"

#include <utils/Log.h>

#include "capture/TevCastReader.h"
#include "cast/TevCastManager.h"
#include "process/TevCastProcessor.h"
#include "render/TevCastRenderer.h"

FakeManagerRecord& FakeManagerRecord::get() {
    static FakeManagerRecord record;
    return record;
}

void FakeManagerRecord::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    mEvents.clear();
    mHeld = false;
    inside = 0;
    maxInside = 0;
    sourceResult = 0;
    // Stays at -100 until setSourceIn stores its argument.
    lastSource = -100;
    boardSource = -1;
    missingStateFiles = 0;
    view = android::TevCastPipelineView();
}

void FakeManagerRecord::record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mLock);
    mEvents.push_back(event);
}

std::vector<std::string> FakeManagerRecord::events() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEvents;
}

// Matches the whole string, so "startCast" does not count "startCast enter".
size_t FakeManagerRecord::count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mLock);
    size_t n = 0;
    for (const auto& e : mEvents) n += e == event ? 1 : 0;
    return n;
}

void FakeManagerRecord::hold() {
    std::lock_guard<std::mutex> lock(mLock);
    mHeld = true;
}

void FakeManagerRecord::release() {
    std::lock_guard<std::mutex> lock(mLock);
    mHeld = false;
    mReleased.notify_all();
}

void FakeManagerRecord::waitWhileHeld() {
    std::unique_lock<std::mutex> lock(mLock);
    // The wait gives up mLock while it sleeps, so record and release can still run. It returns at
    // once when nothing is held.
    mReleased.wait(lock, [this] { return !mHeld; });
}

namespace {

// Counts the calls that are inside the manager at once.
struct Inside {
    explicit Inside(const std::string& what) : mWhat(what) {
        FakeManagerRecord& r = FakeManagerRecord::get();
        r.record(mWhat + " enter");
        const int now = ++r.inside;
        int seen = r.maxInside.load();
        // Raises the maximum without a lock. With now = 2 and seen = 1 the exchange stores 2; if
        // another thread got there first, seen is reloaded and the loop ends once it is at least
        // now.
        while (now > seen && !r.maxInside.compare_exchange_weak(seen, now)) {
        }
    }
    ~Inside() {
        FakeManagerRecord& r = FakeManagerRecord::get();
        // Lowered before the exit event, so whoever sees that event finds this call no longer
        // counted.
        --r.inside;
        r.record(mWhat + " exit");
    }
    std::string mWhat;
};

}  // namespace

namespace android {

TevCastManager::TevCastManager()
    : mStarted(false),
      mCasting(false),
      mInputQueue(nullptr),
      mOutputQueue(nullptr),
      mSourceInFd(-1),
      mPlaybackFd(-1) {
    FakeManagerRecord::get().record("construct");
}

TevCastManager::~TevCastManager() {
    FakeManagerRecord::get().record("destroy");
}

void TevCastManager::init() {
    FakeManagerRecord::get().record("init");
}
void TevCastManager::start() {
    FakeManagerRecord::get().record("start");
}
void TevCastManager::stop() {
    FakeManagerRecord::get().record("stop");
}

void TevCastManager::startCast() {
    Inside in("startCast");
    FakeManagerRecord::get().waitWhileHeld();
}

void TevCastManager::stopCast() {
    Inside in("stopCast");
}

int TevCastManager::setSourceIn(int sourceIn) {
    Inside in("setSourceIn");
    FakeManagerRecord& r = FakeManagerRecord::get();
    // Stored before the wait, so a test can read it during a hold; sourceResult is read afterwards
    // and may be set meanwhile.
    r.lastSource = sourceIn;
    r.waitWhileHeld();
    return r.sourceResult;
}

TevCastPipelineView TevCastManager::pipelineView() const {
    return FakeManagerRecord::get().view;
}

uint32_t TevCastManager::missingStateFiles() const {
    return FakeManagerRecord::get().missingStateFiles;
}

int TevCastManager::boardSourceIn() const {
    return FakeManagerRecord::get().boardSource;
}

void TevCastManager::onMessageReceived(const sp<AMessage>& /*msg*/) {}

}  // namespace android

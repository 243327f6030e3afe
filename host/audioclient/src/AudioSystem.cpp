#define LOG_TAG "AudioSystem"
#include <media/AudioSystem.h>
#include <media/host_test.h>
#include <utils/Log.h>

#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "Recorder.h"

namespace android {

namespace {

constexpr size_t kKeptConstructions = 64;
// A renderer writes about a hundred times a second for as long as it plays: the record keeps the
// latest calls and counts all of them, so it stays the same size however long a cast runs.
constexpr size_t kKeptCalls = 4096;
// Every restart of a stream makes a new track and a new session: their own counts are kept for
// the latest ones only, while the totals per kind and every unbalanced session stay exact.
constexpr int kKeptTracks = 64;
constexpr size_t kKeptBalancedSessions = 64;

struct Registry {
    std::mutex lock;
    // The audio server starts every use's counter at AUDIO_UNIQUE_ID_USE_MAX; 0 stays reserved.
    int nextUniqueId[AUDIO_UNIQUE_ID_USE_MAX];
    int nextTrackId = 1;
    std::deque<host_test::TrackArgs> constructions;
    std::deque<host_test::Call> calls;
    std::map<host_test::CallKind, size_t> kindCounts;
    std::map<std::pair<int, host_test::CallKind>, size_t> trackCounts;  // by track, then kind
    std::map<int, host_test::SessionCount> sessions;
    std::deque<int> balancedSessions;  // oldest first; some may have become unbalanced again

    void addCall(const host_test::Call& call) {
        calls.push_back(call);
        while (calls.size() > kKeptCalls) calls.pop_front();
        kindCounts[call.kind]++;
        if (call.track <= 0 || call.track >= nextTrackId - kKeptTracks) {
            trackCounts[{call.track, call.kind}]++;
        }
    }

    // Forgets the own counts of the track that fell out of the window when one more was made;
    // 0 (AudioSystem's own calls) is kept.
    void trackMade() {
        const int oldest = nextTrackId - kKeptTracks;
        for (auto it = trackCounts.begin(); it != trackCounts.end() && it->first.first < oldest;) {
            it = it->first.first <= 0 ? std::next(it) : trackCounts.erase(it);
        }
    }

    void sessionChanged(int session, const host_test::SessionCount& count) {
        if (count.acquired != count.released) return;
        balancedSessions.push_back(session);
        while (balancedSessions.size() > kKeptBalancedSessions) {
            auto it = sessions.find(balancedSessions.front());
            balancedSessions.pop_front();
            if (it != sessions.end() && it->second.acquired == it->second.released) {
                sessions.erase(it);
            }
        }
    }

    Registry() { resetIds(); }
    void resetIds() {
        for (int& id : nextUniqueId) id = AUDIO_UNIQUE_ID_USE_MAX;
    }
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: tracks may outlive static teardown
    return *r;
}

}  // namespace

namespace host_audio {

void recordCall(const host_test::Call& call) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.addCall(call);
}

void recordConstruction(const host_test::TrackArgs& args) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.constructions.push_back(args);
    while (r.constructions.size() > kKeptConstructions) r.constructions.pop_front();
}

int nextTrackId() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    int id = r.nextTrackId++;
    r.trackMade();
    return id;
}

}  // namespace host_audio

audio_unique_id_t AudioSystem::newAudioUniqueId(audio_unique_id_use_t use) {
    if (static_cast<unsigned>(use) >= static_cast<unsigned>(AUDIO_UNIQUE_ID_USE_MAX)) {
        ALOGE("newAudioUniqueId invalid use %d", use);
        return AUDIO_UNIQUE_ID_ALLOCATE;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    int base = r.nextUniqueId[use];
    r.nextUniqueId[use] += AUDIO_UNIQUE_ID_USE_MAX;
    audio_unique_id_t id = base | use;
    host_test::Call call{host_test::CallKind::kNewUniqueId};
    call.session = id;
    call.bytes = static_cast<size_t>(use);
    r.addCall(call);
    return id;
}

void AudioSystem::acquireAudioSessionId(audio_session_t audioSession, pid_t pid, uid_t uid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    host_test::SessionCount& count = r.sessions[audioSession];
    count.acquired++;
    r.sessionChanged(audioSession, count);
    host_test::Call call{host_test::CallKind::kAcquireSession};
    call.session = audioSession;
    call.pid = pid;
    call.uid = uid;
    r.addCall(call);
}

void AudioSystem::releaseAudioSessionId(audio_session_t audioSession, pid_t pid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    host_test::SessionCount& count = r.sessions[audioSession];
    count.released++;
    if (count.released > count.acquired) {
        ALOGW("releaseAudioSessionId: session %d released more often than acquired", audioSession);
    }
    r.sessionChanged(audioSession, count);
    host_test::Call call{host_test::CallKind::kReleaseSession};
    call.session = audioSession;
    call.pid = pid;
    r.addCall(call);
}

namespace host_test {

std::vector<TrackArgs> constructedTracks() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    return std::vector<TrackArgs>(r.constructions.begin(), r.constructions.end());
}

std::vector<Call> calls() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    return std::vector<Call>(r.calls.begin(), r.calls.end());
}

size_t countCalls(CallKind kind, int track) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    if (track < 0) {
        auto it = r.kindCounts.find(kind);
        return it == r.kindCounts.end() ? 0 : it->second;
    }
    auto it = r.trackCounts.find({track, kind});
    return it == r.trackCounts.end() ? 0 : it->second;
}

SessionCount sessionCount(audio_session_t session) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    auto it = r.sessions.find(session);
    return it == r.sessions.end() ? SessionCount{} : it->second;
}

std::map<int, SessionCount> sessionCounts() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    return r.sessions;
}

std::vector<int> unbalancedSessions() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    std::vector<int> out;
    for (const auto& [session, count] : r.sessions) {
        if (count.acquired != count.released) out.push_back(session);
    }
    return out;
}

void reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.lock);
    r.resetIds();
    r.nextTrackId = 1;
    r.constructions.clear();
    r.calls.clear();
    r.kindCounts.clear();
    r.trackCounts.clear();
    r.sessions.clear();
    r.balancedSessions.clear();
}

}  // namespace host_test

}  // namespace android

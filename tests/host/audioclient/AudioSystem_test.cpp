#include <gtest/gtest.h>
#include <media/AudioSystem.h>
#include <media/host_test.h>

#include <algorithm>

using android::AudioSystem;
namespace host_test = android::host_test;

class AudioSystemTest : public ::testing::Test {
  protected:
    void SetUp() override { host_test::reset(); }
    void TearDown() override { host_test::reset(); }
};

// An id is a multiple of 8 plus the use, which is 1 for sessions: 8 + 1 = 9, then 17 and 25.
TEST_F(AudioSystemTest, SessionIdsStepByEightFromNine) {
    EXPECT_EQ(9, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    EXPECT_EQ(17, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    EXPECT_EQ(25, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    EXPECT_EQ(3u, host_test::countCalls(host_test::CallKind::kNewUniqueId));
}

TEST_F(AudioSystemTest, EachUseHasItsOwnCounterAndCarriesItInTheLowBits) {
    struct Case {
        const char* name;
        audio_unique_id_use_t use;
        int first;
        int second;
    };
    // The remainder modulo 8 names the use: 11 is 8 + 3 for effects, 13 is 8 + 5 for outputs, 15
    // is 8 + 7 for clients. Each second id is 8 higher.
    const std::vector<Case> cases{
            {"unspecified", AUDIO_UNIQUE_ID_USE_UNSPECIFIED, 8, 16},
            {"effect", AUDIO_UNIQUE_ID_USE_EFFECT, 11, 19},
            {"output", AUDIO_UNIQUE_ID_USE_OUTPUT, 13, 21},
            {"client", AUDIO_UNIQUE_ID_USE_CLIENT, 15, 23},
    };
    // Takes one session id first, so that the 17 at the end shows that the loop left this counter
    // alone.
    EXPECT_EQ(9, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    for (auto& c : cases) {
        EXPECT_EQ(c.first, AudioSystem::newAudioUniqueId(c.use)) << "case " << c.name;
        EXPECT_EQ(c.second, AudioSystem::newAudioUniqueId(c.use)) << "case " << c.name;
    }
    // The other uses did not advance the session counter.
    EXPECT_EQ(17, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
}

TEST_F(AudioSystemTest, InvalidUseGetsNoId) {
    // Both sides of the valid range are refused: MAX itself and a negative value.
    EXPECT_EQ(AUDIO_UNIQUE_ID_ALLOCATE, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_MAX));
    EXPECT_EQ(AUDIO_UNIQUE_ID_ALLOCATE,
              AudioSystem::newAudioUniqueId(static_cast<audio_unique_id_use_t>(-1)));
    // A refused request uses up no id.
    EXPECT_EQ(9, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
}

TEST_F(AudioSystemTest, AcquireAndReleaseAreCountedPerSession) {
    // The ids are written by hand instead of requested, so the call record below holds nothing but
    // these four calls.
    auto a = static_cast<audio_session_t>(9);
    auto b = static_cast<audio_session_t>(17);
    AudioSystem::acquireAudioSessionId(a, -1, -1);
    AudioSystem::acquireAudioSessionId(a, 123, 456);
    AudioSystem::acquireAudioSessionId(b, -1, -1);
    AudioSystem::releaseAudioSessionId(a, -1);

    EXPECT_EQ(2, host_test::sessionCount(a).acquired);
    EXPECT_EQ(1, host_test::sessionCount(a).released);
    EXPECT_EQ(1, host_test::sessionCount(b).acquired);
    EXPECT_EQ(0, host_test::sessionCount(b).released);
    // Asking about a session that was never seen gives zero counts.
    EXPECT_EQ(0, host_test::sessionCount(static_cast<audio_session_t>(25)).acquired);

    auto calls = host_test::calls();
    // Fatal, because the lines below index into the record. Calls stand in the order made: 1 is
    // the second acquire, with its pid and uid, and 3 is the release.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(host_test::CallKind::kAcquireSession, calls[1].kind);
    EXPECT_EQ(9, calls[1].session);
    EXPECT_EQ(123, calls[1].pid);
    EXPECT_EQ(456u, calls[1].uid);
    EXPECT_EQ(host_test::CallKind::kReleaseSession, calls[3].kind);
    EXPECT_EQ(-1, calls[3].pid);
}

TEST_F(AudioSystemTest, LeakedAndDoublyReleasedSessionsAreVisible) {
    auto leaked = static_cast<audio_session_t>(9);
    auto balanced = static_cast<audio_session_t>(17);
    auto doubled = static_cast<audio_session_t>(25);
    // Acquired and released end up as 1 and 0 for leaked, 1 and 1 for balanced, 1 and 2 for
    // doubled. Unequal counts in either direction make a session unbalanced.
    AudioSystem::acquireAudioSessionId(leaked, -1, -1);
    AudioSystem::acquireAudioSessionId(balanced, -1, -1);
    AudioSystem::releaseAudioSessionId(balanced, -1);
    AudioSystem::acquireAudioSessionId(doubled, -1, -1);
    AudioSystem::releaseAudioSessionId(doubled, -1);
    AudioSystem::releaseAudioSessionId(doubled, -1);

    auto unbalanced = host_test::unbalancedSessions();
    EXPECT_EQ((std::vector<int>{9, 25}), unbalanced);
    EXPECT_EQ(2, host_test::sessionCount(doubled).released);
}

TEST_F(AudioSystemTest, ManySessionsKeepTheUnbalancedOnesAndOnlyTheLatestBalancedOnes) {
    // A service that restarts its stream for hours makes a new session each time.
    auto leaked = static_cast<audio_session_t>(
            AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    // Never released, and older than the 1000 balanced sessions that follow, so it would be the
    // first to go if entries were dropped by age alone.
    AudioSystem::acquireAudioSessionId(leaked, -1, -1);
    audio_session_t last{};
    for (int i = 0; i < 1000; ++i) {
        last = static_cast<audio_session_t>(
                AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
        AudioSystem::acquireAudioSessionId(last, -1, -1);
        AudioSystem::releaseAudioSessionId(last, -1);
    }
    // The leaked session plus at most 64 balanced ones.
    EXPECT_LE(host_test::sessionCounts().size(), 65u);
    EXPECT_EQ((std::vector<int>{leaked}), host_test::unbalancedSessions());
    EXPECT_EQ(1, host_test::sessionCount(leaked).acquired);
    EXPECT_EQ(1, host_test::sessionCount(last).released);
    // The total of calls isn't reduced when balanced sessions are dropped from the counts.
    EXPECT_EQ(1000u, host_test::countCalls(host_test::CallKind::kReleaseSession));
}

TEST_F(AudioSystemTest, ResetForgetsRecordsAndRestartsIds) {
    AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION);
    AudioSystem::acquireAudioSessionId(static_cast<audio_session_t>(9), -1, -1);
    // Clears calls and session counts and puts the id counter back, which is why the next id is 9
    // again and not 17.
    host_test::reset();
    EXPECT_TRUE(host_test::calls().empty());
    EXPECT_TRUE(host_test::sessionCounts().empty());
    EXPECT_EQ(9, AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
}

// A long cast records calls for hours: the record keeps the latest ones and counts them all.
TEST_F(AudioSystemTest, CallRecordKeepsTheLatestCallsAndCountsAll) {
    const int n = 10000;
    int last = 0;
    // last ends up as the id from the final call, to be compared with the newest record.
    for (int i = 0; i < n; ++i) last = AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_CLIENT);
    auto calls = host_test::calls();
    // Of the 10000 calls only 4096 remain in the record, while countCalls still reports all of
    // them.
    EXPECT_EQ(4096u, calls.size());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(last, calls.back().session) << "the newest call is kept";
    EXPECT_EQ(static_cast<size_t>(n), host_test::countCalls(host_test::CallKind::kNewUniqueId));
    host_test::reset();
    // The running total is kept apart from the record, so its reset is checked as well.
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kNewUniqueId));
}

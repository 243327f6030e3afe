/*
 * Checks AudioTrack against FakeAudioOut, an output whose speed, answers and failures the tests
 * control, and against the calls, sessions and constructor arguments that host_test records.
 * Building a track opens its stream, start() lets the output play, and write() sends whole frames
 * and returns either at once or after the output's answer, depending on the room known to be in
 * the buffer. Tests of blocking set the speed to 0, fill the buffer, run one more write on another
 * thread and wait until the output holds it before they act. The record in host_test is global, so
 * it is reset around the tests that count in it.
 */
#include <gtest/gtest.h>
#include <media/AudioSystem.h>
#include <media/AudioTrack.h>
#include <media/host_test.h>
#include <testing/FakeAudioOut.h>
#include <testing/LogCapture.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>
#include <unistd.h>

#include <future>
#include <numeric>

using android::AudioSystem;
using android::AudioTrack;
using android::sp;
using quenvar::testing::FakeAudioOut;
using quenvar::testing::TempRoot;
using quenvar::testing::waitUntil;
namespace host_test = android::host_test;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFrameBytes = 8;  // stereo, four-byte samples
// 7680 bytes, the whole buffer of a default track, or 20 ms at 48000 Hz. Writing this much at
// speed 0 leaves no room.
constexpr size_t kBufferBytes = 960 * kFrameBytes;

// Constructor arguments whose defaults give a stream the fake output accepts. A test changes just
// the fields it is about, so a failure points at those.
struct TrackSpec {
    audio_stream_type_t stream = AUDIO_STREAM_MUSIC;
    uint32_t rate = 48000;
    audio_format_t format = AUDIO_FORMAT_PCM_8_24_BIT;
    audio_channel_mask_t mask = AUDIO_CHANNEL_OUT_STEREO;
    size_t frameCount = 960;
    audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_DIRECT;
    AudioTrack::callback_t cbf = nullptr;
    audio_session_t session = AUDIO_SESSION_ALLOCATE;
    AudioTrack::transfer_type transfer = AudioTrack::TRANSFER_DEFAULT;
};

// The stream is opened inside the constructor, so refusals and speeds that should affect the open
// must be set on the output before this call. The arguments not in the spec are fixed; the invalid
// uid and the pid of -1 stand for the caller's own, which the session test relies on.
sp<AudioTrack> makeTrack(const TrackSpec& s = TrackSpec()) {
    return new AudioTrack(s.stream, s.rate, s.format, s.mask, s.frameCount, s.flags, s.cbf, nullptr,
                          0, s.session, s.transfer, nullptr, AUDIO_UID_INVALID, -1, nullptr, false,
                          1.0f, AUDIO_PORT_HANDLE_NONE, "test.package");
}

// Each step of i adds 7, which alone would repeat every 256 bytes; the shifted term adds one more
// per block of 256, so blocks within a buffer differ. With seed 1, byte 0 is 1, byte 1 is 8 and
// byte 256 is 2. Data that is lost, repeated or out of order therefore fails a comparison.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed = 1) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Serves by being non-null and having an address to compare; a track given it refuses write().
void ignoreCallback(int, void*, void*) {}

}  // namespace

class AudioTrackTest : public ::testing::Test {
  protected:
    // The reset comes before any track is made, so that tracks number from 1 and new session ids
    // start at 9, values the tests spell out. A failed assertion here makes gtest skip the test
    // body.
    void SetUp() override {
        host_test::reset();
        ASSERT_TRUE(mRoot.ok());
        ASSERT_TRUE(mOut.start(mRoot.path()));
    }
    void TearDown() override {
        mOut.stop();
        host_test::reset();
    }

    // Declared before the output so that it is destroyed after it: the output is started on this
    // directory's path.
    TempRoot mRoot;
    FakeAudioOut mOut;
};

// Uses no fixture, so no output is running when the track is built. The track must still be safe
// to call: its methods answer NO_INIT, and its destructor must not release a session it did not
// acquire.
TEST(AudioTrackNoOutput, AbsentOutputGivesNoInitAndHoldsNoSession) {
    host_test::reset();
    TempRoot root;
    ASSERT_TRUE(root.ok());
    {
        // The inner scope destroys the track before the counts are read, so a release made by the
        // destructor would be seen.
        sp<AudioTrack> track = makeTrack();
        EXPECT_EQ(android::NO_INIT, track->initCheck());
        EXPECT_TRUE(track->stopped());
        uint8_t frame[kFrameBytes] = {};
        EXPECT_EQ(android::NO_INIT, track->write(frame, sizeof(frame)));
        EXPECT_EQ(android::NO_INIT, track->start());
    }
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kAcquireSession));
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kReleaseSession));
    // Construction is recorded even though the open failed, so callers' arguments can be examined
    // without a working output.
    EXPECT_EQ(1u, host_test::constructedTracks().size());
    host_test::reset();
}

// Neither constructor is given a stream to open, so there is nothing that could have initialised
// the track.
TEST(AudioTrackNoOutput, DefaultConstructedTrackIsNotInitialised) {
    sp<AudioTrack> track = new AudioTrack();
    EXPECT_EQ(android::NO_INIT, track->initCheck());
    sp<AudioTrack> named = new AudioTrack(std::string("pkg"));
    EXPECT_EQ(android::NO_INIT, named->initCheck());
}

TEST_F(AudioTrackTest, RefusedStreamGivesNoInitOrNoMemoryWhenNoOutputCanPlayIt) {
    // ENOMEM: no output for the stream, where the platform's track creation gives NO_MEMORY.
    const std::vector<std::pair<int, android::status_t>> cases{
            {EBUSY, android::NO_INIT},
            {EINVAL, android::NO_INIT},
            {ENOMEM, android::NO_MEMORY},
    };
    for (const auto& [error, status] : cases) {
        // One refusal is armed per track, and the track built next uses it up.
        mOut.refuseNextOpens(1, error, "refused");
        sp<AudioTrack> refused = makeTrack();
        EXPECT_EQ(status, refused->initCheck()) << "errno " << error;
        // The reason for the failed open shows in initCheck() alone: write() says NO_INIT for the
        // ENOMEM case as well.
        EXPECT_EQ(android::NO_INIT, refused->write("12345678", 8)) << "errno " << error;
    }
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kAcquireSession));
    // Clears the recorded calls so that the session count below starts from zero. The output keeps
    // its own list of opens, which this does not touch.
    host_test::reset();

    mOut.refuseNextOpens(1, EBUSY, "busy");
    sp<AudioTrack> refused = makeTrack();
    EXPECT_EQ(android::NO_INIT, refused->initCheck());
    sp<AudioTrack> accepted = makeTrack();
    EXPECT_EQ(android::NO_ERROR, accepted->initCheck());
    // Refused opens are listed too: three from the loop, the busy one and the accepted one.
    EXPECT_EQ(5u, mOut.opens().size());
    // Only the accepted track acquired its session.
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kAcquireSession));
}

// Starts each case from a spec that would open and spoils one field, so BAD_VALUE can come from
// that field alone. The output's list of opens must stay empty, which shows that the arguments are
// checked before anything is sent.
TEST_F(AudioTrackTest, InvalidStreamsAreRefusedBeforeReachingTheOutput) {
    struct Case {
        const char* name;
        TrackSpec params;
    };
    std::vector<Case> cases;
    // Takes any callable that edits a spec; the spec is local to the call, so no change carries
    // over to the next case.
    auto add = [&](const char* name, auto change) {
        TrackSpec s;
        change(s);
        cases.push_back({name, s});
    };
    add("invalid mask", [](TrackSpec& s) { s.mask = AUDIO_CHANNEL_INVALID; });
    add("no channels", [](TrackSpec& s) { s.mask = AUDIO_CHANNEL_NONE; });
    add("input mask bit", [](TrackSpec& s) { s.mask = 0x40000u; });
    add("invalid PCM format", [](TrackSpec& s) { s.format = static_cast<audio_format_t>(7); });
    add("invalid format", [](TrackSpec& s) { s.format = AUDIO_FORMAT_INVALID; });
    // This is the count of public stream types, one past the last of them.
    add("non-public stream", [](TrackSpec& s) { s.stream = AUDIO_STREAM_PUBLIC_CNT; });
    add("direct at rate 0", [](TrackSpec& s) { s.rate = 0; });
    // The session ids used in these tests, 9, 17 and 41, leave 1 when divided by 8; 10 leaves 2.
    add("not a session id", [](TrackSpec& s) { s.session = static_cast<audio_session_t>(10); });
    add("callback transfer without callback",
        [](TrackSpec& s) { s.transfer = AudioTrack::TRANSFER_CALLBACK; });
    add("shared transfer without buffer",
        [](TrackSpec& s) { s.transfer = AudioTrack::TRANSFER_SHARED; });
    for (auto& c : cases) {
        sp<AudioTrack> track = makeTrack(c.params);
        EXPECT_EQ(android::BAD_VALUE, track->initCheck()) << "case " << c.name;
    }
    EXPECT_TRUE(mOut.opens().empty());
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kAcquireSession));
}

TEST_F(AudioTrackTest, OpenCarriesTheStreamToTheOutput) {
    TrackSpec params;
    // Rate, frame count and session all differ from the defaults, so a value that was fixed
    // instead of passed on would show.
    params.rate = 44100;
    params.frameCount = 882;
    // This is the first id made since the reset in SetUp(), so it is 9. The checks below use the
    // number itself, so another id requested before this one would break them.
    params.session = static_cast<audio_session_t>(
            AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    sp<AudioTrack> track = makeTrack(params);
    ASSERT_EQ(android::NO_ERROR, track->initCheck());

    auto opens = mOut.opens();
    ASSERT_EQ(1u, opens.size());
    EXPECT_EQ(static_cast<uint32_t>(hwproto::kAudioTrack), opens[0].kind);
    EXPECT_EQ(2u, opens[0].channels);
    EXPECT_EQ(44100u, opens[0].rate);
    EXPECT_EQ(AUDIO_FORMAT_PCM_8_24_BIT, static_cast<audio_format_t>(opens[0].format));
    EXPECT_EQ(882u, opens[0].periodSize);
    EXPECT_EQ(static_cast<uint32_t>(AUDIO_CHANNEL_OUT_STEREO), opens[0].channelMask);
    EXPECT_EQ(static_cast<uint32_t>(AUDIO_OUTPUT_FLAG_DIRECT), opens[0].flags);
    EXPECT_EQ(9, opens[0].session);

    EXPECT_EQ(8u, track->frameSize());
    EXPECT_EQ(882u, track->frameCount());
    EXPECT_EQ(AUDIO_FORMAT_PCM_8_24_BIT, track->format());
    EXPECT_EQ(44100u, track->getSampleRate());
    EXPECT_EQ(9, track->getSessionId());
    EXPECT_TRUE(track->stopped());
}

// The frame size is bytes per sample times channels: packed 24-bit in 5.1 is 3 * 6 = 18, and
// 16-bit in four channels is 2 * 4 = 8. The default format must be resolved to a real one before
// this is computed.
TEST_F(AudioTrackTest, FrameSizeFollowsFormatAndChannels) {
    struct Case {
        const char* name;
        audio_format_t format;
        audio_channel_mask_t mask;
        size_t frameSize;
    };
    const std::vector<Case> cases{
            {"16-bit mono", AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_MONO, 2},
            {"8.24 stereo", AUDIO_FORMAT_PCM_8_24_BIT, AUDIO_CHANNEL_OUT_STEREO, 8},
            {"packed 24 5.1", AUDIO_FORMAT_PCM_24_BIT_PACKED, AUDIO_CHANNEL_OUT_5POINT1, 18},
            {"default format is 16-bit", AUDIO_FORMAT_DEFAULT, AUDIO_CHANNEL_OUT_QUAD, 8},
    };
    for (auto& c : cases) {
        TrackSpec params;
        params.format = c.format;
        params.mask = c.mask;
        sp<AudioTrack> track = makeTrack(params);
        ASSERT_EQ(android::NO_ERROR, track->initCheck()) << "case " << c.name;
        EXPECT_EQ(c.frameSize, track->frameSize()) << "case " << c.name;
    }
}

// Gives each argument a recognisable value, so that two arguments swapped on the way to the record
// would be noticed. Pointers are compared by address, which is why the attributes and the offload
// info can stay zeroed.
TEST_F(AudioTrackTest, RecordsEveryConstructorArgument) {
    audio_attributes_t attributes{};
    audio_offload_info_t offload{};
    int user = 0;
    sp<AudioTrack> track = new AudioTrack(
            AUDIO_STREAM_ALARM, 96000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_QUAD, 1234,
            AUDIO_OUTPUT_FLAG_FAST, ignoreCallback, &user, 77, static_cast<audio_session_t>(41),
            AudioTrack::TRANSFER_SYNC_NOTIF_CALLBACK, &offload, 1001, 2002, &attributes, true, 2.5f,
            5, "com.example.pkg");
    auto tracks = host_test::constructedTracks();
    ASSERT_EQ(1u, tracks.size());
    const host_test::TrackArgs& a = tracks[0];
    // Tracks are numbered from 1 in order of construction since the last reset; countCalls() takes
    // the same number.
    EXPECT_EQ(1, a.track);
    EXPECT_EQ(AUDIO_STREAM_ALARM, a.streamType);
    EXPECT_EQ(96000u, a.sampleRate);
    EXPECT_EQ(AUDIO_FORMAT_PCM_16_BIT, a.format);
    EXPECT_EQ(static_cast<audio_channel_mask_t>(AUDIO_CHANNEL_OUT_QUAD), a.channelMask);
    EXPECT_EQ(1234u, a.frameCount);
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_FAST, a.flags);
    EXPECT_EQ(&ignoreCallback, a.cbf);
    EXPECT_EQ(&user, a.user);
    EXPECT_EQ(77, a.notificationFrames);
    EXPECT_EQ(41, a.sessionId);
    EXPECT_EQ(AudioTrack::TRANSFER_SYNC_NOTIF_CALLBACK, a.transferType);
    EXPECT_EQ(&offload, a.offloadInfo);
    EXPECT_EQ(1001u, a.uid);
    EXPECT_EQ(2002, a.pid);
    EXPECT_EQ(&attributes, a.attributes);
    EXPECT_TRUE(a.doNotReconnect);
    EXPECT_FLOAT_EQ(2.5f, a.maxRequiredSpeed);
    EXPECT_EQ(5, a.selectedDeviceId);
    EXPECT_EQ("com.example.pkg", a.opPackageName);
}

// Follows one session through a track's life: it is acquired during construction and released when
// the last reference goes, once each. The session comes from the test instead of being allocated,
// so its counts can be looked up by id.
TEST_F(AudioTrackTest, TrackBalancesItsOwnSessionAcquire) {
    auto session = static_cast<audio_session_t>(
            AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    TrackSpec params;
    params.session = session;
    sp<AudioTrack> track = makeTrack(params);
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    EXPECT_EQ(1, host_test::sessionCount(session).acquired);
    EXPECT_EQ(0, host_test::sessionCount(session).released);
    // Drops the sole reference, so the destructor runs here and the release can be checked on the
    // next line.
    track.clear();
    EXPECT_EQ(1, host_test::sessionCount(session).released);

    auto calls = host_test::calls();
    // Other calls, such as the destruction, are recorded as well. Filtering keeps the order, so
    // entry 0 is the acquire and entry 1 the release.
    std::vector<host_test::Call> sessionCalls;
    for (auto& c : calls) {
        if (c.kind == host_test::CallKind::kAcquireSession ||
            c.kind == host_test::CallKind::kReleaseSession) {
            sessionCalls.push_back(c);
        }
    }
    ASSERT_EQ(2u, sessionCalls.size());
    // A pid or uid of -1 means the caller's own.
    EXPECT_EQ(getpid(), sessionCalls[0].pid);
    EXPECT_EQ(getuid(), sessionCalls[0].uid);
    EXPECT_EQ(getpid(), sessionCalls[1].pid);
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
}

// Both tracks stay alive and each gets its own id. Ids advance in steps of 8 from 9, so the second
// is 17.
TEST_F(AudioTrackTest, AllocatesASessionWhenAskedTo) {
    sp<AudioTrack> first = makeTrack();
    sp<AudioTrack> second = makeTrack();
    ASSERT_EQ(android::NO_ERROR, first->initCheck());
    ASSERT_EQ(android::NO_ERROR, second->initCheck());
    EXPECT_EQ(9, first->getSessionId());
    EXPECT_EQ(17, second->getSessionId());
}

TEST_F(AudioTrackTest, WritesWholeFramesOnly) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    // 480 whole frames and 3 bytes over: the tail is neither sent nor counted, and the caller has
    // to offer it again.
    auto data = pattern(3843);
    EXPECT_EQ(3840, track->write(data.data(), data.size()));
    EXPECT_EQ(0, track->write(data.data(), kFrameBytes - 1));
    EXPECT_EQ(0, track->write(data.data(), 0));
    auto got = mOut.received();
    ASSERT_EQ(3840u, got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    // Writes with no whole frame never reach the output.
    EXPECT_EQ(1u, mOut.countEvents(hwproto::kWrite));
}

TEST_F(AudioTrackTest, WriteArgumentErrors) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    uint8_t frame[kFrameBytes] = {};
    EXPECT_EQ(android::BAD_VALUE, track->write(nullptr, kFrameBytes));
    // As an unsigned size this is huge, yet a multiple of the frame size, so it is not turned down
    // for being a partial frame. Its signed value is negative and could not be told from an error
    // code if it were returned as a count.
    EXPECT_EQ(android::BAD_VALUE, track->write(frame, static_cast<size_t>(-8)));

    TrackSpec callbackSpec;
    // With the transfer type left at its default, a callback means that the track asks for its
    // data, so write() is an invalid operation even with good arguments.
    callbackSpec.cbf = ignoreCallback;
    sp<AudioTrack> callbackTrack = makeTrack(callbackSpec);
    ASSERT_EQ(android::NO_ERROR, callbackTrack->initCheck());
    EXPECT_EQ(android::INVALID_OPERATION, callbackTrack->write(frame, sizeof(frame)));
    EXPECT_EQ(0u, mOut.countEvents(hwproto::kWrite));
}

// Walks through the states and then compares the full list of messages the output got. The list
// shows that pause() sends the same message as stop(), and that calls with no effect in the
// current state send nothing.
TEST_F(AudioTrackTest, StartStopPauseFlushFollowThePlatformStates) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    track->stop();   // not active: nothing to do
    track->pause();  // not active: nothing to do
    EXPECT_TRUE(track->stopped());
    EXPECT_EQ(0u, mOut.countEvents(hwproto::kStop));

    EXPECT_EQ(android::NO_ERROR, track->start());
    EXPECT_FALSE(track->stopped());
    // Starting an active track is an error and leaves it playing; no second start appears in the
    // list below.
    EXPECT_EQ(android::INVALID_OPERATION, track->start());
    track->flush();  // ignored while active
    track->pause();
    EXPECT_TRUE(track->stopped());
    EXPECT_EQ(android::NO_ERROR, track->start());
    track->stop();
    EXPECT_TRUE(track->stopped());
    // The track is stopped now, so unlike the flush above this one is sent.
    track->flush();

    // The messages reach the output after the calls return, so the list is read once five have
    // arrived.
    ASSERT_TRUE(waitUntil([&] { return mOut.events().size() >= 5; }));
    std::vector<uint32_t> types;
    for (auto& e : mOut.events()) types.push_back(e.type);
    EXPECT_EQ((std::vector<uint32_t>{hwproto::kStart, hwproto::kStop, hwproto::kStart,
                                     hwproto::kStop, hwproto::kFlush}),
              types);
}

// Before start() nothing is played, so the output takes one buffer of 7680 bytes and holds the
// next write. Starting makes room and lets it finish, with the bytes in their original order.
TEST_F(AudioTrackTest, WriteBeforeStartFillsTheBufferThenWaits) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    auto data = pattern(2 * kBufferBytes);
    EXPECT_EQ(static_cast<ssize_t>(kBufferBytes), track->write(data.data(), kBufferBytes));
    auto pending = std::async(std::launch::async, [&] {
        return track->write(data.data() + kBufferBytes, kBufferBytes);
    });
    ASSERT_TRUE(waitUntil([&] { return mOut.writePending(); }));
    // The write is already held by the output; the short wait shows that it stays blocked and was
    // not merely slow to return.
    EXPECT_EQ(std::future_status::timeout, pending.wait_for(std::chrono::milliseconds(20)));
    ASSERT_EQ(android::NO_ERROR, track->start());
    EXPECT_EQ(static_cast<ssize_t>(kBufferBytes), pending.get());
    EXPECT_EQ(data, mOut.received());
}

TEST_F(AudioTrackTest, StopInterruptsABlockedWriteWithThePartialCount) {
    // At speed 0 the output takes data but plays none of it, so a full buffer stays full.
    mOut.setSpeed(0);
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    // Five buffers, of which one fits: the write takes 7680 bytes and then blocks, and that is the
    // count it must return when stopped.
    auto data = pattern(5 * kBufferBytes);
    auto writer =
            std::async(std::launch::async, [&] { return track->write(data.data(), data.size()); });
    // Stopping before the first buffer has been taken would give a smaller count or an error
    // instead.
    ASSERT_TRUE(waitUntil([&] { return mOut.receivedBytes() == kBufferBytes; }));
    track->stop();
    EXPECT_EQ(static_cast<ssize_t>(kBufferBytes), writer.get());
}

// Same interruption, but the buffer is filled by an earlier write, so the blocked one has taken
// nothing. It then returns WOULD_BLOCK instead of 0, which lets the caller tell it from a write
// with no whole frame.
TEST_F(AudioTrackTest, StopInterruptingAWriteThatTookNothingIsWouldBlock) {
    mOut.setSpeed(0);
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    auto data = pattern(kBufferBytes);
    ASSERT_EQ(static_cast<ssize_t>(kBufferBytes), track->write(data.data(), data.size()));
    auto writer =
            std::async(std::launch::async, [&] { return track->write(data.data(), data.size()); });
    // Makes sure the stop meets a write that the output is holding. A write stopped before it is
    // sent is covered by a later test.
    ASSERT_TRUE(waitUntil([&] { return mOut.writePending(); }));
    track->stop();
    EXPECT_EQ(android::WOULD_BLOCK, writer.get());
    // The track is usable again after a restart.
    mOut.setSpeed(1000);
    ASSERT_EQ(android::NO_ERROR, track->start());
    // A whole buffer is accepted again, so the interruption left no stop pending on the track.
    EXPECT_EQ(static_cast<ssize_t>(kBufferBytes), track->write(data.data(), data.size()));
}

// An error is returned only if no whole frame was taken; otherwise the caller gets the bytes of
// the whole frames. For 803 bytes taken that is 100 frames, or 800, and for 5 bytes it is none, so
// the error itself is returned.
TEST_F(AudioTrackTest, OutputErrorsArePassedAsThePlatformDoes) {
    struct Case {
        const char* name;
        int status;
        uint32_t taken;
        ssize_t expected;
    };
    const std::vector<Case> cases{
            {"underrun, nothing taken", EPIPE, 0, android::DEAD_OBJECT},
            {"I/O error, nothing taken", EIO, 0, -EIO},
            {"timed out", ETIMEDOUT, 0, android::WOULD_BLOCK},
            {"interrupted", EINTR, 0, android::WOULD_BLOCK},
            {"error after some frames", EIO, 800, 800},
            {"error inside a frame", EIO, 803, 800},
            {"error inside the first frame", EIO, 5, -EIO},
    };
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    auto data = pattern(3840);
    // No write has succeeded yet, so each one waits for its answer and sees its own failure. A
    // successful write between the cases could let the next return 3840 before its failure was
    // known.
    for (auto& c : cases) {
        mOut.failNextWrite(c.status, c.taken);
        EXPECT_EQ(c.expected, track->write(data.data(), data.size())) << "case " << c.name;
    }
    // A failed answer does not break the stream.
    EXPECT_EQ(3840, track->write(data.data(), data.size()));
}

// Loses the connection during the first write, which waits for its answer and so reports the loss
// itself. The state is final: later writes and even a stop and start give DEAD_OBJECT, and a
// caller has to build a new track.
TEST_F(AudioTrackTest, LostOutputIsDeadObject) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    auto data = pattern(3840);
    mOut.dropOnNextWrite();
    EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), data.size()));
    EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), data.size()));
    // Stopping a lost track must be harmless; it does not clear the loss, as the start below
    // shows.
    track->stop();
    EXPECT_EQ(android::DEAD_OBJECT, track->start());
}

TEST_F(AudioTrackTest, WritesLargerThanOneMessageAreSplit) {
    // Far more than one buffer is written, so the output plays fast to keep the test short.
    mOut.setSpeed(1000);
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    // One and a half messages, so the data must be cut in two. The caller still sees one count for
    // the whole, and the pieces must join without a gap.
    auto data = pattern(hwproto::kMaxPayload + hwproto::kMaxPayload / 2);
    EXPECT_EQ(static_cast<ssize_t>(data.size()), track->write(data.data(), data.size()));
    EXPECT_EQ(2u, mOut.countEvents(hwproto::kWrite));
    EXPECT_EQ(data, mOut.received());
}

// The second argument of countCalls() picks a track by its number: a is 1 and b is 2. Destroying a
// must be counted for it while b, which is still held, has no such call.
TEST_F(AudioTrackTest, CallsAreRecordedPerTrack) {
    sp<AudioTrack> a = makeTrack();
    sp<AudioTrack> b = makeTrack();
    ASSERT_EQ(android::NO_ERROR, a->initCheck());
    a->start();
    a->stop();
    b->flush();
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kStart, 1));
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kStop, 1));
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kFlush, 1));
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kFlush, 2));
    a.clear();
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kDestroy, 1));
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kDestroy, 2));
}

// Makes enough tracks that the counts of the oldest are dropped, while the total still covers them
// all. Tracks 37 to 100 are the latest 64, and the test asks for the first and last of those;
// track 1 must be gone.
TEST_F(AudioTrackTest, CountsOfOldTracksAreForgottenAndTotalsKept) {
    const int tracks = 100;
    for (int i = 0; i < tracks; ++i) {
        sp<AudioTrack> t = makeTrack();
        ASSERT_EQ(android::NO_ERROR, t->initCheck());
        t->start();
        t->stop();
    }
    EXPECT_EQ(static_cast<size_t>(tracks), host_test::countCalls(host_test::CallKind::kStart));
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kStart, tracks));
    EXPECT_EQ(1u, host_test::countCalls(host_test::CallKind::kStop, tracks - 63));
    EXPECT_EQ(0u, host_test::countCalls(host_test::CallKind::kStart, 1))
            << "the first track's own counts are not kept for ever";
}

// The output gives its buffer position with each answer: a write that fits returns once sent.
TEST_F(AudioTrackTest, WriteWithRoomReturnsBeforeTheOutputAnswers) {
    struct Case {
        const char* name;
        // Whether the output's answers carry its buffer position, from which the track works out
        // how much room there is.
        bool positions;
        // Whether the second write is expected to return while the answers are held back.
        bool returnsWhileHeld;
    };
    const std::vector<Case> cases{
            {"output gives positions", true, true},
            {"output gives none: every write waits", false, false},
    };
    for (auto& c : cases) {
        // Set before the track's first write, because the answer to that write is what tells the
        // track about room.
        mOut.setPositions(c.positions);
        sp<AudioTrack> track = makeTrack();
        ASSERT_EQ(android::NO_ERROR, track->initCheck()) << "case " << c.name;
        ASSERT_EQ(android::NO_ERROR, track->start());
        // Half a buffer, 3840 bytes. The 800 written next bring it to 4640 of 7680, so they fit
        // even if nothing has been played in between.
        auto data = pattern(kBufferBytes / 2, 3);
        // The first write waits: nothing is known of the output yet.
        ASSERT_EQ(static_cast<ssize_t>(data.size()), track->write(data.data(), data.size()));
        // The output's byte count runs on over both cases, so the checks compare against this
        // starting value and not with zero.
        const size_t before = mOut.receivedBytes();
        mOut.holdAnswers(true);
        auto second =
                std::async(std::launch::async, [&] { return track->write(data.data(), 800); });
        // A write that should return ends this wait early, so its limit can be generous. One that
        // should block uses up the full time, so its limit is short.
        auto status = second.wait_for(c.returnsWhileHeld ? quenvar::testing::scaled(5000ms)
                                                         : std::chrono::milliseconds(50));
        // Read while the answers are still held; once they are released the output goes on to read
        // the second write.
        const size_t seen = mOut.receivedBytes();
        // Must come before second.get(): without positions the write is waiting for this very
        // answer.
        mOut.holdAnswers(false);
        EXPECT_EQ(c.returnsWhileHeld ? std::future_status::ready : std::future_status::timeout,
                  status)
                << "case " << c.name;
        if (c.returnsWhileHeld) {
            EXPECT_EQ(before, seen) << "the output has not read it yet";
        }
        EXPECT_EQ(800, second.get()) << "case " << c.name;
        EXPECT_TRUE(waitUntil([&] { return mOut.receivedBytes() == before + 800; }))
                << "case " << c.name;
        track->stop();
    }
}

// Fills the buffer in two halves of 3840 bytes, the first of which waits for its answer while the
// second is known to fit. The 800 bytes after that have no room and block until the output starts
// to play.
TEST_F(AudioTrackTest, WriteWithoutRoomWaitsUntilPlayingMakesRoom) {
    mOut.setSpeed(0);
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    auto data = pattern(kBufferBytes + 800);
    ASSERT_EQ(static_cast<ssize_t>(kBufferBytes / 2), track->write(data.data(), kBufferBytes / 2));
    // Room for the rest of the buffer, known from the answer: no wait.
    ASSERT_EQ(static_cast<ssize_t>(kBufferBytes / 2),
              track->write(data.data() + kBufferBytes / 2, kBufferBytes / 2));
    auto blocked = std::async(std::launch::async,
                              [&] { return track->write(data.data() + kBufferBytes, 800); });
    ASSERT_TRUE(waitUntil([&] { return mOut.writePending(); }));
    EXPECT_EQ(std::future_status::timeout, blocked.wait_for(std::chrono::milliseconds(20)));
    // Playing frees room, which is what completes the held write; nothing else in the test would.
    mOut.setSpeed(1);
    EXPECT_EQ(800, blocked.get());
    EXPECT_EQ(data, mOut.received());
    // One message per write: the blocked one is answered late and not sent a second time.
    EXPECT_EQ(3u, mOut.countEvents(hwproto::kWrite));
}

// Repeats the interruption in the state where the preceding write returned without waiting, so the
// track may still have an answer to collect when it blocks. Both ways of ending must give
// WOULD_BLOCK, as the last write took nothing.
TEST_F(AudioTrackTest, StopAndPauseEndAWriteBlockedAfterWritesThatFit) {
    struct Case {
        const char* name;
        // A pointer to the member function under test, so both cases share the same steps.
        void (AudioTrack::*end)();
    };
    const std::vector<Case> cases{{"stop", &AudioTrack::stop}, {"pause", &AudioTrack::pause}};
    mOut.setSpeed(0);
    for (auto& c : cases) {
        sp<AudioTrack> track = makeTrack();
        ASSERT_EQ(android::NO_ERROR, track->initCheck());
        ASSERT_EQ(android::NO_ERROR, track->start());
        auto data = pattern(kBufferBytes);
        ASSERT_EQ(800, track->write(data.data(), 800));
        // 800 and 6880 bytes make exactly one buffer of 7680, so the next write cannot fit.
        ASSERT_EQ(static_cast<ssize_t>(kBufferBytes - 800),
                  track->write(data.data() + 800, kBufferBytes - 800));
        auto blocked =
                std::async(std::launch::async, [&] { return track->write(data.data(), 800); });
        ASSERT_TRUE(waitUntil([&] { return mOut.writePending(); })) << "case " << c.name;
        ((*track).*c.end)();
        EXPECT_EQ(android::WOULD_BLOCK, blocked.get()) << "case " << c.name;
    }
}

// A stop or pause that comes while a write is on its way to the output, before the output has
// it, must still end that write: the output answers a held write only when it plays or stops.
TEST_F(AudioTrackTest, StopOrPauseBeforeAWriteReachesTheOutputEndsThatWrite) {
    struct Case {
        const char* name;
        void (AudioTrack::*end)();
        bool restart;  // start() again before the write: the stop is then no longer pending
    };
    const std::vector<Case> cases{{"stop", &AudioTrack::stop, false},
                                  {"pause", &AudioTrack::pause, false},
                                  {"stop, then start", &AudioTrack::stop, true}};
    for (auto& c : cases) {
        // Set again for each case, since the previous one ends with the output playing.
        mOut.setSpeed(0);
        sp<AudioTrack> track = makeTrack();
        ASSERT_EQ(android::NO_ERROR, track->initCheck());
        ASSERT_EQ(android::NO_ERROR, track->start());
        auto data = pattern(kBufferBytes);
        // Taken per case because the output's total includes the bytes of earlier tracks.
        const size_t received = mOut.receivedBytes();
        ASSERT_EQ(800, track->write(data.data(), 800));
        ASSERT_EQ(static_cast<ssize_t>(kBufferBytes - 800),
                  track->write(data.data() + 800, kBufferBytes - 800));
        // The output has all of it and holds no write.
        ASSERT_TRUE(waitUntil([&] { return mOut.receivedBytes() == received + kBufferBytes; }));
        ((*track).*c.end)();
        if (c.restart) {
            ASSERT_EQ(android::NO_ERROR, track->start());
        }
        // The baseline for showing that a write made after the stop is turned back inside the
        // track, with no message sent.
        const size_t writesBefore = mOut.countEvents(hwproto::kWrite);
        auto blocked =
                std::async(std::launch::async, [&] { return track->write(data.data(), 800); });
        if (c.restart) {
            // Playing again: the write waits for room, which playing makes.
            EXPECT_EQ(std::future_status::timeout, blocked.wait_for(200ms)) << "case " << c.name;
            mOut.setSpeed(1);
            EXPECT_EQ(800, blocked.get()) << "case " << c.name;
            continue;
        }
        const auto status = blocked.wait_for(quenvar::testing::scaled(5000ms));
        EXPECT_EQ(std::future_status::ready, status) << "case " << c.name << ": write hangs";
        // A failed expectation does not end the test, so the get() below would wait for ever if
        // the write were still held.
        if (status != std::future_status::ready) {
            // Let the held write go so that the test ends.
            track->start();
            track->stop();
        }
        EXPECT_EQ(android::WOULD_BLOCK, blocked.get()) << "case " << c.name;
        EXPECT_EQ(writesBefore, mOut.countEvents(hwproto::kWrite))
                << "case " << c.name << ": nothing sent that the output would hold";
        // The stop was taken: a start and a write that fits work as before.
        mOut.setSpeed(1);
        ASSERT_EQ(android::NO_ERROR, track->start()) << "case " << c.name;
        // One frame of 8 bytes, tried again until it is taken, so the check does not depend on the
        // first attempt succeeding.
        EXPECT_TRUE(waitUntil([&] { return track->write(data.data(), 8) == 8; }))
                << "case " << c.name;
    }
}

// A write waits for the output's answer no longer than a playing output can take to give it:
// one that has gone silent while its connection stays up is lost, not waited for for ever.
TEST_F(AudioTrackTest, APlayingOutputThatStopsAnsweringEndsTheWrite) {
    quenvar::testing::LogCapture log;
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    // Two buffers, 15360 bytes, cannot fit whatever the output has played so far, so this write
    // has to wait for an answer.
    auto data = pattern(kBufferBytes * 2);
    ASSERT_EQ(800, track->write(data.data(), 800));
    // The first write has been answered by now, so the track knows the output's position; the
    // silence begins with the write that follows.
    mOut.holdAnswers(true);
    auto blocked =
            std::async(std::launch::async, [&] { return track->write(data.data(), data.size()); });
    // This is the test's own limit and not the track's: it just has to be longer than the track
    // waits before it gives up.
    const auto status = blocked.wait_for(quenvar::testing::scaled(30000ms));
    // Released before the assertion. If that fails, the test returns and the future's destructor
    // waits for the writer, which could then still be waiting for an answer.
    mOut.holdAnswers(false);
    ASSERT_EQ(std::future_status::ready, status) << "the write waits for ever";
    EXPECT_EQ(android::DEAD_OBJECT, blocked.get());
    EXPECT_EQ(1u, log.countContaining("AudioTrack", "no answer from the audio output"));
    // The output answers again at this point, but a track that has given up does not recover.
    EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), 800)) << "the track stays lost";
}

TEST_F(AudioTrackTest, LostOutputAfterWritesThatFitIsDeadObject) {
    struct Case {
        const char* name;
        bool whileBlocked;  // else after a write that returned at once
    };
    const std::vector<Case> cases{{"after a write that fit", false}, {"while blocked", true}};
    for (auto& c : cases) {
        // Each case has an output of its own, so the count of closed connections starts from zero
        // and the loss cannot affect the next case.
        FakeAudioOut out;
        TempRoot root;
        ASSERT_TRUE(root.ok());
        ASSERT_TRUE(out.start(root.path()));
        // Also one per case, because the message is expected exactly once for each lost track.
        quenvar::testing::LogCapture log;
        if (c.whileBlocked) out.setSpeed(0);
        sp<AudioTrack> track = makeTrack();
        ASSERT_EQ(android::NO_ERROR, track->initCheck());
        ASSERT_EQ(android::NO_ERROR, track->start());
        auto data = pattern(kBufferBytes);
        ASSERT_EQ(800, track->write(data.data(), 800));
        if (c.whileBlocked) {
            ASSERT_EQ(static_cast<ssize_t>(kBufferBytes - 800),
                      track->write(data.data(), kBufferBytes - 800));
            auto blocked =
                    std::async(std::launch::async, [&] { return track->write(data.data(), 800); });
            ASSERT_TRUE(waitUntil([&] { return out.writePending(); }));
            // Cuts the connection while the output holds the write, so the waiting thread must be
            // woken by the loss and not by an answer.
            out.dropConnections();
            EXPECT_EQ(android::DEAD_OBJECT, blocked.get()) << "case " << c.name;
        } else {
            out.dropOnNextWrite();
            EXPECT_EQ(800, track->write(data.data(), 800)) << "on its way when the output went";
            // Without this wait the next write might still find room and return 800 before the
            // loss was noticed.
            ASSERT_TRUE(waitUntil([&] { return out.connectionsClosed() == 1; }));
            EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), 800)) << "case " << c.name;
        }
        EXPECT_EQ(android::DEAD_OBJECT, track->write(data.data(), 800)) << "case " << c.name;
        // At least two writes have returned DEAD_OBJECT by now, yet the loss is logged once: later
        // writes on a lost track stay quiet.
        EXPECT_EQ(1u, log.count("AudioTrack", "write(): audio output connection lost"))
                << "case " << c.name;
        track.clear();
        out.stop();
    }
}

// A write that returns early cannot report its own failure, so the track keeps it and gives it to
// the next write. That next write sends none of its data, so its caller has to offer the same data
// again.
TEST_F(AudioTrackTest, FailureOfAWriteThatReturnedIsTheNextWritesResult) {
    sp<AudioTrack> track = makeTrack();
    ASSERT_EQ(android::NO_ERROR, track->initCheck());
    ASSERT_EQ(android::NO_ERROR, track->start());
    auto data = pattern(800);
    ASSERT_EQ(800, track->write(data.data(), data.size()));
    // Armed after a successful write, so the track knows there is room: 1600 of 7680 bytes with
    // this one.
    mOut.failNextWrite(EIO, 0);
    EXPECT_EQ(800, track->write(data.data(), data.size())) << "returned before the answer";
    // The failure's answer is on its way to the track once sent, not once the write arrived.
    ASSERT_TRUE(waitUntil([&] { return mOut.answersSent() == 2; }));
    EXPECT_EQ(-EIO, track->write(data.data(), data.size()));
    EXPECT_EQ(2u, mOut.countEvents(hwproto::kWrite)) << "the failure's write sends nothing";
    // Until a write succeeds again, each waits for its own answer and gets its own failure.
    mOut.failNextWrite(EIO, 0);
    EXPECT_EQ(-EIO, track->write(data.data(), data.size()));
    // The success clears the failure state, with no restart of the track needed.
    EXPECT_EQ(800, track->write(data.data(), data.size()));
    // The first and the last write, 800 bytes each. The two failed ones had nothing taken, and the
    // one that returned the kept failure was not sent.
    EXPECT_EQ(2 * data.size(), mOut.receivedBytes());
}

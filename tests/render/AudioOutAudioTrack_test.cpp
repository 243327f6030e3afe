/*
 * Checks which platform calls AudioOutAudioTrack makes, with what arguments and in what order. The
 * sink drives a host AudioTrack that logs its calls in host_test, and the audio ends up in a fake
 * output that can refuse opens or fail writes on request. That log is global, so the fixture
 * clears it around each test, and tests that care about one step note the log's length before it.
 * A session acquired by open() stays with the sink until close(), and much of the checking is
 * about that balance. The last test feeds TrackFill plain numbers and needs no output at all.
 */
#include "render/AudioOutAudioTrack.h"

#include <gtest/gtest.h>
#include <media/host_test.h>
#include <testing/FakeAudioOut.h>
#include <testing/TempRoot.h>
#include <testing/timing.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

using android::sp;
using quenvar::testing::FakeAudioOut;
using quenvar::testing::TempRoot;
namespace host_test = android::host_test;
using host_test::CallKind;

namespace {

// Returns the kinds of the calls logged from index first onward. Take host_test::calls().size()
// just before the step under test and pass it here, and the result holds that step's calls alone,
// in order.
std::vector<CallKind> kindsSince(size_t first) {
    std::vector<CallKind> out;
    auto calls = host_test::calls();
    for (size_t i = first; i < calls.size(); i++) out.push_back(calls[i].kind);
    return out;
}

}  // namespace

// Gives each test an empty call log, a temporary root directory and a running fake output.
class AudioOutAudioTrackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the log also restarts the session ids, which lets the tests expect 9 for the
        // first session.
        host_test::reset();
        ASSERT_TRUE(mRoot.ok());
        ASSERT_TRUE(mOut.start(mRoot.path()));
        mOut.setSpeed(1000);  // these tests are about calls, not timing
    }
    void TearDown() override {
        mOut.stop();
        host_test::reset();
    }

    // Declared before mOut so that it is destroyed after it: the output was started on a path
    // inside this root.
    TempRoot mRoot;
    FakeAudioOut mOut;
    // One 10 ms chunk: 480 stereo frames of 8 bytes.
    std::vector<uint8_t> mData = std::vector<uint8_t>(3840, 0x5A);
};

// Pins the whole argument list, so a change to any constructor argument has to be made here too.
TEST_F(AudioOutAudioTrackTest, OpenConstructsTheTrackWithTheFixedArguments) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));

    auto tracks = host_test::constructedTracks();
    ASSERT_EQ(1u, tracks.size());
    const host_test::TrackArgs& a = tracks[0];
    EXPECT_EQ(AUDIO_STREAM_MUSIC, a.streamType);
    EXPECT_EQ(3, a.streamType);
    EXPECT_EQ(48000u, a.sampleRate);
    EXPECT_EQ(4, a.format);
    EXPECT_EQ(0x3u, a.channelMask);
    // 48000 frames a second for 20 ms.
    EXPECT_EQ(960u, a.frameCount);
    EXPECT_EQ(0x1, a.flags);
    EXPECT_EQ(nullptr, a.cbf);
    EXPECT_EQ(nullptr, a.user);
    EXPECT_EQ(0, a.notificationFrames);
    EXPECT_EQ(9, a.sessionId);  // the first session id handed out
    EXPECT_EQ(android::AudioTrack::TRANSFER_DEFAULT, a.transferType);
    EXPECT_EQ(nullptr, a.offloadInfo);
    EXPECT_EQ(getuid(), a.uid);
    EXPECT_EQ(getpid(), a.pid);
    EXPECT_EQ(nullptr, a.attributes);
    EXPECT_FALSE(a.doNotReconnect);
    EXPECT_FLOAT_EQ(1.0f, a.maxRequiredSpeed);
    EXPECT_EQ(AUDIO_PORT_HANDLE_NONE, a.selectedDeviceId);
    EXPECT_EQ("com.tevra.app.quenvar", a.opPackageName);

    // The session came from newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION) and was acquired with
    // pid and uid -1 before the track was built.
    auto calls = host_test::calls();
    // The list is exact, so an extra platform call during open() fails the test even if the
    // expected ones are present.
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(CallKind::kNewUniqueId, calls[0].kind);
    EXPECT_EQ(static_cast<size_t>(AUDIO_UNIQUE_ID_USE_SESSION), calls[0].bytes);
    EXPECT_EQ(9, calls[0].session);
    EXPECT_EQ(CallKind::kAcquireSession, calls[1].kind);
    EXPECT_EQ(9, calls[1].session);
    EXPECT_EQ(-1, calls[1].pid);
    EXPECT_EQ(static_cast<uid_t>(-1), calls[1].uid);
    // Then the track's own acquire on behalf of this process, as set() succeeds.
    EXPECT_EQ(CallKind::kAcquireSession, calls[2].kind);
    EXPECT_EQ(getpid(), calls[2].pid);
    EXPECT_EQ(CallKind::kSet, calls[3].kind);
    EXPECT_EQ(0, calls[3].result);

    // No start until the first write.
    EXPECT_EQ(0u, host_test::countCalls(CallKind::kStart));
    sink->close();
}

// 20 ms of frames, unless the renderer asks for a longer buffer.
TEST_F(AudioOutAudioTrackTest, FrameCountIsTwentyMillisecondsOrTheBufferAskedFor) {
    struct Case {
        int rate;
        int64_t bufferUs;
        size_t frames;
    };
    // 61000 us at 48000 Hz is 2928 frames, more than the 960 of 20 ms, so it wins. 5000 us at
    // 44100 Hz would be about 220 frames, so the 20 ms figure of 882 stays. A negative request
    // also leaves the 20 ms size.
    const std::vector<Case> cases{{48000, 0, 960},      {44100, 0, 882},        {96000, 0, 1920},
                                  {192000, 0, 3840},    {8000, 0, 160},         {22050, 0, 441},
                                  {48000, 61000, 2928}, {192000, 61000, 11712}, {44100, 5000, 882},
                                  {48000, -1, 960}};
    for (auto& c : cases) {
        sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
        // For 0 the setter is not called, so those rows cover a sink that was never given a buffer
        // length. It has to run before open(), where the frame count is fixed.
        if (c.bufferUs != 0) sink->setBufferUs(c.bufferUs);
        EXPECT_EQ(0, sink->open(c.rate, 4, 2)) << "case " << c.rate << ", " << c.bufferUs;
        EXPECT_EQ(c.frames, host_test::constructedTracks().back().frameCount)
                << "case " << c.rate << ", " << c.bufferUs;
        sink->close();
    }
}

TEST_F(AudioOutAudioTrackTest, ChannelCountsMapToOutputMasks) {
    struct Case {
        int channels;
        audio_channel_mask_t mask;
        int result;  // a mask the platform cannot play fails the construction
    };
    // From 1 to 8 channels the mask has as many bits set as there are channels, for example 0xB
    // for three. Zero channels give an empty mask, and negative counts or counts above 8 give
    // 0xC0000000; with either of these the track cannot be made.
    const std::vector<Case> cases{{0, 0x0, android::NO_INIT},
                                  {1, 0x1, 0},
                                  {2, 0x3, 0},
                                  {3, 0xB, 0},
                                  {4, 0x33, 0},
                                  {5, 0x37, 0},
                                  {6, 0x3F, 0},
                                  {7, 0x13F, 0},
                                  {8, 0x63F, 0},
                                  {9, 0xC0000000u, android::NO_INIT},
                                  {-1, 0xC0000000u, android::NO_INIT},
                                  {100, 0xC0000000u, android::NO_INIT}};
    for (auto& c : cases) {
        sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
        EXPECT_EQ(c.result, sink->open(48000, 4, c.channels)) << "case " << c.channels;
        // The arguments are logged even when construction fails, so the mask can be checked in the
        // failing rows as well.
        EXPECT_EQ(c.mask, host_test::constructedTracks().back().channelMask)
                << "case " << c.channels;
        sink->close();
    }
    // Covers the rows whose open failed too: their sessions were returned by close().
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
}

// A failed open drops the track but not the session. Both ways of failing, a refusing output and
// an absent one, must look the same to the caller.
TEST_F(AudioOutAudioTrackTest, FailedConstructionKeepsTheSessionUntilClose) {
    struct Case {
        const char* name;
        bool outputPresent;
    };
    const std::vector<Case> cases{{"output refuses", true}, {"no output", false}};
    for (auto& c : cases) {
        // Each case starts from an empty log, so that its session is 9 again and the counts below
        // are its own.
        host_test::reset();
        if (c.outputPresent) {
            mOut.refuseNextOpens(1);
        } else {
            // Nothing in the loop starts the output again, so this case has to stay last.
            mOut.stop();
        }
        sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
        EXPECT_EQ(android::NO_INIT, sink->open(48000, 4, 2)) << "case " << c.name;
        auto session = static_cast<audio_session_t>(9);
        // One acquire, not the two of a successful open: the track makes its own only once set()
        // succeeds.
        EXPECT_EQ(1, host_test::sessionCount(session).acquired) << "case " << c.name;
        EXPECT_EQ(0, host_test::sessionCount(session).released) << "case " << c.name;
        // The failed track was dropped at once.
        EXPECT_EQ(1u, host_test::countCalls(CallKind::kDestroy)) << "case " << c.name;
        EXPECT_EQ(android::NO_INIT, sink->write(mData.data(), mData.size())) << "case " << c.name;

        size_t before = host_test::calls().size();
        sink->close();
        // No stop, flush or destroy here, since the track is already gone and only the sink's
        // session is left to give back.
        EXPECT_EQ(std::vector<CallKind>{CallKind::kReleaseSession}, kindsSince(before))
                << "case " << c.name;
        // The release passes pid -1, the same as the sink's acquire, which tells it apart from the
        // track's own release.
        EXPECT_EQ(-1, host_test::calls().back().pid) << "case " << c.name;
        EXPECT_EQ(9, host_test::calls().back().session) << "case " << c.name;
        EXPECT_TRUE(host_test::unbalancedSessions().empty()) << "case " << c.name;
    }
}

// Covers both states without a track: never opened, and opened then closed. Neither write may
// reach the platform or the output.
TEST_F(AudioOutAudioTrackTest, WriteWithoutATrackIsNoInitAndMakesNoCall) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    EXPECT_EQ(android::NO_INIT, sink->write(mData.data(), mData.size()));
    EXPECT_TRUE(host_test::calls().empty());

    ASSERT_EQ(0, sink->open(48000, 4, 2));
    sink->close();
    size_t before = host_test::calls().size();
    EXPECT_EQ(android::NO_INIT, sink->write(mData.data(), mData.size()));
    EXPECT_EQ(before, host_test::calls().size());
    EXPECT_EQ(0u, mOut.countEvents(hwproto::kWrite));
}

TEST_F(AudioOutAudioTrackTest, FirstWriteStartsTheTrack) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    size_t before = host_test::calls().size();
    EXPECT_EQ(3840, sink->write(mData.data(), mData.size()));
    EXPECT_EQ(3840, sink->write(mData.data(), mData.size()));
    // The start comes from the first write and before its data; the second write must not start
    // the track again.
    EXPECT_EQ((std::vector<CallKind>{CallKind::kStart, CallKind::kWrite, CallKind::kWrite}),
              kindsSince(before));
    // A write the output has room for returns before the output has read it.
    ASSERT_TRUE(quenvar::testing::waitUntil([&] { return mOut.receivedBytes() >= 2 * 3840u; }));
    // Read only after the wait above, as the output may not have seen the second write when
    // write() returns.
    auto events = mOut.events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(static_cast<uint32_t>(hwproto::kStart), events[0].type);
    EXPECT_EQ(static_cast<uint32_t>(hwproto::kWrite), events[1].type);
    EXPECT_EQ(3840u, events[1].bytes);
    EXPECT_EQ(mData.size() * 2, mOut.receivedBytes());
    sink->close();
}

TEST_F(AudioOutAudioTrackTest, CloseStopsFlushesDropsAndReleases) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    ASSERT_EQ(3840, sink->write(mData.data(), mData.size()));
    // Noted after the write, so the list below holds what close() does and nothing of open() or
    // the start.
    size_t before = host_test::calls().size();
    sink->close();
    // The track balances its own acquire as it is destroyed; then the sink releases its one.
    EXPECT_EQ((std::vector<CallKind>{CallKind::kStop, CallKind::kFlush, CallKind::kReleaseSession,
                                     CallKind::kDestroy, CallKind::kReleaseSession}),
              kindsSince(before));
    EXPECT_EQ(-1, host_test::calls().back().pid);
    // Two of each: one pair from the sink and one from the track itself.
    EXPECT_EQ(2, host_test::sessionCount(static_cast<audio_session_t>(9)).acquired);
    EXPECT_EQ(2, host_test::sessionCount(static_cast<audio_session_t>(9)).released);
}

// The first close() has to forget both the track and the session, or the second would release a
// session the sink no longer owns.
TEST_F(AudioOutAudioTrackTest, SecondCloseMakesNoPlatformCall) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    sink->close();
    size_t afterFirst = host_test::calls().size();
    sink->close();
    EXPECT_EQ(afterFirst, host_test::calls().size());
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
}

// With no session acquired there is none to release, so close() must work on a fresh sink without
// touching the platform.
TEST_F(AudioOutAudioTrackTest, CloseOfANeverOpenedSinkMakesNoPlatformCall) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    sink->close();
    EXPECT_TRUE(host_test::calls().empty());
}

TEST_F(AudioOutAudioTrackTest, BlockingWriteResultsPassThroughUnchanged) {
    struct Case {
        const char* name;
        int status;
        uint32_t taken;
        ssize_t expected;
    };
    // status and taken are what the output answers the write with, expected is what the sink
    // returns. When some bytes were taken the count wins over the error: EIO after 1600 of 3840
    // bytes comes back as 1600.
    const std::vector<Case> cases{
            {"dead output", EPIPE, 0, android::DEAD_OBJECT},
            {"short count", EIO, 1600, 1600},
            {"interrupted", EINTR, 0, android::WOULD_BLOCK},
    };
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    for (auto& c : cases) {
        // Armed anew for each case because it affects the next write only.
        mOut.failNextWrite(c.status, c.taken);
        EXPECT_EQ(c.expected, sink->write(mData.data(), mData.size())) << "case " << c.name;
    }
    // A short count is not topped up: each call wrote exactly once.
    EXPECT_EQ(cases.size(), host_test::countCalls(CallKind::kWrite));
    // The failed writes in between do not make the sink start the track again; one start serves
    // all three.
    EXPECT_EQ(1u, host_test::countCalls(CallKind::kStart));
    sink->close();
}

TEST_F(AudioOutAudioTrackTest, DestructorWithoutCloseOnlyDropsTheTrack) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    ASSERT_EQ(3840, sink->write(mData.data(), mData.size()));
    // Drops the last reference, which runs the destructor without close() having been called.
    sink.clear();
    EXPECT_EQ(1u, host_test::countCalls(CallKind::kDestroy));
    EXPECT_EQ(0u, host_test::countCalls(CallKind::kStop));
    EXPECT_EQ(0u, host_test::countCalls(CallKind::kFlush));
    // The sink's own acquire is left to close(), which the renderer always calls.
    EXPECT_EQ(std::vector<int>{9}, host_test::unbalancedSessions());
}

// Opening an open sink closes it first, so a caller may change the rate without calling close() in
// between.
TEST_F(AudioOutAudioTrackTest, SecondOpenReplacesTheFirstTrack) {
    sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
    ASSERT_EQ(0, sink->open(48000, 4, 2));
    ASSERT_EQ(0, sink->open(44100, 4, 2));
    // The first session was given back before the second was taken.
    EXPECT_EQ(2, host_test::sessionCount(static_cast<audio_session_t>(9)).released);
    // One destroy means the first track is gone while the second is still alive.
    EXPECT_EQ(1u, host_test::countCalls(CallKind::kDestroy));
    EXPECT_EQ(3840, sink->write(mData.data(), mData.size()));
    // Shows that the write after the second open goes to the new 44100 Hz stream.
    EXPECT_EQ(44100u, mOut.opens().back().rate);
    sink->close();
    EXPECT_TRUE(host_test::unbalancedSessions().empty());
}

// The property as a product sets it in its build properties; unset, the service's own package.
TEST_F(AudioOutAudioTrackTest, OpPackageComesFromThePropertyAndMayBeEmpty) {
    struct Case {
        const char* buildProp;  // nullptr: no build.prop at all
        const char* expected;
    };
    // A property that is set but empty, or holds only spaces, yields an empty package name, and
    // only an absent one yields the default. In the last row the property appears twice and the
    // later, empty line wins.
    const std::vector<Case> cases{
            {nullptr, "com.tevra.app.quenvar"},
            {"ro.tevra.feature.quenvar=1\n", "com.tevra.app.quenvar"},
            {"ro.quenvar.op_package=\n", ""},
            {"ro.quenvar.op_package=  \n", ""},
            {"ro.quenvar.op_package=android\n", "android"},
            {"ro.quenvar.op_package=com.example.cast\nro.quenvar.op_package=\n", ""},
    };
    for (const auto& c : cases) {
        // The file stays in mRoot between cases, so the row without one must come first; later
        // rows overwrite it.
        if (c.buildProp != nullptr) {
            ASSERT_TRUE(mRoot.write("system/build.prop", c.buildProp));
        }
        sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
        ASSERT_EQ(0, sink->open(48000, 4, 2));
        sink->close();
        const std::string label = c.buildProp != nullptr ? c.buildProp : "(no build.prop)";
        // Guards the back() below, which is undefined on an empty vector.
        ASSERT_FALSE(host_test::constructedTracks().empty());
        EXPECT_EQ(c.expected, host_test::constructedTracks().back().opPackageName) << label;
    }
}

// What the renderer logs and the dump shows when the track cannot be made, by the platform's
// status: -12 is what a direct stream gets without a direct output for it.
TEST_F(AudioOutAudioTrackTest, OpenErrorSaysWhyInTheIntegratorsWords) {
    struct Case {
        int refusal;  // what the output answers the open with; 0: accepts
        int channels;
        std::string error;
    };
    // ENOMEM reaches the sink as -12 and gets the text about the policy, with the channel count
    // written as "stereo" or "6 ch". EBUSY arrives as -19 and gets the more general text.
    const std::vector<Case> cases{
            {0, 2, ""},
            {ENOMEM, 2,
             "no direct output for PCM_8_24_BIT at 48000 Hz stereo: the audio policy needs a "
             "direct mixPort for it (AudioTrack -12)"},
            {ENOMEM, 6,
             "no direct output for PCM_8_24_BIT at 48000 Hz 6 ch: the audio policy needs a "
             "direct mixPort for it (AudioTrack -12)"},
            {EBUSY, 2,
             "the audio server did not take the track for PCM_8_24_BIT at 48000 Hz stereo "
             "(AudioTrack -19)"},
    };
    for (const auto& c : cases) {
        if (c.refusal != 0) mOut.refuseNextOpens(1, c.refusal, "refused");
        sp<AudioOutAudioTrack> sink = new AudioOutAudioTrack();
        // The caller sees NO_INIT for either refusal; the platform's own status survives only in
        // the text.
        EXPECT_EQ(c.refusal == 0 ? 0 : android::NO_INIT, sink->open(48000, 4, c.channels))
                << "the sink's own result stays NO_INIT, case " << c.error;
        // Empty after a successful open, so a caller can take a non-empty text as a failure.
        EXPECT_EQ(c.error, sink->openError());
        sink->close();
        EXPECT_EQ(c.error, sink->openError()) << "kept after close";
    }
    sp<AudioOutAudioTrack> fresh = new AudioOutAudioTrack();
    EXPECT_EQ("", fresh->openError()) << "never opened";
    // The longest of them still fits the dump's error line (119 characters).
    mOut.refuseNextOpens(1, ENOMEM, "refused");
    // Six digits of rate make the 48000 Hz stereo text one character longer, 118 in all, which
    // leaves one to spare.
    ASSERT_EQ(android::NO_INIT, fresh->open(192000, 4, 2));
    EXPECT_LE(fresh->openError().size(), 119u) << fresh->openError();
    fresh->close();
}

// The fill is the last report carried on at the rate; a write into a track that has run dry
// starts playing when written, not when the stale report says, so a stall is followed by the
// frames actually held and not by a dry track that is not.
TEST(TrackFill, CarriesTheReportButNeverAcrossADrySpell) {
    // Times are in microseconds and amounts in frames. written() adds to a running total,
    // presented() reports a position at a time, and held() is the total less the position carried
    // on to the time asked about.
    TrackFill fill;
    fill.reset(48000);
    fill.written(480, 0);
    EXPECT_EQ(-1, fill.held(0)) << "nothing known before the first report";
    fill.presented(0, 1000);
    EXPECT_EQ(480, fill.held(1000));
    // 5000 us at 48 frames per ms is 240 frames played out of 480.
    EXPECT_EQ(240, fill.held(6000)) << "5 ms played at 48 kHz";
    fill.written(480, 6000);
    EXPECT_EQ(720, fill.held(6000)) << "a write into a playing track only adds";
    // Carried on for 249 ms the position would be near 12000, far past the 960 frames written, so
    // the result is cut off at zero.
    EXPECT_EQ(0, fill.held(250000)) << "played it all during a stall";

    fill.written(480, 250000);
    // The position counts on from 960 at 250000 us, so 1 ms later 48 of the new 480 frames have
    // played.
    EXPECT_EQ(432, fill.held(251000)) << "the write plays from when it was written";
    fill.written(480, 251000);
    // 432 still held plus the 480 just written.
    EXPECT_EQ(912, fill.held(251000)) << "and the next queues behind it";
    fill.presented(960, 6000);
    // Carrying this report on from 6000 us would put the position far beyond the 1920 frames
    // written and give zero, which is wrong for a track that restarted at 250000 us.
    EXPECT_EQ(912, fill.held(251000)) << "a report from before the stall changes nothing";
    fill.presented(960 + 96, 252000);
    // 1920 frames written less the reported 1056.
    EXPECT_EQ(864, fill.held(252000)) << "a newer report is taken as it is";

    fill.presented(2400, 253000);
    // 1920 less 2400 would be -480; a negative result would read as "not known", so it must come
    // out as zero.
    EXPECT_EQ(0, fill.held(253000)) << "a position ahead of the writes holds nothing";
}

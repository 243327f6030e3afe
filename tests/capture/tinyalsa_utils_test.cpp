/*
 * Checks the helpers that compute a capture period and open tinyalsa PCM handles for input and
 * output. A success test starts a fake PCM server for one card, device and direction, opens
 * through a helper, then compares the parameters that reached the server with the expected ones.
 * Failure tests inject a null handle, a not-ready handle, a missing device or a refused open, and
 * check the returned null, the exact error line and, where a handle was made, that it was
 * released. The server must be running before the helper is called, and faults must be armed
 * before the open they affect.
 */
#include "capture/tinyalsa_utils.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <hwproto/hwproto.h>
#include <system/audio.h>
#include <testing/FakePcmServer.h>
#include <testing/LogCapture.h>
#include <tinyalsa/asoundlib.h>
#include <tinyalsa/host_test.h>

#include <string>
#include <vector>

namespace {

using quenvar::testing::FakePcmServer;
using quenvar::testing::LogCapture;
using quenvar::testing::PcmServerFixture;

constexpr const char* kTag = "tinyalsa_utils";
constexpr int kError = 6;  // ANDROID_LOG_ERROR
// Card and device differ so that swapped arguments show up. The same numbers are written out in
// the kHelpers messages and in the device node path, so change them together.
constexpr unsigned kCard = 2;
constexpr unsigned kDevice = 1;

class TinyalsaUtilsTest : public PcmServerFixture {
  protected:
    // Checks the one request the server saw and closes the handle.
    static void expectOneRequest(FakePcmServer& server, pcm* p, uint32_t kind, uint32_t channels,
                                 uint32_t rate, int32_t format, uint32_t periodSize,
                                 uint32_t periodCount, const std::string& name) {
        // A fatal assertion returns from this helper only, so the calling test carries on with its
        // next case. It has to come first because the readiness check and the close both use the
        // handle.
        ASSERT_NE(p, nullptr) << name;
        EXPECT_TRUE(pcm_is_ready(p)) << name;
        auto reqs = server.requests();
        // Exactly one request proves the helper opened the device once, without retries, and makes
        // reading the first element valid.
        ASSERT_EQ(reqs.size(), 1u) << name;
        const hwproto::OpenRequest& r = reqs[0];
        EXPECT_EQ(r.kind, kind) << name;
        EXPECT_EQ(r.card, kCard) << name;
        EXPECT_EQ(r.device, kDevice) << name;
        EXPECT_EQ(r.channels, channels) << name;
        EXPECT_EQ(r.rate, rate) << name;
        EXPECT_EQ(r.format, format) << name;
        EXPECT_EQ(r.periodSize, periodSize) << name;
        EXPECT_EQ(r.periodCount, periodCount) << name;
        pcm_close(p);
    }
};

struct RateCase {
    unsigned rate;
    unsigned capturePeriod;
    unsigned playbackPeriod;
};
// Playback periods are 20 ms rounded up to a multiple of 16, not twice the capture period. At
// 88200, capture is 882 rounded to 896, while playback is 1764 rounded to 1776 rather than 1792.
const std::vector<RateCase> kRates{
        {44100, 448, 896},  {48000, 480, 960},    {88200, 896, 1776},
        {96000, 960, 1920}, {176400, 1776, 3536}, {192000, 1920, 3840},
};

// At 44100, 10 ms is 441 frames, and the next multiple of 16 is 448.
TEST(TinyalsaUtils, GetPeriodSize_TenMillisecondsRoundedUpTo16) {
    for (const auto& c : kRates) {
        EXPECT_EQ(tinyalsa_get_period_size(c.rate), c.capturePeriod) << "rate " << c.rate;
    }
    struct Case {
        unsigned rate;
        unsigned period;
    };
    // The division by 100 truncates before the rounding: 99 gives 0 frames and stays 0, while 100
    // gives 1 and becomes 16. An exact multiple is not bumped (1600 gives 16), but 1700 gives 17
    // and becomes 32.
    const std::vector<Case> edges{{100, 16}, {99, 0}, {0, 0}, {1600, 16}, {1700, 32}};
    for (const auto& c : edges) {
        EXPECT_EQ(tinyalsa_get_period_size(c.rate), c.period) << "rate " << c.rate;
    }
}

TEST_F(TinyalsaUtilsTest, Input_DetectionStreamConfiguration) {
    FakePcmServer server(kCard, kDevice, true);
    ASSERT_TRUE(server.start());
    LogCapture log;
    // 960 frames at 192000 is 5 ms, half the usual capture period, so this shows that the input
    // helper passes on the caller's period and count instead of deriving them.
    pcm* p = tinyalsa_config_input(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, 192000, 960, 2);
    expectOneRequest(server, p, hwproto::kPcmCapture, 2, 192000, PCM_FORMAT_S24_LE, 960, 2,
                     "detection");
    EXPECT_EQ(log.countContaining(kTag, ""), 0u) << "a good open logs nothing";
}

TEST_F(TinyalsaUtilsTest, Input_CaptureStreamConfigurationAtEveryRate) {
    for (const auto& c : kRates) {
        // A new server per rate starts with an empty request list, which the single-request check
        // depends on.
        FakePcmServer server(kCard, kDevice, true);
        ASSERT_TRUE(server.start());
        pcm* p = tinyalsa_config_input(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, c.rate,
                                       tinyalsa_get_period_size(c.rate), 3);
        expectOneRequest(server, p, hwproto::kPcmCapture, 2, c.rate, PCM_FORMAT_S24_LE,
                         c.capturePeriod, 3, "capture at " + std::to_string(c.rate));
    }
}

TEST_F(TinyalsaUtilsTest, Output_PlaybackPeriodIgnoresPeriodArgument) {
    struct Case {
        std::string name;
        // When true, periodArg in the row is unused and the period is computed from the rate under
        // test.
        bool captureRule;  // pass tinyalsa_get_period_size(rate), as the playback sink does
        unsigned periodArg;
        int channels;
    };
    // Every row must yield the same playback period for a given rate. The huge value would reach
    // 2^32 if multiplied by the four periods, wrapping to 0 in 32 bits, so any use of it should be
    // visible.
    const std::vector<Case> cases{
            {"capture period passed", true, 0, 2}, {"zero period", false, 0, 2},
            {"odd period", false, 123, 2},         {"huge period", false, 1u << 30, 2},
            {"four channels", true, 0, 4},         {"one channel", true, 0, 1},
    };
    for (const auto& r : kRates) {
        for (const auto& c : cases) {
            // At 44100 the first row passes 448, yet the server must see 896.
            unsigned periodArg = c.captureRule ? tinyalsa_get_period_size(r.rate) : c.periodArg;
            FakePcmServer server(kCard, kDevice, false);
            ASSERT_TRUE(server.start());
            pcm* p = tinyalsa_config_output(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, r.rate,
                                            periodArg, c.channels);
            expectOneRequest(server, p, hwproto::kPcmPlayback, static_cast<uint32_t>(c.channels),
                             r.rate, PCM_FORMAT_S24_LE, r.playbackPeriod, 4,
                             "case " + c.name + " at " + std::to_string(r.rate));
        }
    }
}

TEST_F(TinyalsaUtilsTest, FormatMapping) {
    struct Case {
        const char* name;
        int format;
        pcm_format expected;
    };
    // Unmapped formats are still expected to open: the invalid value travels to the server and the
    // handle is ready. The values 7 and -1 probe both ends of the lookup, and IEC61937 is a value
    // far beyond it.
    const std::vector<Case> cases{
            {"default", AUDIO_FORMAT_DEFAULT, PCM_FORMAT_INVALID},
            {"16 bit", AUDIO_FORMAT_PCM_16_BIT, PCM_FORMAT_S16_LE},
            {"8 bit is not S8", AUDIO_FORMAT_PCM_8_BIT, PCM_FORMAT_INVALID},
            {"32 bit", AUDIO_FORMAT_PCM_32_BIT, PCM_FORMAT_S32_LE},
            {"8.24", AUDIO_FORMAT_PCM_8_24_BIT, PCM_FORMAT_S24_LE},
            {"float", AUDIO_FORMAT_PCM_FLOAT, PCM_FORMAT_INVALID},
            {"24 bit packed", AUDIO_FORMAT_PCM_24_BIT_PACKED, PCM_FORMAT_S24_3LE},
            {"one past the table", 7, PCM_FORMAT_INVALID},
            {"negative", -1, PCM_FORMAT_INVALID},
            {"IEC61937", static_cast<int>(AUDIO_FORMAT_IEC61937), PCM_FORMAT_INVALID},
    };
    // Both directions must map alike. The inner scopes end the capture server before the playback
    // one starts.
    for (const auto& c : cases) {
        {
            FakePcmServer server(kCard, kDevice, true);
            ASSERT_TRUE(server.start());
            pcm* p = tinyalsa_config_input(kCard, kDevice, c.format, 48000, 480, 3);
            expectOneRequest(server, p, hwproto::kPcmCapture, 2, 48000, c.expected, 480, 3,
                             std::string("input, case ") + c.name);
        }
        {
            FakePcmServer server(kCard, kDevice, false);
            ASSERT_TRUE(server.start());
            // The 480 passed here is ignored, hence 960 frames and four periods in the
            // expectation.
            pcm* p = tinyalsa_config_output(kCard, kDevice, c.format, 48000, 480, 2);
            expectOneRequest(server, p, hwproto::kPcmPlayback, 2, 48000, c.expected, 960, 4,
                             std::string("output, case ") + c.name);
        }
    }
}

TEST_F(TinyalsaUtilsTest, Input_RefinedPeriodIsKeptByTheHandle) {
    FakePcmServer server(kCard, kDevice, true);
    ASSERT_TRUE(server.start());
    // The server answers with a different geometry than requested. The buffer must then be 1024 *
    // 2 = 2048 frames, not the requested 960 * 3 = 2880.
    server.setRefined(1024, 2);
    pcm* p = tinyalsa_config_input(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, 96000, 960, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pcm_get_buffer_size(p), 2048u);
    pcm_close(p);
}

// Expected log text for one helper. The prefix stops at the opening parenthesis because the
// library's error text follows it, then a closing parenthesis and newline.
struct FailCase {
    const char* name;
    bool input;
    const char* unableText;
    const char* notReadyPrefix;
};
const std::vector<FailCase> kHelpers{
        {"input", true, "tinyalsa_config_input: Unable to open cap PCM card 2, device 1\n",
         "tinyalsa_config_input: PCM card 2, device 1 is not ready ("},
        {"output", false, "tinyalsa_config_output: Unable to open cap PCM card 2, device 1\n",
         "tinyalsa_config_output: PCM card 2, device 1 is not ready ("},
};

// Arguments are ones the success tests accept, so a null result comes from the injected fault and
// not from the configuration.
pcm* openWith(const FailCase& c) {
    return c.input ? tinyalsa_config_input(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, 48000, 480, 3)
                   : tinyalsa_config_output(kCard, kDevice, AUDIO_FORMAT_PCM_8_24_BIT, 48000, 480,
                                            2);
}

TEST_F(TinyalsaUtilsTest, NullHandle_LogsUnableToOpen) {
    for (const auto& c : kHelpers) {
        LogCapture log;
        // Armed again in each pass, since it applies to the next open only.
        pcm_test_fail_next_open_null();
        EXPECT_EQ(openWith(c), nullptr) << "case " << c.name;
        EXPECT_EQ(log.count(kTag, c.unableText, kError), 1u) << "case " << c.name;
        EXPECT_EQ(log.countContaining(kTag, ""), 1u) << "case " << c.name << ": one line only";
    }
}

TEST_F(TinyalsaUtilsTest, NotReady_LogsLibraryErrorAndClosesHandle) {
    for (const auto& c : kHelpers) {
        const std::string text = "cannot set hw params: Invalid argument";
        LogCapture log;
        // The named string keeps this pointer valid until the open below has run.
        pcm_test_fail_next_open(text.c_str());
        EXPECT_EQ(openWith(c), nullptr) << "case " << c.name;
        EXPECT_EQ(log.count(kTag, c.notReadyPrefix + text + ")\n", kError), 1u)
                << "case " << c.name;
        EXPECT_EQ(log.countContaining(kTag, ""), 1u) << "case " << c.name << ": one line only";
        // Compared with the fixture's starting count rather than zero, so handles that existed
        // earlier do not matter. A not-ready handle is still allocated and has to be closed before
        // null is returned.
        EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart) << "case " << c.name << ": not closed";
    }
}

TEST_F(TinyalsaUtilsTest, NotReady_DeviceMissingOrRefusing) {
    for (const auto& c : kHelpers) {
        // The node's last letter gives the direction, so input and output expect different paths.
        const std::string node = std::string("/dev/snd/pcmC2D1") + (c.input ? "c" : "p");
        {
            // No server runs in this scope, so the node does not exist and the open fails with the
            // missing-file error.
            LogCapture log;
            EXPECT_EQ(openWith(c), nullptr) << "case " << c.name;
            // The parentheses matter: they build a std::string first, because two plain character
            // pointers cannot be added.
            std::string expected = c.notReadyPrefix + ("cannot open device '" + node +
                                                       "': No such file or directory)\n");
            EXPECT_EQ(log.count(kTag, expected, kError), 1u) << "case " << c.name;
            EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart) << "case " << c.name;
        }
        {
            FakePcmServer server(kCard, kDevice, c.input);
            ASSERT_TRUE(server.start());
            const std::string busy = "cannot open device '" + node + "': Device or resource busy";
            // Only one open is refused, which lets the second openWith below succeed against the
            // same server.
            server.refuseOpens(1, EBUSY, busy);
            LogCapture log;
            EXPECT_EQ(openWith(c), nullptr) << "case " << c.name;
            EXPECT_EQ(log.count(kTag, c.notReadyPrefix + busy + ")\n", kError), 1u)
                    << "case " << c.name;
            EXPECT_EQ(pcm_test_live_handles(), mLiveAtStart) << "case " << c.name;
            // The device is fine again on the next try: nothing was left behind.
            pcm* p = openWith(c);
            EXPECT_NE(p, nullptr) << "case " << c.name;
            // The check above is non-fatal so the other helper still gets its turn, which is why
            // the close needs its own null guard.
            if (p != nullptr) pcm_close(p);
        }
    }
}

}  // namespace

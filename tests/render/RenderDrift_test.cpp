#include "render/RenderDrift.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <system/audio.h>
#include <testing/FakeClock.h>
#include <testing/LogCapture.h>

#include <string>
#include <vector>

#include "frames/DataFrame.h"
#include "frames/DataFrameUtils.h"

using android::FakeClock;
using quenvar::testing::LogCapture;

namespace {

constexpr int kRate = 48000;
constexpr int64_t kPeriod = 480;  // 10 ms
constexpr size_t kBytes = kPeriod * 8;
constexpr char kTag[] = "RenderDrift";
const DriftControl::Params kParams;
// The floor: a period and the jitter allowance.
const int64_t kFloor = kPeriod + llround(kParams.jitterS * kRate);

std::string ms(const char* fmt, double a, double b = 0) {
    char text[160];
    snprintf(text, sizeof(text), fmt, a, b);
    return text;
}

// One 10 ms period of stereo 8.24 whose samples count on from `first`.
struct Period {
    explicit Period(int32_t first = 0) {
        std::vector<int32_t> s(kPeriod * 2);
        for (size_t i = 0; i < s.size(); ++i) s[i] = first + static_cast<int32_t>(i);
        frame = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                  reinterpret_cast<unsigned char*>(s.data()),
                                                  static_cast<unsigned>(kBytes));
    }
    ~Period() { DataFrameUtils::FreeDataFrame(frame); }
    DataFrame* frame;
};

struct Prepared {
    RenderDrift::Action action;
    const void* data = nullptr;
    size_t bytes = 0;
    int64_t holdUs = 0;
};

Prepared prepare(RenderDrift* d, const Period& p, int64_t rest, int64_t sink, bool dry) {
    Prepared r{};
    r.action = d->prepare(p.frame, rest, 0, sink, dry, &r.data, &r.bytes, &r.holdUs);
    return r;
}

TEST(RenderDrift, LeavesEverythingButPcmWithDriftControlOnUntouched) {
    const struct {
        const char* name;
        bool enabled;
        int format;
    } cases[] = {{"off", false, AUDIO_FORMAT_PCM_8_24_BIT},
                 {"IEC 61937", true, AUDIO_FORMAT_IEC61937},
                 {"DSD", true, AUDIO_FORMAT_DSD}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RenderDrift d(clock);
        d.start(c.enabled, kRate, c.format, 2, 80000);
        EXPECT_FALSE(d.active());
        Period p;
        // Even a dry sink far below target and a huge backlog change nothing.
        for (int64_t rest : {0, 100000}) {
            Prepared r = prepare(&d, p, rest, 0, true);
            EXPECT_EQ(RenderDrift::kWrite, r.action);
            EXPECT_EQ(p.frame->data, r.data);
            EXPECT_EQ(kBytes, r.bytes);
        }
    }
}

// A dry sink below target is held once for exactly what is missing, then the frame's own bytes
// are written.
TEST(RenderDrift, HoldsADrySinkOnceForWhatTheTargetLacks) {
    FakeClock clock;
    LogCapture log;
    RenderDrift d(clock);
    d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
    ASSERT_TRUE(d.active());
    Period p;
    Prepared first = prepare(&d, p, 0, 0, true);
    ASSERT_EQ(RenderDrift::kHold, first.action);
    // The target is the floor: all but the period is missing.
    EXPECT_EQ((kFloor - kPeriod) * 1000000 / kRate, first.holdUs);
    EXPECT_EQ(1u,
              log.count(kTag,
                        ms("RenderDrift::prepare latency target %.1f ms (floor %.1f ms, delay 0 "
                           "ms)\n",
                           kFloor * 1000.0 / kRate, kFloor * 1000.0 / kRate),
                        ANDROID_LOG_INFO));
    Prepared again = prepare(&d, p, 0, 0, true);
    EXPECT_EQ(RenderDrift::kWrite, again.action);
    EXPECT_EQ(p.frame->data, again.data) << "passed untouched";
    EXPECT_EQ(kBytes, again.bytes);
    EXPECT_EQ(0u, log.countContaining(kTag, "underrun")) << "a new sink is no underrun";
}

// A backlog far above target (after a stall) is cut from the front down to the target: whole
// periods first, then the head of one, whose tail plays untouched.
TEST(RenderDrift, CutsABacklogFromTheFrontDownToTheTarget) {
    FakeClock clock;
    LogCapture log;
    RenderDrift d(clock);
    d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
    Period p;
    const int64_t target = kFloor;
    // The sink holds about 2 ms, 20 periods wait behind this one: about 200 ms above target.
    int64_t sink = 100;
    int drops = 0;
    int64_t written = 0;
    for (int64_t rest = 20 * kPeriod; rest >= 0; rest -= kPeriod) {
        Prepared r = prepare(&d, p, rest, sink, false);
        ASSERT_NE(RenderDrift::kHold, r.action);
        if (r.action == RenderDrift::kDrop) {
            ++drops;
            continue;
        }
        const int64_t frames = static_cast<int64_t>(r.bytes / 8);
        // What plays of a cut period is its tail, bit for bit.
        EXPECT_EQ(p.frame->data + (kPeriod - frames) * 8, r.data);
        sink += frames;
        written = frames;
    }
    EXPECT_EQ(19, drops) << "the first period is played: one look is no excess yet";
    EXPECT_LT(written, kPeriod) << "the cut ends inside a period";
    EXPECT_EQ(target, sink) << "the path is back at its target";
    EXPECT_EQ(1u, log.countContaining(kTag, "RenderDrift::prepare drift control dropped "));
}

TEST(RenderDrift, UnderrunRaisesTheMarginAndSaysSo) {
    FakeClock clock;
    LogCapture log;
    RenderDrift d(clock);
    d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
    Period p;
    ASSERT_EQ(RenderDrift::kHold, prepare(&d, p, 0, 0, true).action);
    ASSERT_EQ(RenderDrift::kWrite, prepare(&d, p, 0, 0, true).action);
    clock.advance(10000);
    ASSERT_EQ(RenderDrift::kWrite, prepare(&d, p, 0, kFloor - kPeriod, false).action);
    clock.advance(20000);
    // The sink played all it had: an underrun, and the dry sink is held up to the new target.
    Prepared r = prepare(&d, p, 0, 0, true);
    EXPECT_EQ(RenderDrift::kHold, r.action);
    const int64_t margin = llround(kParams.marginStepS * kRate);
    EXPECT_EQ((kFloor + margin - kPeriod) * 1000000 / kRate, r.holdUs)
            << "the floor's allowance and the new margin";
    EXPECT_EQ(1u, log.count(kTag,
                            ms("RenderDrift::prepare underrun: margin %.1f ms, target %.1f ms\n",
                               margin * 1000.0 / kRate, (kFloor + margin) * 1000.0 / kRate),
                            ANDROID_LOG_INFO));
}

}  // namespace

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
#include "platform/stage_stats.h"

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
    clock.advance(30000);
    // The sink played all it had and stood dry for more than a period (the source paused): an
    // underrun, and the dry sink is held up to the new target.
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

// A stall far longer than any margin: the sink ran dry once, and every period dropped on the
// way back to the target finds it still dry. None of that is a reason for more margin.
TEST(RenderDrift, StallLongerThanAnyMarginLeavesTheMarginAlone) {
    FakeClock clock;
    LogCapture log;
    RenderDrift d(clock);
    d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
    Period p;
    ASSERT_EQ(RenderDrift::kHold, prepare(&d, p, 0, 0, true).action);
    ASSERT_EQ(RenderDrift::kWrite, prepare(&d, p, 0, 0, true).action);
    for (int i = 0; i < 10; ++i) {
        clock.advance(10000);
        ASSERT_EQ(RenderDrift::kWrite, prepare(&d, p, 0, kFloor - kPeriod, false).action);
    }
    // 200 ms without the renderer: the sink has played everything and 20 periods wait.
    clock.advance(200000);
    int64_t sink = 0;
    int drops = 0;
    for (int64_t rest = 20 * kPeriod; rest >= 0; rest -= kPeriod) {
        Prepared r = prepare(&d, p, rest, sink, sink == 0);
        ASSERT_NE(RenderDrift::kHold, r.action) << "far more than the target waits";
        if (r.action == RenderDrift::kDrop) {
            ++drops;
            continue;
        }
        sink += static_cast<int64_t>(r.bytes / 8);
    }
    EXPECT_GE(drops, 15);
    EXPECT_EQ(0u, log.countContaining(kTag, "underrun")) << "the margin did not change";
    android::RendererStats stats;
    d.publish(&stats);
    EXPECT_EQ(0, stats.latency.marginUs.get());
    EXPECT_EQ(kFloor * 1000000 / kRate, stats.latency.targetUs.get());
    EXPECT_EQ(kFloor, sink) << "back at the target it had before the stall";
}

// The path's total counts how long the newest period on it has waited, whether that is the
// period taken now or the last of those behind it: the latency its last frame will have had.
TEST(RenderDrift, TotalCountsTheWaitOfTheNewestPeriod) {
    const struct {
        const char* name;
        int64_t rest;
    } cases[] = {{"none behind", 0}, {"two behind", 2 * kPeriod}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RenderDrift d(clock);
        d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
        Period p;
        Prepared r{};
        const int64_t sink = 4 * kRate / 1000;
        d.prepare(p.frame, c.rest, 3000, sink, false, &r.data, &r.bytes, &r.holdUs);
        android::RendererStats stats;
        d.publish(&stats);
        EXPECT_EQ((kPeriod + c.rest + 3 * kRate / 1000) * 1000000 / kRate,
                  stats.latency.queueUs.get());
        EXPECT_EQ(stats.latency.queueUs.get() + 4000, stats.latency.totalUs.get());
    }
}

// A sink fed in real time: periods of a ramp (one value per frame on both channels) come every
// 10 ms, whatever the renderer did meanwhile, and the sink plays at the output's clock.
struct Path {
    explicit Path(double ppm) : ppm(ppm), d(clock), due(clock.nowUs()) {
        d.start(true, kRate, AUDIO_FORMAT_PCM_8_24_BIT, 2, 0);
    }
    void elapse(int64_t us) {
        clock.advance(us);
        sink = std::max(0.0, sink - static_cast<double>(us) * 1e-6 * kRate * (1 + ppm * 1e-6));
    }
    // The next period is due `us` after the last one; waits for it if it is not there yet.
    void arrive(int64_t us = 10000) {
        due += us;
        if (due > clock.nowUs()) elapse(due - clock.nowUs());
    }
    // Renders one period with `rest` frames behind it; holds are waited out.
    void render(int64_t rest = 0) {
        std::vector<int32_t> s(kPeriod * 2);
        for (int64_t i = 0; i < kPeriod; ++i)
            s[2 * i] = s[2 * i + 1] = static_cast<int32_t>(next++);
        DataFrame* f = DataFrameUtils::AllocateDataFrame(DATA_FRAME_TYPE_AUDIO,
                                                         reinterpret_cast<unsigned char*>(s.data()),
                                                         static_cast<unsigned>(kBytes));
        for (;;) {
            Prepared r{};
            const int64_t held = llround(sink);
            totalBefore = held + kPeriod + rest;
            r.action = d.prepare(f, rest, 0, held, held == 0, &r.data, &r.bytes, &r.holdUs);
            if (r.action == RenderDrift::kHold) {
                ++holds;
                elapse(r.holdUs);
                continue;
            }
            if (r.action == RenderDrift::kWrite) {
                const int32_t* w = static_cast<const int32_t*>(r.data);
                for (size_t i = 0; i < r.bytes / 8; ++i) out.push_back(w[2 * i]);
                sink += static_cast<double>(r.bytes / 8);
            }
            break;
        }
        DataFrameUtils::FreeDataFrame(f);
    }
    void play(int periods) {
        for (int i = 0; i < periods; ++i) {
            arrive();
            render();
        }
    }

    const double ppm;
    FakeClock clock;
    LogCapture log;
    RenderDrift d;
    int64_t due;
    int64_t next = 0;
    double sink = 0;
    int64_t totalBefore = 0;
    int holds = 0;
    std::vector<int32_t> out;
};

// One period late by more than the sink held: an underrun, but the next period is due that much
// sooner, so the late one is written at once. Holding it up to the target as after a pause
// would leave a backlog for the next period to drop.
TEST(RenderDrift, LatePeriodIsWrittenAtOnce) {
    Path path(0);
    path.play(200);
    ASSERT_EQ(1, path.holds) << "the start only";
    const int64_t level = path.totalBefore;
    ASSERT_EQ(kFloor, level);
    path.arrive(10000 + 7000);  // 2 ms more than the sink's 5 ms
    path.render();
    EXPECT_EQ(1u, path.log.countContaining(kTag, "underrun: margin"));
    EXPECT_EQ(1, path.holds) << "the late period was held";
    path.arrive(10000 - 7000);
    path.render();
    // The sink stood dry for 2 ms, so the level is 2 ms up, which takes the new margin.
    EXPECT_NEAR(level + 2 * kRate / 1000, path.totalBefore, 2);
    path.play(100);
    EXPECT_EQ(0u, path.log.countContaining(kTag, "dropped")) << "nothing to drop";
    EXPECT_EQ(1u, path.log.countContaining(kTag, "underrun"));
}

// A source that runs fast (its new rate not yet seen) is cut every period: the drops are logged
// once a second with the number of cuts, and every cut is one of them.
TEST(RenderDrift, DropsOfAFastSourceAreLoggedOnceASecondWithTheirCount) {
    Path path(0);
    path.play(100);
    const size_t before = path.out.size();
    for (int i = 0; i < 300; ++i) {  // 3 s at twice the rate
        path.arrive(5000);
        path.render();
    }
    path.d.stop();
    size_t lines = 0;
    long long cuts = 0;
    for (const auto& l : path.log.lines()) {
        if (l.text.find("drift control dropped ") == std::string::npos) continue;
        ++lines;
        long long ms = 0, n = 1;
        ASSERT_GE(
                sscanf(l.text.c_str(),
                       "RenderDrift::prepare drift control dropped %lld ms of backlog in %lld cuts",
                       &ms, &n),
                1)
                << l.text;
        cuts += n;
    }
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 5u) << "a line a second, not a line a period";
    size_t jumps = 0;
    for (size_t i = before + 1; i < path.out.size(); ++i)
        jumps += path.out[i] - path.out[i - 1] != 1;
    EXPECT_GT(jumps, 30u);
    EXPECT_EQ(static_cast<long long>(jumps), cuts);
}

// While the filter runs, a backlog after a stall is cut from what the filter makes, so the
// stream jumps once, cleanly, instead of the jump being smeared over the filter's length.
TEST(RenderDrift, DropWhileResamplingIsOneCleanJump) {
    Path path(300);  // the sink's clock runs 300 ppm fast
    for (int i = 0; i < 3000 && path.log.countContaining(kTag, "correcting") == 0; ++i)
        path.play(1);
    ASSERT_EQ(1u, path.log.countContaining(kTag, "correcting"));
    path.play(50);
    const size_t before = path.out.size();
    // 200 ms without the renderer, then the 20 periods that came meanwhile, and on.
    path.arrive(200000);
    for (int64_t rest = 20; rest >= 0; --rest) path.render(rest * kPeriod);
    path.play(100);
    ASSERT_EQ(0u, path.log.countContaining(kTag, "passing through")) << "still resampling";
    const size_t drops = path.log.countContaining(kTag, "drift control dropped ");
    ASSERT_GE(drops, 1u);
    // Resampled, the ramp steps by about one a frame; a jump goes on the ramp at once.
    const std::vector<int32_t>& out = path.out;
    size_t jumps = 0, stray = 0;
    for (size_t i = before + 1; i < out.size(); ++i) {
        const int32_t diff = out[i] - out[i - 1];
        if (diff > kPeriod / 2) {
            ++jumps;
        } else if (diff < 0 || diff > 2) {
            ++stray;
        }
    }
    EXPECT_GE(jumps, 1u);
    EXPECT_LE(jumps, drops) << "a jump no drop explains";
    EXPECT_EQ(0u, stray) << "frames between the tracks: the jump went through the filter";
}

}  // namespace

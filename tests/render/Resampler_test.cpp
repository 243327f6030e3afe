#include "render/Resampler.h"

#include <gtest/gtest.h>
#include <math.h>
#include <testing/sine_fit.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

// Counts every allocation in this test program, so a test can see none happens where none may.
// The thread sanitizer's runtime defines operator new itself; there the count is left out.
#if defined(__SANITIZE_THREAD__)
#define QUENVAR_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENVAR_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QUENVAR_COUNT_ALLOCATIONS
#define QUENVAR_COUNT_ALLOCATIONS 1
#endif

static std::atomic<long> gAllocations{0};

#if QUENVAR_COUNT_ALLOCATIONS
void* operator new(size_t n) {
    ++gAllocations;
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
#if defined(__GNUC__) && !defined(__clang__)
// What our operator new hands out is malloc's; GCC cannot see that through the inlined pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
#endif

namespace {

// Feeds `in` (stereo) in uneven chunks and collects everything that comes out.
std::vector<int32_t> run(Resampler& rs, const std::vector<int32_t>& in, size_t chunkBase = 480) {
    std::vector<int32_t> out, buf;
    size_t frames = in.size() / 2, at = 0, k = 0;
    while (at < frames) {
        size_t n = std::min(frames - at, chunkBase + (k++ % 7) * 13);
        buf.resize(rs.maxOutput(n) * 2);
        size_t got = rs.process(&in[at * 2], n, buf.data(), buf.size() / 2);
        out.insert(out.end(), buf.begin(), buf.begin() + got * 2);
        at += n;
    }
    return out;
}

std::vector<int32_t> sine(size_t frames, double hz, double rate, double level) {
    std::vector<int32_t> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double s = level * 8388607.0 * sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
        v[2 * i] = v[2 * i + 1] = static_cast<int32_t>(lround(s));
    }
    return v;
}

TEST(Resampler, StepOfOneCopiesBitForBitAfterTheFilterDelay) {
    std::mt19937 rng(7);
    std::vector<int32_t> in(20000 * 2);
    for (auto& s : in) s = static_cast<int32_t>(rng());
    in[10] = INT32_MIN;
    in[11] = INT32_MAX;
    Resampler rs;
    std::vector<int32_t> out = run(rs, in);
    ASSERT_EQ(out.size(), in.size() - Resampler::kDelay * 2);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[i]) << "sample " << i;
}

TEST(Resampler, AlignedAfterResamplingCopiesAgain) {
    std::vector<int32_t> in(30000 * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i * 2654435761u);
    Resampler rs;
    std::vector<int32_t> buf(4096 * 2), out;
    rs.setStep(1.0003);
    ASSERT_EQ(4096u, rs.process(in.data(), 10000, buf.data(), 4096));
    ASSERT_EQ(4096u, rs.process(&in[10000 * 2], 0, buf.data(), 4096));
    EXPECT_FALSE(rs.aligned());
    rs.setStep(1.0);
    rs.alignToFrame();
    EXPECT_TRUE(rs.aligned());
    out.resize(rs.maxOutput(20000) * 2);
    size_t n = rs.process(&in[10000 * 2], 20000, out.data(), out.size() / 2);
    ASSERT_GT(n, 1000u);
    // Every output frame is an input frame, consecutive ones in order.
    size_t first = 0;
    while (first < in.size() / 2 && in[first * 2] != out[0]) ++first;
    ASSERT_LT(first, in.size() / 2);
    for (size_t i = 0; i < n * 2; ++i) ASSERT_EQ(out[i], in[first * 2 + i]) << "sample " << i;
}

struct SineCase {
    double ppm;  // output clock offset: the step is 1 / (1 + ppm)
    double hz;
    double rate = 48000;
    double levelDb = 0.001;  // the pass band's flatness here
};

// The worst SINAD of the 4096-frame blocks of y, each fitted with a plain sine.
double worstBlockSinad(const std::vector<double>& y, double omega, int order = -1) {
    const size_t block = 4096;
    double worst = 1e9;
    for (size_t at = 0; at + block <= y.size(); at += block) {
        quenvar::SineFit fit = order < 0 ? quenvar::fitSine(&y[at], block, omega)
                                         : quenvar::fitSineNotch(&y[at], block, omega, order);
        worst = std::min(worst, fit.sinadDb);
    }
    return worst;
}

class ResamplerSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(ResamplerSine, HasTheExpectedFrequencyLevelAndPurity) {
    const double level = 0.5;  // -6 dBFS of 24 bits
    const SineCase c = GetParam();
    const double rate = c.rate;
    const double step = 1.0 / (1.0 + c.ppm * 1e-6);
    const size_t frames = 96000;
    std::vector<int32_t> in = sine(frames, c.hz, rate, level);
    Resampler rs;
    rs.setStep(step);
    std::vector<int32_t> out = run(rs, in);
    size_t outFrames = out.size() / 2;
    EXPECT_NEAR(static_cast<double>(outFrames), (frames - Resampler::kDelay) / step, 2.0);

    // Skip the start, where the filter still sees the silence before the first input frame.
    const size_t skip = 4 * Resampler::kTaps;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<double> y;
        for (size_t i = skip; i < outFrames; ++i) y.push_back(out[2 * i + ch]);
        double expectOmega = 2.0 * M_PI * c.hz / rate * step;
        quenvar::SineFit fit = quenvar::fitSine(y.data(), y.size(), expectOmega);
        EXPECT_NEAR(fit.omega / expectOmega, 1.0, 1e-8);
        EXPECT_NEAR(20 * log10(fit.amplitude / (level * 8388607.0)), 0.0, c.levelDb);
        // The 24-bit rounding of input and output alone allows about 137 dB.
        EXPECT_GE(worstBlockSinad(y, expectOmega), 120.0)
                << c.ppm << " ppm, " << c.hz << " Hz at " << rate << " Hz";
    }
}

// Up to 0.45 of the rate, where the tone's image after resampling lands closest to it.
INSTANTIATE_TEST_SUITE_P(
        Steps, ResamplerSine,
        ::testing::Values(SineCase{100, 1000}, SineCase{-100, 1000}, SineCase{300, 1000},
                          SineCase{-2000, 1000}, SineCase{100, 10000}, SineCase{2000, 20},
                          SineCase{-2000, 21600, 48000, 0.005}, SineCase{2000, 21600, 48000, 0.005},
                          SineCase{100, 19845, 44100, 0.005}, SineCase{-2000, 15000, 44100},
                          SineCase{2000, 43200, 96000, 0.005}, SineCase{-100, 86400, 192000, 0.005},
                          SineCase{2000, 60000, 192000}));

// The drift control moves the step a little every period; the tone only follows it.
TEST(Resampler, AStepThatMovesEveryPeriodLeavesNoSeam) {
    const double rate = 48000, hz = 15000, level = 0.5;
    std::vector<int32_t> in = sine(480 * 400, hz, rate, level), out, buf;
    Resampler rs;
    const size_t period = 480;
    double pos = 0;  // input position of the next output, as the steps add up
    std::vector<double> expectedPhase;
    for (size_t p = 0; p * period < in.size() / 2; ++p) {
        // From 1 - 2000 ppm to 1 + 2000 ppm and back over the run.
        double step = 1.0 - 2000e-6 * cos(2.0 * M_PI * p / 400.0);
        rs.setStep(step);
        buf.resize(rs.maxOutput(period) * 2);
        size_t got = rs.process(&in[p * period * 2], period, buf.data(), buf.size() / 2);
        for (size_t i = 0; i < got; ++i) {
            expectedPhase.push_back(2.0 * M_PI * hz * pos / rate);
            pos += step;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + got * 2);
    }
    // Each output is the tone at the input position the steps lead to: the error against it
    // is all there is besides the tone, so no fit can forgive a jump at a period's edge.
    const size_t skip = 4 * Resampler::kTaps;
    double err = 0, sig = 0;
    const double amp = level * 8388607.0;
    for (size_t i = skip; i < expectedPhase.size(); ++i) {
        double want = amp * sin(expectedPhase[i]);
        double e = out[2 * i] - want;
        err += e * e;
        sig += want * want;
    }
    EXPECT_GE(10 * log10(sig / err), 120.0);
}

TEST(Resampler, PrimedFromWhatWasPlayedContinuesWithoutASeamAndDrainsBackToCopies) {
    const double rate = 48000, hz = 1000, amp = 0.5 * 8388607.0;
    std::vector<int32_t> in = sine(30000, hz, rate, 0.5);
    const double step = 1.0001;
    Resampler rs;
    // 10000 frames were played untouched; from frame 10000 on the stream is resampled.
    rs.prime(in.data(), 10000);
    rs.setStep(step);
    std::vector<int32_t> out(12000 * 2);
    size_t n = rs.process(&in[10000 * 2], 10000, out.data(), 12000);
    ASSERT_GT(n, 9000u);
    // Output j plays input position 10000 + j * step: no jump where resampling began.
    double err = 0;
    for (size_t j = 0; j < 500; ++j) {
        double x = 10000 + static_cast<double>(j) * step;
        double e = out[2 * j] - amp * sin(2.0 * M_PI * hz * x / rate);
        err += e * e;
    }
    EXPECT_LT(20 * log10(sqrt(err / 500) / (amp / sqrt(2.0))), -100.0);

    // Back to a step of 1: what the filter holds comes out as copies, up to the last input frame.
    rs.setStep(1.0);
    rs.alignToFrame();
    std::vector<int32_t> tail(8000 * 2);
    size_t m = rs.process(&in[20000 * 2], 5000, tail.data(), 8000);
    m += rs.drain(&tail[m * 2], 8000 - m);
    ASSERT_GT(m, 1000u);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(tail[(m - 1000 + i) * 2], in[(24000 + i) * 2]) << i;
        ASSERT_EQ(tail[(m - 1000 + i) * 2 + 1], in[(24000 + i) * 2 + 1]) << i;
    }
}

// Other channel counts take a loop of their own; each channel comes out as a stereo one does.
TEST(Resampler, EveryChannelCountFiltersEachChannelAlike) {
    const size_t frames = 20000;
    std::vector<int32_t> stereo = sine(frames, 7000, 48000, 0.5);
    Resampler ref(2);
    ref.setStep(1.0013);
    std::vector<int32_t> want = run(ref, stereo);
    for (int channels : {1, 3, 6}) {
        // Channel c carries the tone scaled by 1 / (c + 1), the sign flipped on odd channels.
        std::vector<int32_t> in(frames * channels);
        for (size_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                in[i * channels + c] = stereo[2 * i] / (c + 1) * (c % 2 ? -1 : 1);
        Resampler rs(channels);
        rs.setStep(1.0013);
        std::vector<int32_t> out, buf;
        for (size_t at = 0; at < frames; at += 480) {
            size_t n = std::min<size_t>(480, frames - at);
            buf.resize(rs.maxOutput(n) * channels);
            size_t got = rs.process(&in[at * channels], n, buf.data(), buf.size() / channels);
            out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
        }
        ASSERT_EQ(out.size() / channels, want.size() / 2) << channels << " channels";
        Resampler one(2);  // the stereo path on each channel's own input, as the reference
        for (int c = 0; c < channels; ++c) {
            std::vector<int32_t> pair(frames * 2);
            for (size_t i = 0; i < frames; ++i)
                pair[2 * i] = pair[2 * i + 1] = in[i * channels + c];
            one.reset();
            one.setStep(1.0013);
            std::vector<int32_t> ref2 = run(one, pair);
            for (size_t i = 0; i < out.size() / channels; ++i)
                ASSERT_NEAR(out[i * channels + c], ref2[2 * i], 1)
                        << channels << " channels, channel " << c << ", frame " << i;
        }
    }
}

// The renderer's use, period after period: nothing is allocated once the resampler exists.
TEST(Resampler, PlaysPeriodsWithoutAllocating) {
    if (!QUENVAR_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
    const size_t period = 1920;  // 10 ms at 192 kHz
    std::vector<int32_t> in = sine(period, 1000, 192000, 0.5), out(8192 * 2);
    Resampler rs;
    const long before = gAllocations.load();
    size_t made = 0;
    for (int p = 0; p < 400; ++p) {
        const int phase = p / 100;  // resample, copy, resample again, drain back to copies
        if (phase == 0 || phase == 2) {
            if (p % 100 == 0 && phase == 2) rs.prime(in.data(), period);
            rs.setStep(1.0 + 0.002 * sin(p * 0.1));
        } else if (p % 100 == 0) {
            rs.setStep(1.0);
            rs.alignToFrame();
        }
        made += rs.process(in.data(), period, out.data(), out.size() / 2);
        made += rs.drain(out.data(), out.size() / 2);
    }
    const long allocated = gAllocations.load() - before;
    EXPECT_EQ(allocated, 0);
    EXPECT_GT(made, 390u * period);
}

TEST(Resampler, OutputCountFollowsTheStep) {
    Resampler rs;
    rs.setStep(1.002);
    std::vector<int32_t> in(480 * 2, 1), out(2048 * 2);
    size_t total = 0;
    for (int i = 0; i < 1000; ++i) total += rs.process(in.data(), 480, out.data(), 2048);
    EXPECT_NEAR(static_cast<double>(total), (480000 - Resampler::kDelay) / 1.002, 2.0);
    EXPECT_NEAR(rs.pendingFrames(), Resampler::kDelay, 2.0);
}

}  // namespace

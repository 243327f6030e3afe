#include "render/Resampler.h"

#include <gtest/gtest.h>
#include <math.h>
#include <testing/sine_fit.h>

#include <random>
#include <vector>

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
};

class ResamplerSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(ResamplerSine, HasTheExpectedFrequencyLevelAndPurity) {
    const double rate = 48000, level = 0.5;  // -6 dBFS of 24 bits
    const SineCase c = GetParam();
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
        EXPECT_NEAR(20 * log10(fit.amplitude / (level * 8388607.0)), 0.0, 0.001);
        EXPECT_GE(fit.sinadDb, 100.0) << c.ppm << " ppm, " << c.hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ResamplerSine,
                         ::testing::Values(SineCase{100, 1000}, SineCase{-100, 1000},
                                           SineCase{300, 1000}, SineCase{-2000, 1000},
                                           SineCase{100, 10000}));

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

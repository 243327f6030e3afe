#include "render/Resampler.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int kHalf = Resampler::kTaps / 2;
// Pass band to about 0.39 of the rate, stop band from about 0.51; the Kaiser window's beta sets
// the stop band near -120 dB, which keeps the ripple that moves with the phase far below 24 bits.
constexpr double kCutoff = 0.45;
constexpr double kBeta = 12.0;

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 64; ++k) {
        double t = x / (2.0 * k);
        term *= t * t;
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double kernel(double x) {
    double r = x / kHalf;
    if (r <= -1.0 || r >= 1.0) return 0.0;
    double y = 2.0 * kCutoff * x;
    double sinc = fabs(y) < 1e-12 ? 1.0 : sin(M_PI * y) / (M_PI * y);
    return 2.0 * kCutoff * sinc * besselI0(kBeta * sqrt(1.0 - r * r)) / besselI0(kBeta);
}

// Row p holds the taps for an output centred p / kPhases of a frame after a whole frame; one row
// more than the phases so that interpolation can read row p + 1. Each row sums to exactly 1 so
// that the gain does not move with the phase.
struct Table {
    double taps[Resampler::kPhases + 1][Resampler::kTaps];
    Table() {
        for (int p = 0; p <= Resampler::kPhases; ++p) {
            double mu = static_cast<double>(p) / Resampler::kPhases;
            double sum = 0.0;
            for (int k = 0; k < Resampler::kTaps; ++k) {
                taps[p][k] = kernel((k - (kHalf - 1)) - mu);
                sum += taps[p][k];
            }
            for (int k = 0; k < Resampler::kTaps; ++k) taps[p][k] /= sum;
        }
    }
};

const Table& table() {
    static const Table t;
    return t;
}

int32_t toSample(double v) {
    double r = floor(v + 0.5);
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

}  // namespace

Resampler::Resampler(int channels)
    : mChannels(channels > 0 ? channels : 1), mCoef(kTaps), mAcc(mChannels) {
    table();
    reset();
}

void Resampler::reset() {
    // kHalf - 1 frames of silence before the first input frame: the first output is centred on
    // that frame and needs kHalf frames after it.
    mFrames = kHalf - 1;
    mBuf.assign(mFrames * mChannels, 0);
    mPos = mFrames;
    mFrac = 0.0;
}

void Resampler::prime(const int32_t* history, size_t frames) {
    reset();
    const size_t ch = static_cast<size_t>(mChannels);
    size_t n = std::min(frames, mFrames);
    if (n > 0) memcpy(&mBuf[(mFrames - n) * ch], history + (frames - n) * ch, n * ch * 4);
}

size_t Resampler::drain(int32_t* out, size_t maxOut) {
    if (mStep != 1.0 || mFrac != 0.0) return 0;
    const size_t ch = static_cast<size_t>(mChannels);
    size_t n = mPos < mFrames ? std::min(mFrames - mPos, maxOut) : 0;
    if (n > 0) memcpy(out, &mBuf[mPos * ch], n * ch * sizeof(int32_t));
    mPos += n;
    return n;
}

void Resampler::alignToFrame() {
    if (mFrac >= 0.5) ++mPos;
    mFrac = 0.0;
}

size_t Resampler::maxOutput(size_t inFrames) const {
    double avail = static_cast<double>(mFrames + inFrames) - static_cast<double>(mPos) - mFrac;
    if (avail <= 0) return 1;
    double step = mStep > 0.5 ? mStep : 0.5;
    return static_cast<size_t>(avail / step) + 2;
}

double Resampler::pendingFrames() const {
    return static_cast<double>(mFrames) - static_cast<double>(mPos) - mFrac;
}

size_t Resampler::process(const int32_t* in, size_t inFrames, int32_t* out, size_t maxOut) {
    const size_t ch = static_cast<size_t>(mChannels);
    if (inFrames > 0) {
        mBuf.resize((mFrames + inFrames) * ch);
        memcpy(&mBuf[mFrames * ch], in, inFrames * ch * sizeof(int32_t));
        mFrames += inFrames;
    }
    const Table& t = table();
    size_t written = 0;
    while (written < maxOut && mPos + kHalf < mFrames) {
        int32_t* o = out + written * ch;
        if (mStep == 1.0 && mFrac == 0.0) {
            memcpy(o, &mBuf[mPos * ch], ch * sizeof(int32_t));
            ++mPos;
        } else {
            double p = mFrac * kPhases;
            int row = static_cast<int>(p);
            if (row >= kPhases) row = kPhases - 1;
            double f = p - row;
            const double* a = t.taps[row];
            const double* b = t.taps[row + 1];
            for (int k = 0; k < kTaps; ++k) mCoef[k] = a[k] + f * (b[k] - a[k]);
            const int32_t* x = &mBuf[(mPos - (kHalf - 1)) * ch];
            if (ch == 2) {
                double l = 0.0, r = 0.0;
                for (int k = 0; k < kTaps; ++k) {
                    l += mCoef[k] * x[2 * k];
                    r += mCoef[k] * x[2 * k + 1];
                }
                o[0] = toSample(l);
                o[1] = toSample(r);
            } else {
                std::fill(mAcc.begin(), mAcc.end(), 0.0);
                for (int k = 0; k < kTaps; ++k)
                    for (size_t c = 0; c < ch; ++c) mAcc[c] += mCoef[k] * x[k * ch + c];
                for (size_t c = 0; c < ch; ++c) o[c] = toSample(mAcc[c]);
            }
            double next = mFrac + mStep;
            double whole = floor(next);
            mPos += static_cast<size_t>(whole);
            mFrac = next - whole;
        }
        ++written;
    }
    // Keep only the history the next output needs.
    size_t first = mPos >= static_cast<size_t>(kHalf - 1) ? mPos - (kHalf - 1) : 0;
    if (first > mFrames) first = mFrames;
    if (first > 0) {
        memmove(mBuf.data(), &mBuf[first * ch], (mFrames - first) * ch * sizeof(int32_t));
        mFrames -= first;
        mPos -= first;
        mBuf.resize(mFrames * ch);
    }
    return written;
}

#include "render/Resampler.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int kTaps = Resampler::kTaps;
constexpr int kHalf = kTaps / 2;
constexpr int kLanes = 8;  // independent sums per channel in the plain loop for other counts
static_assert(kTaps % 16 == 0, "the stereo loop runs in whole blocks of 16 taps");
// A tone up to 0.45 of the rate passes; its image, which lands next to it after resampling, starts
// at 0.55 and is held near -131 dB by the cut-off just under half the rate and the window's beta.
constexpr double kCutoff = 0.495;
constexpr double kBeta = 13.5;

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 100; ++k) {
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

// Row p holds the taps for an output centred p / kPhases of a frame after a whole frame, and next
// to them their difference to row p + 1, so that the taps between two rows are base + f * slope.
// Each row sums to exactly 1 so that the gain does not move with the phase. Linear interpolation
// leaves images (tone / rate / kPhases)^2 below the tone: -134 dB at 0.45 of the rate.
struct Table {
    struct Row {
        float base[kTaps];
        float slope[kTaps];
    };
    Row rows[Resampler::kPhases];
    Table() {
        double prev[kTaps], cur[kTaps];
        makeRow(0, prev);
        for (int p = 0; p < Resampler::kPhases; ++p) {
            makeRow(p + 1, cur);
            for (int k = 0; k < kTaps; ++k) {
                rows[p].base[k] = static_cast<float>(prev[k]);
                rows[p].slope[k] = static_cast<float>(cur[k] - prev[k]);
                prev[k] = cur[k];
            }
        }
    }
    static void makeRow(int p, double* taps) {
        double mu = static_cast<double>(p) / Resampler::kPhases;
        double sum = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            taps[k] = kernel((k - (kHalf - 1)) - mu);
            sum += taps[k];
        }
        for (int k = 0; k < kTaps; ++k) taps[k] /= sum;
    }
};

// Made once, by the first resampler constructed.
const float* table() {
    static const Table t;
    static_assert(sizeof(Table::Row) == 2 * kTaps * sizeof(float), "rows follow each other");
    return t.rows[0].base;
}

int32_t toSample(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v + copysign(0.5, v));  // half away from zero, no branch
}

// The lanes' halves are added in float (as one more step of the sum), the rest in double.
inline double sumLanes(const float* acc) {
    float half[kLanes / 2];
    for (int j = 0; j < kLanes / 2; ++j) half[j] = acc[j] + acc[j + kLanes / 2];
    double s = 0.0;
    for (int j = 0; j < kLanes / 2; ++j) s += half[j];
    return s;
}

// Four floats as one value: GCC's and clang's generic vectors, which become NEON on arm64 and SSE
// on x86-64 (or plain code elsewhere). The same loop written over arrays is vectorised by one
// compiler and left scalar, or half as wide, by the other.
typedef float Float4 __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    memcpy(&v, p, sizeof(v));  // any alignment
    return v;
}

inline double sum4(Float4 v) {
    return static_cast<double>(v[0] + v[2]) + static_cast<double>(v[1] + v[3]);
}

}  // namespace

Resampler::Resampler(int channels)
    : mChannels(channels > 0 ? channels : 1),
      mBuf((kReserveFrames + kTaps) * mChannels),
      mPlanes((kReserveFrames + kTaps) * mChannels),
      mCapacity(kReserveFrames + kTaps),
      mTable(table()),
      mCoef(kTaps) {
    reset();
}

void Resampler::reset() {
    // kHalf - 1 frames of silence before the first input frame: the first output is centred on
    // that frame and needs kHalf frames after it.
    mFrames = kHalf - 1;
    const size_t ch = static_cast<size_t>(mChannels);
    std::fill(mBuf.begin(), mBuf.begin() + mFrames * ch, 0);
    for (size_t c = 0; c < ch; ++c) std::fill_n(&mPlanes[c * mCapacity], mFrames, 0.0f);
    mPos = mFrames;
    mFrac = 0.0;
}

void Resampler::prime(const int32_t* history, size_t frames) {
    reset();
    const size_t ch = static_cast<size_t>(mChannels);
    size_t n = std::min(frames, mFrames);
    if (n == 0) return;
    const int32_t* from = history + (frames - n) * ch;
    const size_t at = mFrames - n;
    memcpy(&mBuf[at * ch], from, n * ch * sizeof(int32_t));
    for (size_t c = 0; c < ch; ++c) {
        float* plane = &mPlanes[c * mCapacity + at];
        for (size_t i = 0; i < n; ++i) plane[i] = static_cast<float>(from[i * ch + c]);
    }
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

void Resampler::append(const int32_t* in, size_t frames) {
    const size_t ch = static_cast<size_t>(mChannels);
    if (mFrames + frames > mCapacity) {
        // More unplayed input than the reserve: grow, off the steady path.
        size_t cap = std::max(mFrames + frames, 2 * mCapacity);
        mBuf.resize(cap * ch);
        std::vector<float> planes(cap * ch);
        for (size_t c = 0; c < ch; ++c)
            std::copy_n(&mPlanes[c * mCapacity], mFrames, &planes[c * cap]);
        mPlanes.swap(planes);
        mCapacity = cap;
    }
    memcpy(&mBuf[mFrames * ch], in, frames * ch * sizeof(int32_t));
    if (ch == 2) {
        float* l = &mPlanes[mFrames];
        float* r = &mPlanes[mCapacity + mFrames];
        for (size_t i = 0; i < frames; ++i) {
            l[i] = static_cast<float>(in[2 * i]);
            r[i] = static_cast<float>(in[2 * i + 1]);
        }
    } else {
        for (size_t c = 0; c < ch; ++c) {
            float* plane = &mPlanes[c * mCapacity + mFrames];
            for (size_t i = 0; i < frames; ++i) plane[i] = static_cast<float>(in[i * ch + c]);
        }
    }
    mFrames += frames;
}

// One output frame centred on mPos + mFrac.
void Resampler::filterFrame(int32_t* out) {
    double p = mFrac * kPhases;
    int row = static_cast<int>(p);
    if (row >= kPhases) row = kPhases - 1;
    const float f = static_cast<float>(p - row);
    const float* base = mTable + static_cast<size_t>(row) * 2 * kTaps;
    const float* slope = base + kTaps;
    const size_t first = mPos - (kHalf - 1);
    if (mChannels == 2) {
        const float* l = &mPlanes[first];
        const float* r = &mPlanes[mCapacity + first];
        // Two sets of sums over alternate blocks of taps: twice the additions in flight.
        Float4 aL0 = {}, aL1 = {}, aR0 = {}, aR1 = {}, bL0 = {}, bL1 = {}, bR0 = {}, bR1 = {};
        const Float4 ff = {f, f, f, f};
        for (int k = 0; k < kTaps; k += 16) {
            const Float4 c0 = load4(base + k) + ff * load4(slope + k);
            const Float4 c1 = load4(base + k + 4) + ff * load4(slope + k + 4);
            aL0 += c0 * load4(l + k);
            aL1 += c1 * load4(l + k + 4);
            aR0 += c0 * load4(r + k);
            aR1 += c1 * load4(r + k + 4);
            const Float4 c2 = load4(base + k + 8) + ff * load4(slope + k + 8);
            const Float4 c3 = load4(base + k + 12) + ff * load4(slope + k + 12);
            bL0 += c2 * load4(l + k + 8);
            bL1 += c3 * load4(l + k + 12);
            bR0 += c2 * load4(r + k + 8);
            bR1 += c3 * load4(r + k + 12);
        }
        out[0] = toSample(sum4((aL0 + bL0) + (aL1 + bL1)));
        out[1] = toSample(sum4((aR0 + bR0) + (aR1 + bR1)));
        return;
    }
    float* coef = mCoef.data();
    for (int k = 0; k < kTaps; ++k) coef[k] = base[k] + f * slope[k];
    for (int c = 0; c < mChannels; ++c) {
        const float* x = &mPlanes[static_cast<size_t>(c) * mCapacity + first];
        float acc[kLanes] = {};
        for (int k = 0; k < kTaps; k += kLanes)
            for (int j = 0; j < kLanes; ++j) acc[j] += coef[k + j] * x[k + j];
        out[c] = toSample(sumLanes(acc));
    }
}

size_t Resampler::process(const int32_t* in, size_t inFrames, int32_t* out, size_t maxOut) {
    const size_t ch = static_cast<size_t>(mChannels);
    if (inFrames > 0) append(in, inFrames);
    size_t written = 0;
    while (written < maxOut && mPos + kHalf < mFrames) {
        if (mStep == 1.0 && mFrac == 0.0) {
            // Copies, as many as are due at once.
            size_t n = std::min(maxOut - written, mFrames - kHalf - mPos);
            memcpy(out + written * ch, &mBuf[mPos * ch], n * ch * sizeof(int32_t));
            mPos += n;
            written += n;
            continue;
        }
        filterFrame(out + written * ch);
        double next = mFrac + mStep;
        double whole = floor(next);
        mPos += static_cast<size_t>(whole);
        mFrac = next - whole;
        ++written;
    }
    discardPlayed();
    return written;
}

// Keeps only the history the next output needs.
void Resampler::discardPlayed() {
    const size_t ch = static_cast<size_t>(mChannels);
    size_t first = mPos >= static_cast<size_t>(kHalf - 1) ? mPos - (kHalf - 1) : 0;
    if (first > mFrames) first = mFrames;
    if (first == 0) return;
    const size_t keep = mFrames - first;
    memmove(mBuf.data(), &mBuf[first * ch], keep * ch * sizeof(int32_t));
    for (size_t c = 0; c < ch; ++c) {
        float* plane = &mPlanes[c * mCapacity];
        memmove(plane, plane + first, keep * sizeof(float));
    }
    mFrames = keep;
    mPos -= first;
}

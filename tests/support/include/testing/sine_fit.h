#pragma once

// Four-parameter least-squares sine fit (amplitude, phase, frequency, offset) and the SINAD of
// what the fit leaves over. Header-only, shared by the resampler's tests and the quality bench.

#include <math.h>
#include <stddef.h>

#include <vector>

namespace quenvar {

struct SineFit {
    double omega = 0;      // radians per sample
    double amplitude = 0;  // peak
    double offset = 0;
    double residualRms = 0;
    double sinadDb = 0;
};

namespace detail {

// Solves the n x n system m * x = v in place (partial pivoting); false if singular.
template <int N>
inline bool solve(double m[N][N], double v[N], int n) {
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r)
            if (fabs(m[r][c]) > fabs(m[piv][c])) piv = r;
        if (m[piv][c] == 0) return false;
        for (int k = 0; k < n; ++k) {
            double t = m[c][k];
            m[c][k] = m[piv][k];
            m[piv][k] = t;
        }
        double t = v[c];
        v[c] = v[piv];
        v[piv] = t;
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            double f = m[r][c] / m[c][c];
            for (int k = c; k < n; ++k) m[r][k] -= f * m[c][k];
            v[r] -= f * v[c];
        }
    }
    for (int c = 0; c < n; ++c) v[c] /= m[c][c];
    return true;
}

}  // namespace detail

// Fits y[0..n) starting from the frequency guess omega0 (close to within a fraction of a bin).
inline SineFit fitSine(const double* y, size_t n, double omega0) {
    SineFit fit;
    double omega = omega0, a = 0, b = 0, c = 0;
    const double mid = static_cast<double>(n) / 2.0;
    for (int iter = 0; iter < 8; ++iter) {
        int params = iter == 0 ? 3 : 4;
        double m[4][4] = {}, v[4] = {};
        for (size_t i = 0; i < n; ++i) {
            double t = static_cast<double>(i) - mid;
            double cs = cos(omega * t), sn = sin(omega * t);
            double col[4] = {cs, sn, 1.0, t * (-a * sn + b * cs)};
            for (int r = 0; r < params; ++r) {
                v[r] += col[r] * y[i];
                for (int k = 0; k < params; ++k) m[r][k] += col[r] * col[k];
            }
        }
        if (!detail::solve<4>(m, v, params)) break;
        a = v[0];
        b = v[1];
        c = v[2];
        if (params == 4) omega += v[3];
    }
    double res = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) - mid;
        double e = y[i] - (a * cos(omega * t) + b * sin(omega * t) + c);
        res += e * e;
    }
    fit.omega = omega;
    fit.amplitude = sqrt(a * a + b * b);
    fit.offset = c;
    fit.residualRms = n ? sqrt(res / static_cast<double>(n)) : 0;
    double signalRms = fit.amplitude / sqrt(2.0);
    fit.sinadDb = fit.residualRms > 0 ? 20.0 * log10(signalRms / fit.residualRms) : 400.0;
    return fit;
}

// As a notch filter around the tone would judge it: the tone's amplitude and phase may wander
// slowly within the block (an envelope of the given polynomial order, at most 2, in both
// quadratures), as a resampler that follows a clock moves its pitch; whatever that leaves is
// noise and distortion. The frequency comes from fitSine first.
inline SineFit fitSineNotch(const double* y, size_t n, double omega0, int order = 2) {
    SineFit fit = fitSine(y, n, omega0);
    if (order < 0) order = 0;
    if (order > 2) order = 2;
    const int params = 2 * (order + 1) + 1;
    double m[7][7] = {}, v[7] = {};
    const double mid = static_cast<double>(n) / 2.0;
    auto basis = [&](size_t i, double* col) {
        double t = static_cast<double>(i) - mid, u = n > 1 ? t / mid : 0;
        double cs = cos(fit.omega * t), sn = sin(fit.omega * t), p = 1;
        for (int k = 0; k <= order; ++k, p *= u) {
            col[2 * k] = p * cs;
            col[2 * k + 1] = p * sn;
        }
        col[params - 1] = 1.0;
    };
    double col[7];
    for (size_t i = 0; i < n; ++i) {
        basis(i, col);
        for (int r = 0; r < params; ++r) {
            v[r] += col[r] * y[i];
            for (int k = 0; k < params; ++k) m[r][k] += col[r] * col[k];
        }
    }
    if (!detail::solve<7>(m, v, params)) return fit;
    double res = 0, sig = 0;
    for (size_t i = 0; i < n; ++i) {
        basis(i, col);
        double tone = 0;
        for (int r = 0; r < params - 1; ++r) tone += v[r] * col[r];
        double e = y[i] - tone - v[params - 1];
        res += e * e;
        sig += tone * tone;
    }
    fit.residualRms = n ? sqrt(res / static_cast<double>(n)) : 0;
    double signalRms = n ? sqrt(sig / static_cast<double>(n)) : 0;
    fit.sinadDb = fit.residualRms > 0 ? 20.0 * log10(signalRms / fit.residualRms) : 400.0;
    return fit;
}

}  // namespace quenvar

/*
 * Turns rows of per-second latency into a CSV file, an SVG chart and a count of underruns. The
 * functions take the same rows and keep nothing between calls. A NAN mean marks a second without a
 * measurement: it becomes empty CSV fields and a gap in the chart, while its underruns still
 * count. The chart first fits both axes to the rows, then writes grid, bands and means, target,
 * underrun marks and legend, since SVG paints later elements over earlier ones.
 */
#include "latency_plot.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace quenvar::bench {

// The step is the first of 1, 2, 5 or 10 times a power of ten that is no smaller than raw, the
// range divided by the gaps between ticks. For 0 to 60 and 11 ticks, raw is 6 and power is 1, so
// the step is 10, which gives 7 ticks.
Ticks niceTicks(double lo, double hi, int maxTicks) {
    Ticks t;
    const double span = hi > lo ? hi - lo : 1.0;
    const double raw = span / std::max(1, maxTicks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        t.step = m * power;
        if (t.step >= raw) break;
    }
    // Taking off 1e-9 keeps a lo that already lies on a tick from moving up a whole step when the
    // division rounds slightly high.
    t.first = std::ceil(lo / t.step - 1e-9) * t.step + 0.0;  // + 0.0: no "-0" label
    // A step of 0.05 gives 1.3, rounded up to 2 decimals; the 1e-9 keeps 0.01 at 2 should the
    // logarithm come out a hair above.
    t.decimals = t.step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(t.step) - 1e-9));
    return t;
}

namespace {
constexpr char kCsvHeader[] =
        "t_s,latency_min_ms,latency_mean_ms,latency_max_ms,underruns,streams,host_steal_max_ms\n";
}  // namespace

bool writeLatencyCsv(const std::string& path, const std::vector<LatencySecond>& rows) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(kCsvHeader, f);
    for (const LatencySecond& r : rows) {
        char steal[32] = "";
        if (!std::isnan(r.stealMaxMs)) snprintf(steal, sizeof(steal), "%.0f", r.stealMaxMs);
        if (std::isnan(r.meanMs)) {
            fprintf(f, "%.0f,,,,%llu,%zu,%s\n", r.t, r.underruns, r.streams, steal);
        } else {
            fprintf(f, "%.0f,%.3f,%.3f,%.3f,%llu,%zu,%s\n", r.t, r.minMs, r.meanMs, r.maxMs,
                    r.underruns, r.streams, steal);
        }
    }
    return fclose(f) == 0;
}

// Adds up the growth of a running count. Counts of 3 and then 5 with the same streams value add 2;
// if streams changes and the count is then 1, the whole 1 is added.
UnderrunCount countUnderruns(const std::vector<LatencySecond>& rows, double settleS,
                             double stealMs) {
    UnderrunCount n;
    const LatencySecond* prev = nullptr;
    for (const LatencySecond& r : rows) {
        // The count is the newest stream's: a new stream starts it again.
        unsigned long long added = r.underruns;
        // A count that falls without a change in streams is also taken as a fresh start, which
        // keeps the unsigned subtraction from wrapping.
        if (prev != nullptr && r.streams == prev->streams && r.underruns >= prev->underruns)
            added = r.underruns - prev->underruns;
        // Rows up to settleS add nothing but still become prev, so the next row adds only its own
        // growth. An unknown steal is NAN, which fails both comparisons below.
        if (r.t > settleS && added > 0) {
            n.after += added;
            // Steal late in one second shows as an underrun in the next.
            if (r.stealMaxMs >= stealMs || (prev != nullptr && prev->stealMaxMs >= stealMs))
                n.withSteal += added;
        }
        prev = &r;
    }
    return n;
}

namespace {

// The i-th tick, without the rounding error of adding steps up, and 0 rather than "-0".
double tickAt(const Ticks& t, int i) {
    const double v = t.first + i * t.step;
    return std::fabs(v) < t.step * 1e-6 ? 0.0 : v;
}

// Pixels: the margins leave a plot area of 810 by 330.
constexpr double kWidth = 900, kHeight = 420;
constexpr double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;

// Runs of consecutive measured seconds, each drawn as one band and one line.
std::vector<std::vector<const LatencySecond*>> measuredRuns(
        const std::vector<LatencySecond>& rows) {
    // Starting with one empty run keeps back() valid; a gap opens a new run only after a filled
    // one, and an empty last run is dropped.
    std::vector<std::vector<const LatencySecond*>> runs(1);
    for (const LatencySecond& r : rows) {
        if (std::isnan(r.meanMs)) {
            if (!runs.back().empty()) runs.emplace_back();
            continue;
        }
        runs.back().push_back(&r);
    }
    if (runs.back().empty()) runs.pop_back();
    return runs;
}

}  // namespace

bool writeLatencySvg(const std::string& path, const std::vector<LatencySecond>& rows,
                     const std::string& title, std::optional<double> targetMs) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    // tMax starts at 1 so that X never divides by zero.
    double tMax = 1, lMin = INFINITY, lMax = -INFINITY;
    for (const LatencySecond& r : rows) {
        tMax = std::max(tMax, r.t);
        if (std::isnan(r.meanMs)) continue;
        lMin = std::min(lMin, r.minMs);
        lMax = std::max(lMax, r.maxMs);
    }
    if (targetMs) {
        lMin = std::min(lMin, *targetMs);
        lMax = std::max(lMax, *targetMs);
    }
    // Holds only when nothing was measured and there is no target, as both limits are then still
    // infinite.
    if (lMin > lMax) lMin = 0, lMax = 1;
    // At least 1 ms of room keeps hi above lo for a flat latency. Values from 20 to 45 get a pad
    // of 2, so the axis runs from 18 to 47.
    const double pad = std::max(1.0, (lMax - lMin) * 0.08);
    const double lo = std::max(0.0, lMin - pad), hi = lMax + pad;
    auto X = [&](double t) { return kLeft + (kWidth - kLeft - kRight) * t / tMax; };
    // SVG y grows downwards, so hi lands at the top edge, 40, and lo at the bottom edge, 370.
    auto Y = [&](double ms) { return kTop + (kHeight - kTop - kBottom) * (hi - ms) / (hi - lo); };
    fprintf(f,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
            "font-family=\"sans-serif\" font-size=\"12\">\n"
            "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
            "<text x=\"%.0f\" y=\"22\" font-size=\"14\">%s</text>\n",
            kWidth, kHeight, kLeft, title.c_str());
    const Ticks yTicks = niceTicks(lo, hi, 9);
    for (int i = 0; yTicks.first + i * yTicks.step <= hi + 1e-9; ++i) {
        const double ms = tickAt(yTicks, i);
        fprintf(f,
                "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.*f</text>\n",
                kLeft, kWidth - kRight, Y(ms), Y(ms), kLeft - 6, Y(ms) + 4, yTicks.decimals, ms);
    }
    const Ticks tx = niceTicks(0, tMax, 11);
    for (int i = 0; tx.first + i * tx.step <= tMax + 1e-9; ++i) {
        const double t = tickAt(tx, i);
        fprintf(f,
                "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%.*f</text>\n",
                X(t), X(t), kTop, kHeight - kBottom, X(t), kHeight - kBottom + 16, tx.decimals, t);
    }
    fprintf(f,
            "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (s)</text>\n"
            "<text x=\"16\" y=\"%.1f\" transform=\"rotate(-90 16 %.1f)\" "
            "text-anchor=\"middle\">latency (ms)</text>\n",
            (kLeft + kWidth - kRight) / 2, kHeight - 12, (kTop + kHeight - kBottom) / 2,
            (kTop + kHeight - kBottom) / 2);
    // A second's values cover the second that ends at r.t; a lone second shows as a short bar.
    for (const auto& run : measuredRuns(rows)) {
        // The outline runs forward along the maxima and back along the minima, so the polygon
        // closes without crossing itself. The 0.5 puts each value in the middle of its second: t =
        // 10 is drawn at 9.5.
        fprintf(f, "<polygon fill=\"#1f5fbf\" fill-opacity=\"0.2\" stroke=\"none\" points=\"");
        for (const LatencySecond* r : run) fprintf(f, "%.1f,%.1f ", X(r->t - 0.5), Y(r->maxMs));
        for (auto it = run.rbegin(); it != run.rend(); ++it)
            fprintf(f, "%.1f,%.1f ", X((*it)->t - 0.5), Y((*it)->minMs));
        fprintf(f,
                "\"/>\n<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" "
                "points=\"");
        for (const LatencySecond* r : run) fprintf(f, "%.1f,%.1f ", X(r->t - 0.5), Y(r->meanMs));
        fprintf(f, "\"/>\n");
    }
    if (targetMs) {
        fprintf(f,
                "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"#2a2\" "
                "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n",
                kLeft, kWidth - kRight, Y(*targetMs), Y(*targetMs));
    }
    unsigned long long last = 0;
    bool anyUnderrun = false;
    for (const LatencySecond& r : rows) {
        if (r.underruns > last) {
            anyUnderrun = true;
            fprintf(f,
                    "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"red\" "
                    "stroke-width=\"2\"/>\n",
                    X(r.t - 0.5), X(r.t - 0.5), kHeight - kBottom, kHeight - kBottom - 10);
        }
        last = r.underruns < last ? 0 : r.underruns;
    }
    // The legend names only what is drawn, right-aligned above the plot.
    const double bandW = 150, meanW = 70, targetW = 125, underrunW = 75;
    // Set back by the widths of the entries to come, so that they end at the right margin: 660
    // with neither target nor underruns, 460 with both. The steps of lx below must match these
    // widths.
    double lx = kWidth - kRight - bandW - meanW - (targetMs ? targetW : 0) -
                (anyUnderrun ? underrunW : 0);
    const double ly = kTop - 10;
    fprintf(f,
            "<rect x=\"%.0f\" y=\"%.0f\" width=\"14\" height=\"10\" fill=\"#1f5fbf\" "
            "fill-opacity=\"0.2\"/><text x=\"%.0f\" y=\"%.0f\">min-max per second</text>\n",
            lx, ly - 9, lx + 18, ly);
    lx += bandW;
    fprintf(f,
            "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#1f5fbf\" "
            "stroke-width=\"1.5\"/><text x=\"%.0f\" y=\"%.0f\">mean</text>\n",
            lx, lx + 18, ly - 4, ly - 4, lx + 22, ly);
    lx += meanW;
    if (targetMs) {
        fprintf(f,
                "<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"#2a2\" "
                "stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/><text x=\"%.0f\" y=\"%.0f\">"
                "target %.1f ms</text>\n",
                lx, lx + 20, ly - 4, ly - 4, lx + 24, ly, *targetMs);
        lx += targetW;
    }
    if (anyUnderrun) {
        fprintf(f, "<text x=\"%.0f\" y=\"%.0f\" fill=\"red\">| underrun</text>\n", lx, ly);
    }
    fprintf(f, "</svg>\n");
    return fclose(f) == 0;
}

}  // namespace quenvar::bench

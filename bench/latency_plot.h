#pragma once

// The latency of a cast over time as an SVG: per second, the band from the lowest to the highest
// latency of a frame played in that second and the mean as a line; the target as a dashed line
// when there is one; output underruns as red ticks on the time axis (and in the legend only when
// there were any). Seconds in which nothing was measured leave a gap.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quenvar::bench {

struct LatencySecond {
    double t = 0;      // end of the second, seconds into the measurement
    double minMs = 0;  // the three are NAN when no frame's latency was measured
    double meanMs = 0;
    double maxMs = 0;
    unsigned long long underruns = 0;  // of the newest stream, so far
    size_t streams = 0;
    // The most the host took from any one of the cores the run may use, in that second (its
    // "steal"; NAN when not known): periods come late then, whatever the service does.
    double stealMaxMs = NAN;
};

// The underruns after the first settleS seconds, and how many of them came in a second in which,
// or right after one in which, the host took stealMs or more from one of the run's cores.
struct UnderrunCount {
    unsigned long long after = 0;
    unsigned long long withSteal = 0;
};
UnderrunCount countUnderruns(const std::vector<LatencySecond>& rows, double settleS,
                             double stealMs);

// Ticks for an axis over [lo, hi]: a step of 1, 2 or 5 times a power of ten giving at most
// maxTicks ticks, and the first tick at or above lo.
struct Ticks {
    double first = 0;
    double step = 1;
    int decimals = 0;  // enough to tell neighbouring ticks apart
};
Ticks niceTicks(double lo, double hi, int maxTicks);

// False when the file cannot be written.
bool writeLatencyCsv(const std::string& path, const std::vector<LatencySecond>& rows);
bool writeLatencySvg(const std::string& path, const std::vector<LatencySecond>& rows,
                     const std::string& title, std::optional<double> targetMs);

}  // namespace quenvar::bench

// The pipeline bench's latency plot: round ticks, the band and mean of each run of measured
// seconds, and nothing drawn for what was not measured.

#include "latency_plot.h"

#include <gtest/gtest.h>
#include <testing/TempRoot.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

using quenvar::bench::countUnderruns;
using quenvar::bench::LatencySecond;
using quenvar::bench::niceTicks;
using quenvar::bench::writeLatencySvg;

namespace {

// The search goes on one character after each hit, so overlapping occurrences would count too; the
// tags searched for here cannot overlap.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

LatencySecond measured(double t, double lo, double mean, double hi, unsigned long long ur = 0) {
    return LatencySecond{t, lo, mean, hi, ur, 1};
}
// NAN in the three latency fields marks a second without a measurement. The underrun count is
// still valid in such a row.
LatencySecond unmeasured(double t, unsigned long long ur = 0) {
    return LatencySecond{t, NAN, NAN, NAN, ur, 1};
}
// The latencies are fixed because only the underruns, the steal and the stream number matter to
// the tests using this. A higher stream number means that a new stream has begun.
LatencySecond withSteal(double t, unsigned long long ur, double stealMs, size_t streams = 1) {
    return LatencySecond{t, 30, 35, 40, ur, streams, stealMs};
}

}  // namespace

TEST(LatencyPlot, TicksAreRoundStepsThatCoverTheRange) {
    struct Case {
        const char* name;
        double lo, hi;
        int maxTicks;
        double first, step;
        int decimals;
    };
    // The step is the smallest round one that keeps within maxTicks. From 30.1 to 42.3 a step of 1
    // would need 12 ticks, more than 9, so it is 2, with ticks from 32 to 42. From 36.02 to 36.31
    // a step of 0.02 would need 15, so it is 0.05, which takes two decimals.
    const std::vector<Case> cases{
            {"the spread of a cast", 30.1, 42.3, 9, 32, 2, 0},
            {"a minute", 0, 60, 11, 0, 10, 0},
            {"eight seconds", 0, 8, 11, 0, 1, 0},
            {"a narrow band", 36.02, 36.31, 9, 36.05, 0.05, 2},
            {"a wide range", 0, 20000, 9, 0, 5000, 0},
    };
    for (const auto& c : cases) {
        const auto t = niceTicks(c.lo, c.hi, c.maxTicks);
        EXPECT_NEAR(t.first, c.first, 1e-9) << "case " << c.name;
        EXPECT_NEAR(t.step, c.step, 1e-9) << "case " << c.name;
        EXPECT_EQ(t.decimals, c.decimals) << "case " << c.name;
        EXPECT_LE((c.hi - t.first) / t.step + 1, c.maxTicks + 1e-9) << "case " << c.name;
        // The comparison with c.first cannot see this, as -0.0 equals 0.0, but it would be printed
        // as "-0" on the axis.
        EXPECT_FALSE(std::signbit(t.first)) << "no -0, case " << c.name;
    }
}

TEST(LatencyPlot, DrawsWhatWasMeasuredAndOnlyThat) {
    struct Case {
        const char* name;
        std::vector<LatencySecond> rows;
        std::optional<double> target;
        size_t bands;      // one per run of measured seconds
        bool underrunKey;  // the legend names underruns only when there were some
    };
    // In the gap case each run is a single second and must still get its own band and mean line.
    // In the underrun case the target of 20 lies below the measured 31 to 41 and must be drawn all
    // the same.
    const std::vector<Case> cases{
            {"steady", {measured(1, 31, 36, 41), measured(2, 31, 36, 41)}, 35.0, 1, false},
            {"a gap splits the band",
             {measured(1, 31, 36, 41), unmeasured(2), measured(3, 30, 35, 40)},
             std::nullopt,
             2,
             false},
            {"an underrun", {measured(1, 31, 36, 41), measured(2, 31, 36, 41, 1)}, 20.0, 1, true},
            {"nothing measured", {unmeasured(1), unmeasured(2)}, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        quenvar::testing::TempDir dir("quenvar-plot-test");
        const std::string path = dir.at("plot.svg");
        ASSERT_TRUE(writeLatencySvg(path, c.rows, "title", c.target)) << "case " << c.name;
        const std::string svg = dir.read("plot.svg");
        // Counting tags works only while polygons and polylines are used for nothing but bands and
        // mean lines; a new shape of either kind in the plot would break these checks. The dashed
        // stroke is likewise tied to the target line.
        EXPECT_EQ(count(svg, "<polygon"), c.bands) << "case " << c.name;
        EXPECT_EQ(count(svg, "<polyline"), c.bands) << "one mean line per band, case " << c.name;
        EXPECT_EQ(svg.find("underrun") != std::string::npos, c.underrunKey) << "case " << c.name;
        EXPECT_EQ(svg.find("stroke-dasharray") != std::string::npos, c.target.has_value())
                << "the target line, case " << c.name;
        if (c.target) {
            char label[32];
            snprintf(label, sizeof(label), "target %.1f ms", *c.target);
            EXPECT_NE(svg.find(label), std::string::npos) << "case " << c.name;
        }
        EXPECT_EQ(svg.find(">-0<"), std::string::npos) << "case " << c.name;
        // An unmeasured second must be skipped before its values are turned into coordinates, or
        // NAN would end up as text in the file.
        EXPECT_EQ(svg.find("nan"), std::string::npos) << "case " << c.name;
    }
}

TEST(LatencyPlot, TheBandSpansTheLowestAndHighestLatency) {
    quenvar::testing::TempDir dir("quenvar-plot-test");
    ASSERT_TRUE(writeLatencySvg(dir.at("plot.svg"),
                                {measured(1, 31, 36, 41), measured(2, 31, 36, 41)}, "title",
                                std::nullopt));
    const std::string svg = dir.read("plot.svg");
    // The polygon's points: the top edge at 41 ms, the bottom edge at 31 ms, a flat mean between.
    const std::regex polygon("<polygon[^>]*points=\"([^\"]*)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, polygon)) << svg;
    std::vector<double> ys;
    // A named copy, because the regex iterators below point into the string and need it to outlive
    // the loop.
    const std::string points = m[1];
    const std::regex point("([0-9.]+),([0-9.]+)");
    for (auto it = std::sregex_iterator(points.begin(), points.end(), point);
         it != std::sregex_iterator(); ++it) {
        ys.push_back(std::stod((*it)[2]));
    }
    // Two seconds on two edges make four points. The outline runs along the top edge first and
    // then along the bottom, so neighbours in the list share an edge.
    ASSERT_EQ(ys.size(), 4u);
    EXPECT_DOUBLE_EQ(ys[0], ys[1]) << "top edge";
    EXPECT_DOUBLE_EQ(ys[2], ys[3]) << "bottom edge";
    // SVG's y grows downwards, so the top edge has the smaller value.
    EXPECT_LT(ys[0] + 100, ys[2]) << "a band a third of the plot high, not a line";
}

// Underruns after the first second, and those that came with a host steal burst in their second
// or the one before; a new stream's count starts again.
TEST(LatencyPlot, UnderrunsAreCountedAfterTheFirstSecondAndToldApartBySteal) {
    struct Case {
        const char* name;
        std::vector<LatencySecond> rows;
        unsigned long long after, withSteal;
    };
    // Underruns are running totals within a stream, so a second adds its rise over the one before.
    // In the last case stream 1 adds 4, stream 2 starts over and adds 1, then 2 - 1 = 1, which
    // makes 6; only the last came with a burst, of 15 ms.
    const std::vector<Case> cases{
            {"none", {withSteal(1, 0, 0), withSteal(2, 0, 30)}, 0, 0},
            {"the first second's are left out", {withSteal(1, 2, 0), withSteal(2, 2, 0)}, 0, 0},
            {"one on a quiet host", {withSteal(1, 0, 0), withSteal(2, 1, 0)}, 1, 0},
            {"one in a burst", {withSteal(1, 0, 0), withSteal(2, 1, 20)}, 1, 1},
            {"one right after a burst",
             {withSteal(1, 0, 0), withSteal(2, 0, 10), withSteal(3, 1, 0)},
             1,
             1},
            {"two seconds after a burst",
             {withSteal(1, 0, 30), withSteal(2, 0, 0), withSteal(3, 1, 0)},
             1,
             0},
            {"below the burst size", {withSteal(1, 0, 0), withSteal(2, 3, 9)}, 3, 0},
            {"steal not known", {withSteal(1, 0, NAN), withSteal(2, 1, NAN)}, 1, 0},
            {"a new stream counts again",
             {withSteal(1, 0, 0), withSteal(2, 4, 0), withSteal(3, 1, 0, 2),
              withSteal(4, 2, 15, 2)},
             6,
             1},
    };
    for (const auto& c : cases) {
        // Leaves out the first second and takes 10 ms of steal as a burst. The limit itself
        // counts: 10 is a burst and 9 is not. An unknown steal is never one.
        const auto n = countUnderruns(c.rows, 1, 10);
        EXPECT_EQ(c.after, n.after) << "case " << c.name;
        EXPECT_EQ(c.withSteal, n.withSteal) << "case " << c.name;
    }
}

TEST(LatencyPlot, TheCsvHasTheStealOfEachSecondAndLeavesOutWhatIsNotKnown) {
    quenvar::testing::TempDir dir("quenvar-plot-test");
    // The middle row has neither latency nor steal, so those fields must be empty, while the last
    // row's steal of 0 is a known value and is written. The empty fields keep their commas, so the
    // columns stay in place.
    ASSERT_TRUE(quenvar::bench::writeLatencyCsv(
            dir.at("l.csv"), {withSteal(1, 0, 20), unmeasured(2, 1), withSteal(3, 1, 0)}));
    EXPECT_EQ(
            "t_s,latency_min_ms,latency_mean_ms,latency_max_ms,underruns,streams,"
            "host_steal_max_ms\n"
            "1,30.000,35.000,40.000,0,1,20\n"
            "2,,,,1,1,\n"
            "3,30.000,35.000,40.000,1,1,0\n",
            dir.read("l.csv"));
}

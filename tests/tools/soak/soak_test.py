#!/usr/bin/env python3
"""The soak's schedule, verdict and plot, without running the system."""
import datetime
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../tools/soak"))
from quenvar_soak import plot, schedule, verdict  # noqa: E402

MIX = schedule.parse_rate_mix("44100,48000,88200,96000,176400,192000")


class Schedule(unittest.TestCase):
    def test_same_seed_same_schedule_other_seed_other(self):
        a = schedule.make_schedule(7, 30, MIX)
        self.assertEqual(a, schedule.make_schedule(7, 30, MIX))
        self.assertNotEqual(a.events, schedule.make_schedule(8, 30, MIX).events)

    def test_an_hour_has_every_kind_and_rare_kinds_are_rare(self):
        s = schedule.make_schedule(1, 60, MIX).events
        kinds = [k for _, k, _ in s]
        for kind in schedule.KINDS:
            self.assertIn(kind.name, kinds)
            if kind.rare_s:
                times = [t for t, k, _ in s if k == kind.name]
                self.assertTrue(all(b - a >= kind.rare_s for a, b in zip(times, times[1:])),
                                kind.name)
        spacing = [b[0] - a[0] for a, b in zip(s, s[1:])]
        self.assertGreaterEqual(min(spacing), 3.0)
        self.assertLessEqual(max(spacing), 8.0)

    def test_only_the_kinds_asked_for_are_drawn(self):
        s = schedule.make_schedule(2, 10, MIX, kinds=["signal_flap", "output_drop"]).events
        self.assertEqual({k for _, k, _ in s}, {"signal_flap", "output_drop"})

    def test_rate_mix_is_respected_and_checked(self):
        s = schedule.make_schedule(3, 60, schedule.parse_rate_mix("44100,192000:2")).events
        rates = {p["rate"] for _, k, p in s if k.startswith("rate_")}
        self.assertEqual(rates, {44100, 192000})
        with self.assertRaises(ValueError):
            schedule.parse_rate_mix("44000")

    def test_a_corruption_is_scheduled_when_asked(self):
        s = schedule.make_schedule(3, 1, MIX, corrupt_at=20).events
        self.assertIn((20.0, "corrupt", {"frames": 4800}), s)
        self.assertNotIn("corrupt", [k for _, k, _ in schedule.make_schedule(3, 1, MIX).events])

    def test_sources_mix_the_ramp_and_the_tone_off_the_standard_clock(self):
        seen = set()
        lo, hi = schedule.POSITION_PPM
        for seed in range(40):
            src = schedule.make_schedule(seed, 1, MIX).sources
            self.assertEqual(src[0], ("ramp", 0), "runs and board restarts begin on source 0")
            contents = [c for c, _ in src.values()]
            self.assertIn("position", contents)
            self.assertGreaterEqual(contents.count("ramp"), 2)
            for s, (content, ppm) in src.items():
                if content == "position":
                    self.assertTrue(lo <= abs(ppm) <= hi, (seed, s, ppm))
                    seen.add(s)
                else:
                    self.assertEqual(ppm, 0)
        self.assertEqual(seen, {1, 2, 3, 4}, "every other source plays the tone in some run")


class ThreadBound(unittest.TestCase):
    def test_the_pool_bound_is_read_wherever_the_sources_keep_it(self):
        with tempfile.TemporaryDirectory() as root:
            d = os.path.join(root, "host/binder/src/pool")
            os.makedirs(d)
            with open(os.path.join(d, "a.cpp"), "w") as f:
                f.write("// kDefaultMaxThreads is below\n")
            with open(os.path.join(d, "limits.h"), "w") as f:
                f.write("constexpr size_t kDefaultMaxThreads = 7;  // call threads\n")
            self.assertEqual(verdict.binder_pool_bound(root), 7)
            self.assertEqual(verdict.max_threads(7), 12)
            os.remove(os.path.join(d, "limits.h"))
            with self.assertRaises(RuntimeError):
                verdict.binder_pool_bound(root)
        self.assertGreater(verdict.binder_pool_bound(), 0, "the project's own sources")


class LogTimes(unittest.TestCase):
    def test_the_year_comes_from_the_run(self):
        line = "{} 01:07:49.040   707   711 I TevCastRenderer: text"
        cases = [
            # run start, stamp, expected
            (datetime.datetime(2031, 6, 3, 10, 0), "06-03 10:00:02.500",
             datetime.datetime(2031, 6, 3, 10, 0, 2, 500000)),
            (datetime.datetime(2031, 6, 3, 10, 0), "06-03 09:59:59.000",
             datetime.datetime(2031, 6, 3, 9, 59, 59)),
            (datetime.datetime(2030, 12, 31, 23, 30), "01-01 00:10:00.000",
             datetime.datetime(2031, 1, 1, 0, 10)),
            (datetime.datetime(2028, 2, 28, 23, 0), "02-29 01:00:00.000",
             datetime.datetime(2028, 2, 29, 1, 0)),
            (datetime.datetime(2027, 2, 28, 23, 0), "02-29 01:00:00.000", None),
        ]
        for start, stamp, expected in cases:
            text = line.format(stamp[:5]).replace("01:07:49.040", stamp[6:])
            self.assertEqual(verdict.log_time(text, start), expected, (start, stamp))
        self.assertIsNone(verdict.log_time("no stamp here", datetime.datetime(2031, 1, 1)))

    def test_resampling_windows_run_from_a_correction_to_passing_through(self):
        start = datetime.datetime(2031, 12, 21, 1, 7, 0)
        pre = "RenderDrift: RenderDrift::prepare"
        log = (f"12-21 01:07:49.040   707   711 I {pre} drift control: output clock +300 ppm off "
               f"the source, correcting\n"
               f"12-21 01:07:59.040   707   711 I {pre} drift control settled: clocks match, "
               f"passing through\n"
               f"12-21 01:08:30.000   707   711 I {pre} drift control dropped 40 ms of backlog\n"
               f"12-21 01:08:31.000   707   711 I {pre} drift control: output clock -800 ppm off "
               f"the source, correcting\n"
               f"12-21 01:08:40.000   707   711 I {pre} latency target 14.0 ms (floor 14.0 ms, "
               f"delay 0 ms)\n"
               f"12-21 01:08:50.000   707   711 I {pre} drift control: output clock -800 ppm off "
               f"the source, correcting\n"
               f"12-21 01:08:55.000   707   711 I {pre} drift control dropped 70 ms of backlog in "
               f"3 cuts\n")
        offset = 123456789

        def mono(*hms):
            return datetime.datetime(2031, 12, 21, *hms).timestamp() * 1e9 - offset

        windows = verdict.resampling_windows(log, start, offset)
        self.assertEqual(len(windows), 3, "a drop opens no window")
        self.assertAlmostEqual(windows[0][0], mono(1, 7, 49, 40000), delta=1e3)
        self.assertAlmostEqual(windows[0][1] - windows[0][0], 10e9, delta=1e6)
        self.assertAlmostEqual(windows[1][0], mono(1, 8, 31), delta=1e3)
        self.assertAlmostEqual(windows[1][1], mono(1, 8, 40), delta=1e3,
                               msg="the next stream starts untouched")
        self.assertEqual(windows[2][1], 1 << 62, "still resampling when the log ends")
        drops = verdict.drop_times(log, start, offset)
        self.assertEqual(len(drops), 4, "one drop, then a line for three cuts")
        self.assertAlmostEqual(drops[0], mono(1, 8, 30), delta=1e3)
        self.assertEqual(drops[1:], [drops[1]] * 3)
        self.assertAlmostEqual(drops[1], mono(1, 8, 55), delta=1e3)


class Verdict(unittest.TestCase):
    def report(self, **out):
        o = {"id": 3, "node": "audio_out", "rate": 48000, "frames_played": 1000,
             "content": "ramp", "mismatched_frames": 0, "discontinuities": 0}
        o.update(out)
        return {"events": [{"type": "open", "id": 3, "t_ms": 2500, "mono_ns": 1000},
                           {"type": "close", "id": 3, "t_ms": 9000, "mono_ns": 9000}],
                "outputs": [o], "captures": [{"id": 2, "rate": 48000, "overruns": 0}]}

    def test_each_stream_is_judged_by_what_it_carries(self):
        tone = {"content": "position", "between_frames": 0, "glitches": 0,
                "latency_ms": {"frames": 1000, "min": 30.0, "mean": 36.0, "max": 44.0}}
        during = [(5000, 6000)]    # the drift control's log: it resampled then
        elsewhere = [(20000, 30000)]
        cases = [
            # name, output fields, resampling windows, expected finding or None, judged by tone
            ("clean ramp", {}, (), None, 0),
            ("damaged ramp", {"mismatched_frames": 1}, (), "1 mismatched frames", 0),
            ("ramp with a jump", {"discontinuities": 2}, (), "2 discontinuities", 0),
            ("resampled ramp", {"mismatched_frames": 900}, during,
             "900 mismatched frames, resampled by the drift control although its clocks match",
             0),
            ("untouched tone", tone, (), None, 0),
            ("resampled tone", dict(tone, between_frames=800), during, None, 1),
            ("tone altered without a resampling", dict(tone, between_frames=1), elsewhere,
             "1 frames altered while the drift control did not resample", 0),
            ("glitch on a resampled tone", dict(tone, between_frames=800, glitches=1), during,
             "1 glitches", 0),
            ("glitch on an untouched tone", dict(tone, glitches=1), (), "1 glitches", 0),
            ("jump on a resampled tone", dict(tone, between_frames=800, discontinuities=1),
             during, "1 discontinuities", 0),
            ("late resampled tone",
             dict(tone, between_frames=800, latency_ms={"frames": 9, "min": 30.0, "mean": 90.0,
                                                         "max": verdict.LATENCY_MAX_MS + 1}),
             during, "up to 501 ms", 0),
            ("resampled tone late on average",
             dict(tone, between_frames=800, latency_ms={"frames": 9, "min": 30.0,
                                                         "mean": verdict.LATENCY_MEAN_MS + 1,
                                                         "max": 200.0}),
             during, "101 ms on average", 0),
        ]
        for name, fields, windows, expected, by_tone in cases:
            j = verdict.stream_findings([(2, self.report(**fields))], set(), (), windows)
            self.assertEqual(j.streams, 1)
            self.assertEqual(len(j.by_tone), by_tone, name)
            if expected is None:
                self.assertEqual(j.findings, [], name)
                self.assertEqual(j.bit_exact + len(j.by_tone), 1, name)
            else:
                self.assertEqual(len(j.findings), 1, name)
                self.assertIn(expected, j.findings[0], name)
                self.assertIn("board 2 output stream 3", j.findings[0], name)
                self.assertIn("opened 2.5 s", j.findings[0], name)
                self.assertEqual(j.bit_exact, 0, name)

    def test_jumps_are_excused_only_as_often_as_the_drift_control_dropped_backlog(self):
        inside, outside = 5000, 10**9   # the stream played from 1000 to 9000 ns
        cases = [
            # content, jumps, drops logged, extra fields, expected finding or None
            ("ramp", 1, [inside], {}, None),
            ("ramp", 2, [inside, inside + 1], {}, None),
            ("ramp", 2, [inside], {}, "2 discontinuities"),
            ("ramp", 1, [outside], {}, "1 discontinuities"),
            ("ramp", 1, [1000 - 1_000_000], {}, None),  # logged in the millisecond it opened
            ("ramp", 1, [1000 - 10**9], {}, "1 discontinuities"),
            ("ramp", 1, [inside], {"mismatched_frames": 1}, "1 mismatched frames"),
            ("position", 1, [inside], {}, None),
            ("position", 1, [inside], {"glitches": 1}, "1 glitches"),
            # A cut the tone came back from reads as a glitch: one of the logged jumps, as long
            # as every frame is exact.
            ("position", 1, [inside, inside + 1], {"glitches": 1}, None),
            ("position", 0, [inside], {"glitches": 1}, None),
            ("position", 1, [inside, inside + 1], {"glitches": 1, "between_frames": 1},
             "1 glitches"),
            ("position", 1, [], {}, "1 discontinuities"),
        ]
        for content, jumps, drops, extra, expected in cases:
            name = (content, jumps, drops, extra)
            rep = self.report(content=content, discontinuities=jumps, **extra)
            j = verdict.stream_findings([(1, rep)], set(), (), (), drops)
            if expected is None:
                self.assertEqual(j.findings, [], name)
                self.assertEqual(j.dropped, 1, name)
            else:
                self.assertEqual(len(j.findings), 1, name)
                self.assertIn(expected, j.findings[0], name)

    def test_jumps_and_overruns_during_failing_reads_are_excused_but_not_alterations(self):
        for content in ("ramp", "position"):
            rep = self.report(content=content, discontinuities=1)
            rep["captures"][0]["overruns"] = 1
            rep["events"].append({"type": "open", "id": 2, "t_ms": 0, "mono_ns": 1000})
            self.assertEqual(verdict.stream_findings([(1, rep)], set(), [(5000, 6000)]).findings,
                             [], content)
            found = verdict.stream_findings([(1, rep)], set(), [(10000, 11000)]).findings
            self.assertEqual(len(found), 1, "the output stream had closed; the capture is open")
            if content == "ramp":
                rep["outputs"][0]["mismatched_frames"] = 1
            else:
                rep["outputs"][0]["glitches"] = 1
            found = verdict.stream_findings([(1, rep)], set(), [(5000, 6000)]).findings
            self.assertEqual(len(found), 1, content)

    def test_overruns_are_excused_only_on_the_first_streams_after_a_board_restart(self):
        for restarted, opened_ms, expected in ((False, 0, 1), (True, 0, 0), (True, 4000, 0),
                                               (True, 60000, 1)):
            rep = self.report()
            rep["captures"][0]["overruns"] = 1
            rep["events"].append({"type": "open", "id": 2, "t_ms": opened_ms})
            rep["events"].append({"type": "overrun", "id": 2, "t_ms": opened_ms + 900,
                                  "lost_periods": 1})
            found = verdict.stream_findings([(1, rep)], {1} if restarted else set()).findings
            self.assertEqual(len(found), expected, (restarted, opened_ms, found))
            if expected:
                self.assertIn(f"capture stream 2 (48000 Hz): 1 overrun(s) at "
                              f"{(opened_ms + 900) / 1000:.1f} s", found[0])

    def test_a_jump_names_the_overrun_inside_its_stream(self):
        rep = self.report(discontinuities=1)
        rep["events"] += [{"type": "overrun", "id": 2, "t_ms": 4, "mono_ns": 4000,
                           "lost_periods": 2},
                          {"type": "overrun", "id": 2, "t_ms": 12, "mono_ns": 12000,
                           "lost_periods": 1}]
        found = verdict.stream_findings([(1, rep)], set()).findings
        self.assertIn("1 discontinuities (capture stream 2 lost 2 period(s) at 0.0 s)", found[0])
        self.assertNotIn("lost 1 period", found[0])

    def samples(self, rss, threads, instance=1):
        return [{"t_s": i * 30.0, "instance": instance, "rss_kb": r, "fds": 12, "threads": t}
                for i, (r, t) in enumerate(zip(rss, threads))]

    def test_growth_after_the_warm_up_fails_and_a_filling_pool_does_not(self):
        n = 40  # twenty minutes of samples
        bound = verdict.max_threads(15)
        steady = [6400] * 4 + [6800] * (n - 4)
        flat, found = verdict.growth_findings(self.samples(steady, [6] * 5 + [12] * (n - 5)),
                                              bound)
        self.assertEqual(found, [])
        self.assertAlmostEqual(flat[0]["rss_kb"], 0.0)
        leak = [6400 + 10 * i for i in range(n)]  # 20 kB a minute
        found = verdict.growth_findings(self.samples(leak, [6] * n), bound)[1]
        self.assertEqual(len(found), 1)
        self.assertIn("rss_kb grows by 20.000", found[0])
        found = verdict.growth_findings(self.samples(steady, [6 + i // 2 for i in range(n)]),
                                        bound)[1]
        self.assertEqual(len(found), 1)
        self.assertIn(f"25 threads, more than the {bound}", found[0])

    def test_a_leak_grows_all_the_time_and_a_high_water_step_does_not(self):
        n = 30  # fifteen minutes of samples after the warm-up
        t = [i * 30.0 for i in range(n)]
        cases = [
            # name, values, judged a leak
            ("flat", [6800] * n, False),
            ("20 kB a minute", [6800 + 10 * i for i in range(n)], True),
            ("11 kB a minute in 4 kB pages", [6800 + 4 * ((55 * i) // 40) for i in range(n)],
             True),
            ("208 kB once, early", [6800] * 5 + [7008] * (n - 5), False),
            ("208 kB once, in the middle", [6800] * 15 + [7008] * (n - 15), False),
            ("208 kB once, late", [6800] * 25 + [7008] * (n - 25), False),
            ("grows, then stops", [6800 + 20 * min(i, 12) for i in range(n)], False),
        ]
        for name, values, leak in cases:
            self.assertEqual(verdict.grows(list(zip(t, values)), 10.0), leak, name)
        # The instance's figures as the verdict sees them: the warm-up does not count.
        step = [6400] * 10 + [6800] * 20 + [7008] * 20
        self.assertEqual(verdict.growth_findings(self.samples(step, [6] * 50), 20)[1], [])

    def test_an_instance_too_short_is_not_judged_for_growth(self):
        leak = [6400 + 100 * i for i in range(10)]
        flat, found = verdict.growth_findings(self.samples(leak, [6] * 10), 20)
        self.assertEqual(found, [])
        self.assertNotIn("rss_kb", flat[0])

    def test_slope(self):
        pts = [(t * 30.0, 6000 + t * 5) for t in range(10)]
        self.assertAlmostEqual(verdict.slope_per_minute(pts), 10.0)
        self.assertIsNone(verdict.slope_per_minute(pts[:2]))


class Plot(unittest.TestCase):
    def test_a_small_change_is_not_blown_up_to_full_height(self):
        lo, hi, step = plot.value_range([7000, 7224], 4096, False)
        self.assertGreaterEqual(hi - lo, 4096)
        self.assertTrue(lo <= 7000 and hi >= 7224)
        lo, hi, _ = plot.value_range([3, 5], 8, True)
        self.assertEqual(lo, 0)
        lo, hi, _ = plot.value_range([100, 90000], 4096, False)
        self.assertTrue(lo <= 100 and hi >= 90000)

    def test_time_ticks_fit_the_run(self):
        for seconds, first_labels in ((3600, ["0 min", "10 min"]), (60, ["0 s", "10 s"]),
                                      (240, ["0 s", "30 s"]), (1200, ["0 min", "2 min"])):
            ticks = plot.time_ticks(seconds)
            self.assertEqual([label for _, label in ticks[:2]], first_labels, seconds)
            self.assertLessEqual(len(ticks), 11)
            self.assertGreaterEqual(ticks[-1][0] + (ticks[1][0] - ticks[0][0]), seconds)

    def test_one_line_per_service_instance(self):
        samples = [{"t_s": t, "instance": 1 if t < 300 else 2, "rss_kb": 7000 + t, "fds": 12,
                    "threads": 6, "log_lines_per_min": 80} for t in range(0, 600, 30)]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.svg")
            plot.svg_plot(path, samples, [(300.0, "service_restart", {})], {"threads": 20})
            with open(path) as f:
                svg = f.read()
        self.assertEqual(svg.count("<polyline"), 2 * len(plot.PANELS))
        self.assertIn("service 2", svg)
        self.assertIn("bound 20", svg)


if __name__ == "__main__":
    unittest.main()

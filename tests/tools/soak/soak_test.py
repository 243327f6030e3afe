#!/usr/bin/env python3
"""The soak's schedule and verdict, without running the system."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../tools/soak"))
import soak  # noqa: E402

MIX = soak.parse_rate_mix("44100,48000,88200,96000,176400,192000")


class Schedule(unittest.TestCase):
    def test_same_seed_same_schedule_other_seed_other(self):
        a = soak.make_schedule(7, 30, MIX)
        self.assertEqual(a, soak.make_schedule(7, 30, MIX))
        self.assertNotEqual(a, soak.make_schedule(8, 30, MIX))

    def test_an_hour_has_every_kind_and_rare_kinds_are_rare(self):
        s = soak.make_schedule(1, 60, MIX)
        kinds = [k for _, k, _ in s]
        for kind in soak.KINDS:
            self.assertIn(kind, kinds)
        for kind, gap in soak.RARE.items():
            times = [t for t, k, _ in s if k == kind]
            self.assertTrue(all(b - a >= gap for a, b in zip(times, times[1:])), kind)
        spacing = [b[0] - a[0] for a, b in zip(s, s[1:])]
        self.assertGreaterEqual(min(spacing), 3.0)
        self.assertLessEqual(max(spacing), 8.0)

    def test_rate_mix_is_respected_and_checked(self):
        s = soak.make_schedule(3, 60, soak.parse_rate_mix("44100,192000:2"))
        rates = {p["rate"] for _, k, p in s if k.startswith("rate_")}
        self.assertEqual(rates, {44100, 192000})
        with self.assertRaises(ValueError):
            soak.parse_rate_mix("44000")

    def test_a_corruption_is_scheduled_when_asked(self):
        s = soak.make_schedule(3, 1, MIX, corrupt_at=20)
        self.assertIn((20.0, "corrupt", {"frames": 4800}), s)


class Verdict(unittest.TestCase):
    def report(self, mismatched=0, jumps=0, overruns=0):
        return {"events": [{"type": "open", "id": 3, "t_ms": 2500}],
                "outputs": [{"id": 3, "node": "audio_out", "rate": 48000, "frames_played": 1000,
                             "mismatched_frames": mismatched, "discontinuities": jumps}],
                "captures": [{"id": 2, "rate": 48000, "overruns": overruns}]}

    def test_a_clean_run_has_no_findings(self):
        self.assertEqual(soak.stream_findings([(1, self.report())], set()), (1, 1000, [], []))

    def test_a_broken_stream_is_named_with_its_time(self):
        _, _, found, _ = soak.stream_findings([(2, self.report(mismatched=1))], set())
        self.assertEqual(len(found), 1)
        self.assertIn("board 2 output stream 3", found[0])
        self.assertIn("opened 2.5 s", found[0])
        self.assertIn("1 mismatched", found[0])
        _, _, found, _ = soak.stream_findings([(1, self.report(jumps=2))], set())
        self.assertIn("2 discontinuities", found[0])

    def test_jumps_and_overruns_during_failing_reads_are_excused_but_not_mismatches(self):
        rep = self.report(jumps=1, overruns=1)
        rep["events"] = [{"type": "open", "id": 3, "t_ms": 0, "mono_ns": 1000},
                         {"type": "close", "id": 3, "t_ms": 9, "mono_ns": 9000},
                         {"type": "open", "id": 2, "t_ms": 0, "mono_ns": 1000}]
        self.assertEqual(soak.stream_findings([(1, rep)], set(), [(5000, 6000)])[2], [])
        self.assertEqual(len(soak.stream_findings([(1, rep)], set(), [(10000, 11000)])[2]), 1,
                         "the output stream had closed; the capture stream is still open")
        rep["outputs"][0]["mismatched_frames"] = 1
        self.assertEqual(len(soak.stream_findings([(1, rep)], set(), [(5000, 6000)])[2]), 1)

    def test_overruns_are_excused_only_on_the_first_streams_after_a_board_restart(self):
        # (board restarted, capture opened at ms, findings)
        for restarted, opened_ms, expected in ((False, 0, 1), (True, 0, 0), (True, 4000, 0),
                                               (True, 60000, 1)):
            rep = self.report(overruns=1)
            rep["events"].append({"type": "open", "id": 2, "t_ms": opened_ms})
            rep["events"].append({"type": "overrun", "id": 2, "t_ms": opened_ms + 900,
                                  "lost_periods": 1})
            found = soak.stream_findings([(1, rep)], {1} if restarted else set())[2]
            self.assertEqual(len(found), expected, (restarted, opened_ms, found))
            if expected:
                self.assertIn(f"capture stream 2 (48000 Hz): 1 overrun(s) at "
                              f"{(opened_ms + 900) / 1000:.1f} s", found[0])

    def test_a_jump_names_the_overrun_inside_its_stream(self):
        rep = self.report(jumps=1, overruns=1)
        rep["events"] = [{"type": "open", "id": 3, "t_ms": 0, "mono_ns": 1000},
                         {"type": "overrun", "id": 2, "t_ms": 4, "mono_ns": 4000,
                          "lost_periods": 2},
                         {"type": "close", "id": 3, "t_ms": 9, "mono_ns": 9000},
                         {"type": "overrun", "id": 2, "t_ms": 12, "mono_ns": 12000,
                          "lost_periods": 1}]
        found = soak.stream_findings([(1, rep)], set())[2]
        self.assertIn("1 discontinuities (capture stream 2 lost 2 period(s) at 0.0 s)", found[0])

    def test_streams_drift_control_resampled_are_reported_not_judged(self):
        rep = self.report(mismatched=50, jumps=50)
        rep["events"] = [{"type": "open", "id": 3, "t_ms": 0, "mono_ns": 1000}]
        log = ("12-21 01:07:49.040   707   711 I TevCastRenderer: TevCastRenderer::onRendering "
               "drift control: backlog +5.7 ms off target, correcting\n"
               "12-21 01:07:59.040   707   711 I TevCastRenderer: TevCastRenderer::onRendering "
               "drift control settled: clocks match, passing through\n")
        import datetime
        year = datetime.datetime.now().year
        at = datetime.datetime(year, 12, 21, 1, 7, 49, 40000).timestamp()
        windows = soak.resampling_windows(log, int(at * 1e9) - 2000)
        self.assertEqual(len(windows), 1)
        self.assertAlmostEqual(windows[0][1] - windows[0][0], 10e9, delta=1e6)
        _, _, found, skipped = soak.stream_findings([(1, rep)], set(), (), windows)
        self.assertEqual((found, skipped), ([], ["board 1 stream 3"]))
        self.assertEqual(len(soak.stream_findings([(1, rep)], set())[2]), 1)

    def samples(self, rss, threads, instance=1):
        return [{"t_s": i * 30.0, "instance": instance, "rss_kb": r, "fds": 12, "threads": t}
                for i, (r, t) in enumerate(zip(rss, threads))]

    def test_growth_after_the_warm_up_fails_and_a_filling_pool_does_not(self):
        n = 40  # twenty minutes of samples
        steady = [6400] * 4 + [6800] * (n - 4)
        flat, found = soak.growth_findings(self.samples(steady, [6] * 5 + [12] * (n - 5)))
        self.assertEqual(found, [])
        self.assertAlmostEqual(flat[0]["rss_kb"], 0.0)
        leak = [6400 + 10 * i for i in range(n)]  # 20 kB a minute
        found = soak.growth_findings(self.samples(leak, [6] * n))[1]
        self.assertEqual(len(found), 1)
        self.assertIn("rss_kb grows by 20.000", found[0])
        found = soak.growth_findings(self.samples(steady, [6 + i // 2 for i in range(n)]))[1]
        self.assertEqual(len(found), 1)
        self.assertIn(f"25 threads, more than the {soak.MAX_THREADS}", found[0])

    def test_an_instance_too_short_is_not_judged_for_growth(self):
        leak = [6400 + 100 * i for i in range(10)]
        flat, found = soak.growth_findings(self.samples(leak, [6] * 10))
        self.assertEqual(found, [])
        self.assertNotIn("rss_kb", flat[0])

    def test_slope(self):
        pts = [(t * 30.0, 6000 + t * 5) for t in range(10)]
        self.assertAlmostEqual(soak.slope_per_minute(pts), 10.0)
        self.assertIsNone(soak.slope_per_minute(pts[:2]))


if __name__ == "__main__":
    unittest.main()

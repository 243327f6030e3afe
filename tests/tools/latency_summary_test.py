#!/usr/bin/env python3
"""bench/latency_summary.py reads the CSV that pipeline_bench writes: its header is taken from the
writer itself, so the two cannot drift apart unnoticed."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SUMMARY = os.path.join(ROOT, "bench", "latency_summary.py")


def writer_header():
    with open(os.path.join(ROOT, "bench", "latency_plot.cpp")) as f:
        m = re.search(r'"(t_s,[a-z_,]+)\\n"', f.read())
    assert m, "the CSV header is no longer where this test looks for it"
    return m.group(1)


def summarise(text, *args):
    with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False) as f:
        f.write(text)
    try:
        return subprocess.run([sys.executable, SUMMARY, f.name, *args], capture_output=True,
                              text=True)
    finally:
        os.unlink(f.name)


class LatencySummary(unittest.TestCase):
    def test_minutes_underruns_and_stall_recovery(self):
        header = writer_header().split(",")
        rows = []
        for t in range(1, 181):
            mean = 10.0 if t <= 60 else 12.0
            if 90 < t <= 92:
                mean = 40.0  # the stall at 90 s, back on the third second
            under = 0 if t < 100 else 1
            value = {"t_s": t, "latency_min_ms": mean - 5, "latency_mean_ms": mean,
                     "latency_max_ms": mean + 5, "underruns": under, "streams": 1,
                     "host_steal_max_ms": 0}
            rows.append(",".join(str(value[c]) for c in header))
        r = summarise(",".join(header) + "\n" + "\n".join(rows) + "\n", "--stall-at", "90")
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        # Seconds 1-60 at 10 ms; 61-120 at 12 ms but for two seconds of 40 ms; 121-180 at 12 ms.
        self.assertEqual(["     1     10.00", "     2     12.93", "     3     12.00"], lines[1:4])
        self.assertIn("underruns: 1 in all, 1 after 5 s", r.stdout)
        self.assertIn("latency before 12.00 ms, peak after 40.00 ms, back within 2 ms after 3 s",
                      r.stdout)

    def test_another_file_is_refused(self):
        r = summarise("a,b\n1,2\n")
        self.assertEqual(2, r.returncode)
        self.assertIn("not a pipeline_bench latency CSV", r.stdout)


if __name__ == "__main__":
    unittest.main()

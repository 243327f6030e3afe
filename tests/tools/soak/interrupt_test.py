#!/usr/bin/env python3
"""A soak ended by SIGINT or SIGTERM ends its processes, gives its summary and run folder, and
exits 128 + the signal's number."""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.path.normpath(os.path.join(os.path.dirname(__file__), "../../.."))
BIN = None


def processes_under(root):
    """Pids of processes that name root in their command line or environment."""
    found = []
    needle = root.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{entry}/{part}", "rb") as f:
                    if needle in f.read():
                        found.append(int(entry))
                        break
            except OSError:
                pass
    return found


class Interrupt(unittest.TestCase):
    def test_a_signal_ends_the_run_and_every_process_of_it(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(sig.name), tempfile.TemporaryDirectory() as out:
                run = os.path.join(out, "run")
                p = subprocess.Popen(
                    [sys.executable, os.path.join(SRC, "tools/soak/soak.py"), "--bin", BIN,
                     "--minutes", "5", "--seed", "3", "--sample-seconds", "2", "--out", run],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                # Signal once the run is under way: the service has logged and a fault has run.
                deadline = time.monotonic() + 60
                started = False
                while time.monotonic() < deadline and p.poll() is None:
                    log = os.path.join(run, "service.log")
                    if os.path.exists(log) and os.path.getsize(log) > 0 and \
                            processes_under(os.path.join(run, "root")):
                        started = True
                        break
                    time.sleep(0.2)
                self.assertTrue(started, "the soak did not get under way")
                time.sleep(8)
                p.send_signal(sig)
                stdout, stderr = p.communicate(timeout=60)
                self.assertEqual(p.returncode, status, stdout + stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertIn(f"interrupted by {sig.name}", stdout)
                self.assertIn(f"run folder: {run}", stdout)
                self.assertEqual(processes_under(os.path.join(run, "root")), [],
                                 "a process of the run outlived it")
                for name in ("samples.csv", "samples.svg", "faults.csv", "schedule.txt",
                             "service.log", "board-1.json"):
                    self.assertTrue(os.path.getsize(os.path.join(run, name)) > 0, name)
                with open(os.path.join(run, "samples.csv")) as f:
                    self.assertGreaterEqual(len(f.read().splitlines()), 3, "header and samples")


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()

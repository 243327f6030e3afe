"""The soak itself: starts the processes, applies the schedule, samples, and gives the verdict.

usage: soak.py --bin DIR [--minutes M] [--seed S] [--rate-mix LIST] [--out DIR] ...
(soak.py --help for all options)

The verdict holds (exit status 0) when:
- every output stream that passed untouched arrived bit-exact, with no discontinuity, and every
  stream the drift control resampled (the position tone) kept its track: no discontinuity, no
  glitch, latency within its bound;
- after every fault the board played sound again within the bound of that kind of fault;
- the service stayed alive and answered every call;
- RSS and open descriptors of each service instance were flat after the warm-up (least-squares
  slopes under the tolerances), judged once an instance has run long enough, and its threads
  never outgrew the loopers plus the binder pool's bound;
- the service logged at most LOG_LINES_PER_MINUTE lines in any minute;
- no capture overrun happened, except on the first streams after a board restart.
Exit status 1 when it does not, 2 for wrong use, 130 after SIGINT and 143 after SIGTERM (the
processes are ended, the summary and the run folder given, the verdict withheld).
"""
import argparse
import csv
import datetime
import json
import os
import signal
import sys
import tempfile
import time

from . import plot, verdict
from .processes import Board, Children, Service, SoundMonitor
from .schedule import ALL, BY_NAME, RATES, make_schedule, parse_rate_mix


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Soak:
    def __init__(self, args):
        self.args = args
        self.run = args.out or tempfile.mkdtemp(prefix="quenvar-soak-")
        os.makedirs(self.run, exist_ok=True)
        self.root = os.path.join(self.run, "root")
        self.schedule = make_schedule(args.seed, args.minutes, parse_rate_mix(args.rate_mix),
                                      args.corrupt_at, args.kinds)
        self.children = Children()
        # None leaves the property out: the service runs as it ships.
        self.board = Board(self.children, args.bin, self.root, self.run, args.drift_control,
                           self.schedule.sources)
        self.service = Service(self.children, args.bin, self.root, self.run)
        self.thread_bound = verdict.max_threads(verdict.binder_pool_bound())
        self.monitor = None
        self.results = []   # (t, kind, params, seconds to sound or None, bound, note)
        self.samples = []
        self.windows = []   # (board instance, start) of board restarts
        self.corrupted = []
        self.excused = []   # (start_ns, end_ns) of failing reads, on the monotonic clock
        self.active = 0
        self.t0 = None
        self.start_local = None
        self.log_lines_seen = 0
        self.last_sample_t = None
        self.interrupted = None

    def elapsed(self):
        return time.monotonic() - self.t0 if self.t0 is not None else 0.0

    def log_lines(self):
        try:
            with open(self.service.log_path, "rb") as f:
                return f.read().count(b"\n")
        except OSError:
            return 0

    def sample(self):
        fig = self.service.figures() if self.service.alive() else None
        lines = self.log_lines()
        t = self.elapsed()
        dt = t - self.last_sample_t if self.last_sample_t is not None else None
        per_min = (lines - self.log_lines_seen) * 60.0 / dt if dt else None
        self.log_lines_seen = lines
        self.last_sample_t = t
        report = self.board.report()
        outs = report.get("outputs", []) if report else []
        self.samples.append({
            "t_s": round(t, 1), "instance": self.service.instance, "board": self.board.instance,
            "rss_kb": fig and fig["rss_kb"], "fds": fig and fig["fds"],
            "threads": fig and fig["threads"], "cpu_s": fig and round(fig["cpu_s"], 2),
            "log_lines_per_min": per_min and round(per_min, 1),
            "streams": len(outs), "frames": sum(o.get("frames_played", 0) for o in outs)})

    def start_cast(self):
        if self.service.call(["call", "1"]) is None:
            raise RuntimeError("start was not answered")

    def active_after_service_restart(self):
        try:
            self.active = json.loads(self.board.ctl("state")).get("active_source", self.active)
        except ValueError:
            pass

    def on_signal(self, signum, frame):
        if self.interrupted is None:
            self.interrupted = signum
            raise Interrupted(signum)
        # A second signal while the soak winds down: it is winding down already.

    def wait_until(self, t, next_sample):
        while self.elapsed() < t:
            if self.elapsed() >= next_sample:
                self.sample()
                next_sample += self.args.sample_seconds
            time.sleep(min(0.2, max(0.0, t - self.elapsed())))
        return next_sample

    def go(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, self.on_signal)
        args = self.args
        with open(os.path.join(self.run, "schedule.txt"), "w") as f:
            f.write("\n".join(self.schedule.lines()) + "\n")
        alive = answered = False
        try:
            try:
                self.board.start()
                self.service.start()
                self.monitor = SoundMonitor(self.board)
                self.monitor.thread.start()
                self.t0 = time.monotonic()
                self.start_local = datetime.datetime.now()
                self.wall_minus_mono_ns = time.time_ns() - time.monotonic_ns()
                self.start_cast()
                first = self.monitor.wait_for_sound(self.t0, 3.0)
                self.results.append((0.0, "start", {}, first, 3.0, "first sound"))
                self.sample()
                next_sample = args.sample_seconds
                for t, name, p in self.schedule.events:
                    next_sample = self.wait_until(t, next_sample)
                    if not self.service.alive():
                        self.results.append((self.elapsed(), "service_died", {}, None, 0,
                                             f"exit status {self.service.proc.returncode}"))
                        self.service.start()
                        self.start_cast()
                    kind = ALL[name]
                    at = self.elapsed()
                    note = kind.act(self, p)
                    took = self.monitor.wait_for_sound(time.monotonic(), kind.bound_s)
                    self.results.append((round(at, 3), name, p, took, kind.bound_s, note))
                    if not args.quiet:
                        shown = "no sound" if took is None else f"sound after {took:.2f} s"
                        print(f"{at:8.1f} s  {name:16s} {note[:60]:60s} {shown}", flush=True)
                self.wait_until(args.minutes * 60.0, next_sample)
                self.sample()
                alive = self.service.alive()
                answered = self.service.call(["call", "2"]) is not None if alive else False
            finally:
                # Whatever ended the run, no process of it outlives the soak.
                for sig in (signal.SIGINT, signal.SIGTERM):
                    signal.signal(sig, self.on_signal_late)
                if self.monitor is not None:
                    self.monitor.stop()
                self.service.stop()
                self.board.stop()
                self.children.end_all()
        except Interrupted:
            pass
        return self.verdict(alive, answered)

    def on_signal_late(self, signum, frame):
        if self.interrupted is None:
            self.interrupted = signum

    def verdict(self, alive, answered):
        failures = []
        kinds = {}
        for t, name, p, took, bound, note in self.results:
            judged = ALL[name].judged if name in ALL else True
            k = kinds.setdefault(name, {"count": 0, "worst": 0.0, "missed": 0, "bound": bound})
            k["count"] += 1
            if took is None:
                k["missed"] += 1
                if judged:
                    failures.append(f"{t:.1f} s: {name} ({note}): no sound within "
                                    f"{max(2 * bound, bound + 3):.1f} s")
            else:
                k["worst"] = max(k["worst"], took)
                if took > bound and judged:
                    failures.append(f"{t:.1f} s: {name} ({note}): sound after {took:.2f} s, "
                                    f"bound {bound} s")
            if "NOT REFUSED" in note or "not confirmed" in note:
                failures.append(f"{t:.1f} s: {name}: {note}")
        try:
            with open(self.service.log_path, errors="replace") as f:
                log_text = f.read()
        except OSError:
            log_text = ""
        resampled = (verdict.resampling_windows(log_text, self.start_local,
                                                self.wall_minus_mono_ns)
                     if self.start_local else [])
        drops = (verdict.drop_times(log_text, self.start_local, self.wall_minus_mono_ns)
                 if self.start_local else [])
        judged = verdict.stream_findings(self.board.reports, {i for i, _ in self.windows},
                                         self.excused, resampled, drops)
        failures += judged.findings
        if self.interrupted is None:
            if not alive:
                failures.append("the service was not alive at the end")
            elif not answered:
                failures.append("the service did not answer at the end")
        for t, call, why in self.service.failed_calls:
            failures.append(f"{t - (self.t0 or t):.1f} s: call {' '.join(call)} failed: {why}")
        flat, grown = verdict.growth_findings(self.samples, self.thread_bound)
        failures += grown
        rates = [s["log_lines_per_min"] for s in self.samples if s["log_lines_per_min"]]
        if rates and max(rates) > verdict.LOG_LINES_PER_MINUTE:
            failures.append(f"the service logged {max(rates):.0f} lines in a minute "
                            f"(bound {verdict.LOG_LINES_PER_MINUTE})")
        self.write_outputs()
        self.summary(kinds, judged, flat, rates, failures)
        if self.interrupted is not None:
            return 128 + self.interrupted
        return 0 if not failures else 1

    def write_outputs(self):
        keys = ["t_s", "instance", "board", "rss_kb", "fds", "threads", "cpu_s",
                "log_lines_per_min", "streams", "frames"]
        with open(os.path.join(self.run, "samples.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=keys)
            w.writeheader()
            for s in self.samples:
                w.writerow(s)
        with open(os.path.join(self.run, "faults.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["t_s", "kind", "params", "seconds_to_sound", "bound_s", "note"])
            for t, kind, p, took, bound, note in self.results:
                w.writerow([t, kind, json.dumps(p, sort_keys=True),
                            "" if took is None else f"{took:.3f}", bound, note])
        plot.svg_plot(os.path.join(self.run, "samples.svg"), self.samples, self.schedule.events,
                      {"threads": self.thread_bound,
                       "log_lines_per_min": verdict.LOG_LINES_PER_MINUTE})

    def summary(self, kinds, judged, flat, rates, failures):
        a = self.args
        print(f"\nsoak: {a.minutes:g} min, seed {a.seed}, rate mix {a.rate_mix}")
        if self.interrupted is not None:
            print(f"  interrupted by {signal.Signals(self.interrupted).name} after "
                  f"{self.elapsed():.1f} s: the processes were ended; no verdict")
        print("  sources: " + next(self.schedule.lines()).split("sources ", 1)[1])
        print(f"  {'fault':16s} {'count':>5s} {'worst s':>8s} {'bound s':>8s} {'missed':>6s}")
        for kind, k in sorted(kinds.items()):
            print(f"  {kind:16s} {k['count']:5d} {k['worst']:8.2f} {k['bound']:8.1f} "
                  f"{k['missed']:6d}")
        drift = {None: "on (as shipped)", 1: "on", 0: "off"}[a.drift_control]
        print(f"  output streams {judged.streams}, frames played {judged.frames}, drift control "
              f"{drift}")
        print(f"  {judged.bit_exact} stream(s) untouched and bit-exact; {len(judged.by_tone)} "
              f"resampled by the drift control and judged by the position tone; "
              f"{judged.dropped} bit-exact but for jumps where the drift control dropped backlog")
        if judged.by_tone:
            lats = [lat for _, lat in judged.by_tone if lat.get("frames")]
            if lats:
                print(f"    their latency: min {min(l['min'] for l in lats):.1f} ms, worst "
                      f"stream's mean {max(l['mean'] for l in lats):.1f} ms, max "
                      f"{max(l['max'] for l in lats):.1f} ms (bounds "
                      f"{verdict.LATENCY_MEAN_MS:.0f} ms on average, "
                      f"{verdict.LATENCY_MAX_MS:.0f} ms at most)")
        for row in flat:
            s, e = row["start"], row["end"]

            def sl(key, unit):
                v = row.get(key)
                return f"{v:+.3f} {unit}/min" if v is not None else "not judged"
            print(f"  service {row['instance']}: RSS {s['rss_kb']} -> {e['rss_kb']} kB "
                  f"({sl('rss_kb', 'kB')}), fds {s['fds']} -> {e['fds']} ({sl('fds', '')}), "
                  f"threads {s['threads']} -> {e['threads']} (bound {self.thread_bound})"
                  + ("" if row["span_s"] >= verdict.MIN_JUDGED_S else
                     f"; {row['span_s']:.0f} s after warm-up, too short to judge growth"))
        if rates:
            print(f"  log lines per minute: mean {sum(rates) / len(rates):.0f}, "
                  f"max {max(rates):.0f}")
        for when, source, answer in self.corrupted:
            print(f"  a frame was corrupted on purpose at {when:.1f} s on source {source} "
                  f"({self.board.content_of(source)}): {answer}")
        print(f"  run folder: {self.run} (samples.csv, samples.svg, faults.csv, schedule.txt, "
              f"service.log, board-N.json)")
        if failures:
            print(f"{'INTERRUPTED' if self.interrupted is not None else 'FAIL'}: "
                  f"{len(failures)} finding(s)")
            for f in failures[:20]:
                print(f"  - {f}")
            if len(failures) > 20:
                print(f"  ... and {len(failures) - 20} more")
        elif self.interrupted is not None:
            print("INTERRUPTED: no finding so far")
        else:
            print("PASS")
        sys.stdout.flush()


def parser():
    ap = argparse.ArgumentParser(
        prog="scripts/soak [DIR]",
        description="Soaks the board simulator, the service and its client as three processes "
                    "in a fresh temporary root under a seeded schedule of faults, and gives a "
                    "verdict (exit 0 PASS, 1 FAIL, 2 wrong use, 130/143 interrupted).")
    ap.add_argument("--bin", help="the build folder (scripts/soak gives it)")
    ap.add_argument("--minutes", type=float, default=60.0, help="length of the run (default 60)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the schedule (default 1)")
    ap.add_argument("--rate-mix", default=",".join(str(r) for r in RATES),
                    help="rates for rate changes: RATE[:WEIGHT],... (default: all six, evenly)")
    ap.add_argument("--out", help="run folder (default: a new one under the temporary folder)")
    ap.add_argument("--sample-seconds", type=float, default=30.0,
                    help="how often RSS, descriptors, threads and the log are sampled (30)")
    ap.add_argument("--corrupt-at", type=float, metavar="SECONDS",
                    help="corrupt one frame on purpose at this time: the verdict must fail")
    ap.add_argument("--drift-control", type=int, choices=(0, 1),
                    help="write persist.quenvar.drift_control for the service (default: leave it "
                         "unset, as shipped: drift control on)")
    ap.add_argument("--kinds", type=lambda s: s.split(","),
                    help=f"only these kinds of fault (default: all of {','.join(BY_NAME)})")
    ap.add_argument("--print-schedule", action="store_true", help="print the schedule and exit")
    ap.add_argument("--quiet", action="store_true", help="no line per fault")
    ap.add_argument("--check-usage", action="store_true", help=argparse.SUPPRESS)
    return ap


def main(argv=None):
    ap = parser()
    args = ap.parse_args(argv)
    try:
        mix = parse_rate_mix(args.rate_mix)
    except ValueError as e:
        ap.error(str(e))
    if args.minutes <= 0:
        ap.error("--minutes must be positive")
    if args.sample_seconds <= 0:
        ap.error("--sample-seconds must be positive")
    unknown = [k for k in args.kinds or [] if k not in BY_NAME]
    if unknown:
        ap.error(f"unknown kind of fault: {', '.join(unknown)}")
    if args.check_usage:
        return 0
    if args.print_schedule:
        s = make_schedule(args.seed, args.minutes, mix, args.corrupt_at, args.kinds)
        print("\n".join(s.lines()))
        return 0
    if not args.bin:
        ap.error("--bin DIR is needed to run")
    return Soak(args).go()

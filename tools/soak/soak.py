#!/usr/bin/env python3
"""A soak of the whole system: the board simulator, the service and its client as three processes
in a fresh temporary root, under a seeded schedule of faults, with a verdict at the end.

usage: soak.py --bin DIR [--minutes M] [--seed S] [--rate-mix LIST] [--out DIR]
               [--sample-seconds S] [--corrupt-at SECONDS] [--print-schedule]

The verdict holds (exit status 0) when:
- every output stream arrived bit-exact: no mismatched frames, no discontinuities inside it;
- after every fault the board played sound again within the bound of that kind of fault;
- the service stayed alive and answered every call;
- RSS and open descriptors of each service instance were flat after the warm-up (least-squares
  slopes under the tolerances below), judged once an instance has run long enough, and its
  threads never outgrew the fixed ones plus the binder pool's bound;
- the service logged at most LOG_LINES_PER_MINUTE lines in any minute;
- no capture overrun happened, except on the first streams after a board restart.
"""
import argparse
import csv
import datetime
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RATES = [44100, 48000, 88200, 96000, 176400, 192000]
SOURCES_WITH_SIGNAL = [0, 1, 2, 3, 4]  # source 5 carries nothing
REFUSED_SOURCES = [6, 7, 9]            # the board knows only 0..5

# Fault kinds: weight in the schedule, and the bound on the time to sound again, in seconds,
# counted from the moment the fault has ended (the signal is back, the board or service is up).
KINDS = {
    "signal_flap": (3.0, 2.0),
    "rate_gap": (2.0, 2.0),
    "rate_nogap": (2.0, 2.0),
    "source_switch": (2.0, 2.5),
    "source_refused": (1.0, 1.0),
    "output_drop": (2.0, 1.5),
    "output_refused": (1.0, 6.0),
    "read_failures": (2.0, 2.5),
    "client_burst": (1.0, 1.0),
    "board_restart": (0.25, 3.0),
    "service_restart": (0.25, 4.0),
}
RARE = {"board_restart": 600.0, "service_restart": 600.0}  # at most one per this many seconds

WARMUP_S = 300.0               # growth before this is start-up (the pool, first rates), not a leak
MIN_JUDGED_S = 300.0           # an instance needs this long after the warm-up to be judged
RSS_SLOPE_KB_PER_MIN = 10.0
FD_SLOPE_PER_MIN = 0.05
# The binder pool starts call threads on demand, up to its bound, and keeps them: a count that
# steps up to the bound is the pool filling, one above it a leak. The manager's and the three
# stages' loopers, the pool's I/O thread and 15 call threads (the main thread is one of them).
MAX_THREADS = 4 + 1 + 15
RESTART_EXCUSE_MS = 5000.0     # capture streams opened this soon after a board restart
LOG_LINES_PER_MINUTE = 600
CALL_TIMEOUT_S = 10.0


# ---------------------------------------------------------------------------------------------
# The schedule: a pure function of the seed, the length and the rate mix.

def parse_rate_mix(text):
    """'44100,48000' or '48000:3,44100:1' -> [(rate, weight)]."""
    mix = []
    for item in text.split(","):
        rate, _, weight = item.partition(":")
        rate = int(rate)
        if rate not in RATES:
            raise ValueError(f"rate {rate} is not one of {RATES}")
        mix.append((rate, float(weight) if weight else 1.0))
    return mix


def make_schedule(seed, minutes, rate_mix, corrupt_at=None, kinds=None):
    rng = random.Random(seed)
    kinds = list(kinds or KINDS)
    weights = [KINDS[k][0] for k in kinds]
    rates = [r for r, _ in rate_mix]
    rate_weights = [w for _, w in rate_mix]
    end = minutes * 60.0
    t = 5.0
    last = {}
    schedule = []
    while t < end - 4.0:
        kind = rng.choices(kinds, weights)[0]
        if kind in RARE and t - last.get(kind, -1e9) < RARE[kind]:
            kind = "signal_flap" if "signal_flap" in kinds else kind
        last[kind] = t
        p = {}
        if kind == "signal_flap":
            p["off_s"] = round(rng.uniform(0.2, 1.5), 3)
        elif kind in ("rate_gap", "rate_nogap"):
            p["rate"] = rng.choices(rates, rate_weights)[0]
        elif kind == "source_switch":
            p["source"] = rng.choice(SOURCES_WITH_SIGNAL)
        elif kind == "source_refused":
            p["source"] = rng.choice(REFUSED_SOURCES)
        elif kind == "output_refused":
            p["opens"] = rng.randint(1, 6)
        elif kind == "read_failures":
            p["reads"] = rng.randint(5, 150)
        elif kind == "client_burst":
            p["clients"] = rng.randint(8, 24)
        elif kind == "board_restart":
            p["down_s"] = round(rng.uniform(0.3, 2.0), 3)
        schedule.append((round(t, 3), kind, p))
        t += rng.uniform(3.0, 8.0)
    if corrupt_at is not None:
        schedule.append((float(corrupt_at), "corrupt", {"frames": 4800}))
        schedule.sort(key=lambda e: e[0])
    return schedule


# ---------------------------------------------------------------------------------------------
# The three processes.

class Board:
    def __init__(self, bindir, root, run, drift_control):
        self.exe = os.path.join(bindir, "tools/board/quenvar-board")
        self.root = root
        self.run = run
        self.drift_control = drift_control
        self.proc = None
        self.instance = 0
        self.reports = []  # the last report of every board instance

    def start(self):
        self.instance += 1
        args = [self.exe, "--root", self.root, "--report",
                os.path.join(self.run, f"board-{self.instance}.json")]
        for s in range(6):
            if s in SOURCES_WITH_SIGNAL:
                args += ["--source", f"{s}=ramp@{RATES[s % len(RATES)] if s else 48000}",
                         "--signal", f"{s}=on"]
            else:
                args += ["--source", f"{s}=none"]
        log = open(os.path.join(self.run, f"board-{self.instance}.log"), "w")
        self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        self.rates = {s: (RATES[s % len(RATES)] if s else 48000) for s in SOURCES_WITH_SIGNAL}
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.ctl("state").startswith("{"):
                # Read by the service at its start, from the properties the board writes.
                with open(os.path.join(self.root, "system/build.prop"), "a") as f:
                    f.write(f"persist.quenvar.drift_control={self.drift_control}\n")
                return
            time.sleep(0.05)
        raise RuntimeError("the board did not come up")

    def ctl(self, line, timeout=5.0):
        path = self.root + "/dev/socket/quenvar_board"
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(timeout)
                s.connect(path)
                s.sendall((line + "\n").encode())
                s.shutdown(socket.SHUT_WR)
                chunks = []
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
            return b"".join(chunks).decode(errors="replace").strip()
        except OSError as e:
            return f"error: {e}"

    def report(self):
        text = self.ctl("report", timeout=10.0)
        try:
            return json.loads(text)
        except ValueError:
            return None

    def kill(self):
        last = self.report()
        if last is not None:
            self.reports.append((self.instance, last))
            # A killed board writes no report of its own: keep the last one it gave.
            with open(os.path.join(self.run, f"board-{self.instance}.json"), "w") as f:
                json.dump(last, f)
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        last = self.report()
        if last is not None:
            self.reports.append((self.instance, last))
        self.ctl("shutdown")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Service:
    def __init__(self, bindir, root, run):
        self.exe = os.path.join(bindir, "src/service/quenvar")
        self.ctl_exe = os.path.join(bindir, "tools/ctl/quenvarctl")
        self.root = root
        self.env = dict(os.environ, QUENVAR_ROOT=root)
        self.log_path = os.path.join(run, "service.log")
        self.log = open(self.log_path, "a")
        self.proc = None
        self.instance = 0
        self.failed_calls = []

    def start(self):
        self.instance += 1
        self.proc = subprocess.Popen([self.exe], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        sock = self.root + "/dev/binder/quenvar"
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if os.path.exists(sock) and self.call(["call", "1"], record=False) is not None:
                return
            time.sleep(0.1)
        raise RuntimeError("the service did not come up")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def call(self, args, record=True):
        """Runs quenvarctl; returns the parsed words of its raw parcel output, None on failure."""
        try:
            r = subprocess.run([self.ctl_exe] + args, env=self.env, capture_output=True,
                               text=True, timeout=CALL_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            if record:
                self.failed_calls.append((time.monotonic(), args, "timeout"))
            return None
        out = r.stdout.strip()
        if "Parcel(" not in out:
            if record:
                self.failed_calls.append((time.monotonic(), args, (out + r.stderr).strip()))
            return None
        words = out.split("Parcel(")[1].split("'")[0].split()
        return [int(w, 16) - (1 << 32) if int(w, 16) >= 1 << 31 else int(w, 16) for w in words]

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def figures(self):
        pid = self.proc.pid
        try:
            status = open(f"/proc/{pid}/status").read()
            rss = int(status.split("VmRSS:")[1].split()[0])
            threads = int(status.split("Threads:")[1].split()[0])
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            cpu_s = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
            return {"rss_kb": rss, "threads": threads, "fds": fds, "cpu_s": cpu_s}
        except (OSError, IndexError, ValueError):
            return None


# ---------------------------------------------------------------------------------------------
# Sound: the board played frames that are not silence while it was not muted.

def played(report):
    if not report:
        return 0
    return sum(o.get("bit_exact_frames", 0) + o.get("mismatched_frames", 0)
               for o in report.get("outputs", []))


class SoundMonitor:
    """Polls the board every POLL_S and keeps when it was sounding: more frames played since the
    previous poll while the board was not muted."""

    POLL_S = 0.1

    def __init__(self, board):
        self.board = board
        self.lock = threading.Lock()
        self.points = []  # (previous poll, this poll, sounding in between)
        self.stopping = False
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        before = None
        last = time.monotonic()
        while not self.stopping:
            state = self.board.ctl("state", timeout=2.0)
            report = self.board.report()
            try:
                muted = json.loads(state).get("muted", True)
            except ValueError:
                muted = True
            now = played(report) if report else None
            sounding = (before is not None and now is not None and not muted and
                        now - before >= 100)
            before = now
            t = time.monotonic()
            with self.lock:
                self.points.append((last, t, sounding))
                del self.points[:-600]
            last = t
            time.sleep(self.POLL_S)

    def wait_for_sound(self, since, bound_s):
        """Seconds from since until sound was heard in a poll interval wholly after it, or None."""
        deadline = since + max(2 * bound_s, bound_s + 3.0)
        while time.monotonic() < deadline:
            with self.lock:
                for start, t, sounding in self.points:
                    if start >= since and sounding:
                        return t - since
            time.sleep(0.05)
        return None


def resampling_windows(log_text, wall_minus_mono_ns):
    """Where drift control resampled, from its log lines: [(start_ns, end_ns)] on the monotonic
    clock, from "correcting" to the next "settled" (or the end of the log)."""
    windows = []
    start = None
    year = datetime.datetime.now().year
    for line in log_text.splitlines():
        if "drift control" not in line:
            continue
        try:
            stamp = datetime.datetime.strptime(f"{year}-{line[:18]}", "%Y-%m-%d %H:%M:%S.%f")
        except ValueError:
            continue
        mono = int(stamp.timestamp() * 1e9) - wall_minus_mono_ns
        if "correcting" in line and start is None:
            start = mono
        elif "settled" in line and start is not None:
            windows.append((start, mono))
            start = None
    if start is not None:
        windows.append((start, 1 << 62))
    return windows


def stream_findings(reports, restart_boards, excused=(), resampled=()):
    """From the last report of every board instance [(instance, report)]: (output streams,
    frames played, findings), a finding for every output stream that was not bit-exact and every
    capture overrun, except on a capture stream opened within RESTART_EXCUSE_MS of the start of a
    board instance that replaced a killed one (restart_boards). Failing capture reads lose what
    the card delivers meanwhile, so a stream open during one of the excused windows
    [(start_ns, end_ns)] (monotonic clock) may jump and its capture overrun; a mismatched frame is
    never excused."""
    streams = frames = 0
    found = []
    skipped = []
    for inst, rep in reports:
        events = rep.get("events", [])
        opened = {e.get("id"): e.get("t_ms", 0) for e in events if e.get("type") == "open"}
        span = {}
        for e in events:
            if e.get("type") in ("open", "close") and "mono_ns" in e:
                lo, hi = span.get(e.get("id"), (None, None))
                if e["type"] == "open":
                    lo = e["mono_ns"]
                else:
                    hi = e["mono_ns"]
                span[e.get("id")] = (lo, hi)

        def bounds(sid):
            lo, hi = span.get(sid, (None, None))
            return (lo if lo is not None else 0, hi if hi is not None else 1 << 62)

        def overlaps(sid, windows):
            lo, hi = bounds(sid)
            return any(lo <= b and a <= hi for a, b in windows)

        def during_fault(sid):
            return overlaps(sid, excused)

        overruns = [e for e in events if e.get("type") == "overrun"]

        def overruns_in(sid):
            """Capture overruns inside the span of stream sid, as text."""
            lo, hi = bounds(sid)
            return [f"capture stream {e.get('id')} lost {e.get('lost_periods')} period(s) at "
                    f"{e.get('t_ms', 0) / 1000:.1f} s" for e in overruns
                    if lo <= e.get("mono_ns", 0) <= hi]
        for o in rep.get("outputs", []):
            streams += 1
            frames += o.get("frames_played", 0)
            bad = o.get("mismatched_frames", 0)
            jumps = o.get("discontinuities", 0)
            if jumps and not bad and during_fault(o.get("id")):
                continue
            if (bad or jumps) and overlaps(o.get("id"), resampled):
                skipped.append(f"board {inst} stream {o.get('id')}")
                continue
            if bad or jumps:
                why = overruns_in(o.get("id")) if jumps else []
                found.append(
                    f"board {inst} output stream {o.get('id')} ({o.get('node')}, "
                    f"{o.get('rate')} Hz, opened {opened.get(o.get('id'), 0) / 1000:.1f} s after "
                    f"that board started): {bad} mismatched frames, {jumps} discontinuities"
                    + (f" ({'; '.join(why)})" if why else ""))
        for c in rep.get("captures", []):
            if not c.get("overruns", 0) or during_fault(c.get("id")):
                continue
            if inst in restart_boards and opened.get(c.get("id"), 0) <= RESTART_EXCUSE_MS:
                continue
            at = [f"{e.get('t_ms', 0) / 1000:.1f} s" for e in overruns
                  if e.get("id") == c.get("id")]
            found.append(f"board {inst} capture stream {c.get('id')} ({c.get('rate')} Hz): "
                         f"{c.get('overruns')} overrun(s)"
                         + (f" at {', '.join(at)} after that board started" if at else ""))
    return streams, frames, found, skipped


# ---------------------------------------------------------------------------------------------

def slope_per_minute(points):
    """Least-squares slope of [(t_s, value)] in value per minute."""
    n = len(points)
    if n < 3:
        return None
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    if den == 0:
        return None
    return 60.0 * sum((t - mt) * (v - mv) for t, v in points) / den


def growth_findings(samples):
    """Per service instance in the samples: (rows for the summary, findings). RSS and descriptors
    must be flat after the warm-up, threads within the pool's bound."""
    flat, failures = [], []
    for inst in sorted({s["instance"] for s in samples}):
        pts = [s for s in samples if s["instance"] == inst and s["rss_kb"] is not None]
        if not pts:
            continue
        t_first = pts[0]["t_s"]
        judged = [s for s in pts if s["t_s"] - t_first >= WARMUP_S]
        span = judged[-1]["t_s"] - judged[0]["t_s"] if len(judged) > 1 else 0
        row = {"instance": inst, "start": pts[0], "end": pts[-1], "span_s": span}
        if span >= MIN_JUDGED_S:
            for key, tol in (("rss_kb", RSS_SLOPE_KB_PER_MIN), ("fds", FD_SLOPE_PER_MIN)):
                sl = slope_per_minute([(s["t_s"], s[key]) for s in judged])
                row[key] = sl
                if sl is not None and sl > tol:
                    failures.append(f"service instance {inst}: {key} grows by {sl:.3f} per "
                                    f"minute after the warm-up (tolerance {tol})")
        most = max(s["threads"] for s in pts)
        if most > MAX_THREADS:
            failures.append(f"service instance {inst}: {most} threads, more than the "
                            f"{MAX_THREADS} its loopers and binder pool can have")
        flat.append(row)
    return flat, failures


def svg_plot(path, samples, faults):
    panels = [("rss_kb", "RSS (kB)"), ("fds", "open descriptors"), ("threads", "threads"),
              ("log_lines_per_min", "log lines per minute")]
    w, ph, left, top = 900, 150, 70, 20
    h = top + len(panels) * (ph + 40)
    tmax = max([s["t_s"] for s in samples] + [1.0])
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{w}" height="{h}" fill="white"/>']
    for i, (key, title) in enumerate(panels):
        y0 = top + i * (ph + 40)
        vals = [s[key] for s in samples if s.get(key) is not None]
        lo, hi = (min(vals), max(vals)) if vals else (0, 1)
        if hi == lo:
            hi = lo + 1
        out.append(f'<text x="{left}" y="{y0 - 4}" font-weight="bold">{title}</text>')
        out.append(f'<rect x="{left}" y="{y0}" width="{w - left - 20}" height="{ph}" '
                   f'fill="none" stroke="#888"/>')
        out.append(f'<text x="4" y="{y0 + 10}">{hi:g}</text>')
        out.append(f'<text x="4" y="{y0 + ph}">{lo:g}</text>')
        for t, kind, _ in faults:
            if kind in ("board_restart", "service_restart"):
                x = left + (w - left - 20) * t / tmax
                out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + ph}" '
                           f'stroke="#e0a000" stroke-dasharray="3,3"/>')
        pts = []
        for s in samples:
            if s.get(key) is None:
                continue
            x = left + (w - left - 20) * s["t_s"] / tmax
            y = y0 + ph - ph * (s[key] - lo) / (hi - lo)
            pts.append(f"{x:.1f},{y:.1f}")
        if pts:
            out.append(f'<polyline points="{" ".join(pts)}" fill="none" stroke="#1060c0" '
                       f'stroke-width="1.5"/>')
        out.append(f'<text x="{w - 60}" y="{y0 + ph + 14}">{tmax / 60:.1f} min</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# ---------------------------------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.run = args.out or tempfile.mkdtemp(prefix="quenvar-soak-")
        os.makedirs(self.run, exist_ok=True)
        self.root = os.path.join(self.run, "root")
        self.board = Board(args.bin, self.root, self.run, args.drift_control)
        self.service = Service(args.bin, self.root, self.run)
        self.results = []   # (t, kind, params, seconds to sound or None, bound, note)
        self.samples = []
        self.windows = []   # (board instance, start) of board restarts
        self.corrupted = []
        self.excused = []   # (start_ns, end_ns) of failing reads, on the monotonic clock
        self.active = 0
        self.t0 = None
        self.log_lines_seen = 0
        self.last_sample_t = None

    def elapsed(self):
        return time.monotonic() - self.t0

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
        s = {"t_s": round(t, 1), "instance": self.service.instance,
             "board": self.board.instance,
             "rss_kb": fig and fig["rss_kb"], "fds": fig and fig["fds"],
             "threads": fig and fig["threads"], "cpu_s": fig and round(fig["cpu_s"], 2),
             "log_lines_per_min": per_min and round(per_min, 1),
             "streams": len(outs), "frames": sum(o.get("frames_played", 0) for o in outs)}
        self.samples.append(s)

    def start_cast(self):
        r = self.service.call(["call", "1"])
        if r is None:
            raise RuntimeError("start was not answered")

    def apply(self, kind, p):
        """Applies one fault; returns (note, whether to wait for sound)."""
        b, svc = self.board, self.service
        if kind == "signal_flap":
            b.ctl(f"signal {self.active} off")
            time.sleep(p["off_s"])
            b.ctl(f"signal {self.active} on")
            return f"source {self.active} off {p['off_s']} s"
        if kind in ("rate_gap", "rate_nogap"):
            how = "gap" if kind == "rate_gap" else "nogap"
            old = b.rates.get(self.active)
            b.ctl(f"rate {self.active} {p['rate']} {how}")
            b.rates[self.active] = p["rate"]
            return f"source {self.active} {old} -> {p['rate']} Hz"
        if kind == "source_switch":
            r = svc.call(["call", "3", "i32", str(p["source"])])
            if r is None or len(r) < 2 or r[1] != 0:
                return f"switch to {p['source']} not confirmed: {r}"
            self.active = p["source"]
            return f"source -> {p['source']}"
        if kind == "source_refused":
            r = svc.call(["call", "3", "i32", str(p["source"])])
            ok = r is not None and len(r) >= 2 and r[1] < 0
            return f"source {p['source']} refused ({r[1] if r and len(r) > 1 else r})" + (
                "" if ok else " NOT REFUSED")
        if kind == "output_drop":
            return b.ctl("drop audio_out")
        if kind == "output_refused":
            b.ctl(f"refuse audio_out {p['opens']}")
            return f"{p['opens']} opens refused, " + b.ctl("drop audio_out")
        if kind == "read_failures":
            start_ns = time.monotonic_ns()
            b.ctl(f"fail capture {p['reads']}")
            # The fault lasts until the reader has tried (and failed) that many reads, which its
            # back-off stretches: wait for the board to have none left to fail.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    if json.loads(b.ctl("state")).get("fail_io", {}).get("capture", 0) == 0:
                        break
                except ValueError:
                    pass
                time.sleep(0.05)
            self.excused.append((start_ns, time.monotonic_ns() + 500_000_000))
            return f"{p['reads']} reads failed"
        if kind == "client_burst":
            results = [None] * p["clients"]

            def one(i):
                args = ["call", "3", "i32", str(self.active)] if i % 2 else ["list"]
                if args[0] == "list":
                    try:
                        r = subprocess.run([svc.ctl_exe, "list"], env=svc.env,
                                           capture_output=True, text=True,
                                           timeout=CALL_TIMEOUT_S)
                        results[i] = "quenvar" in r.stdout
                    except subprocess.TimeoutExpired:
                        results[i] = False
                else:
                    r = svc.call(args)
                    results[i] = r is not None and len(r) >= 2 and r[1] == 0
            threads = [threading.Thread(target=one, args=(i,)) for i in range(p["clients"])]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            ok = sum(1 for r in results if r)
            note = f"{ok}/{p['clients']} clients answered"
            if ok != p["clients"]:
                svc.failed_calls.append((time.monotonic(), ["burst"], note))
            return note
        if kind == "board_restart":
            start = self.elapsed()
            b.kill()
            time.sleep(p["down_s"])
            b.start()
            self.active = 0
            self.windows.append((b.instance, start))
            return f"board down {p['down_s']} s"
        if kind == "service_restart":
            svc.kill()
            svc.start()  # its start-up mutes the board
            self.start_cast()
            self.active_after_service_restart()
            return f"service instance {svc.instance}"
        if kind == "corrupt":
            answer = b.ctl(f"corrupt {self.active} {p['frames']}")
            self.corrupted.append((self.elapsed(), answer))
            return f"frame corrupted on purpose: {answer}"
        raise ValueError(kind)

    def active_after_service_restart(self):
        try:
            self.active = json.loads(self.board.ctl("state")).get("active_source", self.active)
        except ValueError:
            pass

    def go(self):
        args = self.args
        schedule = make_schedule(args.seed, args.minutes, parse_rate_mix(args.rate_mix),
                                 args.corrupt_at, args.kinds)
        with open(os.path.join(self.run, "schedule.txt"), "w") as f:
            for t, kind, p in schedule:
                f.write(f"{t:9.3f} {kind} {json.dumps(p, sort_keys=True)}\n")
        self.board.start()
        self.service.start()
        self.monitor = SoundMonitor(self.board)
        self.monitor.thread.start()
        self.t0 = time.monotonic()
        self.wall_minus_mono_ns = time.time_ns() - time.monotonic_ns()
        self.start_cast()
        first = self.monitor.wait_for_sound(self.t0, 3.0)
        self.results.append((0.0, "start", {}, first, 3.0, "first sound"))
        self.sample()
        next_sample = args.sample_seconds
        end = args.minutes * 60.0
        try:
            for t, kind, p in schedule:
                while self.elapsed() < t:
                    if self.elapsed() >= next_sample:
                        self.sample()
                        next_sample += args.sample_seconds
                    time.sleep(min(0.2, max(0.0, t - self.elapsed())))
                if not self.service.alive():
                    self.results.append((self.elapsed(), "service_died", {}, None, 0,
                                         f"exit status {self.service.proc.returncode}"))
                    self.service.start()
                    self.start_cast()
                at = self.elapsed()
                note = self.apply(kind, p)
                bound = KINDS.get(kind, (0, 2.0))[1]
                took = self.monitor.wait_for_sound(time.monotonic(), bound)
                self.results.append((round(at, 3), kind, p, took, bound, note))
                if not args.quiet:
                    shown = "no sound" if took is None else f"sound after {took:.2f} s"
                    print(f"{at:8.1f} s  {kind:16s} {note[:60]:60s} {shown}", flush=True)
            while self.elapsed() < end:
                if self.elapsed() >= next_sample:
                    self.sample()
                    next_sample += args.sample_seconds
                time.sleep(0.2)
            self.sample()
            alive = self.service.alive()
            answered = self.service.call(["call", "2"]) is not None if alive else False
        finally:
            self.monitor.stopping = True
            self.monitor.thread.join()
            self.service.stop()
            self.board.stop()
        return self.verdict(schedule, alive, answered)

    def verdict(self, schedule, alive, answered):
        failures = []
        kinds = {}
        for t, kind, p, took, bound, note in self.results:
            k = kinds.setdefault(kind, {"count": 0, "worst": 0.0, "missed": 0, "bound": bound})
            k["count"] += 1
            if took is None:
                k["missed"] += 1
                if kind not in ("corrupt",):
                    failures.append(f"{t:.1f} s: {kind} ({note}): no sound within "
                                    f"{max(2 * bound, bound + 3):.1f} s")
            else:
                k["worst"] = max(k["worst"], took)
                if took > bound and kind not in ("corrupt",):
                    failures.append(f"{t:.1f} s: {kind} ({note}): sound after {took:.2f} s, "
                                    f"bound {bound} s")
            if "NOT REFUSED" in note or "not confirmed" in note:
                failures.append(f"{t:.1f} s: {kind}: {note}")
        try:
            log_text = open(self.service.log_path, errors="replace").read()
        except OSError:
            log_text = ""
        resampled = resampling_windows(log_text, self.wall_minus_mono_ns)
        streams, frames, found, self.resampled_streams = stream_findings(
                self.board.reports, {inst for inst, _ in self.windows}, self.excused, resampled)
        failures += found
        if not alive:
            failures.append("the service was not alive at the end")
        elif not answered:
            failures.append("the service did not answer at the end")
        for t, call, why in self.service.failed_calls:
            failures.append(f"{t - self.t0:.1f} s: call {' '.join(call)} failed: {why}")
        flat, grown = growth_findings(self.samples)
        failures += grown
        rates = [s["log_lines_per_min"] for s in self.samples if s["log_lines_per_min"]]
        if rates and max(rates) > LOG_LINES_PER_MINUTE:
            failures.append(f"the service logged {max(rates):.0f} lines in a minute "
                            f"(bound {LOG_LINES_PER_MINUTE})")
        self.write_outputs(schedule)
        self.summary(kinds, streams, frames, flat, rates, failures)
        return 0 if not failures else 1

    def write_outputs(self, schedule):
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
        svg_plot(os.path.join(self.run, "samples.svg"), self.samples, schedule)

    def summary(self, kinds, streams, frames, flat, rates, failures):
        a = self.args
        print(f"\nsoak: {a.minutes:g} min, seed {a.seed}, rate mix {a.rate_mix}")
        print(f"  {'fault':16s} {'count':>5s} {'worst s':>8s} {'bound s':>8s} {'missed':>6s}")
        for kind, k in sorted(kinds.items()):
            print(f"  {kind:16s} {k['count']:5d} {k['worst']:8.2f} {k['bound']:8.1f} "
                  f"{k['missed']:6d}")
        print(f"  output streams {streams}, frames played {frames}, drift control "
              f"{'on' if a.drift_control else 'off'}")
        if self.resampled_streams:
            print(f"  {len(self.resampled_streams)} stream(s) resampled by drift control, not "
                  f"judged bit-exact: {', '.join(self.resampled_streams[:8])}")
        for row in flat:
            s, e = row["start"], row["end"]

            def sl(key, unit):
                v = row.get(key)
                return f"{v:+.3f} {unit}/min" if v is not None else "not judged"
            print(f"  service {row['instance']}: RSS {s['rss_kb']} -> {e['rss_kb']} kB "
                  f"({sl('rss_kb', 'kB')}), fds {s['fds']} -> {e['fds']} ({sl('fds', '')}), "
                  f"threads {s['threads']} -> {e['threads']} (bound {MAX_THREADS})"
                  + ("" if row["span_s"] >= MIN_JUDGED_S else
                     f"; {row['span_s']:.0f} s after warm-up, too short to judge growth"))
        if rates:
            print(f"  log lines per minute: mean {sum(rates) / len(rates):.0f}, "
                  f"max {max(rates):.0f}")
        for when, answer in self.corrupted:
            print(f"  a frame was corrupted on purpose at {when:.1f} s ({answer})")
        print(f"  run folder: {self.run} (samples.csv, samples.svg, faults.csv, service.log)")
        if failures:
            print(f"FAIL: {len(failures)} finding(s)")
            for f in failures[:20]:
                print(f"  - {f}")
            if len(failures) > 20:
                print(f"  ... and {len(failures) - 20} more (faults.csv)")
        else:
            print("PASS")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True, help="the build folder")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rate-mix", default=",".join(str(r) for r in RATES),
                    help="rates for rate changes: RATE[:WEIGHT],... (default: all six, evenly)")
    ap.add_argument("--out", help="run folder (default: a new one under the temporary folder)")
    ap.add_argument("--sample-seconds", type=float, default=30.0)
    ap.add_argument("--corrupt-at", type=float,
                    help="corrupt one frame on purpose at this time: the verdict must fail")
    ap.add_argument("--drift-control", type=int, choices=(0, 1), default=0,
                    help="persist.quenvar.drift_control for the service (default 0: the audio "
                         "passes untouched and every stream is judged bit for bit; with 1, streams "
                         "drift control resampled are reported, not judged)")
    ap.add_argument("--kinds", type=lambda s: s.split(","),
                    help=f"only these kinds of fault (default: all of {','.join(KINDS)})")
    ap.add_argument("--print-schedule", action="store_true",
                    help="print the schedule and exit")
    ap.add_argument("--quiet", action="store_true", help="no line per fault")
    args = ap.parse_args()
    try:
        mix = parse_rate_mix(args.rate_mix)
    except ValueError as e:
        ap.error(str(e))
    if args.minutes <= 0:
        ap.error("--minutes must be positive")
    unknown = [k for k in args.kinds or [] if k not in KINDS]
    if unknown:
        ap.error(f"unknown kind of fault: {', '.join(unknown)}")
    if args.print_schedule:
        for t, kind, p in make_schedule(args.seed, args.minutes, mix, args.corrupt_at, args.kinds):
            print(f"{t:9.3f} {kind} {json.dumps(p, sort_keys=True)}")
        return 0
    return Soak(args).go()


if __name__ == "__main__":
    sys.exit(main())

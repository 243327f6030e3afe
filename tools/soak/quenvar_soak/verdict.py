"""The verdict: what the board's reports, the service's log and the samples say about a run."""
import datetime
import glob
import os
import re

WARMUP_S = 300.0               # growth before this is start-up (the pool, first rates), not a leak
MIN_JUDGED_S = 300.0           # an instance needs this long after the warm-up to be judged
RSS_SLOPE_KB_PER_MIN = 10.0
FD_SLOPE_PER_MIN = 0.05
RESTART_EXCUSE_MS = 5000.0     # capture streams opened this soon after a board restart
LOG_LINES_PER_MINUTE = 600
# A resampled stream of the position tone: its frames' latency (capture period available to
# frame played) stays under these. Streams play at about 40 ms on average; right after a fault
# (a signal gap inside a stream, a reopened output) single frames wait up to about 270 ms.
LATENCY_MEAN_MS = 100.0
LATENCY_MAX_MS = 500.0

SOURCE_ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "../../.."))


def binder_pool_bound(root=SOURCE_ROOT):
    """The binder pool's bound on its call threads, as its sources define kDefaultMaxThreads."""
    pattern = re.compile(r"\bkDefaultMaxThreads\s*=\s*(\d+)")
    for path in sorted(glob.glob(os.path.join(root, "host/binder/**/*.*"), recursive=True)):
        if not path.endswith((".cpp", ".h")):
            continue
        with open(path, errors="replace") as f:
            m = pattern.search(f.read())
        if m:
            return int(m.group(1))
    raise RuntimeError(f"no kDefaultMaxThreads under {root}/host/binder")


def max_threads(pool_bound):
    """The manager's and the three stages' loopers, the pool's I/O thread and its call threads
    (the main thread is one of them). The pool starts call threads on demand and keeps them: a
    count that steps up to the bound is the pool filling, one above it a leak."""
    return 4 + 1 + pool_bound


LOG_STAMP = re.compile(r"^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) ")


def log_time(line, run_start):
    """The local time of a log line ("MM-DD HH:MM:SS.mmm ..."), whose year is that of the run's
    start (run_start, a local datetime), or the next one for a run that went past the new year;
    None for a line without a stamp."""
    m = LOG_STAMP.match(line)
    if not m:
        return None
    mo, d, h, mi, s, ms = (int(g) for g in m.groups())
    for year in (run_start.year, run_start.year + 1):
        try:
            t = datetime.datetime(year, mo, d, h, mi, s, ms * 1000)
        except ValueError:  # 29 February of a year that has none
            continue
        # A stamp can lag the run's start a little (the clock), never by a day; nor can a run
        # last for months.
        if run_start - datetime.timedelta(days=1) <= t <= run_start + datetime.timedelta(days=60):
            return t
    return None


def _drift_lines(log_text, run_start, wall_minus_mono_ns):
    """(monotonic ns, line) of each stamped line of the renderer's drift control and of each
    stream's start ("latency target"), in order."""
    for line in log_text.splitlines():
        if "drift control" not in line and "latency target" not in line:
            continue
        t = log_time(line, run_start)
        if t is not None:
            yield int(t.timestamp() * 1e9) - wall_minus_mono_ns, line


def resampling_windows(log_text, run_start, wall_minus_mono_ns):
    """Where the drift control may have resampled, from its log lines: [(start_ns, end_ns)] on
    the monotonic clock, from a line that says it corrects a clock offset ("correcting", or
    "settled" on an offset) to the next that says it passes through, or to the next stream's
    start (each stream starts untouched), or to the end of the log. A drop of backlog is no
    resampling: it is judged as a jump."""
    windows = []
    start = None
    for mono, line in _drift_lines(log_text, run_start, wall_minus_mono_ns):
        passing = ("settled" in line and "passing through" in line) or "latency target" in line
        correcting = "correcting" in line or ("settled" in line and not passing)
        if correcting and start is None:
            start = mono
        elif passing and start is not None:
            windows.append((start, mono))
            start = None
    if start is not None:
        windows.append((start, 1 << 62))
    return windows


# A log line's time is cut to the millisecond and moved to the board's clock, so a drop at the
# first write into a stream can read as just before that stream opened.
DROP_SLACK_NS = 50_000_000


_CUTS = re.compile(r"backlog in (\d+) cuts")


def drop_times(log_text, run_start, wall_minus_mono_ns):
    """When the drift control dropped backlog (after an underrun or a stall), on the monotonic
    clock: each drop is one announced jump in the stream then playing. A line for several
    ("... backlog in N cuts", at most one a second) stands for N of them."""
    times = []
    for mono, line in _drift_lines(log_text, run_start, wall_minus_mono_ns):
        if "dropped" in line and "backlog" in line:
            m = _CUTS.search(line)
            times.extend([mono] * (int(m.group(1)) if m else 1))
    return times


class Judged:
    """What the verdict made of the output streams."""

    def __init__(self):
        self.streams = 0
        self.frames = 0
        self.bit_exact = 0         # streams that passed untouched and arrived bit-exact
        self.by_tone = []          # resampled streams judged by the position tone: (name, latency)
        self.dropped = 0           # streams whose jumps were all drops the drift control logged
        self.findings = []


def stream_findings(reports, restart_boards, excused=(), resampled=(), drops=()):
    """From the last report of every board instance [(instance, report)]. Every output stream that
    passed untouched must be bit-exact, with no discontinuity; a stream of the position tone that
    was resampled (frames between the tone's positions) is judged by the tone: no discontinuity, no
    glitch, latency within LATENCY_MEAN_MS and LATENCY_MAX_MS, and resampled only where the drift control's log says it
    did (resampled: [(start_ns, end_ns)]). A ramp that was resampled cannot be judged and is a
    finding: its source's clock matches the output's. Capture overruns are findings too, except on
    a capture stream opened within RESTART_EXCUSE_MS of the start of a board instance that
    replaced a killed one (restart_boards). Failing capture reads lose what the card delivers
    meanwhile, so a stream open during one of the excused windows [(start_ns, end_ns)] may jump
    and its capture overrun. A stream may jump as often as the drift control logged a drop of
    backlog while it played (drops: [mono_ns]), and on an untouched tone a glitch counts as one
    of those jumps; an altered frame is never excused."""
    j = Judged()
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

        overruns = [e for e in events if e.get("type") == "overrun"]

        def overruns_in(sid):
            lo, hi = bounds(sid)
            return [f"capture stream {e.get('id')} lost {e.get('lost_periods')} period(s) at "
                    f"{e.get('t_ms', 0) / 1000:.1f} s" for e in overruns
                    if lo <= e.get("mono_ns", 0) <= hi]

        for o in rep.get("outputs", []):
            j.streams += 1
            j.frames += o.get("frames_played", 0)
            sid = o.get("id")
            name = (f"board {inst} output stream {sid} ({o.get('node')}, {o.get('content', 'ramp')}, "
                    f"{o.get('rate')} Hz, opened {opened.get(sid, 0) / 1000:.1f} s after that "
                    f"board started)")
            jumps = o.get("discontinuities", 0)
            lo, hi = bounds(sid)
            announced = sum(1 for t in drops
                            if lo - DROP_SLACK_NS <= t <= hi + DROP_SLACK_NS)
            dropped_only = jumps and jumps <= announced and not overlaps(sid, excused)
            jumps_excused = jumps and (overlaps(sid, excused) or jumps <= announced)
            why = overruns_in(sid) if jumps and not jumps_excused else []
            jump_text = f"{jumps} discontinuities" + (f" ({'; '.join(why)})" if why else "")
            problems = []
            if o.get("content") == "position":
                between = o.get("between_frames", 0)
                glitches = o.get("glitches", 0)
                if glitches and not between and jumps + glitches <= announced:
                    # Every frame exact: a cut after which the tone came back near its track
                    # within the excursion window reads as a glitch, not a jump.
                    jumps += glitches
                    jumps_excused = True
                    dropped_only = not overlaps(sid, excused)
                elif glitches:
                    problems.append(f"{glitches} glitches")
                if jumps and not jumps_excused:
                    problems.append(jump_text)
                if between:
                    lat = o.get("latency_ms", {})
                    if not overlaps(sid, resampled):
                        problems.append(f"{between} frames altered while the drift control did "
                                        f"not resample")
                    elif lat.get("frames") and (lat.get("max", 0) > LATENCY_MAX_MS or
                                                lat.get("mean", 0) > LATENCY_MEAN_MS):
                        problems.append(f"latency {lat['mean']:.0f} ms on average, up to "
                                        f"{lat['max']:.0f} ms (bounds {LATENCY_MEAN_MS:.0f} and "
                                        f"{LATENCY_MAX_MS:.0f} ms)")
                    if not problems:
                        j.by_tone.append((f"board {inst} stream {sid}", lat))
                elif not problems:
                    j.bit_exact += not dropped_only
                    j.dropped += bool(dropped_only)
            else:
                bad = o.get("mismatched_frames", 0)
                if bad:
                    problems.append(f"{bad} mismatched frames" + (
                        ", resampled by the drift control although its clocks match (a ramp "
                        "cannot be judged once resampled)" if overlaps(sid, resampled) else ""))
                if jumps and not jumps_excused:
                    problems.append(jump_text)
                if not problems:
                    j.bit_exact += not dropped_only
                    j.dropped += bool(dropped_only)
            if problems:
                j.findings.append(f"{name}: {', '.join(problems)}")
        for c in rep.get("captures", []):
            if not c.get("overruns", 0) or overlaps(c.get("id"), excused):
                continue
            if inst in restart_boards and opened.get(c.get("id"), 0) <= RESTART_EXCUSE_MS:
                continue
            at = [f"{e.get('t_ms', 0) / 1000:.1f} s" for e in overruns
                  if e.get("id") == c.get("id")]
            j.findings.append(f"board {inst} capture stream {c.get('id')} ({c.get('rate')} Hz): "
                              f"{c.get('overruns')} overrun(s)"
                              + (f" at {', '.join(at)} after that board started" if at else ""))
    return j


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


def grows(points, tol):
    """Whether [(t_s, value)] grows by more than tol per minute: the least-squares slope of the
    whole is above tol, and each third of it grows by more than half of tol. A leak grows all the
    time; a buffer that reaches a new high-water mark once (a step) is no leak."""
    whole = slope_per_minute(points)
    if whole is None or whole <= tol:
        return False
    n = len(points) // 3
    if n < 3:
        return True
    thirds = [points[:n], points[n:2 * n], points[2 * n:]]
    return all((slope_per_minute(p) or 0.0) > tol / 2 for p in thirds)


def growth_findings(samples, thread_bound):
    """Per service instance in the samples: (rows for the summary, findings). RSS and descriptors
    must not grow after the warm-up (grows()), threads stay within thread_bound."""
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
                series = [(s["t_s"], s[key]) for s in judged]
                sl = slope_per_minute(series)
                row[key] = sl
                if grows(series, tol):
                    failures.append(f"service instance {inst}: {key} grows by {sl:.3f} per "
                                    f"minute after the warm-up (tolerance {tol})")
        most = max(s["threads"] for s in pts)
        if most > thread_bound:
            failures.append(f"service instance {inst}: {most} threads, more than the "
                            f"{thread_bound} its loopers and binder pool can have")
        flat.append(row)
    return flat, failures

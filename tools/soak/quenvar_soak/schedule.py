"""The schedule: one table of fault kinds (weight, bound, parameters, action), and the seeded
schedule made from it, a pure function of the seed, the length and the rate mix."""
import json
import random
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

RATES = [44100, 48000, 88200, 96000, 176400, 192000]
SOURCES_WITH_SIGNAL = [0, 1, 2, 3, 4]  # source 5 carries nothing
REFUSED_SOURCES = [6, 7, 9]            # the board knows only 0..5
CALL_TIMEOUT_S = 10.0

# Sources that play the position tone run their clock this far off the standard rate, so that
# the drift control has a real offset to correct; the ramp sources' clocks match the output's.
POSITION_PPM = (300, 1200)


def nominal_rate(source):
    return RATES[source % len(RATES)] if source else 48000


@dataclass(frozen=True)
class Kind:
    """One kind of fault. bound_s: the time to sound again, counted from the moment the fault has
    ended (the signal is back, the board or service is up). params(rng, rates, rate_weights)
    draws its parameters; act(run, params) applies it and returns a note. rare_s: at most one per
    this many seconds. judged: whether its time to sound is held to the bound."""
    name: str
    weight: float
    bound_s: float
    params: Callable
    act: Callable
    rare_s: Optional[float] = None
    judged: bool = True


# --- The actions. `run` is the running soak: run.board, run.service, run.active and the lists
# it keeps (excused, windows, corrupted).

def act_signal_flap(run, p):
    run.board.ctl(f"signal {run.active} off")
    time.sleep(p["off_s"])
    run.board.ctl(f"signal {run.active} on")
    return f"source {run.active} off {p['off_s']} s"


def act_rate(how):
    def act(run, p):
        b = run.board
        old = b.rates.get(run.active)
        b.set_rate(run.active, p["rate"], how)
        return f"source {run.active} {old} -> {p['rate']} Hz"
    return act


def act_source_switch(run, p):
    r = run.service.call(["call", "3", "i32", str(p["source"])])
    if r is None or len(r) < 2 or r[1] != 0:
        return f"switch to {p['source']} not confirmed: {r}"
    run.active = p["source"]
    return f"source -> {p['source']} ({run.board.content_of(p['source'])})"


def act_source_refused(run, p):
    r = run.service.call(["call", "3", "i32", str(p["source"])])
    ok = r is not None and len(r) >= 2 and r[1] < 0
    return f"source {p['source']} refused ({r[1] if r and len(r) > 1 else r})" + (
        "" if ok else " NOT REFUSED")


def act_output_drop(run, p):
    return run.board.ctl("drop audio_out")


def act_output_refused(run, p):
    run.board.ctl(f"refuse audio_out {p['opens']}")
    return f"{p['opens']} opens refused, " + run.board.ctl("drop audio_out")


def act_read_failures(run, p):
    b = run.board
    start_ns = time.monotonic_ns()
    b.ctl(f"fail capture {p['reads']}")
    # The fault lasts until the reader has tried (and failed) that many reads, which its back-off
    # stretches: wait for the board to have none left to fail.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if json.loads(b.ctl("state")).get("fail_io", {}).get("capture", 0) == 0:
                break
        except ValueError:
            pass
        time.sleep(0.05)
    run.excused.append((start_ns, time.monotonic_ns() + 500_000_000))
    return f"{p['reads']} reads failed"


def act_client_burst(run, p):
    svc = run.service
    results = [None] * p["clients"]

    def one(i):
        if i % 2:
            r = svc.call(["call", "3", "i32", str(run.active)])
            results[i] = r is not None and len(r) >= 2 and r[1] == 0
        else:
            results[i] = svc.listed()
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(p["clients"])]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    ok = sum(1 for r in results if r)
    note = f"{ok}/{p['clients']} clients answered"
    if ok != p["clients"]:
        svc.failed_calls.append((time.monotonic(), ["burst"], note))
    return note


def act_board_restart(run, p):
    start = run.elapsed()
    run.board.kill()
    time.sleep(p["down_s"])
    run.board.start()
    run.active = 0
    run.windows.append((run.board.instance, start))
    return f"board down {p['down_s']} s"


def act_service_restart(run, p):
    run.service.kill()
    run.service.start()  # its start-up mutes the board
    run.start_cast()
    run.active_after_service_restart()
    return f"service instance {run.service.instance}"


def act_corrupt(run, p):
    answer = run.board.ctl(f"corrupt {run.active} {p['frames']}")
    run.corrupted.append((run.elapsed(), run.active, answer))
    return f"frame corrupted on purpose on source {run.active}: {answer}"


def draw_rate(rng, rates, weights):
    return {"rate": rng.choices(rates, weights)[0]}


KINDS = [
    Kind("signal_flap", 3.0, 2.0, lambda rng, *_: {"off_s": round(rng.uniform(0.2, 1.5), 3)},
         act_signal_flap),
    Kind("rate_gap", 2.0, 2.0, draw_rate, act_rate("gap")),
    Kind("rate_nogap", 2.0, 2.0, draw_rate, act_rate("nogap")),
    Kind("source_switch", 2.0, 2.5, lambda rng, *_: {"source": rng.choice(SOURCES_WITH_SIGNAL)},
         act_source_switch),
    Kind("source_refused", 1.0, 1.0, lambda rng, *_: {"source": rng.choice(REFUSED_SOURCES)},
         act_source_refused),
    Kind("output_drop", 2.0, 1.5, lambda rng, *_: {}, act_output_drop),
    Kind("output_refused", 1.0, 6.0, lambda rng, *_: {"opens": rng.randint(1, 6)},
         act_output_refused),
    Kind("read_failures", 2.0, 2.5, lambda rng, *_: {"reads": rng.randint(5, 150)},
         act_read_failures),
    Kind("client_burst", 1.0, 1.0, lambda rng, *_: {"clients": rng.randint(8, 24)},
         act_client_burst),
    Kind("board_restart", 0.25, 3.0, lambda rng, *_: {"down_s": round(rng.uniform(0.3, 2.0), 3)},
         act_board_restart, rare_s=600.0),
    Kind("service_restart", 0.25, 4.0, lambda rng, *_: {}, act_service_restart, rare_s=600.0),
]
BY_NAME = {k.name: k for k in KINDS}
# Not drawn: scheduled only when asked for (--corrupt-at); the verdict must catch it.
CORRUPT = Kind("corrupt", 0.0, 2.0, lambda rng, *_: {"frames": 4800}, act_corrupt, judged=False)
ALL = dict(BY_NAME, corrupt=CORRUPT)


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


@dataclass
class Schedule:
    """What each source plays ({source: (content, clock offset in ppm)}) and the faults
    [(t, kind, params)]."""
    sources: dict
    events: list = field(default_factory=list)

    def lines(self):
        yield "   sources " + " ".join(f"{s}={c}{f'{ppm:+d}ppm' if ppm else ''}"
                                      for s, (c, ppm) in sorted(self.sources.items()))
        for t, kind, p in self.events:
            yield f"{t:9.3f} {kind} {json.dumps(p, sort_keys=True)}"


def draw_sources(rng):
    """Source 0 (where every run and every board restart begins) plays the ramp; of the other
    sources with a signal one or two play the position tone off the standard clock, and at least
    one other keeps the ramp."""
    others = [s for s in SOURCES_WITH_SIGNAL if s]
    tone = rng.sample(others, rng.randint(1, 2))
    sources = {}
    for s in SOURCES_WITH_SIGNAL:
        if s in tone:
            ppm = rng.randint(*POSITION_PPM) * rng.choice((-1, 1))
            sources[s] = ("position", ppm)
        else:
            sources[s] = ("ramp", 0)
    return sources


def make_schedule(seed, minutes, rate_mix, corrupt_at=None, kinds=None):
    rng = random.Random(seed)
    sources = draw_sources(rng)
    drawn = [BY_NAME[k] for k in (kinds or BY_NAME)]
    weights = [k.weight for k in drawn]
    rates = [r for r, _ in rate_mix]
    rate_weights = [w for _, w in rate_mix]
    end = minutes * 60.0
    t = 5.0
    last = {}
    events = []
    while t < end - 4.0:
        kind = rng.choices(drawn, weights)[0]
        if kind.rare_s is not None and t - last.get(kind.name, -1e9) < kind.rare_s:
            kind = BY_NAME["signal_flap"] if "signal_flap" in (kinds or BY_NAME) else kind
        last[kind.name] = t
        events.append((round(t, 3), kind.name, kind.params(rng, rates, rate_weights)))
        t += rng.uniform(3.0, 8.0)
    if corrupt_at is not None:
        events.append((float(corrupt_at), CORRUPT.name, CORRUPT.params(rng)))
        events.sort(key=lambda e: e[0])
    return Schedule(sources, events)

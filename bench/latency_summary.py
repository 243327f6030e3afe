#!/usr/bin/env python3
"""Summarises the per-second latency CSV that pipeline_bench writes.

    bench/latency_summary.py RUN.csv [--ref S] [--settle S] [--stall-at S]

Prints the latency of every minute, how far latency strays after --ref seconds (default 30) from
its value there, and the underruns after --settle seconds (default 5). With --stall-at, also how
long after the stall latency took to return within 2 ms of its value before it.
"""
import argparse
import csv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("csv")
    ap.add_argument("--ref", type=float, default=30)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--stall-at", type=float, default=None)
    a = ap.parse_args()
    rows = []
    with open(a.csv) as f:
        reader = csv.DictReader(f)
        # pipeline_bench writes each second's lowest, mean and highest latency; the mean is the
        # second's latency. An empty field: the content could not tell.
        column = next((c for c in ("latency_mean_ms", "latency_ms") if c in (reader.fieldnames or [])),
                      None)
        if column is None or "t_s" not in reader.fieldnames or "underruns" not in reader.fieldnames:
            print("%s: not a pipeline_bench latency CSV (columns: %s)" % (
                a.csv, ",".join(reader.fieldnames or [])))
            return 2
        for r in reader:
            lat = float(r[column]) if r[column] else None
            rows.append((float(r["t_s"]), lat, int(r["underruns"])))
    if not rows:
        print("no rows")
        return 1
    minutes = {}
    for t, lat, _ in rows:
        if lat is not None:
            minutes.setdefault(int((t - 1) // 60), []).append(lat)
    print("minute  mean latency (ms)")
    for m in sorted(minutes):
        v = minutes[m]
        print("%6d  %8.2f" % (m + 1, sum(v) / len(v)))
    ref = next((lat for t, lat, _ in rows if t >= a.ref and lat is not None), None)
    if ref is not None:
        after = [lat for t, lat, _ in rows if t > a.ref and lat is not None]
        if a.stall_at is not None:
            after = [lat for t, lat, _ in rows if a.ref < t < a.stall_at and lat is not None]
        if after:
            print("latency at %.0f s: %.2f ms; after it %.2f to %.2f ms (%+.2f / %+.2f)" % (
                a.ref, ref, min(after), max(after), min(after) - ref, max(after) - ref))
    # Counts start again with a new stream (a re-detection): add up the rises only.
    total = after = 0
    last = 0
    for t, _, u in rows:
        rise = u - last if u >= last else u
        total += rise
        if t > a.settle:
            after += rise
        last = u
    print("underruns: %d in all, %d after %.0f s" % (total, after, a.settle))
    if a.stall_at is not None:
        # The target: the latency of the second just before the stall.
        before = [lat for t, lat, _ in rows if a.stall_at - 1 < t <= a.stall_at and lat is not None]
        target = before[-1] if before else None
        back = None
        if target is not None:
            # Back once every later second stays within 2 ms of the latency before the stall.
            later = [(t, lat) for t, lat, _ in rows if t > a.stall_at + 1 and lat is not None]
            for i, (t, _) in enumerate(later):
                if all(abs(l - target) <= 2.0 for _, l in later[i:]):
                    back = t - a.stall_at
                    break
            peak = max((lat for t, lat, _ in rows if t > a.stall_at and lat is not None), default=0)
            print("stall at %.0f s: latency before %.2f ms, peak after %.2f ms, back within 2 ms "
                  "after %s" % (a.stall_at, target, peak,
                                "%.0f s" % back if back is not None else "never"))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

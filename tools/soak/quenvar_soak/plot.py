"""samples.svg: the service's figures over the run, one panel each, one line per instance."""
import math

COLOURS = ["#1060c0", "#c03020", "#208040", "#8040a0", "#a06000"]

# (sample key, title, smallest span of the value axis, whether the axis starts at 0)
PANELS = [
    ("rss_kb", "RSS (kB)", 4096.0, False),
    ("fds", "open descriptors", 16.0, False),
    ("threads", "threads", 8.0, True),
    ("log_lines_per_min", "log lines per minute", 100.0, True),
]


def nice_step(span, ticks):
    """A step of 1, 2 or 5 times a power of ten that cuts span into about `ticks` parts."""
    raw = span / max(1, ticks)
    p = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for m in (1, 2, 5, 10):
        if m * p >= raw:
            return m * p
    return 10 * p


def time_ticks(tmax_s):
    """Tick times (s) and their labels for a run of tmax_s seconds."""
    steps = [10, 20, 30, 60, 120, 300, 600, 900, 1800, 3600]
    step = next((s for s in steps if tmax_s / s <= 10), 7200)
    ticks = [i * step for i in range(int(tmax_s // step) + 1)]
    if step < 60:
        return [(t, f"{t:.0f} s") for t in ticks]
    return [(t, f"{t / 60:g} min") for t in ticks]


def value_range(vals, floor, from_zero):
    lo, hi = (min(vals), max(vals)) if vals else (0.0, 1.0)
    if from_zero:
        lo = 0.0
    if hi - lo < floor:
        mid = (hi + lo) / 2
        lo = 0.0 if from_zero else max(0.0, mid - floor / 2)
        hi = lo + floor
    step = nice_step(hi - lo, 4)
    lo = math.floor(lo / step) * step
    hi = math.ceil(hi / step) * step
    return lo, hi, step


def svg_plot(path, samples, events, bounds=None):
    """bounds: {key: value} drawn as a dashed red line (a limit the verdict holds the key to)."""
    bounds = bounds or {}
    w, ph, left, right, top, gap = 960, 150, 80, 120, 30, 56
    pw = w - left - right
    h = top + len(PANELS) * (ph + gap)
    tmax = max([s["t_s"] for s in samples] + [1.0])
    ticks = time_ticks(tmax)
    tspan = max(tmax, ticks[-1][0]) if ticks else tmax
    instances = sorted({s["instance"] for s in samples})
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{w}" height="{h}" fill="white"/>']

    def x_of(t):
        return left + pw * t / tspan

    for i, (key, title, floor, from_zero) in enumerate(PANELS):
        y0 = top + i * (ph + gap)
        vals = [s[key] for s in samples if s.get(key) is not None]
        if key in bounds:
            vals_for_range = vals + [bounds[key]]
        else:
            vals_for_range = vals
        lo, hi, step = value_range(vals_for_range, floor, from_zero)

        def y_of(v):
            return y0 + ph - ph * (v - lo) / (hi - lo)
        out.append(f'<text x="{left}" y="{y0 - 8}" font-weight="bold">{title}</text>')
        v = lo
        while v <= hi + step / 2:
            y = y_of(v)
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + pw}" y2="{y:.1f}" '
                       f'stroke="#e4e4e4"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{v:g}</text>')
            v += step
        for t, label in ticks:
            x = x_of(t)
            out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + ph}" '
                       f'stroke="#e4e4e4"/>')
            out.append(f'<line x1="{x:.1f}" y1="{y0 + ph}" x2="{x:.1f}" y2="{y0 + ph + 4}" '
                       f'stroke="#444"/>')
            out.append(f'<text x="{x:.1f}" y="{y0 + ph + 16}" text-anchor="middle">{label}</text>')
        out.append(f'<rect x="{left}" y="{y0}" width="{pw}" height="{ph}" fill="none" '
                   f'stroke="#888"/>')
        for t, kind, _ in events:
            if kind in ("board_restart", "service_restart") and t <= tspan:
                x = x_of(t)
                out.append(f'<line x1="{x:.1f}" y1="{y0}" x2="{x:.1f}" y2="{y0 + ph}" '
                           f'stroke="#e0a000" stroke-dasharray="3,3"/>')
                out.append(f'<text x="{x + 2:.1f}" y="{y0 + 10}" fill="#a07000">'
                           f'{kind.split("_")[0]}</text>')
        if key in bounds:
            y = y_of(bounds[key])
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + pw}" y2="{y:.1f}" '
                       f'stroke="#d02020" stroke-dasharray="6,3"/>')
            out.append(f'<text x="{left + pw + 4}" y="{y + 4:.1f}" fill="#d02020">bound '
                       f'{bounds[key]:g}</text>')
        for n, inst in enumerate(instances):
            colour = COLOURS[n % len(COLOURS)]
            pts = [(x_of(s["t_s"]), y_of(s[key])) for s in samples
                   if s["instance"] == inst and s.get(key) is not None]
            if len(pts) > 1:
                out.append('<polyline points="' + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)
                           + f'" fill="none" stroke="{colour}" stroke-width="1.5"/>')
            for x, y in pts:
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="2" fill="{colour}"/>')
            if i == 0:
                ly = y0 + 14 * n + 4
                out.append(f'<line x1="{left + pw + 10}" y1="{ly}" x2="{left + pw + 30}" '
                           f'y2="{ly}" stroke="{colour}" stroke-width="2"/>')
                out.append(f'<text x="{left + pw + 34}" y="{ly + 4}">service {inst}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")

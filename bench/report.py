#!/usr/bin/env python3
"""Turns kiv_bench's JSON output into the table that bench/run prints.

    report.py BENCH_JSON [--wake WAKE_JSON] [--hub HUB_JSON] [--docs DOCS_DIR]

For every operation: its median, its baseline's median from the same run, the
ratio and the target. Both sides of a comparison run in the same benchmark,
alternating iteration by iteration; a median here is the median over the
repetitions of the per-iteration medians each repetition reports (counters
p50_us and base_p50_us), and the ratio the median of the repetitions' ratios,
so that neither a slow flush now and then nor a busy minute of the machine
tilts a comparison. With --docs it also writes
DOCS_DIR/performance-list.svg (list cost against the number of perches) and
puts the table into DOCS_DIR/performance.md between its two marker lines.
Standard library only.
"""

import json
import math
import re
import statistics
import sys
from pathlib import Path

SUFFIX = re.compile(r"/(min_time|iterations|repeats):[^/]*|/manual_time|/real_time")

# (label, benchmark, target ratio or None, what the baseline is)
PAIRS = [
    ("kiv --version, whole process", "process/version", 1.5, "/bin/true"),
    ("kiv send to an offline agent, whole process", "process/send", 0.6,
     "sqlite3 program: busy_timeout + INSERT"),
    ("kiv list, 1000 perches, whole process", "process/list_1000", 0.5,
     "kiv list before this build (370 ms, fixed figure)"),
    ("kiv inbox, nothing pending, whole process", "process/inbox_empty", 1.5, "kiv --version"),
    ("kiv hook user-prompt-submit, nothing pending", "process/hook_idle", 1.5, "kiv --version"),
    ("kiv hook user-prompt-submit, one message pending", "process/hook_pending", 1.0,
     "sqlite3 program: busy_timeout + SELECT the pending row + UPDATE it delivered"),
    ("send, spool path", "send/spool", 0.4, "system SQLite: open, 2 pragmas, schema, INSERT, close"),
    ("send, spool path (against the device-flush floor)", "send/flush_floor", None,
     "4 KiB write + fdatasync"),
    ("send, spool path (baseline also looks up the registry)", "send/spool_with_lookup", None,
     "straightforward registry lookup + the above"),
    ("send, direct path", "send/direct", None, "bare connect + frame write + receipt + close"),
    ("send, direct path against the spool path", "send/direct_vs_spool", 0.5, "send, spool path (same run)"),
    ("registry lookup (against its floor)", "registry_lookup", 1.5,
     "floor: immutable=1 open + the same SELECT + close, same file"),
    ("registry lookup (against a straightforward lookup)", "registry_lookup/straightforward", None,
     "system SQLite: open + SELECT + close"),
    ("list, per perch, 10", "list/10", None, "descriptor read + straightforward count"),
    ("list, per perch, 100", "list/100", None, "descriptor read + straightforward count"),
    ("list, per perch, 1000", "list/1000", 0.35, "descriptor read + straightforward count"),
    ("list, per perch, 10000", "list/10000", None, "descriptor read + straightforward count"),
    ("doctor_result, 100 perches", "doctor/100", None, ""),
    ("pending_count, 100 rows", "pending_count/100", None, "straightforward count"),
    ("pending_count, 100000 rows", "pending_count/100000", None, "straightforward count"),
    ("is_process_alive", "is_process_alive", None, "bare kill(pid, 0)"),
    ("parse_descriptor", "parse_descriptor", None, "JSON parse alone"),
]
# (label, benchmark, limit in microseconds for its median)
ABSOLUTE = [
    ("inbox --follow wake-up: send to the line on the follower's output", "inbox/wakeup", 20000.0),
]
LIST_SIZES = [10, 100, 1000, 10000]
# (label, key in wake_latency.py's output, limit in milliseconds for it)
WAKE = [
    ("wake-up of an idle interactive Claude Code session: kiv send returning -> the model's request, median",
     "wake_median_ms", 1000.0),
    ("wake-up, kiv's part: marker written -> waiter's exit, median", "kiv_median_ms", 20.0),
]
LINEARITY_LIMIT = 1.5  # per-perch cost may vary this much across the sizes
CONCURRENCY = [1, 4, 16, 32]
P99_LIMIT_MS = 100.0


def load(path):
    """Per benchmark, the median over its repetitions of each counter."""
    data = json.loads(Path(path).read_text())
    runs = {}
    concurrent = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = SUFFIX.sub("", b.get("run_name", b["name"]))
        if name.startswith("listener_senders/"):
            concurrent["listener"] = b
        elif name.startswith("concurrent_senders/"):
            concurrent[int(name.split("/")[1])] = b
        else:
            runs.setdefault(name, []).append(b)
    medians = {}
    for name, reps in runs.items():
        medians[name] = {key: statistics.median(r[key] for r in reps)
                         for key in ("p50_us", "base_p50_us", "ratio") if all(key in r for r in reps)}
    return data.get("context", {}), medians, concurrent


def fmt_time(us):
    if us is None:
        return "-"
    if us >= 10000:
        return f"{us / 1000:.1f} ms"
    if us >= 100:
        return f"{us:.0f} us"
    if us >= 10:
        return f"{us:.1f} us"
    return f"{us:.2f} us"


def table(medians, concurrent, wake=None):
    """Returns (markdown lines, all targets met)."""
    ok = True
    lines = [
        "| operation | median | baseline median | ratio | target | met | baseline |",
        "|---|---:|---:|---:|---:|:---:|---|",
    ]
    for label, name, target, what in PAIRS:
        m = medians.get(name, {})
        ours, base, ratio = m.get("p50_us"), m.get("base_p50_us"), m.get("ratio")
        met = ""
        if target is not None:
            good = ratio is not None and ratio <= target
            ok = ok and good
            met = "yes" if good else "NO"
        lines.append(
            f"| {label} | {fmt_time(ours)} | {fmt_time(base)} | "
            f"{'-' if ratio is None else f'{ratio:.2f}x'} | "
            f"{'' if target is None else f'<= {target}x'} | {met} | {what} |"
        )

    for label, name, limit in ABSOLUTE:
        ours = medians.get(name, {}).get("p50_us")
        good = ours is not None and ours <= limit
        ok = ok and good
        lines.append(f"| {label} | {fmt_time(ours)} | | | <= {fmt_time(limit)} | {'yes' if good else 'NO'} | |")

    for label, key, limit in WAKE:
        ms = (wake or {}).get(key)
        if ms is None:
            lines.append(f"| {label} | (not run) | | | <= {limit:g} ms | | |")
            continue
        good = ms <= limit
        ok = ok and good
        lines.append(f"| {label} | {fmt_time(ms * 1000)} | | | <= {limit:g} ms | {'yes' if good else 'NO'} | |")

    per_perch = [medians.get(f"list/{n}", {}).get("p50_us") for n in LIST_SIZES]
    if all(v is not None for v in per_perch):
        # Growth: each size's per-perch cost against the lowest at that size
        # or fewer. (A large kivery is listed on several threads, so its
        # per-perch cost is below a small one's; that is not growth.)
        spread = max(v / min(per_perch[: i + 1]) for i, v in enumerate(per_perch))
        good = spread <= LINEARITY_LIMIT
        ok = ok and good
        lines.append(
            f"| list linear in perches (per-perch cost against the lowest at fewer perches, largest over 10..10000) | "
            f"{spread:.2f}x | | | <= {LINEARITY_LIMIT}x | {'yes' if good else 'NO'} | |"
        )
    else:
        ok = False

    lines += [
        "",
        "| concurrent senders | throughput | p50 | p99 | sent | stored | duplicates | errors | met |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|:---:|",
    ]
    for k in CONCURRENCY:
        b = concurrent.get(k)
        if b is None:
            lines.append(f"| {k} | (not run) | | | | | | | |")
            ok = ok and k not in (16, 32)
            continue
        sent, stored = int(b["sent"]), int(b["stored"])
        dup, err, p99 = int(b["duplicates"]), int(b["errors"]), b["p99_ms"]
        met = ""
        if k in (16, 32):
            good = stored == sent and dup == 0 and err == 0 and p99 < P99_LIMIT_MS
            ok = ok and good
            met = "yes" if good else "NO"
        lines.append(
            f"| {k} | {b['per_s']:.0f} /s | {b['p50_ms']:.2f} ms | {p99:.1f} ms | {sent} | {stored} | "
            f"{dup} | {err} | {met} |"
        )
    b = concurrent.get("listener")
    lines += [
        "",
        "| listener, 16 senders x 500 direct sends | listener | spool directly | ratio | stored | duplicates "
        "| missing | fell back to the spool | lost | not sent | met |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---:|",
    ]
    if b is None:
        lines.append("| (not run) | | | | | | | | | | |")
        ok = False
    else:
        good = (int(b["duplicates"]) == 0 and int(b["missing"]) == 0 and int(b["not_sent"]) == 0
                and int(b.get("lost", 0)) == 0 and b["ratio"] >= 1.0)
        ok = ok and good
        lines.append(
            f"| | {b['listener_per_s']:.0f} /s | {b['spool_per_s']:.0f} /s | {b['ratio']:.2f}x (>= 1.0x) | "
            f"{int(b['stored'])} | {int(b['duplicates'])} | {int(b['missing'])} | {int(b.get('fallbacks', 0))} | "
            f"{int(b.get('lost', 0))} | {int(b['not_sent'])} | {'yes' if good else 'NO'} |"
        )
    return lines, ok


def hub_table(hub):
    """Sends across hosts through a NATS hub (hub_latency.py), as
    information: no target."""
    lines = [
        "",
        "| kiv send -> row in the target's spool (information) | senders | p50 | p99 | stored/sent |",
        "|---|---:|---:|---:|---:|",
    ]

    def ms(v):
        return "-" if v is None else f"{v:.1f} ms"

    for r in hub.get("rows", []):
        lines.append(f"| {r['path']} | {r['senders']} | {ms(r['p50_ms'])} | {ms(r['p99_ms'])} | "
                     f"{r['stored']}/{r['sent']} |")
    i = hub.get("idle")
    if i:
        share = 100.0 * i["ticks"] / (i["ticks_per_s"] * i["seconds"])
        lines.append("")
        lines.append(f"Idle bridge, 10 open perches, {i['seconds']} s (at most one presence refresh of the default age "
                     f"in it): {i['ticks']} CPU ticks ({share:.2f}% of a core), {i['wakeups']} wake-ups.")
    return lines


def svg_plot(medians):
    """Total list time against the number of perches, both axes logarithmic."""
    series = []
    for name, key, colour in (("list_result", "p50_us", "#1f77b4"),
                              ("straightforward per-perch cost", "base_p50_us", "#d62728")):
        points = [(n, medians[f"list/{n}"][key] * n / 1000.0) for n in LIST_SIZES
                  if key in medians.get(f"list/{n}", {})]
        if points:
            series.append((name, colour, points))
    if not series:
        return None
    w, h, left, right, top, bottom = 640, 400, 70, 20, 40, 50
    xs = [math.log10(n) for n in LIST_SIZES]
    ys = [math.log10(v) for _, _, pts in series for _, v in pts]
    ymin, ymax = math.floor(min(ys)), math.ceil(max(ys))
    if ymax == ymin:
        ymax += 1

    def px(n):
        return left + (math.log10(n) - xs[0]) / (xs[-1] - xs[0]) * (w - left - right)

    def py(v):
        return top + (ymax - math.log10(v)) / (ymax - ymin) * (h - top - bottom)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" '
           f'font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{w / 2}" y="20" text-anchor="middle" font-size="14">'
           f'list cost against the number of perches (log-log)</text>']
    for e in range(ymin, ymax + 1):
        y = py(10 ** e)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{w - right}" y2="{y:.1f}" stroke="#ddd"/>')
        label = f"{10 ** e} ms" if e < 3 else f"{10 ** (e - 3)} s"
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{label}</text>')
    for n in LIST_SIZES:
        x = px(n)
        out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{h - bottom}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{h - bottom + 16}" text-anchor="middle">{n}</text>')
    out.append(f'<text x="{w / 2}" y="{h - 10}" text-anchor="middle">perches</text>')
    for i, (name, colour, pts) in enumerate(series):
        path = " ".join(f"{px(n):.1f},{py(v):.1f}" for n, v in pts)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for n, v in pts:
            out.append(f'<circle cx="{px(n):.1f}" cy="{py(v):.1f}" r="3" fill="{colour}"/>')
        out.append(f'<rect x="{left + 10}" y="{top + 8 + i * 18}" width="12" height="3" fill="{colour}"/>')
        out.append(f'<text x="{left + 28}" y="{top + 13 + i * 18}">{name}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def update_docs(docs, lines, context, medians):
    docs = Path(docs)
    svg = svg_plot(medians)
    if svg:
        (docs / "performance-list.svg").write_text(svg)
    md = docs / "performance.md"
    text = md.read_text()
    start, end = "<!-- bench-table:start -->", "<!-- bench-table:end -->"
    if start not in text or end not in text:
        sys.exit(f"report.py: {md} lacks the marker lines")
    head, rest = text.split(start, 1)
    _, tail = rest.split(end, 1)
    machine = (f"_Run of {context.get('date', '?')} on {context.get('num_cpus', '?')} CPUs at "
               f"{context.get('mhz_per_cpu', '?')} MHz, load average "
               f"{', '.join(f'{v:.2f}' for v in context.get('load_avg', []))}._")
    md.write_text(head + start + "\n" + machine + "\n\n" + "\n".join(lines) + "\n" + end + tail)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    context, medians, concurrent = load(argv[1])
    wake = None
    if "--wake" in argv:
        wake = json.loads(Path(argv[argv.index("--wake") + 1]).read_text())
    lines, ok = table(medians, concurrent, wake)
    if "--hub" in argv:
        lines += hub_table(json.loads(Path(argv[argv.index("--hub") + 1]).read_text()))
    print("\n".join(lines))
    print()
    print("every target met" if ok else "NOT every target met")
    if "--docs" in argv:
        update_docs(argv[argv.index("--docs") + 1], lines, context, medians)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

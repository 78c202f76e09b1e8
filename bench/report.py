#!/usr/bin/python3
"""Tables (Markdown, on standard output) and a chart from the benchmarks' own
results: bench/run.sh's loopback.csv and bench/links.sh's links.csv.

    bench/report.py RESULTS_DIR CHART.png
"""
import csv
import statistics
import sys
from collections import defaultdict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

GIB = 1 << 30
TRANSPORTS = {"http": "HTTP", "https1": "HTTPS/1.1", "https2": "HTTPS/2", "gzip": "gzip text"}
LINK_TRANSPORTS = {"http1": "HTTP/1.1", "h2": "HTTPS/2"}
TOOLS = ["speed", "speed-baseline", "curl", "wget"]
# BENCH_BASELINE runs a second build; here, the one before the cipher order.
LABELS = {"speed-baseline": "speed, OpenSSL's order"}
COLOURS = {"speed": "#1f77b4", "speed-baseline": "#9ecae1", "curl": "#ff7f0e", "wget": "#2ca02c"}


def spread(values, digits):
    values = sorted(values)
    med = statistics.median(values)
    return f"{med:.{digits}f} ({values[0]:.{digits}f}–{values[-1]:.{digits}f})", med


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def notes(path):
    return path.read_text().strip().splitlines() if path.exists() else []


def loopback(rows):
    runs = defaultdict(list)
    for r in rows:
        b, wall = int(r["bytes"]), float(r["wall_s"])
        cpu = float(r["user_s"]) + float(r["sys_s"])
        runs[(r["transport"], r["tool"], r["size"])].append(
            {"mbs": b / wall / 1e6, "cpu": cpu / (b / GIB), "rss": int(r["maxrss_kib"]) / 1024})
    medians = {}
    for (t, tool, size), got in runs.items():
        if size == "big":
            medians[(t, tool)] = (statistics.median(g["mbs"] for g in got), statistics.median(g["cpu"] for g in got),
                                  max(g["rss"] for g in got), [g["mbs"] for g in got], [g["cpu"] for g in got])
    out = ["| Transport | Client | Throughput, MB/s | CPU, s/GiB | Peak RSS, MiB | speed ÷ curl: throughput, CPU |",
           "|---|---|---|---|---|---|"]
    for t, tname in TRANSPORTS.items():
        for tool in TOOLS:
            if (t, tool) not in medians:
                continue
            m = medians[(t, tool)]
            ratio = ""
            if tool.startswith("speed") and (t, "curl") in medians:
                c = medians[(t, "curl")]
                ratio = f"{m[0] / c[0]:.2f}, {m[1] / c[1]:.2f}"
            out.append(f"| {TRANSPORTS[t]} | {LABELS.get(tool, tool)} | {spread(m[3], 0)[0]} | {spread(m[4], 2)[0]} | {m[2]:.1f} | {ratio} |")
    rss_lines = []
    for t, tname in TRANSPORTS.items():
        small = runs.get((t, "speed", "small"))
        big = runs.get((t, "speed", "big"))
        if small and big:
            rss_lines.append(f"{tname} {max(g['rss'] for g in small):.1f} → {max(g['rss'] for g in big):.1f}")
    rounds = max((len(v) for v in runs.values()), default=0)
    return out, rss_lines, medians, rounds


def links(rows):
    runs = defaultdict(list)
    shape = {}
    for r in rows:
        if r["mbit_s"] == "nan":
            continue
        key = (r["profile"], r["transport"], r["tool"])
        runs[key].append(float(r["mbit_s"]))
        shape[r["profile"]] = (float(r["rate_mbit"]), r["rtt_ms"], r["loss_percent"])
    profiles = list(dict.fromkeys(r["profile"] for r in rows))
    out = ["| Link | Transport | Client | Mbit/s | of the shaped rate | speed ÷ curl |", "|---|---|---|---|---|---|"]
    medians = {}
    for p in profiles:
        rate, rtt, loss = shape[p]
        link = f"{rate:g} Mbit/s, {rtt} ms" + (f", {loss} % loss" if float(loss) > 0 else "")
        for t, tname in LINK_TRANSPORTS.items():
            for tool in TOOLS:
                got = runs.get((p, t, tool))
                if not got:
                    continue
                text, med = spread(got, 1)
                medians[(p, t, tool)] = med
                ratio = ""
                if tool == "speed" and (p, t, "curl") in runs:
                    ratio = f"{med / statistics.median(runs[(p, t, 'curl')]):.3f}"
                out.append(f"| {link} | {tname} | {tool} | {text} | {med / rate:.2f} | {ratio} |")
    rounds = max((len(v) for v in runs.values()), default=0)
    return out, medians, profiles, shape, rounds


def chart(path, loop, link, machine):
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.2))
    width = 0.2
    if loop:
        medians = loop[2]
        tools = [t for t in TOOLS if any((tr, t) in medians for tr in TRANSPORTS)]
        for i, tool in enumerate(tools):
            xs, thr, cpu, lo, hi, clo, chi = [], [], [], [], [], [], []
            for j, tr in enumerate(TRANSPORTS):
                if (tr, tool) not in medians:
                    continue
                m = medians[(tr, tool)]
                xs.append(j + (i - (len(tools) - 1) / 2) * width)
                thr.append(m[0]); lo.append(m[0] - min(m[3])); hi.append(max(m[3]) - m[0])
                cpu.append(m[1]); clo.append(m[1] - min(m[4])); chi.append(max(m[4]) - m[1])
            label = LABELS.get(tool, tool)
            axes[0].bar(xs, thr, width, yerr=[lo, hi], capsize=2, label=label, color=COLOURS[tool])
            axes[1].bar(xs, cpu, width, yerr=[clo, chi], capsize=2, label=label, color=COLOURS[tool])
        for ax, title, unit in ((axes[0], "Loopback throughput (higher is better)", "MB/s"),
                                (axes[1], "Client CPU per GiB (lower is better)", "CPU seconds per GiB")):
            ax.set_xticks(range(len(TRANSPORTS)), TRANSPORTS.values())
            ax.set_title(title); ax.set_ylabel(unit); ax.legend(); ax.grid(axis="y", alpha=0.3)
    if link:
        medians, profiles, shape = link[1], link[2], link[3]
        labels, j = [], 0
        for i, tool in enumerate(["speed", "curl", "wget"]):
            xs, ys = [], []
            for j, (p, t) in enumerate((p, t) for p in profiles for t in LINK_TRANSPORTS):
                if (p, t, tool) in medians:
                    xs.append(j + (i - 1) * width)
                    ys.append(medians[(p, t, tool)] / shape[p][0])
            axes[2].bar(xs, ys, width, label=tool, color=COLOURS[tool])
        for p in profiles:
            rate, rtt, loss = shape[p]
            for t in LINK_TRANSPORTS.values():
                labels.append(f"{rate:g}M {rtt}ms" + (f"\n{loss}% loss" if float(loss) > 0 else "") + f"\n{t}")
        axes[2].set_xticks(range(len(labels)), labels, fontsize=8)
        axes[2].set_ylim(0, 1.05)
        axes[2].set_title("Shaped links: median rate ÷ shaped rate")
        axes[2].legend(loc="lower left"); axes[2].grid(axis="y", alpha=0.3)
    fig.suptitle(f"speed beside curl and wget — {machine}. Absolute figures vary by machine; compare the ratios.",
                 fontsize=10)
    fig.tight_layout()
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)


def main():
    results, png = Path(sys.argv[1]), sys.argv[2]
    machine = "unknown machine"
    loop = link = None
    if (results / "loopback.csv").exists():
        loop = loopback(read(results / "loopback.csv"))
        info = dict(line.split(": ", 1) for line in notes(results / "loopback.txt") if ": " in line)
        machine = f"{info.get('cpu', '?')}, {info.get('cores', '?')} cores, Linux {info.get('kernel', '?')}"
        print(f"Loopback, {loop[3]} interleaved rounds, medians (min–max):\n")
        print("\n".join(loop[0]))
        print("\nPeak RSS of speed, 1 MiB body → large body (MiB): " + "; ".join(loop[1]) + "\n")
        print("\n".join(f"- {n}" for n in notes(results / "loopback.txt")) + "\n")
    if (results / "links.csv").exists():
        link = links(read(results / "links.csv"))
        print(f"Shaped links, {link[4]} interleaved rounds, medians (min–max):\n")
        print("\n".join(link[0]))
        print("\n" + "\n".join(f"- {n}" for n in notes(results / "links.txt")))
    chart(png, loop, link, machine)


if __name__ == "__main__":
    main()

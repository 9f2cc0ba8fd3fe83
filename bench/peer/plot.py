#!/usr/bin/env python3
"""Draws peer_bench's results: one-way throughput by message size, and the
distribution of round-trip times at each size measured.

    python3 bench/peer/plot.py build/bench      # writes build/bench/peer_bench.png

Reads results.json and rtt_samples.csv from the folder peer_bench wrote.
Needs matplotlib (Debian python3-matplotlib)."""
import csv
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def style(i, row):
    """A colour of its own for each of up to 20 rows, and the rows confined
    to fewer processors dashed, so that a row and its confined twins read
    apart."""
    return {"color": plt.cm.tab20.colors[i % 20], "linestyle": "--" if "cpu" in row["name"] else "-"}


def main(folder):
    with open(os.path.join(folder, "results.json")) as f:
        run = json.load(f)
    samples = {}
    with open(os.path.join(folder, "rtt_samples.csv")) as f:
        for rec in csv.DictReader(f):
            samples.setdefault((rec["row"], int(rec["size_bytes"])), []).append(float(rec["rtt_us"]))
    rtt_sizes = sorted({size for _, size in samples})

    fig, axes = plt.subplots(1, 1 + len(rtt_sizes), figsize=(6 + 5 * len(rtt_sizes), 8))
    if not isinstance(axes, (list, tuple)):
        axes = list(axes) if hasattr(axes, "__iter__") else [axes]
    ax = axes[0]
    for i, row in enumerate(run["rows"]):
        pts = [(p["size"], p["mb_per_s"]) for p in row["stream"] if p["ok"] and p["mb_per_s"]]
        if pts:
            ax.plot([x for x, _ in pts], [y for _, y in pts], marker="o", label=row["title"],
                    **style(i, row))
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xlabel("message size (bytes)")
    ax.set_ylabel("one-way throughput (MB/s of message bytes)")
    ax.set_title("Throughput by size")
    ax.grid(True, which="both", alpha=0.3)

    for ax, size in zip(axes[1:], rtt_sizes):
        for i, row in enumerate(run["rows"]):
            v = sorted(samples.get((row["name"], size), []))
            if not v:
                continue
            ax.plot(v, [(k + 1) / len(v) for k in range(len(v))], label=row["title"], **style(i, row))
        ax.set_xscale("log")
        ax.set_xlabel("round-trip time (µs)")
        ax.set_ylabel("fraction of round trips at most this long")
        ax.set_title("Round trips, %d B" % size if size < 1024 else "Round trips, %d KiB" % (size // 1024))
        ax.grid(True, which="both", alpha=0.3)

    m = run["machine"]
    fig.suptitle("%s, %d logical processors, Linux %s, load %s (%s)"
                 % (m["cpu_model"], m["logical_processors"], m["kernel"], m["load_before"], m["date_utc"]),
                 fontsize=9)
    # One legend for all panels, below them: a row has the same colour and
    # line in each, and a legend inside would hide the curves.
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=7, frameon=False)
    fig.tight_layout(rect=(0, 0.14, 1, 0.97))
    out = os.path.join(folder, "peer_bench.png")
    fig.savefig(out, dpi=110)
    print("plot in " + out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: plot.py FOLDER")
    main(sys.argv[1])

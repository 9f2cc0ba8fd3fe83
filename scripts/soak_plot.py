#!/usr/bin/env python3
"""soak_plot.py CSV PNG: the soak's samples over time, one panel each for
resident memory, open descriptors and namespace objects."""
import collections
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(src, dst):
    memory = collections.defaultdict(list)
    fds = collections.defaultdict(list)
    objects = []
    with open(src) as f:
        for row in csv.DictReader(f):
            t = float(row["seconds"])
            if row["process"] == "namespace":
                objects.append((t, int(row["descriptors"])))
                continue
            memory[row["process"]].append((t, int(row["rss_bytes"]) / 1048576))
            fds[row["process"]].append((t, int(row["descriptors"])))
    fig, axes = plt.subplots(3, 1, figsize=(10, 9), sharex=True)
    for name, points in sorted(memory.items()):
        axes[0].plot(*zip(*points), label=name, linewidth=0.8)
    for name, points in sorted(fds.items()):
        axes[1].plot(*zip(*points), label=name, linewidth=0.8)
    if objects:
        axes[2].plot(*zip(*objects), color="black", linewidth=0.8)
    axes[0].set_ylabel("resident memory (MiB)")
    axes[1].set_ylabel("open descriptors")
    axes[2].set_ylabel("namespace objects")
    axes[2].set_xlabel("seconds")
    axes[0].legend(fontsize=7, ncol=3)
    for a in axes:
        a.set_ylim(bottom=0)
        a.grid(alpha=0.3)
    fig.suptitle("sessionlink soak")
    fig.tight_layout()
    fig.savefig(dst, dpi=100)
    print(f"plot: {dst}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

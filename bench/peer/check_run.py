#!/usr/bin/env python3
"""Runs peer_bench with a handful of messages and checks that it completes
and writes every file in the shape the plot and the README expect. It
checks no figure: speed is measured by make bench, never by a test.

    check_run.py PEER_BENCH OUT_DIR"""
import csv
import json
import os
import subprocess
import sys

ROWS = ["sessionlink-poll", "sessionlink-dispatch", "sessionlink-wait", "boost-mq", "posix-mq", "seqpacket", "futex-ring",
        "spin-ring"]
# Confined to one and two processors, sessionlink's rows beside themselves
# with spinning off.
for cpus in (1, 2):
    for name in ("sessionlink-poll", "sessionlink-dispatch"):
        ROWS += ["%s-%dcpu" % (name, cpus), "%s-%dcpu-nospin" % (name, cpus)]
    ROWS.append("boost-mq-%dcpu" % cpus)
RTT_SIZES = [64, 4096]
STREAM_SIZES = [16, 64, 256, 1024, 4096, 16384, 65536]


def fail(msg):
    sys.exit("check_run: " + msg)


def main(exe, out):
    # Two runs, so that their combination is exercised too.
    run = subprocess.run([exe, "--quick", "--repeat", "2", "--out", out], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=240)
    print(run.stdout)
    if run.returncode != 0:
        fail("peer_bench exited with %d" % run.returncode)

    with open(os.path.join(out, "results.json")) as f:
        res = json.load(f)
    for key in ("cpu_model", "logical_processors", "kernel", "load_before", "load_after"):
        if key not in res["machine"]:
            fail("machine lacks " + key)
    names = [r["name"] for r in res["rows"]]
    if names != ROWS:
        fail("rows %s, expected %s" % (names, ROWS))
    for r in res["rows"]:
        if r["error"]:
            fail("%s: %s" % (r["name"], r["error"]))
        if [p["size"] for p in r["rtt"]] != RTT_SIZES:
            fail("%s: round-trip sizes %s" % (r["name"], [p["size"] for p in r["rtt"]]))
        if [p["size"] for p in r["stream"]] != STREAM_SIZES:
            fail("%s: stream sizes %s" % (r["name"], [p["size"] for p in r["stream"]]))
        for p in r["rtt"] + r["stream"]:
            carried = p["size"] <= r["max_message"]
            if p["ran"] != carried or (carried and not p["ok"]):
                fail("%s %s %d: ran %s ok %s %s" % (r["name"], p["kind"], p["size"], p["ran"], p["ok"],
                                                   p["error"]))
        for p in r["rtt"]:
            if p["packets"] != 2 * res["settings"]["rtt_rounds"] or p["rtt_us"]["p50"] is None:
                fail("%s: no round trip at %d B" % (r["name"], p["size"]))
        for p in r["stream"]:
            if p["ran"] and (p["packets"] != p["sent"] or p["msg_per_s"] is None):
                fail("%s: stream %d B delivered %d of %d" % (r["name"], p["size"], p["packets"], p["sent"]))
            if p["ran"] and (len(p["msg_per_s_of_each_run"]) != 2 or p["msg_per_s"] not in p["msg_per_s_of_each_run"]):
                fail("%s: stream %d B is not one of its two runs" % (r["name"], p["size"]))
        if not r["idle"]["ok"] or r["idle"]["cpu_percent_of_a_core"] is None:
            fail("%s: idle phase %s" % (r["name"], r["idle"]))
        # The waiting row never drops, so it needs no window; the others do.
        windowed = r["name"] != "sessionlink-wait"
        if r["name"].startswith("sessionlink") and any((p["window"] > 0) != windowed for p in r["stream"]):
            fail("%s: a stream ran %s a window" % (r["name"], "without" if windowed else "with"))

    with open(os.path.join(out, "results.csv")) as f:
        lines = list(csv.reader(f))
    if lines[0] != ["row", "phase", "size_bytes", "metric", "value", "unit"]:
        fail("results.csv header " + str(lines[0]))
    for name in ROWS:
        metrics = {(l[1], l[2], l[3]) for l in lines[1:] if l[0] == name}
        for want in [("rtt", "64", "rtt_p50"), ("rtt", "4096", "rtt_p99"), ("stream", "64", "rate"),
                     ("stream", "4096", "cpu_per_packet"), ("idle", "0", "cpu")]:
            if want not in metrics:
                fail("results.csv has no %s for %s" % (str(want), name))
    with open(os.path.join(out, "rtt_samples.csv")) as f:
        rows = {(l["row"], l["size_bytes"]) for l in csv.DictReader(f)}
    if len(rows) != len(ROWS) * len(RTT_SIZES):
        fail("rtt_samples.csv covers %d row and size pairs" % len(rows))
    with open(os.path.join(out, "tables.md")) as f:
        table = f.read()
    if table.count("\n| ") != 2 * (len(ROWS) + 1):
        fail("tables.md does not hold two tables of %d rows" % len(ROWS))
    print("check_run: peer_bench completed and wrote every file in shape")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: check_run.py PEER_BENCH OUT_DIR")
    main(sys.argv[1], sys.argv[2])

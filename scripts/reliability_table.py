#!/usr/bin/env python3
"""Prints the figures of the reliability programs as one table.

reliability_table.py FILE...: reads every "FIGURES target=... test=... k=v"
line of the files (program outputs, or ctest's LastTest.log) and prints a
row per line. Exits 1 when a row's result is not PASS, 0 otherwise (and
when there is no row: the caller says whether that is wrong)."""
import sys

COLUMNS = [
    ("target", "target"),
    ("test", "test"),
    ("kills", "kills"),
    ("restarts", "restarts"),
    ("refused", "refused starts"),
    ("writes", "writes"),
    ("packets", "packets checked"),
    ("corrupt", "corrupt"),
    ("out_of_order", "out of order"),
    ("crashed", "crashed/hung"),
    ("served", "served"),
    ("honest_after", "honest after"),
    ("sanitizer_reports", "sanitizer reports"),
    ("objects_left", "objects left"),
    ("seconds", "s"),
    ("result", "result"),
]


def rows(paths):
    for path in paths:
        try:
            text = open(path, errors="replace").read()
        except OSError:
            continue
        for line in text.splitlines():
            at = line.find("FIGURES ")
            if at < 0:
                continue
            fields = dict(f.split("=", 1) for f in line[at + 8:].split() if "=" in f)
            crashed = [v for k, v in fields.items() if k.startswith(("senders_crashed", "crashes"))]
            if crashed:
                fields["crashed"] = crashed[0]
            yield fields


def main():
    table = [[title for _, title in COLUMNS]]
    failed = False
    for f in rows(sys.argv[1:]):
        table.append([f.get(key, "") for key, _ in COLUMNS])
        failed |= f.get("result") != "PASS"
    if len(table) == 1:
        print("reliability: no figures found")
        return 0
    widths = [max(len(r[i]) for r in table) for i in range(len(COLUMNS))]
    for n, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

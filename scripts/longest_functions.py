#!/usr/bin/env python3
"""The longest function definitions and source files under a folder.

Usage: scripts/longest_functions.py [--top N] [--files N] [FOLDER]  (default: src)

Function extents come from universal-ctags (its "end" field): a function's
length is its lines from the line of its name to its closing brace, comments
and blank lines inside it included. Lambdas count as part of the function
they are written in. Prints the N longest functions (default 10), then the
longest files; exits 0 always, since the limits are a guide for review, not a
gate.
"""
import argparse
import json
import os
import subprocess
import sys


def functions(folder):
    out = subprocess.run(
        ["ctags", "-R", "--languages=C++", "--kinds-C++=f", "--fields=+ne",
         "--output-format=json", "-f", "-", folder],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag" or "end" not in tag:
            continue
        scope = tag.get("scope", "")
        # Drop the namespaces: the class (if any) and the name say enough.
        parts = [p for p in scope.split("::") if p and p != "sessionlink"]
        name = "::".join(parts + [tag["name"]])
        yield tag["end"] - tag["line"] + 1, tag["path"], tag["line"], name


def files(folder):
    for root, _, names in os.walk(folder):
        for n in names:
            if n.endswith((".cpp", ".h")):
                path = os.path.join(root, n)
                with open(path, encoding="utf-8") as f:
                    yield sum(1 for _ in f), path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("folder", nargs="?", default="src")
    args = ap.parse_args()
    found = sorted(functions(args.folder), key=lambda t: (-t[0], t[1], t[2]))
    print(f"{'lines':>5}  function (file:line)")
    for length, path, line, name in found[:args.top]:
        print(f"{length:>5}  {name} ({path}:{line})")
    print()
    print(f"{'lines':>5}  file")
    for length, path in sorted(files(args.folder), key=lambda t: (-t[0], t[1]))[:args.files]:
        print(f"{length:>5}  {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

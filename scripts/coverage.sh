#!/usr/bin/env bash
# make coverage: the native library and its tests built with clang's
# source-based coverage (preset native-coverage, no sanitizers), the native
# suite run once, then the line and branch figures of src/: per file in
# build/native-coverage/coverage/report.txt, per folder and in total here,
# and an annotated listing of every uncovered line in .../uncovered.txt.
# Fails when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=build/native-coverage
cmake --preset native-coverage >/dev/null
cmake --build --preset native-coverage
rm -rf "$dir/profiles" "$dir/coverage"
mkdir -p "$dir/profiles" "$dir/coverage"
# One profile per process (%p): the suites start child processes, and each
# writes its own counts when it exits normally (a killed child's are lost).
LLVM_PROFILE_FILE="$PWD/$dir/profiles/%p-%m.profraw" ctest --preset native-coverage -j "$jobs"

# A child killed while it wrote its counts at exit (the kill storms, the
# tests that kill a destination) leaves a cut-off file: warned of and left
# out, while the merge still fails when no profile can be read at all.
llvm-profdata merge -sparse --failure-mode=all "$dir"/profiles/*.profraw \
  -o "$dir/coverage/merged.profdata"
# The library and every test binary: the white-box suites link the library's
# objects statically, so their counts are in those binaries.
objects=("$dir/bin/libsessionlink.so.$(sed -n 's/^project(sessionlink VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)")
for t in "$dir"/bin/*_tests; do objects+=(-object "$t"); done
cov_args=(-instr-profile "$dir/coverage/merged.profdata" "${objects[@]}")
llvm-cov report "${cov_args[@]}" -show-region-summary=false src > "$dir/coverage/report.txt" 2>/dev/null
llvm-cov show "${cov_args[@]}" -show-line-counts-or-regions -show-branches=count src \
  2>/dev/null | grep -E '^ *[0-9]+\| +0\||^/' > "$dir/coverage/uncovered.txt" || true
llvm-cov export -summary-only "${cov_args[@]}" src 2>/dev/null > "$dir/coverage/summary.json"
python3 - "$dir/coverage/summary.json" "$PWD/src/" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))["data"][0]
root = sys.argv[2]
folders = {}
for f in data["files"]:
    rel = f["filename"][len(root):] if f["filename"].startswith(root) else f["filename"]
    parts = rel.split("/")
    folder = "/".join(parts[:2]) if parts[0] == "platform" and len(parts) > 2 else parts[0]
    if folder.endswith((".h", ".cpp")):
        folder = "platform"
    s = folders.setdefault(folder, [0, 0, 0, 0])
    s[0] += f["summary"]["lines"]["covered"]; s[1] += f["summary"]["lines"]["count"]
    s[2] += f["summary"]["branches"]["covered"]; s[3] += f["summary"]["branches"]["count"]
def pct(a, b):
    return f"{100.0 * a / b:6.2f}%" if b else "     -"
print(f"{'coverage of src/':18} {'lines':>22} {'branches':>22}")
for name in sorted(folders):
    lc, ln, bc, bn = folders[name]
    print(f"  {name + '/':16} {pct(lc, ln)} {lc:6}/{ln:<6} {pct(bc, bn)} {bc:6}/{bn:<6}")
t = data["totals"]
lc, ln = t["lines"]["covered"], t["lines"]["count"]
bc, bn = t["branches"]["covered"], t["branches"]["count"]
print(f"  {'total':16} {pct(lc, ln)} {lc:6}/{ln:<6} {pct(bc, bn)} {bc:6}/{bn:<6}")
PY
echo "per file: $dir/coverage/report.txt; uncovered lines: $dir/coverage/uncovered.txt"

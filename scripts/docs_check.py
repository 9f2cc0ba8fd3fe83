#!/usr/bin/env python3
"""docs_check.py [--tree DIR] [--timeout SECONDS] FILE...

Runs the commands the documentation tells a user to type. Every fenced block
preceded by a line

    <!-- docs-check: NAME -->

in the Markdown FILEs (in the order they come) is one step:

- a block of ```sh: run with bash -e -u -o pipefail in DIR (the tree the
  files document; default: the current folder);
- a block of ```c: a complete program, compiled as C and as C++ with
  -Wall -Wextra -Werror against the library the steps before it installed
  (pkg-config, from $HOME/.local) and run; it must exit 0.

Every step runs with a scratch HOME (so that an install into $HOME/.local
lands there), a private namespace directory and, for a step that calls wine,
a private Wine prefix booted first and stopped after. A step that fails, or
runs past the time-out, fails the check, named by file, line and NAME, and
ends it: later steps build on earlier ones. Exit status 0 when every step
passed. --only NAME (again for more) runs only the steps of those names.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- docs-check: ([A-Za-z0-9_.-]+) -->$")
FENCE = re.compile(r"^```([A-Za-z0-9_+-]*)$")


class Step:
    def __init__(self, path, line, name, lang, text):
        self.path, self.line, self.name, self.lang, self.text = path, line, name, lang, text

    def where(self):
        return f"{self.path}:{self.line} ({self.name})"


def steps_of(path):
    """The marked blocks of one file; raises ValueError for a mark not
    followed by a fenced block, or a block never closed."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        if not mark:
            i += 1
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence or fence.group(1) not in ("sh", "c"):
            raise ValueError(f"{path}:{i + 1}: docs-check mark {mark.group(1)} is not followed "
                             "by a ```sh or ```c block")
        body = []
        j = i + 2
        while j < len(lines) and lines[j] != "```":
            body.append(lines[j])
            j += 1
        if j == len(lines):
            raise ValueError(f"{path}:{i + 2}: the block of {mark.group(1)} is never closed")
        found.append(Step(path, i + 2, mark.group(1), fence.group(1), "\n".join(body) + "\n"))
        i = j + 1
    return found


def run(cmd, env, cwd, timeout, log):
    """Runs cmd, its output into log; True when it exited 0 in time."""
    try:
        done = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                              stderr=subprocess.STDOUT, timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        log.write(f"\n(ran past {timeout} s)\n".encode())
        return False
    return done.returncode == 0


def run_step(step, tree, scratch, env, timeout, log):
    if step.lang == "sh":
        return run(["bash", "-euo", "pipefail", "-c", step.text], env, tree, timeout, log)
    # A program against the install of the quick start, found as it says.
    local = os.path.join(env["HOME"], ".local")
    env = dict(env, PKG_CONFIG_PATH=os.path.join(local, "lib", "pkgconfig"),
               LD_LIBRARY_PATH=os.path.join(local, "lib"))
    source = os.path.join(scratch, f"{step.name}.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(step.text)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sessionlink"], env=env,
                           capture_output=True, text=True)
    if flags.returncode != 0:
        log.write(f"pkg-config finds no sessionlink: {flags.stderr}".encode())
        return False
    args = flags.stdout.split()
    for compiler, lang in (("cc", "c"), ("c++", "c++")):
        program = os.path.join(scratch, f"{step.name}-{lang}")
        log.write(f"$ {compiler} -x {lang} {step.name}.c\n".encode())
        log.flush()
        if not run([compiler, "-Wall", "-Wextra", "-Werror", "-x", lang, source, "-x", "none"] +
                   args + ["-o", program], env, scratch, timeout, log):
            return False
        if not run([program], env, scratch, timeout, log):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tree", default=".")
    parser.add_argument("--timeout", type=int, default=1800)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    tree = os.path.abspath(options.tree)
    try:
        steps = [s for f in options.files for s in steps_of(f)
                 if not options.only or s.name in options.only]
    except ValueError as e:
        print(f"docs-check: {e}")
        return 1
    if not steps:
        print("docs-check: no marked block in " + " ".join(options.files))
        return 1

    scratch = tempfile.mkdtemp(prefix="docs-check.")
    home = os.path.join(scratch, "home")
    namespace = os.path.join(scratch, "ns")
    prefix = os.path.join(scratch, "wineprefix")
    os.makedirs(home)
    os.makedirs(namespace, mode=0o700)
    env = dict(os.environ, HOME=home, SESSIONLINK_NAMESPACE_DIR=namespace,
               WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    for name in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH"):
        env.pop(name, None)
    wine_booted = False
    failed = []
    try:
        for step in steps:
            if step.lang == "sh" and re.search(r"^\s*wine\b|\s\bwine\s", step.text, re.M) \
                    and not wine_booted:
                subprocess.run(["bash", os.path.join(tree, "scripts", "wine-prefix.sh"), "boot",
                                prefix], env=env, stdin=subprocess.DEVNULL, timeout=300)
                wine_booted = True
            log_path = os.path.join(scratch, f"{step.name}.log")
            with open(log_path, "wb") as log:
                ok = run_step(step, tree, scratch, env, options.timeout, log)
            if ok:
                print(f"docs-check: {step.where()}: passed")
                continue
            print(f"docs-check: {step.where()}: FAILED; its output:")
            with open(log_path, "rb") as log:
                sys.stdout.write(log.read().decode(errors="replace")[-6000:])
            failed.append(step)
            break
    finally:
        if wine_booted:
            subprocess.run(["bash", os.path.join(tree, "scripts", "wine-prefix.sh"), "stop",
                            prefix], env=env, stdin=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(scratch, ignore_errors=True)
    skipped = len(steps) - steps.index(failed[0]) - 1 if failed else 0
    passed = len(steps) - len(failed) - skipped
    print(f"docs-check: {passed} passed, {len(failed)} failed" +
          (f", {skipped} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

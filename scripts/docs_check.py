#!/usr/bin/env python3
"""docs_check.py [--tree DIR] [--timeout SECONDS] [--list] [--only NAME] FILE...

Runs the commands the documentation tells a user to type: every fenced
shell block (```sh, ```bash, ```shell, ```console) of the Markdown FILEs, in
the order they come, in DIR (the tree the files document, default: the
current folder), with bash -e -u -o pipefail. A block is one step. The line
right before a block may say what to do with it:

    <!-- docs-check: NAME -->            run it, under that name
    <!-- docs-check: skip: REASON -->    do not run it, for the reason given

An unmarked shell block runs, named by its file and line; a skipped one is
listed with its reason at every run, so that what is not run stays in
sight, in the page and in the check's output. A ```c block runs only when it
is marked with a name: a complete program, compiled as C and as C++ with
-Wall -Wextra -Werror against the library the steps before it installed
(pkg-config, from $HOME/.local) and run; it must exit 0. Other blocks
(```text, ```cmake, ```python ...) are not commands; a fence that names no
language is refused, so that no command goes unseen.

Every step runs with a scratch HOME (so that an install into $HOME/.local
lands there), a private namespace directory and, for a step that calls wine,
a private Wine prefix booted first and stopped after. The steps of one page
are one reader's session: what a step exports, the page's later steps see
(the working folder is DIR for each). A step that fails, or runs past the
time-out, fails the check, named by file, line and name, and ends it: later
steps build on earlier ones. Each step leads a process group, which is
ended when the step ends, and every Wine prefix a step booted with
scripts/wine-prefix.sh is stopped at the end. Exit status 0 when every step
that is not skipped passed. --only NAME (again for more) runs only the
steps of those names (or FILE:LINE); --list prints the steps and runs none.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!--\s*docs-check:\s*(.*?)\s*-->$")
NAME = re.compile(r"^[A-Za-z0-9_.-]+$")
SKIP = re.compile(r"^skip:\s*(\S.*)$")
FENCE = re.compile(r"^```\s*([A-Za-z0-9_+-]*)\s*$")
SHELL = ("sh", "bash", "shell", "console")
# A prefix a step boots itself (its own stop may never come when it fails).
BOOT = re.compile(r"wine-prefix\.sh\s+boot\s+(\S+)")
# Variables of a step's shell that are its own, not the reader's.
NOT_CARRIED = {"PWD", "OLDPWD", "SHLVL", "_"}


class Step:
    def __init__(self, path, line, name, lang, text, skip=None):
        self.path, self.line, self.name, self.lang, self.text = path, line, name, lang, text
        self.skip = skip

    def where(self):
        named = self.name != f"{os.path.basename(self.path)}:{self.line}"
        return f"{self.path}:{self.line}" + (f" ({self.name})" if named else "")


def steps_of(path):
    """Every shell block and every named ```c block of one file; raises
    ValueError for a mark not followed by a block it can apply to, a skip
    without a reason, a fence without a language, or a block never closed."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        mark = MARK.match(lines[i])
        if mark:
            nxt = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
            if not nxt:
                raise ValueError(f"{path}:{i + 1}: a docs-check mark not followed by a fenced block")
            i += 1
            continue
        if not fence:
            i += 1
            continue
        lang = fence.group(1)
        start = i + 1  # the block's first line, counted from 1 at its fence
        body = []
        j = i + 1
        while j < len(lines) and not re.match(r"^```\s*$", lines[j]):
            body.append(lines[j])
            j += 1
        if j == len(lines):
            raise ValueError(f"{path}:{start}: a fenced block never closed")
        if not lang:
            raise ValueError(f"{path}:{start}: a fenced block that names no language (```sh for "
                             "commands, ```text for output)")
        before = MARK.match(lines[i - 1]) if i > 0 else None
        name, skip = f"{os.path.basename(path)}:{start}", None
        if before:
            what = before.group(1)
            skipped = SKIP.match(what)
            if skipped:
                skip = skipped.group(1)
            elif what.startswith("skip"):
                raise ValueError(f"{path}:{i}: a skip needs its reason: "
                                 "<!-- docs-check: skip: REASON -->")
            elif NAME.match(what):
                name = what
            else:
                raise ValueError(f"{path}:{i}: docs-check mark '{what}' is neither a name "
                                 "nor skip: REASON")
            if lang not in SHELL and lang != "c":
                raise ValueError(f"{path}:{i}: a docs-check mark before a ```{lang} block")
        if lang in SHELL or (lang == "c" and before):
            found.append(Step(path, start, name, "sh" if lang in SHELL else "c",
                              "\n".join(body) + "\n", skip))
        i = j + 1
    return found


def end_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(cmd, env, cwd, timeout, log):
    """Runs cmd as the leader of a process group, its output into log; True
    when it exited 0 in time. The group is ended either way: a documented
    command leaves nothing running behind it."""
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        end_group(proc)
        proc.wait()
        log.write(f"\n(ran past {timeout} s)\n".encode())
        return False
    end_group(proc)
    return status == 0


def shell_step(step, tree, scratch, env, timeout, log):
    """A shell block in a bash that first takes what the page's steps before
    it exported, and leaves what it exports for the next."""
    carried = os.path.join(scratch, "exports.sh")
    script = os.path.join(scratch, "step.sh")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"[ -f '{carried}' ] && . '{carried}'\n")
        f.write(f"trap 'export -p | grep -Ev \"^declare -x ({'|'.join(NOT_CARRIED)})(=|$)\" "
                f"> \"{carried}.new\"' EXIT\n")
        f.write(step.text)
    ok = run(["bash", "-euo", "pipefail", script], env, tree, timeout, log)
    if os.path.exists(carried + ".new"):
        os.replace(carried + ".new", carried)
    return ok


def c_step(step, scratch, env, timeout, log):
    """A program against the install of the quick start, found as it says."""
    local = os.path.join(env["HOME"], ".local")
    env = dict(env, PKG_CONFIG_PATH=os.path.join(local, "lib", "pkgconfig"),
               LD_LIBRARY_PATH=os.path.join(local, "lib"))
    source = os.path.join(scratch, f"{step.name}.c")
    with open(source, "w", encoding="utf-8") as f:
        f.write(step.text)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "sessionlink"], env=env,
                           capture_output=True, text=True, timeout=60)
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
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--list", action="store_true")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args()
    tree = os.path.abspath(options.tree)
    try:
        steps = [s for f in options.files for s in steps_of(f)]
    except ValueError as e:
        print(f"docs-check: {e}")
        return 1
    if options.only:
        steps = [s for s in steps if s.name in options.only or
                 f"{s.path}:{s.line}" in options.only]
    if not steps:
        print("docs-check: no step in " + " ".join(options.files))
        return 1
    if options.list:
        for s in steps:
            print(f"{s.where()}: " + (f"skipped: {s.skip}" if s.skip else f"runs ({s.lang})"))
        return 0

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
    wine_prefix = os.path.join(tree, "scripts", "wine-prefix.sh")
    wine_booted = False
    booted = set()
    failed, passed, page = None, 0, None
    try:
        for step in steps:
            if step.skip:
                print(f"docs-check: {step.where()}: skipped: {step.skip}")
                continue
            if step.path != page:
                page = step.path
                carried = os.path.join(scratch, "exports.sh")
                if os.path.exists(carried):
                    os.remove(carried)
            if step.lang == "sh" and re.search(r"^\s*wine\b|\s\bwine\s", step.text, re.M) \
                    and not wine_booted:
                subprocess.run(["bash", wine_prefix, "boot", prefix], env=env,
                               stdin=subprocess.DEVNULL, timeout=300)
                wine_booted = True
            for p in BOOT.findall(step.text):
                booted.add(os.path.normpath(os.path.join(tree, p.replace("$PWD", tree))))
            log_path = os.path.join(scratch, "step.log")
            began = time.monotonic()
            with open(log_path, "wb") as log:
                if step.lang == "sh":
                    ok = shell_step(step, tree, scratch, env, options.timeout, log)
                else:
                    ok = c_step(step, scratch, env, options.timeout, log)
            if ok:
                passed += 1
                print(f"docs-check: {step.where()}: passed ({time.monotonic() - began:.0f} s)",
                      flush=True)
                continue
            print(f"docs-check: {step.where()}: FAILED; its output:")
            with open(log_path, "rb") as log:
                sys.stdout.write(log.read().decode(errors="replace")[-6000:])
            failed = step
            break
    finally:
        for p in sorted(booted):
            subprocess.run(["bash", wine_prefix, "stop", p], env=env, stdin=subprocess.DEVNULL,
                           timeout=120)
        if wine_booted:
            subprocess.run(["bash", wine_prefix, "stop", prefix], env=env,
                           stdin=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(scratch, ignore_errors=True)
    skipped = sum(1 for s in steps if s.skip)
    unreached = (sum(1 for s in steps[steps.index(failed) + 1:] if not s.skip)
                 if failed else 0)
    print(f"docs-check: {passed} passed, {1 if failed else 0} failed, {skipped} skipped as "
          "their pages say" + (f", {unreached} not reached" if unreached else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

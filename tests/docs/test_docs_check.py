"""scripts/docs_check.py on small documents: what passes, what fails it and
how it says so."""

import os
import subprocess
import sys
import textwrap

import pytest

SOURCE = os.environ.get("SESSIONLINK_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "docs_check.py")

# A .pc in $HOME/.local that gives the header of this tree, as the quick
# start's install would, so that a C step compiles against it.
FAKE_INSTALL = """\
<!-- docs-check: install -->
```sh
mkdir -p "$HOME/.local/lib/pkgconfig"
printf 'Name: sessionlink\\nDescription: d\\nVersion: 0\\nCflags: -I%s/include\\nLibs:\\n' "$PWD" \\
  >"$HOME/.local/lib/pkgconfig/sessionlink.pc"
```
"""


def check(tmp_path, text, *args):
    doc = tmp_path / "doc.md"
    doc.write_text(textwrap.dedent(text))
    done = subprocess.run([sys.executable, CHECK, "--tree", SOURCE, *args, str(doc)],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout


CASES = [
    # name, document, extra arguments, exit status, lines the output holds
    ("commands that work", """\
        <!-- docs-check: works -->
        ```sh
        test -f README.md
        echo "$HOME" | grep -q docs-check
        ```
        """, [], 0, ["doc.md:2 (works): passed", "1 passed, 0 failed"]),
    ("a broken command fails it and ends it", """\
        <!-- docs-check: first -->
        ```sh
        cmake --bulid build
        ```
        <!-- docs-check: second -->
        ```sh
        true
        ```
        """, [], 1, ["doc.md:2 (first): FAILED", "0 passed, 1 failed, 0 skipped as their pages "
                     "say, 1 not reached"]),
    ("a failure in a pipe is not hidden", """\
        <!-- docs-check: pipe -->
        ```sh
        false | cat
        ```
        """, [], 1, ["(pipe): FAILED"]),
    # Every shell block is a command to run unless its page says why not.
    ("an unmarked block runs, named by its line", """\
        Text.

        ```sh
        false
        ```
        """, [], 1, ["doc.md:3: FAILED"]),
    ("every shell language runs, other blocks do not", """\
        ```bash
        echo bash >>"$HOME/ran"
        ```
        ```shell
        echo shell >>"$HOME/ran"
        ```
        ```console
        echo console >>"$HOME/ran"
        ```
        ```text
        false
        ```
        ```cmake
        false
        ```
        ```c
        int main(void) { return 1; }
        ```
        ```sh
        test "$(cat "$HOME/ran" | tr '\\n' ' ')" = "bash shell console "
        ```
        """, [], 0, ["4 passed, 0 failed"]),
    ("a block marked skipped is not run, and its reason is shown", """\
        <!-- docs-check: skip: runs for an hour -->
        ```sh
        false
        ```
        """, [], 0, ["doc.md:2: skipped: runs for an hour", "0 passed, 0 failed, 1 skipped"]),
    ("a skip without its reason", """\
        <!-- docs-check: skip -->
        ```sh
        false
        ```
        """, [], 1, ["a skip needs its reason"]),
    ("a fence that names no language", """\
        ```
        make tset
        ```
        """, [], 1, ["doc.md:1: a fenced block that names no language"]),
    ("a mark before a block that is no command", """\
        <!-- docs-check: skip: not a command -->
        ```text
        output
        ```
        """, [], 1, ["a docs-check mark before a ```text block"]),
    # A page is one reader's session: what a step exports its later steps
    # see, and the next page does not.
    ("exports carry to the page's later steps", """\
        ```sh
        export FROM_FIRST=yes
        cd docs
        ```
        ```sh
        test "$FROM_FIRST" = yes
        test -f README.md
        ```
        """, [], 0, ["2 passed, 0 failed"]),
    ("a step past its time-out", """\
        <!-- docs-check: slow -->
        ```sh
        sleep 30
        ```
        """, ["--timeout", "1"], 1, ["(slow): FAILED", "ran past 1 s"]),
    ("a mark without a block", """\
        <!-- docs-check: orphan -->
        Some text.
        """, [], 1, ["doc.md:1: a docs-check mark not followed by a fenced block"]),
    ("a block never closed", """\
        <!-- docs-check: open -->
        ```sh
        true
        """, [], 1, ["doc.md:2: a fenced block never closed"]),
    ("a program that warns under -Wextra", FAKE_INSTALL + textwrap.dedent("""\
        <!-- docs-check: stats -->
        ```c
        #include <sessionlink/sessionlink.h>
        int main(void) {
            SessionManagerStats stats = {sizeof stats};
            return (int)stats.reserved;
        }
        ```
        """), [], 1, ["(stats): FAILED", "missing-field-initializers"]),
    ("a program that compiles clean and exits 0", FAKE_INSTALL + textwrap.dedent("""\
        <!-- docs-check: stats -->
        ```c
        #include <sessionlink/sessionlink.h>
        #include <string.h>
        int main(void) {
            SessionManagerStats stats;
            memset(&stats, 0, sizeof stats);
            stats.size = sizeof stats;
            return (int)stats.reserved;
        }
        ```
        """), [], 0, ["(stats): passed", "2 passed, 0 failed"]),
]


@pytest.mark.parametrize("name,text,args,status,lines", CASES, ids=[c[0] for c in CASES])
def test_docs_check(tmp_path, name, text, args, status, lines):
    code, out = check(tmp_path, text, *args)
    assert code == status, out
    for line in lines:
        assert line in out, out


def test_exports_stay_in_their_page(tmp_path):
    first = tmp_path / "first.md"
    first.write_text("```sh\nexport FROM_FIRST=yes\n```\n")
    second = tmp_path / "second.md"
    second.write_text('```sh\ntest -z "${FROM_FIRST:-}"\n```\n')
    done = subprocess.run([sys.executable, CHECK, "--tree", SOURCE, str(first), str(second)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    assert "2 passed, 0 failed" in done.stdout, done.stdout


def alive(pid):
    """True while pid runs: an ended process whose parent (here the
    container's first process, which took the orphan) has not reaped it yet
    is a zombie, not alive."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


@pytest.mark.parametrize("end", ["exit 0", "exit 1", "sleep 30"],
                         ids=["passed", "failed", "past its time-out"])
def test_a_step_leaves_nothing_running(tmp_path, end):
    # A documented command that starts a server and never stops it: the
    # step's whole process group ends with the step, however it ends.
    pid_file = tmp_path / "pid"
    _, out = check(tmp_path, f"""\
        <!-- docs-check: server -->
        ```sh
        sleep 300 &
        echo $! >{pid_file}
        {end}
        ```
        """, "--timeout", "5")
    pid = int(pid_file.read_text())
    try:
        assert not alive(pid), out
    finally:
        if alive(pid):
            os.kill(pid, 9)

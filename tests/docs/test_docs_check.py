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
        """, [], 1, ["doc.md:2 (first): FAILED", "0 passed, 1 failed, 1 skipped"]),
    ("a failure in a pipe is not hidden", """\
        <!-- docs-check: pipe -->
        ```sh
        false | cat
        ```
        """, [], 1, ["(pipe): FAILED"]),
    ("an unmarked block is not run", """\
        ```sh
        false
        ```
        <!-- docs-check: marked -->
        ```sh
        true
        ```
        """, [], 0, ["1 passed, 0 failed"]),
    ("a step past its time-out", """\
        <!-- docs-check: slow -->
        ```sh
        sleep 30
        ```
        """, ["--timeout", "1"], 1, ["(slow): FAILED", "ran past 1 s"]),
    ("a mark without a block", """\
        <!-- docs-check: orphan -->
        Some text.
        """, [], 1, ["mark orphan is not followed by a ```sh or ```c block"]),
    ("a block never closed", """\
        <!-- docs-check: open -->
        ```sh
        true
        """, [], 1, ["the block of open is never closed"]),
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

#!/usr/bin/env python3
"""The exported functions of the public header, with their decorated names.

Every function the header declares is exported twice: under its plain C name
and under the name an MSVC C++ caller of the same declaration imports. Both
come from clang, never from a pattern over the header's text: clang parses the
header for the given MSVC target and dumps its syntax tree as JSON, whose
function declarations carry the name clang's own mangler gives them. A line
break anywhere in a declaration changes nothing.

The header is parsed three times, and all three must declare the same
functions in the same order:
  - as C, as a C caller sees it;
  - as C++, where its extern "C" block must give every function its C name;
  - as C++ with SESSIONLINK_CXX_LINKAGE defined, which drops that block, so
    that each function gets its C++ (decorated) name.

The count must be exactly the number of functions the library exports
(--expect, 27 by default); any other count is an error, so a declaration that
this derivation stopped seeing cannot go unnoticed.

Outputs (any combination):
  --list           "plain decorated" per function on standard output
  --def FILE       the DLL's module-definition file for the mingw linker
  --import-def F   the 54 public names alone, for import-library tools
  --table FILE     a C++ initialiser list of {plain, decorated} pairs
"""
import argparse
import json
import os
import subprocess
import sys

EXPECTED_FUNCTIONS = 27
LIBRARY = "sessionlink.dll"

# One entry point serves several exports: the key is exported at the value's
# address. Destroy works on any destroyable handle (see src/api).
SHARED_ENTRY_POINTS = {"SessionManagerDestroy": "ShareMemoryDestroy"}


def fail(message):
    print("export_names: " + message, file=sys.stderr)
    sys.exit(1)


def dump_ast(clang, target, header, language, defines):
    std = "-std=c11" if language == "c" else "-std=c++20"
    cmd = [clang, "--target=" + target, "-x", language, std, "-fsyntax-only",
           "-Xclang", "-ast-dump=json"]
    cmd += ["-D" + d for d in defines]
    cmd.append(header)
    result = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        fail("clang could not parse %s as %s for %s:\n%s" %
             (header, language, target, result.stderr))
    return json.loads(result.stdout)


class FileTracker:
    """Follows the file of each location in the JSON dump.

    clang writes a location's "file" only where it differs from the location
    written just before it, in document order. Visiting every location in
    that order therefore tells the file of each one."""

    def __init__(self):
        self.current = None

    def visit(self, value):
        if isinstance(value, dict):
            if "file" in value:
                self.current = value["file"]
            for key, item in value.items():
                # The includer of a file, not a location of the node.
                if key != "includedFrom":
                    self.visit(item)
        elif isinstance(value, list):
            for item in value:
                self.visit(item)


def header_functions(ast, header):
    """(name, mangled name) of every function declared in header itself, at
    file scope or inside linkage blocks and namespaces, in order; a
    redeclaration is listed once."""
    tracker = FileTracker()
    wanted = os.path.realpath(header)
    found = []
    seen = set()

    def walk(node):
        for child in node.get("inner", []):
            kind = child.get("kind")
            tracker.visit(child.get("loc", {}))
            in_header = tracker.current is not None and \
                os.path.realpath(tracker.current) == wanted
            rest = {k: v for k, v in child.items() if k not in ("loc", "inner")}
            tracker.visit(rest)
            if kind in ("LinkageSpecDecl", "NamespaceDecl"):
                walk(child)
                continue
            tracker.visit(child.get("inner", []))
            if kind == "FunctionDecl" and in_header and not child.get("isImplicit"):
                name = child["name"]
                if name not in seen:
                    seen.add(name)
                    found.append((name, child.get("mangledName", "")))

    walk(ast)
    return found


def derive(clang, target, header, expected):
    as_c = header_functions(dump_ast(clang, target, header, "c", []), header)
    as_cxx = header_functions(dump_ast(clang, target, header, "c++", []), header)
    decorated = header_functions(
        dump_ast(clang, target, header, "c++", ["SESSIONLINK_CXX_LINKAGE"]), header)

    names = [n for n, _ in as_c]
    if [n for n, _ in as_cxx] != names or [n for n, _ in decorated] != names:
        fail("the header declares different functions as C and as C++:\n  C:   %s\n  C++: %s\n"
             "  C++ linkage: %s" % (names, [n for n, _ in as_cxx], [n for n, _ in decorated]))
    if len(names) != expected:
        fail("the header declares %d functions, expected %d:\n  %s" %
             (len(names), expected, "\n  ".join(names)))
    for (name, c_mangled), (_, cxx_mangled) in zip(as_cxx, decorated):
        # With C linkage, 32-bit x86 prefixes an underscore; nothing else may
        # differ from the plain name.
        if c_mangled not in (name, "_" + name):
            fail("%s has C++ linkage in the header's extern \"C\" block (mangled %s)" %
                 (name, c_mangled))
        if not cxx_mangled.startswith("?" + name + "@@"):
            fail("%s has no MSVC-decorated name (got %r)" % (name, cxx_mangled))
    for alias, entry in SHARED_ENTRY_POINTS.items():
        if alias not in names or entry not in names:
            fail("shared entry point %s = %s names a function the header does not declare" %
                 (alias, entry))
    return decorated


def write(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    # Rewritten only when it changes, so that the build relinks only then.
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(text)


def def_file(functions, target):
    lines = ["; Generated by scripts/export_names.py from the public header for %s." % target,
             "; Every function under its plain C name and its MSVC-decorated name.",
             "LIBRARY " + LIBRARY, "EXPORTS"]
    for plain, decorated in functions:
        entry = SHARED_ENTRY_POINTS.get(plain)
        lines.append("  %s = %s" % (plain, entry) if entry else "  " + plain)
        lines.append('  "%s" = %s' % (decorated, entry or plain))
    return "\n".join(lines) + "\n"


def import_def_file(functions, target):
    lines = ["; Generated by scripts/export_names.py for %s: the names an import" % target,
             "; library of %s resolves, plain and decorated." % LIBRARY,
             "LIBRARY " + LIBRARY, "EXPORTS"]
    for plain, decorated in functions:
        lines.append("  " + plain)
        lines.append('  "%s"' % decorated)
    return "\n".join(lines) + "\n"


def table_file(functions, target):
    lines = ["// Generated by scripts/export_names.py for %s: {plain, decorated}." % target]
    for plain, decorated in functions:
        lines.append('{"%s", "%s"},' % (plain, decorated))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", required=True, help="an MSVC target, e.g. i686-pc-windows-msvc")
    parser.add_argument("--header", required=True)
    parser.add_argument("--clang", default="clang")
    parser.add_argument("--expect", type=int, default=EXPECTED_FUNCTIONS)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--def", dest="def_path")
    parser.add_argument("--import-def", dest="import_def_path")
    parser.add_argument("--table", dest="table_path")
    args = parser.parse_args()

    functions = derive(args.clang, args.target, args.header, args.expect)
    if args.list:
        for plain, decorated in functions:
            print(plain, decorated)
    if args.def_path:
        write(args.def_path, def_file(functions, args.target))
    if args.import_def_path:
        write(args.import_def_path, import_def_file(functions, args.target))
    if args.table_path:
        write(args.table_path, table_file(functions, args.target))


if __name__ == "__main__":
    main()

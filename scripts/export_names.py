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
under both names (--expect, 27 by default); any other count is an error, so a
declaration that this derivation stopped seeing cannot go unnoticed.

Functions added after those 27 are exported under their plain names only.
The header marks each with SESSIONLINK_PLAIN_ONLY, which expands to an
annotate attribute when SESSIONLINK_EXPORT_SCAN is defined (this script
defines it), so the mark is in clang's syntax tree as an AnnotateAttr. They
must keep C linkage in all three parses, and their count must be exactly
--expect-plain-only (9 by default).

Outputs (any combination):
  --list             "plain decorated" per function of the 27
  --list-plain-only  the plain-only functions, one name per line
  --def FILE         the DLL's module-definition file for the mingw linker
  --import-def F     the public names alone (27 * 2 + the plain-only ones),
                     for import-library tools
  --table FILE       a C++ initialiser list of {plain, decorated} pairs
  --plain-only-table FILE  a C++ initialiser list of the plain-only names
"""
import argparse
import json
import os
import subprocess
import sys

EXPECTED_FUNCTIONS = 27
EXPECTED_PLAIN_ONLY = 12
SCAN_DEFINE = "SESSIONLINK_EXPORT_SCAN"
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
    cmd += ["-D" + d for d in [SCAN_DEFINE] + defines]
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
    """(name, mangled name, plain only) of every function declared in header
    itself, at file scope or inside linkage blocks and namespaces, in order; a
    redeclaration is listed once. "Plain only" is the header's mark, an
    annotate attribute on the declaration."""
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
                    marked = any(i.get("kind") == "AnnotateAttr" for i in child.get("inner", []))
                    found.append((name, child.get("mangledName", ""), marked))

    walk(ast)
    return found


def derive(clang, target, header, expected, expected_plain_only):
    """([(plain, decorated)] of the functions exported under both names,
    [plain] of those exported under their plain name only)."""
    as_c = header_functions(dump_ast(clang, target, header, "c", []), header)
    as_cxx = header_functions(dump_ast(clang, target, header, "c++", []), header)
    decorated = header_functions(
        dump_ast(clang, target, header, "c++", ["SESSIONLINK_CXX_LINKAGE"]), header)

    names = [f[0] for f in as_c]
    if [f[0] for f in as_cxx] != names or [f[0] for f in decorated] != names:
        fail("the header declares different functions as C and as C++:\n  C:   %s\n  C++: %s\n"
             "  C++ linkage: %s" % (names, [f[0] for f in as_cxx], [f[0] for f in decorated]))
    marks = [f[2] for f in as_c]
    if [f[2] for f in as_cxx] != marks or [f[2] for f in decorated] != marks:
        fail("the plain-only mark differs between the C and C++ parses")

    def c_linkage(name, mangled):
        # With C linkage, 32-bit x86 prefixes an underscore; nothing else may
        # differ from the plain name.
        return mangled in (name, "_" + name)

    both, plain_only = [], []
    for (name, c_mangled, marked), (_, cxx_mangled, _) in zip(as_cxx, decorated):
        if not c_linkage(name, c_mangled):
            fail("%s has C++ linkage in the header's extern \"C\" block (mangled %s)" %
                 (name, c_mangled))
        if marked:
            if not c_linkage(name, cxx_mangled):
                fail("%s is plain-only but has C++ linkage with SESSIONLINK_CXX_LINKAGE "
                     "(mangled %s)" % (name, cxx_mangled))
            plain_only.append(name)
            continue
        if not cxx_mangled.startswith("?" + name + "@@"):
            fail("%s has no MSVC-decorated name (got %r)" % (name, cxx_mangled))
        both.append((name, cxx_mangled))
    if len(both) != expected:
        fail("the header declares %d functions exported under both names, expected %d:\n  %s" %
             (len(both), expected, "\n  ".join(n for n, _ in both)))
    if len(plain_only) != expected_plain_only:
        fail("the header declares %d plain-only functions, expected %d:\n  %s" %
             (len(plain_only), expected_plain_only, "\n  ".join(plain_only)))
    all_names = set(names)
    for alias, entry in SHARED_ENTRY_POINTS.items():
        if alias not in all_names or entry not in all_names:
            fail("shared entry point %s = %s names a function the header does not declare" %
                 (alias, entry))
    return both, plain_only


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


def def_file(functions, plain_only, target):
    lines = ["; Generated by scripts/export_names.py from the public header for %s." % target,
             "; Every function under its plain C name and its MSVC-decorated name,",
             "; the plain-only ones under their plain name alone.",
             "LIBRARY " + LIBRARY, "EXPORTS"]
    for plain, decorated in functions:
        entry = SHARED_ENTRY_POINTS.get(plain)
        lines.append("  %s = %s" % (plain, entry) if entry else "  " + plain)
        lines.append('  "%s" = %s' % (decorated, entry or plain))
    for plain in plain_only:
        lines.append("  " + plain)
    return "\n".join(lines) + "\n"


def import_def_file(functions, plain_only, target):
    lines = ["; Generated by scripts/export_names.py for %s: the names an import" % target,
             "; library of %s resolves, plain and decorated." % LIBRARY,
             "LIBRARY " + LIBRARY, "EXPORTS"]
    for plain, decorated in functions:
        lines.append("  " + plain)
        lines.append('  "%s"' % decorated)
    for plain in plain_only:
        lines.append("  " + plain)
    return "\n".join(lines) + "\n"


def table_file(functions, target):
    lines = ["// Generated by scripts/export_names.py for %s: {plain, decorated}." % target]
    for plain, decorated in functions:
        lines.append('{"%s", "%s"},' % (plain, decorated))
    return "\n".join(lines) + "\n"


def plain_only_table_file(plain_only, target):
    lines = ["// Generated by scripts/export_names.py for %s: plain-only names." % target]
    for plain in plain_only:
        lines.append('"%s",' % plain)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", required=True, help="an MSVC target, e.g. i686-pc-windows-msvc")
    parser.add_argument("--header", required=True)
    parser.add_argument("--clang", default="clang")
    parser.add_argument("--expect", type=int, default=EXPECTED_FUNCTIONS)
    parser.add_argument("--expect-plain-only", type=int, default=EXPECTED_PLAIN_ONLY)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--list-plain-only", action="store_true")
    parser.add_argument("--def", dest="def_path")
    parser.add_argument("--import-def", dest="import_def_path")
    parser.add_argument("--table", dest="table_path")
    parser.add_argument("--plain-only-table", dest="plain_only_table_path")
    args = parser.parse_args()

    functions, plain_only = derive(args.clang, args.target, args.header, args.expect,
                                   args.expect_plain_only)
    if args.list:
        for plain, decorated in functions:
            print(plain, decorated)
    if args.list_plain_only:
        for plain in plain_only:
            print(plain)
    if args.def_path:
        write(args.def_path, def_file(functions, plain_only, args.target))
    if args.import_def_path:
        write(args.import_def_path, import_def_file(functions, plain_only, args.target))
    if args.table_path:
        write(args.table_path, table_file(functions, args.target))
    if args.plain_only_table_path:
        write(args.plain_only_table_path, plain_only_table_file(plain_only, args.target))


if __name__ == "__main__":
    main()

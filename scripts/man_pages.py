#!/usr/bin/env python3
"""The manual pages of the library's functions, made from the public header.

    man_pages.py HEADER OUTDIR VERSION
        writes OUTDIR/<Function>.3 for every function the header declares: one
        page per reference comment, and a one-line page (.so) for each further
        function that shares it.
    man_pages.py --check HEADER FAILURE_TABLE
        fails unless every code the failure table pairs with a function is in
        that function's reference comment, and every function has one.

A reference comment is the comment right above a declaration (functions that
follow it without a comment of their own share it). It starts with the name
and what the function does; then fields, each a keyword at the start of a
comment line, indented by three: Returns, Errors, Thread, Blocks, Memory
(one line may hold several, "Thread   any. Blocks: no."). A comment before
it, not right above any declaration, introduces the functions after it; each
of their pages carries it under NOTES. Codes in Errors read
"SESSIONLINK_E_X (why), SESSIONLINK_E_Y"; a code without a why is explained by
the comment beside its #define.

A comment may also describe functions in paragraphs, each headed by
"Name(arguments)" at the comment's margin with its text indented under it,
above the declarations or above records they use: the paragraph is then the
function's reference and the rest of the comment its NOTES. A reference
without fields still makes a page: its codes are those it names anywhere.
The SYNOPSIS shows the records and handler types a function takes as the
header declares them.
"""
import re
import sys

FIELDS = ("Returns", "Errors", "Thread", "Blocks", "Memory")
DECL = re.compile(
    r"^(?:SESSIONLINK_PLAIN_ONLY\s+)?SESSIONLINK_API\s+([^;]*?)\s*SESSIONLINK_CALL\s+"
    r"(\w+)\s*\(([^;]*?)\)\s*;",
    re.M | re.S,
)
COMMENT = re.compile(r"^/\*(.*?)\*/", re.M | re.S)
CODE = re.compile(r"\bSESSIONLINK_E_[A-Z_]+\b")


def comment_lines(body):
    """The lines of a comment without its ' * ' margin."""
    lines = []
    for line in body.split("\n"):
        line = re.sub(r"^\s*\* ?", "", line, count=1) if line.lstrip().startswith("*") else line
        lines.append(line.rstrip())
    while lines and not lines[0].strip():
        lines.pop(0)
    if lines:
        lines[0] = lines[0].lstrip()
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def comments_after_code(between):
    """The comments that start a line after the last line of C code in
    `between` (preprocessor lines and their continuations are not code), and
    whether the last of them ends right above what follows."""
    offset, last_code, in_comment, continued = 0, 0, False, False
    for line in between.splitlines(keepends=True):
        stripped = line.strip()
        end = offset + len(line)
        if continued:
            continued = line.rstrip().endswith("\\")
        elif in_comment:
            in_comment = "*/" not in line
        elif stripped.startswith("/*"):
            in_comment = "*/" not in stripped[2:]
        elif stripped.startswith("#"):
            continued = line.rstrip().endswith("\\")
        elif stripped:
            last_code = end
        offset = end
    found = [m for m in COMMENT.finditer(between) if m.start() >= last_code]
    above = bool(found) and not between[found[-1].end():].strip()
    return [m.group(1) for m in found], above


def paragraph_of(lines, name, declared):
    """A paragraph "Name(args)" at the margin of a comment, with the lines
    indented under it, and the comment's other lines (without the paragraphs
    of other declared functions); None when the comment has none."""
    start = next((i for i, line in enumerate(lines) if re.match(re.escape(name) + r"\(", line)),
                 None)
    if start is None:
        return None

    def end_of(i):
        j = i + 1
        while j < len(lines) and (lines[j].startswith("  ") or not lines[j].strip()) and not (
                not lines[j].strip() and (j + 1 == len(lines) or not lines[j + 1].startswith("  "))):
            j += 1
        return j

    own = lines[start:end_of(start)]
    rest, i = [], 0
    while i < len(lines):
        head = re.match(r"(\w+)\(", lines[i])
        if head and head.group(1) in declared:
            i = end_of(i)
            continue
        rest.append(lines[i])
        i += 1
    while rest and not rest[-1].strip():
        rest.pop()
    return own, rest


def typedefs_of(text):
    """{name: declaration} of the header's typedefs (records, handler types)."""
    found = {}
    for m in re.finditer(r"^typedef struct \w*\s*\{.*?^\}\s*(\w+);", text, re.M | re.S):
        found[m.group(1)] = m.group(0)
    for m in re.finditer(r"^typedef [^;{]*?\(SESSIONLINK_CALL\*\s*(\w+)\)[^;]*;", text, re.M | re.S):
        found[m.group(1)] = m.group(0).replace("SESSIONLINK_CALL", "").replace("(* ", "(*")
    return found


def parse_header(text):
    """[(name, return type, parameters, comment lines, own, intro comments)]:
    own is false for a function that shares the comment of the one before."""
    codes = {}
    for m in re.finditer(r"^#define (SESSIONLINK_E_[A-Z_]+)\s+\\?\s*\d+\s*/\*(.*?)\*/", text,
                         re.M | re.S):
        codes[m.group(1)] = " ".join(m.group(2).replace("\\", " ").split())
    declared = {m.group(2) for m in DECL.finditer(text)}
    functions = []
    last_end = 0
    shared = None
    intros = []
    for m in DECL.finditer(text):
        name = m.group(2)
        between = text[last_end:m.start()]
        comments, above = comments_after_code(between)
        own = comment_lines(comments.pop()) if above else None
        # The comments before a function's own introduce it and the ones
        # after it, up to the next introduction.
        if comments:
            intros = [comment_lines(c) for c in comments]
        these_intros = intros
        # A comment that describes functions in paragraphs headed by
        # "Name(args)", here or in a comment before: the paragraph is the
        # function's own, the rest of that comment its introduction.
        if own is None or not own[0].startswith(name):
            earlier = [comment_lines(c.group(1)) for c in COMMENT.finditer(text, 0, m.start())]
            for candidate in ([own] if own else []) + earlier[::-1]:
                found = paragraph_of(candidate, name, declared)
                if found:
                    own, rest = found
                    these_intros = [rest] if any(line.strip() for line in rest) else []
                    break
        alone = own is not None
        if own is not None:
            shared = own
        elif between.strip():
            shared = None  # code between: nothing to share
        ret = " ".join(m.group(1).split())
        params = " ".join(m.group(3).split())
        functions.append((name, ret, params, shared, alone, list(these_intros)))
        last_end = m.end()
    return functions, codes


def split_fields(lines):
    """The lead paragraph lines and {field: text} of a reference comment."""
    lead, fields, current = [], {}, None
    keyword = re.compile(r"^ {2,3}(" + "|".join(FIELDS) + r")(?:, [A-Z][a-z]+)*(\s{2,}|:\s*)(.*)$")
    for line in lines:
        m = keyword.match(line)
        if m:
            names = [m.group(1)] + re.findall(r", ([A-Z][a-z]+)", line[: m.start(2)])
            for name in names:
                fields[name] = m.group(3)
            current = names
            continue
        if current is not None and line.startswith("      "):
            for name in current:
                fields[name] += " " + line.strip()
            continue
        current = None
        lead.append(line)
    for name in list(fields):
        fields[name] = " ".join(fields[name].split())
    # "Thread   any. Blocks: no." holds two fields on one line.
    for name in FIELDS:
        if name in fields:
            parts = re.split(r"\s*\b(" + "|".join(FIELDS) + r"): ", fields[name])
            fields[name] = parts[0]
            for other, value in zip(parts[1::2], parts[2::2]):
                fields.setdefault(other, value)
    return lead, fields


def error_items(text):
    """[(code, why)] of an Errors field: codes split at top-level commas."""
    items, depth, start = [], 0, 0
    for i, ch in enumerate(text + ","):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch in ",." and depth == 0:
            piece = text[start:i].strip()
            start = i + 1
            m = re.match(r"^(SESSIONLINK_E_[A-Z_]+)\s*(?:\((.*)\))?(.*)$", piece, re.S)
            if m:
                items.append((m.group(1), (m.group(2) or "").strip(), m.group(3).strip()))
            elif items and piece:
                code, why, rest = items[-1]
                items[-1] = (code, why, (rest + ". " + piece).strip(". "))
    return items


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # `name`: an argument or field, in italics.
    return re.sub(r"`([^`]+)`", r"\\fI\1\\fP", text)


def sentence(text):
    return text[:1].upper() + text[1:] if text else text


def roff_lines(lines):
    """Comment prose as man text: paragraphs, bullets, indented examples."""
    out, in_example = [], False
    for line in lines:
        if not line.strip():
            if in_example:
                out.append(".fi")
                out.append(".RE")
                in_example = False
            out.append(".PP")
            continue
        indent = len(line) - len(line.lstrip())
        stripped = line.strip()
        # An example is indented and stands apart: it begins after a blank
        # line (an indented line that goes on from text is text).
        starts_apart = not out or out[-1] == ".PP"
        if indent >= 4 and not stripped.startswith("- ") and (in_example or starts_apart):
            if not in_example:
                out.append(".RS 4")
                out.append(".nf")
                in_example = True
            out.append(roff(line[4:]) if line.startswith("    ") else roff(stripped))
            continue
        if in_example:
            out.append(".fi")
            out.append(".RE")
            in_example = False
        if stripped.startswith("- "):
            out.append(".IP \\(bu 2")
            stripped = stripped[2:]
        text = roff(stripped)
        if text.startswith(".") or text.startswith("'"):
            text = "\\&" + text
        out.append(text)
    if in_example:
        out.append(".fi")
        out.append(".RE")
    # No empty paragraphs.
    cleaned = []
    for line in out:
        if line == ".PP" and (not cleaned or cleaned[-1] == ".PP"):
            continue
        cleaned.append(line)
    while cleaned and cleaned[-1] == ".PP":
        cleaned.pop()
    return cleaned


def synopsis(ret, name, params):
    return f"{ret} {name}({params});"


def page(group, codes, typedefs, version):
    name, _, _, lines, _, intros = group[0]
    lead, fields = split_fields(lines)
    # The lead names the function first ("Name: does..." or "Name(args)").
    if lead:
        lead[0] = re.sub(r"^" + re.escape(name) + r"(\([^)]*\))?:?\s*", "", lead[0])
        if not lead[0].strip():
            lead = lead[1:]
        lead = [line[2:] if line.startswith("  ") else line for line in lead]
    names = [g[0] for g in group]
    out = [f'.TH {name} 3 2026-12-25 "sessionlink {version}" "Library Functions Manual"',
           # No hyphenation: a code's or function's name is never split.
           ".nh",
           ".SH NAME", roff(", ".join(names)) + " \\- " + roff(summary(lead, name)),
           ".SH SYNOPSIS", ".nf", ".B #include <sessionlink/sessionlink.h>", ".PP"]
    # The records and handler types the functions take, as the header
    # declares them.
    shown = set()
    for _, _, params, _, _, _ in group:
        for word in re.findall(r"\w+", params):
            if word in typedefs and word not in shown:
                shown.add(word)
                out += [roff(line) if not line.startswith((".", "'")) else "\\&" + roff(line)
                        for line in typedefs[word].split("\n")] + [".PP"]
    for fname, ret, params, _, _, _ in group:
        out.append(".B " + roff(synopsis(ret, fname, params)))
    out += [".fi", ".PP", "Link with \\fI\\-lsessionlink\\fP.", ".SH DESCRIPTION"]
    if lead:
        lead[0] = sentence(lead[0])
    out += roff_lines(lead) or ["See NOTES."]
    if "Memory" in fields:
        out += [".PP", "Memory: " + roff(fields["Memory"])]
    out.append(".SH RETURN VALUE")
    if "Returns" in fields:
        out.append(roff(sentence(fields["Returns"])))
    elif all(g[1] == "void" for g in group):
        out.append("None: the thread's last-error code tells success from a refusal"
                   " (see \\fBSessionLinkGetLastError\\fP(3)).")
    else:
        out.append("As the DESCRIPTION says.")
    out.append(".SH ERRORS")
    items = error_items(fields["Errors"]) if "Errors" in fields else [
        (c, "", "") for c in dict.fromkeys(CODE.findall("\n".join(lines)))]
    if items:
        out.append("The code left for \\fBSessionLinkGetLastError\\fP(3); on Windows the"
                   " thread's Win32 last error is set to match.")
        for code, why, rest in items:
            if code not in codes:
                raise SystemExit(f"{name}: {code} is not a code the header defines")
            # "(also ...)" adds to what the code means in general.
            if why.lower().startswith("also"):
                why = codes[code] + "; " + why
            out += [".TP", ".B " + code, roff(sentence(why or codes[code])) + (
                ". " + roff(rest) if rest else "")]
    else:
        out.append("None: this function does not fail.")
    out.append(".SH THREADS")
    threads = " ".join(x for x in (fields.get("Thread"), fields.get("Blocks") and
                                   "Blocks: " + fields["Blocks"]) if x)
    out.append(roff(sentence(threads)) if threads else "See DESCRIPTION.")
    if intros:
        out.append(".SH NOTES")
        for intro in intros:
            # A heading line of its own ("Sessions.") becomes a subsection.
            if len(intro) > 1 and not intro[1].strip() and len(intro[0]) < 60:
                out.append(".SS " + roff(intro[0].rstrip(".")))
                intro = intro[2:]
            out += roff_lines(intro)
            out.append(".PP")
        if out[-1] == ".PP":
            out.pop()
    # The header's opening comments (names, namespaces, the bounds on what
    # other processes cost) are sessionlink(3)'s.
    out += [".SH SEE ALSO", ".BR sessionlink (3)",
            "for names and their limits, namespaces, the bounds on delivery and"
            " every error code."]
    return "\n".join(out) + "\n"


def summary(lead, name):
    """The lead's first clause: up to the first '.', ':' or ';' outside
    parentheses."""
    text = " ".join(line.strip() for line in lead if line.strip())
    depth = 0
    for i, ch in enumerate(text):
        depth += ch == "("
        depth -= ch == ")"
        if ch in ".:;" and depth == 0 and (i + 1 == len(text) or text[i + 1] == " "):
            return text[:i] or name
    return text or name


def groups(functions):
    out = []
    for f in functions:
        if f[4] or not out:
            out.append([f])
        else:
            out[-1].append(f)
    return out


def check(header_path, table_path):
    functions, codes = parse_header(open(header_path).read())
    by_name = {f[0]: f for f in functions}
    table = open(table_path).read()
    problems = []
    for f in functions:
        if f[3] is None:
            problems.append(f"{f[0]}: no reference comment above its declaration")
    # {"Function(case)", ..., SESSIONLINK_E_CODE}: the cases of the table.
    for m in re.finditer(r'\{"(\w+)\(([^"]*)\)",.*?(SESSIONLINK_E_[A-Z_]+)\}', table, re.S):
        name, case, code = m.groups()
        if name not in by_name:
            problems.append(f"the failure table tests {name}, which the header does not declare")
            continue
        lines = by_name[name][3] or []
        _, fields = split_fields(lines)
        documented = CODE.findall(fields.get("Errors", "\n".join(lines)))
        if code not in documented:
            problems.append(f"{name}: the failure table's case '{case}' leaves {code}, which "
                            f"its reference comment in the header does not list")
    for code in set(CODE.findall(table)) - set(codes):
        problems.append(f"the failure table uses {code}, which the header does not define")
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        return check(argv[2], argv[3])
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    header, outdir, version = argv[1:]
    text = open(header).read()
    functions, codes = parse_header(text)
    typedefs = typedefs_of(text)
    for group in groups(functions):
        if group[0][3] is None:
            raise SystemExit(f"{group[0][0]}: no reference comment above its declaration")
        with open(f"{outdir}/{group[0][0]}.3", "w") as f:
            f.write(page(group, codes, typedefs, version))
        for other in group[1:]:
            with open(f"{outdir}/{other[0]}.3", "w") as f:
                f.write(f".so man3/{group[0][0]}.3\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

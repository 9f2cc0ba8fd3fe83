#!/usr/bin/env python3
"""check_python_imports.py PACKAGE_DIR: the Python package's structural rules.
Prints each offence and fails on any.

1. The imports between the package's modules form no circle. Every import
   counts: at the top, inside a function, and under `if TYPE_CHECKING:` (a
   circle that only the type checker sees is still two modules that cannot
   be understood, or split, one without the other).
2. No module reaches into another module's private members: no
   `from .other import _private` (a private submodule itself, such as
   `_library`, may be imported: it is the package's own), and no
   `value._member` where another module defines `_member` (as a function,
   class or global, as a method, or as an attribute it assigns), unless
   `value` is `self` or `cls`. A module that defines a private name some
   other module defines too may still use it on self only: on any other
   value the reader cannot tell whose member it is.

It reads the sources only (ast), and imports nothing of the package.
"""
import ast
import os
import sys
from typing import Dict, List, Optional, Set, Tuple


def module_name(package: str, path: str) -> str:
    rel = os.path.relpath(path, package)[:-len(".py")].replace(os.sep, ".")
    return "" if rel == "__init__" else rel[:-len(".__init__")] if rel.endswith(
        ".__init__") else rel


def resolve(here: str, is_package: bool, level: int, target: Optional[str]) -> str:
    """The package-relative name an import of `level` dots and `target`
    names, seen from module `here` ("" for the package itself)."""
    parts = here.split(".") if here else []
    if not is_package:
        parts = parts[:-1]
    if level > 1:
        parts = parts[:len(parts) - (level - 1)]
    if target:
        parts += target.split(".")
    return ".".join(parts)


class Module:
    def __init__(self, package: str, path: str) -> None:
        self.path = path
        self.name = module_name(package, path)
        self.is_package = os.path.basename(path) == "__init__.py"
        with open(path, encoding="utf-8") as f:
            self.tree = ast.parse(f.read(), path)
        # Private names this module defines, for rule 2.
        self.private: Set[str] = set()
        for node in ast.walk(self.tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                self.private.add(node.name)
            elif isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store):
                self.private.add(node.id)
            elif isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store):
                self.private.add(node.attr)
        self.private = {n for n in self.private
                        if n.startswith("_") and not n.startswith("__") and n != "_"}


def check(package: str, top_name: str) -> List[str]:
    modules: Dict[str, Module] = {}
    for root, _, files in os.walk(package):
        for f in sorted(files):
            if f.endswith(".py"):
                m = Module(package, os.path.join(root, f))
                modules[m.name] = m
    offences: List[str] = []
    edges: Dict[str, Set[str]] = {name: set() for name in modules}
    where: Dict[Tuple[str, str], str] = {}

    def known(name: str) -> Optional[str]:
        """The module of ours that `name` is or lies in, if any."""
        while True:
            if name in modules:
                return name
            if "." not in name:
                return None
            name = name.rsplit(".", 1)[0]

    for m in modules.values():
        for node in ast.walk(m.tree):
            targets: List[Tuple[str, Optional[str]]] = []  # (module, imported name)
            if isinstance(node, ast.ImportFrom):
                if node.level == 0:
                    mod = node.module or ""
                    if mod != top_name and not mod.startswith(top_name + "."):
                        continue
                    base = mod[len(top_name) + 1:] if mod != top_name else ""
                else:
                    base = resolve(m.name, m.is_package, node.level, node.module)
                for alias in node.names:
                    sub = f"{base}.{alias.name}" if base else alias.name
                    if sub in modules:
                        targets.append((sub, None))  # a submodule
                    else:
                        targets.append((base, alias.name))
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name == top_name or alias.name.startswith(top_name + "."):
                        targets.append((alias.name[len(top_name) + 1:], None))
            for target, imported in targets:
                owner = known(target)
                if owner is None:
                    offences.append(f"{m.path}:{node.lineno}: imports {target or top_name}, "
                                    "which is no module of the package")
                    continue
                if owner != m.name:
                    edges[m.name].add(owner)
                    where.setdefault((m.name, owner), f"{m.path}:{node.lineno}")
                if imported and imported.startswith("_") and not imported.startswith("__"):
                    offences.append(f"{m.path}:{node.lineno}: imports {imported}, a private "
                                    f"member of {owner or top_name}")
        for node in ast.walk(m.tree):
            if not isinstance(node, ast.Attribute):
                continue
            attr = node.attr
            if not attr.startswith("_") or attr.startswith("__"):
                continue
            if isinstance(node.value, ast.Name) and node.value.id in ("self", "cls"):
                continue
            # Defined here too does not excuse it: the reader cannot tell whose.
            owners = [o.name or top_name for o in modules.values()
                      if o is not m and attr in o.private]
            if owners:
                offences.append(f"{m.path}:{node.lineno}: reaches {attr}, a private member "
                                f"of {', '.join(sorted(owners))}")

    # Circles: a depth-first walk; a back edge closes one.
    state: Dict[str, int] = {}
    stack: List[str] = []

    def visit(name: str) -> None:
        state[name] = 1
        stack.append(name)
        for nxt in sorted(edges[name]):
            if state.get(nxt) == 1:
                loop = stack[stack.index(nxt):] + [nxt]
                shown = " -> ".join(n or top_name for n in loop)
                steps = ", ".join(where[(a, b)] for a, b in zip(loop, loop[1:]))
                offences.append(f"import circle {shown}: {steps}")
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[name] = 2

    for name in sorted(edges):
        if name not in state:
            visit(name)
    if not modules:
        offences.append(f"{package}: no Python module found")
    return offences


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    package = sys.argv[1].rstrip("/")
    offences = check(package, os.path.basename(package))
    for o in sorted(offences):
        print(o)
    if not offences:
        print(f"{package}: no import circle, no private reach-in")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())

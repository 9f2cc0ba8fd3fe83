#!/usr/bin/env bash
# planted_python_imports_test.sh CHECKER PACKAGE: the Python package's check
# fails on each kind of offence planted in a copy of the package, naming the
# planted file, and passes on the copy as it is.
set -euo pipefail
checker="$1"
package="$2"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$package")
mkdir "$work/clean"
cp -r "$package" "$work/clean/$name"
find "$work/clean" -name __pycache__ -prune -exec rm -rf {} +
if ! out=$("$py" "$checker" "$work/clean/$name" 2>&1); then
  echo "FAIL: the unplanted copy fails: $out"; exit 1
fi

# file to append to (relative to the package) | its lines (\n between)
cases=(
  "session.py|from .manager import Manager"
  "session.py|from sessionlink.manager import Manager"
  "session.py|import typing\nif typing.TYPE_CHECKING:\n    from .manager import Manager"
  "errors.py|def planted():\n    from . import manager\n    return manager"
  "errors.py|import sessionlink"
  "_library.py|from .share_memory import ShareMemory"
  "share_memory.py|from .errors import _planted"
  "manager.py|def planted(session):\n    return session._handle"
  "share_memory.py|def planted(manager):\n    manager._handler_errors.clear()"
)
failed=0
for entry in "${cases[@]}"; do
  file=${entry%%|*}
  lines=${entry#*|}
  tree="$work/planted"
  rm -rf "$tree"
  cp -r "$work/clean" "$tree"
  printf '\n%b\n' "$lines" >>"$tree/$name/$file"
  if out=$("$py" "$checker" "$tree/$name" 2>&1); then
    echo "FAIL: $file with '$lines' passed the check"; failed=1
  elif [[ "$out" != *"$tree/$name/$file"* ]]; then
    echo "FAIL: $file with '$lines' failed without naming it: $out"; failed=1
  else
    echo "ok: $file with '$lines' refused"
  fi
done
exit "$failed"

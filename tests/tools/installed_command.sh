#!/usr/bin/env bash
# installed_command.sh BUILD-DIR PYTHON TEST-FILE: installs the build into a
# fresh prefix and runs the tests of what the command shows of live managers
# (stat, list, watch) against the installed sessionlink, as a user gets it.
set -euo pipefail
build="$1"; python="$2"; tests="$3"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
cli="$prefix/usr/bin/sessionlink"
[ -x "$cli" ] || { echo "no $cli after the install"; exit 1; }
# The command holds the library, linked statically (check_linked_one_way.sh
# holds it to that): a shared library it loaded could only be the installed
# one.
loaded=$(ldd "$cli" | awk '/libsessionlink\.so/ { print $3 }')
case "$loaded" in
  "" | "$prefix"/usr/*) ;;
  *) echo "the installed command loads '$loaded', not the installed library"; exit 1 ;;
esac
SESSIONLINK_CLI="$cli" "$python" -m pytest -q -p no:cacheprovider "$tests" \
  -k "stat or list or watch or publish or scribbled"

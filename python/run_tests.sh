#!/usr/bin/env bash
# run_tests.sh WORKDIR: what a user does, then the tests against it: a fresh
# venv in WORKDIR, `pip install` of this package (from a copy, so that the
# build leaves nothing in the source tree; offline, with Debian's setuptools
# through --system-site-packages), then pytest on python/tests with the
# installed package. SESSIONLINK_LIBRARY names the library to test;
# SESSIONLINK_TEST_PRELOAD, when set, is preloaded into the Python processes
# only (a sanitizer runtime for a sanitized library).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
python="${SESSIONLINK_TEST_PYTHON:-/usr/bin/python3}"
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
cp -r "$here" "$work/source"
rm -rf "$work/source/build" "$work/source"/src/*.egg-info
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
    --disable-pip-version-check "$work/source"
cd "$work"
export SESSIONLINK_EXPECT_INSTALLED=1
if [ -n "${SESSIONLINK_TEST_PRELOAD:-}" ]; then
  export LD_PRELOAD="$SESSIONLINK_TEST_PRELOAD"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$here/tests"

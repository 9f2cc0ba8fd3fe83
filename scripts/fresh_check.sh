#!/usr/bin/env bash
# fresh_check.sh [--keep]
#
# What a new user meets: this repository's committed state cloned into a
# scratch folder, then in that clone
# 1. make dist, which must build what its packages install from nothing and
#    leave every package, each with a sum that checks, in build/dist/;
# 2. every documented command: each shell block of the README and docs/
#    that its page does not mark as skipped, and the README's program
#    (scripts/docs_check.py), in the order they come, sharing the builds
#    that make dist and the steps before them made (the README's own make
#    dist is then a repeat of a few seconds).
# The clone is removed afterwards (--keep leaves it, and prints where).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
keep=no
[ "${1:-}" = --keep ] && keep=yes
bash scripts/setup.sh
tmp="$(mktemp -d /tmp/sessionlink-fresh.XXXXXX)"
cleanup() {
  if [ "$keep" = yes ]; then echo "fresh-check: the clone is in $tmp/clone"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
git clone -q "$root" "$tmp/clone"
cd "$tmp/clone"
echo "fresh-check: $(git log -1 --format='%h %s') cloned into $tmp/clone"

start=$SECONDS
if ! make dist >"$tmp/dist.log" 2>&1; then
  tail -n 60 "$tmp/dist.log"
  echo "fresh-check: make dist failed in a fresh clone"
  exit 1
fi
grep '^dist:' "$tmp/dist.log"
version=$(cat build/native-package/sessionlink-version.txt)
fail=0
for package in "sessionlink-$version-windows.zip" "sessionlink-$version-linux-x86_64.tar.gz" \
               "libsessionlink-dev_${version}_amd64.deb" "libsessionlink0.1_${version}_amd64.deb"; do
  [ -f "build/dist/$package" ] || { echo "fresh-check: make dist made no $package"; fail=1; continue; }
  (cd build/dist && sha256sum --quiet -c "$package.sha256") ||
    { echo "fresh-check: the sum of $package does not check"; fail=1; }
done
[ "$fail" -eq 0 ] || exit 1
echo "fresh-check: make dist passed in a fresh clone ($((SECONDS - start)) s)"

start=$SECONDS
python3 scripts/docs_check.py README.md docs/*.md
echo "fresh-check: the documented commands passed ($((SECONDS - start)) s)"

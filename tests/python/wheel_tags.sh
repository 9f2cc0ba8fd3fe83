#!/usr/bin/env bash
# wheel_tags.sh SOURCE-DIR LIBRARY PYTHON
#
# The wheels pip builds from python/ (offline: the system's setuptools and
# wheel, no build isolation), each from a copy of the folder:
# - as it is: pure Python, tagged py3-none-any, with no library in it;
# - with LIBRARY copied into src/sessionlink/ (as python/README.md says):
#   tagged py3-none-<platform>, holding the library.
# And what a build leaves in the folder (build/, *.egg-info) is ignored by
# the repository's .gitignore.
set -euo pipefail
source_dir="$1" library="$2" python="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
platform=$("$python" -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
fail=0
for kind in pure platform; do
  cp -r "$source_dir/python" "$tmp/$kind"
  rm -rf "$tmp/$kind/build" "$tmp/$kind"/src/*.egg-info
  [ "$kind" = platform ] && cp "$library" "$tmp/$kind/src/sessionlink/"
  "$python" -m pip wheel --quiet --no-deps --no-index --no-build-isolation \
    --disable-pip-version-check -w "$tmp/$kind-out" "$tmp/$kind" >"$tmp/$kind.log" 2>&1 ||
    { cat "$tmp/$kind.log"; echo "pip wheel failed for the $kind package"; exit 1; }
  wheel=$(cd "$tmp/$kind-out" && ls)
  tag=py3-none-any
  [ "$kind" = platform ] && tag="py3-none-$platform"
  [ "$wheel" = "sessionlink-0.1.0-$tag.whl" ] ||
    { echo "the $kind package's wheel is $wheel, not tagged $tag"; fail=1; }
  libraries=$("$python" -m zipfile -l "$tmp/$kind-out/$wheel" | grep -c 'libsessionlink\.so' || true)
  want=0
  [ "$kind" = platform ] && want=1
  [ "$libraries" -eq "$want" ] ||
    { echo "the $kind wheel holds $libraries copies of the library, not $want"; fail=1; }
  echo "$kind: $wheel"
  # What the build left in the folder must be ignored there.
  for left in "$tmp/$kind/build" "$tmp/$kind"/src/*.egg-info; do
    [ -e "$left" ] || continue
    rel="python/${left#"$tmp/$kind/"}"
    [ -d "$left" ] && rel="$rel/"  # the folder itself, as the patterns name it
    git -C "$source_dir" check-ignore -q "$rel" ||
      { echo "$rel, left by the build, is not ignored by .gitignore"; fail=1; }
  done
done
exit "$fail"

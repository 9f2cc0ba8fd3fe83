#!/usr/bin/env bash
# wine_run_retry_test.sh WINE_RUN: cmake/wine-run.sh repeats a run that ended
# by SIGSEGV only when the output shows the program itself finished. A fake
# `wine` runs fake programs that end by SIGSEGV on their first run only: a
# retried one then exits 0, one that is not retried keeps 139.
set -euo pipefail
wine_run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/usr/bin/env bash\nexec bash "$@"\n' >"$work/bin/wine"
chmod +x "$work/bin/wine"

# case name, expected exit, arguments to the program, what it prints.
cases=(
  "finished|0||[ RUN      ] A.B\n[       OK ] A.B (0 ms)\n[  PASSED  ] 1 test."
  "crashed-mid-run|139||[ RUN      ] A.B"
  "failed-test|139||[  FAILED  ] A.B\n[  PASSED  ] 0 tests."
  "not-gtest|139||a program's own output"
  "listing|0|--gtest_list_tests|A.\n  B"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name expected args text <<<"$c"
  program="$work/$name.sh"
  printf 'printf "%%b\\n" "%s"\n[ -e "$0.ran" ] && exit 0\ntouch "$0.ran"\nexit 139\n' \
    "$text" >"$program"
  status=0
  # shellcheck disable=SC2086 # args is one word or none
  PATH="$work/bin:$PATH" bash "$wine_run" "$work/prefix" "$program" $args >/dev/null 2>&1 ||
    status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL $name: exit $status, expected $expected"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] && echo "all cases as expected"
exit "$failures"

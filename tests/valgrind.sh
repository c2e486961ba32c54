#!/usr/bin/env bash
# Runs the tests of BUILD (drelk_tests) with every drelk run under valgrind.
#
#   tests/valgrind.sh BUILD [JOBS]
#
# The tests start drelk with a clean environment, so the wrappers they run
# name valgrind and the binary by absolute path. A valgrind complaint turns
# into exit status 99 and text on standard error, and so fails the test.
set -euo pipefail

build=$(cd "$1" && pwd)
jobs=${2:-4}
valgrind=$(command -v valgrind) || { echo "valgrind: not installed" >&2; exit 1; }
suppressions="$(cd "$(dirname "$0")" && pwd)/valgrind.supp"

# One wrapper per program the tests run: drelk, and the drelk_* variants
# that they find by appending to its name.
wrappers="$build/under-valgrind"
mkdir -p "$wrappers"
for program in "$build"/drelk "$build"/drelk_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  case "$program" in *_tests) continue ;; esac
  wrapper="$wrappers/$(basename "$program")"
  printf '#!/bin/sh\nexec "%s" --error-exitcode=99 --leak-check=full %s --suppressions="%s" -q "%s" "$@"\n' \
    "$valgrind" "--errors-for-leak-kinds=definite,indirect" "$suppressions" "$program" >"$wrapper"
  chmod +x "$wrapper"
done

# gtest shards run side by side; each writes its own log. valgrind needs
# more address space than the limits of the test of runs within a limit.
logs="$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
pids=()
for ((i = 0; i < jobs; i++)); do
  DRELK_BIN="$wrappers/drelk" GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" \
    "$build/drelk_tests" --gtest_brief=1 --gtest_filter='-*UnderAnAddressSpaceLimit*' \
    >"$logs/shard$i.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < jobs; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    cat "$logs/shard$i.log"
  fi
done
if [ "$failed" -eq 0 ]; then
  total=$(cat "$logs"/shard*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' |
    awk '{ s += $1 } END { print s }')
  echo "valgrind: ${total:-all} tests passed with drelk under valgrind"
fi
exit $failed

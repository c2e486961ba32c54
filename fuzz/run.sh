#!/usr/bin/env bash
# Runs the fuzz targets side by side for a bounded time.
#
#   fuzz/run.sh --can-build CXX      exit 0 when CXX links libFuzzer targets
#   fuzz/run.sh BUILD SECONDS [T...] run each target (default: all) SECONDS
#
# Each target starts from its seeds in fuzz/corpus/T and keeps what it finds
# in BUILD/corpus/T, so the repository's seeds stay as committed. A failing
# input is written to BUILD/artifacts/T/; the log is BUILD/logs/T.log.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--can-build" ]; then
  probe=$(mktemp -d)
  trap 'rm -rf "$probe"' EXIT
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  "${2:-clang++}" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1
  exit $?
fi

build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(quote path glob config)

mkdir -p "$build/logs"
pids=()  # of each target, in the order of targets
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
i=0
for t in "${targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  i=$((i + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ok, ${runs:-?} executions in ${seconds}s"
  else
    failed=1
    echo "fuzz $t: FAILED (exit $status) after ${runs:-?} executions; log $build/logs/$t.log"
    grep -E 'property violated|ERROR:|SUMMARY:|Test unit written' "$build/logs/$t.log" | head -5 | sed 's/^/  /'
  fi
done
exit $failed

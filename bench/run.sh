#!/usr/bin/env bash
# Builds drelk (Release) and the end-to-end benchmark, then runs it.
#   bench/run.sh [BUILD] [small|medium|large|P:F:N ...] [drelk_perf options]
# BUILD (any first argument holding a "/", as `make bench` passes) is ignored:
# timings come from a Release build of their own in build/bench.
# Options: --runs N (default 5), --warmup N, --seed N, --no-stow, --keep,
# --scratch DIR (default $TMPDIR or /tmp). Sizes default to small and medium.
# The report (markdown) goes to stdout and to build/bench/perf-report.md.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
if [[ $# -gt 0 && "$1" == */* && "$1" != -* ]]; then shift; fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDRELK_BENCH=ON -DDRELK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" --target drelk drelk_perf >/dev/null

"$build/drelk_perf" --drelk "$build/drelk" "$@" | tee "$build/perf-report.md"

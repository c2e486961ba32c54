#!/usr/bin/env bash
# Builds drelk (Release) and the end-to-end benchmark, then runs it.
#   bench/run.sh [BUILD] [small|medium|large|P:F:N ...] [drelk_perf options]
# BUILD (a first argument holding a "/", as `make bench` passes) is ignored:
# the timings come from a Release build of their own in build/bench.
# Options: --runs N (default 5), --warmup N (default 1), --seed N, --no-stow,
# --keep (leave the generated trees), --earlier PATH (another drelk binary,
# e.g. built from the commit before a change, timed beside this one). Sizes default to small and medium;
# large (a million home entries) only when asked for.
# The report (markdown) goes to stdout and to build/bench/perf-report.md;
# progress goes to stderr.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
if [[ $# -gt 0 && "$1" == */* && "$1" != -* ]]; then shift; fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDRELK_BENCH=ON -DDRELK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target drelk drelk_perf >/dev/null

# The generated trees live here; removed however the run ends.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/drelk-bench.XXXXXX")"
keep=no
for a in "$@"; do [[ "$a" == --keep ]] && keep=yes; done
if [[ $keep == no ]]; then trap 'rm -rf "$scratch"' EXIT; fi

commit="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
"$build/drelk_perf" --drelk "$build/drelk" --scratch "$scratch" --note "Commit $commit." "$@" |
  tee "$build/perf-report.md"

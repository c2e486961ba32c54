#!/usr/bin/env bash
# Builds drelk (Release) and the end-to-end benchmark, then runs it.
#   bench/run.sh [BUILD] [small|medium|large|P:F:N ...] [options]
# BUILD (a first argument holding a "/", as `make bench` passes) is ignored:
# the timings come from a Release build of their own in build/bench.
# Sizes default to small and medium; large (a million home entries, about
# 4 minutes and 1 GB of scratch) only when asked for.
# Options, passed on to drelk_perf: --runs N (default 5), --warmup N
# (default 1), --seed N, --no-stow, --keep (leave the generated trees),
# --earlier PATH (another drelk binary timed beside this one, for example one
# built from an older commit in a worktree of its own).
# --plain-walk, taken here: time this build against the same sources built
# with one walk of the target root per package (drelk_perf_plainwalk).
# The report (markdown) goes to stdout and to build/bench/perf-report.md;
# progress goes to stderr.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
if [[ $# -gt 0 && "$1" == */* && "$1" != -* ]]; then shift; fi

args=()
targets=(drelk drelk_perf)
keep=no
for a in "$@"; do
  case "$a" in
    --plain-walk)
      targets+=(drelk_perf_plainwalk)
      args+=(--earlier "$build/drelk_perf_plainwalk")
      ;;
    --keep) keep=yes; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDRELK_BENCH=ON -DDRELK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target "${targets[@]}" >/dev/null

# The generated trees live here; removed however the run ends.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/drelk-bench.XXXXXX")"
if [[ $keep == no ]]; then trap 'rm -rf "$scratch"' EXIT; fi

commit="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
"$build/drelk_perf" --drelk "$build/drelk" --scratch "$scratch" --note "Commit $commit." \
  ${args[@]+"${args[@]}"} | tee "$build/perf-report.md"

#!/usr/bin/env bash
# Times drelk with hyperfine on generated homes, side by side with find, bfs,
# fd and the bare passes (bench/perf.cpp), unlink and remove of a package of
# 2,000 files beside a bare durable pass, and drelk diff of a 10 MiB file
# beside GNU diff.
#   bench/run.sh [BUILD] [small|medium|large|P:F:N ...] [options]
# BUILD (a first argument holding a "/", as `make bench` passes) is ignored:
# the timings come from a Release build of their own in build/bench.
# Sizes default to small and medium; large (a million home entries, 50
# packages of 400 files, some minutes and 1 GB of scratch) only when asked.
# Options:
#   --cold          also time the search with a cold page cache (root only:
#                   sync and drop the caches before every run)
#   --earlier PATH  another drelk binary timed beside this one, for example
#                   one built from an older commit in a scratch directory
#   --cpus LIST     also time both of them under `taskset -c LIST` (Linux)
#   --runs N        timed runs per command (default 10), --warmup N (3),
#                   --cold-runs N (3)
#   --seed N        the generator's seed (default 1); --keep leaves the trees
# The report (markdown) goes to stdout and to build/bench/perf-report.md.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
if [[ $# -gt 0 && "$1" == */* && "$1" != -* ]]; then shift; fi

sizes=() cold=no earlier="" cpus="" runs=10 warmup=3 cold_runs=3 seed=1 keep=no
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cold) cold=yes ;;
    --earlier) earlier="$(realpath "$2")"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --warmup) warmup="$2"; shift ;;
    --cold-runs) cold_runs="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --keep) keep=yes ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) sizes+=("$1") ;;
  esac
  shift
done
[[ ${#sizes[@]} -gt 0 ]] || sizes=(small medium)
if [[ $cold == yes && $(id -u) -ne 0 ]]; then
  echo "run.sh: --cold drops the page cache, which needs root" >&2
  exit 2
fi
for tool in hyperfine bfs fdfind /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (make bench installs it)" >&2; exit 2; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDRELK_BENCH=ON -DDRELK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)" \
  --target drelk drelk_perf >/dev/null
drelk="$build/drelk" perf="$build/drelk_perf"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/drelk-bench.XXXXXX")"
if [[ $keep == no ]]; then trap 'rm -rf "$scratch"' EXIT; fi
report="$build/perf-report.md"
exec > >(tee "$report")

# hyperfine with the exports kept as NAME.{md,json}: the markdown table, then
# the medians as ratios to the first command. Commands come as "label=command";
# RUNS and WARMUP, when set, replace the usual counts; NOSHELL=1 runs them
# without a shell (no redirections then), which times short commands better.
time_commands() {
  local name="$1"; shift
  local args=() last=""  # last: the argument added last
  for a in "$@"; do
    if [[ $a == -* || $last == --* && $last != *=* ]]; then
      args+=("$a")
      last=$a
    else
      args+=(-n "${a%%=*}" "${a#*=}")
      last=${a#*=}
    fi
  done
  local shell=--shell=bash
  [[ -z ${NOSHELL:-} ]] || shell=--shell=none
  hyperfine --style none "$shell" --runs "${RUNS:-$runs}" --warmup "${WARMUP:-$warmup}" \
    --export-markdown "$scratch/$name.md" --export-json "$scratch/$name.json" "${args[@]}" >&2
  cat "$scratch/$name.md"
  python3 - "$scratch/$name.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
first = results[0]["median"]
print()
print("| Command | Median | Median relative to the first |")
print("|:---|---:|---:|")
for r in results:
    print(f"| `{r['command']}` | {r['median'] * 1000:.1f} ms | {r['median'] / first:.2f} |")
print()
EOF
}

commit="$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
echo "# drelk benchmark"
echo
echo "Commit $commit; $(uname -sm), $(getconf _NPROCESSORS_ONLN) processors; $(hyperfine --version)," \
  "$(bfs --version | head -1), $(fdfind --version), $(find --version | head -1)."
[[ -z $earlier ]] || echo "Earlier drelk: $earlier."
echo "Medians of $runs runs after $warmup warm-up runs ($cold_runs runs, none to warm up, with a cold cache); peak memory from /usr/bin/time -f %M."
echo "Each home and repository are generated in a scratch directory; the commands run with HOME and DRELK_REPO there."
echo

for size in "${sizes[@]}"; do
  dir="$scratch/$size"
  mkdir -p "$dir"
  made="$("$perf" --generate "$size" "$seed" "$dir")"
  home="$dir/home" repo="$dir/repo"
  run="env HOME=$home DRELK_REPO=$repo"
  echo "## $size"
  echo
  echo "Generated: $made."
  echo

  echo "### First apply and re-apply"
  echo
  undo="$perf --undo-apply $dir"
  first=("drelk apply (first)=$run $drelk apply < $dir/answers" "bare mkdir+symlink=$perf --baseline=link $repo $home")
  again=("drelk apply (again)=$run $drelk apply < $dir/answers" "bare lstat+readlink+scan=$perf --baseline=relink $repo $home")
  if [[ -n $earlier ]]; then
    first+=("earlier drelk apply (first)=$run $earlier apply < $dir/answers")
    again+=("earlier drelk apply (again)=$run $earlier apply < $dir/answers")
  fi
  time_commands "$size-apply-first" --prepare "$undo" "${first[@]}"
  $run "$drelk" apply < "$dir/answers" >/dev/null
  time_commands "$size-apply-again" "${again[@]}"

  # check finds the stale links of the generated home and so ends with 1:
  # hyperfine is told a failing status is no failure of the run.
  search=(-i "drelk status=$run $drelk status" "drelk check=$run $drelk check"
          "drelk apply --dry-run=$run $drelk apply --dry-run"
          "find -type l=find $home -type l" "bfs -type l=bfs $home -type l"
          "fdfind -H -I -t l=fdfind -H -I -t l . $home" "bare scan=$perf --baseline=scan $repo $home")
  [[ -z $earlier ]] || search+=("earlier drelk status=$run $earlier status")
  echo "### Status and the search for links, warm cache"
  echo
  NOSHELL=1 time_commands "$size-warm" "${search[@]}"
  if [[ $cold == yes ]]; then
    echo "### The same, cold cache"
    echo
    NOSHELL=1 RUNS=$cold_runs WARMUP=0 time_commands "$size-cold" \
      --prepare "sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'" \
      "${search[@]}"
  fi
  if [[ -n $cpus ]]; then
    echo "### Status on processors $cpus, warm cache"
    echo
    pinned=("drelk status=taskset -c $cpus $run $drelk status")
    [[ -z $earlier ]] || pinned+=("earlier drelk status=taskset -c $cpus $run $earlier status")
    NOSHELL=1 time_commands "$size-pinned" "${pinned[@]}"
  fi

  echo "### Peak memory"
  echo
  echo "| Command | Peak resident size |"
  echo "|:---|---:|"
  for cmd in "drelk status" "drelk check" "drelk apply" ${earlier:+"earlier status"}; do
    bin="$drelk"
    [[ $cmd != earlier* ]] || bin="$earlier"
    # check exits 1 on a home not in order, as the generated ones are.
    kib="$( { /usr/bin/time -f %M env HOME="$home" DRELK_REPO="$repo" "$bin" "${cmd#* }" < "$dir/answers" >/dev/null || true; } 2>&1 | tail -1)"
    echo "| $cmd | $((kib / 1024)).$(( (kib % 1024) * 10 / 1024 )) MiB |"
  done
  echo

  echo "### apply --backup over files in the way"
  echo
  echo "A file of the user's stands at two places of each package; before each run the apply is undone and they are put back."
  echo
  reset="$perf --undo-apply $dir && $perf --in-the-way $dir"
  backup=("drelk apply --backup=$run $drelk apply --backup < $dir/answers"
          "bare link+rename+scan=$perf --baseline=backup $repo $home")
  [[ -z $earlier ]] || backup+=("earlier drelk apply --backup=$run $earlier apply --backup < $dir/answers")
  time_commands "$size-backup" --prepare "$reset" "${backup[@]}"
  [[ $keep == yes ]] || rm -rf "$dir"
done

# The search's cost with depth: status at the bottom of a chain of 500 and of
# 5,000 directories, whose paths are far longer than the system takes whole.
echo "## Depth"
echo
deep=() bare=()
for levels in 500 5000; do
  dir="$scratch/deep-$levels"
  mkdir -p "$dir"
  "$perf" --generate-deep "$levels" "$dir" >/dev/null
  deep+=("drelk status, $levels levels=env HOME=$dir/home DRELK_REPO=$dir/repo $drelk status")
  [[ -z $earlier ]] || deep+=("earlier drelk status, $levels levels=env HOME=$dir/home DRELK_REPO=$dir/repo $earlier status")
  bare+=("bare scan, $levels levels=$perf --baseline=scan $dir/repo $dir/home")
done
NOSHELL=1 time_commands depth "${deep[@]}" "${bare[@]}"

# unlink and remove of one package of 2,000 files, every one linked, beside
# the bare pass that keeps every byte through a power cut as they do (a copy
# synced and renamed over each link, each directory synced once, then the
# package deleted). Before each run the home and the repository are put
# back as they were; the lines each word prints are counted once.
dir="$scratch/unlink"
mkdir -p "$dir"
"$perf" --generate 1:2000:10000 "$seed" "$dir" >/dev/null
env HOME="$dir/home" DRELK_REPO="$dir/repo" "$drelk" apply < "$dir/answers" >/dev/null
mkdir "$dir/saved"
cp -a "$dir/home" "$dir/repo" "$dir/saved/"
# The sync keeps the copy's writes out of the timed run's own syncs.
reset="rm -rf $dir/home $dir/repo && cp -a $dir/saved/home $dir/saved/repo $dir/ && sync"
echo "## unlink and remove of a package of 2,000 files"
echo
for word in unlink remove; do
  eval "$reset"
  lines="$(env HOME="$dir/home" DRELK_REPO="$dir/repo" "$drelk" "$word" pkg0 | wc -l)"
  echo "drelk $word printed $lines lines."
done
echo
unlinks=("drelk unlink=env HOME=$dir/home DRELK_REPO=$dir/repo $drelk unlink pkg0 >/dev/null"
         "drelk remove=env HOME=$dir/home DRELK_REPO=$dir/repo $drelk remove pkg0 >/dev/null"
         "bare copy+fsync+rename, then delete=$perf --baseline=unlink $dir/repo $dir/home pkg0")
[[ -z $earlier ]] || unlinks+=("earlier drelk unlink=env HOME=$dir/home DRELK_REPO=$dir/repo $earlier unlink pkg0 >/dev/null")
time_commands unlink --prepare "$reset" "${unlinks[@]}"
[[ $keep == yes ]] || rm -rf "$dir"

# drelk diff of a 10 MiB file that an app saved over its link, a hundred
# lines changed here and there, beside GNU diff -u on the same two files.
# Both end with 1, since the files differ.
dir="$scratch/diff"
mkdir -p "$dir/repo/big/files" "$dir/home/t"
printf "return { target = { default = '%s' } }\n" "$dir/home/t" > "$dir/repo/big/config.lua"
python3 - "$dir/repo/big/files/big.txt" "$dir/home/t/big.txt" "$seed" <<'EOF'
import random, sys
random.seed(int(sys.argv[3]))
lines, size = [], 0
while size < 10 * 1024 * 1024:
    line = "line %d: %s\n" % (len(lines), "".join(random.choice("abcdefgh ") for _ in range(40)))
    lines.append(line)
    size += len(line)
open(sys.argv[1], "w").write("".join(lines))
for i in random.sample(range(len(lines)), 100):
    lines[i] = "changed " + lines[i]
open(sys.argv[2], "w").write("".join(lines))
EOF
echo "## diff of a 10 MiB file"
echo
echo "$(wc -l < "$dir/repo/big/files/big.txt") lines, 100 of them changed."
echo
NOSHELL=1 time_commands "diff-10mib" -i \
  "drelk diff=env HOME=$dir/home DRELK_REPO=$dir/repo $drelk diff" \
  "diff -u=diff -u $dir/repo/big/files/big.txt $dir/home/t/big.txt"
[[ $keep == yes ]] || rm -rf "$dir"

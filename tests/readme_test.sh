#!/usr/bin/env bash
# Runs the examples of README.md and compares what drelk prints with what the
# README shows, so that the README cannot drift from the tool.
#
#   readme_test.sh DRELK README EXAMPLES_DIR
#   readme_test.sh --setup README
#
# What is checked:
#   - Every ```console block: each "$ command" line runs in bash, and the lines
#     up to the next command are its exact output (standard output and error
#     together). The blocks run in order in one scratch world: HOME is
#     <scratch>/home/me holding a copy of EXAMPLES_DIR as ~/.dotfiles, the
#     working directory is HOME, and "<scratch>" is dropped from the output,
#     so the README shows /home/me. An output line that begins with one of
#     drelk's questions holds the typed answer after it; the answers are fed
#     to the command's standard input, and the question is expected without
#     the answer and without a line break, as drelk prints it.
#     "<!-- readme-test: fresh -->" before a block starts a new scratch world.
#   - A fenced block right after "<!-- readme-test: same-as PATH -->" must be
#     the file PATH (relative to the README's directory), byte for byte.
#   - A fenced block right after "<!-- readme-test: write PATH -->" is written
#     to PATH (a leading ~ standing for HOME) at that point of the console
#     blocks, as a reader who copies it would.
#   - The table right after "<!-- readme-test: ignore-table -->", whose rows
#     read | `pattern` | `ignored`, ... | `linked`, ... | notes |: for each
#     row, a package with that single ignore pattern and those files is
#     applied, and exactly the second column's paths are left unlinked.
#   - With --setup, only the set-up blocks: each line of a ```sh block right
#     after "<!-- readme-test: setup -->" is one command, and they run in
#     order, each in a bash of its own that starts in the directory, and with
#     the exported variables, that the line before left; each must succeed.
#     A block after "<!-- readme-test: setup, also first -->" runs a second
#     time in a world of its own, right after the first line (the clone), as
#     the first thing done in a new clone.
#     The README's clone address stands for a git repository of these
#     sources as they are (build directory left out), HOME is a scratch
#     directory, and so is /tmp. A line "sudo COMMAND" runs COMMAND with
#     DESTDIR a scratch directory standing for the system's root: as root
#     when the test runs as root, the other lines then running as the user
#     nobody, who owns the scratch directories and so the clone; otherwise
#     as the user. Afterwards nothing may be left installed in any of those
#     places, and as root, everything below HOME must be the user's.
set -euo pipefail

if [[ ${1:-} == --setup ]]; then
  mode=setup
  readme=$2
else
  mode=examples
  drelk=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  readme=$2
  examples=$(cd "$3" && pwd)
fi

readme_dir=$(cd "$(dirname "$readme")" && pwd)

scratch=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$scratch"' EXIT
work=$scratch/work
mkdir -p "$work"
if [[ $mode == examples ]]; then
  bindir=$(cd "$(dirname "$drelk")" && pwd)
  if [[ $(basename "$drelk") != drelk ]]; then
    mkdir -p "$scratch/bin"
    ln -s "$bindir/$(basename "$drelk")" "$scratch/bin/drelk"
    bindir=$scratch/bin
  fi
fi

# One check is one command, one copied file or one table row; it fails once
# however many things are wrong with it.
failures=0
checks=0
check_failed=0
begin_check() {
  checks=$((checks + 1))
  check_failed=0
}
fail() {
  printf 'FAIL: %s\n' "$*"
  if [[ $check_failed -eq 0 ]]; then
    failures=$((failures + 1))
    check_failed=1
  fi
}

# ---- split the README into commands, inputs, expected outputs, checks ----

# awk writes, into $work:
#   script.sh       the commands, each with its input and output files
#   exp.N, in.N     expected output and standard input of command N
#   cmd.N           command N as written
#   same.K, same.K.path   a block that must equal a file
#   write.W, write.W.path a block to write to a file
#   ignore.rows     the ignore table's rows, one a line
#   setup.lines     the set-up blocks' commands, one a line
#   setup.first.B   those of set-up block B when it also runs first
awk -v dir="$work" '
  function flush_cmd() { if (n > 0) { close(dir "/exp." n); close(dir "/in." n) } }
  BEGIN { n = 0; k = 0; w = 0; inblock = 0; same = ""; write = ""; table = 0; fresh = 0; setup = 0 }
  /^<!-- readme-test: fresh -->/ { fresh = 1; next }
  /^<!-- readme-test: setup -->/ { setup = 1; next }
  /^<!-- readme-test: setup, also first -->/ { setup = 2; next }
  inblock == 0 && setup > 0 && /^```sh[ \t]*$/ { inblock = 4; blocks++; next }
  inblock == 4 && /^```[ \t]*$/ { inblock = 0; setup = 0; next }
  inblock == 4 && !/^[ \t]*(#|$)/ {
    print > (dir "/setup.lines")
    if (setup == 2) print > (dir "/setup.first." blocks)
    next
  }
  /^<!-- readme-test: same-as / {
    same = $0; sub(/^<!-- readme-test: same-as /, "", same); sub(/ *-->.*$/, "", same); next
  }
  /^<!-- readme-test: write / {
    write = $0; sub(/^<!-- readme-test: write /, "", write); sub(/ *-->.*$/, "", write); next
  }
  inblock == 0 && write != "" && /^```/ {
    inblock = 5; w++
    printf "%s", write > (dir "/write." w ".path"); close(dir "/write." w ".path")
    printf "" > (dir "/write." w); write = ""
    printf "write_file %d\n", w > (dir "/script.sh")
    next
  }
  inblock == 5 && /^```[ \t]*$/ { inblock = 0; close(dir "/write." w); next }
  inblock == 5 { print > (dir "/write." w); next }
  /^<!-- readme-test: ignore-table -->/ { table = 1; next }
  table == 1 && /^\|/ { print > (dir "/ignore.rows"); next }
  table == 1 && !/^\|/ && !/^[ \t]*$/ { table = 0 }
  inblock == 0 && /^```console[ \t]*$/ {
    inblock = 1
    if (fresh) { print "fresh_world" > (dir "/script.sh"); fresh = 0 }
    next
  }
  inblock == 0 && /^```/ {
    if (same != "") {
      inblock = 2; k++
      printf "%s", same > (dir "/same." k ".path"); close(dir "/same." k ".path")
      printf "" > (dir "/same." k); same = ""
    } else inblock = 3
    next
  }
  inblock == 2 && /^```[ \t]*$/ { inblock = 0; close(dir "/same." k); next }
  inblock == 2 { print > (dir "/same." k); next }
  inblock == 3 && /^```[ \t]*$/ { inblock = 0; next }
  inblock == 3 { next }
  inblock == 1 && /^```[ \t]*$/ { inblock = 0; flush_cmd(); next }
  inblock == 1 && /^\$ / {
    flush_cmd(); n++
    cmd = substr($0, 3)
    print cmd > (dir "/cmd." n); close(dir "/cmd." n)
    printf "" > (dir "/exp." n); printf "" > (dir "/in." n)
    printf "run_cmd %d <<'"'"'DRELK_README_CMD'"'"'\n%s\nDRELK_README_CMD\n", n, cmd > (dir "/script.sh")
    next
  }
  inblock == 1 {
    line = $0
    if (match(line, /^(Merge into existing package ".*"\? \[(Y\/n|y\/N)\]|Package name( \[[^]]*\])?|Target path( \[[^]]*\])?|action \[p=prune(, u=unlink)?, i=ignore\]):( |$)/)) {
      prompt = substr(line, 1, RLENGTH); answer = substr(line, RLENGTH + 1)
      sub(/ $/, "", prompt)
      printf "%s ", prompt > (dir "/exp." n)
      print answer > (dir "/in." n)
    } else {
      print line > (dir "/exp." n)
    }
  }
' "$readme"

# ---- the set-up blocks ----

# The address the README clones from.
readme_url=https://example.org/drelk.git
nobody=65534

# Runs a command as the user the set-up lines run as: nobody for root.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=$nobody --regid=$nobody --clear-groups -- "$@"
  else
    "$@"
  fi
}

# One set-up line in its own bash: STATE holds the directory and the exported
# variables the line before left.
setup_step='state=$1 system=$2
sudo() { DESTDIR=$system "$@"; }
cd "$(cat "$state/cwd")" && source "$state/env" || exit 2
eval "$3"
status=$?
pwd >"$state/cwd"
export -p >"$state/env"
exit $status'

# Runs the set-up lines of the file LINES, in order, in a new world NAME.
setup_world() { # NAME LINES
  local world=$scratch/$1
  local home=$world/home system=$world/system tmp=$world/tmp state=$world/state
  mkdir -p "$home" "$system" "$tmp" "$state"
  echo "$home" >"$state/cwd"
  : >"$state/env"
  [[ $(id -u) -ne 0 ]] || chown -R $nobody:$nobody "$world"

  local n=0 line
  while IFS= read -r line; do
    n=$((n + 1))
    begin_check
    local run=(as_user)
    [[ $line == "sudo "* ]] && run=()
    local fed=${line//\/tmp\//$tmp\/}
    fed=${fed//"$readme_url"/$origin}
    if ! "${run[@]}" env -i PATH="$PATH" HOME="$home" LC_ALL=C \
      bash -c "$setup_step" _ "$state" "$system" "$fed" >"$world/step.$n.log" 2>&1; then
      fail "$1: \$ $line"
      tail -n 20 "$world/step.$n.log" | sed 's/^/    /'
      # The lines after it build on it.
      return
    fi
  done <"$2"

  begin_check
  local left
  left=$(find "$system" "$tmp" "$home/.local" ! -type d 2>/dev/null || true)
  [[ -z $left ]] || fail "$1: the set-up blocks leave installed:
$left"
  if [[ $(id -u) -eq 0 ]]; then
    begin_check
    left=$(find "$home" ! -uid $nobody)
    [[ -z $left ]] || fail "$1: after the set-up blocks these are not the user's:
$left"
  fi
}

run_setup() {
  if ! command -v git >/dev/null 2>&1; then
    echo "SKIP: git is not installed, so the README's clone cannot be run"
    exit 77
  fi
  if [[ $(id -u) -eq 0 ]] && ! command -v setpriv >/dev/null 2>&1; then
    echo "SKIP: no setpriv to run the README's set-up as a user other than root"
    exit 77
  fi
  if [[ ! -s $work/setup.lines ]]; then
    begin_check
    fail "README has no set-up blocks"
    return
  fi
  origin=$scratch/origin
  mkdir -p "$origin"
  tar -C "$readme_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$origin" -xf -
  (cd "$origin" && git init -q && git add -A &&
    git -c user.name=readme -c user.email=readme@example.org commit -q -m "the sources under test") ||
    { begin_check; fail "cannot make a git repository of the sources"; return; }
  if [[ $(id -u) -eq 0 ]]; then
    chmod 755 "$scratch"
    chown -R $nobody:$nobody "$origin"
  fi

  setup_world in-order "$work/setup.lines"
  local first
  for first in "$work"/setup.first.*; do
    [[ -f $first ]] || continue
    (head -n 1 "$work/setup.lines"; cat "$first") >"$first.lines"
    setup_world "block${first##*.}-first" "$first.lines"
  done
}

if [[ $mode == setup ]]; then
  run_setup
  echo "README set-up: $((checks - failures)) passed, $failures failed"
  [[ $failures -eq 0 ]]
  exit
fi

# ---- run the console blocks ----

fresh_world() {
  rm -rf "$scratch/home"
  mkdir -p "$scratch/home/me"
  cp -R "$examples" "$scratch/home/me/.dotfiles"
  cd "$scratch/home/me"
}
# write_file W: puts block W where the README says it goes.
write_file() {
  local path
  path=$(cat "$work/write.$1.path")
  path=${path/#\~/$HOME}
  mkdir -p "$(dirname "$path")"
  cp "$work/write.$1" "$path"
}
# run_cmd N: runs the command read from standard input in this shell, so that
# `cd` and `$?` carry over, with in.N as its input and act.N as its output.
last_status=0
set_status() { return "$1"; }
run_cmd() {
  local cmd n=$1
  cmd=$(cat)
  # Answers that name the README's home directory name the scratch one.
  sed "s|^/home/me|$scratch/home/me|" "$work/in.$n" >"$work/in.$n.fed"
  set_status "$last_status"
  eval "$cmd" <"$work/in.$n.fed" >"$work/act.$n" 2>&1 && last_status=0 || last_status=$?
}

if [[ ! -s $work/script.sh ]]; then
  begin_check
  fail "README has no console examples"
else
  (
    export HOME=$scratch/home/me
    export PATH=$bindir:/usr/bin:/bin:/usr/sbin:/sbin
    export LC_ALL=C
    unset DRELK_REPO CDPATH
    fresh_world
    # shellcheck disable=SC1091
    source "$work/script.sh"
  ) || true
fi

n=1
while [[ -f $work/cmd.$n ]]; do
  begin_check
  if [[ ! -f $work/act.$n ]]; then
    fail "\$ $(cat "$work/cmd.$n") did not run"
  else
    # The scratch prefix is dropped: the README's home is /home/me.
    sed "s|$scratch||g" "$work/act.$n" >"$work/act.$n.shown"
    if ! cmp -s "$work/exp.$n" "$work/act.$n.shown"; then
      fail "\$ $(cat "$work/cmd.$n")"
      diff -u "$work/exp.$n" "$work/act.$n.shown" | sed 's/^/    /' || true
    fi
  fi
  n=$((n + 1))
done

# ---- blocks that are copies of files ----

k=1
while [[ -f $work/same.$k ]]; do
  begin_check
  path=$(cat "$work/same.$k.path")
  if ! cmp -s "$readme_dir/$path" "$work/same.$k"; then
    fail "the README's copy of $path differs from the file"
    diff -u "$readme_dir/$path" "$work/same.$k" | sed 's/^/    /' || true
  fi
  k=$((k + 1))
done

# ---- the ignore-pattern table ----

# Prints the backquoted items of one table cell, one a line.
cell_items() {
  grep -o '`[^`]*`' <<<"$1" | sed 's/^`//; s/`$//' || true
}

row=0
if [[ -f $work/ignore.rows ]]; then
  while IFS= read -r line; do
    # Header and separator rows hold no backquoted pattern.
    IFS='|' read -r _ c_pattern c_ignored c_linked _ <<<"$line"
    pattern=$(cell_items "$c_pattern")
    [[ -n $pattern ]] || continue
    row=$((row + 1))
    begin_check
    world=$scratch/ignore.$row
    mkdir -p "$world/repo/p/files" "$world/home"
    ignored=()
    linked=()
    while IFS= read -r rel; do ignored+=("$rel"); done < <(cell_items "$c_ignored")
    while IFS= read -r rel; do linked+=("$rel"); done < <(cell_items "$c_linked")
    for rel in "${ignored[@]}" "${linked[@]}"; do
      mkdir -p "$(dirname "$world/repo/p/files/$rel")"
      touch "$world/repo/p/files/$rel"
    done
    printf 'return { target = { default = "%s" }, ignore = { [[%s]] } }\n' \
      "$world/target" "$pattern" >"$world/repo/p/config.lua"
    if ! out=$(cd "$world" && HOME=$world/home DRELK_REPO=$world/repo "$drelk" apply 2>&1); then
      fail "ignore table, pattern $pattern: drelk apply failed: $out"
      continue
    fi
    for rel in "${ignored[@]}"; do
      [[ ! -L $world/target/$rel ]] || fail "ignore table: pattern $pattern should leave $rel out, but it is linked"
    done
    for rel in "${linked[@]}"; do
      [[ -L $world/target/$rel ]] || fail "ignore table: pattern $pattern should keep $rel, but it is not linked"
    done
  done <"$work/ignore.rows"
fi

echo "README: $((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]

#!/usr/bin/env bash
# scripts/portable-shell-check.sh finds each form that breaks on macOS, on
# its line, and passes the portable forms beside them.
#
#   portable_shell_check_test.sh SOURCE_DIR
set -euo pipefail

check=$1/scripts/portable-shell-check.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Every line of FILE is a form to find: each must be named once, on its line.
expect_each_line() {
  local file=$1 out lines n
  if "$check" "$file" >"$scratch/out" 2>/dev/null; then fail "$file: passed"; fi
  lines=$(wc -l <"$file" | tr -d " ")
  for n in $(seq 1 "$lines"); do
    out=$(grep -c "^$file:$n: " "$scratch/out" || true)
    [ "$out" -eq 1 ] || fail "$file:$n ($(sed -n "${n}p" "$file")): named $out times"
  done
  n=$(wc -l <"$scratch/out" | tr -d " ")
  [ "$n" -eq "$lines" ] || fail "$file: $n lines named, of $lines"
}

expect_clean() {
  "$check" "$1" >"$scratch/out" 2>&1 || fail "$1: refused:" "$(cat "$scratch/out")"
}

# portable-shell-check: off (what it must find)
cat >"$scratch/bad.sh" <<'EOF'
declare -A seen
  local -A opts=()
mapfile -t lines <file
x=$(readarray -t a)
echo "${name,,}"
echo "${words[1]^^}"
make 2>&1 |& tee log
run &>>log
stat -c %s file
n=$(stat -L -c %i file)
dir=$(readlink -f "$0")
find . -type f -printf '%p\n'
t=$(date +%s%N)
sed -i 's/a/b/' file
sed -n -e p -i file
grep -P '\d+' file
ls | xargs -r rm
declare -g total=0
echo "${args[-1]}"
[[ -v name ]] && echo set
exec {fd}>log
EOF
cat >"$scratch/Makefile" <<'EOF'
.ONESHELL:
.RECIPEPREFIX = >
undefine X
Y ::= 1
Z != date
$(file >out,text)
a b &: c
define W =
	readlink -f x
EOF
# portable-shell-check: on
cat >"$scratch/good.sh" <<'EOF'
declare -a list
local name=x
# readlink -f in a comment
echo "${name}" "${#list[@]}" "${x:-a,b}"
make 2>&1 | tee log
run >>log 2>&1
stat -f %z file
dir=$(cd "$(dirname "$0")" && pwd)
find . -type f -print
t=$(date +%s)
sed -i.bak 's/a/b/' file && rm file.bak
sed -n 's/x/y/p' file
grep -E 'a|b' file
[ "$a" != "$b" ]
# portable-shell-check: off (zsh)
local -A zsh_only
# portable-shell-check: on
EOF
cat >"$scratch/good.mk" <<'EOF'
X := $(shell uname -s)
ifneq ($(X),Linux)
Y = 1
endif
a: b
	[ "$(X)" != Linux ] || echo linux
	sed -i.bak s/a/b/ f
EOF

expect_each_line "$scratch/bad.sh"
expect_each_line "$scratch/Makefile"
expect_clean "$scratch/good.sh"
expect_clean "$scratch/good.mk"
# The tree itself.
"$check" >"$scratch/out" 2>&1 || fail "the tree: refused:" "$(cat "$scratch/out")"

[ "$failures" -eq 0 ] || exit 1
echo "portable-shell-check: every form found, the portable ones passed"

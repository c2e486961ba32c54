#!/usr/bin/env bash
# Drives drelk's completion for one shell (bash, zsh or fish) over a fixture
# repository and compares the candidates offered with the expected ones.
#
#   completion_test.sh SHELL SOURCE_DIR
#
# Exits 77 (shown by ctest as skipped) when SHELL is not installed.
set -euo pipefail

shell=$1
src=$(cd "$2" && pwd)

if ! command -v "$shell" >/dev/null 2>&1; then
  echo "SKIP: $shell is not installed, so its completion is not tested"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The fixture: a repository with packages, and with entries that are no
# packages (a hidden directory, a regular file, a link to a directory).
repo=$scratch/repo
mkdir -p "$repo"/{Zeta,git,nvim,shell,.hidden}/files "$repo"/git/files/.config/git
touch "$repo"/shell/files/.bashrc "$repo"/shell/files/.profile
touch "$repo"/git/files/.gitconfig "$repo"/git/files/.config/git/ignore
touch "$repo"/nvim/files/init.lua "$repo"/notes.txt
ln -s shell "$repo"/linked
# A second repository in the default place, below HOME.
home=$scratch/home
mkdir -p "$home"/.dotfiles/tmux/files "$home"/elsewhere/alacritty/files
# A working directory for path completion.
cwd=$scratch/cwd
mkdir -p "$cwd"/dir
touch "$cwd"/a.txt "$cwd"/dir/x

# ---- drivers: each prints the candidates for a command line, one a line ----

# A hung shell must not hang the test; timeout(1) is not everywhere.
limited() {
  if command -v timeout >/dev/null 2>&1; then timeout 20 "$@"; else "$@"; fi
}

# bash: readline's word splitting is mimicked (blanks separate words, and a
# colon is a word of its own), the completion function is called as
# `complete -F` would, and each reply is put back behind the text before the
# last colon, which readline keeps.
complete_bash() {
  limited bash --norc --noprofile -c '
    set -uf
    source "$1"
    complete -p drelk >/dev/null || { echo "drelk.bash registered no completion" >&2; exit 1; }
    line=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    for word in $line; do
      while [[ $word == *:* ]]; do
        [[ -n ${word%%:*} ]] && COMP_WORDS+=("${word%%:*}")
        COMP_WORDS+=(":")
        word=${word#*:}
      done
      [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $line == *[[:space:]] ]] && COMP_WORDS+=("")
    set +f
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _drelk drelk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    cur=${line##*[[:space:]]}
    kept=""
    [[ $cur == *:* ]] && kept=${cur%"${cur##*:}"}
    for reply in "${COMPREPLY[@]}"; do printf "%s\n" "$kept$reply"; done
  ' _ "$src/completions/drelk.bash" "$1"
}

# zsh: an interactive zsh in a pseudo-terminal loads _drelk through compinit;
# compadd is wrapped to print every match with the prefixes it is inserted
# with, and a post-completion hook marks the end.
complete_zsh() {
  DRELK_TEST_LINE=$1 limited zsh -f "$scratch/capture.zsh" "$src/completions"
}
# portable-shell-check: off (zsh's code, which zsh runs)
cat >"$scratch/capture.zsh" <<'EOF'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='' RPROMPT=''; unsetopt zle_bracketed_paste 2>/dev/null"
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'zstyle ":completion:*" list-prompt ""; zstyle ":completion:*" select-prompt ""'
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a __hits; local -A __o
  zparseopts -E -A __o P: p: S: s: i: I: W:
  builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "@@cand:$IPREFIX${__o[-P]}${__o[-p]}$h"; done
  builtin compadd "$@"
}'
zpty -w z 'comppostfuncs=(__drelk_test_done); __drelk_test_done() { compstate[insert]=""; compstate[list]=""; print -r -- "@@done" }'
zpty -w z "print -r -- @@ready"
while zpty -r z out; do [[ $out == *@@ready* && $out != *print* ]] && break; done
zpty -w -n z "$DRELK_TEST_LINE"$'\t'
while zpty -r z out; do
  [[ $out == *@@done* ]] && break
  [[ $out == *@@cand:* ]] && print -r -- "${${out#*@@cand:}%%$'\r'*}"
done
zpty -d z
EOF
# portable-shell-check: on

# fish: its own `complete -C` lists what the completions offer.
complete_fish() {
  DRELK_TEST_LINE=$1 DRELK_TEST_FILE=$src/completions/drelk.fish \
    limited fish --no-config -c 'source $DRELK_TEST_FILE; complete -C"$DRELK_TEST_LINE"' | cut -f1
}

# ---- the cases ----

failures=0
cases=0

# check LINE EXPECTED...: the candidates for LINE, in byte order and without a
# directory's trailing slash, are exactly EXPECTED.
check() {
  local line=$1
  shift
  local expected actual
  expected=$(printf '%s\n' "$@" | sed '/^$/d' | LC_ALL=C sort)
  actual=$(cd "$cwd" && "complete_$shell" "$line" | sed 's:/$::; /^$/d' | LC_ALL=C sort) || true
  cases=$((cases + 1))
  if [[ $actual != "$expected" ]]; then
    failures=$((failures + 1))
    printf 'FAIL: %s completion of "%s"\n  expected: %s\n  actual:   %s\n' \
      "$shell" "$line" "$(echo $expected)" "$(echo $actual)"
  fi
}

export HOME=$home
export DRELK_REPO=$repo

all_words=(apply add unlink remove status check diff adopt import-stow facts help --help -h --version -v)
if [[ $shell == fish ]]; then
  # fish lists options only once the word begins with a dash.
  check 'drelk ' apply add unlink remove status check diff adopt import-stow facts help
  check 'drelk apply ' Zeta git nvim shell
  check 'drelk diff ' Zeta git nvim shell
else
  check 'drelk ' "${all_words[@]}"
  check 'drelk apply ' --prune --dry-run --backup --prune-orphans --no-hooks --no-input Zeta git nvim shell
  check 'drelk diff ' --no-input Zeta git nvim shell
fi
check 'drelk st' status
check 'drelk c' check
check 'drelk f' facts
check 'drelk ad' add adopt
check 'drelk -' --help -h --version -v
check 'drelk --' --help --version
check 'drelk apply -' --prune --dry-run --backup --prune-orphans --no-hooks --no-input
check 'drelk apply --n' --no-hooks --no-input
check 'drelk apply --p' --prune --prune-orphans
check 'drelk apply --prune-' --prune-orphans
check 'drelk apply --b' --backup
check 'drelk check -' --porcelain --no-input
check 'drelk import-stow -' --dry-run --dotfiles --target --no-input
check 'drelk import-stow --d' --dry-run --dotfiles
check 'drelk import-stow ' dir
check 'drelk status '
check 'drelk status -' --no-input
check 'drelk help '

# Package names after apply, check and diff; paths where the word is one.
check 'drelk apply s' shell
check 'drelk check --porcelain g' git
check 'drelk diff nvim ' $([[ $shell == fish ]] || echo --no-input) Zeta git nvim shell
check 'drelk apply ./' ./a.txt ./dir

# Packages: directories only, hidden ones and links to directories left out.
check 'drelk unlink ' Zeta git nvim shell
check 'drelk remove s' shell
check 'drelk unlink --' --dry-run --keep --no-hooks --no-input
check 'drelk remove --n' --no-hooks --no-input
check 'drelk remove --k' --keep
check 'drelk remove --dry-run ' Zeta git nvim shell
check 'drelk unlink shell:' shell:.bashrc shell:.profile
check 'drelk remove shell:.b' shell:.bashrc
check 'drelk unlink git:' git:.config git:.gitconfig
check 'drelk unlink nope:'
check 'drelk unlink ./' ./a.txt ./dir

# File paths for add.
check 'drelk add ' a.txt dir
check 'drelk add d' dir
check 'drelk add dir/' dir/x
check 'drelk add --' --package --target --no-input
check 'drelk add a.txt --package s' shell
check 'drelk adopt ' a.txt dir
check 'drelk adopt -' --dry-run --no-input

# The repository's location: DRELK_REPO, with ~ for HOME, else ~/.dotfiles.
unset DRELK_REPO
check 'drelk unlink ' tmux
export DRELK_REPO=
check 'drelk unlink ' tmux
export DRELK_REPO='~/elsewhere'
check 'drelk unlink ' alacritty
export DRELK_REPO=$scratch/missing
check 'drelk unlink '

# bash hands its candidates over in the order given: packages in byte order.
if [[ $shell == bash ]]; then
  export DRELK_REPO=$repo
  order=$(cd "$cwd" && complete_bash 'drelk unlink ' | tr '\n' ' ')
  cases=$((cases + 1))
  if [[ $order != "Zeta git nvim shell " ]]; then
    failures=$((failures + 1))
    echo "FAIL: bash package order: $order"
  fi
fi

echo "$shell completion: $((cases - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]

#!/usr/bin/env bash
# Shows drelk's round trip on the example repository: apply, status, add and
# unlink, each with its output. Everything happens in a fresh temporary home
# directory holding a copy of examples/ as its repository; the real home
# directory is never looked at.
#
#   scripts/demo.sh PATH_TO_DRELK
set -euo pipefail

if [[ $# -ne 1 || ! -x $1 ]]; then
  echo "usage: scripts/demo.sh PATH_TO_DRELK" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(cd "$(mktemp -d)" && pwd -P)
trap 'rm -rf "$scratch"' EXIT

bindir=$(cd "$(dirname "$1")" && pwd)
if [[ $(basename "$1") != drelk ]]; then
  # The transcript says "drelk", so the binary must be found under that name.
  mkdir "$scratch/bin"
  ln -s "$bindir/$(basename "$1")" "$scratch/bin/drelk"
  bindir=$scratch/bin
fi
export HOME=$scratch/home
export PATH=$bindir:$PATH
unset DRELK_REPO
mkdir -p "$HOME"
cp -R "$src/examples" "$HOME/.dotfiles"
cd "$HOME"

if [[ -t 1 ]]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi
# Prints a command line the way a terminal shows it, then runs it.
run() {
  printf '$ %s\n' "$1"
  eval "$1"
}
# Runs a command whose questions are answered from ANSWERS, one per line; the
# answers are shown beside the command, since nothing echoes them.
answer() {
  local answers=$1 shown="" line
  shift
  while IFS= read -r line; do
    shown+="${shown:+, }${line:-(enter)}"
  done < <(printf '%s\n' "$answers")
  printf '$ %s    # answers: %s\n' "$1" "$shown"
  printf '%s\n' "$answers" | eval "$1" >"$scratch/out"
  cat "$scratch/out"
  # The last question leaves its line open, as nothing echoes the answer.
  [[ ! -s $scratch/out || $(tail -c 1 "$scratch/out") == "" ]] || echo
}
# Lists the links in the home directory, outside the repository.
links() {
  printf '$ # links in ~\n'
  find . -path ./.dotfiles -prune -o -type l -print | LC_ALL=C sort | while IFS= read -r link; do
    printf '~/%s -> %s\n' "${link#./}" "$(readlink "$link")"
  done
}

echo "Scratch home: $HOME (repository: ~/.dotfiles, a copy of examples/)"

step "The repository: one directory per package, each with config.lua and files/"
run 'find .dotfiles -type f | LC_ALL=C sort'

step "apply links every package; it prints nothing when all goes well"
run 'drelk apply'
links
echo "(nvim's README.md is ignored, and the powershell package is switched off here)"

step "apply again changes nothing"
run 'drelk apply'
run 'drelk status'

step "add adopts a file: ~/.tmux.conf becomes the new package tmux"
printf 'set -g mouse on\n' >.tmux.conf
answer $'n\ntmux\n' 'drelk add ~/.tmux.conf'
run 'cat ~/.dotfiles/tmux/config.lua'
run 'readlink ~/.tmux.conf'
run 'drelk status'

step "A file deleted from the repository leaves a stale link"
run 'rm ~/.dotfiles/nvim/files/lua/options.lua'
run 'drelk status'
answer 'p' 'drelk apply'
run 'drelk status'

step "unlink turns a package back into plain files and drops it from the repository"
run 'drelk unlink tmux --dry-run'
run 'drelk unlink tmux'
if [[ -f .tmux.conf && ! -L .tmux.conf ]]; then
  echo "~/.tmux.conf is a plain file again:"
fi
run 'cat ~/.tmux.conf'
run 'drelk status'

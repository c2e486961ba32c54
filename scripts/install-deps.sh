#!/usr/bin/env bash
# Installs what building (`install-deps.sh build`), building and checking
# (`install-deps.sh check`, the default), packaging (`install-deps.sh deb`),
# benchmarking (`install-deps.sh bench`) or the macOS cross build
# (`install-deps.sh macos`) drelk needs, only what is missing.
set -euo pipefail

need="${1:-check}"
case $need in
  build | check | deb | bench | macos) ;;
  *) echo "install-deps: unknown list '$need' (build, check, deb, bench or macos)" >&2; exit 2 ;;
esac

apt_build=(cmake make g++ pkg-config liblua5.1-0-dev libre2-dev)
# Tests, the man page lint and rendering, the completion tests (bash, zsh,
# fish), the README's move from GNU Stow, the clang/libc++ build, the fuzz
# smoke run and the case-folding file system of the tests (FUSE).
apt_check=(libgtest-dev clang libc++-dev libc++abi-dev libclang-rt-dev mandoc man-db groff-base zsh fish
  stow libfuse3-dev fuse3)
# `make deb`: the Debian package tools and its lint. dpkg-buildpackage
# wants build-essential itself, which the compiler alone does not bring.
apt_deb=(build-essential debhelper dpkg-dev fakeroot lintian)
# `make bench`: the timing, the peers drelk is timed against, peak memory.
apt_bench=(hyperfine bfs fd-find time python3 libbenchmark-dev)
# `make macos` (scripts/macos-cross.sh): npm brings zig (Debian's npm
# where no npm is there: a Node.js of another source brings its own);
# apt-get source brings Lua, RE2 and GoogleTest, whose Unicode tables RE2's
# scripts make.
apt_macos=(ca-certificates xz-utils python3 perl unicode-data)
command -v npm >/dev/null || apt_macos+=(npm)
# Homebrew's formulae: pkgconf is its pkg-config, luajit has the Lua 5.1
# API (and luajit.pc), re2 brings abseil, and each describes itself to
# pkg-config or CMake below Homebrew's prefix, /opt/homebrew or /usr/local.
brew_build=(cmake pkgconf luajit re2)
# macOS brings clang, libc++, mandoc and zsh; the tests' scripts run with
# Homebrew's bash, the system's being 3.2.
brew_check=(googletest bash fish stow)
brew_bench=(hyperfine bfs fd google-benchmark)

if command -v dpkg-query >/dev/null && command -v apt-get >/dev/null; then
  wanted=("${apt_build[@]}")
  case "$need" in
    build) ;;
    deb) wanted+=("${apt_deb[@]}") ;;
    bench) wanted+=("${apt_bench[@]}") ;;
    macos) wanted+=("${apt_macos[@]}") ;;
    *) wanted+=("${apt_check[@]}") ;;
  esac
  missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
elif command -v brew >/dev/null; then
  [ "$need" != deb ] || { echo "install-deps: a Debian package is built on Debian or Ubuntu" >&2; exit 1; }
  [ "$need" != macos ] || { echo "install-deps: the macOS cross build runs on Linux; a Mac builds natively" >&2; exit 1; }
  wanted=("${brew_build[@]}")
  case "$need" in
    build) ;;
    bench) wanted+=("${brew_bench[@]}") ;;
    *) wanted+=("${brew_check[@]}") ;;
  esac
  for p in "${wanted[@]}"; do
    # An older Homebrew's pkg-config formula, or any other, serves as well.
    [ "$p" != pkgconf ] || ! command -v pkg-config >/dev/null || continue
    brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
  done
else
  echo "install-deps: no apt-get or brew here; install cmake, a C++17 compiler, pkg-config," \
    "Lua 5.1 (or LuaJIT) and RE2 by hand (and GoogleTest for the tests)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Installs what building and testing drelk needs, only when something is missing.
set -euo pipefail

have_all() {
  command -v cmake >/dev/null && command -v c++ >/dev/null && command -v pkg-config >/dev/null &&
    { pkg-config --exists lua5.1 || pkg-config --exists luajit; } &&
    pkg-config --exists re2 &&
    { [ -d /usr/include/gtest ] || [ -d /usr/local/include/gtest ] || [ -d /opt/homebrew/include/gtest ]; }
}

if have_all; then
  exit 0
fi

if command -v apt-get >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends \
    cmake make g++ pkg-config liblua5.1-0-dev libre2-dev libgtest-dev
elif command -v brew >/dev/null; then
  brew install cmake pkg-config luajit re2 googletest
else
  echo "install-deps: no apt-get or brew; install cmake, a C++17 compiler, pkg-config, Lua 5.1, RE2 and GoogleTest by hand" >&2
  exit 1
fi

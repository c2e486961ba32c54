#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, checks the tree and what was put
# there, then uninstalls it from the manifest and checks nothing is left.
# Then the steps of `make install` and `make uninstall` themselves: a root
# install followed by a user's, an uninstall that cannot remove everything,
# and the directories an install created.
#
#   install_test.sh BUILD_DIR INSTALL_SCRIPT VERSION [CMAKE]
set -euo pipefail

build=$1
install_script=$2
version=$3
cmake=${4:-cmake}
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
# Drops the overstrike that marks bold and underlined text.
plain() { sed $'s/.\b//g'; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The files below DESTDIR, relative to it, in byte order.
installed_files() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# The test installs its own component so that its manifest is
# install_manifest_drelk.txt, leaving the one of a real installation alone.
install_into() { # DESTDIR PREFIX
  DESTDIR=$1 "$cmake" --install "$build" --component drelk --prefix "$2" >"$scratch/install.log"
}

dest=$scratch/dest
install_into "$dest" /usr/local
expected='usr/local/bin/drelk
usr/local/share/bash-completion/completions/drelk
usr/local/share/fish/vendor_completions.d/drelk.fish
usr/local/share/man/man1/drelk.1
usr/local/share/zsh/site-functions/_drelk'
actual=$(installed_files "$dest")
[[ $actual == "$expected" ]] || fail "installed tree:
$actual
expected:
$expected"

bin=$dest/usr/local/bin/drelk
[[ -x $bin ]] || fail "the installed binary is not executable"
[[ $("$bin" --version) == "drelk $version" ]] || fail "installed drelk --version says: $("$bin" --version)"

cmp -s "$src/completions/drelk.bash" "$dest/usr/local/share/bash-completion/completions/drelk" ||
  fail "bash completion differs from completions/drelk.bash"
cmp -s "$src/completions/_drelk" "$dest/usr/local/share/zsh/site-functions/_drelk" ||
  fail "zsh completion differs from completions/_drelk"
cmp -s "$src/completions/drelk.fish" "$dest/usr/local/share/fish/vendor_completions.d/drelk.fish" ||
  fail "fish completion differs from completions/drelk.fish"

# The installed page renders through man(1) with every section of its source.
page=$dest/usr/local/share/man/man1/drelk.1
grep -q "drelk $version" "$page" || fail "the installed page does not carry version $version"
if command -v man >/dev/null 2>&1 && MANPAGER=cat man -l "$page" >/dev/null 2>&1; then
  MANWIDTH=80 MANPAGER=cat man -l "$page" 2>/dev/null | plain >"$scratch/page.txt"
  while IFS= read -r section; do
    grep -qx "$section" "$scratch/page.txt" || fail "man -l does not render section $section"
  done < <(sed -n 's/^\.Sh //p' "$page")
else
  echo "note: man -l is not available here; the rendering is left to the manual page test"
fi

# The manifest lists exactly what was installed (without DESTDIR), and
# uninstalling from it removes exactly that.
manifest=$build/install_manifest_drelk.txt
listed=$(sed 's|^/||' "$manifest" | LC_ALL=C sort)
[[ $listed == "$expected" ]] || fail "install manifest lists:
$listed"
touch "$dest/usr/local/bin/not-ours"
DESTDIR=$dest "$cmake" -DACTION=uninstall -DMANIFEST="$manifest" -P "$install_script" >"$scratch/uninstall.log"
left=$(installed_files "$dest")
[[ $left == "usr/local/bin/not-ours" ]] || fail "after uninstall these files are left: $left"

# PREFIX moves the whole tree.
install_into "$scratch/other" /opt/drelk
[[ $(installed_files "$scratch/other" | sed 's|^opt/drelk/||') == "$(sed 's|^usr/local/||' <<<"$expected")" ]] ||
  fail "with prefix /opt/drelk: $(installed_files "$scratch/other")"

# ---- make install and make uninstall ----

# A product-only configuration of a copy of the sources, holding the binary
# under test, in a directory an unprivileged user can reach: the checkout
# itself may lie below one that user cannot search.
world=$scratch/world
mkdir -p "$world/tree"
chmod 755 "$scratch" "$world"
cp -R "$src/CMakeLists.txt" "$src/cmake" "$src/src" "$src/doc" "$src/completions" "$world/tree/"
"$cmake" -S "$world/tree" -B "$world/tree/build" -DDRELK_TESTS=OFF >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "the copy of the sources does not configure"; }
cp "$build/drelk" "$world/tree/build/drelk"
tree_script=$world/tree/cmake/install.cmake
tree_build=$world/tree/build

make_install() { # DESTDIR PREFIX (as the current user)
  DESTDIR=$1 "$cmake" -DACTION=install -DBUILD="$tree_build" -DPREFIX="$2" -P "$tree_script"
}
make_uninstall() { # DESTDIR PREFIX
  DESTDIR=$1 "$cmake" -DACTION=uninstall -DBUILD="$tree_build" -DPREFIX="$2" -P "$tree_script"
}
# Runs a command as the user that permissions apply to: nobody for root.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME="$world/home" "$@"
  else
    "$@"
  fi
}
relative_tree() { sed "s|^$1/||" <<<"$(installed_files "$1")"; }

# An install creates what is missing and no more; the uninstall removes the
# files and then the directories that install created, once empty.
mkdir -p "$world/pre/usr/local/bin" "$world/pre/usr/local/share/man"
touch "$world/pre/usr/local/bin/other-tool"
make_install "$world/pre" /usr/local >"$scratch/mi.log" 2>&1 || { cat "$scratch/mi.log"; fail "make install"; }
[[ ! -e $tree_build/install_manifest.txt ]] ||
  fail "install leaves CMake's install_manifest.txt, which blocks another user's install"
make_uninstall "$world/pre" /usr/local >"$scratch/mu.log" 2>&1 || { cat "$scratch/mu.log"; fail "make uninstall"; }
left=$(cd "$world/pre" && find . | LC_ALL=C sort)
[[ $left == $'.\n./usr\n./usr/local\n./usr/local/bin\n./usr/local/bin/other-tool\n./usr/local/share\n./usr/local/share/man' ]] ||
  fail "after install and uninstall, the tree that was there before should be left; it is:
$left"
[[ ! -e $tree_build/install_manifest_${world//\//_}_pre_usr_local.txt ]] ||
  fail "a complete uninstall keeps its manifest"

if [[ $(id -u) -eq 0 ]]; then
  # sudo make install, then a user's make install PREFIX=~/.local.
  mkdir -p "$world/home"
  chown -R 65534:65534 "$world/tree" "$world/home"
  make_install "$world/sys" /usr/local >"$scratch/root.log" 2>&1 || { cat "$scratch/root.log"; fail "root's install"; }
  as_user bash -c "$(declare -f make_install); tree_build='$tree_build' tree_script='$tree_script' cmake='$cmake' \
    make_install '' '$world/home/.local'" >"$scratch/user.log" 2>&1 ||
    { cat "$scratch/user.log"; fail "a user's install after root's"; }
  [[ $(relative_tree "$world/home/.local") == "$(sed 's|^usr/local/||' <<<"$expected")" ]] ||
    fail "the user's install holds: $(installed_files "$world/home/.local")"

  # The user cannot remove root's files: each is named and the uninstall fails.
  if as_user bash -c "$(declare -f make_uninstall); tree_build='$tree_build' tree_script='$tree_script' cmake='$cmake' \
    make_uninstall '$world/sys' /usr/local" >"$scratch/denied.log" 2>&1; then
    fail "an uninstall that removed nothing exits 0"
  fi
  while IFS= read -r rel; do
    grep -qxF "Could not remove: $world/sys/$rel" "$scratch/denied.log" || fail "the failed uninstall does not name $rel"
    [[ -e $world/sys/$rel ]] || fail "$rel is gone although the uninstall could not remove it"
  done <<<"$expected"

  as_user bash -c "$(declare -f make_uninstall); tree_build='$tree_build' tree_script='$tree_script' cmake='$cmake' \
    make_uninstall '' '$world/home/.local'" >"$scratch/user-un.log" 2>&1 ||
    { cat "$scratch/user-un.log"; fail "the user's uninstall"; }
  [[ ! -e $world/home/.local ]] || fail "the user's uninstall leaves: $(cd "$world/home" && find .local)"
  make_uninstall "$world/sys" /usr/local >"$scratch/root-un.log" 2>&1 ||
    { cat "$scratch/root-un.log"; fail "root's uninstall after the user's failed one"; }
  [[ -z $(ls -A "$world/sys") ]] || fail "root's uninstall leaves: $(cd "$world/sys" && find .)"
else
  # Without root, a directory the user may not change stands for root's.
  make_install "$world/ro" /usr/local >"$scratch/ro.log" 2>&1 || { cat "$scratch/ro.log"; fail "install"; }
  chmod a-w "$world/ro/usr/local/bin"
  if make_uninstall "$world/ro" /usr/local >"$scratch/denied.log" 2>&1; then
    fail "an uninstall that could not remove bin/drelk exits 0"
  fi
  grep -qxF "Could not remove: $world/ro/usr/local/bin/drelk" "$scratch/denied.log" ||
    fail "the failed uninstall does not name bin/drelk"
  chmod u+w "$world/ro/usr/local/bin"
fi

if [[ $failures -eq 0 ]]; then
  echo "install: 1 passed, 0 failed"
else
  echo "install: 0 passed, 1 failed"
  exit 1
fi

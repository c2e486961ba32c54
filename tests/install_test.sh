#!/usr/bin/env bash
# Checks `make install` and `make uninstall`, the steps of cmake/install.cmake
# run as a script, on a copy of the sources configured around the built
# binary: the tree an install puts below a PREFIX and DESTDIR, the manifest it
# leaves in the build directory, one for each PREFIX below each DESTDIR, and
# the uninstall that reads it; then a root install beside a user's, and an
# uninstall that cannot remove everything.
#
#   install_test.sh BUILD_DIR VERSION [CMAKE]
set -euo pipefail

build=$1
version=$2
cmake=${3:-cmake}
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

# The files below a directory, relative to it, in byte order; and everything
# there, directories included.
installed_files() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}
entries() {
  (cd "$1" && find . | LC_ALL=C sort)
}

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
# The manifest of a DESTDIR and PREFIX: in each path "%", "+" and "_" are
# written %25, %2B and %5F and "/" reads "_"; "+" joins DESTDIR to PREFIX.
manifest_of() { # DESTDIR PREFIX
  local key part
  for part in "$1" "$2"; do
    [[ -n $part ]] || continue
    part=${part//%/%25}
    part=${part//+/%2B}
    part=${part//_/%5F}
    key+=${key:++}${part//\//_}
  done
  echo "$tree_build/install_manifest$key.txt"
}

# ---- what an install puts where ----

dest=$world/dest
make_install "$dest" /usr/local >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "install"; }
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
# Stripped: stripping it once more changes nothing.
cp "$bin" "$scratch/restripped"
strip "$scratch/restripped"
cmp -s "$bin" "$scratch/restripped" || fail "the installed binary is not stripped"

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

# The manifest lists exactly the files installed (without DESTDIR), then the
# directories the install created, each with a trailing "/".
manifest=$(manifest_of "$dest" /usr/local)
[[ ! -e $tree_build/install_manifest.txt ]] ||
  fail "install leaves CMake's install_manifest.txt, which blocks another user's install"
listed=$(LC_ALL=C sort "$manifest" 2>&1) || true
created=$(cd "$dest" && find . -type d ! -name . | sed 's|^\.||; s|$|/|')
expected_listing=$( (sed 's|^|/|' <<<"$expected"; echo "$created") | LC_ALL=C sort)
[[ $listed == "$expected_listing" ]] || fail "the manifest $manifest lists:
$listed
expected:
$expected_listing"

# Uninstalling removes exactly that, and the directories once empty; then
# there is nothing left to do, which a second uninstall says, succeeding.
touch "$dest/usr/local/bin/not-ours"
make_uninstall "$dest" /usr/local >"$scratch/uninstall.log" 2>&1 || { cat "$scratch/uninstall.log"; fail "uninstall"; }
left=$(entries "$dest")
[[ $left == $'.\n./usr\n./usr/local\n./usr/local/bin\n./usr/local/bin/not-ours' ]] ||
  fail "after uninstall this is left: $left"
[[ ! -e $manifest ]] || fail "a complete uninstall keeps its manifest"
status=0
out=$(make_uninstall "$dest" /usr/local 2>&1) || status=$?
[[ $status -eq 0 && $out == "-- Nothing installed below $dest/usr/local from this build: no $manifest (uninstall takes the PREFIX and DESTDIR of the install)" ]] ||
  fail "a second uninstall exits $status saying:
$out"

# PREFIX moves the whole tree.
make_install "$world/other" /opt/drelk >"$scratch/other.log" 2>&1 || { cat "$scratch/other.log"; fail "install below /opt/drelk"; }
[[ $(installed_files "$world/other" | sed 's|^opt/drelk/||') == "$(sed 's|^usr/local/||' <<<"$expected")" ]] ||
  fail "with prefix /opt/drelk: $(installed_files "$world/other")"
make_uninstall "$world/other" /opt/drelk >"$scratch/other-un.log" 2>&1 || { cat "$scratch/other-un.log"; fail "uninstall below /opt/drelk"; }
[[ -z $(ls -A "$world/other") ]] || fail "the uninstall below /opt/drelk leaves: $(entries "$world/other")"

# An install creates what is missing and no more; the uninstall removes the
# files and then the directories that install created, once empty.
mkdir -p "$world/pre/usr/local/bin" "$world/pre/usr/local/share/man"
touch "$world/pre/usr/local/bin/other-tool"
make_install "$world/pre" /usr/local >"$scratch/mi.log" 2>&1 || { cat "$scratch/mi.log"; fail "make install"; }
make_uninstall "$world/pre" /usr/local >"$scratch/mu.log" 2>&1 || { cat "$scratch/mu.log"; fail "make uninstall"; }
left=$(entries "$world/pre")
[[ $left == $'.\n./usr\n./usr/local\n./usr/local/bin\n./usr/local/bin/other-tool\n./usr/local/share\n./usr/local/share/man' ]] ||
  fail "after install and uninstall, the tree that was there before should be left; it is:
$left"

# ---- one manifest for each PREFIX below each DESTDIR ----

# DESTDIR|PREFIX pairs whose paths differ only where "/", "_", "+" or "%"
# stand: each install keeps a manifest of its own, and uninstalling one leaves
# the files of every other.
names=$world/names
pairs=("|$names/a/b_c" "|$names/a_b/c" "$names/d|/e" "|$names/d+/e" "|$names/f/%5F" "|$names/f/_")
for pair in "${pairs[@]}"; do
  make_install "${pair%%|*}" "${pair#*|}" >"$scratch/pair.log" 2>&1 || { cat "$scratch/pair.log"; fail "install $pair"; }
done
for pair in "${pairs[@]}"; do
  [[ -f $(manifest_of "${pair%%|*}" "${pair#*|}") ]] || fail "install $pair leaves no $(manifest_of "${pair%%|*}" "${pair#*|}")"
done
count=$(find "$tree_build" -maxdepth 1 -name 'install_manifest*' | wc -l)
[[ $count -eq ${#pairs[@]} ]] || fail "${#pairs[@]} installs leave $count manifests"
for ((i = 0; i < ${#pairs[@]}; i++)); do
  pair=${pairs[i]}
  make_uninstall "${pair%%|*}" "${pair#*|}" >"$scratch/pair.log" 2>&1 || { cat "$scratch/pair.log"; fail "uninstall $pair"; }
  for later in "${pairs[@]:i+1}"; do
    [[ -x ${later%%|*}${later#*|}/bin/drelk ]] || fail "uninstall $pair removed the files of $later"
  done
done
[[ -z $(find "$names" ! -type d) ]] || fail "the uninstalls leave: $(find "$names" ! -type d)"

# A relative DESTDIR is taken from the current directory: it has the
# manifest of that absolute path.
(cd "$world" && make_install staged /usr/local) >"$scratch/rel.log" 2>&1 || { cat "$scratch/rel.log"; fail "install below a relative DESTDIR"; }
[[ -f $(manifest_of "$world/staged" /usr/local) ]] ||
  fail "a relative DESTDIR leaves $(cd "$tree_build" && ls install_manifest*), not $(manifest_of "$world/staged" /usr/local)"
make_uninstall "$world/staged" /usr/local >"$scratch/rel-un.log" 2>&1 || { cat "$scratch/rel-un.log"; fail "uninstall below the absolute DESTDIR"; }
[[ -z $(ls -A "$world/staged") ]] || fail "the uninstall below the absolute DESTDIR leaves: $(entries "$world/staged")"

# ---- root and a user ----

# Runs a command as the user that permissions apply to: nobody for root.
as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME="$world/home" "$@"
  else
    "$@"
  fi
}
# Runs make_install or make_uninstall as that user.
user_make() { # FUNCTION DESTDIR PREFIX
  as_user bash -c "$(declare -f manifest_of make_install make_uninstall)
    tree_build='$tree_build' tree_script='$tree_script' cmake='$cmake'; $1 '$2' '$3'"
}
relative_tree() { sed "s|^$1/||" <<<"$(installed_files "$1")"; }

if [[ $(id -u) -eq 0 ]]; then
  # sudo make install, then a user's make install PREFIX=~/.local.
  mkdir -p "$world/home"
  chown -R 65534:65534 "$world/tree" "$world/home"
  make_install "$world/sys" /usr/local >"$scratch/root.log" 2>&1 || { cat "$scratch/root.log"; fail "root's install"; }
  user_make make_install '' "$world/home/.local" >"$scratch/user.log" 2>&1 ||
    { cat "$scratch/user.log"; fail "a user's install after root's"; }
  [[ $(relative_tree "$world/home/.local") == "$(sed 's|^usr/local/||' <<<"$expected")" ]] ||
    fail "the user's install holds: $(installed_files "$world/home/.local")"

  # The user cannot remove root's files: each is named and the uninstall
  # fails, keeping the manifest.
  if user_make make_uninstall "$world/sys" /usr/local >"$scratch/denied.log" 2>&1; then
    fail "an uninstall that removed nothing exits 0"
  fi
  while IFS= read -r rel; do
    grep -qxF "Could not remove: $world/sys/$rel" "$scratch/denied.log" || fail "the failed uninstall does not name $rel"
    [[ -e $world/sys/$rel ]] || fail "$rel is gone although the uninstall could not remove it"
  done <<<"$expected"
  [[ -f $(manifest_of "$world/sys" /usr/local) ]] || fail "the failed uninstall removed its manifest"

  user_make make_uninstall '' "$world/home/.local" >"$scratch/user-un.log" 2>&1 ||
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
  [[ -f $(manifest_of "$world/ro" /usr/local) ]] || fail "the failed uninstall removed its manifest"
  chmod u+w "$world/ro/usr/local/bin"
fi

if [[ $failures -eq 0 ]]; then
  echo "install: 1 passed, 0 failed"
else
  echo "install: 0 passed, 1 failed"
  exit 1
fi

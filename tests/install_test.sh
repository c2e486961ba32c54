#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, checks the tree and what was put
# there, then uninstalls it from the manifest and checks nothing is left.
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
DESTDIR=$dest "$cmake" -DMANIFEST="$manifest" -P "$install_script" >"$scratch/uninstall.log"
left=$(installed_files "$dest")
[[ $left == "usr/local/bin/not-ours" ]] || fail "after uninstall these files are left: $left"

# PREFIX moves the whole tree.
install_into "$scratch/other" /opt/drelk
[[ $(installed_files "$scratch/other" | sed 's|^opt/drelk/||') == "$(sed 's|^usr/local/||' <<<"$expected")" ]] ||
  fail "with prefix /opt/drelk: $(installed_files "$scratch/other")"

if [[ $failures -eq 0 ]]; then
  echo "install: 1 passed, 0 failed"
else
  echo "install: 0 passed, 1 failed"
  exit 1
fi

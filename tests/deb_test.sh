#!/usr/bin/env bash
# Checks a built Debian package: its metadata, its file list, and the
# program unpacked into a scratch root.
#
#   deb_test.sh DEB
set -euo pipefail

deb=$1
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
cmake_version=$(sed -n 's/^project(drelk VERSION \([^ ]*\) .*/\1/p' "$src/CMakeLists.txt")
[[ $version == "$cmake_version" ]] ||
  fail "debian/changelog is at version $version, the project at $cmake_version"
[[ $(basename "$deb") == "drelk_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "the package file is named $(basename "$deb")"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == drelk ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
for lib in liblua5.1-0 libre2; do
  grep -q "$lib" <<<"$(field Depends)" || fail "Depends does not name $lib: $(field Depends)"
done

# Every file the package holds, each in its standard place.
dpkg-deb --extract "$deb" "$scratch/root"
files=$(cd "$scratch/root" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
examples=$(cd "$src/examples" && find . ! -type d | sed 's|^\./|usr/share/doc/drelk/examples/|' | LC_ALL=C sort)
expected=$(LC_ALL=C sort <<EOF_LIST
usr/bin/drelk
usr/share/man/man1/drelk.1.gz
usr/share/bash-completion/completions/drelk
usr/share/zsh/vendor-completions/_drelk
usr/share/fish/vendor_completions.d/drelk.fish
usr/share/doc/drelk/copyright
usr/share/doc/drelk/changelog.gz
usr/share/doc/drelk/README.md.gz
$examples
EOF_LIST
)
[[ $files == "$expected" ]] || fail "the package holds:
$files
expected:
$expected"
while IFS= read -r rel; do
  cmp -s "$src/examples/$rel" "$scratch/root/usr/share/doc/drelk/examples/$rel" ||
    fail "examples/$rel differs from the packaged copy"
done < <(cd "$src/examples" && find . ! -type d | sed 's|^\./||')
cmp -s "$src/completions/_drelk" "$scratch/root/usr/share/zsh/vendor-completions/_drelk" ||
  fail "the zsh completion differs from completions/_drelk"

# The licence: the copyright file, machine-readable, gives everything
# LICENSE's copyright and terms (the MIT licence, which Debian names Expat).
doc=$scratch/root/usr/share/doc/drelk
cmp -s "$src/debian/copyright" "$doc/copyright" || fail "the packaged copyright differs from debian/copyright"
[[ $(head -n 1 "$src/debian/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "debian/copyright is not in the machine-readable format"
holder=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE" 2>/dev/null || true)
[[ $holder == *"the drelk authors" ]] || fail "LICENSE names no copyright of the drelk authors: '$holder'"
grep -qx "Copyright: $holder" "$src/debian/copyright" || fail "debian/copyright does not give the copyright '$holder'"
grep -qx "License: Expat" "$src/debian/copyright" || fail "debian/copyright does not give the MIT (Expat) licence"
# The text of the License field, its lines unindented and "." blank.
terms=$(awk '/^License: Expat$/ { on = 1; next } on && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next } { on = 0 }' \
  "$src/debian/copyright")
licence=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" 2>/dev/null || true)
[[ -n $licence && $terms == "$licence" ]] || fail "debian/copyright's Expat terms differ from LICENSE's:
$(diff <(echo "$licence") <(echo "$terms") || true)"

# This README is the package's documentation.
zcat "$doc/README.md.gz" 2>/dev/null | cmp -s "$src/README.md" - || fail "the packaged README.md.gz is not README.md"

# The program runs from the scratch root, and its page carries the version.
out=$("$scratch/root/usr/bin/drelk" --version) || fail "drelk --version from the package failed"
[[ $out == "drelk $version" ]] || fail "drelk --version from the package says: $out"
zcat "$scratch/root/usr/share/man/man1/drelk.1.gz" | grep -q "drelk $version" ||
  fail "the packaged manual page does not carry version $version"

if [[ $failures -eq 0 ]]; then
  echo "deb: 1 passed, 0 failed"
else
  echo "deb: 0 passed, 1 failed"
  exit 1
fi

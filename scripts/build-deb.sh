#!/usr/bin/env bash
# Builds the source package (drelk_VERSION.dsc with its .tar.xz) and the
# Debian package drelk_VERSION_ARCH.deb from debian/ with dpkg-buildpackage,
# lints both through their .changes file and checks what the package
# installs.
#
#   build-deb.sh OUT_DIR
#
# dpkg-buildpackage writes its results beside the source tree, so it works
# on a copy of the sources (as they are, build directories left out) in
# OUT_DIR, and the packages end up in OUT_DIR too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$out/drelk_${version}_${arch}.deb
changes=$out/drelk_${version}_${arch}.changes

work=$out/drelk-$version
rm -rf "$work" "$out"/drelk_"$version"* "$out"/drelk-dbgsym_"$version"*
mkdir -p "$work"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work" -xf -
(cd "$work" && dpkg-buildpackage -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; echo "deb: dpkg-buildpackage failed; the log is $out/build.log" >&2; exit 1; }
rm -rf "$work"

# The source package and the binary ones; errors fail the build, warnings
# and notes are shown.
lintian --fail-on error "$changes"
bash "$root/tests/deb_test.sh" "$deb"
echo "deb: $deb"

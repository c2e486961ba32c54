#!/bin/sh
# Lints the configured manual page and checks what it must carry.
#
#   man_test.sh PAGE VERSION
#
# Exits 77 (shown by ctest as skipped) when neither mandoc nor groff is there.
set -eu

page=$1
version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
# Drops the overstrike that marks bold and underlined text.
bs=$(printf '\b')
plain() { sed "s/.$bs//g"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if command -v mandoc >/dev/null 2>&1; then
  # Whether a referenced page is installed, and the state of the manual
  # database, say something of this machine, not of the page.
  mandoc -Tlint "$page" >"$scratch/lint" 2>&1 || true
  grep -v -e 'referenced manual not found' -e 'mandoc\.db' "$scratch/lint" >"$scratch/lint.page" || true
  if [ -s "$scratch/lint.page" ]; then
    fail "mandoc -Tlint reports:"
    cat "$scratch/lint.page"
  fi
  mandoc -Tascii "$page" | plain >"$scratch/text"
elif command -v groff >/dev/null 2>&1; then
  if ! groff -ww -z -mandoc "$page" >"$scratch/lint" 2>&1 || [ -s "$scratch/lint" ]; then
    fail "groff -ww reports:"
    cat "$scratch/lint"
  fi
  groff -Tascii -mandoc "$page" 2>/dev/null | plain >"$scratch/text"
else
  echo "SKIP: neither mandoc nor groff is installed, so the manual page is not linted"
  exit 77
fi

if grep -q '@[A-Z_]*@' "$page"; then
  fail "the page still holds a placeholder: $(grep -o '@[A-Z_]*@' "$page" | head -1)"
fi

# Every section heading of the source shows in the rendering, and so do the
# sections a reader looks for.
sections=$(sed -n 's/^\.Sh //p' "$page")
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  printf '%s\n' "$sections" | grep -qx "$section" || fail "no section $section"
done
printf '%s\n' "$sections" | while IFS= read -r section; do
  grep -qx "$section" "$scratch/text" || echo "$section"
done >"$scratch/missing"
if [ -s "$scratch/missing" ]; then
  fail "sections not rendered: $(tr '\n' ',' <"$scratch/missing")"
fi

# The page describes every command and flag, and the version it documents.
for word in "drelk apply" "drelk status" "drelk add" "drelk unlink" "drelk remove" \
  "drelk check" "drelk facts" "drelk diff" "drelk adopt" "--no-input" "--package" "--target" "DRELK_NO_INPUT" "--prune" "--dry-run" "--backup" "--keep" "--porcelain" "--no-hooks" \
  "--help" "--version" "DRELK_REPO" "DRELK_HOST" "HOME" "after_apply" "before_unlink" "drelk $version"; do
  grep -qF -- "$word" "$scratch/text" || fail "the rendered page never mentions \"$word\""
done

if [ "$failures" -eq 0 ]; then
  echo "manual page: 1 passed, 0 failed"
else
  echo "manual page: 0 passed, 1 failed"
fi
[ "$failures" -eq 0 ]

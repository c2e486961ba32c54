#!/usr/bin/env bash
# Fails on the forms that break on macOS, whose /bin/bash is 3.2, whose
# userland is BSD's and whose /usr/bin/make is GNU make 3.81: in the shell
# scripts (scripts/, tests/, bench/, fuzz/, .ci/), in the Makefile's recipes,
# and in the Makefile's own syntax.
#
#   portable-shell-check.sh [FILE...]
#
# Without FILEs it checks the tree it lies in. A FILE named Makefile (or
# *.mk) is read as a Makefile, any other as a shell script. Comment lines
# are not read, nor the lines between a comment "portable-shell-check: off"
# and one "portable-shell-check: on" (another language's code: say which).
# Each form found is one line "FILE:LINE: what: the line".
set -euo pipefail

# portable-shell-check: off (the forms themselves)

# Each form: an extended regular expression, a tab, what it is.
shell_forms=$(
  cat <<'EOF'
(^|[;&|[:space:]])(declare|local|typeset|readonly)[[:space:]]+-[a-zA-Z]*A	an associative array (bash 4)
(^|[;&|[:space:]])(declare|local|typeset)[[:space:]]+-[a-zA-Z]*n[a-zA-Z]*[[:space:]]	a name reference (bash 4.3)
(^|[;&|[:space:]])(declare|local|typeset)[[:space:]]+-[a-zA-Z]*g	declare -g (bash 4.2)
\$\{[A-Za-z_][A-Za-z0-9_]*\[-[0-9]	a negative subscript ${a[-1]} (bash 4.3)
\[\[[[:space:]]+-v[[:space:]]	[[ -v NAME ]] (bash 4.2)
(^|[[:space:]])[0-9]*\{[A-Za-z_][A-Za-z0-9_]*\}[<>]	a {fd}> redirection (bash 4.1)
(^|[;&|[:space:](`])(mapfile|readarray)([[:space:]]|$)	mapfile or readarray (bash 4)
\$\{[#!]?[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?(,|\^)	a case change ${x,,} or ${x^^} (bash 4)
\$\{[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?@[QEPAaUuLK]\}	a ${x@Q} transformation (bash 4.4)
\|&	|& (bash 4)
&>>	&>> (bash 4)
;;&|;&[[:space:]]*$	a case fall-through ;& or ;;& (bash 4)
shopt[[:space:]]+-s[[:space:]]+(globstar|lastpipe)	shopt globstar or lastpipe (bash 4)
(^|[;&|[:space:]])wait[[:space:]]+-n	wait -n (bash 4.3)
EPOCHREALTIME|EPOCHSECONDS	EPOCHREALTIME or EPOCHSECONDS (bash 5)
(^|[;&|[:space:](`])stat[[:space:]]+(-[A-Za-z]+[[:space:]]+)*(-c|--format|--printf)	stat -c (GNU; BSD's is stat -f)
(^|[;&|[:space:](`])readlink[[:space:]]+(-[A-Za-z]*[efm]|--canonicalize)	readlink -f (GNU)
(^|[;&|[:space:](`])find[[:space:]].*-f?printf	find -printf (GNU)
(^|[;&|[:space:](`])date[[:space:]].*%[0-9]*N	date +%N (GNU)
(^|[;&|[:space:](`])sed[[:space:]](.*[[:space:]])?(-[A-Za-z]*i|--in-place)([[:space:]]|$)	sed -i without a suffix (GNU and BSD differ; -i.bak suits both)
(^|[;&|[:space:](`])grep[[:space:]]+(-[A-Za-z]+[[:space:]]+)*-[A-Za-z]*P	grep -P (GNU)
(^|[;&|[:space:](`])xargs[[:space:]]+(-[A-Za-z]+[[:space:]]+)*-[A-Za-z]*r	xargs -r (GNU)
EOF
)
# GNU make's syntax after 3.81, in the lines that are no recipe.
make_forms=$(
  cat <<'EOF'
^[[:space:]]*\.ONESHELL	.ONESHELL (make 3.82)
^[[:space:]]*\.RECIPEPREFIX	.RECIPEPREFIX (make 3.82)
^[[:space:]]*\.SHELLFLAGS	.SHELLFLAGS (make 3.82)
^[[:space:]]*\.EXTRA_PREREQS	.EXTRA_PREREQS (make 4.3)
^[[:space:]]*(override[[:space:]]+)?undefine[[:space:]]	undefine (make 3.82)
^[[:space:]]*private[[:space:]]	private (make 3.82)
^[[:space:]]*-?load[[:space:]]	load (make 4.0)
\$[({](file|let|intcmp|guile)[[:space:]]	$(file ...), $(let ...), $(intcmp ...) or $(guile ...) (make 4)
:::?=	a ::= or :::= assignment (make 4)
^[^=]*[^[:space:]=!][[:space:]]*!=	a != assignment (make 4)
^[^=]*&:	a grouped target &: (make 4.3)
^[[:space:]]*define[[:space:]]+[^[:space:]]+[[:space:]]+[:+?!]?=	define with an assignment (make 3.82)
EOF
)
# portable-shell-check: on

found=0
# check FILE FORMS LINES: LINES is "all" or "recipes" (a Makefile's
# lines that start with a tab) or "make" (its other lines).
check() {
  local file=$1 forms=$2 lines=$3 re what
  while IFS='	' read -r re what; do
    # Through the environment, which awk takes as it is, backslashes too.
    RE=$re WHAT=$what LINES=$lines awk '
      { text = $0 }
      /^[[:space:]]*#[[:space:]]*portable-shell-check:[[:space:]]*off/ { off = 1 }
      /^[[:space:]]*#[[:space:]]*portable-shell-check:[[:space:]]*on/ { off = 0 }
      off { next }
      ENVIRON["LINES"] == "recipes" && !/^\t/ { next }
      ENVIRON["LINES"] == "make" && /^\t/ { next }
      ENVIRON["LINES"] == "recipes" { sub(/^\t[@+-]*/, "", text) }
      text ~ /^[[:space:]]*#/ { next }
      text ~ ENVIRON["RE"] { print FILENAME ":" FNR ": " ENVIRON["WHAT"] ": " text; hit = 1 }
      END { exit hit ? 3 : 0 }
    ' "$file" || {
      [ $? -eq 3 ] || exit 2
      found=1
    }
  done <<EOF
$forms
EOF
}

if [ $# -eq 0 ]; then
  cd "$(dirname "$0")/.."
  set -- Makefile .ci/run scripts/*.sh tests/*.sh bench/*.sh fuzz/*.sh
fi
for file in "$@"; do
  case ${file##*/} in
    Makefile | *.mk)
      check "$file" "$make_forms" make
      check "$file" "$shell_forms" recipes
      ;;
    *) check "$file" "$shell_forms" all ;;
  esac
done
[ "$found" -eq 0 ] || {
  echo "portable-shell-check: the forms above break on macOS (bash 3.2, BSD tools, make 3.81)" >&2
  exit 1
}

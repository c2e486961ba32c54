#!/bin/sh
# The includes of src/ draw the house's floors: each points down the units
# (main > ops > repo > config > path > util) or stays on its own, and no
# chain of them, room to room, comes back to where it began. A room is a
# file's name without its ending (ops_plan.h and ops_plan.cpp are one).
# Prints each include that points up and each loop, and fails on any.
#
#   check-floors.sh SOURCE_DIR
set -eu

src=$1/src
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# "room included" for each include of a header of src/.
for file in "$src"/*.h "$src"/*.cpp; do
  room=$(basename "$file" | sed 's/\.[a-z]*$//')
  sed -n 's/^#include "\([a-z_]*\)\.h".*/\1/p' "$file" | while read -r included; do
    echo "$room $included"
  done
done | sort -u >"$scratch/edges"

status=0
awk '
  function unit(room) {
    sub(/_.*/, "", room)
    return room
  }
  BEGIN { floor["util"] = 0; floor["path"] = 1; floor["config"] = 2; floor["repo"] = 3; floor["ops"] = 4; floor["main"] = 5 }
  {
    from = unit($1); to = unit($2)
    if (!(from in floor) || !(to in floor)) { print "unknown unit: " $1 " includes " $2 ".h"; bad = 1; next }
    if (floor[to] > floor[from]) { print "points up: " $1 " includes " $2 ".h"; bad = 1 }
  }
  END { exit bad }
' "$scratch/edges" || status=1

# tsort names a loop on its standard error (GNU tsort fails too, BSD's may not).
awk '$1 != $2' "$scratch/edges" | tsort >/dev/null 2>"$scratch/loops" || true
if [ -s "$scratch/loops" ]; then
  echo "a loop of includes:"
  cat "$scratch/loops"
  status=1
fi
exit $status

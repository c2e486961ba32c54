#!/usr/bin/env bash
# Runs every test of one build (ctest, with the output of each failure) and
# then prints the reason each skipped test gave: ctest itself only names
# them, so a skip would otherwise pass unexplained.
#
#   run-tests.sh BUILD_DIR JOBS [CTEST ARGUMENTS...]
set -uo pipefail

cd "$1" || exit 2
jobs=$2
shift 2
summary=Testing/summary.txt
mkdir -p Testing
ctest --output-on-failure -j "$jobs" "$@" | tee "$summary"
status=${PIPESTATUS[0]}

# ctest's closing list reads "  12 - Name (Skipped)"; the test's output is in
# LastTest.log between "N/M Test: Name" ... "Output:" and "<end of output>".
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$summary" | while IFS= read -r name; do
  reason=$(awk -v name="$name" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == name); next }
    mine && /^Output:$/ { out = 1; getline; next }
    mine && out && /^<end of output>$/ { exit }
    # GoogleTest frames the reason with its progress lines; keep the reason.
    mine && out && !/^\[/ && !/^Running main\(\)/ && !/^Note: Google Test filter/ &&
      !/: Skipped$/ && NF > 0 { print }
  ' Testing/Temporary/LastTest.log)
  printf 'skipped: %s: %s\n' "$name" "${reason:-(no reason given)}"
done
exit "$status"

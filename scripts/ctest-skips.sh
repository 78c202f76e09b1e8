#!/usr/bin/env bash
# Names every test the last ctest run in BUILD_DIR skipped, with its reason.
# ctest shows a passing test's output only on failure, so a skip would
# otherwise be seen nowhere; the integration runner (tests/integration/
# run_tests.py) writes one "skipped ID: REASON" line for each.
#
#   scripts/ctest-skips.sh BUILD_DIR
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
skips=$(grep -E '^skipped .+: ' "$log" | sort -u || true)
if [ -n "$skips" ]; then
  echo "Skipped in $1 ($(printf '%s\n' "$skips" | wc -l)):"
  printf '%s\n' "$skips" | sed 's/^/  /'
fi

#!/usr/bin/env bash
# Runs the integration tests, and the console tests that need Windows, with
# build-windows/speed.exe under Wine against the same loopback servers as the
# Linux run. Wine gets a prefix of its own for the run, in Windows 10 mode,
# and one wineserver kept up for the whole run; the tests' throwaway CA goes
# into that prefix's registry, never into the machine's trust store.
#   scripts/test-windows.sh [path/to/speed.exe] [test module ...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-$root/build-windows/speed.exe}")
shift || true
[ -f "$exe" ] || { echo "test-windows: no $exe; build it with: make windows" >&2; exit 1; }

# Debian keeps Wine's programs off PATH.
export PATH=/usr/lib/wine:$PATH
command -v wine64 >/dev/null && command -v wineserver >/dev/null && command -v tmux >/dev/null || { echo "test-windows: wine64 is missing; run: sudo scripts/install-deps.sh --windows" >&2; exit 1; }

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/speed-wine-XXXXXX")
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

started=$SECONDS
wineserver -p
wine64 wineboot -i >/dev/null 2>&1
wine64 winecfg -v win10 >/dev/null 2>&1
echo "test-windows: Wine prefix ready in $((SECONDS - started)) s" >&2

export SPEED_BINARY=$exe SPEED_LAUNCHER=/usr/lib/wine/wine64

shopt -s nullglob
modules=("$@")
if [ ${#modules[@]} -eq 0 ]; then
  modules=("$root"/tests/integration/test_*.py "$root"/tests/windows/test_*.py)
fi
# One module at a time by default, which keeps the time-limit tests' timing
# close to a quiet machine's. Each module's output is shown whole once it is
# done, and ends with every test it skipped and why.
jobs=${JOBS:-1}
logs=$(mktemp -d "${TMPDIR:-/tmp}/speed-wine-logs-XXXXXX")
trap 'cleanup; rm -rf "$logs"' EXIT
names=()
for module in "${modules[@]}"; do
  for candidate in "$root"/tests/{integration,windows}/"${module%.py}.py"; do
    [ -f "$module" ] || module=$candidate
  done
  name=$(basename "$module" .py)
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  (
    cd "$(dirname "$module")" || exit 1
    status=0
    PYTHONPATH="$root/tests/integration" timeout 600 /usr/bin/python3 -m run_tests "$name" >"$logs/$name.log" 2>&1 ||
      status=$?
    echo "$status" >"$logs/$name.status"
  ) &
done
wait
failed=()
for name in "${names[@]}"; do
  echo "=== $name" >&2
  cat "$logs/$name.log" >&2
  [ "$(cat "$logs/$name.status" 2>/dev/null)" = 0 ] || failed+=("$name")
done
echo "test-windows: finished in $((SECONDS - started)) s" >&2
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-windows: failed: ${failed[*]}" >&2
  exit 1
fi

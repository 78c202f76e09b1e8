#!/usr/bin/env bash
# Builds speed.exe and its zip a second time, in a directory of another name,
# from the same library cache, and compares the bytes with the first build
# (build-windows, or SPEED_WINDOWS_BUILD). Any difference is a fault: the same
# sources must give the same files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
first=${SPEED_WINDOWS_BUILD:-$root/build-windows}
for file in speed.exe speed-windows-x86_64.zip; do
  [ -f "$first/$file" ] || { echo "check-windows-reproducible: no $first/$file; build it with: make windows" >&2; exit 1; }
done

second=$(mktemp -d "${TMPDIR:-/tmp}/speed-windows-again-XXXXXX")
trap 'rm -rf "$second"' EXIT
SPEED_WINDOWS_BUILD=$second/build-again "$root/scripts/build-windows.sh" >/dev/null

status=0
for file in speed.exe speed-windows-x86_64.zip; do
  if cmp -s "$first/$file" "$second/build-again/$file"; then
    echo "check-windows-reproducible: $file is the same in both builds ($(sha256sum <"$first/$file" | cut -c1-16))" >&2
  else
    echo "check-windows-reproducible: $file differs between $first and a second build" >&2
    status=1
  fi
done
if [ "$status" -ne 0 ] && command -v unzip >/dev/null; then
  diff <(unzip -Z -v "$first/speed-windows-x86_64.zip" 2>&1) <(unzip -Z -v "$second/build-again/speed-windows-x86_64.zip" 2>&1) | head -n 40 >&2 || true
fi
exit "$status"

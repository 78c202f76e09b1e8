#!/usr/bin/env bash
# Builds the static Linux binaries and their tarballs a second time, in a
# directory of another name, from the same library cache, and compares the
# bytes with the first build (build-portable, or SPEED_PORTABLE_BUILD): the
# tarballs and SHA256SUMS. Any difference is a fault: the same sources must
# give the same files. The second build leaves the unit tests out, so this
# also shows that building them changes nothing that ships.
#   scripts/check-portable-reproducible.sh [ARCH...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
first=${SPEED_PORTABLE_BUILD:-$root/build-portable}
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 aarch64 armhf armel)
version=$(sed -n 's/^project(speed VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
files=(SHA256SUMS)
for arch in "${archs[@]}"; do
  files+=("speed-$version-linux-$arch.tar.gz")
done
for file in "${files[@]}"; do
  [ -f "$first/$file" ] || { echo "check-portable-reproducible: no $first/$file; build it with: make portable" >&2; exit 1; }
done

second=$(mktemp -d "${TMPDIR:-/tmp}/speed-portable-again-XXXXXX")
trap 'rm -rf "$second"' EXIT
SPEED_PORTABLE_BUILD=$second/build-again "$root/scripts/build-portable.sh" "${archs[@]}" >/dev/null

status=0
for file in "${files[@]}"; do
  if cmp -s "$first/$file" "$second/build-again/$file"; then
    echo "check-portable-reproducible: $file is the same in both builds ($(sha256sum <"$first/$file" | cut -c1-16))" >&2
  else
    echo "check-portable-reproducible: $file differs between $first and a second build" >&2
    status=1
  fi
done
exit "$status"

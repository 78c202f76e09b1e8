#!/usr/bin/env bash
# Cross-builds build-arm64/speed for 64-bit ARM Linux and its Debian package,
# speed_<version>_arm64.deb, beside it; with --deps-only, it stops once the
# libraries are in place.
#   scripts/build-arm64.sh [--deps-only]
#
# The target's libraries come from Debian's multiarch (scripts/install-deps.sh
# --arm64), all but ISA-L: its packages cannot be installed for two
# architectures at once, so the arm64 ones are fetched with apt-get download
# and unpacked into a cache outside the repository, keyed by their version.
# The cache records what it holds and is checked against apt's signed index
# on every run. Settings from the environment:
#   SPEED_ARM64_CACHE   cache directory (default ~/.cache/speed-arm64)
#   SPEED_ARM64_BUILD   build directory (default build-arm64)
#   SPEED_WERROR        ON to treat warnings as errors
#   JOBS                parallel jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${SPEED_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-arm64}
build=${SPEED_ARM64_BUILD:-$root/build-arm64}
jobs=${JOBS:-2}

log() { printf 'build-arm64: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
. "$root/scripts/signed-index.sh"

for tool in aarch64-linux-gnu-g++ cmake dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || die "$tool is missing; run: sudo scripts/install-deps.sh --arm64"
done
dpkg --print-foreign-architectures | grep -qx arm64 ||
  die "dpkg has no arm64 architecture; run: sudo scripts/install-deps.sh --arm64"

# --- ISA-L for arm64, unpacked privately -------------------------------------

version=$(apt-cache policy libisal2:arm64 | sed -n 's/^ *Candidate: //p')
[ -n "$version" ] && [ "$version" != "(none)" ] ||
  die "apt knows no libisal2:arm64; run: sudo scripts/install-deps.sh --arm64"
isal=$cache/isal-$version
packages=("libisal2:arm64=$version" "libisal-dev:arm64=$version")
# The two packages as apt's signed index lists them, asked on every run.
debs=$(index_files "ISA-L $version for arm64" download "${packages[@]}")

# What the cache holds: the packages' names, sizes and SHA-256 as the index
# gives them, then the SHA-256 of each file they unpacked to and the target
# of each link. Written once the packages are fetched, checked and unpacked;
# compared on every use with the index and with the cache as it is now.
isal_contents() {
  local name size sha
  while read -r name size sha _; do
    printf 'package %s %s %s\n' "$name" "$size" "$sha"
  done <<<"$debs"
  (cd "$isal/root" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum &&
    find . -type l -printf 'link %p -> %l\n' | LC_ALL=C sort)
}

# Whether the packages in the cache are those the index lists; else names
# the first that is not.
isal_packages_match() {
  local name size sha
  while read -r name size sha _; do
    matches "$isal/debs/$name" "$size" "$sha" || { printf '%s\n' "$name"; return 1; }
  done <<<"$debs"
}

isal_cache_is_whole() {
  [ -f "$isal/contents" ] && [ -d "$isal/root" ] && isal_packages_match >/dev/null &&
    [ "$(cat "$isal/contents")" = "$(isal_contents)" ]
}

if ! isal_cache_is_whole; then
  [ ! -e "$isal" ] || log "ISA-L $version in the cache is incomplete, altered or not what the index lists; fetching it again"
  log "fetching ISA-L $version for arm64"
  rm -rf "$isal"
  mkdir -p "$isal/debs"
  (cd "$isal/debs" && apt-get -q -o APT::Sandbox::User=root download "${packages[@]}" >/dev/null)
  mismatch=$(isal_packages_match) || die "$mismatch as fetched does not match the index"
  # libisal2 keeps its control files (DEBIAN/): dpkg-shlibdeps reads the
  # library's shlibs and symbols there, as it would from an installed package.
  dpkg-deb --raw-extract "$isal"/debs/libisal2_*_arm64.deb "$isal/root"
  dpkg-deb --extract "$isal"/debs/libisal-dev_*_arm64.deb "$isal/root"
  sed -i "s|^prefix=/usr\$|prefix=$isal/root/usr|" "$isal/root/usr/lib/aarch64-linux-gnu/pkgconfig/libisal.pc"
  isal_contents >"$isal/contents"
fi
isal_lib=$isal/root/usr/lib/aarch64-linux-gnu

if [ "${1:-}" = "--deps-only" ]; then
  exit 0
fi

# --- speed ---------------------------------------------------------------------

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSPEED_WERROR="${SPEED_WERROR:-OFF}" \
  -DSPEED_ARM64_PKG_CONFIG_PATH="$isal_lib/pkgconfig" -DSPEED_SHLIBDEPS_DIRS="$isal_lib"
cmake --build "$build" -j"$jobs"
cmake --build "$build" --target package
log "built $build/speed and $(cd "$build" && ls speed_*_arm64.deb)"

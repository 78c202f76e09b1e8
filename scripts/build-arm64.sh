#!/usr/bin/env bash
# Cross-builds build-arm64/speed for 64-bit ARM Linux and its Debian package,
# speed_<version>_arm64.deb, beside it.
#
# The target's libraries come from Debian's multiarch (scripts/install-deps.sh
# --arm64), all but ISA-L: its packages cannot be installed for two
# architectures at once, so the arm64 ones are fetched with apt-get download
# and unpacked into a cache outside the repository, keyed by their version:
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
if [ ! -f "$isal/.complete" ]; then
  log "fetching ISA-L $version for arm64"
  rm -rf "$isal"
  mkdir -p "$isal/debs"
  (cd "$isal/debs" && apt-get -q -o APT::Sandbox::User=root download "libisal2:arm64=$version" "libisal-dev:arm64=$version" >/dev/null)
  # libisal2 keeps its control files (DEBIAN/): dpkg-shlibdeps reads the
  # library's shlibs and symbols there, as it would from an installed package.
  dpkg-deb --raw-extract "$isal"/debs/libisal2_*_arm64.deb "$isal/root"
  dpkg-deb --extract "$isal"/debs/libisal-dev_*_arm64.deb "$isal/root"
  sed -i "s|^prefix=/usr\$|prefix=$isal/root/usr|" "$isal/root/usr/lib/aarch64-linux-gnu/pkgconfig/libisal.pc"
  touch "$isal/.complete"
fi
isal_lib=$isal/root/usr/lib/aarch64-linux-gnu

# --- speed ---------------------------------------------------------------------

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSPEED_WERROR="${SPEED_WERROR:-OFF}" \
  -DSPEED_ARM64_PKG_CONFIG_PATH="$isal_lib/pkgconfig" -DSPEED_SHLIBDEPS_DIRS="$isal_lib"
cmake --build "$build" -j"$jobs"
cmake --build "$build" --target package
log "built $build/speed and $(cd "$build" && ls speed_*_arm64.deb)"

#!/usr/bin/env bash
# Builds and tests the tool inside a root of another Debian release, with that
# release's compiler and libraries, and checks there the Debian 12 package
# built by this tree, the one a user of that release installs.
#
#   scripts/check-release.sh RELEASE PACKAGE     RELEASE: trixie or sid
#   scripts/check-release.sh bullseye BINARY     the collector alone, on Debian 11
#   SPEED_RELEASES_DIR    where the roots are unpacked and built (default build-releases)
#   SPEED_RELEASE_TESTS   a ctest -R pattern that narrows the suites
#
# In the root, in this order: the tool and its tests are built natively with
# warnings as errors; the unit and integration suites run (ctest, as `make
# check`); the package is installed with apt and its installed files are
# checked (tests/packaging/test_package.py, InstalledPackageTest); and where
# the root holds clang (unstable), the differential head target runs over its
# corpus against that release's libcurl. Every step runs even when one
# before it failed; the script fails when any did.
#
# On Debian 11 (bullseye) only the collector's suites run
# (tests/packaging/test_textfile.py and test_prometheus.py), under that
# release's python3 (3.9) and Prometheus's Python client: the collector is
# the one part a host of that release runs from the package's files, beside
# a static build. Its root holds no compiler, so BINARY is this tree's
# build, run with this machine's own dynamic loader and libraries, mounted
# read-only at /host/usr: the binary only gives the reports the script reads.
# The tests that need a build tree, promtool or the node exporter skip there.
#
# The root comes from scripts/debian-root.sh (cached, checked on every use)
# and is unpacked afresh for each run, so nothing one run installs is seen by
# the next; the build trees stay beside it and are thrown away when the root
# changes. The root runs in namespaces of its own: its mounts (the source
# tree read-only, the build trees, /proc, /sys, /dev) go with the mount
# namespace when the run ends, however it ends; its network is loopback
# alone, and every process it started ends with its PID namespace.
set -euo pipefail

# --- Inside the root ---------------------------------------------------------------

if [ "${1:-}" = --inside ]; then
  release=$2
  status=0
  summary=()
  # step NAME COMMAND...: runs one step, times it, and carries on after a failure.
  step() {
    local name=$1 started ended result=0
    shift
    echo "=== check-release $release: $name"
    started=$(date +%s)
    "$@" || result=$?
    ended=$(date +%s)
    summary+=("$(printf '%-22s %5d s  %s' "$name" $((ended - started)) "$([ $result -eq 0 ] && echo passed || echo "FAILED ($result)")")")
    [ $result -eq 0 ] || status=1
  }

  build() {
    cmake -S /src -B /build/tool -DCMAKE_BUILD_TYPE=Release -DSPEED_BUILD_TESTS=ON -DSPEED_WERROR=ON >/build/configure.log ||
      { cat /build/configure.log; return 1; }
    cmake --build /build/tool -j"$(nproc)"
  }

  suites() {
    local narrow=()
    [ -z "${SPEED_RELEASE_TESTS:-}" ] || narrow=(-R "$SPEED_RELEASE_TESTS")
    local result=0
    ctest --test-dir /build/tool --output-on-failure -j2 "${narrow[@]}" || result=$?
    /src/scripts/ctest-skips.sh /build/tool
    return $result
  }

  installed_package() {
    local package
    package=$(find /build/package -name 'speed_*.deb' -print -quit)
    apt-get install -y -q "$package" || return 1
    (cd /src/tests/packaging &&
      SPEED_INSTALLED_PACKAGE=$package \
      SPEED_VERSION=$(dpkg-deb -f "$package" Version) \
      python3 -m unittest -v test_package.InstalledPackageTest)
  }

  # Every input of the corpus once (-runs=0), nothing more: the differential
  # target holds the head reader against this release's libcurl.
  fuzz_corpus() {
    cmake -S /src -B /build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DSPEED_FUZZ=ON -DSPEED_BUILD_TESTS=OFF -DSPEED_WERROR=ON >/build/configure-fuzz.log ||
      { cat /build/configure-fuzz.log; return 1; }
    cmake --build /build/fuzz -j"$(nproc)" --target head_differential_fuzz || return 1
    mkdir -p /build/artifacts
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      /build/fuzz/fuzz/head_differential_fuzz -runs=0 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix=/build/artifacts/head_differential- /src/fuzz/corpus/head_differential
  }

  # The collector's suites, under this root's Python and the binary of the
  # machine outside (see the top).
  collector() {
    local interpreter
    interpreter=$(cat /build/interpreter)
    (cd /src/tests/packaging &&
      SPEED_SOURCE_DIR=/src SPEED_BUILD_DIR=/build/no-build-tree SPEED_BINARY=/build/speed \
      SPEED_LAUNCHER="/host$interpreter --library-path $(cat /build/library-path)" \
      python3 -m unittest -v test_textfile test_prometheus)
  }

  if [ "$release" = bullseye ]; then
    echo "check-release $release: $(. /etc/os-release && echo "$PRETTY_NAME"); $(python3 --version);" \
      "python3-prometheus-client $(dpkg-query -W -f='${Version}' python3-prometheus-client)"
    step collector collector
    echo "=== check-release $release: summary"
    printf '%s\n' "${summary[@]}"
    exit $status
  fi

  echo "check-release $release: $(. /etc/os-release && echo "$PRETTY_NAME"); $(c++ --version | head -n 1);" \
    "libcurl $(dpkg-query -W -f='${Version}' libcurl4-openssl-dev); OpenSSL $(dpkg-query -W -f='${Version}' libssl-dev)"
  step build build
  step suites suites
  step "installed package" installed_package
  if command -v clang++ >/dev/null; then
    step "differential corpus" fuzz_corpus
  fi
  echo "=== check-release $release: summary"
  printf '%s\n' "${summary[@]}"
  exit $status
fi

# --- In the namespaces, before entering the root ------------------------------------

if [ "${1:-}" = --enter ]; then
  release=$2 root=$3 source=$4 build=$5
  mount --make-rprivate /
  # The root is a mount point of its own: unshare inside it (the tests'
  # private hosts files and networks) changes the propagation of its /.
  mount --bind "$root" "$root"
  mount --bind "$source" "$root/src"
  mount -o remount,bind,ro "$root/src"
  mount --bind "$build" "$root/build"
  if [ "$release" = bullseye ]; then
    mkdir -p "$root/host/usr"
    mount --bind /usr "$root/host/usr"
    mount -o remount,bind,ro "$root/host/usr"
  fi
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  ip link set lo up
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" PYTHONDONTWRITEBYTECODE=1 DEBIAN_FRONTEND=noninteractive \
    SPEED_RELEASE_TESTS="${SPEED_RELEASE_TESTS:-}" \
    /bin/bash /src/scripts/check-release.sh --inside "$release"
fi

# --- On this machine ------------------------------------------------------------------

release=${1:-}
package=${2:-}
case "$release" in
  trixie | sid)
    [ -f "$package" ] || { echo "check-release: no package $package (make package)" >&2; exit 2; } ;;
  bullseye)
    [ -x "$package" ] || { echo "check-release: no binary $package (make build-tests)" >&2; exit 2; } ;;
  *) echo "usage: $0 trixie|sid PACKAGE.deb, or $0 bullseye BINARY" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "check-release: needs root (mounts, chroot)" >&2; exit 1; }

source_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${SPEED_RELEASES_DIR:-$source_dir/build-releases}/$release
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

started=$(date +%s)
tarball=$("$source_dir/scripts/debian-root.sh" "$release")
made=$(date +%s)

# A fresh root from the checked tarball.
root=$dir/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --zstd -xf "$tarball"
unpacked=$(date +%s)
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
: >"$root/etc/resolv.conf"
mkdir -p "$root/src" "$root/build"

# The build trees belong to one root: another root starts them afresh.
build=$dir/build
stamp=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$(cat "$build/root.sha256" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$build"
  mkdir -p "$build"
  printf '%s\n' "$stamp" >"$build/root.sha256"
fi
rm -rf "$build/package"
mkdir -p "$build/package"
if [ "$release" = bullseye ]; then
  # The binary, and where this machine's loader and libraries are: under
  # /usr, which the root sees at /host/usr.
  cp "$package" "$build/speed"
  interpreter=$(readlink -f "$(readelf -l "$package" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')")
  case "$interpreter" in
    /usr/*) ;;
    *) echo "check-release: the loader $interpreter is not under /usr" >&2; exit 1 ;;
  esac
  printf '%s\n' "$interpreter" >"$build/interpreter"
  libraries=$(ldd "$package" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | xargs -r readlink -f |
    xargs -r -n1 dirname | sort -u)
  if grep -qv '^/usr/' <<<"$libraries"; then
    echo "check-release: the binary's libraries are not all under /usr" >&2
    exit 1
  fi
  sed 's|^|/host|' <<<"$libraries" | paste -sd: >"$build/library-path"
else
  cp "$package" "$build/package/"
fi

status=0
unshare --mount --net --pid --fork --kill-child \
  /bin/bash "$0" --enter "$release" "$root" "$source_dir" "$build" || status=$?
ended=$(date +%s)
echo "check-release $release: root $((made - started)) s, unpacked in $((unpacked - made)) s, in the root $((ended - unpacked)) s"
exit $status

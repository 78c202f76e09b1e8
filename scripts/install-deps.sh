#!/usr/bin/env bash
# Installs, from Debian's archive, the packages one purpose needs. Each group
# below serves one purpose; name the groups wanted (no group: build, demo and
# test). Safe to run again: nothing is installed, and apt is not touched, when
# nothing is missing.
#
#   scripts/install-deps.sh --build            what `make`, `make install` and `make package` need
#   scripts/install-deps.sh --test --check     exit 1 and name what `make check` lacks
#   scripts/install-deps.sh --bench --list     print the group's packages
set -euo pipefail

# Compiling and packaging the tool: the compiler, CMake, the development
# files of what it links, and dpkg-shlibdeps (dpkg-dev, file) for the .deb.
build_packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libisal-dev libssl-dev
  dpkg-dev file
)

# make demo: nginx serves the file on loopback.
demo_packages=(nginx)

# make check, test-sanitize and fuzz: GoogleTest and zlib (the gzip reference)
# for the unit tests; python3, the servers, proxies and namespace tools the
# integration tests run on loopback; clang for the fuzzers, clang-format for
# the format check; lintian and groff for the package checks; for the
# textfile collector, Prometheus's Python client (which the collector writes
# with), and Prometheus (with promtool) and its node exporter, which the
# collector's files are linted by, served by and scraped by.
test_packages=(
  libgtest-dev zlib1g-dev
  python3 python3-h2 openssl ca-certificates
  nginx tinyproxy microsocks iproute2 util-linux mount
  clang libclang-rt-14-dev clang-format
  lintian groff-base
  python3-prometheus-client prometheus prometheus-node-exporter
)

# make check-releases (check-trixie, check-sid): the roots of Debian 13 and
# unstable, made by mmdebstrap from Debian's archive and packed with zstd;
# gpgv checks the archive's signatures with Debian's keyring.
releases_packages=(mmdebstrap debian-archive-keyring gpgv zstd)

# make windows and test-windows: speed.exe cross-built with its libraries
# from Debian's source packages, and tested under Wine (in a tmux console).
windows_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm
  cmake make dpkg-dev xz-utils zip
  # Debian's patches to libunistring touch configure.ac and Makefile.am.
  autoconf automake libtool
  wine wine64 tmux
)

# make bench, bench-pinned, bench-links and bench-report: the clients
# compared, nginx, /usr/bin/time, perf (the kernel's count of system calls),
# tc and network namespaces, and the chart.
bench_packages=(nginx curl wget time linux-perf iproute2 openssl python3-matplotlib)

# make arm64 and test-arm64: the cross-build for 64-bit ARM Linux and its tests
# under qemu-user. The target's libraries come from Debian's multiarch, so this
# group adds arm64 to dpkg's architectures (below). ISA-L's packages are not
# co-installable across architectures; scripts/build-arm64.sh unpacks its
# arm64 ones privately instead. libstdc++6:arm64 is the C++ runtime the binary
# runs with: the cross toolchain's own copy belongs to no package an arm64
# machine has.
arm64_packages=(
  crossbuild-essential-arm64 qemu-user-static
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
  libstdc++6:arm64
)

# make portable and test-portable: static builds for any Linux on x86_64,
# aarch64, armhf and armel, with their libraries built from Debian's source
# packages (nasm for ISA-L on x86_64). The cross compilers bring static
# libstdc++ for their targets; the C library linked is the release's own,
# with its updates, from multiarch (libc6-dev:arm64, libc6-dev:armhf), so
# this group adds arm64 and armhf to dpkg's architectures (below): the
# cross compilers' own copy stays at the release's first version. armel's
# C library cannot come from multiarch: the release's security suite no
# longer builds for armel, so its libc6 stays a version behind the build
# machine's, and multiarch wants the same for every architecture;
# scripts/build-portable.sh fetches and unpacks it privately. The suites
# run the aarch64, armhf and armel builds under qemu-user, strace watches
# which files a run opens, and BusyBox alone runs README-Linux.txt's
# commands that check and unpack a tarball, as on Alpine, and the tarball's
# install.sh in a throwaway root.
portable_packages=(
  g++ g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi libc6-dev:arm64 libc6-dev:armhf
  cmake make nasm dpkg-dev xz-utils file
  qemu-user-static strace busybox-static
)

usage="usage: $0 [--build] [--demo] [--test] [--releases] [--windows] [--bench] [--arm64] [--portable] [--check | --list]"
groups=()
mode=install
for argument in "$@"; do
  case "$argument" in
    --build | --demo | --test | --releases | --windows | --bench | --arm64 | --portable) groups+=("${argument#--}") ;;
    --check) mode=check ;;
    --list) mode=list ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[ ${#groups[@]} -gt 0 ] || groups=(build demo test)

packages=()
for group in "${groups[@]}"; do
  declare -n group_packages="${group}_packages"
  packages+=("${group_packages[@]}")
  unset -n group_packages
done

if [ "$mode" = list ]; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# The flags that install exactly these groups again, for the messages.
flags=$(printf -- ' --%s' "${groups[@]}")

if [ "$mode" = check ]; then
  echo "missing for${flags}: ${missing[*]}"
  exit 1
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo scripts/install-deps.sh${flags}" >&2
  exit 1
fi

# A package of another architecture (name:arch, in --arm64 and --portable)
# is only known to apt once dpkg takes that architecture; the apt-get update
# below then reads its indexes.
native=$(dpkg --print-architecture)
for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
  if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
done

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

# The packaged servers start as system services; tests start their own copies
# on loopback ports, so the system ones are stopped where a service manager runs.
for svc in nginx tinyproxy microsocks prometheus prometheus-node-exporter; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done

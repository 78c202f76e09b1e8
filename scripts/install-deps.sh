#!/usr/bin/env bash
# Installs everything that building, testing and the demo need, from Debian's
# archive. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev libisal-dev zlib1g-dev libssl-dev
  libgtest-dev
  python3 python3-h2
  openssl ca-certificates
  nginx tinyproxy microsocks
  iproute2 util-linux
  time curl
  g++-mingw-w64-x86-64-posix
  clang libclang-rt-14-dev clang-format
  # The Debian package and its checks: dpkg-shlibdeps (dpkg-dev, file),
  # lintian, and groff to render the manual page.
  dpkg-dev file lintian groff-base
)

# --windows adds what cross-building speed.exe from Debian's source packages
# and testing it under Wine need (make windows, make test-windows).
windows_packages=(
  gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm
  dpkg-dev xz-utils zip
  # Debian's patches to libunistring touch configure.ac and Makefile.am.
  autoconf automake libtool
  wine wine64 tmux
)
# Only the benchmarks need these (make bench, bench-links, bench-report);
# --bench adds them.
bench_packages=(wget python3-matplotlib)

check=0
for argument in "$@"; do
  case "$argument" in
    --check) check=1 ;;
    --windows) packages+=("${windows_packages[@]}") ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    *) echo "usage: $0 [--windows] [--bench] [--check]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# --check: only say whether anything is missing (exit 1 if so).
if [ "$check" -eq 1 ]; then
  [ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]}"; exit 1; }
  exit 0
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run as root: sudo $0" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

# The packaged proxies start as system services; tests start their own copies
# on loopback ports, so the system ones are stopped where a service manager runs.
for svc in nginx tinyproxy microsocks; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done

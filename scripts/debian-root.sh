#!/usr/bin/env bash
# Makes, with mmdebstrap, a root of one Debian release from Debian's archive,
# holding that release's compiler, CMake and libraries and the packages the
# suites need, and keeps it as a tarball in a cache outside the repository.
# Prints the tarball's path; scripts/check-release.sh unpacks it.
#
#   scripts/debian-root.sh RELEASE         trixie (Debian 13), sid (unstable), or
#                                          bullseye (Debian 11) for the collector alone
#   scripts/debian-root.sh --check RELEASE only say whether the cached root holds
#   SPEED_ROOTS_CACHE    cache directory (default ~/.cache/speed-roots)
#
# The archive is the one this machine's own apt sources name (read at run
# time from /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list), with
# the release's name in place of this machine's, and its -updates and
# -security suites where the release has them.
#
# Expired Release files. The archive may be a snapshot whose Release files
# are past their Valid-Until date. apt refuses those by default, so the one
# check this script turns off is that date (Acquire::Check-Valid-Until
# false). Signatures stay checked: every InRelease is verified with gpgv
# against this machine's debian-archive-keyring, and apt inside mmdebstrap
# checks the same signatures and the package hashes they cover.
#
# The cache is checked on every use, never trusted as found. Beside the
# tarball a manifest records the release, the package list asked for, each
# suite's InRelease (date and SHA-256), the tarball's SHA-256 and the version
# of every package in the root. The root is made again when any of these
# does not hold: another release or package list, a tarball whose hash is
# not the recorded one (partial, replaced), or a package whose version the
# archive no longer offers. When only the InRelease files changed, the
# indexes are read (a private apt configuration; this machine's apt state
# stays untouched) and the root is kept if every package it holds is still
# the archive's version; nothing is downloaded while the InRelease files are
# the recorded ones.
set -euo pipefail

check_only=
if [ "${1:-}" = --check ]; then
  check_only=1
  shift
fi
release=${1:-}
case "$release" in
  trixie | sid | bullseye) ;;
  *) echo "usage: $0 [--check] trixie|sid|bullseye" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
cache=${SPEED_ROOTS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-roots}/$release
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
tarball=$cache/root.tar.zst
manifest=$cache/manifest

log() { printf 'debian-root %s: %s\n' "$release" "$*" >&2; }
die() { log "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, chroot)"
for tool in mmdebstrap gpgv zstd; do
  command -v "$tool" >/dev/null || die "$tool is missing: scripts/install-deps.sh --releases"
done
[ -f "$keyring" ] || die "$keyring is missing: scripts/install-deps.sh --releases"

# --- What the root holds -------------------------------------------------------

# The build and test groups, as on Debian 12, less the clang toolchain: its
# package names carry Debian 12's version, and the format check is tied to
# Debian 12's clang-format. Less Prometheus and its node exporter too: the
# collector's files are judged by Debian 12's, the release the package is
# built on, and the tests that need them skip in the roots. The root of
# unstable adds its own clang for the differential fuzz target
# (scripts/check-release.sh).
# The root of Debian 11 is for the collector alone, whose Python script is
# the one part of the package a host of that release runs (from a tarball):
# its python3 (3.9) and Prometheus's Python client, nginx for the runs
# against a server, and the namespace tools; no compiler, no libraries.
if [ "$release" = bullseye ]; then
  packages=$(printf '%s\n' python3 python3-prometheus-client nginx-light iproute2 mount)
else
  packages=$("$here/install-deps.sh" --build --test --list |
    grep -Ev '^(clang|clang-format|libclang-rt-.*|prometheus|prometheus-node-exporter)$')
fi
packages+=$'\n'apt
if [ "$release" = sid ]; then
  packages+=$'\n'clang$'\n'libclang-rt-dev
fi
packages=$(printf '%s\n' "$packages" | sort -u)

# --- The archive -----------------------------------------------------------------

host_codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$host_codename" ] || die "cannot tell this machine's Debian release from /etc/os-release"

# "URI SUITE" for each Debian suite of this machine's sources that names its
# release (bookworm, bookworm-updates, bookworm-security), the release
# renamed. Unstable has no -updates or -security suites.
host_suites() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = substr($i, 7)
          else if ($i ~ /^URIs:/) uris = substr($i, 6)
          else if ($i ~ /^Suites:/) suites = substr($i, 8)
        }
        if (types !~ /(^|[ \t])deb([ \t]|$)/) next
        n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
        for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) if (u[i] != "" && s[j] != "") print u[i], s[j]
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++; print $i, $(i + 1) }' "$file"
  done
}

suites=()
uris=()
while read -r uri suite; do
  case "$suite" in
    "$host_codename") suites+=("$release") ;;
    "$host_codename"-updates | "$host_codename"-security)
      [ "$release" = sid ] && continue
      suites+=("$release-${suite#"$host_codename"-}") ;;
    *) continue ;;
  esac
  uris+=("${uri%/}")
done < <(host_suites | sort -u)
[ ${#suites[@]} -gt 0 ] || die "no Debian archive for $host_codename among this machine's apt sources"

apt_lines=()
for i in "${!suites[@]}"; do
  apt_lines+=("deb ${uris[$i]} ${suites[$i]} main")
done

# --- The cache -------------------------------------------------------------------

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9

work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

apt_options=(-o APT::Sandbox::User=root -o Acquire::Check-Valid-Until=false)

# Each suite's InRelease, its signature checked: "SUITE DATE SHA256" lines.
inrelease_record() {
  local i file date
  for i in "${!suites[@]}"; do
    file=$work/${suites[$i]}.InRelease
    /usr/lib/apt/apt-helper "${apt_options[@]}" download-file \
      "${uris[$i]}/dists/${suites[$i]}/InRelease" "$file" >/dev/null 2>&1 ||
      die "cannot fetch the InRelease of ${suites[$i]}"
    gpgv --keyring "$keyring" "$file" 2>/dev/null ||
      die "the InRelease of ${suites[$i]} has no good signature from $keyring"
    date=$(sed -n 's/^Date: //p' "$file" | head -n 1)
    printf '%s %s %s\n' "${suites[$i]}" "$(date -u -d "$date" +%Y-%m-%dT%H:%M:%SZ)" \
      "$(sha256sum "$file" | cut -d' ' -f1)"
  done
}

# The manifest: "name: value" fields, and sections of lines indented by one
# blank under "name:", each ended by an empty line.
field() { sed -n "s/^$1: //p" "$manifest" 2>/dev/null; }
section() { sed -n "/^$1:\$/,/^\$/{/^ /s/^ //p}" "$manifest" 2>/dev/null; }
write_section() { printf '%s:\n' "$1"; sed 's/^/ /'; printf '\n'; }

packages_line=$(printf '%s\n' "$packages" | paste -sd' ')
inrelease=$(inrelease_record)

# Whether every package in the cached root is still the version the
# archive offers, read through a private apt configuration.
versions_current() {
  local aptdir=$cache/apt
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  printf '%s\n' "${apt_lines[@]}" | sed "s|^deb |deb [signed-by=$keyring] |" >"$aptdir/sources.list"
  local private=(
    "${apt_options[@]}"
    -o Dir::Etc::SourceList="$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache="$aptdir/cache"
    -o Dir::State::Status=/dev/null -o Acquire::Languages=none
    -o APT::Architectures::="$(dpkg --print-architecture)" -o Debug::NoLocking=1
  )
  apt-get "${private[@]}" -q update >/dev/null 2>&1 || die "cannot read the indexes of ${suites[*]}"
  local installed candidates
  installed=$(section installed | sort)
  [ -n "$installed" ] || return 1
  # shellcheck disable=SC2046
  candidates=$(apt-cache "${private[@]}" policy $(cut -f1 <<<"$installed") 2>/dev/null |
    awk '/^[^ ]/ { name = $1; sub(/:$/, "", name) } /^  Candidate:/ { print name "\t" $2 }' | sort)
  [ "$installed" = "$candidates" ]
}

reason=
if [ ! -f "$manifest" ] || [ ! -f "$tarball" ]; then
  reason="no root in the cache"
elif [ "$(field release)" != "$release" ] || [ "$(field packages)" != "$packages_line" ]; then
  reason="the cached root was made for another release or package list"
elif [ "$(field tarball)" != "$(sha256sum "$tarball" | cut -d' ' -f1)" ]; then
  reason="the cached tarball is not the one recorded"
elif [ "$(section inrelease)" != "$inrelease" ]; then
  if versions_current; then
    log "the archive moved on; every package of the cached root is still current"
    { sed '/^inrelease:$/,/^$/d' "$manifest"; write_section inrelease <<<"$inrelease"; } >"$work/manifest"
    mv "$work/manifest" "$manifest"
  else
    reason="the archive offers other versions than the cached root holds"
  fi
fi

if [ -z "$reason" ]; then
  printf '%s\n' "$tarball"
  exit 0
fi

if [ -n "$check_only" ]; then
  log "$reason"
  exit 1
fi

# --- Making the root ----------------------------------------------------------------

# A root lives for one run and is unpacked afresh for the next: dpkg need
# not sync each file, and the manual page index is never read.
log "$reason: making the root (${suites[*]})"
rm -f "$manifest"
mmdebstrap --variant=apt --mode=root --format=tar \
  --keyring="$keyring" \
  --aptopt='Acquire::Check-Valid-Until "false"' \
  --aptopt='Acquire::Languages "none"' \
  --dpkgopt=force-unsafe-io \
  --essential-hook='echo "man-db man-db/auto-update boolean false" | chroot "$1" debconf-set-selections' \
  --include="$(printf '%s\n' "$packages" | paste -sd,)" \
  --customize-hook='chroot "$1" dpkg-query -W -f="\${Package}\t\${Version}\n" > "'"$work"'/installed"' \
  "$release" "$work/root.tar.zst" "${apt_lines[@]}" >&2 ||
  die "mmdebstrap failed"
[ -s "$work/installed" ] || die "mmdebstrap recorded no packages"

{
  printf 'release: %s\n' "$release"
  printf 'packages: %s\n' "$packages_line"
  printf 'made: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf 'tarball: %s\n\n' "$(sha256sum "$work/root.tar.zst" | cut -d' ' -f1)"
  write_section inrelease <<<"$inrelease"
  sort "$work/installed" | write_section installed
} >"$work/manifest"
mv "$work/root.tar.zst" "$tarball"
mv "$work/manifest" "$manifest"
log "root of $(wc -l <"$work/installed") packages in $tarball"
printf '%s\n' "$tarball"

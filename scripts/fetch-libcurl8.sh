#!/usr/bin/env bash
# Fetches the libcurl 8.14 that Debian's backports archive carries (Debian
# 13's version) and unpacks it into a cache outside the repository, so that
# the integration tests can run the same binary against it through
# LD_LIBRARY_PATH. Prints the directory that holds libcurl.so.4.
#   SPEED_LIBCURL8_CACHE     cache directory (default ~/.cache/speed-libcurl8)
#   SPEED_LIBCURL8_VERSION   the upstream version wanted (default 8.14)
# The machine's own apt sources stay untouched: the package is found through
# a private apt configuration whose one source is the backports suite of the
# machine's Debian archive, and apt checks it against the archive's signed
# index as it downloads it.
set -euo pipefail

cache=${SPEED_LIBCURL8_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/speed-libcurl8}
wanted=${SPEED_LIBCURL8_VERSION:-8.14}
package=libcurl4

log() { printf 'fetch-libcurl8: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

arch=$(dpkg --print-architecture)
root=$cache/root
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

# Already unpacked: nothing to fetch.
if [ -f "$root/.done" ] && [ -e "$libdir/libcurl.so.4" ]; then
  printf '%s\n' "$libdir"
  exit 0
fi

codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "cannot tell this system's Debian release from /etc/os-release"
suite=$codename-backports

# --- A private apt configuration ---------------------------------------------

aptdir=$cache/apt
mkdir -p "$aptdir/sources.list.d" "$aptdir/preferences.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
apt_opts=(
  -o Dir::Etc::SourceList="$aptdir/sources.list"
  -o Dir::Etc::SourceParts="$aptdir/sources.list.d"
  -o Dir::Etc::Preferences="$aptdir/preferences"
  -o Dir::Etc::PreferencesParts="$aptdir/preferences.d"
  -o Dir::State::Lists="$aptdir/lists"
  -o Dir::Cache="$aptdir/cache"
  -o APT::Architecture="$arch"
  -o APT::Architectures::="$arch"
  -o APT::Sandbox::User=root
  -o Debug::NoLocking=1
)

# The machine's entries for its release's main suite, moved to backports.
# Only Debian's own archive counts: the entries other sources add are left out.
write_sources() {
  : >"$aptdir/sources.list"
  rm -f "$aptdir/sources.list.d/"*
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v codename="$codename" -v suite="$suite" \
      '$1 == "deb" && $0 ~ /debian/ { for (i = 2; i <= NF; i++) if ($i == codename) { $i = suite; print; next } }' \
      "$file" >>"$aptdir/sources.list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # One stanza per paragraph; keep those whose Suites name the release itself.
    awk -v codename="$codename" -v suite="$suite" '
      BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*deb([ \t]|$|\n)/ && /debian/ {
        n = split($0, lines, "\n"); out = ""; keep = 0
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^#/) continue
          if (line ~ /^Suites:/) {
            m = split(substr(line, 8), suites, /[ \t]+/)
            for (j = 1; j <= m; j++) if (suites[j] == codename) keep = 1
            line = "Suites: " suite
          }
          if (line ~ /^Types:/) line = "Types: deb"
          out = out line "\n"
        }
        if (keep) printf "%s\n", out
      }' "$file" >"$aptdir/sources.list.d/$(basename "$file")"
  done
  grep -q . "$aptdir/sources.list" "$aptdir/sources.list.d/"* 2>/dev/null ||
    die "no Debian archive for $codename among this machine's apt sources"
}

refresh_index() {
  local stamp=$aptdir/updated
  # One index a day is plenty; the version only changes with the archive.
  if [ -f "$stamp" ] && [ -n "$(find "$stamp" -mmin -1440)" ]; then
    return
  fi
  write_sources
  log "reading the $suite index"
  apt-get "${apt_opts[@]}" -q update >/dev/null || die "cannot read the $suite index"
  touch "$stamp"
}

# --- The package ---------------------------------------------------------------

refresh_index
version=$(apt-cache "${apt_opts[@]}" madison "$package" 2>/dev/null |
  awk -v suite="$suite" '$0 ~ suite { print $3; exit }')
[ -n "$version" ] || die "$suite has no $package"
case "$version" in
  "$wanted".*) ;;
  *) die "$suite carries $package $version, not $wanted" ;;
esac

debs=$cache/debs
mkdir -p "$debs"
deb=$(find "$debs" -name "${package}_*.deb" -print -quit)
if [ -z "$deb" ] || ! dpkg-deb -f "$deb" Version | grep -qx "$version"; then
  rm -f "$debs/"*.deb
  log "downloading $package $version"
  (cd "$debs" && apt-get "${apt_opts[@]}" -q download "$package=$version" >/dev/null) ||
    die "cannot download $package $version"
  deb=$(find "$debs" -name "${package}_*.deb" -print -quit)
fi

rm -rf "$root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
[ -e "$libdir/libcurl.so.4" ] || die "$deb holds no libcurl.so.4 under $libdir"
touch "$root/.done"
log "libcurl $version in $libdir"
printf '%s\n' "$libdir"

#!/bin/sh
# Installs speed from this directory on any Linux: the program, its manual
# page, and the collector for Prometheus's node exporter (script, manual
# page, page of documentation, example alerting rules, and its systemd units
# where systemd is found). Plain POSIX sh: BusyBox's ash runs it.
#
#   ./install.sh [--prefix DIR] [--textfile-directory DIR]
#   ./install.sh --uninstall [--prefix DIR]
#
# DIR is /usr/local unless given. The units go to PREFIX/lib/systemd/system
# for the prefixes systemd reads units from (/usr/local, /usr), and to
# /etc/systemd/system for any other. --textfile-directory names the node
# exporter's textfile directory in the service, in place of Debian's
# /var/lib/prometheus/node-exporter.
#
# Each file is written under another name and renamed into place (a running
# speed is not overwritten), and PREFIX/lib/speed/install-record keeps what
# was written: every file with its SHA-256 and every directory that did not
# exist. A file at one of the places that this script did not write, or that
# changed since it did, is never overwritten: the install stops before it
# writes anything. --uninstall removes the recorded files that still hold
# what was written, keeps the others, and removes the recorded directories
# that are then empty; nothing else. The script installs itself as
# PREFIX/lib/speed/install.sh, so that --uninstall needs no tarball.
set -eu

die() { printf 'install.sh: %s\n' "$*" >&2; exit 1; }
say() { printf 'install.sh: %s\n' "$*"; }

usage="usage: ./install.sh [--prefix DIR] [--textfile-directory DIR] | ./install.sh --uninstall [--prefix DIR]"
action=install prefix=/usr/local textfile_directory=""
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) action=uninstall ;;
    --prefix | --textfile-directory)
      [ $# -ge 2 ] || die "$1 needs a directory; $usage"
      case "$1" in
        --prefix) prefix=$2 ;;
        *) textfile_directory=$2 ;;
      esac
      shift ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    --textfile-directory=*) textfile_directory=${1#--textfile-directory=} ;;
    -h | --help) printf '%s\n' "$usage"; exit 0 ;;
    *) printf '%s\n' "$usage" >&2; exit 2 ;;
  esac
  shift
done
[ "$action" = install ] || [ -z "$textfile_directory" ] || die "--textfile-directory is for the install; $usage"

# The directories land in the service's command line and sandbox settings,
# and in sed expressions below: plain absolute paths only, one spelling each.
directory_path() {
  case "$2" in
    /*) ;;
    *) die "$1 must be an absolute path, not '$2'" ;;
  esac
  case "$2" in
    *[!A-Za-z0-9._/+-]*) die "$1 may hold only letters, digits and . _ + - /, not '$2'" ;;
    */./* | */../* | */. | */..) die "$1 may not hold . or .. as a part: '$2'" ;;
  esac
  printf '%s\n' "$2" | sed -e 's|//*|/|g' -e 's|/$||'
}
prefix=$(directory_path --prefix "$prefix")
[ -n "$prefix" ] || die "the prefix / puts speed in /bin, /lib and /share; the system's own directories are the prefix /usr"
[ -z "$textfile_directory" ] || textfile_directory=$(directory_path --textfile-directory "$textfile_directory")

here=$(cd "$(dirname "$0")" && pwd)
record=$prefix/lib/speed/install-record
debian_textfile_directory=/var/lib/prometheus/node-exporter
case "$prefix" in
  /usr | /usr/local) unit_directory=$prefix/lib/systemd/system ;;
  *) unit_directory=/etc/systemd/system ;;
esac
systemd_runs() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }

sha256() { sha256sum <"$1" | cut -d' ' -f1; }

# The line of the record for path $1, if any.
recorded() {
  [ -f "$record" ] || return 0
  while read -r kind sum path; do
    [ "$kind" = file ] && [ "$path" = "$1" ] && { printf '%s\n' "$sum"; return 0; }
  done <"$record"
}

# --- Uninstall -------------------------------------------------------------------

if [ "$action" = uninstall ]; then
  [ -f "$record" ] || die "nothing to uninstall under $prefix: there is no $record"
  # An enabled timer's link would be left pointing at nothing.
  units=$(sed -n 's|^file [0-9a-f]* \(.*/systemd/system/speed-textfile@\.[a-z]*\)$|\1|p' "$record")
  if [ -n "$units" ] && [ -d /etc/systemd/system ]; then
    enabled=$(find /etc/systemd/system -path '*.wants/speed-textfile@*' -o -path '*.requires/speed-textfile@*' |
      sed 's|.*/||' | sort -u)
    for unit in $enabled; do
      die "$unit is still enabled: systemctl disable --now $unit first (and any other speed-textfile timer)"
    done
  fi
  kept=0
  while read -r kind sum path; do
    [ "$kind" = file ] || continue
    if [ -f "$path" ] && [ ! -L "$path" ] && [ "$(sha256 "$path")" = "$sum" ]; then
      rm -f "$path"
      say "removed $path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      say "kept $path: it changed since it was installed"
      kept=1
    fi
  done <"$record"
  directories=$(sed -n 's/^dir //p' "$record")
  rm -f "$record"
  # Deepest first: the record lists each directory after its parent.
  for directory in $(printf '%s\n' "$directories" | sed '1!G;h;$!d'); do
    if rmdir "$directory" 2>/dev/null; then say "removed $directory/"; fi
  done
  [ -z "$units" ] || ! systemd_runs || systemctl daemon-reload
  [ "$kept" = 0 ] || say "the files kept are yours now; remove them by hand if you do not want them"
  exit 0
fi

# --- Install ------------------------------------------------------------------------

# What goes where: the source in this directory, its place and its mode. A
# template (NAME.in) is filled in with the paths of this install on the way,
# and the service with the textfile directory given. Nothing goes through a
# temporary directory, which a minimal root may lack.
docs=$prefix/share/doc/speed
fill() {
  directory_expression=""
  case "$1" in
    *.service.in) directory_expression=${textfile_directory:+s|$debian_textfile_directory|$textfile_directory|g} ;;
  esac
  sed -e "s|@SPEED_TEXTFILE_SCRIPT@|$prefix/lib/speed/speed-textfile|g" -e "s|@SPEED_PROGRAM@|$prefix/bin/speed|g" \
    -e "s|@SPEED_FLEET_DOC@|$docs/docs/fleet.md|g" -e "s|@SPEED_EXAMPLES@|$docs/examples|g" \
    -e "$directory_expression" "$here/$1"
}
[ -f "$here/collector/speed-textfile.8.in" ] || die "run the install.sh of the unpacked tarball, in its directory"
plan="speed $prefix/bin/speed 755
speed.1 $prefix/share/man/man1/speed.1 644
collector/speed-textfile $prefix/lib/speed/speed-textfile 755
collector/speed-textfile.8.in $prefix/share/man/man8/speed-textfile.8 644
collector/fleet.md $docs/docs/fleet.md 644
collector/speed-alerts.rules.yml $docs/examples/speed-alerts.rules.yml 644
install.sh $prefix/lib/speed/install.sh 755"
# systemd running, or installed (an image being prepared).
if [ -d /run/systemd/system ] || command -v systemctl >/dev/null 2>&1; then
  with_units=1
  plan="$plan
collector/speed-textfile@.service.in $unit_directory/speed-textfile@.service 644
collector/speed-textfile@.timer $unit_directory/speed-textfile@.timer 644"
else
  with_units=0
fi

# Nothing is written until every place is known to be free or this script's.
conflicts=""
while read -r source place mode; do
  [ -f "$here/$source" ] || die "$source is missing here: unpack the whole tarball again"
  case "$source" in
    *.in)
      unknown=$(fill "$source" | grep -o '@[A-Z_]*@' | head -n1)
      [ -z "$unknown" ] || die "$source names a place this script does not fill in: $unknown" ;;
  esac
  [ -e "$place" ] || [ -L "$place" ] || continue
  sum=$(recorded "$place")
  if [ -z "$sum" ]; then
    conflicts="$conflicts
  $place, which this script did not install"
  elif [ ! -f "$place" ] || [ -L "$place" ] || [ "$(sha256 "$place")" != "$sum" ]; then
    conflicts="$conflicts
  $place, which changed since this script installed it"
  fi
done <<PLAN
$plan
PLAN
[ -z "$conflicts" ] || die "nothing installed: these would be overwritten (move them away first):$conflicts"

# The directories missing, each after its parent.
created=""
while read -r source place mode; do
  missing="" directory=${place%/*}
  while [ -n "$directory" ] && [ ! -e "$directory" ]; do
    missing="$directory
$missing"
    directory=${directory%/*}
  done
  for directory in $missing; do
    mkdir "$directory"
    chmod 755 "$directory"
    created="$created
dir $directory"
  done
done <<PLAN
$plan
PLAN

# Each file is written beside its place and renamed into it, and so is the
# record at every change, which names each file as soon as it is in place:
# an install that stops half-way leaves a record of what it wrote, for
# --uninstall.
pending=""
trap 'rm -f "$pending"' EXIT
replace_record() {
  chmod 644 "$pending"
  mv -f "$pending" "$record"
  pending=""
}
pending=$record.new-$$
{
  printf '# What ./install.sh of speed wrote, for ./install.sh --uninstall --prefix %s\n' "$prefix"
  [ ! -f "$record" ] || grep -v '^#' "$record" || true
  [ -z "$created" ] || printf '%s\n' "$created" | sed '/^$/d'
} >"$pending"
replace_record
while read -r source place mode; do
  pending=$place.new-$$
  case "$source" in
    *.in) fill "$source" >"$pending" ;;
    *) cp "$here/$source" "$pending" ;;
  esac
  chmod "$mode" "$pending"
  mv -f "$pending" "$place"
  pending=$record.new-$$
  {
    awk -v place="$place" '!($1 == "file" && $3 == place)' "$record"
    printf 'file %s %s\n' "$(sha256 "$place")" "$place"
  } >"$pending"
  replace_record
  say "installed $place"
done <<PLAN
$plan
PLAN

if [ "$with_units" = 1 ]; then
  ! systemd_runs || systemctl daemon-reload
  say "the units speed-textfile@.service and .timer are in $unit_directory, not enabled; see $docs/docs/fleet.md"
else
  say "no systemd here, so no units: run the collector from cron, as $docs/docs/fleet.md shows"
fi
if ! python3 -B -c 'import prometheus_client' 2>/dev/null; then
  say "the collector needs python3 and Prometheus's Python client: python3-prometheus-client (Debian, Ubuntu)," \
    "python3-prometheus_client (Fedora; RHEL from EPEL), python-prometheus_client (Arch), py3-prometheus-client (Alpine)"
fi
if [ "$prefix" = /usr/local ]; then
  say "to remove what it wrote: $prefix/lib/speed/install.sh --uninstall"
else
  say "to remove what it wrote: $prefix/lib/speed/install.sh --uninstall --prefix $prefix"
fi

#!/usr/bin/env bash
# Throughput and CPU cost of `speed` against nginx on loopback, beside the
# curl command line fetching the same file. Nothing here is asserted: it
# prints numbers to compare between builds.
#   bench/run.sh [path/to/speed] [size in MiB] [runs]
set -euo pipefail
. "$(dirname "$0")/../scripts/nginx-on-loopback.sh"

speed=$(realpath "${1:-build/speed}")
size_mib=${2:-1024}
runs=${3:-5}
work=$(mktemp -d /tmp/speed-bench.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
mkdir -p "$work/www"
head -c $((size_mib * 1024 * 1024)) /dev/zero > "$work/www/file.bin"
gzip -1 -c "$work/www/file.bin" > "$work/www/file.gz"
chmod -R a+rX "$work/www"
nginx_extra='location = /file.gz { add_header Content-Encoding gzip; default_type application/octet-stream; }'
start_nginx "$work" "$port"

measure() {  # label, command...
  local label=$1; shift
  local total_cpu=0 total_wall=0 max_rss=0
  for _ in $(seq 1 "$runs"); do
    read -r user sys wall rss < <( { /usr/bin/time -f "%U %S %e %M" "$@" >/dev/null; } 2>&1 | tail -1)
    total_cpu=$(awk "BEGIN { print $total_cpu + $user + $sys }")
    total_wall=$(awk "BEGIN { print $total_wall + $wall }")
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
  done
  printf '%-28s cpu %6.2f s  wall %6.2f s  max RSS %6d KiB  (%d runs of %d MiB)\n' \
    "$label" "$total_cpu" "$total_wall" "$max_rss" "$runs" "$size_mib"
}

base="http://127.0.0.1:$port"
measure "speed, identity" "$speed" -url "$base/file.bin"
measure "curl, identity" curl -s -o /dev/null "$base/file.bin"
measure "speed, gzip-decoded" "$speed" -url "$base/file.gz"
measure "curl --compressed, gzip" curl -s --compressed -o /dev/null "$base/file.gz"

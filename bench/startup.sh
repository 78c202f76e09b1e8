#!/usr/bin/env bash
# Start-up cost: the wall time of one whole run that downloads a 1-byte body
# from nginx on loopback over plain HTTP, for the package's binary (linked
# with Debian's shared libraries), the static build for any Linux and the
# curl command line. With so little to fetch, the time is mostly that of
# starting the program: loading and relocating its libraries, initialising
# OpenSSL and curl. Rounds interleave the programs, each round running each
# one RUNS times in a row; the figure of a round is the mean of its runs.
# Nothing here is asserted: it prints figures to compare.
#   bench/startup.sh [package binary] [static binary] [rounds] [runs] [results.csv]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/nginx-on-loopback.sh"
. "$here/lib.sh"

package=$(realpath "${1:-build/speed}")
static=$(realpath "${2:-build-portable/x86_64/speed}")
rounds=${3:-7}
runs=${4:-200}
results=${5:-$here/results/startup.csv}
make_nginx_work speed-bench-startup

for binary in "$package" "$static"; do
  [ -x "$binary" ] || { echo "startup: no $binary (make build; make portable)" >&2; exit 1; }
done
mkdir -p "$work/www"
printf 'x' >"$work/www/one.bin"
chmod -R a+rX "$work/www"
port=$(free_port)
start_nginx "$work" "$port"
url=http://127.0.0.1:$port/one.bin

client() {  # tool: the command line
  case $1 in
    speed-package) echo "$package -url $url" ;;
    speed-static) echo "$static -url $url" ;;
    curl) echo "curl -s -o /dev/null $url" ;;
  esac
}

measure() {  # tool round
  local tool=$1 round=$2 command start end i
  command=$(client "$tool")
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    # shellcheck disable=SC2086
    $command >/dev/null || { echo "startup: $tool failed" >&2; exit 1; }
  done
  end=$(date +%s%N)
  awk -v t="$tool" -v r="$round" -v n="$runs" -v ns="$((end - start))" -v out="$results" \
    'BEGIN { ms = ns / n / 1e6; printf "%s,%d,%d,%.4f\n", t, r, n, ms >> out
             printf "%-14s round %d: %.3f ms a run\n", t, r, ms }'
}

tools="speed-package speed-static curl"
mkdir -p "$(dirname "$results")"
[ -s "$results" ] || echo "tool,round,runs,ms_per_run" >"$results"
echo "results: $results ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
machine_notes "${results%.csv}.txt" start
for tool in $tools; do  # one uncounted run each
  command=$(client "$tool")
  # shellcheck disable=SC2086
  $command >/dev/null
done
for round in $(seq 1 "$rounds"); do
  for tool in $tools; do
    measure "$tool" "$round"
  done
done
machine_notes "${results%.csv}.txt" end
# Medians over the rounds of this run, with the lowest and highest round.
tail -n $((rounds * 3)) "$results" | awk -F, '
  { v[$1] = v[$1] " " $4 }
  END {
    for (t in v) {
      n = split(substr(v[t], 2), a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      printf "%-14s median %.3f ms a run (%.3f-%.3f)\n", t, (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[1], a[n]
    }
  }' | sort

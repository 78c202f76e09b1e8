#!/usr/bin/env bash
# CPU per GiB of a large download on loopback with nginx and the client each
# pinned to a core of its own (taskset), so that neither's scheduling shows
# in the other's figures: speed beside a bare recv() loop (bench/recv_loop.cpp,
# plain HTTP only) and the curl command line; HTTPS/1.1 and HTTPS/2 for speed
# and curl. CPU is the client's user and system time (bench/cpu_time.cpp).
# Then, under strace, how many recvfrom and poll calls speed makes per GiB
# of plain HTTP and HTTPS/1.1. Nothing here is asserted: it prints figures to compare.
#   bench/pinned.sh [path/to/speed] [size in MiB] [rounds] [results.csv]
# BENCH_BASELINE=path/to/other/speed adds a second build to every round and
# to the strace counts; BENCH_SERVER_CORE and BENCH_CLIENT_CORE pick the
# cores (2 and 3 unless told).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/nginx-on-loopback.sh"
. "$here/lib.sh"

speed=$(realpath "${1:-build/speed}")
size_mib=${2:-1024}
rounds=${3:-5}
results=${4:-$here/results/pinned.csv}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
server_core=${BENCH_SERVER_CORE:-2}
client_core=${BENCH_CLIENT_CORE:-3}
limit=600  # seconds for any one client run
make_nginx_work speed-pinned

mkdir -p "$work/www" "$work/tls"
g++ -O2 -std=c++20 "$here/recv_loop.cpp" -o "$work/recv_loop"
g++ -O2 -std=c++20 "$here/cpu_time.cpp" -o "$work/cpu_time"
echo "Preparing $size_mib MiB of random bytes..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
chmod -R a+rX "$work/www"
make_certs "$work/tls" "IP:127.0.0.1"

port=$(free_port)
tls1_port=$(free_port)
tls2_port=$(free_port)
nginx_extra=$(tls_listeners "$work/tls" "$tls1_port" "$tls2_port")
start_nginx "$work" "$port"
# The master and its worker; the worker serves every request.
for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do
  taskset -a -cp "$server_core" "$pid" > /dev/null
done
cat "$work/www/file.bin" > /dev/null  # page cache

url_for() {
  case $1 in
    http) echo "http://127.0.0.1:$port/file.bin" ;;
    https1) echo "https://127.0.0.1:$tls1_port/file.bin" ;;
    https2) echo "https://127.0.0.1:$tls2_port/file.bin" ;;
  esac
}

client() {  # tool transport: the command line of the client
  local url
  url=$(url_for "$2")
  case $1 in
    speed) echo "$speed -url $url" ;;
    speed-baseline) echo "$baseline -url $url" ;;
    recv-loop) echo "$work/recv_loop 127.0.0.1 $port /file.bin" ;;
    curl)
      local flags="-s -o /dev/null --cacert $work/tls/ca.pem"
      [ "$2" = https1 ] && flags="$flags --http1.1"
      echo "curl $flags $url" ;;
  esac
}

bytes=$((size_mib * 1024 * 1024))
measure() {  # tool transport round
  local tool=$1 transport=$2 round=$3 user sys
  # shellcheck disable=SC2046
  read -r user sys < <( { SSL_CERT_FILE=$work/tls/ca.pem timeout "$limit" \
    taskset -c "$client_core" "$work/cpu_time" $(client "$tool" "$transport") > /dev/null; } 2>&1 | tail -1)
  echo "$transport,$tool,$round,$bytes,$user,$sys" | tee -a "$work/run.csv" >> "$results"
  awk -v t="$transport" -v c="$tool" -v r="$round" -v b="$bytes" -v u="$user" -v y="$sys" \
    'BEGIN { printf "%-7s %-15s round %d: cpu %6.3f s/GiB (user %.3f, sys %.3f)\n", t, c, r, (u + y) / (b / 1073741824), u, y }'
}

# Calls per GiB under strace, for one build and transport: recvfrom, and
# poll told apart as curl's own zero-time check of its one socket and the
# loop's wait (several descriptors, or a time to wait).
syscalls() {  # tool transport
  local trace="$work/strace.$1.$2"
  # shellcheck disable=SC2046
  SSL_CERT_FILE=$work/tls/ca.pem timeout "$limit" taskset -c "$client_core" \
    strace -f -e trace=recvfrom,poll,ppoll -o "$trace" $(client "$1" "$2") > /dev/null
  awk -v tool="$1" -v transport="$2" -v gib="$(awk "BEGIN { print $bytes / 1073741824 }")" '
    /recvfrom\(/ { recv++ }
    /poll\(/ { if ($0 ~ /\}\], 1, 0\)/) check++; else wait++ }
    END { printf "strace %-7s %-15s per GiB: recvfrom %d, poll %d (curl'"'"'s zero-time check %d, the loop'"'"'s wait %d)\n",
                 transport, tool, recv / gib, (check + wait) / gib, check / gib, wait / gib }' "$trace"
}

tools="speed curl"
[ -n "$baseline" ] && tools="speed speed-baseline curl"
mkdir -p "$(dirname "$results")"
[ -s "$results" ] || echo "transport,tool,round,bytes,user_s,sys_s" > "$results"
: > "$work/run.csv"
echo "results: $results (server on core $server_core, client on core $client_core; load $(cut -d' ' -f1-3 /proc/loadavg))"
machine_notes "${results%.csv}.txt" start
for round in $(seq 1 "$rounds"); do
  measure recv-loop http "$round"
  for transport in http https1 https2; do
    for tool in $tools; do
      measure "$tool" "$transport" "$round"
    done
  done
done
machine_notes "${results%.csv}.txt" end
# Medians of this run, and each against the bare loop's.
sort -t, -k1,2 "$work/run.csv" | awk -F, '
  { key = $1 " " $2; cpu[key, ++n[key]] = ($5 + $6) / ($4 / 1073741824); if (!(key in seen)) { seen[key]; order[++keys] = key } }
  function median(key,   i, j, t, m) {
    m = n[key]
    for (i = 1; i <= m; i++) v[i] = cpu[key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
  END {
    floor = median("http recv-loop")
    for (k = 1; k <= keys; k++) {
      split(order[k], part, " ")
      printf "median %-7s %-15s cpu %6.3f s/GiB", part[1], part[2], median(order[k])
      if (part[1] == "http" && floor > 0) printf "  %.2fx the bare loop", median(order[k]) / floor
      printf "\n"
    }
  }'
for transport in http https1; do
  syscalls speed "$transport"
  [ -n "$baseline" ] && syscalls speed-baseline "$transport"
done
exit 0

#!/usr/bin/env bash
# CPU per GiB of a large download on loopback with nginx and the client each
# pinned to a core of its own (taskset), so that neither's scheduling shows
# in the other's figures: speed beside a bare recv() loop (bench/recv_loop.cpp,
# plain HTTP only; and the same waiting in poll() before each read that
# emptied the socket, the floor of a client driven by a wait on its sockets,
# as curl's interface is) and the curl command line; HTTPS/1.1 and HTTPS/2
# for speed and curl. CPU is the client's user and system time (bench/cpu_time.cpp).
# Each client also fetches 100 bytes, its start-up, so that what a GiB costs
# beyond starting can be told apart. Then the system calls speed makes per
# GiB of plain HTTP and HTTPS/1.1, counted by the kernel (perf stat), which
# unlike strace does not slow the client and so change how much each read
# finds. Nothing here is asserted: it prints figures to compare.
#   bench/pinned.sh [path/to/speed] [size in MiB] [rounds] [results.csv]
# BENCH_STATIC=path/to/static/speed adds the static build (its own curl, with
# the project's changes) to every round and to the counts, and
# BENCH_BASELINE=path/to/other/speed another build; BENCH_SERVER_CORE and
# BENCH_CLIENT_CORE pick the cores (2 and 3 unless told).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/nginx-on-loopback.sh"
. "$here/lib.sh"

speed=$(realpath "${1:-build/speed}")
size_mib=${2:-1024}
rounds=${3:-5}
results=${4:-$here/results/pinned.csv}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
static=${BENCH_STATIC:+$(realpath "$BENCH_STATIC")}
server_core=${BENCH_SERVER_CORE:-2}
client_core=${BENCH_CLIENT_CORE:-3}
limit=600  # seconds for any one client run
make_nginx_work speed-pinned

mkdir -p "$work/www" "$work/tls"
g++ -O2 -std=c++20 "$here/recv_loop.cpp" -o "$work/recv_loop"
g++ -O2 -std=c++20 "$here/cpu_time.cpp" -o "$work/cpu_time"
echo "Preparing $size_mib MiB of random bytes..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
head -c 100 /dev/urandom > "$work/www/start.bin"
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
    start) echo "http://127.0.0.1:$port/start.bin" ;;
    https1) echo "https://127.0.0.1:$tls1_port/file.bin" ;;
    https2) echo "https://127.0.0.1:$tls2_port/file.bin" ;;
  esac
}

client() {  # tool transport: the command line of the client
  local url
  url=$(url_for "$2")
  case $1 in
    speed) echo "$speed -url $url" ;;
    speed-static) echo "$static -url $url" ;;
    speed-baseline) echo "$baseline -url $url" ;;
    recv-loop) echo "$work/recv_loop 127.0.0.1 $port /${url##*/}" ;;
    poll-loop) echo "$work/recv_loop 127.0.0.1 $port /${url##*/} poll" ;;
    curl)
      local flags="-s -o /dev/null --cacert $work/tls/ca.pem"
      [ "$2" = https1 ] && flags="$flags --http1.1"
      echo "curl $flags $url" ;;
  esac
}

bytes=$((size_mib * 1024 * 1024))
measure() {  # tool transport round
  local tool=$1 transport=$2 round=$3 user sys bytes=$bytes
  [ "$transport" = start ] && bytes=100
  # shellcheck disable=SC2046
  read -r user sys < <( { SSL_CERT_FILE=$work/tls/ca.pem timeout "$limit" \
    taskset -c "$client_core" "$work/cpu_time" $(client "$tool" "$transport") > /dev/null; } 2>&1 | tail -1)
  echo "$transport,$tool,$round,$bytes,$user,$sys" | tee -a "$work/run.csv" >> "$results"
  awk -v t="$transport" -v c="$tool" -v r="$round" -v b="$bytes" -v u="$user" -v y="$sys" 'BEGIN {
    if (t == "start") printf "%-7s %-15s round %d: cpu %6.4f s (user %.4f, sys %.4f)\n", t, c, r, u + y, u, y
    else printf "%-7s %-15s round %d: cpu %6.3f s/GiB (user %.3f, sys %.3f)\n", t, c, r, (u + y) / (b / 1073741824), u, y }'
}

# Calls per GiB for one build and transport, as the kernel counts them:
# recvfrom, the poll family (curl's zero-time checks of its socket and the
# loop's waits alike: curl in the static builds checks with select), and
# the times the client was switched out.
syscalls() {  # tool transport
  local calls=syscalls:sys_enter_
  # shellcheck disable=SC2046
  if ! SSL_CERT_FILE=$work/tls/ca.pem timeout "$limit" taskset -c "$client_core" \
    perf stat -x, -o "$work/perf.$1.$2" -e "${calls}recvfrom,${calls}poll,${calls}ppoll,${calls}select,${calls}pselect6,context-switches" \
    $(client "$1" "$2") > /dev/null 2>&1; then
    echo "perf stat could not count $1's system calls (it needs root and the kernel's tracepoints)"
    return 0
  fi
  awk -F, -v tool="$1" -v transport="$2" -v gib="$(awk "BEGIN { print $bytes / 1073741824 }")" '
    $3 ~ /recvfrom$/ { recv = $1 }
    $3 ~ /poll$|select$|pselect6$/ { waits += $1 }
    $3 == "context-switches" { switches = $1 }
    END { printf "calls   %-7s %-15s per GiB: recvfrom %d, poll or select %d (%.2f a read), switched out %d\n",
                 transport, tool, recv / gib, waits / gib, recv ? waits / recv : 0, switches / gib }' "$work/perf.$1.$2"
}

builds="speed"
[ -n "$static" ] && builds="$builds speed-static"
[ -n "$baseline" ] && builds="$builds speed-baseline"
tools="$builds curl"
mkdir -p "$(dirname "$results")"
[ -s "$results" ] || echo "transport,tool,round,bytes,user_s,sys_s" > "$results"
: > "$work/run.csv"
echo "results: $results (server on core $server_core, client on core $client_core; load $(cut -d' ' -f1-3 /proc/loadavg))"
machine_notes "${results%.csv}.txt" start
for round in $(seq 1 "$rounds"); do
  measure recv-loop http "$round"
  measure poll-loop http "$round"
  for tool in recv-loop $tools; do
    measure "$tool" start "$round"
  done
  for transport in http https1 https2; do
    for tool in $tools; do
      measure "$tool" "$transport" "$round"
    done
  done
done
machine_notes "${results%.csv}.txt" end
# Medians of this run; plain HTTP against the bare loop's, whole and beyond
# each client's start-up.
sort -t, -k1,2 "$work/run.csv" | awk -F, '
  { key = $1 " " $2; cpu[key, ++n[key]] = $1 == "start" ? $5 + $6 : ($5 + $6) / ($4 / 1073741824)
    if (!(key in seen)) { seen[key]; order[++keys] = key } }
  function median(key,   i, j, t, m) {
    m = n[key]
    for (i = 1; i <= m; i++) v[i] = cpu[key, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    lo = v[1]; hi = v[m]
    return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
  END {
    floor = median("http recv-loop")
    floor_start = median("start recv-loop")
    poll_floor = median("http poll-loop")
    for (k = 1; k <= keys; k++) {
      split(order[k], part, " ")
      if (part[1] == "start") {
        printf "median %-7s %-15s cpu %6.4f s for 100 bytes (%.4f-%.4f)\n", part[1], part[2], median(order[k]), lo, hi
        continue
      }
      printf "median %-7s %-15s cpu %6.3f s/GiB (%.3f-%.3f)", part[1], part[2], median(order[k]), lo, hi
      if (part[1] == "http" && floor > 0) {
        printf "  %.2fx the bare loop", median(order[k]) / floor
        if (("start " part[2]) in seen && floor > floor_start)
          printf ", %.2fx beyond start-up", (median(order[k]) - median("start " part[2])) / (floor - floor_start)
        if (poll_floor > 0) printf ", %.2fx the poll loop", median(order[k]) / poll_floor
      }
      printf "\n"
    }
  }'
for transport in http https1; do
  for tool in $builds; do
    syscalls "$tool" "$transport"
  done
done
exit 0

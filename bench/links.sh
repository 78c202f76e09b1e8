#!/usr/bin/env bash
# How close `speed` comes to a link's real rate, beside curl and wget, on
# shaped links between two private network namespaces. The server's side of a
# veth pair is rate-limited with tbf; the client's side sends every arriving
# packet through a TUN device where bench/delay_line.cpp holds it for the
# round-trip time and drops a share at random. nginx serves HTTP/1.1 and
# HTTPS with HTTP/2. Nothing is asserted: it prints figures.
#   bench/links.sh [path/to/speed] [rounds] [results.csv] [profiles]
# A profile is NAME:RATE_MBIT:RTT_MS:LOSS_PERCENT:SIZE_MIB; several are
# separated by spaces. Needs root (namespaces, tc).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/nginx-on-loopback.sh"
. "$here/lib.sh"

speed=$(realpath "${1:-build/speed}")
rounds=${2:-5}
results=${3:-$here/results/links.csv}
profiles=${4:-"100M-20ms:100:20:0:100 1G-50ms:1000:50:0:1024 20M-100ms-loss:20:100:0.5:8"}
limit=600  # seconds for any one client run

tag=$$
srv=speed-bench-srv-$tag
cli=speed-bench-cli-$tag
server_ip=198.18.0.1
client_ip=198.18.0.2
work=$(mktemp -d /tmp/speed-links.XXXXXX)
chmod 755 "$work"
nginx_pid=""
delay_pid=""
made_srv=""
made_cli=""

stop_pid() {  # only ever a process this script started
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  stop_pid "$delay_pid"
  stop_pid "$nginx_pid"
  if [ -n "$made_cli" ]; then
    ip -n "$cli" tuntap del dev dl0 mode tun 2>/dev/null
    ip netns del "$cli"
  fi
  [ -n "$made_srv" ] && ip netns del "$srv"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

in_srv() { ip netns exec "$srv" "$@"; }
in_cli() { ip netns exec "$cli" "$@"; }

g++ -O2 -std=c++20 "$here/delay_line.cpp" -o "$work/delay_line"

# Two namespaces, one veth pair, addresses from the benchmarking range and no
# route anywhere else.
ip netns add "$srv"; made_srv=1
ip netns add "$cli"; made_cli=1
ip -n "$srv" link add veth0 type veth peer name veth0 netns "$cli"
ip -n "$srv" addr add "$server_ip/30" dev veth0
ip -n "$cli" addr add "$client_ip/30" dev veth0
for ns in "$srv" "$cli"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set veth0 up
  # The stock 4 MiB send buffer would cap 1 Gbit/s at 50 ms near 670 Mbit/s;
  # no run may inherit the last one's congestion state from the metrics cache.
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_rmem="4096 131072 134217728" \
    net.ipv4.tcp_wmem="4096 16384 134217728" net.ipv4.tcp_no_metrics_save=1
done
# The delay line: the client's ingress goes to dl0, and what the program
# writes back arrives on dl0, so reverse-path filtering must let it in.
ip -n "$cli" tuntap add dev dl0 mode tun
ip -n "$cli" link set dl0 up
in_cli sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
  net.ipv4.conf.dl0.rp_filter=0 net.ipv4.conf.veth0.rp_filter=0 net.ipv4.conf.dl0.accept_local=1
tc -n "$cli" qdisc add dev veth0 ingress
tc -n "$cli" filter add dev veth0 parent ffff: protocol ip u32 match u32 0 0 \
  action mirred egress redirect dev dl0

# Server: files, certificate, nginx with its own configuration.
mkdir -p "$work/www" "$work/tls"
make_certs "$work/tls" "IP:$server_ip"
nginx_netns=$srv
nginx_extra="
    listen $server_ip:443 ssl http2;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;"
start_nginx "$work" 80 "$server_ip"

start_delay_line() {  # rtt_ms loss_percent
  stop_pid "$delay_pid"
  # Real-time priority keeps the delay honest on a busy machine; the
  # program sleeps between deadlines and uses little CPU.
  ip netns exec "$cli" chrt -f 20 "$work/delay_line" dl0 "$1" "$2" "$tag" > "$work/delay_line.log" &
  delay_pid=$!
  sleep 0.3
}

fetch() {  # tool url: prints the body rate in Mbit/s
  local tool=$1 url=$2 out
  in_cli ip tcp_metrics flush all 2>/dev/null || true
  in_srv ip tcp_metrics flush all 2>/dev/null || true
  case $tool in
    speed)
      out=$(in_cli env SSL_CERT_FILE="$work/tls/ca.pem" timeout "$limit" "$speed" -url "$url" 2>&1 || true)
      rate_speed "$out" ;;
    curl)
      out=$(in_cli timeout "$limit" curl -s --cacert "$work/tls/ca.pem" -o /dev/null \
        -w '%{size_download} %{time_total} %{time_starttransfer}' "$url" 2>/dev/null || true)
      rate_curl "$out" ;;
    wget)
      out=$(in_cli timeout "$limit" wget -O /dev/null --ca-certificate="$work/tls/ca.pem" \
        --report-speed=bits --progress=dot:giga "$url" 2>&1 || true)
      rate_wget "$out" ;;
  esac
}

mkdir -p "$(dirname "$results")"
[ -s "$results" ] || echo "profile,rate_mbit,rtt_ms,loss_percent,transport,tool,round,mbit_s" > "$results"
echo "results: $results ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
machine_notes "${results%.csv}.txt" start
for profile in $profiles; do
  IFS=: read -r name rate rtt loss size <<<"$profile"
  file="$work/www/file-$size.bin"
  [ -f "$file" ] || head -c $((size * 1024 * 1024)) /dev/urandom > "$file"
  chmod -R a+rX "$work/www"
  cat "$file" > /dev/null  # in the page cache before any timed run
  # tbf: a burst of a millisecond at the rate (at least 64 KiB), and a queue
  # of one bandwidth-delay product, so that a window cut after a drop drains
  # the queue without leaving the link idle: the limit, not losses in the
  # queue, sets the rate.
  burst=$(( rate * 1000000 / 8 / 1000 )); [ "$burst" -lt 65536 ] && burst=65536
  queue=$(( rate * 1000000 / 8 * rtt / 1000 + burst )); [ "$queue" -lt 262144 ] && queue=262144
  tc -n "$srv" qdisc replace dev veth0 root tbf rate "${rate}mbit" burst "$burst" limit "$queue"
  start_delay_line "$rtt" "$loss"
  for transport in http1 h2; do
    case $transport in
      http1) url="http://$server_ip/file-$size.bin" ;;
      h2) url="https://$server_ip/file-$size.bin" ;;
    esac
    fetch speed "$url" > /dev/null  # uncounted: opens the profile
    for round in $(seq 1 "$rounds"); do
      for tool in speed curl wget; do
        r=$(fetch "$tool" "$url")
        echo "$name,$rate,$rtt,$loss,$transport,$tool,$round,$r" >> "$results"
        printf '%-16s %-6s %-6s round %d: %9s Mbit/s\n' "$name" "$transport" "$tool" "$round" "$r"
      done
    done
  done
  stop_pid "$delay_pid"; delay_pid=""
  cat "$work/delay_line.log"
done
machine_notes "${results%.csv}.txt" end

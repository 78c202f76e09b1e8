#!/usr/bin/env bash
# Throughput, CPU cost and memory of `speed` against nginx on loopback, beside
# the curl and wget command lines fetching the same bodies: plain HTTP,
# HTTPS/1.1, HTTPS/2 (both TLS 1.3) and a gzip-encoded body of real text.
# Rounds interleave the tools so that a busy machine slows all of them alike.
# Nothing here is asserted: it prints figures to compare.
#   bench/run.sh [path/to/speed] [size in MiB] [rounds] [results.csv]
# BENCH_BASELINE=path/to/other/speed adds a second build to every round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/nginx-on-loopback.sh"
. "$here/lib.sh"

speed=$(realpath "${1:-build/speed}")
size_mib=${2:-1024}
rounds=${3:-5}
results=${4:-$here/results/loopback.csv}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
gzip_text_mib=$(( size_mib < 256 ? size_mib : 256 ))
limit=600  # seconds for any one client run
make_nginx_work speed-bench

mkdir -p "$work/www" "$work/tls"
echo "Preparing bodies: $size_mib MiB of random bytes, $gzip_text_mib MiB of C headers gzip-encoded..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/file.bin"
head -c $((1024 * 1024)) /dev/urandom > "$work/www/small.bin"
# Real text compresses and decodes at real-text speed; zeros would flatter both.
# head ends the reading early, so the pipe's first commands die of SIGPIPE.
(set +o pipefail
 find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat 2>/dev/null \
   | head -c $((gzip_text_mib * 1024 * 1024)) | gzip -6 > "$work/www/text.txt")
gzip_decoded=$(gzip -dc "$work/www/text.txt" | wc -c)
(set +o pipefail; gzip -dc "$work/www/text.txt" 2>/dev/null | head -c $((1024 * 1024)) | gzip -6 > "$work/www/small.txt")
chmod -R a+rX "$work/www"
make_certs "$work/tls" "IP:127.0.0.1"

port=$(free_port)
tls1_port=$(free_port)
tls2_port=$(free_port)
nginx_extra="$(tls_listeners "$work/tls" "$tls1_port" "$tls2_port")
    # Not named .gz: wget leaves a .gz file with a gzip encoding undecoded.
    location ~ \.txt\$ { add_header Content-Encoding gzip; types { } default_type text/plain; }"
start_nginx "$work" "$port"
cat "$work/www/"* > /dev/null  # page cache

url_for() {  # transport, size (big|small)
  local file=file.bin
  [ "$2" = small ] && file=small.bin
  case $1 in
    http) echo "http://127.0.0.1:$port/$file" ;;
    https1) echo "https://127.0.0.1:$tls1_port/$file" ;;
    https2) echo "https://127.0.0.1:$tls2_port/$file" ;;
    gzip) [ "$2" = small ] && echo "http://127.0.0.1:$port/small.txt" || echo "http://127.0.0.1:$port/text.txt" ;;
  esac
}

client() {  # tool transport url: the command line of the client
  local tool=$1 transport=$2 url=$3
  case $tool in
    speed) echo "$speed -url $url" ;;
    speed-baseline) echo "$baseline -url $url" ;;
    curl)
      local flags="-s -o /dev/null --cacert $work/tls/ca.pem"
      [ "$transport" = https1 ] && flags="$flags --http1.1"
      [ "$transport" = gzip ] && flags="$flags --compressed"
      echo "curl $flags $url" ;;
    wget)
      local flags="-q -O /dev/null --ca-certificate=$work/tls/ca.pem"
      [ "$transport" = gzip ] && flags="$flags --compression=gzip"
      echo "wget $flags $url" ;;
  esac
}

measure() {  # tool transport size round
  local tool=$1 transport=$2 size=$3 round=$4 url bytes start end wall user sys rss
  url=$(url_for "$transport" "$size")
  bytes=$size_mib
  case $transport-$size in
    gzip-big) bytes=$gzip_decoded ;;
    *-small) bytes=$((1024 * 1024)) ;;
    *) bytes=$((size_mib * 1024 * 1024)) ;;
  esac
  start=$(date +%s%N)
  # shellcheck disable=SC2046
  read -r user sys rss < <( { SSL_CERT_FILE=$work/tls/ca.pem timeout "$limit" /usr/bin/time -f "%U %S %M" \
    $(client "$tool" "$transport" "$url") > /dev/null; } 2>&1 | tail -1)
  end=$(date +%s%N)
  wall=$(awk "BEGIN { printf \"%.4f\", ($end - $start) / 1e9 }")
  echo "$transport,$tool,$size,$round,$bytes,$wall,$user,$sys,$rss" >> "$results"
  awk -v t="$transport" -v c="$tool" -v s="$size" -v r="$round" -v b="$bytes" -v w="$wall" -v u="$user" -v y="$sys" -v m="$rss" \
    'BEGIN { printf "%-7s %-15s %-5s round %d: %8.1f MB/s  cpu %5.2f s/GiB  rss %6d KiB\n",
             t, c, s, r, b / w / 1e6, (u + y) / (b / 1073741824), m }'
}

tools="speed curl wget"
[ -n "$baseline" ] && tools="speed speed-baseline curl wget"
mkdir -p "$(dirname "$results")"
[ -s "$results" ] || echo "transport,tool,size,round,bytes,wall_s,user_s,sys_s,maxrss_kib" > "$results"
echo "results: $results ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
machine_notes "${results%.csv}.txt" start
for transport in http https1 https2 gzip; do  # one uncounted run each
  "$speed" -url "$(url_for "$transport" big)" > /dev/null
done
for round in $(seq 1 "$rounds"); do
  for transport in http https1 https2 gzip; do
    for tool in $tools; do
      measure "$tool" "$transport" big "$round"
    done
  done
  # Memory must not grow with the body: the same runs on a 1 MiB body.
  for transport in http https1 https2 gzip; do
    measure speed "$transport" small "$round"
  done
done
machine_notes "${results%.csv}.txt" end

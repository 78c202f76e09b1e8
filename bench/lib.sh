# Sourced by the benchmarks: a throwaway CA, and the rate each client reports,
# in Mbit/s of 10^6 bits. Every run of a client has a time limit.

# make_certs DIR SAN: a CA (DIR/ca.pem) and a server certificate for SAN
# (e.g. IP:127.0.0.1) in DIR/server.pem and DIR/server.key.
make_certs() {
  local dir=$1 san=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=speed-bench-ca -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj /CN=speed-bench -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

# tls_listeners DIR PORT1 PORT2: nginx's server lines for HTTPS/1.1 on PORT1
# and HTTPS/2 on PORT2 of 127.0.0.1, with make_certs's certificate in DIR.
tls_listeners() {
  printf '\n    listen 127.0.0.1:%s ssl;\n    listen 127.0.0.1:%s ssl http2;' "$2" "$3"
  printf '\n    ssl_certificate %s/server.pem;\n    ssl_certificate_key %s/server.key;' "$1" "$1"
  printf '\n    ssl_protocols TLSv1.2 TLSv1.3;'
}

# Each client times the body alone, so the three figures compare like with
# like: speed's report (Mega-Bits of 2^20 over whole milliseconds), curl's
# size over the time after its first byte, wget's average rate.
#   rate_speed OUTPUT   rate_curl "SIZE TOTAL STARTTRANSFER"   rate_wget STDERR
rate_speed() {
  awk '/Mega-Bits\/second/ { printf "%.3f\n", $1 * 1048576 / 1e6; found = 1 } END { if (!found) print "nan" }' <<<"$1"
}
rate_curl() {
  awk '{ if ($2 > $3) printf "%.3f\n", $1 * 8 / ($2 - $3) / 1e6; else print "nan" }' <<<"$1"
}
# wget --report-speed=bits prints "(94.3 Mb/s)" with units of 1000.
rate_wget() {
  grep -o '([0-9.]* [KMG]\?b/s)' <<<"$1" | tail -1 | tr -d '()' | awk '
    { v = $1; u = $2
      if (u == "b/s") v /= 1e6; else if (u == "Kb/s") v /= 1e3; else if (u == "Gb/s") v *= 1e3
      printf "%.3f\n", v; found = 1 }
    END { if (!found) print "nan" }'
}

# machine_notes FILE start|end: what the figures were measured on, and how
# busy the machine was, beside the results.
machine_notes() {
  local file=$1 when=$2
  if [ "$when" = start ]; then
    {
      echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
      echo "cores: $(nproc)"
      echo "kernel: $(uname -r)"
      echo "openssl: $(openssl version | cut -d' ' -f2)"
      echo "curl: $(curl --version | head -1 | cut -d' ' -f2)"
      echo "wget: $(wget --version | head -1 | cut -d' ' -f3)"
      echo "nginx: $(/usr/sbin/nginx -v 2>&1 | cut -d/ -f2)"
    } > "$file"
  fi
  echo "load at $when: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$file"
}

#!/usr/bin/env bash
# Serves a generated 100 MiB file from nginx on 127.0.0.1 and measures it.
set -euo pipefail

speed=${1:-build/speed}
speed=$(realpath "$speed")
work=$(mktemp -d /tmp/speed-demo.XXXXXX)
chmod 755 "$work"
nginx_pid=""

cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
echo "Generating a 100 MiB test file..."
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/www/test-100MiB.bin"
chmod -R a+rX "$work/www"

cat > "$work/nginx.conf" <<CONF
worker_processes 1;
error_log $work/error.log warn;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF

/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

for _ in $(seq 1 50); do
  if /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

address="http://127.0.0.1:$port/test-100MiB.bin"
echo "nginx (pid $nginx_pid) serves $address"
echo "\$ $speed -url $address"
"$speed" -url "$address"

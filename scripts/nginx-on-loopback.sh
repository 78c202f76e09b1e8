# shellcheck shell=bash
# Sourced by demo.sh and the benchmarks: serves $work/www from nginx on
# 127.0.0.1:$port (or HOST:$port), in the foreground of a background job
# whose PID lands in $nginx_pid, until stop_nginx. Extra server directives
# may come in $nginx_extra; with $nginx_netns set, nginx runs in that network
# namespace.
start_nginx() {
  local work=$1 port=$2 host=${3:-127.0.0.1}
  local in_netns=()
  [ -n "${nginx_netns:-}" ] && in_netns=(ip netns exec "$nginx_netns")
  mkdir -p "$work/www" "$work/tmp"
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
    listen $host:$port;
    root $work/www;
    ${nginx_extra:-}
  }
}
CONF
  # ip netns exec replaces itself with nginx, so the PID is nginx's own.
  "${in_netns[@]}" /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    if "${in_netns[@]}" /usr/bin/python3 -c "import socket; socket.create_connection(('$host', $port), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nginx did not start; see $work/error.log" >&2
  return 1
}

# Each script's start: $work, a new directory under /tmp named for the
# script that nginx's workers can read, and traps that stop nginx and remove
# the directory however the script ends.
make_nginx_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$work"
  nginx_pid=""
  trap 'stop_nginx; rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM HUP
}

# Nothing to do when no nginx was started.
stop_nginx() {
  [ -n "${nginx_pid:-}" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

#!/usr/bin/env bash
# Serves a generated 100 MiB file from nginx on 127.0.0.1 and measures it.
set -euo pipefail
. "$(dirname "$0")/nginx-on-loopback.sh"

speed=${1:-build/speed}
speed=$(realpath "$speed")
make_nginx_work speed-demo

port=$(free_port)
mkdir -p "$work/www"
echo "Generating a 100 MiB test file..."
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/www/test-100MiB.bin"
chmod -R a+rX "$work/www"
start_nginx "$work" "$port"

address="http://127.0.0.1:$port/test-100MiB.bin"
echo "nginx (pid $nginx_pid) serves $address"
echo "\$ $speed -url $address"
"$speed" -url "$address"
echo "Over loopback the figure measures this machine (CPU, memory, kernel), not a network link."

#!/usr/bin/env bash
# HTTP throughput of orvaned against nginx serving a static file, both on
# loopback with keep-alive connections driven by wrk.
#
#   bench/http_bench.sh [path/to/orvaned]
#
# BENCH_DURATION (default 10s), BENCH_THREADS (2) and BENCH_CONNECTIONS (32)
# change the wrk run. Prints requests/s and the 99th percentile latency of
# each target.
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
duration=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-2}
conns=${BENCH_CONNECTIONS:-32}

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http_bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ ! -x "$bin" ]; then
  echo "http_bench: $bin is not built" >&2
  exit 1
fi

bench_name=http_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

# Waits until a GET of path on port answers 200.
wait_ok() {
  local port=$1 path=$2 line
  for _ in $(seq 1 200); do
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$path" "$port" >&3
      line=$(head -n 1 <&3 || true)
      exec 3>&-
      case $line in *" 200 "*) return 0 ;; esac
    fi
    sleep 0.05
  done
  echo "http_bench: 127.0.0.1:$port$path never answered 200" >&2
  return 1
}

results=()
run_wrk() {
  local label=$1 url=$2 out rps p99
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  results+=("$(printf '%-32s %12s req/s   p99 %s' "$label" "$rps" "$p99")")
}

# orvaned on a fresh data directory.
orvaned_port=$(free_port)
"$bin" -addr "127.0.0.1:$orvaned_port" -db "$tmp/data/library.db" 2>"$tmp/orvaned.log" &
orvaned_pid=$!
for _ in $(seq 1 200); do
  grep -q ' ready on ' "$tmp/orvaned.log" && break
  sleep 0.05
done
grep -q ' ready on ' "$tmp/orvaned.log" || {
  cat "$tmp/orvaned.log" >&2
  exit 1
}

# nginx with a private configuration, in the foreground as our child. The
# folders are world-readable because nginx's workers drop root to nobody.
nginx_port=$(free_port)
chmod 0755 "$tmp"
mkdir -p "$tmp/www" "$tmp/nginx"
printf '{"ok":true,"time":"2024-01-01T00:00:00.000000000Z","version":"0.0.0"}\n' >"$tmp/www/health.json"
chmod 0755 "$tmp/www"
chmod 0644 "$tmp/www/health.json"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"$nginx_bin" -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_ok "$nginx_port" /health.json

echo "wrk -t$threads -c$conns -d$duration --latency (keep-alive, loopback)"
run_wrk "orvaned GET /api/health" "http://127.0.0.1:$orvaned_port/api/health"
run_wrk "orvaned GET /api/modes" "http://127.0.0.1:$orvaned_port/api/modes"
run_wrk "nginx GET /health.json (static)" "http://127.0.0.1:$nginx_port/health.json"
printf '%s\n' "${results[@]}"

# Shared by the scripted benchmarks: a temporary folder, the orvaned and
# nginx processes started in it (their pids in orvaned_pid and nginx_pid),
# everything stopped and removed on exit, and a free loopback port.
# Set bench_name before sourcing; it prefixes the error messages.

tmp=$(mktemp -d)
orvaned_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$orvaned_pid" ]; then
    kill -INT "$orvaned_pid" 2>/dev/null || true
    wait "$orvaned_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A port nobody answers on (bash's /dev/tcp connect fails).
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(((RANDOM % 20000) + 30000))
    if ! { (exec 3<>"/dev/tcp/127.0.0.1/$p"); } 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "$bench_name: no free port found" >&2
  return 1
}

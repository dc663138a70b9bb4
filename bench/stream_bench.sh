#!/usr/bin/env bash
# Direct-play throughput of orvaned's /stream route against nginx serving the
# same file, both on loopback:
#   1. one 1 GiB file streamed whole to curl;
#   2. 64 keep-alive clients each asking for random 1 MiB ranges for 20 s
#      (wrk with a Lua script).
# The servers take turns, run for run, so that a shared machine's load
# weighs on both alike, and which of them goes first changes every round.
# Each figure is the median over STREAM_RUNS rounds.
# nginx runs as an unprivileged user with its own configuration and prefix
# in a temporary folder, with as many workers as the servers have cores.
# Prints both figures of each server, the ratios, and each server's CPU
# time per range request (user + system time of orvaned, or of nginx's
# master and workers, over the range runs, divided by their requests).
# With BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (bench/lib.sh) the servers
# and the clients (wrk, curl) run on disjoint cores.
#
#   bench/stream_bench.sh [path/to/orvaned]
#
# STREAM_FILE_MB (default 1024), STREAM_DURATION (20s), STREAM_CONNECTIONS
# (64), STREAM_THREADS (4) and STREAM_RUNS (3) change the runs. With
# STREAM_PERF=<file>, orvaned's range runs are recorded by perf record -g
# into that file (its CPU figure then includes perf's own cost).
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
file_mb=${STREAM_FILE_MB:-1024}
duration=${STREAM_DURATION:-20s}
conns=${STREAM_CONNECTIONS:-64}
threads=${STREAM_THREADS:-4}
runs=${STREAM_RUNS:-3}
perf_out=${STREAM_PERF:-}

for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "stream_bench: $tool is missing" >&2
    exit 1
  }
done
[ -x "$bin" ] || {
  echo "stream_bench: $bin is not built" >&2
  exit 1
}

bench_name=stream_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

wait_ok() {
  local url=$1
  for _ in $(seq 1 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Range: bytes=0-0' "$url" || true)" = 206 ] &&
      return 0
    sleep 0.05
  done
  echo "stream_bench: $url never answered" >&2
  return 1
}

# The media file, on disk and in the page cache; orvaned on a fresh data
# directory with the film in its catalogue.
media="$tmp/media/film.mkv"
make_media "$media" $((file_mb * 1024 * 1024))
size=$(stat -c %s "$media")
start_orvaned "$bin"
add_film "$media" "$size"
orvaned_url="http://127.0.0.1:$orvaned_port/stream/benchfilm"
wait_ok "$orvaned_url"

# nginx as an unprivileged user, one worker per server core.
start_nginx "$tmp/media" "$(server_cpu_count)"
nginx_url="http://127.0.0.1:$nginx_port/film.mkv"
wait_ok "$nginx_url"

# 1. Whole-file throughput to curl, in bytes/s.
single_once() {
  on_client_cpus curl -s -o /dev/null -w '%{speed_download}' "$1"
}
# 2. Random 1 MiB ranges from many clients, in MiB/s of body bytes.
write_ranges_lua "$tmp/ranges.lua" "$size"
# A Lua response hook would make wrk the bottleneck; the answers are checked
# once here instead, and wrk counts any that are not 2xx.
range_ok() {
  local got
  got=$(on_client_cpus curl -s -o /dev/null -w '%{http_code} %{size_download}' -H 'Range: bytes=1000-1049575' "$1")
  [ "$got" = "206 1048576" ] || {
    echo "stream_bench: $1 answered a 1 MiB range with $got" >&2
    exit 1
  }
}
range_ok "$orvaned_url"
range_ok "$nginx_url"
# The CPU time, in clock ticks, that the server $1 (orvaned or nginx) has
# used so far: the process's user and system time (all of its threads), for
# nginx summed over the master and its workers.
cpu_ticks() {
  local pids=$orvaned_pid
  [ "$1" = nginx ] && pids="$nginx_pid $(ps -o pid= --ppid "$nginx_pid")"
  local p total=0
  for p in $pids; do
    # The fields after the command's closing parenthesis; utime and stime
    # are the stat file's 14th and 15th.
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
perf_runs=0
# Prints "requests/s CPU-microseconds-per-request" of one wrk run against
# the server $1 at url $2.
ranges() {
  local who=$1 url=$2 out before after
  local perf_pid=""
  if [ -n "$perf_out" ] && [ "$who" = orvaned ]; then
    "${client_pin[@]}" perf record -q -g -p "$orvaned_pid" -o "$perf_out.$((++perf_runs))" 2>/dev/null &
    perf_pid=$!
  fi
  before=$(cpu_ticks "$who")
  out=$(on_client_cpus wrk -t"$threads" -c"$conns" -d"$duration" -s "$tmp/ranges.lua" "$url")
  after=$(cpu_ticks "$who")
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "stream_bench: $url answered errors" >&2
  fi
  # Every answer must have carried its MiB ("N requests in Ts, X.YGB read").
  awk '/ requests in / {
    n = $1; r = $(NF - 1); u = r; sub(/^[0-9.]+/, "", u); v = r + 0
    m = (u == "GB") ? 1024 : (u == "TB") ? 1048576 : (u == "MB") ? 1 : 0
    if (n > 0 && v * m / n < 0.99) print "stream_bench: answers averaged " v * m / n " MiB" > "/dev/stderr"
  }' <<<"$out"
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%s %.1f\n", rps, (n > 0) ? ticks * 1e6 / hz / n : 0 }
  ' <<<"$out"
}

echo "file: $((size / 1048576)) MiB; ranges: wrk -t$threads -c$conns -d$duration, 1 MiB each;" \
  "medians of $runs alternating rounds"
r="$tmp/runs"
mkdir -p "$r"
for round in $(seq 1 "$runs"); do
  if [ $((round % 2)) -eq 1 ]; then order=(orvaned nginx); else order=(nginx orvaned); fi
  for who in "${order[@]}"; do
    url=$orvaned_url
    [ "$who" = nginx ] && url=$nginx_url
    single_once "$url" >>"$r/$who.single"
    echo >>"$r/$who.single"
  done
  for who in "${order[@]}"; do
    url=$orvaned_url
    [ "$who" = nginx ] && url=$nginx_url
    ranges "$who" "$url" >>"$r/$who.ranges"
  done
done
o_single=$(awk -v b="$(median "$r/orvaned.single" 1)" 'BEGIN { printf "%.0f", b / 1048576 }')
n_single=$(awk -v b="$(median "$r/nginx.single" 1)" 'BEGIN { printf "%.0f", b / 1048576 }')
o_rps=$(median "$r/orvaned.ranges" 1)
n_rps=$(median "$r/nginx.ranges" 1)
o_cpu=$(median "$r/orvaned.ranges" 2)
n_cpu=$(median "$r/nginx.ranges" 2)
echo "servers on cores: ${server_cpus:-any} ($(server_cpu_count)); clients on cores: ${client_cpus:-any}"
printf '%-8s %14s %24s %20s\n' "" "whole file" "random 1 MiB ranges" "CPU per range"
printf '%-8s %9s MiB/s %11.0f req/s = MiB/s %17.1f us\n' orvaned "$o_single" "$o_rps" "$o_cpu"
printf '%-8s %9s MiB/s %11.0f req/s = MiB/s %17.1f us\n' nginx "$n_single" "$n_rps" "$n_cpu"
awk -v a="$o_single" -v b="$n_single" -v c="$o_rps" -v d="$n_rps" -v e="$o_cpu" -v f="$n_cpu" \
  'BEGIN { printf "ratio orvaned/nginx: whole file %.2f, ranges %.2f, CPU per range %.2f\n", a / b, c / d, e / f }'

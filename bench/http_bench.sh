#!/usr/bin/env bash
# Latency and throughput of small API answers: orvaned against nginx serving
# a static file of the same size as each answer, both on loopback with
# keep-alive connections driven by wrk.
#   1. GET /api/health and GET /api/libraries (the catalogue holds one
#      library with one film), each at 1 connection (wrk -t1) and at
#      BENCH_CONNECTIONS connections (wrk -tBENCH_THREADS); orvaned and
#      nginx take turns, run for run, so that a shared machine's load weighs
#      on both alike, and which of them goes first changes every round.
#   2. In every round the same orvaned runs again while BENCH_STREAMS
#      clients fetch random 1 MiB ranges of a large film from orvaned: a
#      stream must not slow the small answers of everyone else.
# Each figure is the median over BENCH_ROUNDS rounds. Prints the median
# latency, the 99th percentile and requests/s of each run, the ratios
# orvaned/nginx, and the ratios with streams/without.
#
#   bench/http_bench.sh [path/to/orvaned]
#
# BENCH_DURATION (seconds of each run, default 5), BENCH_ROUNDS (3),
# BENCH_CONNECTIONS (32), BENCH_THREADS (wrk threads of the many-connection
# runs and nginx's workers, 2), BENCH_STREAMS (16) and BENCH_FILE_MB (size
# of the streamed film, 1024) change the runs.
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
duration=${BENCH_DURATION:-5}
rounds=${BENCH_ROUNDS:-3}
conns=${BENCH_CONNECTIONS:-32}
threads=${BENCH_THREADS:-2}
streams=${BENCH_STREAMS:-16}
file_mb=${BENCH_FILE_MB:-1024}

for tool in wrk curl sqlite3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "http_bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  }
done
[ -x "$bin" ] || {
  echo "http_bench: $bin is not built" >&2
  exit 1
}

bench_name=http_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

# Waits until a GET of url answers 200.
wait_ok() {
  local url=$1
  for _ in $(seq 1 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" || true)" = 200 ] && return 0
    sleep 0.05
  done
  echo "http_bench: $url never answered 200" >&2
  return 1
}

# orvaned with the film in its catalogue, so that /api/libraries has a
# library to list and the streams have something to read.
media="$tmp/media/film.mkv"
make_media "$media" $((file_mb * 1024 * 1024))
size=$(stat -c %s "$media")
start_orvaned "$bin"
add_film "$media" "$size"
orvaned_url="http://127.0.0.1:$orvaned_port"
wait_ok "$orvaned_url/api/health"

# nginx serves orvaned's own answers as static files, so both send the same
# number of bytes. The folders are world-readable because nginx's workers
# drop root to nobody.
paths=(/api/health /api/libraries)
mkdir -p "$tmp/www"
chmod 0755 "$tmp/www"
for path in "${paths[@]}"; do
  file="$tmp/www/$(basename "$path").json"
  code=$(curl -s -o "$file" -w '%{http_code}' "$orvaned_url$path")
  [ "$code" = 200 ] || {
    echo "http_bench: $orvaned_url$path answered $code" >&2
    exit 1
  }
  chmod 0644 "$file"
done
start_nginx "$tmp/www" "$threads"
nginx_url="http://127.0.0.1:$nginx_port"
wait_ok "$nginx_url/health.json"

write_ranges_lua "$tmp/ranges.lua" "$size"
mkdir -p "$tmp/runs"

# One wrk run of url at c connections; appends "median_ms p99_ms req/s" to
# the file $tmp/runs/<key>.
measure() {
  local key=$1 url=$2 c=$3 t=1 out
  if [ "$c" -gt 1 ]; then t=$threads; fi
  out=$(wrk -t"$t" -c"$c" -d"${duration}s" --latency "$url")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "http_bench: $key: $(grep -e 'Non-2xx' -e 'Socket errors' <<<"$out" | tr -s ' ')" >&2
  fi
  wrk_summary <<<"$out" >>"$tmp/runs/$key"
}

# The same run while the streaming clients read from orvaned; their
# requests/s (= MiB/s) go to $tmp/runs/<key>.streams.
measure_with_streams() {
  local key=$1 url=$2 c=$3 spid
  wrk -t4 -c"$streams" -d"$((duration + 2))s" -s "$tmp/ranges.lua" \
    "$orvaned_url/stream/benchfilm" >"$tmp/streams.out" &
  spid=$!
  # Lets the streams reach their pace before the API run starts.
  sleep 1
  measure "$key" "$url" "$c"
  wait "$spid"
  awk '/^Requests\/sec:/ {print $2}' "$tmp/streams.out" >>"$tmp/runs/$key.streams"
}

name_of() {
  case $1 in
    /api/health) echo health ;;
    /api/libraries) echo libraries ;;
  esac
}

echo "wrk --latency, ${duration}s runs, keep-alive, loopback; medians of $rounds alternating rounds;" \
  "1 connection (-t1) and $conns connections (-t$threads); nginx: $threads workers;" \
  "streams: $streams clients, random 1 MiB ranges of a $((size / 1048576)) MiB file"
for round in $(seq 1 "$rounds"); do
  for path in "${paths[@]}"; do
    n=$(name_of "$path")
    for c in 1 "$conns"; do
      if [ $((round % 2)) -eq 1 ]; then
        measure "orvaned.$n.$c" "$orvaned_url$path" "$c"
        measure "nginx.$n.$c" "$nginx_url/$n.json" "$c"
      else
        measure "nginx.$n.$c" "$nginx_url/$n.json" "$c"
        measure "orvaned.$n.$c" "$orvaned_url$path" "$c"
      fi
      measure_with_streams "streams.$n.$c" "$orvaned_url$path" "$c"
    done
  done
done

row() {
  local label=$1 f=$2
  printf '%-36s %9.3f ms %9.3f ms %10.0f\n' "$label" "$(median "$f" 1)" "$(median "$f" 2)" \
    "$(median "$f" 3)"
}
ratio_row() {
  local label=$1 a=$2 b=$3
  awk -v l="$label" -v a1="$(median "$a" 1)" -v a2="$(median "$a" 2)" -v a3="$(median "$a" 3)" \
    -v b1="$(median "$b" 1)" -v b2="$(median "$b" 2)" -v b3="$(median "$b" 3)" \
    'function r(x, y) { return y > 0 ? x / y : 0 }
     BEGIN { printf "%-36s %9.2fx    %9.2fx    %9.2fx\n", l, r(a1, b1), r(a2, b2), r(a3, b3) }'
}

printf '%-36s %12s %12s %10s\n' "" "median" "p99" "req/s"
for path in "${paths[@]}"; do
  n=$(name_of "$path")
  for c in 1 "$conns"; do
    r="$tmp/runs"
    echo "GET $path, $c connection(s)"
    row "  orvaned" "$r/orvaned.$n.$c"
    row "  nginx (static, same size)" "$r/nginx.$n.$c"
    ratio_row "  ratio orvaned/nginx" "$r/orvaned.$n.$c" "$r/nginx.$n.$c"
    row "  orvaned with $streams streams" "$r/streams.$n.$c"
    ratio_row "  ratio with streams/without" "$r/streams.$n.$c" "$r/orvaned.$n.$c"
    printf '  %-34s %9.0f MiB/s\n' "streams meanwhile" "$(median "$r/streams.$n.$c.streams" 1)"
  done
done

#!/usr/bin/env bash
# The catalogue's reads with many clients, and the import while they read.
#   1. Reads: orvaned over a scanned and imported library of 2,000
#      generated tracks (bench/lib.sh's folders); wrk with 8 and with 64
#      connections, BENCH_DURATION (20s) each, on three answers: an album's
#      detail GET /api/entities/<album>, the first page of the album list
#      and a search. nginx serves the same answer bodies as files with one
#      worker per server core, and the two take turns, BENCH_ROUNDS (3)
#      rounds. Prints the medians of p50, p99 and requests/s, the errors,
#      and the ratio orvaned/nginx of p99, then a goal line for each:
#      every answer's p99 <= 5 ms at 8 clients and <= 25 ms at 64, search's
#      p99 at most 2x the album detail's at 64 clients, no errors.
#   2. The import under read load: a second library of 2,000 other
#      generated tracks is imported (scan plus drained import) into the
#      same server, once idle and once while wrk with 8 connections reads
#      the three answers in turn, the two taking turns over the rounds, a
#      fresh server each time. Prints the pace of both (tracks/s, median),
#      the share loaded/idle (goal >= 0.70), and the reads' p99 during the
#      import against the same reads idle (goal <= 1.5x).
#
#   bench/reads_under_load.sh [path/to/orvaned]
#
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (bench/lib.sh) put orvaned and
# nginx on one set of cores and wrk on another. BENCH_THREADS (4) are
# wrk's threads; BENCH_SKIP_IMPORT=1 leaves part 2 out; BENCH_SCAN_TIMEOUT
# (1800) bounds each scan and import.
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
duration=${BENCH_DURATION:-20s}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-4}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}

bench_name=reads_under_load
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
require_bench_inputs "$bin" curl wrk python3
generated_music_folder 2000
folder_read=$music_folder
generated_music_folder 2000 0.06
folder_import=$music_folder

# A server with the read library imported; sets album, list and search to
# the three paths read.
start_read_server() {
  rm -rf "$tmp/data"
  start_orvaned "$bin"
  create_music_library "$folder_read"
  orvaned_scan "$library_id"
  local first
  # The album's id and its artist's name, as a family would type it.
  first=$(curl -s "http://127.0.0.1:$orvaned_port/api/entities?type=music.album&limit=1" |
    python3 -c 'import json, sys, urllib.parse; e = json.load(sys.stdin)[0]
print(e["id"], urllib.parse.quote(e["attrs"]["artist"]))')
  album="/api/entities/${first%% *}"
  list="/api/entities?type=music.album&limit=60&offset=0"
  search="/api/search?q=${first#* }"
  wait_settled
}

# Runs wrk with $1 connections on URL $2 (and the lua script $3 if given);
# prints "p50_ms p99_ms requests/s errors".
run_wrk() {
  local conns=$1 url=$2 script=${3:-} out
  local args=(-t"$threads" -c"$conns" -d"$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  out=$(on_client_cpus wrk "${args[@]}" "$url")
  local errors
  errors=$(awk '/Non-2xx or 3xx responses:/ { n += $NF } /Socket errors:/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) n += $i } END { print n + 0 }' <<<"$out")
  echo "$(wrk_summary <<<"$out") $errors"
}

ratio() { python3 -c "import sys; b = float(sys.argv[2]); print('%.2f' % (float(sys.argv[1]) / b) if b > 0 else 'n/a')" "$1" "$2"; }

# Prints "<label> <value>  (goal <goal>)  met|MISSED": met when value is at
# most limit.
goal_line() {
  local label=$1 value=$2 goal=$3 limit=$4 verdict=MISSED
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)" \
    "$value" "$limit" 2>/dev/null && verdict=met
  printf '%-44s %s  (goal %s)  %s\n' "$label" "$value" "$goal" "$verdict"
}

# --- 1. reads ---
start_read_server
mkdir -p "$tmp/www/api"
base="http://127.0.0.1:$orvaned_port"
for what in album list search; do
  path=${!what}
  code=$(curl -s -o "$tmp/www/$what.json" -w '%{http_code}' "$base$path")
  [ "$code" = 200 ] || {
    echo "$bench_name: $path answered $code" >&2
    exit 1
  }
done
start_nginx "$tmp/www" "$(server_cpu_count)"
echo "reads_under_load: album $album, list $list, search $search ($(wc -c <"$tmp/www/album.json") / $(wc -c <"$tmp/www/list.json") / $(wc -c <"$tmp/www/search.json") bytes)"
echo "reads_under_load: servers on cores ${server_cpus:-all} ($(server_cpu_count), nginx workers alike), wrk on cores ${client_cpus:-all}, $rounds round(s) of $duration"

: >"$tmp/reads.txt"
: >"$tmp/goals.txt"
for round in $(seq 1 "$rounds"); do
  for conns in 8 64; do
    for what in album list search; do
      if [ $((round % 2)) -eq 1 ]; then order=(orvaned nginx); else order=(nginx orvaned); fi
      for who in "${order[@]}"; do
        url="$base${!what}"
        [ "$who" = nginx ] && url="http://127.0.0.1:$nginx_port/$what.json"
        echo "$who $conns $what $(run_wrk "$conns" "$url")" >>"$tmp/reads.txt"
      done
    done
  done
done
printf '%-8s %-7s %-8s %9s %9s %9s %7s   %9s %9s %9s   %s\n' "clients" "answer" "" \
  "p50 ms" "p99 ms" "req/s" "errors" "nginx p50" "p99" "req/s" "p99 ratio"
for conns in 8 64; do
  for what in album list search; do
    for who in orvaned nginx; do
      grep "^$who $conns $what " "$tmp/reads.txt" | cut -d' ' -f4- >"$tmp/one.$who"
    done
    o50=$(median "$tmp/one.orvaned" 1) o99=$(median "$tmp/one.orvaned" 2)
    orps=$(median "$tmp/one.orvaned" 3)
    oerr=$(awk '{ n += $4 } END { print n + 0 }' "$tmp/one.orvaned")
    n50=$(median "$tmp/one.nginx" 1) n99=$(median "$tmp/one.nginx" 2) nrps=$(median "$tmp/one.nginx" 3)
    printf '%-8s %-7s %-8s %9s %9s %9s %7s   %9s %9s %9s   %s\n' "$conns" "$what" "" "$o50" \
      "$o99" "$orps" "$oerr" "$n50" "$n99" "$nrps" "$(ratio "$o99" "$n99")"
    echo "$conns $what $o99 $oerr" >>"$tmp/goals.txt"
  done
done
# The goal lines, from the medians above.
p99_of() { awk -v c="$1" -v w="$2" '$1 == c && $2 == w { print $3 }' "$tmp/goals.txt"; }
for conns in 8 64; do
  limit=5
  [ "$conns" = 64 ] && limit=25
  for what in album list search; do
    goal_line "$what p99 ms, $conns clients" "$(p99_of "$conns" "$what")" "<= $limit" "$limit"
  done
done
goal_line "search p99 / album p99, 64 clients" \
  "$(ratio "$(p99_of 64 search)" "$(p99_of 64 album)")" "<= 2" 2
goal_line "errors, every answer" "$(awk '{ n += $4 } END { print n + 0 }' "$tmp/goals.txt")" "0" 0
stop_orvaned
[ "${BENCH_SKIP_IMPORT:-0}" = 1 ] && exit 0

# --- 2. the import under read load ---
# The lua script reads the three answers in turn.
cat >"$tmp/mixed.lua" <<LUA
local paths = { "$album", "$list", "$search" }
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
# Imports the second library into a fresh read server; with $1 = load,
# wrk reads meanwhile. Prints "tracks/s reads_p99_ms".
import_once() {
  local mode=$1 t0 t1 wrk_pid=""
  start_read_server
  create_music_library "$folder_import"
  if [ "$mode" = load ]; then
    "${client_pin[@]}" wrk -t"$threads" -c8 -d3600s --latency -s "$tmp/mixed.lua" \
      "http://127.0.0.1:$orvaned_port" >"$tmp/wrk-import.txt" &
    wrk_pid=$!
    sleep 1
  fi
  t0=$(date +%s.%N)
  orvaned_scan "$library_id"
  t1=$(date +%s.%N)
  local p99=0
  if [ -n "$wrk_pid" ]; then
    kill -INT "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
    p99=$(wrk_summary <"$tmp/wrk-import.txt" | cut -d' ' -f2)
  else
    wait_settled
    p99=$(run_wrk 8 "http://127.0.0.1:$orvaned_port" "$tmp/mixed.lua" | cut -d' ' -f2)
  fi
  stop_orvaned
  python3 -c "import sys; print('%.1f %s' % (2000 / (float(sys.argv[2]) - float(sys.argv[1])), sys.argv[3]))" \
    "$t0" "$t1" "$p99"
}
: >"$tmp/import-idle.txt"
: >"$tmp/import-load.txt"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(idle load); else order=(load idle); fi
  for mode in "${order[@]}"; do
    import_once "$mode" >>"$tmp/import-$mode.txt"
  done
done
idle_pace=$(median "$tmp/import-idle.txt" 1) load_pace=$(median "$tmp/import-load.txt" 1)
idle_p99=$(median "$tmp/import-idle.txt" 2) load_p99=$(median "$tmp/import-load.txt" 2)
echo "import of 2,000 tracks: idle $idle_pace tracks/s, under 8 readers $load_pace tracks/s," \
  "share $(ratio "$load_pace" "$idle_pace") (goal >= 0.70)"
echo "mixed reads p99: idle (after the import) $idle_p99 ms, during the import $load_p99 ms," \
  "ratio $(ratio "$load_p99" "$idle_p99") (goal <= 1.5)"

#!/usr/bin/env bash
# Library scan and import time: orvaned against mpd on the same music folder.
#   orvaned: a fresh catalogue, a music library created through the API and
#     scanned (POST /api/libraries/{id}/scan), timed until both the scan is
#     "done" (GET /api/scans) and its import is drained: GET /api/import-queue
#     shows the "metadata" queue and the "media_probe" stage of the analysis
#     queue with nothing pending or running. (Music analysis jobs wait for an
#     audio analyser this build does not have, so the "audio_features" stage
#     stays pending and is not waited for.) Then the same for a scan of the
#     unchanged folder, which drains whatever it queued.
#   mpd: `mpd --no-daemon` with a throwaway configuration and database; its
#     initial update runs from the start to the log line "update: finished",
#     its unchanged one is `mpc update --wait`.
# orvaned and mpd take turns, round for round, and which goes first changes
# every round. Each figure is the median over BENCH_ROUNDS rounds. Prints the
# times, the ratios orvaned/mpd and orvaned's peak memory (VmHWM).
#
#   bench/library_scan_vs_mpd.sh [music folder] [path/to/orvaned]
#
# The folder defaults to the 20,000 generated tracks of the music import
# benchmark (build/bench/music_import_bench makes them on its first run).
# BENCH_ROUNDS (3) and BENCH_SCAN_TIMEOUT (seconds one scan and its import
# may take, 1800) change the runs.
set -euo pipefail

folder=${1:-/tmp/orvane-music-bench-20000/lib}
bin=${2:-build/src/cmd/orvaned/orvaned}
rounds=${BENCH_ROUNDS:-3}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}

for tool in curl mpd mpc python3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "library_scan_vs_mpd: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  }
done
[ -x "$bin" ] || {
  echo "library_scan_vs_mpd: $bin is not built" >&2
  exit 1
}
if [ ! -d "$folder" ]; then
  import_bench=build/bench/music_import_bench
  if [ "$folder" = /tmp/orvane-music-bench-20000/lib ] && [ -x "$import_bench" ]; then
    echo "library_scan_vs_mpd: generating the 20,000 tracks with $import_bench" >&2
    "$import_bench" >/dev/null
  fi
  [ -d "$folder" ] || {
    echo "library_scan_vs_mpd: no music folder $folder" >&2
    exit 1
  }
fi
folder=$(cd "$folder" && pwd -P)

bench_name=library_scan_vs_mpd
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

mpd_pid=""
stop_mpd() {
  if [ -n "$mpd_pid" ]; then
    kill -TERM "$mpd_pid" 2>/dev/null || true
    wait "$mpd_pid" 2>/dev/null || true
    mpd_pid=""
  fi
}
stop_orvaned() {
  if [ -n "$orvaned_pid" ]; then
    kill -INT "$orvaned_pid" 2>/dev/null || true
    wait "$orvaned_pid" 2>/dev/null || true
    orvaned_pid=""
  fi
}
trap 'stop_mpd; cleanup' EXIT

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

# The library's phase in GET /api/scans, or "none".
scan_phase() {
  local id=$1
  curl -s "http://127.0.0.1:$orvaned_port/api/scans" |
    python3 -c 'import json, sys
d = json.load(sys.stdin)
print(d.get(sys.argv[1], {}).get("phase", "none"))' "$id"
}

# "drained" when GET /api/import-queue shows the metadata queue and the
# analysis queue's media_probe stage with nothing pending or running, else
# what is still waiting.
import_state() {
  curl -s "http://127.0.0.1:$orvaned_port/api/import-queue" |
    python3 -c 'import json, sys
d = json.load(sys.stdin)
m = d["metadata"]
probe = [s for s in d["analysis"].get("stages", []) if s.get("key") == "media_probe"]
p = probe[0] if probe else {"pending": 0, "running": 0}
busy = m["pending"] + m["running"] + p["pending"] + p["running"]
print("drained" if busy == 0 else "metadata %d+%d, media_probe %d+%d" % (
    m["pending"], m["running"], p["pending"], p["running"]))'
}

# Requests a whole-library scan of $1 and waits for its "done" and then for
# the import it queued to drain; fails, with the last state seen, on
# "error", "canceled" or when it takes too long. The hub replaces the
# library's record ("walk" or "queued") before the request is answered, so
# a "done" seen afterwards is this scan's, and the scan has committed its
# queued jobs by then.
orvaned_scan() {
  local id=$1 code phase state deadline
  code=$(curl -s -o "$tmp/scan.json" -w '%{http_code}' -X POST \
    "http://127.0.0.1:$orvaned_port/api/libraries/$id/scan")
  if [ "$code" != 202 ]; then
    echo "library_scan_vs_mpd: scan request answered $code: $(cat "$tmp/scan.json")" >&2
    return 1
  fi
  deadline=$(($(date +%s) + scan_timeout))
  while :; do
    phase=$(scan_phase "$id")
    case "$phase" in
      done) break ;;
      error | canceled)
        echo "library_scan_vs_mpd: the scan of $id ended \"$phase\"" >&2
        return 1
        ;;
    esac
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "library_scan_vs_mpd: the scan of $id never reached \"done\" within" \
        "${scan_timeout}s (last phase: $phase)" >&2
      return 1
    fi
    sleep 0.05
  done
  while :; do
    state=$(import_state)
    [ "$state" = drained ] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "library_scan_vs_mpd: the import of $id did not drain within ${scan_timeout}s" \
        "(still waiting: $state)" >&2
      return 1
    fi
    sleep 0.05
  done
}

# One orvaned round: sets o_initial, o_rescan and o_hwm (kB).
orvaned_round() {
  rm -rf "$tmp/data"
  start_orvaned "$bin"
  local body code id t0 t1 t2
  body=$(printf '{"name":"Bench","modeId":"music","type":"music","folders":["%s"]}' "$folder")
  code=$(curl -s -o "$tmp/lib.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "$body" "http://127.0.0.1:$orvaned_port/api/libraries")
  if [ "$code" != 201 ]; then
    echo "library_scan_vs_mpd: creating the library answered $code: $(cat "$tmp/lib.json")" >&2
    return 1
  fi
  id=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["id"])' "$tmp/lib.json")
  t0=$(now)
  orvaned_scan "$id"
  t1=$(now)
  orvaned_scan "$id"
  t2=$(now)
  o_initial=$(elapsed "$t0" "$t1")
  o_rescan=$(elapsed "$t1" "$t2")
  o_hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$orvaned_pid/status")
  stop_orvaned
}

# One mpd round: sets m_initial and m_rescan.
mpd_round() {
  local dir=$tmp/mpd port t0 t1 t2
  rm -rf "$dir"
  mkdir -p "$dir"
  port=$(free_port)
  cat >"$dir/mpd.conf" <<CONF
music_directory "$folder"
db_file "$dir/database"
log_file "$dir/log"
log_level "verbose"
bind_to_address "127.0.0.1"
port "$port"
zeroconf_enabled "no"
auto_update "no"
audio_output {
  type "null"
  name "null"
}
CONF
  : >"$dir/log"
  t0=$(now)
  mpd --no-daemon "$dir/mpd.conf" 2>>"$dir/stderr" &
  mpd_pid=$!
  local deadline=$(($(date +%s) + scan_timeout))
  until grep -q 'update: finished' "$dir/log"; do
    if ! kill -0 "$mpd_pid" 2>/dev/null; then
      echo "library_scan_vs_mpd: mpd stopped: $(cat "$dir/stderr" "$dir/log")" >&2
      return 1
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "library_scan_vs_mpd: mpd's update never finished within ${scan_timeout}s" >&2
      return 1
    fi
    sleep 0.02
  done
  t1=$(now)
  mpc -q -h 127.0.0.1 -p "$port" update --wait >/dev/null
  t2=$(now)
  m_initial=$(elapsed "$t0" "$t1")
  m_rescan=$(elapsed "$t1" "$t2")
  stop_mpd
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

files=$(find "$folder" -type f | wc -l)
echo "library_scan_vs_mpd: $files files in $folder, $rounds rounds"
oi=() orr=() mi=() mr=() hwm=()
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    orvaned_round
    mpd_round
  else
    mpd_round
    orvaned_round
  fi
  echo "round $round: orvaned initial ${o_initial}s rescan ${o_rescan}s (peak ${o_hwm} kB);" \
    "mpd initial ${m_initial}s rescan ${m_rescan}s"
  oi+=("$o_initial") orr+=("$o_rescan") mi+=("$m_initial") mr+=("$m_rescan") hwm+=("$o_hwm")
done

o1=$(median "${oi[@]}") o2=$(median "${orr[@]}") m1=$(median "${mi[@]}") m2=$(median "${mr[@]}")
printf '%-18s %12s %12s %10s\n' "median" "orvaned (s)" "mpd (s)" "ratio"
printf '%-18s %12s %12s %10s\n' "initial + import" "$o1" "$m1" "$(ratio "$o1" "$m1")"
printf '%-18s %12s %12s %10s\n' "unchanged rescan" "$o2" "$m2" "$(ratio "$o2" "$m2")"
echo "orvaned peak RSS (VmHWM): $(median "${hwm[@]}") kB (median), $(printf '%s\n' "${hwm[@]}" | sort -g | tail -1) kB (highest)"

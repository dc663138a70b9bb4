#!/usr/bin/env bash
# Library scan and import time: orvaned against mpd on the same music folder.
#   orvaned: a fresh catalogue, a music library created through the API and
#     scanned (POST /api/libraries/{id}/scan), timed until both the scan is
#     "done" (GET /api/scans) and its import is drained: GET /api/import-queue
#     shows the "metadata" queue and the "media_probe" stage of the analysis
#     queue with nothing pending or running. (Music analysis jobs wait for an
#     audio analyser this build does not have, so the "audio_features" stage
#     stays pending and is not waited for.) Then, once the work the import
#     left behind has settled (bench/lib.sh's wait_settled), the same for a
#     scan of the unchanged folder, which drains whatever it queued.
#   mpd: `mpd --no-daemon` with a throwaway configuration and database; its
#     initial update runs from the start to the log line "update: finished",
#     its unchanged one is `mpc update --wait`.
# orvaned and mpd take turns, round for round, and which goes first changes
# every round. Each figure is the median over BENCH_ROUNDS rounds. Prints the
# times, the ratios orvaned/mpd and orvaned's peak memory (VmHWM), and with
# each round the writer lock's figures orvaned logs when it closes its
# catalogue ("writer lock: N takes, hold p50 ... p99 ... max ..., wait p99 ..."),
# its takes per track, and the bytes orvaned wrote (wchar of /proc/PID/io,
# read once the first import drained) beside the size of the catalogue it
# left (library.db once closed).
#
#   bench/library_scan_vs_mpd.sh [tracks | music folder] [path/to/orvaned]
#
# A number of tracks N (a multiple of 100; default 20000) scans a generated
# library of N/100 artists, ten albums of ten tracks each, alternating MP3 and
# FLAC: bench/gen_music_library.py makes it once into /tmp/orvane-music-bench-N
# (the folder build/bench/music_import_bench uses for its 20,000 tracks) and
# later runs reuse it. BENCH_TRACK_SECONDS (0.05) sets the length of every
# track; another length gets its own folder, /tmp/orvane-music-bench-N-<s>s.
# Anything else is taken as a music folder to scan as it is.
# BENCH_ROUNDS (3) and BENCH_SCAN_TIMEOUT (seconds one scan and its import
# may take, 1800) change the runs.
set -euo pipefail

source_arg=${1:-20000}
bin=${2:-build/src/cmd/orvaned/orvaned}
rounds=${BENCH_ROUNDS:-3}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}
track_seconds=${BENCH_TRACK_SECONDS:-0.05}

bench_name=library_scan_vs_mpd
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
require_bench_inputs "$bin" curl mpd mpc python3
if [[ "$source_arg" =~ ^[0-9]+$ ]]; then
  generated_music_folder $((10#$source_arg)) "$track_seconds"
  folder=$music_folder
else
  folder=$source_arg
fi
[ -d "$folder" ] || {
  echo "library_scan_vs_mpd: no music folder $folder" >&2
  exit 1
}
folder=$(cd "$folder" && pwd -P)

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }

# One orvaned round: sets o_initial, o_rescan, o_hwm (kB), o_lock (the
# writer lock's line orvaned logs as it stops), o_wchar (bytes written by the
# first scan and import) and o_db (the closed catalogue's bytes).
orvaned_round() {
  rm -rf "$tmp/data"
  start_orvaned "$bin"
  local id t0 t1 t1s t2
  create_music_library "$folder"
  id=$library_id
  t0=$(now)
  orvaned_scan "$id"
  t1=$(now)
  o_wchar=$(awk '/^wchar:/ {print $2}' "/proc/$orvaned_pid/io")
  # The rescan is of a settled library, as mpd's is.
  wait_settled
  t1s=$(now)
  orvaned_scan "$id"
  t2=$(now)
  o_initial=$(elapsed "$t0" "$t1")
  o_rescan=$(elapsed "$t1s" "$t2")
  o_hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$orvaned_pid/status")
  stop_orvaned
  o_db=$(stat -c %s "$tmp/data/library.db")
  o_lock=$(grep -o 'writer lock: .*' "$tmp/orvaned.log" | tail -n 1 || true)
  [ -n "$o_lock" ] || o_lock="writer lock: not logged"
}

# One mpd round: sets m_initial and m_rescan. Another process may take the
# port free_port found before mpd binds it; mpd then stops at once, and the
# round starts again on another port (up to five times).
mpd_round() {
  local dir=$tmp/mpd port t0 t1 t2 attempt
  for attempt in 1 2 3 4 5; do
    rm -rf "$dir"
    mkdir -p "$dir"
    port=$(free_port)
    t0=$(now)
    start_mpd "$dir" "$folder" "$port"
    if wait_mpd_update "$dir" 2>"$tmp/mpd_wait.err"; then break; fi
    if [ "$attempt" -lt 5 ] && grep -q 'Address already in use' "$dir/stderr" "$dir/log"; then
      echo "$bench_name: mpd could not bind port $port, trying another" >&2
      wait "$mpd_pid" 2>/dev/null || true
      continue
    fi
    cat "$tmp/mpd_wait.err" >&2
    return 1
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
oi=() orr=() mi=() mr=() hwm=() wr=()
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
  takes=$(printf '%s\n' "$o_lock" | awk '{print $3}')
  echo "round $round: orvaned $o_lock;" \
    "$(python3 -c "import sys; print('%.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" \
      "${takes:-0}" "$files") takes per track"
  echo "round $round: orvaned wrote $o_wchar bytes for a $o_db-byte catalogue" \
    "($(ratio "$o_wchar" "$o_db")x)"
  oi+=("$o_initial") orr+=("$o_rescan") mi+=("$m_initial") mr+=("$m_rescan") hwm+=("$o_hwm")
  wr+=("$(ratio "$o_wchar" "$o_db")")
done

o1=$(median "${oi[@]}") o2=$(median "${orr[@]}") m1=$(median "${mi[@]}") m2=$(median "${mr[@]}")
printf '%-18s %12s %12s %10s\n' "median" "orvaned (s)" "mpd (s)" "ratio"
printf '%-18s %12s %12s %10s\n' "initial + import" "$o1" "$m1" "$(ratio "$o1" "$m1")"
printf '%-18s %12s %12s %10s\n' "unchanged rescan" "$o2" "$m2" "$(ratio "$o2" "$m2")"
echo "orvaned peak RSS (VmHWM): $(median "${hwm[@]}") kB (median), $(printf '%s\n' "${hwm[@]}" | sort -g | tail -1) kB (highest)"
echo "orvaned bytes written per catalogue byte: $(median "${wr[@]}") (median)"

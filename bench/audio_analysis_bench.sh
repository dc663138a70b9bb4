#!/usr/bin/env bash
# The audio analysis of music tracks: orvaned against the command-line tools
# that measure the same things, on the same files.
#   Files: the 2,000-track library the music benchmarks generate (0.05 s
#     tracks, bench/lib.sh's generated_music_folder) and 100 tracks of 4
#     minutes with a tempo, a key and sections (bench/audio_analysis_bench_gen.py,
#     cached in /tmp/orvane-audio-bench-100x240s), FLAC and MP3.
#   Peer: for every file, one after another, `ffmpeg -af ebur128=peak=true
#     -f null -`, `aubio tempo` and `fpcalc -json` (loudness and true peak,
#     tempo, fingerprint), over all files with `xargs -P $(nproc)`; timed
#     from the first start to the last exit.
#   orvaned: the analysis phase of the import, cut off from the rest by two
#     starts of the same catalogue. First orvaned runs with an ffmpeg that
#     does not resolve (-ffmpeg naming a missing file), which leaves it
#     without an audio analyser: a library of both folders is created,
#     scanned and imported (bench/lib.sh's orvaned_scan) and what the import
#     left behind settles (wait_settled); the music analysis jobs stay
#     pending. Its metadata maintenance is turned off
#     (PUT /api/settings), so that the analysis is not held for the
#     nightly maintenance window. It is started again the same way and,
#     once settled (wait_settled), its resident memory (VmRSS) is the idle
#     figure. Then it is started with ffmpeg resolved: timed from the start
#     until GET /api/import-queue shows the "audio_features" stage with
#     nothing pending or running; its peak memory (VmHWM) and the writer
#     lock's figures it logs as it stops belong to that phase alone.
#   The two take turns, round for round, and which goes first changes every
#     round; BENCH_ROUNDS (3) rounds, medians. Then one more orvaned round
#     with a 60-minute track added (/tmp/orvane-audio-bench-1x3600s) for
#     the memory.
# Prints tracks/s per core of both and the ratio of orvaned's time to the
# peer's (goal <= 1.0), orvaned's idle and peak memory, its analysis
# workers and the margin against idle + 16 MB per worker (goal: peak at
# most that, with the 60-minute track), and the writer lock's hold p99 over
# the analysis (goal <= 50 ms, the highest of every analysis phase), what
# the analysis stored (the "status" and "fingerprint_status" observations
# by subject type and value), and the peer's tool failures (fpcalc finds
# nothing to fingerprint in 0.05 s). The memory is orvaned's own: its
# ffmpeg and fpcalc children are processes of their own.
# When the music analysis jobs only wait (a build without an audio
# analyser, the notice "audio_analysis_unavailable"), or none finishes for
# BENCH_STALL_SECONDS (120), it says so and stops.
#
#   bench/audio_analysis_bench.sh [path/to/orvaned]
#
# Cores: all those the script may run on (run it under taskset to pin it);
# orvaned and the peer get the same ones. BENCH_ANALYSIS_WORKERS (the
# smaller of 8, the most orvaned runs, and the cores) sets orvaned's
# analysis workers (QUORVEX_ANALYSIS_WORKERS, the import keeping its 32
# workers). BENCH_PERF=1 records orvaned's analysis phase of the memory
# round with its children under `perf record -g` into $BENCH_PERF_DATA
# (/tmp/audio_analysis_bench.perf.data) and prints the top of its report.
# BENCH_PEER_ONLY=1 times the peer alone.
# BENCH_SCAN_TIMEOUT and BENCH_ANALYSIS_TIMEOUT (1800 s each) bound a scan
# with its import and an analysis phase.
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
rounds=${BENCH_ROUNDS:-3}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}
analysis_timeout=${BENCH_ANALYSIS_TIMEOUT:-1800}
stall_seconds=${BENCH_STALL_SECONDS:-120}
peer_only=${BENCH_PEER_ONLY:-0}
perf_data=${BENCH_PERF_DATA:-/tmp/audio_analysis_bench.perf.data}

bench_name=audio_analysis_bench
here=$(dirname "$0")
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
require_bench_inputs "$bin" curl python3 sqlite3 ffmpeg ffprobe aubio fpcalc xargs
[ "${BENCH_PERF:-0}" = 0 ] || require_bench_inputs "$bin" perf

# Sets audio_folder to $1 generated tracks of $2 seconds named with word $3
# (bench/audio_analysis_bench_gen.py), made once into
# /tmp/orvane-audio-bench-<tracks>x<seconds>s and reused.
generated_audio_folder() {
  local cache=/tmp/orvane-audio-bench-$1x$2s
  if [ ! -f "$cache/done" ]; then
    echo "$bench_name: generating $1 tracks of $2 s in $cache" >&2
    rm -rf "$cache"
    /usr/bin/python3 "$here/audio_analysis_bench_gen.py" "$cache" "$1" "$2" "$3" 2>"$tmp/gen.log" || {
      cat "$tmp/gen.log" >&2
      return 1
    }
  fi
  audio_folder=$(cd "$cache/lib" && pwd -P)
}

generated_music_folder 2000
short_folder=$music_folder
generated_audio_folder 100 240 Tonal
tonal_folder=$audio_folder
generated_audio_folder 1 3600 Long
long_folder=$audio_folder

cores=$(nproc)
workers=${BENCH_ANALYSIS_WORKERS:-$((cores < 8 ? cores : 8))}
export QUORVEX_ANALYSIS_WORKERS=$workers

now() { date +%s.%N; }
calc() { python3 -c "import sys; print(('%.' + sys.argv[1] + 'f') % eval(sys.argv[2]))" "$@"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
# "<label> <value>  (goal <goal>)  met|MISSED" as bench/goal_lines.h prints
# it: met when the condition $4 (a Python expression) holds.
goal_line() {
  local verdict=MISSED
  python3 -c "import sys; sys.exit(0 if eval(sys.argv[1]) else 1)" "$4" && verdict=met
  printf '%-58s %s  (goal %s)  %s\n' "$1" "$2" "$3" "$verdict"
}
status_kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$orvaned_pid/status"; }

# The files both analyse, NUL-separated, read once into the page cache.
list_files() {
  find "$@" -type f \( -name '*.mp3' -o -name '*.flac' \) -print0 | sort -z
}
list_files "$short_folder" "$tonal_folder" >"$tmp/files"
list_files "$short_folder" "$tonal_folder" "$long_folder" >"$tmp/files_long"
tracks=$(tr -cd '\0' <"$tmp/files" | wc -c)
xargs -0 cat <"$tmp/files_long" >/dev/null

# --- the peer ---

cat >"$tmp/peer_one.sh" <<'SH'
#!/bin/sh
# One file's analysis by the peer tools; prints the names of those that failed.
failed=""
ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - >/dev/null 2>&1 ||
  failed="$failed ffmpeg"
aubio tempo "$1" >/dev/null 2>&1 || failed="$failed aubio"
fpcalc -json "$1" >/dev/null 2>&1 || failed="$failed fpcalc"
[ -z "$failed" ] || echo "$failed"
SH
chmod +x "$tmp/peer_one.sh"

# One peer round over the files: sets p_seconds and p_failed (per tool).
peer_round() {
  local t0 t1
  t0=$(now)
  xargs -0 -n 1 -P "$cores" "$tmp/peer_one.sh" <"$tmp/files" >"$tmp/peer_failed"
  t1=$(now)
  p_seconds=$(calc 3 "$t1 - $t0")
  p_failed=$(tr ' ' '\n' <"$tmp/peer_failed" | grep . | sort | uniq -c | awk '{printf "%s %s, ", $2, $1}')
  p_failed=${p_failed%, }
  [ -n "$p_failed" ] || p_failed="none"
}

# --- orvaned ---

# Polls GET /api/import-queue until the "audio_features" stage has nothing
# pending or running; prints its completed and failed jobs then. Exits 3 when the music analysis is unavailable, 4
# when no job finished for $stall_seconds, 5 past $analysis_timeout; prints
# the stage's last figures to standard error then.
wait_analysis_drained() {
  python3 - "$orvaned_port" "$analysis_timeout" "$stall_seconds" "$bench_name" <<'PY'
import http.client, json, sys, time
port, limit, stall, name = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port)
deadline = time.monotonic() + limit
last_change, last = time.monotonic(), None
while True:
    c.request("GET", "/api/import-queue")
    d = json.loads(c.getresponse().read())
    stages = [s for s in d["analysis"].get("stages", []) if s.get("key") == "audio_features"]
    s = stages[0] if stages else {"pending": 0, "running": 0, "state": "complete"}
    if s["pending"] + s["running"] == 0:
        print(", ".join("%s %s" % (k, s[k]) for k in ("completed", "failed") if k in s) or "drained")
        break
    seen = "%d pending, %d running, state %s" % (s["pending"], s["running"], s.get("state", "?"))
    codes = [n.get("code") for n in d.get("notices", [])]
    if "audio_analysis_unavailable" in codes or s.get("state") == "unavailable":
        print("%s: orvaned has no audio analyser (notice audio_analysis_unavailable): "
              "the music analysis jobs only wait (%s); stopping" % (name, seen), file=sys.stderr)
        sys.exit(3)
    now = time.monotonic()
    if (s["pending"], s["running"]) != last:
        last, last_change = (s["pending"], s["running"]), now
    elif now - last_change >= stall:
        print("%s: no music analysis job moved for %ds (%s); stopping" % (name, stall, seen),
              file=sys.stderr)
        sys.exit(4)
    if now >= deadline:
        print("%s: the music analysis did not drain within %ds (%s)" % (name, limit, seen),
              file=sys.stderr)
        sys.exit(5)
    time.sleep(0.05)
PY
}

# The number of music analysis jobs pending in the running orvaned.
pending_analysis() {
  curl -s "http://127.0.0.1:$orvaned_port/api/import-queue" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(sum(s["pending"] + s["running"] for s in d["analysis"].get("stages", [])
          if s.get("key") == "audio_features"))'
}

# Turns the metadata maintenance off in the running orvaned's settings, so
# that the music analysis is not held for the nightly maintenance window.
maintenance_off() {
  local code
  code=$(curl -s -o "$tmp/settings.json" -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
    -d '{"metadataMaintenance":{"mode":"off"}}' "http://127.0.0.1:$orvaned_port/api/settings")
  [ "$code" = 200 ] || {
    echo "$bench_name: turning the maintenance off answered $code: $(cat "$tmp/settings.json")" >&2
    return 1
  }
}

# One orvaned round over the folders given: sets o_import (seconds of the
# scan and import without analysis), o_seconds (the analysis phase),
# o_jobs (music analysis jobs it ran), o_idle and o_hwm (kB), o_lock (the
# writer lock's line of the analysis phase), o_p99 (its hold p99 in ms),
# o_outcome (the stage's completed and failed jobs), o_stored (the status
# and fingerprint_status observations by subject type and value) and o_startup (seconds to ready).
orvaned_round() {
  local no_ffmpeg=(-ffmpeg "$tmp/no-ffmpeg") t0 t1 rc
  rm -rf "$tmp/data"
  start_orvaned "$bin" -analysis-workers 32 "${no_ffmpeg[@]}"
  create_music_library "$@"
  maintenance_off
  t0=$(now)
  orvaned_scan "$library_id"
  t1=$(now)
  o_import=$(calc 2 "$t1 - $t0")
  o_jobs=$(pending_analysis)
  # What the import left behind (search index, artwork) is done here, not
  # in the idle figure's run.
  wait_settled
  stop_orvaned
  # Idle: the same catalogue, no analyser, nothing left to do.
  t0=$(now)
  start_orvaned "$bin" -analysis-workers 32 "${no_ffmpeg[@]}"
  t1=$(now)
  o_startup=$(calc 2 "$t1 - $t0")
  wait_settled
  o_idle=$(status_kb VmRSS)
  stop_orvaned
  # The analysis phase; under perf record (which follows orvaned's ffmpeg
  # and fpcalc children) when $profile is set.
  local perf_pid=""
  t0=$(now)
  if [ -n "${profile:-}" ]; then
    server_pin=(perf record -g -o "$perf_data" --)
    start_orvaned "$bin" -analysis-workers 32
    server_pin=()
    perf_pid=$orvaned_pid
    orvaned_pid=$(pgrep -P "$perf_pid")
  else
    start_orvaned "$bin" -analysis-workers 32
  fi
  rc=0
  o_outcome=$(wait_analysis_drained) || rc=$?
  t1=$(now)
  o_seconds=$(calc 3 "$t1 - $t0")
  o_hwm=$(status_kb VmHWM)
  stop_orvaned
  # perf stops once orvaned has; orvaned is its child, not the shell's.
  [ -z "$perf_pid" ] || wait "$perf_pid" 2>/dev/null || true
  [ "$rc" = 0 ] || exit "$rc"
  o_lock=$(grep -o 'writer lock: .*' "$tmp/orvaned.log" | tail -n 1 || true)
  [ -n "$o_lock" ] || o_lock="writer lock: not logged"
  o_p99=$(sed -n 's/.*hold p50 [0-9.]* ms p99 \([0-9.]*\) ms.*/\1/p' <<<"$o_lock")
  [ -n "$o_p99" ] || o_p99=nan
  o_stored=$(sqlite3 "$tmp/data/library.db" "SELECT subject_type || ' ' || key || ' ' ||
    text_value || ' ' || count(*) FROM observations WHERE namespace = 'local.audio'
    AND key IN ('status', 'fingerprint_status') GROUP BY subject_type, key, text_value
    ORDER BY subject_type, key DESC, text_value" |
    paste -sd, - | sed 's/,/, /g')
  [ -n "$o_stored" ] || o_stored="nothing"
}

mb() { calc 1 "$1 / 1024"; }

echo "$bench_name: $tracks files in $short_folder and $tonal_folder;" \
  "$rounds rounds on $cores cores (affinity $(taskset -pc $$ | sed 's/.*: //')); $workers analysis workers"
ps=() os=() hwm=() idle=() p99=()
for round in $(seq 1 "$rounds"); do
  order=(peer orvaned)
  [ $((round % 2)) -eq 1 ] || order=(orvaned peer)
  [ "$peer_only" = 0 ] || order=(peer)
  for who in "${order[@]}"; do
    if [ "$who" = peer ]; then
      peer_round
      echo "round $round: peer ${p_seconds}s ($(calc 3 "$tracks / $p_seconds / $cores") tracks/s per core);" \
        "tools failed: $p_failed"
      ps+=("$p_seconds")
    else
      orvaned_round "$short_folder" "$tonal_folder"
      echo "round $round: orvaned analysis ${o_seconds}s ($(calc 3 "$tracks / $o_seconds / $cores") tracks/s per core)," \
        "$o_jobs jobs, import before it ${o_import}s, start-up ${o_startup}s; idle $(mb "$o_idle") MB," \
        "peak $(mb "$o_hwm") MB; $o_lock; jobs: $o_outcome; stored status: $o_stored"
      os+=("$o_seconds") hwm+=("$o_hwm") idle+=("$o_idle") p99+=("$o_p99")
    fi
  done
done

p=$(median "${ps[@]}")
echo "peer median: ${p}s, $(calc 3 "$tracks / $p / $cores") tracks/s per core ($tracks files, $cores cores)"
[ "$peer_only" = 0 ] || exit 0
o=$(median "${os[@]}")
echo "orvaned median: ${o}s, $(calc 3 "$tracks / $o / $cores") tracks/s per core ($tracks files, $cores cores)"

# The memory round: the 60-minute track beside the rest (profiled with
# BENCH_PERF=1).
[ "${BENCH_PERF:-0}" = 0 ] || profile=1
orvaned_round "$short_folder" "$tonal_folder" "$long_folder"
echo "memory round (60-minute track included): analysis ${o_seconds}s, $o_jobs jobs; idle $(mb "$o_idle") MB," \
  "peak $(mb "$o_hwm") MB; $o_lock; jobs: $o_outcome; stored status: $o_stored"
p99+=("$o_p99")
budget=$((o_idle + 16 * 1024 * workers))

goal_line "analysis time, orvaned / peer (median of $rounds)" "$(calc 2 "$o / $p")x" "<= 1.0x" \
  "$o <= $p"
goal_line "peak RSS with a 60-minute track, $workers analysis workers" \
  "$(mb "$o_hwm") MB (idle $(mb "$o_idle") MB, margin $(mb $((budget - o_hwm))) MB)" \
  "<= idle + 16 MB x $workers = $(mb "$budget") MB" "$o_hwm <= $budget"
worst=$(highest "${p99[@]}")
goal_line "writer-lock hold p99 during the analysis (highest phase)" "$worst ms" "<= 50 ms" \
  "float('$worst') <= 50"
if [ "${BENCH_PERF:-0}" != 0 ] && [ -f "$perf_data" ]; then
  echo "perf: the memory round's analysis phase, top of the report ($perf_data)"
  for sort in comm comm,dso comm,dso,symbol; do
    { perf report -i "$perf_data" --no-children -g none --sort "$sort" --stdio 2>/dev/null || true; } |
      grep -E '^ +[0-9.]+%' | sed -E 's/[[:space:]]+(-[[:space:]]+)*$//' | head -n 15 || true
  done
fi

#!/usr/bin/env bash
# What a household member feels while a large music import runs: the latency
# of PUT /api/progress/<track> (a playback report, {"positionSec":N,
# "durationSec":3600}) and of the track's detail GET /api/entities/<track>,
# the request shapes of build/bench/household_bench, here over real HTTP
# against the real orvaned.
#   import: a fresh catalogue, a music library of the generated tracks
#     (bench/library_scan_vs_mpd.sh's folders and machinery, bench/lib.sh)
#     scanned and imported until GET /api/import-queue shows it drained;
#     meanwhile one kept-connection client sends a report and then a detail
#     read every BENCH_PACE_MS (20) ms, over up to 200 tracks as the import
#     makes them, each timed.
#   idle: the same client against the same server once the import drained
#     and the work it left settled, BENCH_IDLE_OPS (400) pairs.
#   alone: first, the same import into a fresh catalogue of its own with no
#     client (BENCH_ALONE=0 leaves it out), for the pace the reports keep.
# Prints p50 and p99 of both kinds in both phases, the ratio import/idle,
# the import's time alone and with the client and their ratio (the pace
# kept), and the writer lock's figures orvaned logs when it closes its
# catalogue, for both imports.
# Goals: report p99 < 50 ms during the import; detail p99 <= 1.5x idle; with
# a report every 20 ms the import keeps at least 90 % of its pace alone.
#
#   bench/import_household_bench.sh [tracks] [path/to/orvaned]
#
# tracks (a multiple of 100; default 2000) picks /tmp/orvane-music-bench-N,
# made by bench/gen_music_library.py when missing. BENCH_SCAN_TIMEOUT
# (seconds the scan and its import may take, 1800); BENCH_LOG=path keeps
# orvaned's log there.
set -euo pipefail

tracks=${1:-2000}
bin=${2:-build/src/cmd/orvaned/orvaned}
pace_ms=${BENCH_PACE_MS:-20}
idle_ops=${BENCH_IDLE_OPS:-400}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}

bench_name=import_household_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
require_bench_inputs "$bin" curl python3
generated_music_folder "$tracks"
folder=$music_folder

# The client: "PORT OUT PACE_MS OPS STOPFILE" sends pairs of a report and a
# detail read, one pair every PACE_MS, over the tracks the catalogue has
# (looked up again until there are 200, not timed), until OPS pairs were
# sent (OPS > 0) or STOPFILE exists; writes "report MS" and "detail MS"
# lines to OUT.
cat >"$tmp/client.py" <<'PY'
import http.client, json, os, sys, time
port, out, pace, ops, stop = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]) / 1000, int(sys.argv[4]), sys.argv[5]
c = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    c.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
    return r.status, data
ids, looked = [], 0.0
times = []
k = 0
while True:
    if ops > 0 and k >= ops:
        break
    if ops <= 0 and os.path.exists(stop):
        break
    now = time.monotonic()
    if len(ids) < 200 and now - looked > 1.0:
        looked = now
        status, data = call("GET", "/api/entities?type=music.track&limit=200")
        if status == 200:
            ids = [e["id"] for e in json.loads(data)]
    if not ids:
        time.sleep(pace)
        continue
    track = ids[k % len(ids)]
    body = json.dumps({"positionSec": 31 + k % 3000, "durationSec": 3600})
    t = time.perf_counter()
    status, data = call("PUT", "/api/progress/" + track, body)
    t1 = time.perf_counter()
    if status != 200:
        sys.exit("PUT /api/progress/%s answered %d: %s" % (track, status, data[:200]))
    status, data = call("GET", "/api/entities/" + track)
    t2 = time.perf_counter()
    if status != 200:
        sys.exit("GET /api/entities/%s answered %d" % (track, status))
    times.append(("report", (t1 - t) * 1000))
    times.append(("detail", (t2 - t1) * 1000))
    k += 1
    left = pace - (time.perf_counter() - t)
    if left > 0:
        time.sleep(left)
with open(out, "w") as f:
    for kind, ms in times:
        f.write("%s %.4f\n" % (kind, ms))
PY

# "p50 p99 n" of the kind $2 in the client output $1.
figures() {
  python3 - "$1" "$2" <<'PY'
import sys
v = sorted(float(l.split()[1]) for l in open(sys.argv[1]) if l.split()[0] == sys.argv[2])
if not v:
    print("0 0 0")
else:
    print("%.3f %.3f %d" % (v[len(v) // 2], v[min(len(v) - 1, len(v) * 99 // 100)], len(v)))
PY
}
# The pending and running figures of every queue but the music analysis
# stage (which waits for an analyser this build lacks) from GET
# /api/import-queue, prefixed "running" while any job runs.
queues_state() {
  curl -s "http://127.0.0.1:$orvaned_port/api/import-queue" |
    python3 -c 'import json, sys
d = json.load(sys.stdin)
qs = [(k, d[k]) for k in ("metadata", "enrich", "artwork", "metadataRefresh", "online")]
qs += [(s["key"], s) for s in d["analysis"].get("stages", []) if s["key"] != "audio_features"]
running = any(q["running"] > 0 for _, q in qs)
print(("running " if running else "") + ", ".join("%s %d+%d" % (k, q["pending"], q["running"]) for k, q in qs))'
}

ratio() { python3 -c "import sys; b = float(sys.argv[2]); print('%.2f' % (float(sys.argv[1]) / b) if b > 0 else 'n/a')" "$1" "$2"; }

echo "import_household_bench: $tracks tracks in $folder, a pair every ${pace_ms} ms"
seconds() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
alone="" alone_lock=""
if [ "${BENCH_ALONE:-1}" != 0 ]; then
  start_orvaned "$bin"
  create_music_library "$folder"
  a0=$(date +%s.%N)
  orvaned_scan "$library_id"
  a1=$(date +%s.%N)
  stop_orvaned
  alone=$(seconds "$a0" "$a1")
  alone_lock=$(grep -o 'writer lock: .*' "$tmp/orvaned.log" | tail -n 1 || true)
  rm -rf "$tmp/data"
fi
start_orvaned "$bin"
create_music_library "$folder"
python3 "$tmp/client.py" "$orvaned_port" "$tmp/import.txt" "$pace_ms" 0 "$tmp/stop" &
client_pid=$!
t0=$(date +%s.%N)
orvaned_scan "$library_id"
t1=$(date +%s.%N)
touch "$tmp/stop"
wait "$client_pid"
# The idle figures wait for the work the import left behind (enrichment,
# artwork) to settle: no job running and the figures unchanged for 2 s, at
# most BENCH_QUIET_TIMEOUT (300) seconds. (Jobs that wait for a maintenance
# window stay pending.)
quiet_deadline=$(($(date +%s) + ${BENCH_QUIET_TIMEOUT:-300}))
last="" same=0
while [ "$same" -lt 10 ]; do
  state=$(queues_state)
  if [ "$state" = "$last" ] && [ "${state#running}" = "$state" ]; then
    same=$((same + 1))
  else
    same=0
  fi
  last=$state
  if [ "$(date +%s)" -ge "$quiet_deadline" ]; then
    echo "import_household_bench: still working after the import, measured anyway: $state" >&2
    break
  fi
  sleep 0.2
done
t2=$(date +%s.%N)
python3 "$tmp/client.py" "$orvaned_port" "$tmp/idle.txt" "$pace_ms" "$idle_ops" "$tmp/none"
stop_orvaned
lock=$(grep -o 'writer lock: .*' "$tmp/orvaned.log" | tail -n 1 || true)
[ -z "${BENCH_LOG:-}" ] || cp "$tmp/orvaned.log" "$BENCH_LOG"

echo "scan and import: $(seconds "$t0" "$t1") s; the work left after it: $(seconds "$t1" "$t2") s"
if [ -n "$alone" ]; then
  echo "scan and import alone: $alone s; pace kept with the client: $(ratio "$alone" "$(seconds "$t0" "$t1")")"
fi
printf '%-22s %10s %10s %8s %10s %10s %8s %12s\n' "" "import p50" "p99 (ms)" "n" \
  "idle p50" "p99 (ms)" "n" "p99 ratio"
for kind in report detail; do
  read -r ip50 ip99 in_ <<<"$(figures "$tmp/import.txt" "$kind")"
  read -r dp50 dp99 dn <<<"$(figures "$tmp/idle.txt" "$kind")"
  label="PUT /api/progress"
  [ "$kind" = detail ] && label="GET /api/entities/{id}"
  printf '%-22s %10s %10s %8s %10s %10s %8s %12s\n' "$label" "$ip50" "$ip99" "$in_" "$dp50" \
    "$dp99" "$dn" "$(ratio "$ip99" "$dp99")"
done
echo "orvaned ${lock:-writer lock: not logged}"
[ -z "$alone" ] || echo "orvaned alone ${alone_lock:-writer lock: not logged}"

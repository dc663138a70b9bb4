#!/usr/bin/env bash
# The catalogue read routes over real HTTP on loopback.
#   1. catalog_http_serve (the real HTTP adapter in front of the real read
#      handlers, over a copy of the shared benchmark catalogue, see
#      catalog_http_serve.cpp):
#      - the owner's snapshot GET /api/hydrate: the time from the first
#        request until the answer is the cached ready payload (the
#        background build), then that payload without gzip, MB/s (curl,
#        median of BENCH_SNAPSHOT_RUNS); the member's snapshot without gzip
#        likewise (streamed for every request); goal >= 200 MB/s both;
#      - If-None-Match with the owner's tag (304) under wrk -c8: p99, goal
#        <= 1 ms;
#      - the entity detail of an album, a track, a film and an episode and
#        the first page of the album and track lists (default order and
#        orderBy=recent) under wrk -c8: p99, goal <= 5 ms;
#      - the serving process's peak RSS (VmHWM).
#   2. A reference: mpd answering `lsinfo "<album folder>"` of one album on
#      a library of BENCH_MPD_TRACKS (2,000) generated tracks, against the
#      real orvaned answering GET /api/entities/<that album> after scanning
#      the same folder; each timed request by request over one kept
#      connection (a small python3 client), mpd and orvaned taking turns
#      round by round. Prints the medians and the ratio orvaned/mpd.
# Each wrk figure is the median over BENCH_ROUNDS (3) rounds of
# BENCH_DURATION (5) seconds. Every process stops by itself: the serving
# program after its lifetime, the rest with the script.
#
#   bench/catalog_http_bench.sh [path/to/catalog_http_serve] [path/to/orvaned]
#
# The catalogue is the cached one of build/bench/bench_catalog (full size;
# ORVANE_BENCH_SCALE and ORVANE_BENCH_CACHE pick another). BENCH_MUSIC
# (/tmp/orvane-catalog-http-music-2000) keeps the generated tracks between
# runs; BENCH_REQUESTS (2000) is the requests per reference round;
# BENCH_SNAPSHOT_RUNS (5) the snapshots per view, each given up after
# BENCH_SNAPSHOT_LIMIT (300) seconds;
# BENCH_SKIP_CATALOG=1 or BENCH_SKIP_MPD=1 leave a part out.
set -euo pipefail

serve=${1:-build/bench/catalog_http_serve}
bin=${2:-build/src/cmd/orvaned/orvaned}
duration=${BENCH_DURATION:-5}
rounds=${BENCH_ROUNDS:-3}
snapshot_runs=${BENCH_SNAPSHOT_RUNS:-5}
snapshot_limit=${BENCH_SNAPSHOT_LIMIT:-300}
tracks=${BENCH_MPD_TRACKS:-2000}
music=${BENCH_MUSIC:-/tmp/orvane-catalog-http-music-$tracks}
requests=${BENCH_REQUESTS:-2000}
scan_timeout=${BENCH_SCAN_TIMEOUT:-1800}

for tool in curl wrk mpd ffmpeg python3; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "catalog_http_bench: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  }
done
for b in "$serve" "$bin"; do
  [ -x "$b" ] || {
    echo "catalog_http_bench: $b is not built" >&2
    exit 1
  }
done

bench_name=catalog_http_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

serve_pid=""
stop_serve() {
  if [ -n "$serve_pid" ]; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=""
  fi
}
trap 'stop_serve; cleanup' EXIT

now() { date +%s.%N; }
calc() { python3 -c "import sys; print('%.${2:-3}f' % ($1))"; }

# One wrk run of url at 8 connections (extra arguments go to wrk first);
# appends "p50_ms p99_ms req/s" to $tmp/runs/<key>.
measure() {
  local key=$1 url=$2 out
  shift 2
  out=$(wrk -t2 -c8 -d"${duration}s" --latency "$@" "$url")
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "catalog_http_bench: $key: $(grep -e 'Non-2xx' -e 'Socket errors' <<<"$out" |
      tr -s ' ')" >&2
  fi
  wrk_summary <<<"$out" >>"$tmp/runs/$key"
}

goal() { # value op limit -> "met" or "NOT met"
  python3 -c "import sys; v, l = float(sys.argv[1]), float(sys.argv[3]);
print('met' if (v <= l if sys.argv[2] == '<=' else v >= l) else 'NOT met')" "$1" "$2" "$3"
}

mkdir -p "$tmp/runs"

catalog_part() {
  echo "== the catalogue over HTTP ($serve)"
  "$serve" -work "$tmp/serve" -lifetime 3600 >"$tmp/serve.out" 2>"$tmp/serve.err" &
  serve_pid=$!
  for _ in $(seq 1 1200); do
    grep -q '^ready$' "$tmp/serve.out" && break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.25
  done
  grep -q '^ready$' "$tmp/serve.out" || {
    echo "catalog_http_bench: the serving program did not start:" >&2
    cat "$tmp/serve.err" >&2
    return 1
  }
  local addr url album track film episode
  addr=$(awk '$1 == "addr" {print $2}' "$tmp/serve.out")
  album=$(awk '$1 == "album" {print $2}' "$tmp/serve.out")
  track=$(awk '$1 == "track" {print $2}' "$tmp/serve.out")
  film=$(awk '$1 == "film" {print $2}' "$tmp/serve.out")
  episode=$(awk '$1 == "episode" {print $2}' "$tmp/serve.out")
  url="http://$addr"

  # The background build: the first request starts it; the answer is the
  # cached payload once its tag no longer says "pending".
  local t0 t1 tag="" size
  t0=$(now)
  for _ in $(seq 1 36000); do
    curl -s -o /dev/null -D "$tmp/hydrate.h" "$url/api/hydrate"
    tag=$(awk 'tolower($1) == "etag:" {print $2}' "$tmp/hydrate.h" | tr -d '\r')
    [ -n "$tag" ] && [[ "$tag" != *pending* ]] && break
    sleep 0.05
  done
  t1=$(now)
  if [ -z "$tag" ] || [[ "$tag" == *pending* ]]; then
    echo "catalog_http_bench: the snapshot never became ready (last tag $tag)" >&2
    return 1
  fi
  build_s=$(calc "$t1 - $t0")

  # Each snapshot is given up after $snapshot_limit seconds (curl exits
  # 28), which the figures then say.
  local who
  for who in owner member; do
    local header=()
    [ "$who" = member ] && header=(-H 'X-Bench-Identity: member')
    for _ in $(seq 1 "$snapshot_runs"); do
      curl -s -o /dev/null -m "$snapshot_limit" "${header[@]}" \
        -w '%{size_download} %{time_total} %{http_code}\n' "$url/api/hydrate" \
        >>"$tmp/runs/snap.$who.raw" || {
        echo "catalog_http_bench: the $who snapshot did not finish within ${snapshot_limit}s" >&2
        break
      }
    done
    awk '$3 != 200 { print "catalog_http_bench: snapshot answered " $3 > "/dev/stderr"; next }
      { printf "%.1f %.0f %.3f\n", $1 / $2 / 1e6, $1, $2 }' "$tmp/runs/snap.$who.raw" \
      >"$tmp/runs/snap.$who"
  done

  # 304: the owner's tag, as a client that holds the payload revalidates.
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $tag" "$url/api/hydrate")
  [ "$code" = 304 ] || echo "catalog_http_bench: If-None-Match answered $code, not 304" >&2

  local -a keys=(304 detail.album detail.track detail.film detail.episode list.album
    list.album.recent list.track list.track.recent)
  target_of() {
    case $1 in
      304) echo /api/hydrate ;;
      detail.album) echo "/api/entities/$album" ;;
      detail.track) echo "/api/entities/$track" ;;
      detail.film) echo "/api/entities/$film" ;;
      detail.episode) echo "/api/entities/$episode" ;;
      list.album) echo "/api/entities?type=music.album" ;;
      list.album.recent) echo "/api/entities?type=music.album&orderBy=recent" ;;
      list.track) echo "/api/entities?type=music.track" ;;
      list.track.recent) echo "/api/entities?type=music.track&orderBy=recent" ;;
    esac
  }
  local k round
  for k in "${keys[@]}"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "$url$(target_of "$k")")
    [ "$k" = 304 ] || [ "$code" = 200 ] || echo "catalog_http_bench: $k answered $code" >&2
  done
  for round in $(seq 1 "$rounds"); do
    for k in "${keys[@]}"; do
      if [ "$k" = 304 ]; then
        measure "$k" "$url/api/hydrate" -H "If-None-Match: $tag"
      else
        measure "$k" "$url$(target_of "$k")"
      fi
    done
  done
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$serve_pid/status")
  stop_serve

  echo "catalogue: up to $snapshot_runs snapshot runs per view (each cut at ${snapshot_limit}s)," \
    "wrk -t2 -c8 ${duration}s x $rounds rounds, medians; the machine is shared with other builds"
  printf '%-28s %s s\n' "snapshot cache build" "$build_s"
  local mb runs
  for who in owner member; do
    runs=$(grep -c . "$tmp/runs/snap.$who" || true)
    if [ "$runs" = 0 ]; then
      printf '%-28s did not finish within %s s  goal >= 200 MB/s: NOT met\n' "hydrate $who" \
        "$snapshot_limit"
      continue
    fi
    mb=$(median "$tmp/runs/snap.$who" 1)
    printf '%-28s %8.1f MB/s (%.1f MB in %.2f s, %s runs)  goal >= 200 MB/s: %s\n' \
      "hydrate $who, no gzip" "$mb" "$(calc "$(median "$tmp/runs/snap.$who" 2) / 1e6" 1)" \
      "$(median "$tmp/runs/snap.$who" 3)" "$runs" "$(goal "$mb" '>=' 200)"
  done
  printf '%-28s %10s %10s %10s\n' "wrk -c8" "p50" "p99" "req/s"
  local p99 limit
  for k in "${keys[@]}"; do
    p99=$(median "$tmp/runs/$k" 2)
    limit=5
    [ "$k" = 304 ] && limit=1
    if [ "$(median "$tmp/runs/$k" 3)" = 0 ]; then
      printf '%-28s no answer within a %ss run  goal p99 <= %s ms: NOT met\n' "$k" "$duration" \
        "$limit"
      continue
    fi
    printf '%-28s %8.3fms %8.3fms %10.0f  goal p99 <= %s ms: %s\n' "$k" \
      "$(median "$tmp/runs/$k" 1)" "$p99" "$(median "$tmp/runs/$k" 3)" "$limit" \
      "$(goal "$p99" '<=' "$limit")"
  done
  echo "serving process peak RSS (VmHWM): $((hwm_kb / 1024)) MiB"
}

# --- the reference against mpd ---

# $tracks short FLAC tracks, tagged, in "Artist NN/Album NNN/NN Track N.flac",
# ten to an album, one ffmpeg for each album; each track with a tone of its
# own, so no two files are alike.
make_music() {
  [ -f "$music/.complete" ] && return 0
  echo "catalog_http_bench: generating $tracks tracks in $music" >&2
  rm -rf "$music"
  mkdir -p "$music"
  python3 - "$music" "$tracks" <<'PY'
import concurrent.futures, os, subprocess, sys
music, tracks = sys.argv[1], int(sys.argv[2])
def album(a):
    artist = "Artist %02d" % (a // 10)
    folder = os.path.join(music, artist, "Album %03d" % a)
    os.makedirs(folder, exist_ok=True)
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    numbers = range(a * 10, min(tracks, a * 10 + 10))
    for i in numbers:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=%d:duration=2" % (200 + i)]
    for k, i in enumerate(numbers):
        no = i % 10 + 1
        cmd += ["-map", "%d:a" % k, "-ac", "1", "-ar", "22050", "-c:a", "flac",
                "-metadata", "title=Track %d of album %d" % (no, a),
                "-metadata", "artist=" + artist, "-metadata", "album_artist=" + artist,
                "-metadata", "album=Album %03d" % a, "-metadata", "track=%d" % no,
                "-metadata", "date=2001", "-metadata", "genre=Ambient",
                os.path.join(folder, "%02d Track %d.flac" % (no, no))]
    subprocess.run(cmd, check=True)
with concurrent.futures.ThreadPoolExecutor(3) as pool:
    list(pool.map(album, range((tracks + 9) // 10)))
PY
  touch "$music/.complete"
}

# The kept-connection client: "mpd PORT PATH N" sends lsinfo "PATH" N times;
# "http PORT PATH N" sends GET PATH N times. Both after 50 unmeasured
# requests; prints "median_ms p99_ms".
cat >"$tmp/client.py" <<'PY'
import http.client, socket, sys, time
kind, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
times = []
if kind == "mpd":
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    if not f.readline().startswith(b"OK MPD"):
        sys.exit("mpd greeting missing")
    cmd = ('lsinfo "%s"\n' % path.replace("\\", "\\\\").replace('"', '\\"')).encode()
    songs = 0
    for k in range(n + 50):
        t = time.perf_counter()
        s.sendall(cmd)
        count = 0
        while True:
            line = f.readline()
            if line == b"OK\n":
                break
            if not line or line.startswith(b"ACK"):
                sys.exit("mpd: %r" % line)
            if line.startswith(b"file: "):
                count += 1
        if k >= 50:
            times.append(time.perf_counter() - t)
        songs = count
    if songs == 0:
        sys.exit("mpd listed no songs in %s" % path)
else:
    c = http.client.HTTPConnection("127.0.0.1", port)
    for k in range(n + 50):
        t = time.perf_counter()
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit("GET %s answered %d" % (path, r.status))
        if k >= 50:
            times.append(time.perf_counter() - t)
times.sort()
print("%.4f %.4f" % (times[len(times) // 2] * 1000, times[min(len(times) - 1, len(times) * 99 // 100)] * 1000))
PY

mpd_part() {
  echo "== reference: mpd lsinfo against orvaned's album detail, $tracks tracks"
  make_music
  music=$(cd "$music" && pwd -P)
  local album_dir="Artist 05/Album 050" album_title="Album 050"
  mkdir -p "$tmp/mpd"
  local mpd_port
  mpd_port=$(free_port)
  start_mpd "$tmp/mpd" "$music" "$mpd_port"
  wait_mpd_update "$tmp/mpd"

  start_orvaned "$bin"
  create_music_library "$music"
  orvaned_scan "$library_id"
  local album_id
  album_id=$(curl -s "http://127.0.0.1:$orvaned_port/api/entities?type=music.album&limit=500" |
    python3 -c 'import json, sys
rows = [e for e in json.load(sys.stdin) if (e.get("attrs") or {}).get("title") == sys.argv[1]
        or e.get("canonicalName") == sys.argv[1] or e.get("name") == sys.argv[1]]
print(rows[0]["id"] if rows else "")' "$album_title")
  [ -n "$album_id" ] || {
    echo "catalog_http_bench: orvaned has no album \"$album_title\"" >&2
    return 1
  }

  local round
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      python3 "$tmp/client.py" mpd "$mpd_port" "$album_dir" "$requests" >>"$tmp/runs/mpd"
      python3 "$tmp/client.py" http "$orvaned_port" "/api/entities/$album_id" "$requests" \
        >>"$tmp/runs/orvaned"
    else
      python3 "$tmp/client.py" http "$orvaned_port" "/api/entities/$album_id" "$requests" \
        >>"$tmp/runs/orvaned"
      python3 "$tmp/client.py" mpd "$mpd_port" "$album_dir" "$requests" >>"$tmp/runs/mpd"
    fi
  done
  stop_orvaned
  stop_mpd
  local om mm
  om=$(median "$tmp/runs/orvaned" 1)
  mm=$(median "$tmp/runs/mpd" 1)
  echo "reference: $requests requests per round over one kept connection, medians of $rounds rounds"
  printf '%-44s %8.3f ms  p99 %8.3f ms\n' "mpd lsinfo \"$album_dir\"" "$mm" \
    "$(median "$tmp/runs/mpd" 2)"
  printf '%-44s %8.3f ms  p99 %8.3f ms\n' "orvaned GET /api/entities/<$album_title>" "$om" \
    "$(median "$tmp/runs/orvaned" 2)"
  echo "ratio orvaned/mpd (median): $(calc "$om / $mm" 2)"
}

[ "${BENCH_SKIP_CATALOG:-0}" = 1 ] || catalog_part
[ "${BENCH_SKIP_MPD:-0}" = 1 ] || mpd_part

#!/usr/bin/env bash
# The memory of cold artwork renditions under a burst of requests: eight
# album covers of 7000 x 7000 pixels (a few hundred KB each on disk, 49
# megapixels, under the megapixel cap) sit as cover.png beside one short MP3
# in eight album folders of a music library. The release orvaned scans the
# library on a fresh catalogue, its artwork queue copies the covers into the
# artwork cache, and then 24 requests for cold renditions (each cover at the
# widths 160, 320 and 640) go out at once. Prints what the covers are, how
# many were materialised, the burst's time and HTTP statuses, and orvaned's
# resident memory: VmHWM before the burst (scan, import, materialisation),
# VmHWM of the burst alone (the high-water mark is reset just before it),
# and VmRSS once it is over. The run is made for 16-bit RGBA covers (392 MB
# decoded each, the shape that once took orvaned past 1.4 GB) and for 8-bit
# RGBA covers (196 MB decoded each). Goal: peak RSS of the burst under
# 400 MB.
#
#   bench/artwork_memory_bench.sh [path/to/orvaned]
#
# BENCH_DEPTHS ("16 8") picks the runs; BENCH_COVERS (8) the number of
# covers.
set -euo pipefail

bin=${1:-build/src/cmd/orvaned/orvaned}
depths=${BENCH_DEPTHS:-16 8}
covers=${BENCH_COVERS:-8}

bench_name=artwork_memory_bench
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
require_bench_inputs "$bin" vips vipsheader ffmpeg curl sqlite3

# The memory line $2 (VmHWM, VmRSS) of process $1 in MB.
memory_mb() {
  awk -v key="$2:" '$1 == key { printf "%.0f", $2 / 1024 }' "/proc/$1/status"
}

# Writes a cover of 7000 x 7000 RGBA pixels of one colour, drawn from its
# number $2, with $3 bits a sample, to $1. libvips streams it from a single
# pixel, so no picture of its full size is ever held.
make_cover() {
  local out=$1 n=$2 depth=$3 scale=257 format=ushort interpretation=rgb16 px
  px="$tmp/px-$n"
  if [ "$depth" = 8 ]; then
    scale=1 format=uchar interpretation=srgb
  fi
  vips black "$px-black.v" 1 1 --bands 4
  vips linear "$px-black.v" "$px-lin.v" "1 1 1 1" \
    "$(((n * 37 % 256) * scale)) $(((n * 91 % 256) * scale)) $(((n * 53 % 256) * scale)) $((255 * scale))"
  vips cast "$px-lin.v" "$px-cast.v" "$format"
  vips copy "$px-cast.v" "$px.v" --interpretation "$interpretation"
  vips zoom "$px.v" "$out[compression=9]" 7000 7000
  rm -f "$px"*.v
}

# The music library of $covers albums, each with its cover and one track.
make_library() {
  local root=$1 depth=$2 i dir
  for i in $(seq 1 "$covers"); do
    dir="$root/Bench Artist/Album $i"
    mkdir -p "$dir"
    ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=0.2" -c:a libmp3lame \
      -metadata artist="Bench Artist" -metadata album_artist="Bench Artist" \
      -metadata album="Album $i" -metadata title="Track $i" -metadata track=1 \
      "$dir/01 Track.mp3"
    make_cover "$dir/cover.png" "$i" "$depth"
  done
}

# Waits until no artwork row of the catalogue waits for its first
# materialisation attempt.
wait_materialised() {
  local db=$1 pending
  for _ in $(seq 1 1200); do
    pending=$(sqlite3 "$db" "SELECT count(*) FROM artwork a
      LEFT JOIN artwork_materialize_queue q ON q.artwork_id = a.id
      WHERE a.materialized = 0 AND (q.id IS NULL OR q.attempts = 0 OR q.status = 'running')")
    [ "$pending" = 0 ] && return 0
    sleep 0.1
  done
  echo "$bench_name: artwork still waiting for materialisation: $pending rows" >&2
  return 1
}

run_depth() {
  local depth=$1 lib db="$tmp/data/library.db" ids url statuses
  lib="$tmp/lib-$depth"
  rm -rf "$tmp/data" "$lib"
  make_library "$lib" "$depth"
  echo "== $covers covers, 16-bit: $([ "$depth" = 16 ] && echo yes || echo no)," \
    "$(vipsheader "$lib/Bench Artist/Album 1/cover.png")," \
    "$(stat -c %s "$lib/Bench Artist/Album 1/cover.png") bytes each"
  # The cache folder is named, so that a build that would put it elsewhere
  # still keeps it inside the run's folder.
  export QUORVEX_ARTWORK_DIR="$tmp/data/artwork"
  start_orvaned "$bin"
  create_music_library "$lib"
  orvaned_scan "$library_id"
  wait_materialised "$db"
  echo "materialised covers: $(sqlite3 "$db" "SELECT count(*) FROM artwork WHERE materialized = 1")" \
    "of $(sqlite3 "$db" "SELECT count(*) FROM artwork")"
  ids=$(sqlite3 "$db" "SELECT DISTINCT entity_id FROM artwork ORDER BY entity_id")
  local before_burst
  before_burst=$(memory_mb "$orvaned_pid" VmHWM)
  # Resets the high-water mark, so the next reading covers the burst alone.
  echo 5 >"/proc/$orvaned_pid/clear_refs"
  : >"$tmp/statuses"
  local started
  started=$(date +%s.%N)
  for id in $ids; do
    for w in 160 320 640; do
      url="http://127.0.0.1:$orvaned_port/artwork/$id?w=$w"
      curl -s -o /dev/null -w '%{http_code}\n' "$url" >>"$tmp/statuses" &
    done
  done
  wait_for_curls
  echo "burst time: $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
  statuses=$(sort "$tmp/statuses" | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  echo "burst statuses: $statuses"
  echo "peak RSS before the burst: ${before_burst} MB (scan, import, materialisation)"
  echo "peak RSS of the burst: $(memory_mb "$orvaned_pid" VmHWM) MB"
  echo "RSS after the burst: $(memory_mb "$orvaned_pid" VmRSS) MB"
  echo "rendition failures logged: $(grep -c "artwork: thumbnail" "$tmp/orvaned.log" || true)"
  stop_orvaned
}

# Waits for every background curl of the burst (not orvaned, also a child).
wait_for_curls() {
  local pid
  for pid in $(jobs -p); do
    [ "$pid" = "$orvaned_pid" ] && continue
    wait "$pid" || true
  done
}

for depth in $depths; do
  run_depth "$depth"
done

#!/usr/bin/env bash
# The windowed music grids and the click to an album or artist page in
# chromium against a warm orvaned over a catalogue of about 50,000 albums:
# the shared benchmark catalogue at 1.25 times its size (bench_catalog
# --scale=1.25, generated into the benchmark cache on first use, which takes
# the better part of an hour). The catalogue is copied once, under the cache
# folder's copy slot, so that the disk holds one large copy at a time. See
# web_grid_bench.mjs for the figures and their goals.
#
#   bench/web_grid_bench.sh [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
gen=${2:-build/bench/bench_catalog}
for b in "$bin" "$gen"; do
  [ -x "$b" ] || { echo "web_grid_bench: $b is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "web_grid_bench: node is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "web_grid_bench: flock is missing" >&2; exit 1; }
tests/web/ensure-node-modules
catalogue=$("$gen" --scale="${ORVANE_WEB_GRID_BENCH_SCALE:-1.25}" | sed -n 's/^catalogue: //p' | head -1)
[ -f "$catalogue" ] || { echo "web_grid_bench: no catalogue from $gen" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
copy_catalogue "$catalogue" grid-bench
node bench/web_grid_bench.mjs "$bin" "$work" "$copy"

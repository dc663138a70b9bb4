#!/usr/bin/env bash
# The command palette in chromium against a warm orvaned over a catalogue of
# about 20,000 albums: the shared benchmark catalogue at half size, the
# scale of web_shell_bench (bench_catalog --scale=0.5, generated into the
# benchmark cache on first use, which takes a quarter of an hour or more).
# The catalogue is copied once, under the cache folder's copy slot
# (catalogue_copy.sh). See web_palette_bench.mjs for
# the figures and their goals.
#
#   bench/web_palette_bench.sh [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
gen=${2:-build/bench/bench_catalog}
for b in "$bin" "$gen"; do
  [ -x "$b" ] || { echo "web_palette_bench: $b is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "web_palette_bench: node is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "web_palette_bench: flock is missing" >&2; exit 1; }
tests/web/ensure-node-modules
catalogue=$("$gen" --scale="${ORVANE_WEB_BENCH_SCALE:-0.5}" | sed -n 's/^catalogue: //p' | head -1)
[ -f "$catalogue" ] || { echo "web_palette_bench: no catalogue from $gen" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
copy_catalogue "$catalogue" palette-bench
node bench/web_palette_bench.mjs "$bin" "$work" "$copy"

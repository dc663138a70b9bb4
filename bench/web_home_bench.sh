#!/usr/bin/env bash
# Home in chromium against a warm orvaned over the shared benchmark
# catalogue at 1.25 times its size (about 600,000 entities; bench_catalog
# --scale=1.25, generated into the benchmark cache on first use, which takes
# the better part of an hour). The catalogue is copied once, under the cache
# folder's copy slot. See web_home_bench.mjs for the figures and their goals.
#
# First, what an idle Home and an idle album page ask for in a minute
# (goal 0), over a generated library of 200 tracks; see
# web_home_idle_bench.mjs. "idle" as the first argument measures only that.
#
#   bench/web_home_bench.sh [idle] [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
only_idle=0
if [ "${1:-}" = idle ]; then
  only_idle=1
  shift
fi
bin=${1:-build/src/cmd/orvaned/orvaned}
bench_name=web_home_bench
# shellcheck source=bench/lib.sh
source bench/lib.sh
require_bench_inputs "$bin" node python3
generated_music_folder 200
tests/web/ensure-node-modules
node bench/web_home_idle_bench.mjs "$bin" "$music_folder"
[ "$only_idle" = 0 ] || exit 0
cleanup
trap - EXIT
gen=${2:-build/bench/bench_catalog}
for b in "$bin" "$gen"; do
  [ -x "$b" ] || { echo "web_home_bench: $b is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "web_home_bench: node is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "web_home_bench: flock is missing" >&2; exit 1; }
tests/web/ensure-node-modules
catalogue=$("$gen" --scale="${ORVANE_WEB_HOME_BENCH_SCALE:-1.25}" | sed -n 's/^catalogue: //p' | head -1)
[ -f "$catalogue" ] || { echo "web_home_bench: no catalogue from $gen" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
copy_catalogue "$catalogue" home-bench
node bench/web_home_bench.mjs "$bin" "$work" "$copy"

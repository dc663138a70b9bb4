#!/usr/bin/env bash
# Home in chromium against a warm orvaned over the shared benchmark
# catalogue at 1.25 times its size (about 600,000 entities; bench_catalog
# --scale=1.25, generated into the benchmark cache on first use, which takes
# the better part of an hour). The catalogue is copied once, under the cache
# folder's copy slot. See web_home_bench.mjs for the figures and their goals.
#
#   bench/web_home_bench.sh [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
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

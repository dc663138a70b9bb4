#!/usr/bin/env bash
# The Settings page in chromium against a warm orvaned over the shared
# benchmark catalogue (bench_catalog --scale=0.5 by default, generated into
# the benchmark cache on first use, which takes a quarter of an hour or
# more). See web_settings_bench.mjs for the figures and their goals.
#
#   bench/web_settings_bench.sh [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
gen=${2:-build/bench/bench_catalog}
for b in "$bin" "$gen"; do
  [ -x "$b" ] || { echo "web_settings_bench: $b is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "web_settings_bench: node is missing" >&2; exit 1; }
tests/web/ensure-node-modules
catalogue=$("$gen" --scale="${ORVANE_WEB_BENCH_SCALE:-0.5}" | sed -n 's/^catalogue: //p' | head -1)
[ -f "$catalogue" ] || { echo "web_settings_bench: no catalogue from $gen" >&2; exit 1; }
exec node bench/web_settings_bench.mjs "$bin" "$catalogue"

#!/usr/bin/env bash
# The web client's tracker playback in chromium against orvaned: two
# minutes of a module made by the benchmark, with the page heap and the
# processor's underruns. See web_chip_bench.mjs for the figures and goals.
#
#   bench/web_chip_bench.sh [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "web_chip_bench: $bin is not built" >&2; exit 1; }
command -v node >/dev/null || { echo "web_chip_bench: node is missing" >&2; exit 1; }
tests/web/ensure-node-modules
exec node bench/web_chip_bench.mjs "$bin"

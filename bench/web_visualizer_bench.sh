#!/usr/bin/env bash
# The visualizer's full-screen bloom in chromium: the time of one frame at
# 1920x1080, drawing and rasterising included. See web_visualizer_bench.mjs
# for the figure and its goal.
#
#   bench/web_visualizer_bench.sh [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "web_visualizer_bench: $bin is not built" >&2; exit 1; }
command -v node >/dev/null || { echo "web_visualizer_bench: node is missing" >&2; exit 1; }
tests/web/ensure-node-modules
exec node bench/web_visualizer_bench.mjs "$bin"

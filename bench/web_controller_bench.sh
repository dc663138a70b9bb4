#!/usr/bin/env bash
# The controller layer's page work in chromium against an orvaned with an
# empty catalogue. See web_controller_bench.mjs for the figures and their
# goals.
#
#   bench/web_controller_bench.sh [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "web_controller_bench: $bin is not built" >&2; exit 1; }
command -v node >/dev/null || { echo "web_controller_bench: node is missing" >&2; exit 1; }
tests/web/ensure-node-modules
exec node bench/web_controller_bench.mjs "$bin"

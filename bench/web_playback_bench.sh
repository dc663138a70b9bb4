#!/usr/bin/env bash
# The web client's audio player in chromium against orvaned on ffmpeg-made
# FLAC and WMA fixtures: time to first progress, handoff error on the
# context clock and the page heap. See web_playback_bench.mjs for the
# figures and their goals.
#
#   bench/web_playback_bench.sh [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "web_playback_bench: $bin is not built" >&2; exit 1; }
command -v node >/dev/null || { echo "web_playback_bench: node is missing" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "web_playback_bench: ffmpeg is missing" >&2; exit 1; }
tests/web/ensure-node-modules
exec node bench/web_playback_bench.mjs "$bin"

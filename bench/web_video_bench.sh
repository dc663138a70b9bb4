#!/usr/bin/env bash
# The web client's video playback in chromium against orvaned on two
# ffmpeg-made films, beside bare ffmpeg HLS served by nginx: click to first
# frame and the page heap across seeks. See web_video_bench.mjs for the
# figures and their goals.
#
#   bench/web_video_bench.sh [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "web_video_bench: $bin is not built" >&2; exit 1; }
command -v node >/dev/null || { echo "web_video_bench: node is missing" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "web_video_bench: ffmpeg is missing" >&2; exit 1; }
nginx=${NGINX:-/usr/sbin/nginx}
[ -x "$nginx" ] || { echo "web_video_bench: $nginx is missing (set NGINX)" >&2; exit 1; }
tests/web/ensure-node-modules
exec env NGINX="$nginx" node bench/web_video_bench.mjs "$bin"

#!/usr/bin/env bash
# Adding a music library through the web client against mpd's update of the
# same folder: a generated library of 2,000 tracks in 200 albums
# (bench/gen_music_library.py, made once into /tmp/orvane-music-bench-2000).
# See web_setup_bench.mjs for the figures and their goals.
#
#   bench/web_setup_bench.sh [path/to/orvaned] [tracks]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/src/cmd/orvaned/orvaned}
tracks=${2:-2000}

bench_name=web_setup_bench
# shellcheck source=bench/lib.sh
source bench/lib.sh
require_bench_inputs "$bin" node mpd mpc python3
generated_music_folder "$tracks"
tests/web/ensure-node-modules
node bench/web_setup_bench.mjs "$bin" "$music_folder"

#!/usr/bin/env bash
# The tray's supervisor keeping the real orvaned running over one copy of
# the shared benchmark catalogue (about 600,000 entities): tray_bench on the
# copy, with the build's orvaned. The copy is made under the cache folder's
# copy slot (TMPDIR picks its folder) and removed on exit, with the work
# files.
#
#   bench/tray_bench.sh [path/to/tray_bench] [path/to/bench_catalog | catalogue.db] [path/to/orvaned]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/tray_bench}
source=${2:-build/bench/bench_catalog}
server=${3:-build/src/cmd/orvaned/orvaned}
[ -x "$bin" ] || { echo "tray_bench: $bin is not built" >&2; exit 1; }
[ -x "$server" ] || { echo "tray_bench: $server is not built" >&2; exit 1; }
command -v flock >/dev/null || { echo "tray_bench: flock is missing" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
bench_catalogue "$source" tray_bench
copy_catalogue "$catalogue" tray-bench
"$bin" "$copy" --work "$work/run" --orvaned "$server"

#!/usr/bin/env bash
# The server's health reports over one copy of the shared benchmark
# catalogue (about 600,000 entities), and the session log's cost per
# process log line: health_bench on the copy. The copy is made under the
# cache folder's copy slot (TMPDIR picks its folder) and removed on exit,
# with the work files.
#
#   bench/health_bench.sh [path/to/health_bench] [path/to/bench_catalog | catalogue.db]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/health_bench}
source=${2:-build/bench/bench_catalog}
[ -x "$bin" ] || { echo "health_bench: $bin is not built" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "health_bench: sqlite3 is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "health_bench: flock is missing" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
bench_catalogue "$source" health_bench
copy_catalogue "$catalogue" health-bench
"$bin" "$copy" --work "$work/run"

#!/usr/bin/env bash
# The migration from Plex over one copy of the shared benchmark catalogue
# (about 600,000 entities): migration_bench's parts in turn (the apply after
# the dry runs, on the run they staged), each its own
# process so that each peak resident memory is its own. The copy is made
# under the cache folder's copy slot (TMPDIR picks its folder) and removed
# on exit, with the work files.
#
#   bench/migration_bench.sh [path/to/migration_bench] [path/to/bench_catalog | catalogue.db]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/bench/migration_bench}
source=${2:-build/bench/bench_catalog}
[ -x "$bin" ] || { echo "migration_bench: $bin is not built" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "migration_bench: sqlite3 is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "migration_bench: flock is missing" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
bench_catalogue "$source" migration_bench
copy_catalogue "$catalogue" migration-bench
for part in prepare snapshot dryrun apply; do
  echo "== $part"
  "$bin" "$copy" --work "$work" --part "$part"
done

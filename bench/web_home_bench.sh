#!/usr/bin/env bash
# Home in chromium against a warm orvaned over the shared benchmark
# catalogue at its full size (about 600,000 entities; bench_catalog
# --scale=1, generated into the benchmark cache on first use, which takes
# more than an hour; ORVANE_WEB_HOME_BENCH_SCALE picks another size). The
# catalogue is copied once, under the cache folder's copy slot, and the copy
# gets a recent month of listening before orvaned starts (add_listening
# below). See web_home_bench.mjs for the rest of Home's data, the figures
# and their goals.
#
# First, what an idle Home and an idle album page ask for in a minute
# (goal 0), over a generated library of 200 tracks; see
# web_home_idle_bench.mjs. "idle" as the first argument measures only that.
#
#   bench/web_home_bench.sh [idle] [path/to/orvaned] [path/to/bench_catalog]
set -euo pipefail
cd "$(dirname "$0")/.."
only_idle=0
if [ "${1:-}" = idle ]; then
  only_idle=1
  shift
fi
bin=${1:-build/src/cmd/orvaned/orvaned}
bench_name=web_home_bench
# shellcheck source=bench/lib.sh
source bench/lib.sh
require_bench_inputs "$bin" node python3 sqlite3
generated_music_folder 200
tests/web/ensure-node-modules
node bench/web_home_idle_bench.mjs "$bin" "$music_folder"
[ "$only_idle" = 0 ] || exit 0
cleanup
trap - EXIT
gen=${2:-build/bench/bench_catalog}
for b in "$bin" "$gen"; do
  [ -x "$b" ] || { echo "web_home_bench: $b is not built" >&2; exit 1; }
done
command -v node >/dev/null || { echo "web_home_bench: node is missing" >&2; exit 1; }
command -v flock >/dev/null || { echo "web_home_bench: flock is missing" >&2; exit 1; }
tests/web/ensure-node-modules
catalogue=$("$gen" --scale="${ORVANE_WEB_HOME_BENCH_SCALE:-1}" | sed -n 's/^catalogue: //p' | head -1)
[ -f "$catalogue" ] || { echo "web_home_bench: no catalogue from $gen" >&2; exit 1; }
# shellcheck source=bench/catalogue_copy.sh
. bench/catalogue_copy.sh
copy_catalogue "$catalogue" home-bench

# The listening Home reads, written to the copy as the server writes it (the
# play-event triggers keep the play counts, the charts and the continue
# entries): 50,000 play events of the profile "default" (the console's)
# over the last 30 days, 90% music tracks, 5% films and 5% episodes, drawn
# from pools of 4,000 tracks, 300 films and 300 episodes with a skew towards
# each pool's first; and 12 albums added on today's date 1 to 6 years ago,
# for On This Day.
add_listening() {
  sqlite3 "$1" <<'SQL'
.bail on
.timeout 60000
PRAGMA synchronous=OFF;
BEGIN IMMEDIATE;
-- The pools, each numbered in id order (the ids are hashes: a shuffle);
-- the played films and episodes have a picture.
CREATE TEMP TABLE bench_kinds(kind TEXT, type TEXT, size INTEGER, art INTEGER);
INSERT INTO bench_kinds VALUES ('music', 'music.track', 4000, 0), ('film', 'movies.movie', 300, 1),
                               ('episode', 'tv.episode', 300, 1);
CREATE TEMP TABLE bench_pool(kind TEXT, k INTEGER, id TEXT, PRIMARY KEY(kind, k));
INSERT INTO bench_pool
  SELECT kind, k, id FROM (
    SELECT b.kind, row_number() OVER (PARTITION BY b.kind ORDER BY e.id) - 1 AS k, e.id, b.size
      FROM bench_kinds b JOIN entities e ON e.type = b.type
     WHERE EXISTS (SELECT 1 FROM file_entities fe WHERE fe.entity_id = e.id)
       AND (b.art = 0 OR EXISTS (SELECT 1 FROM artwork a WHERE a.entity_id = e.id)))
   WHERE k < size;
CREATE TEMP TABLE bench_size AS SELECT kind, count(*) AS size FROM bench_pool GROUP BY kind;
-- Event n: its kind by n % 20, its entity by a Weyl draw u (squared: the
-- skew), its time 30 days ago plus n steps of 30 days / 50,000.
INSERT INTO play_events(id, entity_id, profile_id, event_type, position_sec, duration_sec,
                        queue_source, session_id, created_at)
WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < 50000),
ev AS (
  SELECT n,
         CASE n % 20 WHEN 0 THEN 'film' WHEN 1 THEN 'episode' ELSE 'music' END AS kind,
         ((n * 2654435761 + 12345) % 4294967296) / 4294967296.0 AS u,
         ((n * 40503 + 977) % 1000) / 1000.0 AS frac
    FROM seq),
picked AS (
  SELECT ev.*, p.id AS entity_id,
         CASE ev.kind
           WHEN 'music' THEN CASE (n * 7) % 10 WHEN 0 THEN 'start' WHEN 1 THEN 'start'
             WHEN 2 THEN 'complete' WHEN 3 THEN 'complete' WHEN 4 THEN 'play' WHEN 5 THEN 'skip'
             WHEN 6 THEN 'pause' WHEN 7 THEN 'repeat' WHEN 8 THEN 'complete' ELSE 'start' END
           ELSE CASE (n / 20) % 6 WHEN 0 THEN 'start' WHEN 1 THEN 'pause' WHEN 2 THEN 'complete'
             WHEN 3 THEN 'play' WHEN 4 THEN 'stop' ELSE 'start' END
         END AS type,
         CASE ev.kind WHEN 'music' THEN 150 + (n * 13) % 300
           WHEN 'film' THEN 5400 + (n * 31) % 3600 ELSE 1500 + (n * 17) % 1800 END AS dur
    FROM ev
    JOIN bench_size s ON s.kind = ev.kind
    JOIN bench_pool p ON p.kind = ev.kind AND p.k = CAST(s.size * ev.u * ev.u AS INTEGER))
SELECT printf('pe-bench%024x', n), entity_id, 'default', type,
       CASE type WHEN 'complete' THEN dur ELSE floor(dur * frac) END, dur,
       CASE n % 5 WHEN 0 THEN 'album' WHEN 1 THEN 'artist' WHEN 2 THEN 'shuffle'
         WHEN 3 THEN 'playlist' ELSE 'search' END,
       printf('%032x', n / 20 + 48879),
       strftime('%Y-%m-%dT%H:%M:%S', CAST(strftime('%s', 'now') AS INTEGER) - 30 * 86400 + 30
                + n * (30 * 86400 - 60) / 50000, 'unixepoch')
         || printf('.%09dZ', (n * 7919 + 13) % 1000000000)
  FROM picked ORDER BY n;
-- On This Day: the albums of the first tracks' albums, added on today's
-- month and day 1 to 6 years ago.
CREATE TEMP TABLE bench_days AS
  SELECT row_number() OVER (ORDER BY id) - 1 AS k, id FROM (
    SELECT DISTINCT json_extract(e.attrs, '$.albumId') AS id
      FROM bench_pool p JOIN entities e ON e.id = p.id
     WHERE p.kind = 'music' AND p.k < 200 ORDER BY 1 LIMIT 12);
UPDATE entities SET created_at = (
  SELECT printf('%04d', CAST(strftime('%Y', 'now') AS INTEGER) - 1 - d.k % 6)
         || strftime('-%m-%dT09:30:00Z', 'now')
    FROM bench_days d WHERE d.id = entities.id)
 WHERE id IN (SELECT id FROM bench_days);
COMMIT;
SELECT 'play events of the last 30 days: ' || count(*) FROM play_events
 WHERE created_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', '-30 days');
SELECT 'albums added on this day in earlier years: ' || count(*) FROM entities
 WHERE type = 'music.album' AND created_at LIKE '%' || strftime('-%m-%dT', 'now') || '%'
   AND created_at < strftime('%Y', 'now');
SELECT 'entities in the catalogue: ' || count(*) FROM entities;
SQL
}
started=$(date +%s.%N)
add_listening "$copy"
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "set-up of the copy (play events, On This Day): %.1f s\n", b - a }'
node bench/web_home_bench.mjs "$bin" "$work" "$copy"

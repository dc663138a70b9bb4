// The library-wide home rails, listening statistics and artist
// recommendations: plain reads of the read pool over play_events,
// entities, relationships, file_entities and files. Nothing here writes or
// takes a lock.
//
// How each read stays near the size of its answer:
// - The recent rails walk the counted events newest first, one range of
//   idx_play_events_type per event type merged by SQLite, and stop as soon
//   as the limit is reached; counts come from attrs.playCount, which the
//   play-event triggers keep. A walk that passes kWalkEvents events without
//   filling the limit hands over to the grouped query.
// - The windowed reads (most played, listening statistics) read the
//   window's events from the same index.
// - The random picks never sort the catalogue: they read their candidate
//   set (rowids or ids from an index), draw from it uniformly in a random
//   order and test the drawn candidates in small batches until the limit
//   is filled.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/reads/entity_reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Counted events before a recent rail's walk hands over to the grouped
// query.
constexpr int64_t kWalkEvents = 50000;
// Candidates tested per statement by the random picks.
constexpr std::size_t kDrawBatch = 200;

// The event types that count as a play.
constexpr std::string_view kCountedTypes = "('start','play','complete','repeat')";

// The play count kept on entity x's attributes, 0 when absent.
std::string playCountSQL(std::string_view x) {
  return fmt::format(
      "COALESCE(CAST(CASE WHEN json_valid({0}.attrs) THEN json_extract({0}.attrs,'$.playCount') "
      "END AS INTEGER),0)",
      x);
}

// True when the artist a is not the various-artists entity.
std::string notVariousSQL(std::string_view a) {
  return fmt::format("lower(trim({}.canonical_name)) <> 'various artists'", a);
}

// True when the track t has a file that is neither missing nor in error.
std::string playableSQL(std::string_view t) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM file_entities fe JOIN files f ON f.id = fe.file_id "
      "WHERE fe.entity_id = {}.id AND COALESCE(f.scan_status,'') NOT IN ('missing','error'))",
      t);
}

int64_t bounded(int64_t v, int64_t lo, int64_t hi, int64_t fallback) {
  return v < lo || v > hi ? fallback : v;
}

// The type prefix as matched ("" for every type, "mode." for a mode), or
// nullopt when it names no mode.
std::optional<std::string> typePrefix(std::string_view prefix) {
  if (prefix.empty()) return std::string();
  std::string_view mode = prefix;
  if (mode.ends_with('.')) mode.remove_suffix(1);
  if (mode.empty() || mode.size() > 32) return std::nullopt;
  for (char c : mode) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(mode) + ".";
}

// The start of a window of days calendar days before now, UTC, whole
// seconds. Days beyond a century and a half reach before any stored event.
std::string windowStart(int64_t days) {
  constexpr int64_t kMaxDays = 50000;
  const int64_t d = std::min(days, kMaxDays);
  return base::FormatSecondsTime(base::Time::Now().Add(
      -std::chrono::duration_cast<base::Duration>(std::chrono::hours(24 * d))));
}

std::mt19937_64 randomEngine() {
  const std::string seed = base::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, seed.data(), sizeof v);
  return std::mt19937_64(v);
}

// The counted events newest first, one index range per type merged.
const std::string& walkSQL() {
  static const std::string kSQL = [] {
    std::string q;
    for (std::string_view type : {"start", "play", "complete", "repeat"}) {
      if (!q.empty()) q += " UNION ALL ";
      q += fmt::format(
          "SELECT entity_id, created_at FROM play_events INDEXED BY idx_play_events_type "
          "WHERE event_type = '{}'",
          type);
    }
    return q + fmt::format(" ORDER BY 2 DESC LIMIT {}", kWalkEvents);
  }();
  return kSQL;
}

// Walks the counted events newest first on conn, calling visit once per
// entity at its newest event; visit answers true when it has enough.
// Answers true when the walk ended (visit had enough or the events ran
// out), false when it passed kWalkEvents events first.
base::Result<bool> walkCountedEvents(
    const base::Context& ctx, sql::Executor& conn,
    const std::function<base::Result<bool>(const std::string& entityId,
                                           const std::string& createdAt)>& visit) {
  const Error enough = Error::Sentinel("walk has enough");
  std::unordered_set<std::string> seen;
  int64_t events = 0;
  Error visitErr;
  Error err = conn.Query(ctx, walkSQL(), {}, [&](const sql::Row& row) {
    ++events;
    std::string entityId = row.Text(0);
    if (!seen.insert(entityId).second) return Error();
    auto done = visit(entityId, row.Text(1));
    if (!done) {
      visitErr = done.error();
      return visitErr;
    }
    return *done ? enough : Error();
  });
  if (err && base::Is(err, enough)) return true;
  if (visitErr) return visitErr;
  if (err) return err;
  return events < kWalkEvents;
}

// The entities of ids with one extra integer column (expr over entity x),
// in the order of ids; ids without a row are left out.
base::Result<std::vector<std::pair<core::Entity, int64_t>>> entitiesWithFigure(
    const base::Context& ctx, sql::Executor& db, const std::vector<std::string>& ids,
    const std::string& expr) {
  std::vector<std::pair<core::Entity, int64_t>> out;
  if (ids.empty()) return out;
  const std::string q =
      fmt::format("SELECT {}, {} FROM entities x WHERE x.id IN ({})", entityRowColumns("x"), expr,
                  placeholders(static_cast<int>(ids.size())));
  std::unordered_map<std::string, std::pair<core::Entity, int64_t>> found;
  Error err = db.Query(ctx, q, sql::Args(ids.begin(), ids.end()), [&](const sql::Row& row) {
    core::Entity e = scanEntityRow(row);
    std::string id = e.id;
    found.emplace(std::move(id), std::make_pair(std::move(e), row.Int(9)));
    return Error();
  });
  if (err) return err;
  for (const std::string& id : ids) {
    auto it = found.find(id);
    if (it != found.end()) out.push_back(std::move(it->second));
  }
  return out;
}

// The items of a walked rail: for each entity of the newest counted
// events, the entities that lookup answers (?1: the event's entity;
// columns id and type) and keep accepts (by type), each once at its
// newest event, until limit; their count is figure, an expression over
// the entity x. nullopt when the walk passed kWalkEvents events first.
base::Result<std::optional<std::vector<PlayedRailItem>>> walkedRail(
    const base::Context& ctx, sql::Executor& conn, const std::string& lookup,
    const std::function<bool(std::string_view type)>& keep, const std::string& figure,
    int64_t limit) {
  std::vector<std::string> picked;
  std::unordered_map<std::string, std::string> lastPlayed;
  const auto wanted = static_cast<std::size_t>(limit);
  auto walked = walkCountedEvents(
      ctx, conn, [&](const std::string& entityId, const std::string& at) -> base::Result<bool> {
        Error err = conn.Query(ctx, lookup, {entityId}, [&](const sql::Row& row) {
          std::string id = row.Text(0);
          if (!keep(row.TextView(1)) || lastPlayed.contains(id) || picked.size() >= wanted) {
            return Error();
          }
          lastPlayed.emplace(id, at);
          picked.push_back(std::move(id));
          return Error();
        });
        if (err) return err;
        return picked.size() >= wanted;
      });
  if (!walked) return walked.error();
  if (!*walked) return std::optional<std::vector<PlayedRailItem>>();
  auto rows = entitiesWithFigure(ctx, conn, picked, figure);
  if (!rows) return rows.error();
  std::vector<PlayedRailItem> out;
  for (auto& [e, n] : *rows) {
    std::string at = lastPlayed[e.id];
    out.push_back(PlayedRailItem{
        .entity = std::move(e), .lastPlayedAt = std::move(at), .playCount = n, .yearsAgo = 0});
  }
  return std::optional<std::vector<PlayedRailItem>>(std::move(out));
}

// The rail items of q: the entity columns, then the last played text and
// the count.
base::Result<std::vector<PlayedRailItem>> railRows(const base::Context& ctx, sql::Executor& db,
                                                   const std::string& q, const sql::Args& args) {
  std::vector<PlayedRailItem> out;
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    out.push_back(PlayedRailItem{.entity = scanEntityRow(row),
                                 .lastPlayedAt = row.Text(9),
                                 .playCount = row.Int(10),
                                 .yearsAgo = 0});
    return Error();
  });
  if (err) return err;
  return out;
}

// The common query of the played rails: counted events (since, when not
// empty) rolled up to the album holding the entity, or the entity itself;
// tracks dropped; the prefix kept; by count (byCount) or newest first.
base::Result<std::vector<PlayedRailItem>> playedRailQuery(const base::Context& ctx,
                                                          sql::Executor& db,
                                                          std::string_view prefix,
                                                          std::string_view since, bool byCount,
                                                          int64_t limit) {
  // Counted first per played entity (one range of the type-and-time index;
  // left to itself the planner scans every event in entity order), then per
  // display entity, and ordered on those narrow rows: only the rail's own
  // rows read the entity's columns, where grouping the events by the
  // display entity's row would sort every event with all its columns.
  const std::string order = byCount ? "n DESC, last_played DESC" : "last_played DESC";
  const std::string q = fmt::format(
      "WITH per AS (SELECT pe.entity_id AS eid, MAX(pe.created_at) AS last, COUNT(*) AS n "
      "FROM play_events pe INDEXED BY idx_play_events_type "
      "WHERE pe.event_type IN {} AND pe.created_at >= ?1 GROUP BY pe.entity_id), "
      "disp AS (SELECT COALESCE(r.from_entity_id, per.eid) AS did, MAX(per.last) AS last_played, "
      "SUM(per.n) AS n FROM per JOIN entities ev ON ev.id = per.eid "
      "LEFT JOIN relationships r ON r.to_entity_id = per.eid AND r.rel_type = 'music.has_track' "
      "GROUP BY did), "
      "top AS (SELECT disp.did, disp.last_played, disp.n FROM disp JOIN entities t ON t.id = "
      "disp.did "
      "WHERE t.type <> 'music.track' AND (?2 = '' OR substr(t.type, 1, length(?2)) = ?2) "
      "ORDER BY {} LIMIT ?3) "
      "SELECT {}, top.last_played, top.n FROM top JOIN entities d ON d.id = top.did ORDER BY {}",
      kCountedTypes, order, entityRowColumns("d"), order);
  return railRows(ctx, db, q, {since, prefix, limit});
}

// Draws from candidates uniformly in a random order and keeps those that
// pass the test, until limit are kept: the drawn candidates are tested
// kDrawBatch at a time by test, which selects the entity rows (then the
// candidate key as column 9) of the keys bound to its placeholders.
template <typename Key>
base::Result<std::vector<core::Entity>> drawTested(const base::Context& ctx, sql::Executor& db,
                                                   std::vector<Key> candidates, int64_t limit,
                                                   const std::function<std::string(int n)>& test) {
  std::vector<core::Entity> out;
  if (limit < 1) return out;
  auto rng = randomEngine();
  std::size_t drawn = 0;
  const auto want = static_cast<std::size_t>(limit);
  while (out.size() < want && drawn < candidates.size()) {
    // The next batch of a Fisher-Yates shuffle.
    const std::size_t n = std::min(kDrawBatch, candidates.size() - drawn);
    for (std::size_t i = drawn; i < drawn + n; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, candidates.size() - 1);
      std::swap(candidates[i], candidates[pick(rng)]);
    }
    sql::Args args(candidates.begin() + static_cast<std::ptrdiff_t>(drawn),
                   candidates.begin() + static_cast<std::ptrdiff_t>(drawn + n));
    std::map<Key, core::Entity> passed;
    Error err = db.Query(ctx, test(static_cast<int>(n)), args, [&](const sql::Row& row) {
      Key key;
      if constexpr (std::is_same_v<Key, int64_t>) {
        key = row.Int(9);
      } else {
        key = row.Text(9);
      }
      passed.emplace(std::move(key), scanEntityRow(row));
      return Error();
    });
    if (err) return err;
    for (std::size_t i = drawn; i < drawn + n && out.size() < want; ++i) {
      auto it = passed.find(candidates[i]);
      if (it != passed.end()) out.push_back(std::move(it->second));
    }
    drawn += n;
  }
  return out;
}

// The playable tracks among rowids bound to n placeholders, never played
// when unplayed is set.
std::string playableTracksByRowid(int n, bool unplayed) {
  return fmt::format(
      "SELECT {}, t.rowid FROM entities t WHERE t.rowid IN ({}) AND t.type = 'music.track' "
      "AND {}{}",
      entityRowColumns("t"), placeholders(n), playableSQL("t"),
      unplayed ? " AND NOT EXISTS (SELECT 1 FROM play_events p WHERE p.entity_id = t.id)" : "");
}

// Every rowid that one query answers (column 0).
base::Result<std::vector<int64_t>> queryRowids(const base::Context& ctx, sql::Executor& db,
                                               const std::string& q, const sql::Args& args) {
  std::vector<int64_t> out;
  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    out.push_back(row.Int(0));
    return Error();
  });
  if (err) return err;
  return out;
}

// Playable tracks (never played when unplayed is set) drawn from every
// track's rowid, read from the type index.
base::Result<std::vector<core::Entity>> drawTracks(const base::Context& ctx, sql::Executor& db,
                                                   int64_t limit, bool unplayed) {
  if (limit < 1) return std::vector<core::Entity>{};
  auto rowids = queryRowids(ctx, db, "SELECT rowid FROM entities WHERE type = 'music.track'", {});
  if (!rowids) return rowids.error();
  return drawTested<int64_t>(ctx, db, std::move(*rowids), limit,
                             [unplayed](int n) { return playableTracksByRowid(n, unplayed); });
}

// The rowids of the distinct tracks that the albums of the album query
// (a SELECT of album ids) hold.
base::Result<std::vector<int64_t>> tracksOfAlbums(const base::Context& ctx, sql::Executor& db,
                                                  std::string_view albumQuery,
                                                  const sql::Args& args) {
  return queryRowids(ctx, db,
                     fmt::format("SELECT DISTINCT t.rowid FROM ({}) al "
                                 "JOIN relationships r ON r.from_entity_id = al.id "
                                 "AND r.rel_type = 'music.has_track' "
                                 "JOIN entities t ON t.id = r.to_entity_id "
                                 "WHERE t.type = 'music.track'",
                                 albumQuery),
                     args);
}

// The listened-time base: per entity, the seconds of its counted
// sessions since ?1 (a session: the session id, else the event itself;
// its seconds the largest position, else duration, else 0), when positive;
// computed once for every list that reads it.
constexpr std::string_view kListenedCTE = R"sql(
WITH sess AS (
  SELECT pe.entity_id AS eid, COALESCE(NULLIF(pe.session_id, ''), pe.id) AS sk,
         MAX(COALESCE(pe.position_sec, pe.duration_sec, 0)) AS s
  FROM play_events pe
  WHERE pe.event_type IN ('start','play','complete','repeat') AND pe.created_at >= ?1
  GROUP BY pe.entity_id, sk),
listened AS MATERIALIZED (SELECT eid, SUM(s) AS secs FROM sess GROUP BY eid HAVING SUM(s) > 0)
)sql";

}  // namespace

void WriteJSON(base::JsonWriter& w, const PlayedRailItem& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.MemberOmitEmpty("lastPlayedAt", v.lastPlayedAt);
  w.MemberOmitEmpty("playCount", v.playCount);
  w.MemberOmitEmpty("yearsAgo", v.yearsAgo);
  if (v.hasArt) w.Member("hasArt", *v.hasArt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ListeningStatEntry& v) {
  w.BeginObject();
  w.MemberOmitEmpty("entity", v.entity);
  w.MemberOmitEmpty("name", v.name);
  w.Member("seconds", v.seconds);
  if (v.hasArt) w.Member("hasArt", *v.hasArt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const RecommendedArtist& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.MemberOmitEmpty("reasons", v.reasons);
  if (v.hasArt) w.Member("hasArt", *v.hasArt);
  w.EndObject();
}

base::Result<std::vector<PlayedRailItem>> EntityReads::RecentlyPlayed(
    const base::Context& ctx, std::string_view typePrefixText, int64_t limit) {
  limit = bounded(limit, 1, 200, 18);
  const std::optional<std::string> prefix = typePrefix(typePrefixText);
  if (!prefix) return std::vector<PlayedRailItem>{};
  auto conn = store_.readDB().Acquire(ctx);
  if (!conn) return conn.error();
  // An event's display entities: the albums holding its entity, else the
  // entity itself.
  const std::string displays =
      "SELECT d.id, d.type FROM relationships r JOIN entities d ON d.id = r.from_entity_id "
      "WHERE r.to_entity_id = ?1 AND r.rel_type = 'music.has_track' "
      "UNION ALL SELECT e.id, e.type FROM entities e WHERE e.id = ?1 AND NOT EXISTS ("
      "SELECT 1 FROM relationships r WHERE r.to_entity_id = ?1 AND r.rel_type = 'music.has_track')";
  // A display entity counts the events of the tracks it holds, and its own
  // when no album holds it.
  const std::string count = fmt::format(
      "(CASE WHEN EXISTS (SELECT 1 FROM relationships p WHERE p.to_entity_id = x.id "
      "AND p.rel_type = 'music.has_track') THEN 0 ELSE {} END) + COALESCE((SELECT SUM({}) "
      "FROM relationships r JOIN entities t ON t.id = r.to_entity_id "
      "WHERE r.from_entity_id = x.id AND r.rel_type = 'music.has_track'), 0)",
      playCountSQL("x"), playCountSQL("t"));
  auto walked = walkedRail(
      ctx, *conn, displays,
      [&](std::string_view type) { return type != "music.track" && type.starts_with(*prefix); },
      count, limit);
  if (!walked) return walked.error();
  if (*walked) return std::move(**walked);
  return playedRailQuery(ctx, *conn, *prefix, "", false, limit);
}

base::Result<std::vector<PlayedRailItem>> EntityReads::MostPlayed(const base::Context& ctx,
                                                                  std::string_view typePrefixText,
                                                                  int64_t days, int64_t limit) {
  limit = bounded(limit, 1, 200, 18);
  if (days <= 0) days = 30;
  const std::optional<std::string> prefix = typePrefix(typePrefixText);
  if (!prefix) return std::vector<PlayedRailItem>{};
  return playedRailQuery(ctx, store_.readDB(), *prefix, windowStart(days), true, limit);
}

base::Result<std::vector<PlayedRailItem>> EntityReads::OnThisDayAdded(const base::Context& ctx,
                                                                      int64_t limit) {
  limit = bounded(limit, 1, 30, 12);
  // One range of the type-and-creation index per earlier year: the albums
  // created on today's month and day of that year (the stored times are
  // UTC text, "YYYY-MM-DDT...").
  const std::string q = fmt::format(
      "WITH RECURSIVE today(md, y) AS (SELECT strftime('-%m-%d','now'), "
      "CAST(strftime('%Y','now') AS INTEGER)), "
      "years(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM years WHERE n + 1 < (SELECT y FROM "
      "today)) "
      "SELECT {}, (SELECT y FROM today) FROM years CROSS JOIN entities e "
      "INDEXED BY idx_entities_type_created "
      "WHERE e.type = 'music.album' "
      "AND e.created_at >= printf('%04d', years.n) || (SELECT md FROM today) "
      "AND e.created_at < printf('%04d', years.n) || (SELECT md FROM today) || 'U' "
      "AND EXISTS (SELECT 1 FROM relationships r JOIN file_entities fe ON fe.entity_id = "
      "r.to_entity_id "
      "JOIN files f ON f.id = fe.file_id WHERE r.from_entity_id = e.id "
      "AND r.rel_type = 'music.has_track' AND COALESCE(f.scan_status,'') NOT IN "
      "('missing','error')) "
      "ORDER BY e.created_at ASC LIMIT ?1",
      entityRowColumns("e"));
  std::vector<PlayedRailItem> out;
  Error err = store_.readDB().Query(ctx, q, {limit}, [&](const sql::Row& row) {
    PlayedRailItem item{
        .entity = scanEntityRow(row), .lastPlayedAt = {}, .playCount = 0, .yearsAgo = 0};
    const int64_t year = item.entity.createdAt.ToCivil().year;
    if (year > 1970) item.yearsAgo = row.Int(9) - year;
    out.push_back(std::move(item));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<core::Entity>> EntityReads::RandomPlayableTracks(const base::Context& ctx,
                                                                          int64_t limit) {
  return drawTracks(ctx, store_.readDB(), limit, false);
}

base::Result<std::vector<core::Entity>> EntityReads::DeepCutTracks(const base::Context& ctx,
                                                                   int64_t limit) {
  return drawTracks(ctx, store_.readDB(), limit, true);
}

base::Result<std::vector<core::Entity>> EntityReads::TracksFromEra(const base::Context& ctx,
                                                                   int64_t fromYear, int64_t toYear,
                                                                   int64_t limit) {
  if (limit < 1 || fromYear >= toYear) return std::vector<core::Entity>{};
  // The albums of the era from the year index: numeric years by their
  // range (a whole-number bound makes the range the integer cast's), text
  // years (rare) by their cast.
  constexpr std::string_view kEraAlbums =
      "SELECT id FROM entities WHERE type = 'music.album' "
      "AND json_extract(attrs,'$.year') >= ?1 AND json_extract(attrs,'$.year') < ?2 "
      "UNION SELECT id FROM entities WHERE type = 'music.album' "
      "AND json_extract(attrs,'$.year') >= '' "
      "AND CAST(json_extract(attrs,'$.year') AS INTEGER) >= ?1 "
      "AND CAST(json_extract(attrs,'$.year') AS INTEGER) < ?2";
  auto rowids = tracksOfAlbums(ctx, store_.readDB(), kEraAlbums, {fromYear, toYear});
  if (!rowids) return rowids.error();
  return drawTested<int64_t>(ctx, store_.readDB(), std::move(*rowids), limit,
                             [](int n) { return playableTracksByRowid(n, false); });
}

base::Result<std::vector<core::Entity>> EntityReads::TracksInGenre(const base::Context& ctx,
                                                                   std::string_view genre,
                                                                   int64_t limit) {
  if (limit < 1) return std::vector<core::Entity>{};
  constexpr std::string_view kGenreAlbums =
      "SELECT e.id FROM entities e WHERE e.type = 'music.album' AND EXISTS ("
      "SELECT 1 FROM json_each(CASE WHEN json_valid(e.attrs) AND "
      "json_type(e.attrs,'$.genres') = 'array' THEN json_extract(e.attrs,'$.genres') "
      "ELSE '[]' END) g "
      "WHERE lower(trim(g.value)) = lower(trim(?1)))";
  auto rowids = tracksOfAlbums(ctx, store_.readDB(), kGenreAlbums, {genre});
  if (!rowids) return rowids.error();
  return drawTested<int64_t>(ctx, store_.readDB(), std::move(*rowids), limit,
                             [](int n) { return playableTracksByRowid(n, false); });
}

base::Result<int64_t> EntityReads::RandomLibraryDecade(const base::Context& ctx) {
  std::vector<int64_t> decades;
  Error err = store_.readDB().Query(
      ctx,
      "SELECT (CAST(json_extract(attrs,'$.year') AS INTEGER) / 10) * 10 AS decade "
      "FROM entities WHERE type = 'music.album' "
      "AND CAST(json_extract(attrs,'$.year') AS INTEGER) >= 1900 "
      "GROUP BY decade HAVING COUNT(*) >= 3",
      {}, [&](const sql::Row& row) {
        decades.push_back(row.Int(0));
        return Error();
      });
  if (err) return err;
  if (decades.empty()) return int64_t{0};
  auto rng = randomEngine();
  std::uniform_int_distribution<std::size_t> pick(0, decades.size() - 1);
  return decades[pick(rng)];
}

base::Result<std::string> EntityReads::RandomTopGenre(const base::Context& ctx) {
  std::vector<std::string> genres;
  Error err = store_.readDB().Query(
      ctx,
      "SELECT trim(g.value) FROM entities e, json_each(CASE WHEN json_valid(e.attrs) AND "
      "json_type(e.attrs,'$.genres') = 'array' THEN json_extract(e.attrs,'$.genres') "
      "ELSE '[]' END) g "
      "WHERE e.type = 'music.album' AND trim(g.value) <> '' "
      "GROUP BY lower(trim(g.value)) HAVING COUNT(*) >= 5",
      {}, [&](const sql::Row& row) {
        genres.push_back(row.Text(0));
        return Error();
      });
  if (err) return err;
  if (genres.empty()) return std::string();
  auto rng = randomEngine();
  std::uniform_int_distribution<std::size_t> pick(0, genres.size() - 1);
  return genres[pick(rng)];
}

base::Result<std::vector<core::Entity>> EntityReads::RandomAlbumRun(const base::Context& ctx,
                                                                    int64_t albums, int64_t limit) {
  albums = bounded(albums, 1, 10, 5);
  std::vector<core::Entity> out;
  if (limit < 1) return out;
  std::vector<std::string> holders;
  Error err = store_.readDB().Query(
      ctx, "SELECT DISTINCT from_entity_id FROM relationships WHERE rel_type = 'music.has_track'",
      {}, [&](const sql::Row& row) {
        holders.push_back(row.Text(0));
        return Error();
      });
  if (err) return err;
  // An album is drawn when one of its tracks has a live file.
  auto drawn = drawTested<std::string>(ctx, store_.readDB(), std::move(holders), albums, [](int n) {
    return fmt::format(
        "SELECT {}, a.id FROM entities a WHERE a.id IN ({}) AND EXISTS ("
        "SELECT 1 FROM relationships r JOIN file_entities fe ON fe.entity_id = r.to_entity_id "
        "JOIN files f ON f.id = fe.file_id WHERE r.from_entity_id = a.id "
        "AND r.rel_type = 'music.has_track' AND COALESCE(f.scan_status,'') NOT IN "
        "('missing','error'))",
        entityRowColumns("a"), placeholders(n));
  });
  if (!drawn) return drawn.error();
  const std::string tracks = fmt::format(
      "SELECT {} FROM entities t WHERE t.id IN (SELECT r.to_entity_id FROM relationships r "
      "WHERE r.from_entity_id = ?1 AND r.rel_type = 'music.has_track') "
      "AND t.type = 'music.track' AND {} "
      // The scan writes "disc" and "trackNo"; the longer names are read
      // first where an import wrote them.
      "ORDER BY CAST(COALESCE(CASE WHEN json_valid(t.attrs) THEN "
      "COALESCE(json_extract(t.attrs,'$.discNumber'), json_extract(t.attrs,'$.disc')) END, 1) "
      "AS INTEGER), "
      "CAST(COALESCE(CASE WHEN json_valid(t.attrs) THEN "
      "COALESCE(json_extract(t.attrs,'$.trackNumber'), json_extract(t.attrs,'$.trackNo')) END, "
      "9999) AS INTEGER), t.sort_name "
      "LIMIT ?2",
      entityRowColumns("t"), playableSQL("t"));
  for (const core::Entity& album : *drawn) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    auto got = scanEntities(ctx, store_.readDB(), tracks,
                            {album.id, limit - static_cast<int64_t>(out.size())});
    if (!got) return got.error();
    for (auto& t : *got) out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<PlayedRailItem>> EntityReads::RecentlyPlayedArtists(
    const base::Context& ctx, int64_t limit) {
  limit = bounded(limit, 1, 60, 18);
  auto conn = store_.readDB().Acquire(ctx);
  if (!conn) return conn.error();
  const std::string credits = fmt::format(
      "SELECT a.id, a.type FROM relationships r JOIN entities a ON a.id = r.to_entity_id "
      "WHERE r.from_entity_id = ?1 AND r.rel_type = 'music.by' AND a.type = 'music.artist' "
      "AND {}",
      notVariousSQL("a"));
  // The credits of the artist from entities with counted events.
  const std::string count = fmt::format(
      "(SELECT COUNT(*) FROM relationships r JOIN entities w ON w.id = r.from_entity_id "
      "WHERE r.to_entity_id = x.id AND r.rel_type = 'music.by' AND {} > 0)",
      playCountSQL("w"));
  auto walked = walkedRail(
      ctx, *conn, credits, [](std::string_view) { return true; }, count, limit);
  if (!walked) return walked.error();
  if (*walked) return std::move(**walked);
  const std::string q = fmt::format(
      "WITH last AS (SELECT entity_id, MAX(created_at) AS t FROM play_events "
      "WHERE event_type IN {} GROUP BY entity_id) "
      "SELECT {}, MAX(l.t) AS last_played, COUNT(*) FROM last l "
      "JOIN relationships r ON r.from_entity_id = l.entity_id AND r.rel_type = 'music.by' "
      "JOIN entities a ON a.id = r.to_entity_id "
      "WHERE a.type = 'music.artist' AND {} GROUP BY a.id ORDER BY last_played DESC LIMIT ?1",
      kCountedTypes, entityRowColumns("a"), notVariousSQL("a"));
  return railRows(ctx, *conn, q, {limit});
}

base::Result<ListeningStatLists> EntityReads::ListeningStats(const base::Context& ctx, int64_t days,
                                                             int64_t limit) {
  if (days <= 0) days = 7;
  limit = bounded(limit, 1, 30, 8);
  const std::string since = windowStart(days);
  ListeningStatLists out;
  // One statement: the events' sessions are read once for the three lists,
  // each list drives its joins from the listened entities (CROSS JOIN keeps
  // that order: from the credits' side it would pass over every credit)
  // and is ranked on narrow rows before its entities are read.
  // Columns: the entity (0-8, NULL for a genre), the seconds, the list
  // (0 artists, 1 albums, 2 genres) and the genre's name.
  const std::string q = fmt::format(
      "{}, "
      "artists AS (SELECT r.to_entity_id AS id, SUM(l.secs) AS secs FROM listened l "
      "CROSS JOIN relationships r ON r.from_entity_id = l.eid AND r.rel_type = 'music.by' "
      "JOIN entities a ON a.id = r.to_entity_id WHERE a.type = 'music.artist' AND {} "
      "GROUP BY r.to_entity_id ORDER BY secs DESC LIMIT ?2), "
      "albums AS (SELECT r.from_entity_id AS id, SUM(l.secs) AS secs FROM listened l "
      "CROSS JOIN relationships r ON r.to_entity_id = l.eid AND r.rel_type = 'music.has_track' "
      "JOIN entities a ON a.id = r.from_entity_id WHERE a.type = 'music.album' "
      "GROUP BY r.from_entity_id ORDER BY secs DESC LIMIT ?2), "
      "genres AS (SELECT g.canonical_name AS name, SUM(l.secs) AS secs FROM listened l "
      "CROSS JOIN relationships r ON r.from_entity_id = l.eid AND r.rel_type = 'music.genre' "
      "JOIN entities g ON g.id = r.to_entity_id WHERE g.type = 'music.genre' "
      "GROUP BY lower(g.canonical_name) ORDER BY secs DESC LIMIT ?2) "
      "SELECT {}, ranked.secs, 0 AS list, NULL FROM artists ranked JOIN entities a ON a.id = "
      "ranked.id "
      "UNION ALL SELECT {}, ranked.secs, 1, NULL FROM albums ranked JOIN entities a ON a.id = "
      "ranked.id "
      "UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ranked.secs, 2, "
      "ranked.name "
      "FROM genres ranked ORDER BY 11, 10 DESC",
      kListenedCTE, notVariousSQL("a"), entityRowColumns("a"), entityRowColumns("a"));
  Error err = store_.readDB().Query(ctx, q, {since, limit}, [&](const sql::Row& row) {
    const int64_t list = row.Int(10);
    if (list == 2) {
      out.genres.push_back(ListeningStatEntry{
          .entity = std::nullopt, .name = row.Text(11), .seconds = row.Double(9)});
    } else {
      (list == 0 ? out.artists : out.albums)
          .push_back(ListeningStatEntry{
              .entity = scanEntityRow(row), .name = {}, .seconds = row.Double(9)});
    }
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<RecommendedArtist>> EntityReads::RecommendedArtists(
    const base::Context& ctx, int64_t limit) {
  limit = bounded(limit, 1, 30, 12);
  struct ArtistInfo {
    std::string name;
    std::set<std::string> genres;
    bool played = false;
  };
  std::map<std::string, ArtistInfo> artists;
  // Each genre edge of each work credited to an album artist; the played
  // flag once per artist.
  const std::string q = fmt::format(
      "WITH aa AS (SELECT r.from_entity_id AS work, a.id AS artist, a.canonical_name AS name "
      "FROM relationships r JOIN entities a ON a.id = r.to_entity_id "
      "WHERE r.rel_type = 'music.by' AND r.role = 'album_artist' AND a.type = 'music.artist' "
      "AND {}), "
      "played AS (SELECT DISTINCT x.artist FROM (SELECT DISTINCT artist FROM aa) x "
      "WHERE EXISTS (SELECT 1 FROM relationships c JOIN play_events p ON p.entity_id = "
      "c.from_entity_id "
      "WHERE c.to_entity_id = x.artist AND c.rel_type = 'music.by')) "
      "SELECT aa.artist, aa.name, g.to_entity_id, aa.artist IN (SELECT artist FROM played) "
      "FROM aa JOIN relationships g ON g.from_entity_id = aa.work AND g.rel_type = 'music.genre'",
      notVariousSQL("a"));
  Error err = store_.readDB().Query(ctx, q, {}, [&](const sql::Row& row) {
    ArtistInfo& info = artists[row.Text(0)];
    info.name = row.Text(1);
    info.genres.insert(row.Text(2));
    info.played = row.Bool(3);
    return Error();
  });
  if (err) return err;
  // Per genre: the played artists carrying it, and the three smallest of
  // their names.
  std::unordered_map<std::string, int64_t> carriers;
  std::unordered_map<std::string, std::set<std::string>> smallestNames;
  for (const auto& [id, info] : artists) {
    if (!info.played) continue;
    for (const std::string& g : info.genres) {
      ++carriers[g];
      std::set<std::string>& names = smallestNames[g];
      names.insert(info.name);
      if (names.size() > 3) names.erase(std::prev(names.end()));
    }
  }
  struct Scored {
    const std::string* id;
    int64_t overlap;
  };
  std::vector<Scored> scored;
  for (const auto& [id, info] : artists) {
    if (info.played) continue;
    int64_t overlap = 0;
    for (const std::string& g : info.genres) {
      auto it = carriers.find(g);
      if (it != carriers.end()) overlap += it->second;
    }
    if (overlap > 0) scored.push_back({&id, overlap});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.overlap != b.overlap ? a.overlap > b.overlap : *a.id < *b.id;
  });
  if (scored.size() > static_cast<std::size_t>(limit))
    scored.resize(static_cast<std::size_t>(limit));
  std::vector<RecommendedArtist> out;
  for (const Scored& s : scored) {
    auto e = Entity(ctx, *s.id);
    if (!e || !e->has_value()) continue;
    std::set<std::string> reasons;
    for (const std::string& g : artists[*s.id].genres) {
      auto it = smallestNames.find(g);
      if (it != smallestNames.end()) reasons.insert(it->second.begin(), it->second.end());
    }
    std::vector<std::string> kept(reasons.begin(), reasons.end());
    if (kept.size() > 3) kept.resize(3);
    out.push_back(RecommendedArtist{.entity = std::move(**e), .reasons = std::move(kept)});
  }
  return out;
}

}  // namespace orvane::graph

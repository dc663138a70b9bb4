// A profile's listening per entity, rolled up from tracks to their albums
// and artists and from episodes to their shows, read from the chart's kept
// totals.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The kinds the chart's totals count, in text order; an entity's events of
// every other kind are read by the ranges between them, for their times
// only. ?2 in every statement: a JSON list of the asked ids.
constexpr std::array<std::string_view, 6> kListeningTotalsKinds = {"complete", "play", "progress",
                                                                   "repeat",   "skip", "start"};

// The kinds the totals do not count, as a condition on pe.event_type.
std::string listeningOtherKindsCondition() {
  std::string c = "(pe.event_type<'" + std::string(kListeningTotalsKinds.front()) + "'";
  for (std::size_t i = 0; i + 1 < kListeningTotalsKinds.size(); ++i) {
    c += " OR (pe.event_type>'" + std::string(kListeningTotalsKinds[i]) + "' AND pe.event_type<'" +
         std::string(kListeningTotalsKinds[i + 1]) + "')";
  }
  c += " OR pe.event_type>'" + std::string(kListeningTotalsKinds.back()) + "')";
  return c;
}

// The figures of the entities of the set x(id, a, b) (a and b carried
// along): each one's kept totals, and the other kinds' latest time.
std::string listeningFiguresOf(std::string_view set) {
  const std::string x(set);
  return "SELECT x.a, x.b, t.plays, t.seconds, t.last_played FROM " + x +
         " x CROSS JOIN play_chart_totals t ON t.profile_id=?1 AND t.entity_id=x.id "
         "UNION ALL SELECT x.a, x.b, 0, 0, (SELECT MAX(pe.created_at) FROM play_events pe "
         "INDEXED BY idx_play_events_profile_entity_type_created WHERE pe.profile_id=?1 AND "
         "pe.entity_id=x.id AND " +
         listeningOtherKindsCondition() + ") AS last FROM " + x + " x WHERE last IS NOT NULL";
}

// The asked entities' own figures.
const std::string& listeningAskedOwnSQL() {
  static const std::string q =
      "WITH x(id, a, b) AS (SELECT value, value, '' FROM json_each(?2)) " + listeningFiguresOf("x");
  return q;
}

// The tracks whose album or artist (by their attributes) is asked, each
// once, with both.
const std::string& listeningAskedTracksSQL() {
  static const std::string q =
      "WITH k(id) AS (SELECT value FROM json_each(?2)), "
      "x(id, a, b) AS MATERIALIZED ("
      "SELECT e.id, json_extract(e.attrs,'$.albumId'), json_extract(e.attrs,'$.artistId') "
      "FROM k CROSS JOIN entities e INDEXED BY idx_entities_attr_album_id "
      "ON e.type='music.track' AND json_extract(e.attrs,'$.albumId')=k.id "
      "UNION SELECT e.id, json_extract(e.attrs,'$.albumId'), json_extract(e.attrs,'$.artistId') "
      "FROM k CROSS JOIN entities e INDEXED BY idx_entities_track_artist_id "
      "ON json_extract(e.attrs,'$.artistId')=k.id AND e.type='music.track') " +
      listeningFiguresOf("x");
  return q;
}

// The episodes of the asked shows (through their seasons), once per path
// as the roll-up's join counts them.
const std::string& listeningAskedEpisodesSQL() {
  static const std::string q =
      "WITH x(id, a, b) AS MATERIALIZED (SELECT se.from_entity_id, sh.to_entity_id, '' "
      "FROM json_each(?2) k CROSS JOIN relationships sh ON sh.to_entity_id=k.value AND "
      "sh.rel_type='tv.in_show' CROSS JOIN relationships se ON se.to_entity_id=sh.from_entity_id "
      "AND se.rel_type='tv.in_season') " +
      listeningFiguresOf("x");
  return q;
}

base::Time listeningTime(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time{};
}

}  // namespace

base::Result<std::unordered_map<std::string, ListeningFigures>> PlayEvents::ProfileListening(
    const base::Context& ctx, std::string_view profileId,
    const std::unordered_set<std::string>& entityIds) {
  const std::string_view profile = profileOrDefault(profileId);
  std::unordered_map<std::string, ListeningFigures> out;
  if (entityIds.empty()) return out;
  // Adds a group's figures to the entry of id (made when missing).
  auto add = [&](const std::string& id, int64_t plays, double seconds, const std::string& last) {
    if (id.empty() || !entityIds.contains(id)) return;
    ListeningFigures& f = out[id];
    f.plays += plays;
    f.seconds += seconds;
    const base::Time t = listeningTime(last);
    if (t.After(f.last)) f.last = t;
  };

  // Their own figures, their tracks' and their shows' episodes', each found
  // from the asked ids by an index, on one snapshot.
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  sql::Executor& db = *tx;
  const std::vector<std::string> ids(entityIds.begin(), entityIds.end());
  const sql::Args args = {profile, jsonTextList(ids)};
  Error err = db.Query(ctx, listeningAskedOwnSQL(), args, [&](const sql::Row& row) {
    add(row.Text(0), row.Int(2), row.Double(3), row.Text(4));
    return Error();
  });
  if (err) return err;
  err = db.Query(ctx, listeningAskedTracksSQL(), args, [&](const sql::Row& row) {
    const std::string last = row.Text(4);
    add(row.Text(0), row.Int(2), row.Double(3), last);
    add(row.Text(1), row.Int(2), row.Double(3), last);
    return Error();
  });
  if (err) return err;
  err = db.Query(ctx, listeningAskedEpisodesSQL(), args, [&](const sql::Row& row) {
    add(row.Text(0), row.Int(2), row.Double(3), row.Text(4));
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph

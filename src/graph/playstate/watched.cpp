// Watched state: the completion of a film's or episode's progress row, and
// the roll-ups that keep, per profile, how many episodes of each season and
// series exist and how many the profile has finished.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/playstate/playstate.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using playstate_internal::entityType;
using playstate_internal::profileOrDefault;

namespace {

// Ids per statement of the batched reads.
constexpr std::size_t kBatch = 500;

// A leaf counts as a container of one: its total is 1 even when unwatched. A total of 0 is left
// for ids with nothing to count.
constexpr WatchedState kLeafUnwatched{false, 0, 1};
constexpr WatchedState kLeafWatched{true, 1, 1};

bool isLeafType(std::string_view type) { return type == "movies.movie" || type == "tv.episode"; }
bool isContainerType(std::string_view type) { return type == "tv.season" || type == "tv.show"; }

// The total > 0 test keeps an empty container from reading as watched, since 0 == 0 would pass: 3
// of 3 is watched, 2 of 3 and 0 of 0 are not.
WatchedState containerState(int64_t count, int64_t total) {
  return WatchedState{total > 0 && count == total, count, total};
}

// Membership of episodes in containers, one row per distinct (container,
// episode): a season's episodes reach it through tv.in_season, a series'
// through a season's tv.in_show, whatever type the series has. extra
// narrows the containers ("" for all of them).
std::string seasonMembersSQL(std::string_view extra) {
  // extra is appended behind the WHERE clause, so it has to start with " AND". DISTINCT matters
  // because insertRollupsSQL counts these rows: a membership stored twice would raise the total.
  return "SELECT DISTINCT rs.to_entity_id AS container, rs.from_entity_id AS episode "
         "FROM relationships rs JOIN entities ep ON ep.id=rs.from_entity_id AND "
         "ep.type='tv.episode' WHERE rs.rel_type='tv.in_season'" +
         std::string(extra);
}
std::string seriesMembersSQL(std::string_view extra) {
  // The container is the target of rh here, not of rs, so a filter must name rh.to_entity_id. An
  // episode in two seasons of one series leaves the joins twice; DISTINCT folds that into one row.
  return "SELECT DISTINCT rh.to_entity_id AS container, rs.from_entity_id AS episode "
         "FROM relationships rs JOIN entities ep ON ep.id=rs.from_entity_id AND "
         "ep.type='tv.episode' JOIN relationships rh ON rh.from_entity_id=rs.to_entity_id AND "
         "rh.rel_type='tv.in_show' WHERE rs.rel_type='tv.in_season'" +
         std::string(extra);
}

// The rows of every profile for the containers of members: one row per
// profile and container that has an episode, count 0 included. ?1 is the
// time every row carries.
std::string insertRollupsSQL(const std::string& members) {
  // COUNT(*) counts the members, while COUNT(pp.entity_id) skips the NULLs the LEFT JOIN leaves
  // for episodes without a completed row. The completed=1 test has to stay in the ON clause: in a
  // WHERE it would drop those episodes from the total. Three episodes with one completed give 1 of
  // 3.
  return "INSERT INTO watched_rollups(profile_id,entity_id,watched_count,watch_total,updated_at) "
         "SELECT p.id, m.container, COUNT(pp.entity_id), COUNT(*), ?1 "
         "FROM profiles p CROSS JOIN (" +
         members +
         ") m LEFT JOIN playback_progress pp ON pp.entity_id=m.episode AND pp.profile_id=p.id "
         "AND pp.completed=1 GROUP BY p.id, m.container";
}

// Appends ids to args after what is there, and returns "IN (?,...)".
std::string inList(const std::vector<std::string>& ids, sql::Args& args) {
  // The ids are bound in the order of their placeholders, so callers first put into args whatever
  // stands earlier in the statement.
  for (const auto& id : ids) args.emplace_back(id);
  return " IN (" + placeholders(static_cast<int>(ids.size())) + ")";
}

// Calls fn with consecutive slices of ids and stops at the first error. An empty list does not
// call fn at all, so no statement with an empty IN list is built.
template <typename Fn>
Error forEachBatch(const std::vector<std::string>& ids, Fn&& fn) {
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    // The end is clamped to the list: of 1200 ids the third slice runs from 1000 to 1200, not to
    // 1500.
    std::vector<std::string> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(i),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kBatch)));
    if (Error err = fn(batch)) return err;
  }
  return Error();
}

// Targets of the entities' relationships of relType, in row order.
Error relationTargets(const base::Context& ctx, sql::Executor& q,
                      const std::vector<std::string>& from, std::string_view relType,
                      std::vector<std::string>& out) {
  return forEachBatch(from, [&](const std::vector<std::string>& batch) {
    // relType goes in first because its placeholder stands before the IN list.
    sql::Args args{relType};
    std::string in = inList(batch, args);
    return q.Query(
        ctx, "SELECT to_entity_id FROM relationships WHERE rel_type=? AND from_entity_id" + in,
        args, [&](const sql::Row& row) {
          // Repeats are kept: two seasons of the same series give its id twice, and the caller has
          // to drop one.
          out.push_back(row.Text(0));
          return Error();
        });
  });
}

// entity id -> type, for the ids that exist.
Error entityTypesByID(const base::Context& ctx, sql::Executor& q,
                      const std::vector<std::string>& ids,
                      std::map<std::string, std::string>& out) {
  return forEachBatch(ids, [&](const std::vector<std::string>& batch) {
    sql::Args args;
    std::string in = inList(batch, args);
    return q.Query(ctx, "SELECT id,type FROM entities WHERE id" + in, args,
                   [&](const sql::Row& row) {
                     out[row.Text(0)] = row.Text(1);
                     return Error();
                   });
  });
}

// Leaves whose progress row of the profile is completed become watched.
Error fillLeafWatchedStates(const base::Context& ctx, sql::Executor& q, std::string_view profile,
                            const std::vector<std::string>& leaves,
                            std::map<std::string, WatchedState>& out) {
  return forEachBatch(leaves, [&](const std::vector<std::string>& batch) {
    sql::Args args{profile};
    std::string in = inList(batch, args);
    return q.Query(ctx,
                   "SELECT entity_id FROM playback_progress WHERE profile_id=? AND completed=1 "
                   "AND entity_id" +
                       in,
                   args, [&](const sql::Row& row) {
                     // Only completed rows are selected, so the caller must have set the leaves to
                     // kLeafUnwatched beforehand.
                     out[row.Text(0)] = kLeafWatched;
                     return Error();
                   });
  });
}

// Reads one batch of roll-up rows of the profile into out.
Error scanWatchedRollupRows(const base::Context& ctx, sql::Executor& q, std::string_view profile,
                            const std::vector<std::string>& batch,
                            std::map<std::string, WatchedState>& out) {
  sql::Args args{profile};
  std::string in = inList(batch, args);
  return q.Query(ctx,
                 "SELECT entity_id,watched_count,watch_total FROM watched_rollups "
                 "WHERE profile_id=? AND entity_id" +
                     in,
                 args, [&](const sql::Row& row) {
                   // A container without a roll-up row gets no entry here and keeps what out
                   // already holds.
                   out[row.Text(0)] = containerState(row.Int(1), row.Int(2));
                   return Error();
                 });
}

Error fillContainerWatchedStates(const base::Context& ctx, sql::Executor& q,
                                 std::string_view profile,
                                 const std::vector<std::string>& containers,
                                 std::map<std::string, WatchedState>& out) {
  return forEachBatch(containers, [&](const std::vector<std::string>& batch) {
    return scanWatchedRollupRows(ctx, q, profile, batch, out);
  });
}

base::Result<WatchedState> leafWatchedState(const base::Context& ctx, sql::Executor& q,
                                            std::string_view profile, std::string_view entityId) {
  WatchedState state = kLeafUnwatched;
  Error err = q.QueryRow(ctx,
                         "SELECT completed FROM playback_progress WHERE profile_id=? AND "
                         "entity_id=?",
                         {profile, entityId}, [&](const sql::Row& row) {
                           if (row.Int(0) != 0) state = kLeafWatched;
                           return Error();
                         });
  // kErrNoRows only means that the profile has no progress on this entity, so the preset 0 of 1
  // stands.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return state;
}

base::Result<WatchedState> containerWatchedState(const base::Context& ctx, sql::Executor& q,
                                                 std::string_view profile,
                                                 std::string_view entityId) {
  WatchedState state;
  Error err = q.QueryRow(ctx,
                         "SELECT watch_total,watched_count FROM watched_rollups WHERE "
                         "profile_id=? AND entity_id=?",
                         {profile, entityId}, [&](const sql::Row& row) {
                           // This statement selects the total first, the reverse of
                           // scanWatchedRollupRows, so the column indexes are swapped to fit
                           // containerState(count, total).
                           state = containerState(row.Int(1), row.Int(0));
                           return Error();
                         });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return state;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const WatchedState& v) {
  w.BeginObject();
  w.Member("watched", v.watched);
  w.Member("watchedCount", v.watchedCount);
  w.Member("watchTotal", v.watchTotal);
  w.EndObject();
}

// Stores a manual mark as an event plus a progress change in one transaction, then refreshes the
// roll-ups that contain the episode and returns the state as read back from the tables.
base::Result<WatchedState> PlayState::SetWatched(const base::Context& ctx,
                                                 std::string_view profileId,
                                                 std::string_view entityId, bool watched) {
  const std::string_view profile = profileOrDefault(profileId);
  // The mark, the refresh and the returned state under one lock.
  WriterRelease release = store_.lockInteractiveWriter();
  {
    // The transaction has a scope of its own so that it has ended before the refresh starts. An
    // error return from this block commits nothing, so no event is kept without its progress
    // change.
    auto tx = store_.DB().Begin(ctx);
    if (!tx) return tx.error();
    // The mark is a play event too, so it ends the entity's presence in
    // continue watching, and a "complete" counts as a play.
    if (Error err = execError(tx->Exec(
            ctx,
            "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
            "queue_source,session_id,created_at,attrs) VALUES(?,?,?,?,0,0,'manual',NULL,?,?)",
            {newID(), entityId, profile, watched ? "complete" : "unwatched",
             base::FormatNineTime(now()),
             watched ? R"({"manual":true,"watched":true})"
                     : R"({"manual":true,"watched":false})"}))) {
      return err;
    }
    // Marking keeps a progress row with the flag set; unmarking deletes the row, so the stored
    // position and duration go with it.
    if (watched) {
      // Position 0 with the flag set: a report below 5 s takes its own
      // completion, and without a duration the stored one stays.
      core::PlaybackProgress report;
      report.entityId = std::string(entityId);
      report.profileId = std::string(profile);
      report.completed = true;
      // A stored row at 40 of 1200 s becomes position 0, duration 1200, completed.
      auto stored = upsertProgress(ctx, release.hold(), *tx, report, Claim::kTrusted, 0);
      if (!stored) return stored.error();
    } else if (Error err = execError(
                   tx->Exec(ctx, "DELETE FROM playback_progress WHERE entity_id=? AND profile_id=?",
                            {entityId, profile}))) {
      return err;
    }
    if (Error err = tx->Commit()) return err;
  }
  // The roll-ups are counted from playback_progress, so the refresh has to follow the change;
  // earlier it would count the old completion.
  if (Error err = refreshIfEpisodeLocked(ctx, release.hold(), entityId)) return err;
  return watchedState(ctx, profile, entityId);
}

// The entity's type picks the source: containers are read from the stored roll-ups, leaves from
// their progress row. Another type, such as an album, gives a zero state and no error.
base::Result<WatchedState> PlayState::watchedState(const base::Context& ctx,
                                                   std::string_view profileId,
                                                   std::string_view entityId) {
  const std::string_view profile = profileOrDefault(profileId);
  auto type = entityType(ctx, store_.DB(), entityId);
  if (!type) return type.error();
  // The outer result reports a failed lookup, the inner value whether the entity exists; an
  // unknown id is not an error.
  if (!*type) return WatchedState{};
  if (isContainerType(**type)) return containerWatchedState(ctx, store_.DB(), profile, entityId);
  if (isLeafType(**type)) return leafWatchedState(ctx, store_.DB(), profile, entityId);
  return WatchedState{};
}

base::Result<std::map<std::string, WatchedState>> PlayState::WatchedStates(
    const base::Context& ctx, std::string_view profileId, const std::vector<std::string>& ids) {
  std::map<std::string, WatchedState> out;
  if (Error err = WatchedStates(ctx, profileId, ids, out)) return err;
  return out;
}

// Reads many ids with a few batched statements. Entries of out for ids not asked for stay as they
// are, and after an error out may be only partly filled.
base::Error PlayState::WatchedStates(const base::Context& ctx, std::string_view profileId,
                                     const std::vector<std::string>& ids,
                                     std::map<std::string, WatchedState>& out) {
  const std::string_view profile = profileOrDefault(profileId);
  const std::vector<std::string> unique = uniqueNonEmpty(ids);
  // Each id gets an entry before anything is read, so unknown ids, other types and containers
  // without a roll-up row come back as zero. The fills below only overwrite.
  for (const auto& id : unique) out[id] = WatchedState{};

  std::map<std::string, std::string> types;
  if (Error err = entityTypesByID(ctx, store_.DB(), unique, types)) return err;
  std::vector<std::string> seasons, series, leaves;
  for (const auto& id : unique) {
    auto it = types.find(id);
    if (it == types.end()) continue;
    if (it->second == "tv.show") {
      series.push_back(id);
    } else if (it->second == "tv.season") {
      seasons.push_back(id);
    } else if (isLeafType(it->second)) {
      leaves.push_back(id);
      // Without this preset an unwatched film would read 0 of 0 instead of 0 of 1, since the fill
      // below touches completed leaves only.
      out[id] = kLeafUnwatched;
    }
  }
  if (Error err = fillLeafWatchedStates(ctx, store_.DB(), profile, leaves, out)) return err;
  // An empty list runs no statement, so a request for films alone costs just the type reads and
  // the leaf reads.
  if (Error err = fillContainerWatchedStates(ctx, store_.DB(), profile, seasons, out)) return err;
  return fillContainerWatchedStates(ctx, store_.DB(), profile, series, out);
}

// For callers that hold the writer but have no transaction open. The old rows go and the new ones
// appear together at the commit.
base::Error PlayState::refreshWatchedRollupsForEpisodeLocked(const base::Context& ctx,
                                                             const WriterHold& hold,
                                                             std::string_view episodeId) {
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = refreshWatchedRollupsForEpisodeTx(ctx, hold, *tx, episodeId)) return err;
  return tx->Commit();
}

// Counts anew from relationships and progress instead of adding or subtracting one, so a repeated
// call gives the same counts. It rewrites the rows of all profiles, and needs a transaction around
// it because the containers have no rows between the delete and the insert. The unnamed WriterHold
// is not used; it only makes the caller have one.
base::Error PlayState::refreshWatchedRollupsForEpisodeTx(const base::Context& ctx,
                                                         const WriterHold&, sql::Executor& q,
                                                         std::string_view episodeId) {
  // One seen-set for both kinds: an id taken as a season is not taken
  // again as a series.
  std::set<std::string, std::less<>> seen;
  // Filters ids in place, keeping the first of each in order. Repeats have to go: two copies that
  // fall into different batches would insert the same roll-up rows twice.
  auto keep = [&](std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (auto& id : ids) {
      // insert copies the id into the set, so it can still be moved into kept afterwards.
      if (!id.empty() && seen.insert(id).second) kept.push_back(std::move(id));
    }
    ids = std::move(kept);
  };
  std::vector<std::string> seasons;
  if (Error err = relationTargets(ctx, q, {std::string(episodeId)}, "tv.in_season", seasons)) {
    return err;
  }
  keep(seasons);
  std::vector<std::string> series;
  // For an episode in two seasons of one series this finds the series twice, and keep then leaves
  // it once.
  if (Error err = relationTargets(ctx, q, seasons, "tv.in_show", series)) return err;
  keep(series);
  // Series are found only through seasons, so an episode in no season has no roll-up to refresh.
  if (seasons.empty() && series.empty()) return Error();

  std::vector<std::string> all = seasons;
  all.insert(all.end(), series.begin(), series.end());
  // The old rows have to go first, because the statement that follows is a plain INSERT and
  // replaces nothing.
  if (Error err = forEachBatch(all, [&](const std::vector<std::string>& batch) {
        sql::Args args;
        std::string in = inList(batch, args);
        return execError(q.Exec(ctx, "DELETE FROM watched_rollups WHERE entity_id" + in, args));
      })) {
    return err;
  }
  const std::string stamp = base::FormatNineTime(now());
  auto insert = [&](const std::vector<std::string>& containers, bool ofSeries) {
    return forEachBatch(containers, [&](const std::vector<std::string>& batch) {
      // The stamp must be the first argument: insertRollupsSQL names it ?1, and SQLite numbers
      // each plain ? one above the highest so far. The ids of three containers thus become ?2 to
      // ?4.
      sql::Args args{stamp};
      std::string in = inList(batch, args);
      std::string members = ofSeries ? seriesMembersSQL(" AND rh.to_entity_id" + in)
                                     : seasonMembersSQL(" AND rs.to_entity_id" + in);
      return execError(q.Exec(ctx, insertRollupsSQL(members), args));
    });
  };
  if (Error err = insert(series, true)) return err;
  return insert(seasons, false);
}

// Rows are written for the profiles that exist now. One created later has none, and reads zero,
// until the next rebuild or a refresh of the container in question.
base::Error PlayState::RebuildWatchedRollups(const base::Context& ctx) {
  // Not a per-profile write: the rebuild runs after scans and at start-up
  // as a plain background writer.
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  const std::string stamp = base::FormatNineTime(now());
  // The table is emptied inside the transaction, so if one of the inserts fails the previous
  // roll-ups stay.
  if (Error err = execError(tx->Exec(ctx, "DELETE FROM watched_rollups"))) return err;
  if (Error err = execError(tx->Exec(ctx, insertRollupsSQL(seriesMembersSQL("")), {stamp}))) {
    return err;
  }
  if (Error err = execError(tx->Exec(ctx, insertRollupsSQL(seasonMembersSQL("")), {stamp}))) {
    return err;
  }
  return tx->Commit();
}

}  // namespace orvane::graph

// The repairs of music albums' "music.has_track" edges: restoring the edges
// album sources support and taking the scan's evidence from stale ones.
#include "graph/music/album_track_edges.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/evidence.h"
#include "graph/catalog/claims.h"
#include "graph/music/repair_helpers.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {
namespace ate_detail {

namespace sql = base::sqlite;
using base::Error;

// The attributes of the entity alias as JSON, NULL when they are not JSON
// text (json_extract would fail the statement instead of answering NULL).
#define ATE_ATTRS(alias) "CASE WHEN json_valid(" alias ".attrs) THEN " alias ".attrs END"

// Every (album, track) pair a live file's album source and track link
// support and no "music.has_track" edge joins, in album-then-track order.
constexpr std::string_view kMissingPairsSQL =
    "SELECT DISTINCT s.album_entity_id, fe.entity_id FROM music_file_album_sources s "
    "JOIN files f ON f.id=s.file_id JOIN file_entities fe ON fe.file_id=s.file_id "
    "JOIN entities a ON a.id=s.album_entity_id JOIN entities t ON t.id=fe.entity_id "
    "WHERE f.scan_status NOT IN ('missing','error') AND a.type='music.album' "
    "AND t.type='music.track' AND NOT EXISTS(SELECT 1 FROM relationships r "
    "WHERE r.from_entity_id=s.album_entity_id AND r.rel_type='music.has_track' "
    "AND r.to_entity_id=fe.entity_id) ORDER BY 1, 2";

// The track's disc and track number when the pair (?1 album, ?2 track)
// still needs its edge; no row otherwise.
constexpr std::string_view kMissingPairRecheckSQL =
    "SELECT json_extract(" ATE_ATTRS("t") ",'$.disc'), json_extract(" ATE_ATTRS(
        "t") ",'$.trackNo') FROM entities t WHERE t.id=?2 AND t.type='music.track' "
             "AND EXISTS(SELECT 1 FROM entities a WHERE a.id=?1 AND a.type='music.album') "
             "AND EXISTS(SELECT 1 FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
             "JOIN file_entities fe ON fe.file_id=s.file_id WHERE s.album_entity_id=?1 "
             "AND fe.entity_id=?2 AND f.scan_status NOT IN ('missing','error')) "
             "AND NOT EXISTS(SELECT 1 FROM relationships r WHERE r.from_entity_id=?1 "
             "AND r.rel_type='music.has_track' AND r.to_entity_id=?2)";

// The stale edges under alias r: see kUnsupportedForOtherAlbum. The unary
// plus on the claim source keeps the planner on the per-edge claim index.
#define ATE_STALE_EDGE \
  "r.rel_type='music.has_track' AND EXISTS(SELECT 1 FROM entities a WHERE a.id=r.from_entity_id " \
  "AND a.type='music.album') AND NOT EXISTS(SELECT 1 FROM music_file_album_sources s "            \
  "JOIN file_entities fe ON fe.file_id=s.file_id WHERE s.album_entity_id=r.from_entity_id "       \
  "AND fe.entity_id=r.to_entity_id) AND EXISTS(SELECT 1 FROM entities t JOIN entities b "         \
  "ON b.id=json_extract(" ATE_ATTRS("t") ",'$.albumId') WHERE t.id=r.to_entity_id "               \
  "AND t.type='music.track' AND b.type='music.album' AND b.id<>'' "                               \
  "AND b.id<>r.from_entity_id) AND (EXISTS(SELECT 1 FROM relationship_claims c "                  \
  "WHERE c.relationship_id=r.id AND +c.source='scan') OR (r.source='scan' AND NOT EXISTS("        \
  "SELECT 1 FROM relationship_claims c WHERE c.relationship_id=r.id)))"

// The plan and the in-task recheck of one selection.
struct StaleSelectionSQL {
  // Run against the planning snapshot, it yields only ids, because the ends of each edge are read
  // again in the task. The fixed id order makes the slices cut from the list follow a stable
  // sequence.
  std::string_view plan;     // every edge of the selection: id
  // Takes one bound parameter however many ids a slice holds. An id that has vanished or is no
  // longer stale gives no row, so the result may be shorter than the input.
  std::string_view recheck;  // those among ?1 (a JSON array): id, album, track
};

// Both texts embed the same stale-edge condition, so planning and rechecking can't drift apart.
// The views point at string literals and stay valid after the return. A new enumerator needs its
// own case, since whatever leaves the switch gets the texts below.
StaleSelectionSQL staleSelectionSQL(MusicStaleAlbumTrackEdgeSelection selection) {
  switch (selection) {
    case MusicStaleAlbumTrackEdgeSelection::kUnsupportedForOtherAlbum:
      break;
  }
  // For example, take edge A to T with a scan claim, where T's albumId names another existing
  // album B. It is selected if no file links album source A with T, whatever the file's scan
  // status. It is left alone if albumId is absent, is A itself or names no album, or if its claims
  // all come from sources other than scan.
  return {"SELECT r.id FROM relationships r WHERE " ATE_STALE_EDGE " ORDER BY r.id",
          "SELECT r.id, r.from_entity_id, r.to_entity_id FROM relationships r "
          "WHERE r.id IN (SELECT value FROM json_each(?1)) AND " ATE_STALE_EDGE};
}

// The edges whose scan evidence the stale repair clears: the ids rechecked
// inside the task, bound as one JSON array.
constexpr std::string_view kRecheckedEdgesPredicate = "r.id IN (SELECT value FROM json_each(?1))";

// Run after the claims are cleared, this tells edges that are gone from those that still have a
// row.
constexpr std::string_view kSurvivingEdgesSQL =
    "SELECT COUNT(*) FROM relationships WHERE id IN (SELECT value FROM json_each(?1))";

#undef ATE_STALE_EDGE
#undef ATE_ATTRS

// The result of one task, kept apart so that a task run again starts
// afresh.
struct TaskOutcome {
  // Edges created in the missing repair, edges removed in the stale one.
  int64_t edges = 0;
  // Kept as ids rather than a count, so that the caller can merge tasks without counting a shared
  // album twice.
  std::set<std::string> albums;
  std::vector<std::string> marks;
};

// Marks both ends of each touched edge once.
void addMarks(std::vector<std::string>& marks, std::string albumId, std::string trackId) {
  marks.push_back(std::move(albumId));
  marks.push_back(std::move(trackId));
}

// The sort has to come first because std::unique drops only adjacent equals. Two edges of one
// album give A, T1, A, T2, which ends as A, T1, T2.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace ate_detail
}  // namespace

namespace sql = base::sqlite;
using base::Error;

// Handles the pairs one by one inside the caller's transaction, so the recheck and the assertion
// see the same state. Returns the number of edges created and appends to albums and marks as it
// goes. An error midway leaves the earlier additions in place, so the caller must discard them
// before trying again.
base::Result<int64_t> repairMissingMusicAlbumTrackEdgeChunkTx(
    const base::Context& ctx, sql::Tx& tx, std::span<const MusicAlbumTrackMembership> pairs,
    std::set<std::string>& albums, std::vector<std::string>& marks) {
  int64_t created = 0;
  for (const MusicAlbumTrackMembership& pair : pairs) {
    // Stays empty when the recheck gives no row. A plain pair of zeros could not be told apart
    // from a track that passes the recheck without usable numbers.
    std::optional<std::pair<int64_t, int64_t>> position;
    Error err = tx.Query(ctx, ate_detail::kMissingPairRecheckSQL, {pair.albumId, pair.trackId},
                         [&](const sql::Row& row) {
                           position.emplace(row.Int(0), row.Int(1));
                           return Error();
                         });
    if (err) return err;
    if (!position) continue;  // changed since the plan
    core::RelationshipClaim claim;
    claim.fromEntityId = pair.albumId;
    claim.toEntityId = pair.trackId;
    claim.relationshipType = "music.has_track";
    claim.role = musicRepairTrackPositionRole(position->first, position->second);
    // The stale repair looks for this source: if the album source later disappears and the track
    // names another album, this claim is what makes the edge eligible for clearing.
    claim.source = "scan";
    claim.confidence = 1;
    claim.evidenceCode = "album_source";
    auto asserted = assertRelationshipTx(ctx, tx, claim);
    if (!asserted) return asserted.error();
    // Only a newly created edge counts and marks its two ends.
    if (!asserted->created) continue;
    ++created;
    albums.insert(pair.albumId);
    ate_detail::addMarks(marks, pair.albumId, pair.trackId);
  }
  return created;
}

// Plans on a snapshot, then repairs the pairs in slices, one task each. The first failing task
// ends the run with its error, and the totals gathered so far are not returned.
base::Result<MusicAlbumTrackEdgeRepair> RepairMissingMusicAlbumTrackEdges(
    const base::Context& ctx, const MusicRepairEnv& env) {
  const std::string_view repair = kMissingMusicAlbumTrackEdgesRepair;
  std::vector<MusicAlbumTrackMembership> pairs;
  auto planned =
      planMusicRepair(ctx, env, repair, [&](const base::Context& c, sql::Executor& snap) {
        return snap.Query(c, ate_detail::kMissingPairsSQL, {}, [&](const sql::Row& row) {
          pairs.push_back({row.Text(0), row.Text(1)});
          return Error();
        });
      });
  if (!planned) return planned.error();
  MusicAlbumTrackEdgeRepair out;
  if (planned->clean) return out;
  // The clean mark is written only when the plan itself found nothing, and it is tied to the point
  // the plan was read at. A run that had pairs to repair writes no mark here, even if each of them
  // fails the recheck.
  if (pairs.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, repair, planned->at)) return err;
    return out;
  }

  std::set<std::string> albums;
  const std::size_t per = kMissingAlbumTrackEdgesPerTask;
  for (std::size_t begin = 0; begin < pairs.size(); begin += per) {
    // The last slice may be short: 5 pairs at 2 per task give slices of 2, 2 and 1. The span
    // points into pairs, so the vector must not change during the loop.
    const std::span<const MusicAlbumTrackMembership> slice(pairs.data() + begin,
                                                           std::min(per, pairs.size() - begin));
    ate_detail::TaskOutcome task;
    Error err = runMusicRepairTask(ctx, env, task.marks, [&](const base::Context& c, sql::Tx& tx) {
      // The chunk function appends to albums and marks, so leftovers of an earlier attempt would
      // otherwise be reported as well.
      task = {};  // a rerun starts afresh
      auto created = repairMissingMusicAlbumTrackEdgeChunkTx(c, tx, slice, task.albums, task.marks);
      if (!created) return created.error();
      task.edges = *created;
      ate_detail::sortUnique(task.marks);
      return Error();
    });
    if (err) return err;
    // Added only once the task has succeeded, so an attempt that was run again is counted once.
    out.edges += task.edges;
    albums.insert(task.albums.begin(), task.albums.end());
  }
  // An album whose tracks fall into two slices counts once here, where adding up the sizes per
  // task would give two.
  out.albums = static_cast<int64_t>(albums.size());
  return out;
}

// Rechecks the ids, clears the scan claims of those still stale and returns how many edges
// disappeared. With 5 ids, 4 still stale and 1 of those surviving the clearing, the result is 3.
// The albums and marks cover all 4.
base::Result<int64_t> repairStaleMusicAlbumTrackEdgeChunkTx(
    const base::Context& ctx, sql::Tx& tx, MusicStaleAlbumTrackEdgeSelection selection,
    std::span<const std::string> relationshipIds, std::set<std::string>& albums,
    std::vector<std::string>& marks) {
  if (relationshipIds.empty()) return int64_t{0};
  const ate_detail::StaleSelectionSQL texts = ate_detail::staleSelectionSQL(selection);
  std::vector<std::string> rechecked;
  std::vector<std::string> edgeAlbums;
  std::vector<std::string> edgeMarks;
  // The ends are collected before anything is cleared, since a removed edge no longer has a row to
  // read them from.
  Error err =
      tx.Query(ctx, texts.recheck, {jsonTextList(relationshipIds)}, [&](const sql::Row& row) {
        rechecked.push_back(row.Text(0));
        edgeAlbums.push_back(row.Text(1));
        ate_detail::addMarks(edgeMarks, row.Text(1), row.Text(2));
        return Error();
      });
  if (err) return err;
  if (rechecked.empty()) return int64_t{0};

  // The predicate used for clearing tests the ids alone, not staleness. Passing the planned ids
  // instead would strip scan evidence from edges that have regained support since the plan.
  const std::string ids = jsonTextList(rechecked);
  auto cleared =
      clearScanRelationshipClaimsTx(ctx, tx, ate_detail::kRecheckedEdgesPredicate, {ids});
  if (!cleared) return cleared.error();
  int64_t surviving = 0;
  err = tx.QueryRow(ctx, ate_detail::kSurvivingEdgesSQL, {ids}, [&](const sql::Row& row) {
    surviving = row.Int(0);
    return Error();
  });
  if (err) return err;
  // Surviving edges are included, because their evidence was cleared too. This comes after the
  // last error return, so a failed call leaves both outputs untouched.
  albums.insert(edgeAlbums.begin(), edgeAlbums.end());
  marks.insert(marks.end(), edgeMarks.begin(), edgeMarks.end());
  return static_cast<int64_t>(rechecked.size()) - surviving;
}

base::Result<MusicAlbumTrackEdgeRepair> RepairStaleMusicAlbumTrackEdges(const base::Context& ctx,
                                                                        const MusicRepairEnv& env) {
  const std::string_view repair = kStaleMusicAlbumTrackEdgesRepair;
  // The plan and every chunk must use the same selection, or the recheck would test the planned
  // ids against a different condition.
  const auto selection = MusicStaleAlbumTrackEdgeSelection::kUnsupportedForOtherAlbum;
  std::vector<std::string> edges;
  auto planned =
      planMusicRepair(ctx, env, repair, [&](const base::Context& c, sql::Executor& snap) {
        return snap.Query(c, ate_detail::staleSelectionSQL(selection).plan, {},
                          [&](const sql::Row& row) {
                            edges.push_back(row.Text(0));
                            return Error();
                          });
      });
  if (!planned) return planned.error();
  MusicAlbumTrackEdgeRepair out;
  if (planned->clean) return out;
  // As in the missing repair, only an empty plan earns the clean mark.
  if (edges.empty()) {
    if (Error err = markMusicRepairClean(ctx, env, repair, planned->at)) return err;
    return out;
  }

  std::set<std::string> albums;
  const std::size_t per = kStaleAlbumTrackEdgesPerTask;
  for (std::size_t begin = 0; begin < edges.size(); begin += per) {
    const std::span<const std::string> slice(edges.data() + begin,
                                             std::min(per, edges.size() - begin));
    ate_detail::TaskOutcome task;
    Error err = runMusicRepairTask(ctx, env, task.marks, [&](const base::Context& c, sql::Tx& tx) {
      task = {};  // a rerun starts afresh
      auto removed =
          repairStaleMusicAlbumTrackEdgeChunkTx(c, tx, selection, slice, task.albums, task.marks);
      if (!removed) return removed.error();
      // May be zero while task.albums is not, when every rechecked edge of the slice survives.
      task.edges = *removed;
      ate_detail::sortUnique(task.marks);
      return Error();
    });
    if (err) return err;
    out.edges += task.edges;
    albums.insert(task.albums.begin(), task.albums.end());
  }
  // Counts albums with at least one edge that passed the recheck, including those that lost no
  // edge.
  out.albums = static_cast<int64_t>(albums.size());
  return out;
}

}  // namespace orvane::graph

// Album track counts and track durations: the set statements that plan them
// and the per-entity statements that recheck and write them.
#include "graph/music/music_counts.h"

#include <algorithm>
#include <string_view>

#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"

namespace orvane::graph {

namespace {
namespace mcounts_detail {

// attrs of the row in scope, "{}" when null or empty.
std::string attrsOf(std::string_view alias) {
  const std::string col = alias.empty() ? "attrs" : std::string(alias) + ".attrs";
  return "CASE WHEN " + col + " IS NULL OR " + col + " = '' THEN '{}' ELSE " + col + " END";
}

// The track count of the album whose id is the SQL expression album.
std::string trackCountOf(std::string_view album) {
  return "(SELECT COUNT(DISTINCT CASE WHEN t.sort_name IS NULL OR t.sort_name = '' THEN t.id "
         "ELSE t.sort_name END) FROM relationships r JOIN entities t ON t.id = r.to_entity_id "
         "WHERE r.from_entity_id = " +
         std::string(album) + " AND r.rel_type = 'music.has_track')";
}

// The stored trackCount of the row in scope read as an integer, -1 when
// absent.
std::string storedTrackCount(std::string_view alias) {
  return "COALESCE(CAST(json_extract(" + attrsOf(alias) + ", '$.trackCount') AS INTEGER), -1)";
}

// The measured duration in seconds of the track whose id is the SQL
// expression track; NULL when it has none.
std::string measuredDurationOf(std::string_view track) {
  const std::string t(track);
  return "COALESCE((SELECT o.num_value FROM observations o WHERE o.subject_type = 'entity' "
         "AND o.subject_id = " +
         t +
         " AND o.namespace = 'local.audio' AND o.key = 'duration_sec' AND o.num_value > 0 "
         "ORDER BY CASE o.source WHEN 'local.audio' THEN 0 WHEN 'embedded_tag' THEN 1 ELSE 2 END, "
         "o.id LIMIT 1), (SELECT COALESCE("
         "MAX(CASE WHEN s.source = 'ffprobe' THEN s.duration_ms END), MAX(s.duration_ms)) "
         "FROM file_entities fe JOIN file_streams s ON "
         "s.file_id = fe.file_id WHERE fe.entity_id = " +
         t + " AND s.duration_ms > 0) / 1000.0)";
}

// Unordered: with ORDER BY id the planner walks every entity by the id
// index instead of the albums by type (4 s against 2.4 s on 600,000
// entities); the ids are sorted afterwards.
const std::string& planTrackCountsSQL() {
  static const std::string q = "SELECT a.id FROM entities a WHERE a.type = 'music.album' AND " +
                               storedTrackCount("a") + " <> " + trackCountOf("a.id");
  return q;
}

const std::string& trackCountsDifferSQL() {
  static const std::string q =
      "SELECT EXISTS(SELECT 1 FROM entities a WHERE a.id IN (SELECT value FROM json_each(?1)) AND "
      "a.type = 'music.album' AND " +
      storedTrackCount("a") + " <> " + trackCountOf("a.id") + ")";
  return q;
}

const std::string& writeTrackCountSQL() {
  static const std::string q = "UPDATE entities SET attrs = json_set(" + attrsOf("") +
                               ", '$.trackCount', " + trackCountOf("?1") +
                               ") WHERE id = ?1 AND type = 'music.album' AND " +
                               storedTrackCount("") + " <> " + trackCountOf("?1");
  return q;
}

const std::string& planDurationsSQL() {
  static const std::string q =
      "SELECT e.id FROM entities e WHERE e.type = 'music.track' AND "
      "json_extract(" +
      attrsOf("e") + ", '$.durationSec') IS NULL AND " + measuredDurationOf("e.id") +
      " > 0 ORDER BY e.id";
  return q;
}

const std::string& writeDurationSQL() {
  static const std::string q =
      "UPDATE entities SET attrs = json_set(" + attrsOf("") + ", '$.durationSec', " +
      measuredDurationOf("?1") + ") WHERE id = ?1 AND type = 'music.track' AND json_extract(" +
      attrsOf("") + ", '$.durationSec') IS NULL AND " + measuredDurationOf("?1") + " > 0";
  return q;
}

}  // namespace mcounts_detail
}  // namespace

base::Result<std::vector<std::string>> planAlbumTrackCountsTx(const base::Context& ctx,
                                                              base::sqlite::Executor& snapshot) {
  auto ids = queryEntityIDs(ctx, snapshot, mcounts_detail::planTrackCountsSQL());
  if (ids) std::sort(ids->begin(), ids->end());
  return ids;
}

base::Result<int64_t> recomputeAlbumTrackCountsTx(const base::Context& ctx,
                                                  base::sqlite::Executor& tx,
                                                  std::span<const std::string> albumIds) {
  std::vector<std::string> ids(albumIds.begin(), albumIds.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return execForEachEntity(ctx, tx, mcounts_detail::writeTrackCountSQL(), ids);
}

base::Result<bool> albumTrackCountsDifferTx(const base::Context& ctx, base::sqlite::Executor& db,
                                            std::span<const std::string> albumIds) {
  if (albumIds.empty()) return false;
  bool differs = false;
  base::Error err = db.QueryRow(ctx, mcounts_detail::trackCountsDifferSQL(),
                                {jsonTextList(albumIds)}, [&differs](const base::sqlite::Row& r) {
                                  differs = r.Bool(0);
                                  return base::Error();
                                });
  if (err) return err;
  return differs;
}

base::Result<std::vector<std::string>> planTrackDurationsTx(const base::Context& ctx,
                                                            base::sqlite::Executor& snapshot) {
  return queryEntityIDs(ctx, snapshot, mcounts_detail::planDurationsSQL());
}

base::Result<int64_t> materializeTrackDurationsTx(const base::Context& ctx,
                                                  base::sqlite::Executor& tx,
                                                  std::span<const std::string> trackIds) {
  return execForEachEntity(ctx, tx, mcounts_detail::writeDurationSQL(), trackIds);
}

}  // namespace orvane::graph

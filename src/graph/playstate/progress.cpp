// Playback progress: one resume record per entity and profile, whose
// completion flag decides "watched" for films and episodes; and continue
// watching, read from the latest play event of each entity and profile
// that continue_entries keeps (continue_entries.h).
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "graph/playstate/playstate.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using playstate_internal::entityType;
using playstate_internal::listLimit;
using playstate_internal::profileOrDefault;

namespace {

constexpr std::string_view kProgressColumns =
    "id,entity_id,profile_id,position_sec,duration_sec,completed,updated_at";

core::PlaybackProgress scanProgress(const sql::Row& row) {
  core::PlaybackProgress p;
  p.id = row.Text(0);
  p.entityId = row.Text(1);
  p.profileId = row.Text(2);
  p.positionSec = row.Double(3);
  p.durationSec = row.Double(4);  // NULL (unknown) reads 0
  p.completed = row.Int(5) != 0;
  p.updatedAt = parseGraphTime(row.TextView(6));
  return p;
}

// The insert and, for an existing row, the update of one report. ?4 is the
// report's position, ?5 its duration (NULL when unknown), ?6 its own
// completion. In the update the table's columns hold the stored row.
//   completed: a report below 5 s is a restart and takes its own
//   completion; otherwise completion sticks against late or out-of-order
//   reports, and the 95 % line is measured against the catalogue's length
//   (?8, NULL when it knows none), else the effective duration (the
//   report's, else the stored one).
constexpr std::string_view kUpsertProgress =
    "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,completed,"
    "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7) "
    "ON CONFLICT(entity_id,profile_id) DO UPDATE SET "
    "position_sec=excluded.position_sec, "
    "duration_sec=COALESCE(excluded.duration_sec,playback_progress.duration_sec), "
    "completed=CASE "
    "WHEN excluded.position_sec<5 THEN excluded.completed "
    "WHEN excluded.completed<>0 OR playback_progress.completed<>0 THEN 1 "
    "WHEN COALESCE(?8,excluded.duration_sec,playback_progress.duration_sec)>0 "
    " AND excluded.position_sec>="
    "  0.95*COALESCE(?8,excluded.duration_sec,playback_progress.duration_sec) THEN 1 "
    "ELSE 0 END, "
    "updated_at=excluded.updated_at "
    "RETURNING id,entity_id,profile_id,position_sec,duration_sec,completed,updated_at";

}  // namespace

namespace playstate_internal {

base::Result<std::optional<std::string>> entityType(const base::Context& ctx, sql::Executor& q,
                                                    std::string_view entityId) {
  std::optional<std::string> out;
  Error err =
      q.QueryRow(ctx, "SELECT type FROM entities WHERE id=?", {entityId}, [&](const sql::Row& row) {
        out = row.Text(0);
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

}  // namespace playstate_internal

namespace {

// The stored completion of the profile's row; a failing read counts as
// "not completed".
bool completedBefore(const base::Context& ctx, sql::Executor& q, std::string_view profileId,
                     std::string_view entityId) {
  bool completed = false;
  Error err = q.QueryRow(
      ctx, "SELECT 1 FROM playback_progress WHERE entity_id=? AND profile_id=? AND completed=1",
      {entityId, profileOrDefault(profileId)}, [&](const sql::Row&) {
        completed = true;
        return Error();
      });
  (void)err;  // no row, or a failed read: "not completed"
  return completed;
}

}  // namespace

base::Result<ProgressWrite> PlayState::upsertProgress(const base::Context& ctx, const WriterHold&,
                                                      sql::Executor& q,
                                                      const core::PlaybackProgress& report,
                                                      Claim claim, double length) {
  const double position = report.positionSec > 0 ? report.positionSec : 0;
  double duration = report.durationSec > 0 ? report.durationSec : 0;
  if (claim == Claim::kTrusted || !(length > 0)) length = 0;
  if (length > 0) duration = length;
  const bool reached = duration > 0 && position >= kCompletionShare * duration;
  const bool own = reached || (claim == Claim::kTrusted && report.completed);
  const sql::Arg durationArg = duration > 0 ? sql::Arg(duration) : sql::Arg();
  const sql::Arg lengthArg = length > 0 ? sql::Arg(length) : sql::Arg();
  ProgressWrite out;
  out.wasCompleted = completedBefore(ctx, q, report.profileId, report.entityId);
  Error err = q.QueryRow(ctx, kUpsertProgress,
                         {newID(), report.entityId, profileOrDefault(report.profileId), position,
                          durationArg, own, base::FormatNineTime(now()), lengthArg},
                         [&](const sql::Row& row) {
                           out.progress = scanProgress(row);
                           return Error();
                         });
  if (err) return err;
  return out;
}

namespace {

// The length of each playable link of ?1, in the order of preference: the
// longest video stream, else the longest audio stream, else the
// container's, in milliseconds (NULL when none is known).
const std::string& linkLengthsSQL() {
  static const std::string q =
      "SELECT COALESCE("
      "NULLIF((SELECT MAX(s.duration_ms) FROM file_streams s"
      " WHERE s.file_id=f.id AND s.stream_type='video'),0),"
      "NULLIF((SELECT MAX(s.duration_ms) FROM file_streams s"
      " WHERE s.file_id=f.id AND s.stream_type='audio'),0),"
      "NULLIF((SELECT mi.duration_ms FROM file_media_info mi WHERE mi.file_id=f.id),0))"
      " FROM file_entities fe JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=?1 AND " +
      std::string(kPlayableLinkSQL) + " ORDER BY " + filePreferenceOrderSQL();
  return q;
}

// Ends the read of linkLengthsSQL at the first known length.
const Error kLengthFound = Error::Sentinel("progress: length found");

}  // namespace

base::Result<double> PlayState::EntityLength(const base::Context& ctx, sql::Executor& q,
                                             std::string_view entityId) {
  double seconds = 0;
  Error err = q.Query(ctx, linkLengthsSQL(), {entityId}, [&](const sql::Row& row) {
    const double ms = row.Double(0);  // NULL reads 0
    if (!(ms > 0)) return Error();
    seconds = ms / 1000.0;
    return kLengthFound;
  });
  if (err && !base::Is(err, kLengthFound)) return err;
  if (seconds > 0) return seconds;
  err = q.QueryRow(ctx,
                   "SELECT json_extract(attrs,'$.durationSec'),"
                   " COALESCE(json_extract(attrs,'$.runtimeMinutes'),"
                   " json_extract(attrs,'$.runtime')) FROM entities WHERE id=?",
                   {entityId}, [&](const sql::Row& row) {
                     const double attr = row.Double(0);
                     const double minutes = row.Double(1);
                     if (attr > 0 && std::isfinite(attr)) {
                       seconds = attr;
                     } else if (minutes > 0 && std::isfinite(minutes)) {
                       seconds = minutes * 60;
                     }
                     return Error();
                   });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return seconds;
}

bool PlayState::LeavesUnderWay(std::string_view kind, std::string_view type, double position,
                               double duration) {
  if (kind != "start" && kind != "play" && kind != "progress") return false;
  if (type == "games.game") return true;
  return duration > 0 && position > kUnderWayShare * duration &&
         position < kCompletionShare * duration;
}

base::Error PlayState::refreshIfEpisodeLocked(const base::Context& ctx, const WriterHold& hold,
                                              std::string_view entityId) {
  auto type = entityType(ctx, store_.DB(), entityId);
  if (!type || !*type || **type != "tv.episode") return Error();
  return refreshWatchedRollupsForEpisodeLocked(ctx, hold, entityId);
}

base::Error PlayState::refreshIfEpisodeTx(const base::Context& ctx, const WriterHold& hold,
                                          sql::Executor& q, std::string_view entityId) {
  auto type = entityType(ctx, q, entityId);
  if (!type || !*type || **type != "tv.episode") return Error();
  return refreshWatchedRollupsForEpisodeTx(ctx, hold, q, entityId);
}

base::Result<ProgressWrite> PlayState::UpsertProgress(const base::Context& ctx,
                                                      const core::PlaybackProgress& report) {
  // The length needs no lock. Then one interactive write holds the prior
  // read, the write and the refresh: two reports of one entity apply one
  // after the other and the refresh sees the last. It joins the batch that
  // holds the writer lock, when one does, rather than wait for its end.
  auto length = EntityLength(ctx, store_.DB(), report.entityId);
  if (!length) return length.error();
  std::optional<ProgressWrite> out;
  Error err = store_.RunInteractiveWrite(
      ctx, [&](const base::Context& c, const WriterHold& hold, sql::Executor& q) -> Error {
        out.reset();
        auto stored = upsertProgress(c, hold, q, report, Claim::kChecked, *length);
        if (!stored) return stored.error();
        if (stored->progress.completed != stored->wasCompleted) {
          if (Error e = refreshIfEpisodeTx(c, hold, q, report.entityId)) return e;
        }
        out = std::move(*stored);
        return Error();
      });
  if (err) return err;
  return std::move(*out);
}

base::Result<std::optional<core::PlaybackProgress>> PlayState::Progress(const base::Context& ctx,
                                                                        std::string_view profileId,
                                                                        std::string_view entityId) {
  std::optional<core::PlaybackProgress> out;
  Error err =
      store_.DB().QueryRow(ctx,
                           "SELECT " + std::string(kProgressColumns) +
                               " FROM playback_progress WHERE entity_id=? AND profile_id=?",
                           {entityId, profileOrDefault(profileId)}, [&](const sql::Row& row) {
                             out = scanProgress(row);
                             return Error();
                           });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

base::Result<std::vector<core::PlaybackProgress>> PlayState::RecentProgress(
    const base::Context& ctx, std::string_view profileId, int64_t limit) {
  std::vector<core::PlaybackProgress> out;
  Error err =
      store_.DB().Query(ctx,
                        "SELECT " + std::string(kProgressColumns) +
                            " FROM playback_progress WHERE profile_id=? AND completed=0 "
                            "ORDER BY updated_at DESC, entity_id DESC LIMIT ?",
                        {profileOrDefault(profileId), listLimit(limit)}, [&](const sql::Row& row) {
                          out.push_back(scanProgress(row));
                          return Error();
                        });
  if (err) return err;
  return out;
}

base::Error PlayState::DeleteProgress(const base::Context& ctx, std::string_view profileId,
                                      std::string_view entityId) {
  WriterRelease release = store_.lockInteractiveWriter();
  const bool before = completedBefore(ctx, store_.DB(), profileId, entityId);
  if (Error err = execError(
          store_.DB().Exec(ctx, "DELETE FROM playback_progress WHERE entity_id=? AND profile_id=?",
                           {entityId, profileOrDefault(profileId)}))) {
    return err;
  }
  if (!before) return Error();
  return refreshIfEpisodeLocked(ctx, release.hold(), entityId);
}

// --- continue watching ---

namespace {

// The profile's (?1) under-way entries of continue_entries, newest first
// (ties by the greater entity id), each with its series (through a season
// to an entity of type "tv.show"), and the entity's and the series' rows
// for the titles. The reader keeps the first entry of each series (or
// entity) and stops after its page, so the read walks the index only as
// far as the page needs.
const std::string& continueSQL() {
  static const std::string q =
      "SELECT c.position_sec, c.duration_sec, c.created_at, " + entityRowColumns("e") + ", " +
      entityRowColumns("sh") +
      " FROM continue_entries c JOIN entities e ON e.id=c.entity_id"
      " LEFT JOIN entities sh ON sh.id=("
      "  SELECT MIN(s.id) FROM relationships rs"
      "   JOIN relationships rh ON rh.from_entity_id=rs.to_entity_id AND rh.rel_type='tv.in_show'"
      "   JOIN entities s ON s.id=rh.to_entity_id AND s.type='tv.show'"
      "  WHERE rs.from_entity_id=c.entity_id AND rs.rel_type='tv.in_season')"
      " WHERE c.profile_id=?1 AND c.under_way=1"
      " ORDER BY c.created_at DESC, c.entity_id DESC";
  return q;
}

// Ends the read of continueSQL once the page is full.
const Error kPageFull = Error::Sentinel("continue: page full");

// The first of the attributes "title" and "name" that is a text not blank
// after trimming, else the trimmed canonical name.
std::string displayTitle(const core::Entity& e) {
  for (const char* key : {"title", "name"}) {
    const base::JsonValue* v = e.attrs.if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view s = base::TrimSpace(std::string_view(v->get_string()));
    if (!s.empty()) return std::string(s);
  }
  return std::string(base::TrimSpace(std::string_view(e.canonicalName)));
}

constexpr int kEntityColumnCount = 9;

}  // namespace

base::Result<std::vector<ContinueItem>> PlayState::ContinueWatchingForProfile(
    const base::Context& ctx, std::string_view profileId, int64_t limit) {
  const size_t page = static_cast<size_t>(listLimit(limit));
  std::vector<ContinueItem> out;
  // The series (or entity) ids already answered: one item each.
  std::unordered_set<std::string> groups;
  Error err = store_.DB().Query(ctx, continueSQL(), {profileOrDefault(profileId)},
                                [&](const sql::Row& row) {
                                  core::Entity e = scanEntityRow(row, 3);
                                  std::optional<core::Entity> show;
                                  if (!row.IsNull(3 + kEntityColumnCount))
                                    show = scanEntityRow(row, 3 + kEntityColumnCount);
                                  if (!groups.insert(show ? show->id : e.id).second) return Error();
                                  ContinueItem item;
                                  item.positionSec = row.Double(0);
                                  item.durationSec = row.Double(1);
                                  item.updatedAt = parseGraphTime(row.TextView(2));
                                  item.entityId = e.id;
                                  item.type = e.type;
                                  item.title = displayTitle(e);
                                  if (show) {
                                    item.showId = show->id;
                                    item.showTitle = displayTitle(*show);
                                  }
                                  out.push_back(std::move(item));
                                  return out.size() >= page ? kPageFull : Error();
                                });
  if (err && !base::Is(err, kPageFull)) return err;
  return out;
}

void WriteJSON(base::JsonWriter& w, const ContinueItem& v) {
  w.BeginObject();
  w.Member("entityId", v.entityId);
  w.Member("type", v.type);
  w.Member("title", v.title);
  w.MemberOmitEmpty("showTitle", v.showTitle);
  w.MemberOmitEmpty("showId", v.showId);
  w.Member("positionSec", v.positionSec);
  w.MemberOmitEmpty("durationSec", v.durationSec);
  w.Member("updatedAt", v.updatedAt);
  if (v.hasArt) w.Member("hasArt", *v.hasArt);
  w.EndObject();
}

}  // namespace orvane::graph

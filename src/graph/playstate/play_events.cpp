// The writer of the listening history.
#include "graph/playstate/play_events.h"

#include <string>

#include "base/text.h"
#include "graph/evidence/evidence.h"
#include "graph/playstate/playstate.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using playstate_internal::profileOrDefault;

namespace {

// Whether the event finishes its entity for the profile.
bool completesEntity(std::string_view kind, double position, double duration) {
  return kind == "complete" || (duration > 0 && position >= 0.95 * duration);
}

}  // namespace

base::Result<std::string> PlayEvents::RecordPlayEvent(const base::Context& ctx,
                                                      const PlayEvent& event) {
  const std::string kind = base::ToLowerSimple(base::TrimSpace(std::string_view(event.eventType)));
  const std::string_view profile = profileOrDefault(event.profileId);
  const base::Time at = event.createdAt.IsZero() ? now() : event.createdAt;
  auto attrs = jsonDB(event.attrs);
  if (!attrs) return attrs.error();
  const std::string_view givenId = base::TrimSpace(std::string_view(event.id));
  const std::string id = givenId.empty() ? newID() : std::string(givenId);

  WriterRelease release = store_.lockInteractiveWriter();
  bool completedNow = false;
  {
    auto tx = store_.DB().Begin(ctx);
    if (!tx) return tx.error();
    if (Error err = execError(tx->Exec(
            ctx,
            "INSERT INTO play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
            "queue_source,session_id,created_at,attrs) VALUES(?,?,?,?,?,?,?,?,?,?)",
            {id, event.entityId, profile, kind, event.positionSec, event.durationSec,
             nullString(event.queueSource), nullString(event.sessionId), base::FormatNineTime(at),
             *attrs}))) {
      return err;
    }
    if (completesEntity(kind, event.positionSec, event.durationSec)) {
      core::PlaybackProgress report;
      report.entityId = event.entityId;
      report.profileId = std::string(profile);
      report.positionSec = event.positionSec;
      report.durationSec = event.durationSec;
      report.completed = true;
      auto stored = store_.playState().upsertProgress(ctx, release.hold(), *tx, report);
      if (!stored) return stored.error();
      completedNow = !stored->wasCompleted;
    }
    if (Error err = tx->Commit()) return err;
  }
  if (completedNow) {
    if (Error err =
            store_.playState().refreshIfEpisodeLocked(ctx, release.hold(), event.entityId)) {
      return err;
    }
  }
  return id;
}

}  // namespace orvane::graph

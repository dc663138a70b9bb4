// The writer of the listening history.
#include "graph/playstate/play_events.h"

#include <optional>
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

// Whether a report of kind at position of duration claims to finish its
// entity.
bool claimsCompletion(std::string_view kind, double position, double duration) {
  return kind == "complete" || (duration > 0 && position >= kCompletionShare * duration);
}

// The types whose completion decides "watched" and continue watching.
bool watchable(const std::optional<std::string>& type) {
  return type && (*type == "movies.movie" || *type == "tv.episode");
}

}  // namespace

base::Result<std::string> PlayEvents::RecordPlayEvent(const base::Context& ctx,
                                                      const PlayEvent& event) {
  std::string kind = base::ToLowerSimple(base::TrimSpace(std::string_view(event.eventType)));
  const std::string_view profile = profileOrDefault(event.profileId);
  const base::Time at = event.createdAt.IsZero() ? now() : event.createdAt;
  auto attrs = jsonDB(event.attrs);
  if (!attrs) return attrs.error();
  const std::string_view givenId = base::TrimSpace(std::string_view(event.id));
  const std::string id = givenId.empty() ? newID() : std::string(givenId);

  // The event keeps the length the catalogue knows, not the player's; read
  // before the lock, which it needs not.
  PlayState& ps = store_.playState();
  auto length = ps.EntityLength(ctx, store_.DB(), event.entityId);
  if (!length) return length.error();
  const double duration = *length > 0 ? *length : event.durationSec;

  // One interactive write: it joins the batch that holds the writer lock,
  // when one does, rather than wait for its end.
  Error err = store_.RunInteractiveWrite(
      ctx, [&](const base::Context& c, const WriterHold& hold, sql::Executor& q) -> Error {
        std::string type = kind;  // what the event is stored as
        bool completedNow = false;
        if (claimsCompletion(kind, event.positionSec, duration)) {
          core::PlaybackProgress report;
          report.entityId = event.entityId;
          report.profileId = std::string(profile);
          report.positionSec = event.positionSec;
          report.durationSec = event.durationSec;
          report.completed = true;
          auto stored = ps.upsertProgress(c, hold, q, report, PlayState::Claim::kChecked, *length);
          if (!stored) return stored.error();
          completedNow = stored->progress.completed && !stored->wasCompleted;
          // A film or episode the position does not finish is under way still:
          // its "complete" (a player's end) is kept as the progress it is.
          if (kind == "complete" && !stored->progress.completed) {
            auto entityType = playstate_internal::entityType(c, q, event.entityId);
            if (!entityType) return entityType.error();
            if (watchable(*entityType)) type = "progress";
          }
        }
        if (Error e = execError(
                q.Exec(c,
                       "INSERT INTO "
                       "play_events(id,entity_id,profile_id,event_type,position_sec,duration_sec,"
                       "queue_source,session_id,created_at,attrs) VALUES(?,?,?,?,?,?,?,?,?,?)",
                       {id, event.entityId, profile, type, event.positionSec, duration,
                        nullString(event.queueSource), nullString(event.sessionId),
                        base::FormatNineTime(at), *attrs}))) {
          return e;
        }
        if (!completedNow) return Error();
        return ps.refreshIfEpisodeTx(c, hold, q, event.entityId);
      });
  if (err) return err;
  return id;
}

}  // namespace orvane::graph

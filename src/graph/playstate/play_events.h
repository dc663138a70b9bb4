// The listening history: every play of an entity by a listening profile is
// one row of play_events, from which play counts, charts, home rails, mixes
// and continue watching are computed. The schema's triggers keep the
// entity's attrs.playCount equal to its number of "start", "play",
// "complete" and "repeat" events on every change of the table;
// MaterializeEntityPlayCounts repairs it after the fact.
//
// The play-history chart (play_chart.h) is read from the same table and
// from the totals its triggers keep (play_chart_totals.h).
//
// Thread safety: safe from any thread. RecordPlayEvent holds the store's
// writer lock as an interactive writer for its whole duration (so a report
// is never held behind a scan checkpoint); callers must not hold it.
// MaterializeEntityPlayCounts plans on a snapshot without the lock and
// writes in chunks of at most 500 entities, each holding it for one task.
//
// Errors: database errors (an unknown entity or profile fails on the
// foreign keys) and attribute encoding errors are returned unchanged;
// nothing retries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "graph/playstate/play_chart.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// One play event as a caller reports it.
struct PlayEvent {
  std::string id{};         // trimmed; blank: a new one
  std::string entityId{};   // stored as given
  std::string profileId{};  // "" means "default"
  std::string eventType{};  // stored trimmed and lower-cased
  double positionSec = 0;
  double durationSec = 0;
  std::string queueSource{};  // where the play started ("manual", "station"...); blank: NULL
  std::string sessionId{};    // the client's playback session; blank: NULL
  base::Time createdAt{};     // zero: the time of writing
  base::RawJson attrs{};      // JSON text of free attributes; empty: NULL
};

// A profile's listening of one entity: the listened seconds (a
// "complete"'s duration, a "play"'s or "progress"'s position, when
// positive), the counted plays ("start", "play", "complete", "repeat") and
// the time of the latest event of any kind (the zero time when its text
// does not parse).
struct ListeningFigures {
  double seconds = 0;
  int64_t plays = 0;
  base::Time last{};

  friend bool operator==(const ListeningFigures&, const ListeningFigures&) = default;
};

class PlayEvents {
 public:
  explicit PlayEvents(Store& store) : store_(store) {}
  PlayEvents(const PlayEvents&) = delete;
  PlayEvents& operator=(const PlayEvents&) = delete;

  // Stores the event and answers its id. The stored duration is the
  // entity's length as the catalogue knows it (PlayState::EntityLength),
  // the event's own only when it knows none. An event that claims to
  // finish the entity (kind "complete", or the position at 95 % of that
  // duration or more) is a completed report of the profile's progress on
  // the entity, checked as every player's report is (upsertProgress): the
  // position must reach 95 % of the length. A "complete" of a film or
  // episode the check does not bear out is stored as a "progress", so that
  // it stays under way. All in one transaction: on any error nothing
  // remains.
  // The kinds are not checked here; callers decide which exist. When the
  // event completes an episode that was not completed, the roll-ups of its
  // seasons and series are refreshed after the commit, under the same
  // lock; a failed refresh is returned although the event stays.
  base::Result<std::string> RecordPlayEvent(const base::Context& ctx, const PlayEvent& event);

  // Brings playCount of every entity in line with its counted play events
  // (graph/playstate/play_counts.h): the entities that differ are planned
  // on a snapshot, then written in chunks of at most kEntityWriteChunk,
  // each a task of writes (null: an exclusive write transaction of the
  // store) that rechecks its entities. Answers the entities written; 0 and
  // no lock taken when none differs or the store has no database. Errors:
  // the context's once it ended before a chunk; the first failing
  // statement's, unchanged (earlier chunks stay).
  base::Result<int64_t> MaterializeEntityPlayCounts(const base::Context& ctx,
                                                    MetadataWriteBatcher* writes);

  // The profile's chart over the window at now: one row per entity of any
  // type with a "start", "play", "complete", "repeat" or "progress" event
  // of the profile in the window (a "skip" only lowers the score), ranked
  // by score, then the newest counted event, then sort name (the canonical
  // name without one), then entity id; at most limit rows. A zero now is
  // the current time; an empty profile is "default"; a limit outside 1 to
  // 500 is 50. Entities that no longer exist are left out. Errors: the
  // window's (kErrUnsupportedHistoryWindow) before any query, and the
  // read's, unchanged; never a partial chart. A read on the read pool; it
  // takes no lock, and its cost follows the profile's events in the window
  // and the page, not the catalogue.
  base::Result<PlayHistoryChart> PlayHistoryChartForProfile(const base::Context& ctx,
                                                            std::string_view profileId,
                                                            base::Time now, std::string_view window,
                                                            int64_t limit);

  // The profile's listening over its whole history, of the given entities:
  // each one's own events; every "music.track" adds its figures to the
  // album and the artist its attributes "albumId" and "artistId" name (when
  // not empty); every episode adds its to the show its season is in
  // ("tv.in_season", then "tv.in_show"). An album or show played itself
  // sums both. The latest time is raised, never summed. Entities without
  // any such event are left out; an empty profile is "default". Read on one
  // snapshot from the chart's kept totals (play_chart_totals.h) and the
  // entities' events of the kinds they do not count, each found from the
  // ids by an index (their own rows, the tracks whose attributes name them,
  // their shows' episodes), so its cost follows the ids; it takes no lock.
  base::Result<std::unordered_map<std::string, ListeningFigures>> ProfileListening(
      const base::Context& ctx, std::string_view profileId,
      const std::unordered_set<std::string>& entityIds);

 private:
  Store& store_;
};

}  // namespace orvane::graph

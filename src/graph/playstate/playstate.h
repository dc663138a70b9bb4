// What each listening profile accumulates: favourites (table favorites),
// resume positions (playback_progress), watched marks of films and episodes
// and the watched roll-ups of seasons and series (watched_rollups), and the
// continue-watching list derived from the profile's play events (through
// the latest event per entity and profile that continue_entries keeps,
// continue_entries.h). Manual watched marks also append to play_events;
// the listening history itself is written through play_events.h.
//
// Every operation takes a profile id; an empty one means "default". The
// rows of a profile go with it through the schema's cascades.
//
// Thread safety: every operation is safe from any thread; callers must not
// hold the writer lock except where a signature asks for the proof. The
// per-profile writes hold the store's writer lock as interactive writers for
// their whole duration, so a running scan lets them through at its next
// write; the full roll-up rebuild holds it as a plain background writer.
// The reads take no lock and run on the writer pool, so they see a write of
// the same request at once.
//
// Errors: database and constraint errors (an unknown entity or profile fails
// on the foreign keys) are returned unchanged; nothing retries. A write that
// also refreshes roll-ups returns the refresh's error after its own write
// has taken effect; the next full rebuild then corrects the roll-ups.
//
// Times are stored as RFC 3339 UTC with exactly nine fractional digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/household.h"

namespace orvane::graph {

class Store;
class WriterHold;

// The share of its length at which a play completes an entity, and the
// share past which a film or episode is under way (continue watching).
inline constexpr double kCompletionShare = 0.95;
inline constexpr double kUnderWayShare = 0.03;

// One continue-watching entry: an unfinished film, episode or game, with
// the position of its latest play event. JSON: entityId, type, title,
// showTitle and showId (left out when empty), positionSec, durationSec
// (left out when 0), updatedAt.
struct ContinueItem {
  std::string entityId{};
  std::string type{};  // "movies.movie", "tv.episode" or "games.game"
  std::string title{};
  std::string showTitle{};  // the episode's series, "" without one
  std::string showId{};
  double positionSec = 0;
  double durationSec = 0;
  base::Time updatedAt{};  // creation time of the latest play event
  // Whether the item's picture (its show's for an episode) exists: set by
  // the answer that knows, written as hasArt only then.
  std::optional<bool> hasArt{};

  friend bool operator==(const ContinueItem&, const ContinueItem&) = default;
};
void WriteJSON(base::JsonWriter& w, const ContinueItem& v);

// Whether one entity is watched by a profile. A film or episode (a leaf)
// counts as one item; a season or series counts its episodes. JSON:
// watched, watchedCount, watchTotal.
struct WatchedState {
  bool watched = false;
  int64_t watchedCount = 0;
  int64_t watchTotal = 0;

  friend bool operator==(const WatchedState&, const WatchedState&) = default;
};
void WriteJSON(base::JsonWriter& w, const WatchedState& v);

// What one progress write stored, with the completion the row had just
// before it (false when the profile had no row for the entity).
struct ProgressWrite {
  core::PlaybackProgress progress{};
  bool wasCompleted = false;

  friend bool operator==(const ProgressWrite&, const ProgressWrite&) = default;
};

class PlayState {
 public:
  explicit PlayState(Store& store) : store_(store) {}
  PlayState(const PlayState&) = delete;
  PlayState& operator=(const PlayState&) = delete;

  // --- favourites ---

  // Adds the entity to the profile's favourites; a repeated add keeps the
  // first time.
  base::Error AddFavorite(const base::Context& ctx, std::string_view profileId,
                          std::string_view entityId);
  // Removing what is not a favourite is no error.
  base::Error RemoveFavorite(const base::Context& ctx, std::string_view profileId,
                             std::string_view entityId);
  // Newest first, ties by entity id descending; empty when none.
  base::Result<std::vector<std::string>> FavoriteIDs(const base::Context& ctx,
                                                     std::string_view profileId);
  // The favourite entities, newest favourite first, ties by sort name.
  base::Result<std::vector<core::Entity>> Favorites(const base::Context& ctx,
                                                    std::string_view profileId);

  // --- playback progress ---

  // Stores one report (its entityId, profileId, positionSec, durationSec
  // and completed; id and updatedAt are ignored) and returns the row as
  // stored with the completion it had before. When the report changes an
  // episode's completion, the roll-ups of its seasons and series are
  // refreshed under the same lock.
  base::Result<ProgressWrite> UpsertProgress(const base::Context& ctx,
                                             const core::PlaybackProgress& report);
  // The report rule shared by every progress writer, on q (the writer pool
  // or the caller's open transaction) under the writer lock the caller
  // holds: reads the row's completion, then writes. Negative values read
  // as 0 and a zero duration as unknown. A player's report (kChecked) is
  // measured against length, the entity's length as the catalogue knows it
  // (EntityLength, read by the caller before it took the lock), which then
  // is the stored duration; only without one (0) do the report's or the
  // stored duration stand in. It completes when its position reaches 95 %
  // of that length: its completed flag is a claim, kept only when the
  // position bears it out. A kTrusted report (a manual mark; length is not
  // looked at) completes at its flag too. A report below 5 s takes its own
  // completion (a restart clears it), any later one keeps a stored
  // completion. Leaves the roll-ups alone.
  enum class Claim { kChecked, kTrusted };
  base::Result<ProgressWrite> upsertProgress(const base::Context& ctx, const WriterHold& hold,
                                             base::sqlite::Executor& q,
                                             const core::PlaybackProgress& report, Claim claim,
                                             double length);
  // The entity's length in seconds as the catalogue knows it, 0 when it
  // knows none: the probed length of its preferred playable file that has
  // one (the longest video stream, else the longest audio stream, else the
  // container's), else its attribute "durationSec", else "runtimeMinutes"
  // or "runtime" in minutes. Read on q.
  base::Result<double> EntityLength(const base::Context& ctx, base::sqlite::Executor& q,
                                    std::string_view entityId);
  // nullopt (no error) when the profile has no row for the entity.
  base::Result<std::optional<core::PlaybackProgress>> Progress(const base::Context& ctx,
                                                               std::string_view profileId,
                                                               std::string_view entityId);
  // The profile's unfinished rows, most recently updated first (ties by
  // entity id descending); a limit outside 1..200 means 40.
  base::Result<std::vector<core::PlaybackProgress>> RecentProgress(const base::Context& ctx,
                                                                   std::string_view profileId,
                                                                   int64_t limit);
  // Deleting a missing row is no error. Deleting a completed episode's row
  // refreshes its seasons and series.
  base::Error DeleteProgress(const base::Context& ctx, std::string_view profileId,
                             std::string_view entityId);

  // --- continue watching ---

  // Whether a play event of kind at position of duration (both seconds)
  // leaves an entity of type under way, the rule continue_entries keeps:
  // a start, play or progress of a game, or of a film or episode strictly
  // between 3 % and 95 % of a positive duration.
  static bool LeavesUnderWay(std::string_view kind, std::string_view type, double position,
                             double duration);

  // The profile's films and episodes whose latest play event leaves them
  // between 3 % and 95 % of their duration, and games whose latest event
  // is a start, play or progress; one entry per series (the one played
  // last), newest first, ties by entity id descending. A limit outside
  // 1..200 means 40. One read of continue_entries' index, which stops once
  // the page is full.
  base::Result<std::vector<ContinueItem>> ContinueWatchingForProfile(const base::Context& ctx,
                                                                     std::string_view profileId,
                                                                     int64_t limit);

  // --- watched state and roll-ups ---

  // Marks a film or episode watched (a "complete" play event and a
  // completed progress row at position 0 keeping its duration) or
  // unwatched (an "unwatched" event and no progress row), in one
  // transaction; then refreshes an episode's roll-ups and returns the
  // entity's state. The caller refuses other entity types.
  base::Result<WatchedState> SetWatched(const base::Context& ctx, std::string_view profileId,
                                        std::string_view entityId, bool watched);
  // The state of every distinct non-blank (trimmed) id: leaves from the
  // profile's progress, seasons and series from its roll-up rows, other
  // types and unknown ids all zero. Statements take at most 500 ids.
  base::Result<std::map<std::string, WatchedState>> WatchedStates(
      const base::Context& ctx, std::string_view profileId, const std::vector<std::string>& ids);
  // The same into out; on an error out keeps what was filled so far.
  base::Error WatchedStates(const base::Context& ctx, std::string_view profileId,
                            const std::vector<std::string>& ids,
                            std::map<std::string, WatchedState>& out);
  // The state of one entity; an unknown entity or another type reads all
  // zero without error.
  base::Result<WatchedState> watchedState(const base::Context& ctx, std::string_view profileId,
                                          std::string_view entityId);
  // Recomputes every roll-up row of every profile in one transaction; on an
  // error the old rows stay. Called after each scan and at start-up.
  base::Error RebuildWatchedRollups(const base::Context& ctx);
  // Recomputes, for every profile, the rows of the seasons the episode is
  // in and of their series, in one transaction.
  base::Error refreshWatchedRollupsForEpisodeLocked(const base::Context& ctx,
                                                    const WriterHold& hold,
                                                    std::string_view episodeId);
  // refreshWatchedRollupsForEpisodeLocked inside the caller's transaction q.
  base::Error refreshWatchedRollupsForEpisodeTx(const base::Context& ctx, const WriterHold& hold,
                                                base::sqlite::Executor& q,
                                                std::string_view episodeId);
  // Refreshes the entity's roll-ups when it is exactly a "tv.episode"; a
  // failed type read skips the refresh.
  base::Error refreshIfEpisodeLocked(const base::Context& ctx, const WriterHold& hold,
                                     std::string_view entityId);
  // refreshIfEpisodeLocked inside the caller's transaction q.
  base::Error refreshIfEpisodeTx(const base::Context& ctx, const WriterHold& hold,
                                 base::sqlite::Executor& q, std::string_view entityId);

 private:

  Store& store_;
};

}  // namespace orvane::graph

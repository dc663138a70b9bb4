// The prunes of music entities nothing points at any more: albums without
// tracks (trackless ghosts), artists and record labels without a single
// relationship. Each deletes its entities with the rows of side tables that
// name them by id and that the catalogue's cascades do not remove: evidence
// (observations, media tags, feature vectors), the library search index
// rows, the browse index rows and the migration matches. Every pruned
// entity leaves a row in the music repair journal (repair "orphan_prune",
// action "prune") with its name, its attrs and, as the detail, its external
// identifiers and artwork locations as JSON.
//
// Each prune plans on one read snapshot (planMusicRepair) and deletes in
// tasks of at most kMusicPruneTaskEntities entities of env.writes; a task
// deletes only the planned entities that still qualify. Since a deletion
// can free another entity (an album ghost that was the canonical entity of
// a pruned one), a round that pruned something is followed by a fresh plan
// until a round prunes nothing. A first plan that found
// nothing stores the prune's skip marker for its cutoff: while the
// catalogue is unchanged the next call with the same cutoff returns at
// once, without a writer-lock take, and a call with another cutoff (or
// none) plans again.
//
// A cutoff is a text: empty for none, else an RFC 3339 time in UTC; an
// entity qualifies only when its created_at falls in an earlier second
// than the cutoff (the two texts are compared on their first 19
// characters, date and time of day, so a created_at with a fraction of the
// cutoff's second does not qualify). The ...Before variants format the time
// with whole seconds and the letter Z and call the text variant.
//
// Errors: the store's, unchanged; the tasks committed before an error stay.
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock. The ...Tx helpers run inside the caller's transaction and
// take no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// What the album ghost prune did. previousVersion is the value of the meta
// key kTracklessMusicAlbumPruneVersionKey found by the plan (0 when missing
// or not a number); currentVersion is the value every run leaves there.
struct TracklessMusicAlbumPrune {
  int64_t previousVersion = 0;
  int64_t currentVersion = 1;
  int64_t pruned = 0;            // albums deleted
  int64_t evidenceRows = 0;      // observations, media tags, feature vectors
  int64_t searchIndexRows = 0;   // library search index rows
  int64_t derivedIndexRows = 0;  // browse index (hydrate_index) rows
  int64_t importMatchRows = 0;   // migration matches (import_part_matches, import_matches)
};

// What the artist or the label prune did; the migration matches they
// delete are not counted.
struct OrphanMusicPrune {
  int64_t pruned = 0;
  int64_t evidenceRows = 0;
  int64_t searchIndexRows = 0;
  int64_t derivedIndexRows = 0;
};
using OrphanMusicArtistPrune = OrphanMusicPrune;
using OrphanMusicLabelPrune = OrphanMusicPrune;

// The meta key recording that the album ghost prune has run ("1").
inline constexpr std::string_view kTracklessMusicAlbumPruneVersionKey =
    "trackless_music_album_prune_version";

// The skip-marker names of the three prunes.
inline constexpr std::string_view kPruneAlbumGhostsRepair = "prune-album-ghosts";
inline constexpr std::string_view kPruneArtistsRepair = "prune-artists";
inline constexpr std::string_view kPruneLabelsRepair = "prune-labels";

// Entities one prune task deletes at most.
inline constexpr std::size_t kMusicPruneTaskEntities = 200;

// Deletes the "music.album" entities that qualify by the cutoff and have no
// "music.has_track" edge from them, no "music.on" edge to them, no file
// link, no file naming them as album source, no canonical-map row naming
// them as the canonical entity of another entity, and no row of favorites,
// collection_items, playback_progress, play_events, import_user_state or
// artwork_selections. Each task (and the task that stores the skip marker)
// sets kTracklessMusicAlbumPruneVersionKey to "1".
base::Result<TracklessMusicAlbumPrune> pruneTracklessMusicAlbumGhosts(const base::Context& ctx,
                                                                      const MusicRepairEnv& env,
                                                                      std::string_view cutoff);
base::Result<TracklessMusicAlbumPrune> PruneTracklessMusicAlbumGhostsBefore(
    const base::Context& ctx, const MusicRepairEnv& env, base::Time cutoff);

// Deletes the "music.artist" entities that qualify by the cutoff and have
// no relationship at all, no file link, no canonical-map row on either side
// and no row of the user tables above. External identifiers do not protect
// an artist.
base::Result<OrphanMusicArtistPrune> pruneOrphanMusicArtists(const base::Context& ctx,
                                                             const MusicRepairEnv& env,
                                                             std::string_view cutoff);
base::Result<OrphanMusicArtistPrune> PruneOrphanMusicArtistsBefore(const base::Context& ctx,
                                                                   const MusicRepairEnv& env,
                                                                   base::Time cutoff);

// Deletes the "music.label" entities that qualify as artists do and also
// have no external identifier.
base::Result<OrphanMusicLabelPrune> pruneOrphanMusicLabels(const base::Context& ctx,
                                                           const MusicRepairEnv& env,
                                                           std::string_view cutoff);
base::Result<OrphanMusicLabelPrune> PruneOrphanMusicLabelsBefore(const base::Context& ctx,
                                                                 const MusicRepairEnv& env,
                                                                 base::Time cutoff);

// The cutoff text of a time: UTC, whole seconds, the letter Z.
std::string musicPruneCutoffText(base::Time cutoff);

// Whether db has a table of that name (sqlite_master, type "table").
base::Result<bool> musicPruneTableExistsTx(const base::Context& ctx, base::sqlite::Executor& db,
                                           std::string_view table);

// Deletes the library search index rows of the entities: when the table
// orvane_entity_search_meta exists, the rows of each of
// orvane_entity_search_fts, orvane_entity_search_trigram and
// orvane_entity_search_keys that exists whose rowid is a meta row of one of
// the entities, then those meta rows. Answers the rows deleted in all (0
// without the meta table).
base::Result<int64_t> pruneMusicEntitySearchRowsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                   std::span<const std::string> entityIds);

}  // namespace orvane::graph

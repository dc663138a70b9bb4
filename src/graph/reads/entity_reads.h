// The catalogue's entity reads: single entities, pages of one type, related
// entities and relationships, an entity's artwork, the file that plays for
// an entity, the detail view, bounded path traversal, the name search, an
// album's tracks and the answer-time figures of entity records (local audio
// features, which entities have artwork). The facet owns no table; it reads
// entities, relationships, files, file_entities, music_file_album_sources,
// artwork, artwork_selections, observations and the version sets (records
// in reads.h).
//
// Thread safety: every operation is safe from any thread and takes no lock.
// Unless said otherwise they use the store's read pool.
//
// Errors: SQL errors are returned unchanged. The file lookups answer
// base::sqlite::kErrNoRows (and an empty File) when there is no file.
// allowedLibraries maps library ids to a flag; null means every library,
// and a map with no true, non-blank id admits nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/household/library_scope.h"
#include "graph/reads/home_rails.h"
#include "graph/reads/reads.h"

namespace orvane::graph {

class Store;

// The eighteen keys of the local audio features, in their documented order.
inline constexpr std::array<std::string_view, 18> kAudioFeatureKeys = {"bpm",
                                                                       "bpm_alt",
                                                                       "key",
                                                                       "scale",
                                                                       "camelot",
                                                                       "key_strength",
                                                                       "loudness_lufs",
                                                                       "loudness_range_lu",
                                                                       "true_peak_dbtp",
                                                                       "dynamic_range_db",
                                                                       "energy",
                                                                       "rms",
                                                                       "danceability",
                                                                       "valence_proxy",
                                                                       "spectral_brightness",
                                                                       "vocalness",
                                                                       "duration_sec",
                                                                       "fingerprint_status"};

// How the detail shapes its neighbour lists.
struct DetailNeighbours {
  // Each neighbour that is a non-primary member of a version set stands as
  // its set's primary entity, each entity once, at its first place.
  bool collapseVersions = false;
  // The most entities each list keeps (0: every one).
  std::size_t limit = 0;
};

// A detail whose neighbour lists may have been cut.
struct BoundedEntityDetail {
  graph::EntityDetail detail;
  bool truncated = false;  // a list had more than the limit
};

// The distinct "music.track" entities whose attribute "albumId" is the
// album or that are linked to a file whose album source is the album,
// ordered by disc (missing: 1), track number (missing: 0), sort name and
// id, read on db (a transaction sees its own writes). Both ways in seek an
// index: the tracks by type and album attribute, the album's sources by
// album. A blank album id answers no track without a query.
base::Result<std::vector<core::Entity>> tracksForAlbumTx(const base::Context& ctx,
                                                         base::sqlite::Executor& db,
                                                         std::string_view albumId);

// The statement of EntityReads::AudioFeatureAttrs (bound: the ids as one
// JSON array, then the feature keys), for the test of its plan.
std::string audioFeatureAttrsSQL();

class EntityReads {
 public:
  // Borrows store, which must outlive the facet (the store owns it).
  explicit EntityReads(Store& store) : store_(store) {}
  EntityReads(const EntityReads&) = delete;
  EntityReads& operator=(const EntityReads&) = delete;

  // One page of entities of exactly this type in the order orderKey names
  // (entityListOrderExpr); limit outside 1..500 becomes 100. Non-primary
  // version-set members are left out of "music.album" and "music.track"
  // pages unless show_hidden_tracks_albums is on; "music.composer" pages
  // are the artists that composed something. A limited scope keeps only
  // the entities of its libraries before the page is cut (none without a
  // query when it has no library).
  base::Result<std::vector<core::Entity>> EntitiesByTypeOrdered(const base::Context& ctx,
                                                                std::string_view entityType,
                                                                std::string_view orderKey,
                                                                int64_t limit, int64_t offset,
                                                                const LibraryScope& scope = {});
  // The entity, or nullopt (no error) when no row has the id.
  base::Result<std::optional<core::Entity>> Entity(const base::Context& ctx, std::string_view id);
  // Entity read on db (a caller's open transaction, which then sees its own
  // uncommitted writes).
  static base::Result<std::optional<core::Entity>> entityTx(const base::Context& ctx,
                                                            base::sqlite::Executor& db,
                                                            std::string_view id);
  // The entities of the given types (at most 50; none gives an empty list
  // without a query) whose canonical name or sort name equals name without
  // regard to ASCII letter case, by mode, type and sort name.
  base::Result<std::vector<core::Entity>> EntitiesNamed(const base::Context& ctx,
                                                        const std::vector<std::string>& types,
                                                        std::string_view name);
  // The entities of the ids (trimmed, blanks and repeats dropped) in the
  // order of the ids, 500 per statement; ids without a row are left out.
  base::Result<std::vector<core::Entity>> EntitiesByIDs(const base::Context& ctx,
                                                        const std::vector<std::string>& ids);
  // The entities at the other end of the entity's outgoing (or incoming)
  // relationships, optionally of one exact type; at most 500, by sort name
  // (then id).
  base::Result<std::vector<core::Entity>> Related(const base::Context& ctx, std::string_view id,
                                                  std::string_view relType, bool outgoing);
  // One page of Related without its cap: at most limit (1..1000, else 500)
  // entities after the cursor (sort name, then id; both blank: from the
  // start), by sort name then id. A page shorter than limit is the last.
  base::Result<std::vector<core::Entity>> RelatedAfter(const base::Context& ctx,
                                                       std::string_view id,
                                                       std::string_view relType, bool outgoing,
                                                       std::string_view afterSortName,
                                                       std::string_view afterId, int64_t limit);
  // Every entity of Related, read in pages of RelatedAfter.
  base::Result<std::vector<core::Entity>> AllRelated(const base::Context& ctx, std::string_view id,
                                                     std::string_view relType, bool outgoing);
  // Every relationship of the entity in both directions with the entity at
  // the other end: incoming first, then by type and the other's sort name.
  base::Result<std::vector<core::EntityRelation>> RelatedDetails(const base::Context& ctx,
                                                                 std::string_view id);
  // The entity's artwork in display order, the primary selection marked.
  base::Result<std::vector<core::Artwork>> ArtworkFor(const base::Context& ctx,
                                                      std::string_view entityId);
  // The distinct ids of entities that have artwork, ascending (writer pool).
  base::Result<std::vector<std::string>> ArtworkEntityIDs(const base::Context& ctx);
  // That file, when a playable link ties it to the entity and its library
  // is allowed.
  base::Result<core::File> FileForEntityFileInLibraries(
      const base::Context& ctx, std::string_view entityId, std::string_view fileId,
      const std::map<std::string, bool>* allowedLibraries);
  // The file that plays for the entity: through the primary member of its
  // track version set when it has one, else its best playable link.
  base::Result<core::File> FileForEntityInLibraries(
      const base::Context& ctx, std::string_view entityId,
      const std::map<std::string, bool>* allowedLibraries);

  // The detail view of the entity for one profile (favourite flag) with
  // every neighbour and relationship, and the version-aware file choice;
  // nullopt when no entity has the id. A decoding failure is returned as
  // the error.
  base::Result<std::optional<graph::EntityDetail>> EntityDetail(const base::Context& ctx,
                                                                std::string_view entityId,
                                                                std::string_view profileId);
  // The same detail with its neighbour lists shaped as neighbours asks
  // (folded into version primaries, cut at a bound), and the relationships
  // then kept only towards the entity itself and the neighbours kept. Each
  // list is read in its answer order and only as far as the bound needs,
  // all on one held connection of the read pool.
  base::Result<std::optional<BoundedEntityDetail>> EntityDetailWithin(
      const base::Context& ctx, std::string_view entityId, std::string_view profileId,
      const DetailNeighbours& neighbours);

  // Bounded path queries: 1..3 steps from at most 20 start entities, at most
  // limit (1..500, else 100 or 500) paths ordered by the last entity's sort
  // name. Invalid requests are refused with an error before any query.
  base::Result<std::vector<core::GraphPath>> Traverse(const base::Context& ctx,
                                                      const std::vector<std::string>& startIds,
                                                      const std::vector<core::GraphStep>& steps,
                                                      int64_t limit);

  // Substring search over canonical and sort names, grouped by type in type
  // order; at most perTypeLimit (1..100, else 20) results per group out of
  // at most 5000 rows read (writer pool).
  base::Result<std::vector<SearchGroup>> Search(const base::Context& ctx, std::string_view query,
                                                int64_t perTypeLimit);

  // --- an album's tracks, a file's tracks (album_tracks.cpp) ---

  // The album's tracks (tracksForAlbumTx) on the read pool.
  base::Result<std::vector<core::Entity>> TracksForAlbum(const base::Context& ctx,
                                                         std::string_view albumId);
  // The ids of the "music.track" entities linked to the file, each once,
  // ordered by the link's role (NULL as ""; a track linked in several roles
  // by the first), then the track's sort name and id; empty when there is
  // none. Writer pool.
  base::Result<std::vector<std::string>> TrackEntityIDsForFile(const base::Context& ctx,
                                                               std::string_view fileId);

  // --- answer-time figures of entity records (feature_reads.cpp) ---

  // The locally analysed audio features of the entities (ids trimmed,
  // blanks and repeats dropped), in one statement: for each entity that has
  // one, feature key (kAudioFeatureKeys) to the typed value of the first
  // usable "local.audio" observation, rows of source "local.audio" before
  // "embedded_tag" before the rest; the ids are bound as one JSON array. No
  // ids: an empty map without a query.
  base::Result<std::map<std::string, base::JsonObject>> AudioFeatureAttrs(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // AudioFeatureAttrs read on db (a caller's open transaction).
  static base::Result<std::map<std::string, base::JsonObject>> audioFeatureAttrsTx(
      const base::Context& ctx, base::sqlite::Executor& db,
      const std::vector<std::string>& entityIds);
  // The probed length in seconds of the entities (ids trimmed, blanks and
  // repeats dropped): for each entity with a linked file that has a stream
  // of known length, the longest such stream of source "ffprobe" (a
  // probe's measure), else the longest of any other source (a header's or
  // the tag reader's length), in one statement. No ids: an
  // empty map without a query.
  base::Result<std::map<std::string, double>> ProbedDurationsSec(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // The given ids that have at least one artwork row, 500 ids per
  // statement; a failing statement fails the call.
  base::Result<std::set<std::string>> EntityIDsWithArtwork(
      const base::Context& ctx, const std::vector<std::string>& entityIds);

  // --- library-wide home rails, listening statistics, recommendations
  // (home_rails.cpp) ---
  // Every one reads the play events of all profiles together and knows
  // nothing of access rights. Counted events are those of type "start",
  // "play", "complete" or "repeat"; a playable track is a "music.track"
  // linked to a file that is neither "missing" nor "error". A limit
  // outside its range takes the default. A type prefix is empty (every
  // type) or a mode of 1 to 32 bytes of [a-z0-9_-], with or without its
  // dot, matched as a text prefix of the type; any other prefix answers
  // no item.

  // The albums (or the entities themselves when no album holds them;
  // tracks never) of the newest counted events, newest first, with the
  // time of their newest event and the number of their counted events
  // (kept on the entities as attrs.playCount); limit 1..200, else 18. The
  // events are walked newest first and the walk stops at the limit; after
  // 50,000 events the grouped query answers instead.
  base::Result<std::vector<PlayedRailItem>> RecentlyPlayed(const base::Context& ctx,
                                                           std::string_view typePrefix,
                                                           int64_t limit);
  // The same rail items by their number of counted events within the last
  // days (1 or more, else 30), then newest; limit 1..200, else 18.
  base::Result<std::vector<PlayedRailItem>> MostPlayed(const base::Context& ctx,
                                                       std::string_view typePrefix, int64_t days,
                                                       int64_t limit);
  // Albums added on today's month and day (UTC) of an earlier year that
  // hold a playable track, oldest first, with their years ago; limit
  // 1..30, else 12.
  base::Result<std::vector<PlayedRailItem>> OnThisDayAdded(const base::Context& ctx, int64_t limit);
  // Distinct playable tracks in a random order, at most limit (none for a
  // limit below 1): any, never played (no event of any type), held by an
  // album of a year in [fromYear, toYear), held by an album carrying the
  // genre (trimmed, ASCII case ignored). Each draws uniformly from its
  // candidates without sorting the catalogue.
  base::Result<std::vector<core::Entity>> RandomPlayableTracks(const base::Context& ctx,
                                                               int64_t limit);
  base::Result<std::vector<core::Entity>> DeepCutTracks(const base::Context& ctx, int64_t limit);
  base::Result<std::vector<core::Entity>> TracksFromEra(const base::Context& ctx, int64_t fromYear,
                                                        int64_t toYear, int64_t limit);
  base::Result<std::vector<core::Entity>> TracksInGenre(const base::Context& ctx,
                                                        std::string_view genre, int64_t limit);
  // A random decade (1900 or later) holding at least three albums; 0 when
  // there is none.
  base::Result<int64_t> RandomLibraryDecade(const base::Context& ctx);
  // A random album genre value carried by at least five albums (grouped
  // trimmed and without ASCII case), trimmed; "" when there is none.
  base::Result<std::string> RandomTopGenre(const base::Context& ctx);
  // The playable tracks of albums (1..10, else 5) drawn at random, album
  // after album in disc, track number and sort name order, until limit
  // tracks are gathered.
  base::Result<std::vector<core::Entity>> RandomAlbumRun(const base::Context& ctx, int64_t albums,
                                                         int64_t limit);
  // The artists (various artists left out) credited on the entities of the
  // newest counted events, newest first, with the number of their credits
  // from played entities; limit 1..60, else 18. Walked like
  // RecentlyPlayed.
  base::Result<std::vector<PlayedRailItem>> RecentlyPlayedArtists(const base::Context& ctx,
                                                                  int64_t limit);
  // Listened seconds within the last days (1 or more, else 7) per artist,
  // album and genre, each by seconds descending; limit 1..30, else 8.
  base::Result<ListeningStatLists> ListeningStats(const base::Context& ctx, int64_t days,
                                                  int64_t limit);
  // Unplayed album artists by the genres they share with played ones
  // (summed over played artists), then id; limit 1..30, else 12.
  base::Result<std::vector<RecommendedArtist>> RecommendedArtists(const base::Context& ctx,
                                                                  int64_t limit);

 private:
  // The artists with at least one "music.composed" relationship.
  base::Result<std::vector<core::Entity>> musicComposersOrdered(const base::Context& ctx,
                                                                const LibraryScope& scope,
                                                                std::string_view orderKey,
                                                                int64_t limit, int64_t offset);

  Store& store_;
};

}  // namespace orvane::graph

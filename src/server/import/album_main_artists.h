// The album main-artist backfill: fills the main artists (attribute
// `mainArtists`) and the release date of music albums from the local
// MusicBrainz reference dataset, once per backfill version, without any
// network request. Three passes:
//   1. albums that carry a MusicBrainz release-group or release identity
//      take the main artists and the first release date of that group;
//   2. every album with live files is matched by artist credit, title, year
//      and track list; a match becomes a release-group identity claim of
//      source "local_dataset" and gives the first release date and, for
//      albums still without them, the main artists;
//   3. albums still without main artists whose credit names exactly one
//      dataset artist get that artist.
//
// The catalogue side is MusicMainArtistCatalog; StoreMusicMainArtistCatalog
// is the one the Server uses. The dataset side is MusicBrainzLookup
// (datasets.h).
//
// Thread safety: the functions keep no state; they run on the caller's task
// (the idle music reconciliation, one at a time). Each catalogue write takes
// the catalogue's writer lock for its own bounded tasks, so the passes are
// not atomic as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "graph/music/main_artist_catalog.h"
#include "musicmeta/main_artist.h"
#include "server/kernel/services.h"
#include "server/maintenance/datasets.h"

namespace orvane::graph {
class Store;
class MetadataWriteBatcher;
}  // namespace orvane::graph

namespace orvane::server::import {

// The version a finished backfill records; raising it runs the backfill
// once more everywhere.
inline constexpr std::string_view kMusicMainArtistBackfillVersion = "main-artists-5";

// One main-artist credit of an album (musicmeta/main_artist.h).
using musicmeta::MusicMainArtist;

// The catalogue's records of the backfill (graph/music/main_artist_catalog.h):
// an album's agreed MusicBrainz identity, an active album with its tracks as
// matching input, an album's artist credit, and what recording local
// release-group identities did.
using graph::MusicAlbumArtistCredit;
using graph::MusicAlbumMainArtistCandidate;
using graph::MusicAlbumReleaseGroupClaim;
using graph::MusicAlbumTrackHint;
using LocalReleaseGroupIdentityWrite = graph::MusicLocalReleaseGroupIdentityWrite;

// The catalogue operations the backfill uses. Maps are processed in
// ascending key order. Errors are the catalogue's, unchanged.
class MusicMainArtistCatalog {
 public:
  virtual ~MusicMainArtistCatalog() = default;

  // The version marker: complete when it holds exactly that version.
  virtual base::Result<bool> MusicMainArtistBackfillComplete(const base::Context& ctx,
                                                             std::string_view version) = 0;
  virtual base::Error MarkMusicMainArtistBackfillComplete(const base::Context& ctx,
                                                          std::string_view version) = 0;
  // Every album whose releaseDate is blank, with its agreed identity.
  virtual base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingReleaseDates(
      const base::Context& ctx) = 0;
  // The active albums without usable main artists, with their agreed
  // identity.
  virtual base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingMainArtists(
      const base::Context& ctx) = 0;
  // Every active album with its tracks, in album ID order.
  virtual base::Result<std::vector<MusicAlbumMainArtistCandidate>> MusicAlbumIdentityCandidates(
      const base::Context& ctx) = 0;
  // The active albums with a non-blank credit and no usable main artists.
  virtual base::Result<std::vector<MusicAlbumArtistCredit>> MusicAlbumsMissingMainArtistCredits(
      const base::Context& ctx) = 0;
  // The albums updated.
  virtual base::Result<int64_t> SetMusicAlbumMainArtists(
      const base::Context& ctx,
      const std::map<std::string, std::vector<MusicMainArtist>>& mainArtists) = 0;
  // Only albums whose releaseDate is still blank change; the number changed.
  virtual base::Result<int64_t> SetMusicAlbumReleaseDates(
      const base::Context& ctx, const std::map<std::string, std::string>& dates) = 0;
  virtual base::Result<LocalReleaseGroupIdentityWrite> SetMusicAlbumLocalReleaseGroupIdentities(
      const base::Context& ctx, const std::map<std::string, std::string>& releaseGroups) = 0;
};

// The catalogue's implementation: the marker is the reports facet's, the
// album listings and setters are graph/music/main_artist_catalog.h's. The
// listings read one snapshot without the writer lock; the setters write in
// tasks of writes (graph::kMusicAlbumSetterTask albums at most; null: each
// task its own exclusive write transaction), so a setter is not one
// transaction: the tasks committed before a failure stay, and the failure is
// answered alone.
// Borrows store and writes, which must outlive it.
class StoreMusicMainArtistCatalog final : public MusicMainArtistCatalog {
 public:
  StoreMusicMainArtistCatalog(graph::Store& store, graph::MetadataWriteBatcher* writes)
      : store_(store), writes_(writes) {}

  base::Result<bool> MusicMainArtistBackfillComplete(const base::Context& ctx,
                                                     std::string_view version) override;
  base::Error MarkMusicMainArtistBackfillComplete(const base::Context& ctx,
                                                  std::string_view version) override;
  base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingReleaseDates(
      const base::Context& ctx) override;
  base::Result<std::vector<MusicAlbumReleaseGroupClaim>> MusicAlbumsMissingMainArtists(
      const base::Context& ctx) override;
  base::Result<std::vector<MusicAlbumMainArtistCandidate>> MusicAlbumIdentityCandidates(
      const base::Context& ctx) override;
  base::Result<std::vector<MusicAlbumArtistCredit>> MusicAlbumsMissingMainArtistCredits(
      const base::Context& ctx) override;
  base::Result<int64_t> SetMusicAlbumMainArtists(
      const base::Context& ctx,
      const std::map<std::string, std::vector<MusicMainArtist>>& mainArtists) override;
  base::Result<int64_t> SetMusicAlbumReleaseDates(
      const base::Context& ctx, const std::map<std::string, std::string>& dates) override;
  base::Result<LocalReleaseGroupIdentityWrite> SetMusicAlbumLocalReleaseGroupIdentities(
      const base::Context& ctx, const std::map<std::string, std::string>& releaseGroups) override;

 private:
  graph::MusicRepairEnv env() const;

  graph::Store& store_;
  graph::MetadataWriteBatcher* writes_;
};

// The counts of one backfill run, in report order.
struct MusicMainArtistBackfillReport {
  int64_t releaseDatesWritten = 0;           // passes 1 and 2 together
  int64_t albumsMissingMainArtists = 0;      // pass 1 input
  int64_t exactMainArtistsFound = 0;         // pass 1 albums given main artists
  int64_t candidatesMissingMainArtists = 0;  // pass 2 candidates without them
  int64_t matchedMainArtists = 0;            // pass 2 albums given them (no conflicts)
  int64_t albumsMissingCredits = 0;          // pass 3 input
  int64_t singleArtistMainArtists = 0;       // pass 3 albums given one
  int64_t candidates = 0;                    // pass 2 candidates examined
  int64_t releaseGroupsMatched = 0;          // pass 2 matches with an identifier
  int64_t identitiesWritten = 0;             // claims written or renewed
  int64_t identityConflicts = 0;             // pass 2 albums refused
  int64_t mainArtistsWritten = 0;            // albums written, all passes

  friend bool operator==(const MusicMainArtistBackfillReport&,
                         const MusicMainArtistBackfillReport&) = default;
};

// A run's report with the error that ended it, if any (the report then
// holds what was done until the failure).
struct [[nodiscard]] MusicMainArtistBackfillRun {
  MusicMainArtistBackfillReport report{};
  base::Error err{};
};

// The version-guarded entry's answer: the albums whose main artists were
// written, with the error that ended the run, if any.
struct [[nodiscard]] MusicMainArtistBackfillOutcome {
  int64_t mainArtistsWritten = 0;
  base::Error err{};
};

// The backfill once per kMusicMainArtistBackfillVersion. Without a
// catalogue, without a dataset that is a MusicBrainzLookup, or while it is
// not Ready: 0 and no error, and nothing is marked. A marker read error
// comes back with 0; a failed run comes back with its count so far and
// leaves the marker unwritten, so the next call runs it again; a finished
// run writes the marker. Both pointers are borrowed and may be null.
MusicMainArtistBackfillOutcome backfillMusicAlbumMainArtistsOnce(const base::Context& ctx,
                                                                 MusicMainArtistCatalog* catalog,
                                                                 DatasetStore* musicBrainz);

// One full run of the three passes, without the version guard. Without a
// catalogue or a ready dataset: an empty report and no error. The first
// catalogue error ends the run; so does the end of ctx (with its error), so
// that a cancelled run never counts as finished. Dataset lookups that fail
// count as not found.
MusicMainArtistBackfillRun BackfillMusicAlbumMainArtists(const base::Context& ctx,
                                                         MusicMainArtistCatalog* catalog,
                                                         maintenance::MusicBrainzLookup* dataset);

// The release group of the album's cleaned release-group identifier when the
// dataset has it, else the group of its cleaned release identifier, else
// nothing.
std::optional<maintenance::MusicBrainzReleaseGroup> exactMusicBrainzReleaseGroup(
    const base::Context& ctx, maintenance::MusicBrainzLookup& dataset,
    const MusicAlbumReleaseGroupClaim& claim);

// The credits with a non-blank name, in order, as main artists: name,
// credited name and join phrase copied, the trimmed MBID kept only when the
// dataset knows that artist and confirms that the credited name (else the
// name) is its name.
std::vector<MusicMainArtist> graphMainArtists(
    const base::Context& ctx, maintenance::MusicBrainzLookup& dataset,
    const std::vector<maintenance::MusicBrainzArtistCredit>& credits);

// True for a credit that is blank after trimming, or that is "Unknown
// Artist" or "Various Artists" in any case.
bool unusableMainArtistCredit(std::string_view credit);

// id without white space and NUL characters at either end.
std::string cleanMusicIdentityID(std::string_view id);

}  // namespace orvane::server::import

// The lookups of the offline reference datasets that the Server's repairs
// and backfills use. A dataset the Server holds (Server::IMDb,
// Server::MusicBrainzDS) offers them when it is one of these; a dataset
// without them counts as no dataset. IMDbDataset implements the IMDb ones
// over the index store, MusicBrainzDataset the MusicBrainz ones over its
// index store; tests give fakes. DiscogsDataset holds the Discogs index for
// its status and for the readers that match music against it.
//
// Thread safety: every call may come from any thread; implementations take
// their own read locks. A failed lookup counts as not found: the calls never
// report errors, except the IMDb episode resolution, whose caller must tell
// a failure from "no answer".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "discogsds/store.h"
#include "dumpingest/refstore.h"
#include "enrich/provider.h"
#include "imdbds/store.h"
#include "mbds/store.h"
#include "server/kernel/services.h"

namespace orvane::server::maintenance {

// --- MusicBrainz ---

// One credited artist of a release group, in credit order.
struct MusicBrainzArtistCredit {
  std::string mbid;
  std::string name;
  std::string creditedName;
  std::string joinPhrase;
};

// The release chosen to stand for a release group: one with a country
// first, then the earliest year, the most tracks, the smallest id.
struct MusicBrainzRelease {
  std::string mbid;
  std::string country;
  std::string label;
  std::string catNo;
  int64_t trackCount = 0;
  int64_t year = 0;
};

struct MusicBrainzReleaseGroup {
  std::string mbid;
  std::string title;
  std::string artist;  // the credit as one text
  std::vector<MusicBrainzArtistCredit> artistCredits;
  int64_t firstYear = 0;
  std::string firstReleaseDate;
  std::string primaryType;
  std::vector<std::string> genres;
  // The release the group was found through (MatchReleaseGroupWithTracks,
  // ReleaseGroupByReleaseMBID) or, from ArtistReleaseGroups, the chosen
  // release of a group that has releases; never from ReleaseGroupByMBID.
  std::optional<MusicBrainzRelease> release;
};

// One track of an album, as the matcher is given it.
struct MusicBrainzTrackHint {
  int64_t disc = 0;
  int64_t pos = 0;
  std::string title;
};

struct MusicBrainzArtist {
  std::string mbid;
  std::string name;
};

// What the dataset says of a name and an artist identifier: known is true
// when the dataset has an artist with that identifier; matches when the
// name is that artist's (normalised) name or one of its aliases.
struct ArtistNameMatch {
  bool matches = false;
  std::string datasetName;
  bool known = false;
};

class MusicBrainzLookup : public DatasetStore {
 public:
  // True while the index is open and usable.
  virtual bool Ready() = 0;
  // The release group of that identifier (trimmed).
  virtual std::optional<MusicBrainzReleaseGroup> ReleaseGroupByMBID(const base::Context& ctx,
                                                                    std::string_view mbid) = 0;
  // The group of the release with that identifier.
  virtual std::optional<MusicBrainzReleaseGroup> ReleaseGroupByReleaseMBID(
      const base::Context& ctx, std::string_view releaseMbid) = 0;
  // The release group an album matches by its artist credit, title, year
  // and track list; nothing for an empty title.
  virtual std::optional<MusicBrainzReleaseGroup> MatchReleaseGroupWithTracks(
      const base::Context& ctx, std::string_view artistCredit, std::string_view title, int64_t year,
      int64_t trackCount, const std::vector<MusicBrainzTrackHint>& tracks) = 0;
  // The artist of that (normalised) name.
  virtual std::optional<MusicBrainzArtist> ArtistByName(const base::Context& ctx,
                                                        std::string_view name) = 0;
  // How many artists share the (normalised) name, counted up to limit (a
  // limit of 0 or less counts as 2); 0 for an empty name.
  virtual int64_t ArtistCandidateCount(const base::Context& ctx, std::string_view name,
                                       int64_t limit) = 0;
  virtual ArtistNameMatch ArtistNameMatchesMBID(const base::Context& ctx, std::string_view name,
                                                std::string_view mbid) = 0;
  // The release groups of the artist of that (normalised) name, newest
  // first year first, then by title and id, at most 1000, each with its
  // chosen release; empty for an empty name or a failed lookup.
  virtual std::vector<MusicBrainzReleaseGroup> ArtistReleaseGroups(const base::Context& ctx,
                                                                   std::string_view name) = 0;
};

// --- IMDb ---

// What the IMDb dataset provider is asked about one TV episode.
struct IMDbEpisodeInput {
  std::string modeId = "tv";
  std::string entityType = "tv.episode";
  std::string title;
  int64_t season = 0;
  int64_t episode = 0;
  // The episode's current identifier and its show's, provider "imdb".
  std::vector<core::ExternalID> externalIDs;
};

// The provider's answer: the resolved identifiers (provider "imdb" with
// the title's page URL), or a review reason ("ambiguous_episode_title",
// "episode_number_title_conflict", "conflicting_episode_ids", ...).
struct IMDbEpisodeResult {
  std::vector<core::ExternalID> externalIDs;
  std::string needsReview;
};

class IMDbLookup : public DatasetStore {
 public:
  // True while the index is open and usable.
  virtual bool Ready() = 0;
  // The provider "imdbdatasets" on one episode: nullopt when it has no
  // answer, an error when the lookup failed.
  virtual base::Result<std::optional<IMDbEpisodeResult>> Enrich(const base::Context& ctx,
                                                                const IMDbEpisodeInput& in) = 0;
  // The title's principal credits in billing order, at most limit, as the
  // provider gives them (cast as role "actor" with the characters joined
  // by " / ", source "imdb-datasets"; producers left out). Empty when the
  // title is unknown or the lookup failed.
  virtual std::vector<enrich::Credit> Credits(const base::Context& ctx, std::string_view tconst,
                                              int64_t limit) = 0;
};

// The IMDb dataset as the Server holds it: the index store, shared with the
// enrichment registry's provider, behind the lookups above.
class IMDbDataset final : public IMDbLookup {
 public:
  // store must not be null.
  explicit IMDbDataset(std::shared_ptr<imdbds::Store> store);

  bool Ready() override;
  dumpingest::Status Status() override;
  base::Result<std::optional<IMDbEpisodeResult>> Enrich(const base::Context& ctx,
                                                        const IMDbEpisodeInput& in) override;
  std::vector<enrich::Credit> Credits(const base::Context& ctx, std::string_view tconst,
                                      int64_t limit) override;

  // The store, for the enrichment registry.
  const std::shared_ptr<imdbds::Store>& store() const { return store_; }

 private:
  std::shared_ptr<imdbds::Store> store_;
  std::shared_ptr<const enrich::Provider> provider_;
};

// Opens the IMDb index at path (which may be missing: the dataset then
// reports "missing" and answers nothing); never fails.
std::unique_ptr<IMDbDataset> OpenIMDbDataset(std::string path);

// --- Discogs ---

// The Discogs dataset as the Server holds it: the index store, opened at
// start and never refreshed by the Server (`orvaned datasets prepare
// discogs` builds it).
class DiscogsDataset final : public DatasetStore {
 public:
  // store must not be null.
  explicit DiscogsDataset(std::shared_ptr<discogsds::Store> store);

  dumpingest::Status Status() override;

  // The store, for the readers that match albums and artists against it.
  const std::shared_ptr<discogsds::Store>& store() const { return store_; }

 private:
  std::shared_ptr<discogsds::Store> store_;
};

// Opens the Discogs index at indexPath over the dump folder dumpDir (either
// may be missing: the dataset then reports "missing" and answers nothing);
// never fails.
std::unique_ptr<DiscogsDataset> OpenDiscogsDataset(std::string indexPath, std::string dumpDir);

// --- MusicBrainz index ---

// The MusicBrainz dataset as the Server holds it: the index store, opened
// at start and never refreshed by the Server (`orvaned datasets prepare
// musicbrainz` builds it), behind the lookups above. Each lookup is the
// store's own, its records copied field by field; track hints reach the
// store without lengths.
class MusicBrainzDataset final : public MusicBrainzLookup {
 public:
  // store must not be null.
  explicit MusicBrainzDataset(std::shared_ptr<mbds::Store> store);

  dumpingest::Status Status() override;
  bool Ready() override;
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByMBID(const base::Context& ctx,
                                                            std::string_view mbid) override;
  std::optional<MusicBrainzReleaseGroup> ReleaseGroupByReleaseMBID(
      const base::Context& ctx, std::string_view releaseMbid) override;
  std::optional<MusicBrainzReleaseGroup> MatchReleaseGroupWithTracks(
      const base::Context& ctx, std::string_view artistCredit, std::string_view title, int64_t year,
      int64_t trackCount, const std::vector<MusicBrainzTrackHint>& tracks) override;
  std::optional<MusicBrainzArtist> ArtistByName(const base::Context& ctx,
                                                std::string_view name) override;
  int64_t ArtistCandidateCount(const base::Context& ctx, std::string_view name,
                               int64_t limit) override;
  ArtistNameMatch ArtistNameMatchesMBID(const base::Context& ctx, std::string_view name,
                                        std::string_view mbid) override;
  std::vector<MusicBrainzReleaseGroup> ArtistReleaseGroups(const base::Context& ctx,
                                                           std::string_view name) override;

  const std::shared_ptr<mbds::Store>& store() const { return store_; }

 private:
  std::shared_ptr<mbds::Store> store_;
};

// Opens the MusicBrainz index at indexPath over the dump folder dumpDir
// (either may be missing: the dataset then reports "missing" and answers
// nothing); never fails.
std::unique_ptr<MusicBrainzDataset> OpenMusicBrainzDataset(std::string indexPath,
                                                           std::string dumpDir);

}  // namespace orvane::server::maintenance

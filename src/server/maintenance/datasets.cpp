// The reference datasets the Server holds: the IMDb index store behind the
// lookups of the repairs and backfills, answering through the
// "imdbdatasets" provider, the MusicBrainz index store behind the music
// lookups, and the Discogs index store.
#include "server/maintenance/datasets.h"

#include <utility>

#include "enrich/imdb_datasets.h"

namespace orvane::server::maintenance {

namespace {

// The provider's input for one episode: its numbers and title as
// attributes, its identifiers as given.
enrich::Input providerInput(const IMDbEpisodeInput& in) {
  // Only the mode, the entity type and the first identifier's entityId reach the named fields; the
  // title and the numbers travel in attrs under the keys set below. The input is const, so strings
  // and identifiers are copied and the caller's value stays usable after the lookup.
  enrich::Input out{.modeId = in.modeId, .entityType = in.entityType};
  // With several identifiers the first one decides the entityId. With none the field keeps its
  // default, and the lookup has just the attributes to go by.
  if (!in.externalIDs.empty()) out.entityId = in.externalIDs.front().entityId;
  out.attrs["title"] = in.title;
  out.attrs["season"] = in.season;
  out.attrs["episode"] = in.episode;
  out.externalIds = in.externalIDs;
  return out;
}

// The adapter takes the store's values apart: every lookup hands it a
// fresh value that nothing else holds.
MusicBrainzRelease releaseOf(mbds::Release&& r) {
  return MusicBrainzRelease{.mbid = std::move(r.MBID),
                            .country = std::move(r.Country),
                            .label = std::move(r.Label),
                            .catNo = std::move(r.CatNo),
                            .trackCount = r.TrackCount,
                            .year = r.Year};
}

// Empties g: strings, genres and credits are moved out, so a caller must not read g afterwards.
// The credits keep their order, which matters because each joinPhrase belongs between its own name
// and the next one.
MusicBrainzReleaseGroup releaseGroupOf(mbds::ReleaseGroup&& g) {
  MusicBrainzReleaseGroup out{.mbid = std::move(g.MBID),
                              .title = std::move(g.Title),
                              .artist = std::move(g.Artist),
                              .firstYear = g.FirstYear,
                              .firstReleaseDate = std::move(g.FirstReleaseDate),
                              .primaryType = std::move(g.PrimaryType),
                              .genres = std::move(g.Genres)};
  out.artistCredits.reserve(g.ArtistCredits.size());
  for (mbds::ArtistCredit& c : g.ArtistCredits) {
    out.artistCredits.push_back(MusicBrainzArtistCredit{.mbid = std::move(c.MBID),
                                                        .name = std::move(c.Name),
                                                        .creditedName = std::move(c.CreditedName),
                                                        .joinPhrase = std::move(c.JoinPhrase)});
  }
  // A group that came without a release leaves out.release as it was initialised, so a caller has
  // to test it before use.
  if (g.Release) out.release = releaseOf(std::move(*g.Release));
  return out;
}

// Carries a lookup's "not found" through unchanged, so the single-result lookups below need no
// test of their own. The inner call receives a plain ReleaseGroup rvalue, which matches the
// overload above exactly; it therefore does not recurse into this one.
std::optional<MusicBrainzReleaseGroup> releaseGroupOf(std::optional<mbds::ReleaseGroup>&& g) {
  if (!g) return std::nullopt;
  return releaseGroupOf(std::move(*g));
}

}  // namespace

// The provider is built from the member store_, since the parameter store is null once it has been
// moved from. Members are initialised in declaration order, so store_ must stay declared before
// provider_. Provider and dataset work on the same store, which must not be null: the methods
// below dereference it without a test.
IMDbDataset::IMDbDataset(std::shared_ptr<imdbds::Store> store)
    : store_(std::move(store)), provider_(enrich::NewIMDbDatasetsProvider(store_)) {}

bool IMDbDataset::Ready() { return store_->Ready(); }

dumpingest::Status IMDbDataset::Status() { return store_->Status(); }

// Tells three outcomes apart: an error when the provider failed, an empty optional when it ran but
// found nothing, and a value when there is a match. Callers must test the Result first and then
// the optional.
base::Result<std::optional<IMDbEpisodeResult>> IMDbDataset::Enrich(const base::Context& ctx,
                                                                   const IMDbEpisodeInput& in) {
  auto outcome = provider_->Enrich(ctx, providerInput(in));
  if (!outcome) return outcome.error();
  // Both tests are needed: found alone does not prove that a result is present, and the next line
  // dereferences it.
  if (!outcome->found || !outcome->result) return std::optional<IMDbEpisodeResult>();
  // A reference into the local outcome, so the identifiers can be moved out instead of copied.
  enrich::Result& r = *outcome->result;
  return std::optional<IMDbEpisodeResult>(
      IMDbEpisodeResult{.externalIDs = std::move(r.externalIds), .needsReview = r.needsReview});
}

// Bypasses the provider and asks the store directly; only the conversion to people comes from the
// enrich code.
std::vector<enrich::Credit> IMDbDataset::Credits(const base::Context& ctx, std::string_view tconst,
                                                 int64_t limit) {
  return enrich::IMDbCreditsToPeople(store_->Credits(ctx, tconst, limit));
}

// Opens the store and wraps it without asking whether it is ready; callers learn that from Ready()
// or Status().
std::unique_ptr<IMDbDataset> OpenIMDbDataset(std::string path) {
  return std::make_unique<IMDbDataset>(imdbds::Store::Open(std::move(path)));
}

DiscogsDataset::DiscogsDataset(std::shared_ptr<discogsds::Store> store)
    : store_(std::move(store)) {}

dumpingest::Status DiscogsDataset::Status() { return store_->Status(); }

std::unique_ptr<DiscogsDataset> OpenDiscogsDataset(std::string indexPath, std::string dumpDir) {
  return std::make_unique<DiscogsDataset>(
      discogsds::Store::Open(std::move(indexPath), std::move(dumpDir)));
}

MusicBrainzDataset::MusicBrainzDataset(std::shared_ptr<mbds::Store> store)
    : store_(std::move(store)) {}

dumpingest::Status MusicBrainzDataset::Status() { return store_->Status(); }

bool MusicBrainzDataset::Ready() { return store_->Ready(); }

std::optional<MusicBrainzReleaseGroup> MusicBrainzDataset::ReleaseGroupByMBID(
    const base::Context& ctx, std::string_view mbid) {
  return releaseGroupOf(store_->ReleaseGroupByMBID(ctx, mbid));
}

std::optional<MusicBrainzReleaseGroup> MusicBrainzDataset::ReleaseGroupByReleaseMBID(
    const base::Context& ctx, std::string_view releaseMbid) {
  return releaseGroupOf(store_->ReleaseGroupByReleaseMBID(ctx, releaseMbid));
}

// Translates the track hints one for one, in the order given, and leaves the matching itself to
// the store.
std::optional<MusicBrainzReleaseGroup> MusicBrainzDataset::MatchReleaseGroupWithTracks(
    const base::Context& ctx, std::string_view artistCredit, std::string_view title, int64_t year,
    int64_t trackCount, const std::vector<MusicBrainzTrackHint>& tracks) {
  std::vector<mbds::TrackHint> hints;
  hints.reserve(tracks.size());
  for (const MusicBrainzTrackHint& t : tracks) {
    // No track length is passed on: a track on disc 1 at position 3 becomes {1, 3, title, 0}, so
    // each hint carries a LengthMs of 0.
    hints.push_back(mbds::TrackHint{.Disc = t.disc, .Pos = t.pos, .Title = t.title, .LengthMs = 0});
  }
  return releaseGroupOf(
      store_->MatchReleaseGroupWithTracks(ctx, artistCredit, title, year, trackCount, hints));
}

std::optional<MusicBrainzArtist> MusicBrainzDataset::ArtistByName(const base::Context& ctx,
                                                                  std::string_view name) {
  std::optional<mbds::Artist> a = store_->ArtistByName(ctx, name);
  if (!a) return std::nullopt;
  return MusicBrainzArtist{.mbid = a->MBID, .name = a->Name};
}

int64_t MusicBrainzDataset::ArtistCandidateCount(const base::Context& ctx, std::string_view name,
                                                 int64_t limit) {
  return store_->ArtistCandidateCount(ctx, name, limit);
}

ArtistNameMatch MusicBrainzDataset::ArtistNameMatchesMBID(const base::Context& ctx,
                                                          std::string_view name,
                                                          std::string_view mbid) {
  const mbds::ArtistNameMatch m = store_->ArtistNameMatchesMBID(ctx, name, mbid);
  // matches and known stay separate answers, so a caller can tell a name that does not fit the
  // artist from an MBID the store does not have.
  return ArtistNameMatch{.matches = m.belongs, .datasetName = m.storedName, .known = m.exists};
}

std::vector<MusicBrainzReleaseGroup> MusicBrainzDataset::ArtistReleaseGroups(
    const base::Context& ctx, std::string_view name) {
  // Not const, so that the loop can move each group out. The result has the store's order and
  // length, and is empty when the store returns no groups.
  std::vector<mbds::ReleaseGroup> groups = store_->ArtistReleaseGroups(ctx, name);
  std::vector<MusicBrainzReleaseGroup> out;
  out.reserve(groups.size());
  for (mbds::ReleaseGroup& g : groups) out.push_back(releaseGroupOf(std::move(g)));
  return out;
}

std::unique_ptr<MusicBrainzDataset> OpenMusicBrainzDataset(std::string indexPath,
                                                           std::string dumpDir) {
  return std::make_unique<MusicBrainzDataset>(
      mbds::Store::Open(std::move(indexPath), std::move(dumpDir)));
}

}  // namespace orvane::server::maintenance

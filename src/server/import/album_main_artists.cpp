/*
 * Fills in missing main artists, release dates and release-group identities of music albums from a
 * MusicBrainz dataset. The catalogue class passes reads and writes on to the graph store, while
 * the backfill works against the catalogue and lookup interfaces. It goes from strong evidence to
 * weak: first the identities an album already carries, then a match by credit, title, year and
 * tracks, and last a credit that names a single artist. Each pass collects its findings in maps
 * keyed by album id and writes them after its loop. The once-only entry point wraps this in a
 * version marker that is set only after a run without error.
 */
#include "server/import/album_main_artists.h"

#include <utility>

#include "base/text.h"
#include "graph/reports/reports.h"
#include "graph/store.h"

namespace orvane::server::import {

using maintenance::ArtistNameMatch;
using maintenance::MusicBrainzArtistCredit;
using maintenance::MusicBrainzLookup;
using maintenance::MusicBrainzReleaseGroup;
using maintenance::MusicBrainzTrackHint;

namespace {

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The run so far with the error that ends it.
MusicMainArtistBackfillRun ended(const MusicMainArtistBackfillReport& report, base::Error err) {
  // Copies the counts reached so far, so a caller still learns what was written before the
  // failure.
  return {report, std::move(err)};
}

}  // namespace

// --- the catalogue ---

base::Result<bool> StoreMusicMainArtistCatalog::MusicMainArtistBackfillComplete(
    const base::Context& ctx, std::string_view version) {
  return store_.reports().MusicMainArtistBackfillComplete(ctx, version);
}

base::Error StoreMusicMainArtistCatalog::MarkMusicMainArtistBackfillComplete(
    const base::Context& ctx, std::string_view version) {
  return store_.reports().MarkMusicMainArtistBackfillComplete(ctx, version);
}

graph::MusicRepairEnv StoreMusicMainArtistCatalog::env() const {
  return graph::MusicRepairEnv{.store = store_, .writes = writes_};
}

base::Result<std::vector<MusicAlbumReleaseGroupClaim>>
StoreMusicMainArtistCatalog::MusicAlbumsMissingReleaseDates(const base::Context& ctx) {
  return graph::musicAlbumsMissingReleaseDates(ctx, store_);
}

base::Result<std::vector<MusicAlbumReleaseGroupClaim>>
StoreMusicMainArtistCatalog::MusicAlbumsMissingMainArtists(const base::Context& ctx) {
  return graph::musicAlbumsMissingMainArtists(ctx, store_);
}

base::Result<std::vector<MusicAlbumMainArtistCandidate>>
StoreMusicMainArtistCatalog::MusicAlbumIdentityCandidates(const base::Context& ctx) {
  return graph::musicAlbumIdentityCandidates(ctx, store_);
}

base::Result<std::vector<MusicAlbumArtistCredit>>
StoreMusicMainArtistCatalog::MusicAlbumsMissingMainArtistCredits(const base::Context& ctx) {
  return graph::musicAlbumsMissingMainArtistCredits(ctx, store_);
}

base::Result<int64_t> StoreMusicMainArtistCatalog::SetMusicAlbumMainArtists(
    const base::Context& ctx,
    const std::map<std::string, std::vector<MusicMainArtist>>& mainArtists) {
  graph::EntityChunkWriteRun run = graph::setMusicAlbumMainArtists(ctx, env(), mainArtists);
  // The result holds either an error or a count. When a run fails, the number of rows it had
  // changed is not passed on.
  if (run.err) return run.err;
  return run.changed;
}

base::Result<int64_t> StoreMusicMainArtistCatalog::SetMusicAlbumReleaseDates(
    const base::Context& ctx, const std::map<std::string, std::string>& dates) {
  graph::EntityChunkWriteRun run = graph::setMusicAlbumReleaseDates(ctx, env(), dates);
  if (run.err) return run.err;
  return run.changed;
}

base::Result<LocalReleaseGroupIdentityWrite>
StoreMusicMainArtistCatalog::SetMusicAlbumLocalReleaseGroupIdentities(
    const base::Context& ctx, const std::map<std::string, std::string>& releaseGroups) {
  graph::MusicLocalReleaseGroupIdentityRun run =
      graph::setMusicAlbumLocalReleaseGroupIdentities(ctx, env(), releaseGroups);
  if (run.err) return run.err;
  return std::move(run.result);
}

// --- helpers ---

std::string cleanMusicIdentityID(std::string_view id) {
  // Strips NUL characters as well as white space, but only at the ends. An id made of nothing else
  // comes out empty, which callers treat as having no id.
  return std::string(base::TrimFunc(id, [](char32_t cp) { return cp == 0 || base::IsSpace(cp); }));
}

// An empty credit or one of the two placeholder names identifies nobody, so matching on it could
// tie unrelated albums together. The comparison ignores case and covers the whole credit: "various
// artists" is refused, "Various Artists Trio" is not.
bool unusableMainArtistCredit(std::string_view credit) {
  const std::string_view c = base::TrimSpace(credit);
  return c.empty() || base::EqualFold(c, "Unknown Artist") || base::EqualFold(c, "Various Artists");
}

std::optional<MusicBrainzReleaseGroup> exactMusicBrainzReleaseGroup(
    const base::Context& ctx, MusicBrainzLookup& dataset,
    const MusicAlbumReleaseGroupClaim& claim) {
  // The release group's own id is tried first. The release id is the second way in, used when the
  // group id is empty or the dataset does not know it.
  const std::string group = cleanMusicIdentityID(claim.releaseGroupMbid);
  if (!group.empty()) {
    if (auto rg = dataset.ReleaseGroupByMBID(ctx, group)) return rg;
  }
  const std::string release = cleanMusicIdentityID(claim.releaseMbid);
  if (release.empty()) return std::nullopt;
  return dataset.ReleaseGroupByReleaseMBID(ctx, release);
}

std::vector<MusicMainArtist> graphMainArtists(const base::Context& ctx, MusicBrainzLookup& dataset,
                                              const std::vector<MusicBrainzArtistCredit>& credits) {
  // Keeps the order of the credits, since each join phrase belongs between its artist and the
  // next. The result can be shorter than the input, or empty.
  std::vector<MusicMainArtist> out;
  for (const auto& credit : credits) {
    // An artist without a name is dropped, even when it has an id or a credited name.
    if (isBlank(credit.name)) continue;
    MusicMainArtist artist{.mbid = std::string(base::TrimSpace(credit.mbid)),
                           .name = credit.name,
                           .creditedName = credit.creditedName,
                           .joinPhrase = credit.joinPhrase};
    // An id is kept only if the dataset confirms that it belongs to the credited name, or to the
    // plain name when no credited one is given.
    if (!artist.mbid.empty()) {
      std::string_view name = base::TrimSpace(credit.creditedName);
      if (name.empty()) name = base::TrimSpace(credit.name);
      const ArtistNameMatch m = dataset.ArtistNameMatchesMBID(ctx, name, artist.mbid);
      // An id the dataset does not know is treated like one that contradicts the name. Only the id
      // is cleared; the artist stays in the list by name.
      if (!m.known || !m.matches) artist.mbid.clear();
    }
    out.push_back(std::move(artist));
  }
  return out;
}

// --- the backfill ---

MusicMainArtistBackfillRun BackfillMusicAlbumMainArtists(const base::Context& ctx,
                                                         MusicMainArtistCatalog* catalog,
                                                         MusicBrainzLookup* dataset) {
  MusicMainArtistBackfillReport report;
  // Without a catalogue or a ready dataset there is nothing to do, which counts as an empty run
  // and not as an error.
  if (catalog == nullptr || dataset == nullptr || !dataset->Ready()) return {report, {}};
  // Writes noted main artists (none: no call) and counts them.
  auto writeMainArtists =
      [&](const std::map<std::string, std::vector<MusicMainArtist>>& artists) -> base::Error {
    if (artists.empty()) return {};
    auto written = catalog->SetMusicAlbumMainArtists(ctx, artists);
    if (!written) return written.error();
    // Adds up, because all three passes write through this helper.
    report.mainArtistsWritten += *written;
    return {};
  };

  // Pass 1: the exact release group of albums that carry an identity.
  std::map<std::string, std::string> exactDates;
  auto missingDates = catalog->MusicAlbumsMissingReleaseDates(ctx);
  if (!missingDates) return ended(report, missingDates.error());
  for (const auto& claim : *missingDates) {
    // Cancellation is checked before each album. The findings of the loop are still only in memory
    // at that point and are lost with it.
    if (ctx.Done()) return ended(report, ctx.Err());
    auto rg = exactMusicBrainzReleaseGroup(ctx, *dataset, claim);
    if (!rg) continue;
    const std::string_view date = base::TrimSpace(rg->firstReleaseDate);
    // An album whose group has no date gets no entry, so a blank never reaches the date write.
    if (!date.empty()) exactDates[claim.albumId] = std::string(date);
  }

  auto missingArtists = catalog->MusicAlbumsMissingMainArtists(ctx);
  if (!missingArtists) return ended(report, missingArtists.error());
  report.albumsMissingMainArtists = static_cast<int64_t>(missingArtists->size());
  std::map<std::string, std::vector<MusicMainArtist>> exactArtists;
  for (const auto& claim : *missingArtists) {
    if (ctx.Done()) return ended(report, ctx.Err());
    auto rg = exactMusicBrainzReleaseGroup(ctx, *dataset, claim);
    if (!rg || rg->artistCredits.empty()) continue;
    auto artists = graphMainArtists(ctx, *dataset, rg->artistCredits);
    // The list can be empty although there were credits, when all their names are blank; such an
    // album is left out and not counted as found.
    if (!artists.empty()) exactArtists[claim.albumId] = std::move(artists);
  }
  report.exactMainArtistsFound = static_cast<int64_t>(exactArtists.size());
  // Written before the candidates are read, so pass 2 starts from a catalogue that already has
  // these artists. The exact dates wait until the matched ones are known, and an error in between
  // leaves them unwritten.
  if (base::Error err = writeMainArtists(exactArtists)) return ended(report, err);

  // Pass 2: match every active album against the dataset.
  auto candidates = catalog->MusicAlbumIdentityCandidates(ctx);
  if (!candidates) return ended(report, candidates.error());
  std::map<std::string, std::string> matchedGroups;
  std::map<std::string, std::string> matchedDates;
  std::map<std::string, std::vector<MusicMainArtist>> matchedArtists;
  for (const auto& c : *candidates) {
    if (ctx.Done()) return ended(report, ctx.Err());
    // Counted before the checks below, so albums skipped for a placeholder credit or a blank title
    // are included.
    ++report.candidates;
    if (c.missingMainArtist) ++report.candidatesMissingMainArtists;
    if (unusableMainArtistCredit(c.artistCredit) || isBlank(c.title)) continue;
    std::vector<MusicBrainzTrackHint> hints;
    hints.reserve(c.tracks.size());
    for (const auto& t : c.tracks)
      hints.push_back({.disc = t.disc, .pos = t.pos, .title = t.title});
    auto rg = dataset->MatchReleaseGroupWithTracks(ctx, c.artistCredit, c.title, c.year,
                                                   static_cast<int64_t>(hints.size()), hints);
    if (!rg) continue;
    const std::string mbid = cleanMusicIdentityID(rg->mbid);
    // Identity and date are taken only from a group that has an id of its own. The artists below
    // do not depend on it.
    if (!mbid.empty()) {
      matchedGroups[c.albumId] = mbid;
      ++report.releaseGroupsMatched;
      const std::string_view date = base::TrimSpace(rg->firstReleaseDate);
      if (!date.empty()) matchedDates[c.albumId] = std::string(date);
    }
    // Albums not marked as missing a main artist keep what they have; for them the match supplies
    // only identity and date.
    if (c.missingMainArtist && !rg->artistCredits.empty()) {
      auto artists = graphMainArtists(ctx, *dataset, rg->artistCredits);
      if (!artists.empty()) matchedArtists[c.albumId] = std::move(artists);
    }
  }

  // Identities go first because this write decides which matches hold. Dates and artists of the
  // albums it refuses have to be removed before their own writes.
  if (!matchedGroups.empty()) {
    auto identities = catalog->SetMusicAlbumLocalReleaseGroupIdentities(ctx, matchedGroups);
    if (!identities) return ended(report, identities.error());
    report.identitiesWritten = identities->written;
    report.identityConflicts = identities->conflicts;
    // A refused match gives the album nothing.
    for (const auto& albumId : identities->conflictingAlbumIds) {
      matchedArtists.erase(albumId);
      // Only the matched date goes. A date found in pass 1 rests on the album's own identity and
      // stays in exactDates.
      matchedDates.erase(albumId);
    }
  }

  std::map<std::string, std::string> dates = std::move(exactDates);
  // A matched date replaces an exact one for the same album. With 1990 from pass 1 and 1991 from
  // an accepted match, 1991 is written; had the match been refused, its entry would be gone and
  // 1990 would be written.
  for (auto& [albumId, date] : matchedDates) dates[albumId] = std::move(date);
  if (!dates.empty()) {
    auto written = catalog->SetMusicAlbumReleaseDates(ctx, dates);
    if (!written) return ended(report, written.error());
    report.releaseDatesWritten = *written;
  }

  // Taken after the conflicts were removed. It counts albums to be written, while
  // mainArtistsWritten adds up what the catalogue reports.
  report.matchedMainArtists = static_cast<int64_t>(matchedArtists.size());
  if (base::Error err = writeMainArtists(matchedArtists)) return ended(report, err);

  // Pass 3: a credit that names exactly one dataset artist.
  auto credits = catalog->MusicAlbumsMissingMainArtistCredits(ctx);
  if (!credits) return ended(report, credits.error());
  report.albumsMissingCredits = static_cast<int64_t>(credits->size());
  std::map<std::string, std::vector<MusicMainArtist>> singleArtists;
  for (const auto& album : *credits) {
    if (ctx.Done()) return ended(report, ctx.Err());
    const std::string credit(base::TrimSpace(album.artistCredit));
    if (unusableMainArtistCredit(credit)) continue;
    // No candidate and several candidates are both skipped: a shared name cannot tell which artist
    // is meant.
    if (dataset->ArtistCandidateCount(ctx, credit, 2) != 1) continue;
    auto artist = dataset->ArtistByName(ctx, credit);
    if (!artist || isBlank(artist->mbid)) continue;
    const ArtistNameMatch m = dataset->ArtistNameMatchesMBID(ctx, credit, artist->mbid);
    // Stricter than graphMainArtists, which would keep the artist without an id. Here the name is
    // the only evidence, so an unconfirmed id drops the album from the pass.
    if (!m.known || !m.matches) continue;
    // The name comes from the dataset, while the credited name keeps the album's own trimmed
    // spelling.
    singleArtists[album.albumId] = {
        MusicMainArtist{.mbid = artist->mbid, .name = artist->name, .creditedName = credit}};
  }
  report.singleArtistMainArtists = static_cast<int64_t>(singleArtists.size());
  if (base::Error err = writeMainArtists(singleArtists)) return ended(report, err);
  return {report, {}};
}

MusicMainArtistBackfillOutcome backfillMusicAlbumMainArtistsOnce(const base::Context& ctx,
                                                                 MusicMainArtistCatalog* catalog,
                                                                 DatasetStore* musicBrainz) {
  // The cast gives null for a null store and for one that does not offer the lookup interface;
  // both end in the quiet return below.
  auto* dataset = dynamic_cast<MusicBrainzLookup*>(musicBrainz);
  // Returns without setting the marker, so a later call can still do the work once the dataset is
  // ready.
  if (catalog == nullptr || dataset == nullptr || !dataset->Ready()) return {};
  auto done = catalog->MusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion);
  if (!done) return {0, done.error()};
  // The marker belongs to one version string; changing that constant makes the catalogue be asked
  // about a new one.
  if (*done) return {};
  MusicMainArtistBackfillRun run = BackfillMusicAlbumMainArtists(ctx, catalog, dataset);
  const int64_t written = run.report.mainArtistsWritten;
  // A failed run is not marked complete, so the next call starts again from pass 1. The artists
  // already written are still reported.
  if (run.err) return {written, std::move(run.err)};
  // If setting the marker fails, its error is returned together with the count, although the
  // backfill itself succeeded.
  return {written,
          catalog->MarkMusicMainArtistBackfillComplete(ctx, kMusicMainArtistBackfillVersion)};
}

}  // namespace orvane::server::import

// The MusicBrainz provider: its requests, searches and entry points; see
// musicbrainz_provider.h.
#include "musicproviders/musicbrainz_provider.h"

#include <utility>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/tracklist.h"
#include "musicproviders/caa.h"
#include "musicproviders/musicbrainz_match.h"
#include "musicproviders/musicbrainz_results.h"
#include "wikimedia/access.h"

namespace orvane::musicproviders {

namespace {

// The inc lists name the parts the service adds to an answer. enrichTrack reads tags, genres and
// work relations, so a part dropped here leaves the matching fields of the record unfilled.
constexpr std::string_view kRecordingInc = "genres+tags+artist-credits+work-rels";
constexpr std::string_view kReleaseGroupInc = "genres+tags+artist-credits+url-rels";
constexpr std::string_view kArtistInc = "url-rels+artist-rels+tags+aliases";
// The recordings feed the tracklist and the labels feed applyMBRelease, both through the one
// listing request of releaseDetailForGroup.
constexpr std::string_view kReleaseInc = "labels+recordings+artist-credits";

std::string trimmedMBText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The first non-blank of the held values of kinds, in order.
std::string heldID(const enrich::Input& in, std::string_view kind) {
  // The specific kind wins over the general one: with both "musicbrainz.artist" and "musicbrainz"
  // held, an artist is looked up by the first.
  if (auto id = enrich::externalValue(in.externalIds, kind); !id.empty()) return id;
  return enrich::externalValue(in.externalIds, "musicbrainz");
}

// The track's duration in seconds: the fingerprint's, else the file's;
// 0 when neither is positive.
double durationOf(const enrich::Input& in) {
  // A key that is missing or holds a value of 0 or less falls through to the next, so a
  // fingerprint duration of 0 does not hide a good file duration.
  for (const char* key : {"chromaprint_duration_sec", "duration_sec"}) {
    auto it = in.attrs.find(key);
    if (it == in.attrs.end()) continue;
    double d = enrich::floatFromAny(it->value());
    if (d > 0) return d;
  }
  return 0;
}

// Carries the same code that enrichTrack stores in the "language" attribute, with a fixed
// confidence of 0.75. The field is spelled namespace_ because the plain word is a C++ keyword.
core::Observation languageObservation(const std::string& code) {
  core::Observation o;
  o.valueType = "text";
  o.namespace_ = "lyrics";
  o.key = "language";
  o.textValue = code;
  o.confidence = 0.75;
  o.source = std::string(kMusicBrainzSource);
  o.analyzerVersion = "musicbrainz/v1";
  return o;
}

// Both spellings of the link from a recording to its work are taken, in any letter case. Other
// relations are skipped by enrichTrack and give neither language nor vocal information.
bool isWorkRelation(std::string_view type) {
  return base::EqualFold(type, "performance") || base::EqualFold(type, "recording of");
}

}  // namespace

// Members are initialised in declaration order, p_ before client_, so the client can be moved out
// of p_ here. Swapping the two declarations in the header would read p_ before it exists.
MusicBrainzProvider::MusicBrainzProvider(enrich::mbProvider record)
    : p_(std::move(record)), client_(std::move(p_.httpClient)) {}

std::shared_ptr<const enrich::Provider> NewMusicBrainzProvider(
    const std::vector<enrich::MBOption>& options) {
  enrich::mbProvider p;
  p.httpClient = enrich::SecureHTTPClient(kMusicBrainzTimeout);
  p.mbBase = std::string(kMusicBrainzBase);
  p.caaBase = std::string(kCoverArtArchiveBase);
  p.userAgent = std::string(enrich::kUserAgent);
  // Options run after the defaults are set, so they can replace any of them, and a later option
  // overrides an earlier one.
  for (const auto& option : options) {
    if (option) option(p);
  }
  return std::make_shared<MusicBrainzProvider>(std::move(p));
}

bool MusicBrainzProvider::WantsInput(const enrich::Input& in) const {
  return in.entityType == "music.album" || in.entityType == "music.track" ||
         in.entityType == "music.artist";
}

std::string MusicBrainzProvider::effectiveUserAgent() const {
  auto ua = base::TrimSpace(p_.userAgent);
  return ua.empty() ? std::string(enrich::kUserAgent) : std::string(ua);
}

// The lock covers the check and the creation together, so two first requests at once cannot make
// two clients. The returned reference is used after the lock is released; that holds because
// client_ is not replaced once set and lives as long as the provider.
httpclient::Client& MusicBrainzProvider::client() const {
  std::lock_guard lock(clientMu_);
  // An option may have removed the client: the first request makes one,
  // and every later request shares it.
  if (!client_) client_ = enrich::SecureHTTPClient(kMusicBrainzTimeout);
  return *client_;
}

// Fetches one answer and decodes it into out; a set error means failure, so callers test it as a
// condition. The path is appended as given, and callers must pass identifiers through
// escapePathSegment first. As a private template defined in this source file, it can be used only
// from here.
template <typename T>
base::Error MusicBrainzProvider::getJSON(const base::Context& ctx, std::string_view path,
                                         const std::map<std::string, std::string>& query,
                                         T& out) const {
  // Trailing slashes go because each path starts with one: a base ending in "/ws/2/" plus
  // "/artist" gives "/ws/2/artist". The local name does not hide the namespace in base::FromJSON
  // below, since lookup before :: ignores variables.
  const std::string_view base = base::TrimTrailingSlashes(p_.mbBase);
  std::string url = std::string(base) + std::string(path);
  if (!query.empty()) url += "?" + enrich::formQuery(query);
  auto body = wikimedia::fetchWikiBody(ctx, &client(), url, effectiveUserAgent(), "musicbrainz",
                                       kMusicBrainzMaxBytes);
  if (!body) return body.error();
  return base::FromJSON(*body, out);
}

// --- searches ---

base::Result<std::string> MusicBrainzProvider::searchRecording(const base::Context& ctx,
                                                               const enrich::Input& in) const {
  std::string title = enrich::stringAttr(in.attrs, "title");
  if (title.empty()) title = trimmedMBText(in.title);
  // Zero-width characters go first and blanks second: a space behind a leading zero-width
  // character is at the edge only once that character is gone. A title made of nothing else thus
  // counts as blank below.
  title = trimmedMBText(enrich::stripZeroWidth(title));
  const std::string artist =
      trimmedMBText(enrich::stripZeroWidth(enrich::stringAttr(in.attrs, "artist")));
  if (title.empty() || artist.empty()) return std::string();
  const double duration = durationOf(in);

  std::vector<std::string> queries{recordingQuery(title, artist)};
  const std::string primary = enrich::primaryArtistName(artist);
  // The second query is worth a request only when the primary artist differs from the full text by
  // more than letter case.
  if (!primary.empty() && !base::EqualFold(primary, artist)) {
    queries.push_back(recordingQuery(title, primary));
  }
  const std::string wantedTitle = enrich::normalizeTitle(title);
  // Hits of both queries are judged against the full artist text, not the primary one. For "Band
  // Two feat. C" a hit credited to "Band Two" is contained in the wanted text, scores 15 and is
  // accepted.
  const std::string wantedArtist = enrich::normalizeTitle(artist);
  base::Error lastErr;
  for (const auto& q : queries) {
    mbRecordingSearchResponse answer;
    if (auto err =
            getJSON(ctx, "/recording",
                    {{"fmt", "json"}, {"query", q}, {"limit", std::string(kRecordingSearchLimit)}},
                    answer)) {
      // A failed query does not end the search, because the next one may still find the recording.
      lastErr = err;
      continue;
    }
    // Hits are taken in the order the service sent them, and the first acceptable one ends the
    // search without sending the remaining query. There is no ranking among acceptable hits,
    // unlike for release groups.
    for (const auto& hit : answer.recordings) {
      if (recordingHitAccepted(hit, wantedTitle, wantedArtist, duration))
        return trimmedMBText(hit.id);
    }
  }
  // Reached when no hit was accepted. If even one query failed, the error is returned, so an empty
  // identifier means that all queries were answered.
  if (lastErr) return lastErr;
  return std::string();
}

base::Result<std::optional<mbReleaseGroup>> MusicBrainzProvider::searchReleaseGroup(
    const base::Context& ctx, std::string_view title, std::string_view artist) const {
  // The queries run from strict to loose: the exact phrase, then the bare words, then the phrase
  // with the primary artist. The words query is left out when title or artist has no ASCII letter
  // or digit, and the last one when the primary artist is the same, so between one and three are
  // sent.
  std::vector<std::string> queries{releaseGroupPhraseQuery(title, artist)};
  if (auto words = releaseGroupWordsQuery(title, artist); !words.empty()) {
    queries.push_back(std::move(words));
  }
  const std::string primary = enrich::primaryArtistName(artist);
  if (!primary.empty() && !base::EqualFold(primary, artist)) {
    queries.push_back(releaseGroupPhraseQuery(title, primary));
  }
  base::Error lastErr;
  for (const auto& q : queries) {
    mbReleaseGroupSearchResponse answer;
    if (auto err = getJSON(
            ctx, "/release-group",
            {{"fmt", "json"}, {"query", q}, {"limit", std::string(kReleaseGroupSearchLimit)}},
            answer)) {
      lastErr = err;
      continue;
    }
    // The best pick can still be wrong, since a high service score may carry a group whose title
    // does not match. The confidence test rejects such a pick, and the next query gets its turn.
    auto pick = bestMBReleaseGroup(answer.releaseGroups, title, artist);
    if (pick && !base::TrimSpace(pick->id).empty() && releaseGroupConfident(title, artist, *pick)) {
      return pick;
    }
  }
  // As in searchRecording, a failure is reported over an empty find, so that a caller does not
  // take an outage for a missing album.
  if (lastErr) return lastErr;
  return std::optional<mbReleaseGroup>();
}

// --- entry points ---

base::Result<enrich::Outcome> MusicBrainzProvider::Enrich(const base::Context& ctx,
                                                          const enrich::Input& in) const {
  // The mode is checked before the context, so another mode gives nothing found even when the
  // context is done.
  if (in.modeId != "music") return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  if (in.entityType == "music.album") return enrichAlbum(ctx, in);
  if (in.entityType == "music.track") return enrichTrack(ctx, in);
  if (in.entityType == "music.artist") return enrichArtist(ctx, in);
  return enrich::NotFound();
}

base::Result<enrich::Outcome> MusicBrainzProvider::EnrichExact(const base::Context& ctx,
                                                               const enrich::Input& in) const {
  if (in.modeId != "music") return enrich::NotFound();
  if (in.entityType == "music.album") {
    auto id = heldID(in, "musicbrainz.release_group");
    if (id.empty()) return enrich::NotFound();
    return enrichAlbumByID(ctx, id);
  }
  if (in.entityType == "music.track") {
    // enrichTrack reads the identifier with the same function, so once this check passes its
    // search branch is not taken.
    if (enrich::musicBrainzRecordingID(in.externalIds).empty()) return enrich::NotFound();
    return enrichTrack(ctx, in);
  }
  if (in.entityType == "music.artist") {
    auto id = heldID(in, "musicbrainz.artist");
    if (id.empty()) return enrich::NotFound();
    return enrichArtistExact(ctx, id);
  }
  return enrich::NotFound();
}

// --- tracks ---

base::Result<enrich::Outcome> MusicBrainzProvider::enrichTrack(const base::Context& ctx,
                                                               const enrich::Input& in) const {
  std::string id = enrich::musicBrainzRecordingID(in.externalIds);
  // Remembers where the identifier came from, because only one found by search is new to the
  // entity and is reported in the result.
  const bool searched = id.empty();
  if (searched) {
    auto found = searchRecording(ctx, in);
    // Two different outcomes: an error means the search could not be completed, an empty
    // identifier that it ended without an acceptable hit.
    if (!found) return found.error();
    if (found->empty()) return enrich::NotFound();
    id = std::move(*found);
  }
  mbRecordingDetail rec;
  if (auto err = getJSON(ctx, "/recording/" + enrich::escapePathSegment(id),
                         {{"fmt", "json"}, {"inc", std::string(kRecordingInc)}}, rec)) {
    return err;
  }
  enrich::Result r;
  r.genres = genresFromMBTags(rec.tags);
  if (searched) r.externalIds.push_back(mbExternalID("musicbrainz.recording", "recording", id));
  if (!rec.genres.empty()) r.genres = enrich::unionStrings(r.genres, genresFromMBTags(rec.genres));
  // A recording may link to several works. Each usable language adds its own observation, while
  // the attribute keeps the one from the last such work.
  for (const auto& rel : rec.relations) {
    if (!isWorkRelation(rel.type)) continue;
    const auto language = base::TrimSpace(rel.work.language);
    if (base::RuneCount(language) > 1) {
      std::string code = base::ToLowerSimple(
          base::FromRunes(std::u32string_view(base::ToRunes(language)).substr(0, 2)));
      r.attrs["language"] = code;
      r.observations.push_back(languageObservation(code));
    }
    // MusicBrainz uses this title for a work without words, so it marks the track as instrumental.
    // The comparison ignores case and outer blanks.
    if (base::EqualFold(base::TrimSpace(rel.work.title), "[No lyrics]")) {
      r.attrs["vocal"] = "instrumental";
      r.attrs["instrumental"] = true;
    }
  }
  if (enrich::resultHasAnything(r) || !r.observations.empty()) return enrich::Found(std::move(r));
  return enrich::NotFound();
}

// --- albums ---

std::optional<mbRelease> MusicBrainzProvider::releaseDetailForGroup(const base::Context& ctx,
                                                                    std::string_view id) const {
  const std::string key = trimmedMBText(id);
  if (key.empty()) return std::nullopt;
  mbReleaseSearchResponse answer;
  // The error is dropped on purpose of the return type: the release only adds to an album that is
  // already identified, so a failed listing leaves the album found without release details.
  if (getJSON(ctx, "/release",
              {{"fmt", "json"},
               {"release-group", key},
               {"inc", std::string(kReleaseInc)},
               {"limit", std::string(kReleaseListingLimit)}},
              answer)) {
    return std::nullopt;
  }
  for (auto& release : answer.releases) {
    // The first release with an identifier is used, in the order of the answer. It is moved out,
    // which is fine as the answer is local and not read again.
    if (!base::TrimSpace(release.id).empty()) return std::move(release);
  }
  return std::nullopt;
}

void MusicBrainzProvider::addReleaseAndArtwork(const base::Context& ctx, enrich::Result& result,
                                               const std::string& groupID,
                                               bool withTracklist) const {
  auto release = releaseDetailForGroup(ctx, groupID);
  std::string releaseID;
  if (release) {
    applyMBRelease(result, *release);
    releaseID = trimmedMBText(release->id);
    if (withTracklist) {
      if (auto tracks = tracklistFromMBRelease(*release); !tracks.empty()) {
        result.attrs[enrich::kTracklistAttr] = enrich::tracklistValue(tracks);
      }
    }
  }
  // Artwork is asked for even when no release was found, since the release group can have its own;
  // releaseID is then empty.
  for (auto& art : caaArtwork(ctx, groupID, releaseID)) {
    result.artworkPaths.push_back(std::move(art));
  }
}

base::Result<enrich::Outcome> MusicBrainzProvider::enrichAlbum(const base::Context& ctx,
                                                               const enrich::Input& in) const {
  // A held identifier settles the matter: if its lookup fails, that error is returned and there is
  // no fallback to a search by title.
  if (auto id = heldID(in, "musicbrainz.release_group"); !id.empty()) {
    return enrichAlbumByID(ctx, id);
  }
  const std::string title = enrich::albumLookupTitleYear(in.title, in.year).title;
  const std::string artist = enrich::stripZeroWidth(enrich::stringAttr(in.attrs, "artist"));
  if (base::TrimSpace(title).empty() || base::TrimSpace(artist).empty()) {
    return enrich::NotFound();
  }
  auto pick = searchReleaseGroup(ctx, title, artist);
  // The result has two layers: the outer one tells whether the search worked, the inner one
  // whether it picked a group.
  if (!pick) return pick.error();
  if (!*pick) return enrich::NotFound();
  const std::string groupID = trimmedMBText((*pick)->id);
  enrich::Result r = releaseGroupResult(**pick);
  r.externalIds.push_back(mbExternalID("musicbrainz.release_group", "release-group", groupID));
  // The tracklist is taken here, on the search path, and not in enrichAlbumByID.
  addReleaseAndArtwork(ctx, r, groupID, true);
  return enrich::Found(std::move(r));
}

base::Result<enrich::Outcome> MusicBrainzProvider::enrichAlbumByID(const base::Context& ctx,
                                                                   std::string_view id) const {
  const std::string key = trimmedMBText(id);
  if (key.empty()) return enrich::NotFound();
  mbReleaseGroup group;
  if (auto err = getJSON(ctx, "/release-group/" + enrich::escapePathSegment(key),
                         {{"fmt", "json"}, {"inc", std::string(kReleaseGroupInc)}}, group)) {
    return err;
  }
  // The answer may lack its own identifier; the one asked for fills in before the group is turned
  // into a result. The external identifier below is the requested key in either case.
  if (base::TrimSpace(group.id).empty()) group.id = key;
  enrich::Result r = releaseGroupResult(group);
  r.externalIds.push_back(mbExternalID("musicbrainz.release_group", "release-group", key));
  addReleaseAndArtwork(ctx, r, key, false);
  return enrich::Found(std::move(r));
}

std::vector<enrich::Art> MusicBrainzProvider::caaArtwork(const base::Context& ctx,
                                                         std::string_view releaseGroupID,
                                                         std::string_view releaseID) const {
  const std::string ua = effectiveUserAgent();
  // The release group's listing comes first, and the release is asked only when that gives no
  // artwork, which saves a request in the common case of a group with a cover.
  auto art = caaListing(ctx, client(), p_.caaBase, ua, "/release-group/", releaseGroupID);
  if (!art.empty()) return art;
  return caaListing(ctx, client(), p_.caaBase, ua, "/release/", releaseID);
}

// --- artists ---

base::Result<enrich::Outcome> MusicBrainzProvider::enrichArtist(const base::Context& ctx,
                                                                const enrich::Input& in) const {
  if (auto id = heldID(in, "musicbrainz.artist"); !id.empty()) return enrichArtistExact(ctx, id);
  const std::string name = trimmedMBText(in.title);
  if (name.empty()) return enrich::NotFound();
  mbArtistSearchResponse answer;
  if (auto err = getJSON(ctx, "/artist",
                         {{"fmt", "json"},
                          {"query", artistQuery(name)},
                          {"limit", std::string(kArtistSearchLimit)}},
                         answer)) {
    return err;
  }
  auto hit = bestMBArtist(answer.artists, name);
  // Several hits may come back, but without one of exactly this name nothing is found; a similar
  // name is not accepted.
  if (!hit) return enrich::NotFound();
  enrich::Result r = artistDescriptorResult(hit->descriptor);
  r.genres = genresFromMBTags(hit->tags);
  // A hit without an identifier still gives its description and genres; it merely gets no external
  // identifier and no detail request.
  if (const std::string id = trimmedMBText(hit->id); !id.empty()) {
    r.externalIds.push_back(mbExternalID("musicbrainz", "artist", id));
    mbArtistDetail detail;
    // The detail only adds to what the search found: its failure is not
    // the enrichment's.
    if (!getJSON(ctx, "/artist/" + enrich::escapePathSegment(id),
                 {{"fmt", "json"}, {"inc", std::string(kArtistInc)}}, detail)) {
      applyMBArtistDetail(r, detail);
    }
  }
  if (enrich::resultHasAnything(r)) return enrich::Found(std::move(r));
  return enrich::NotFound();
}

base::Result<enrich::Outcome> MusicBrainzProvider::enrichArtistExact(const base::Context& ctx,
                                                                     std::string_view id) const {
  mbArtistDetail detail;
  if (auto err = getJSON(ctx, "/artist/" + enrich::escapePathSegment(id),
                         {{"fmt", "json"}, {"inc", std::string(kArtistInc)}}, detail)) {
    return err;
  }
  // The identifier kept is the one in the answer, which can differ from the one asked for, as
  // MusicBrainz redirects merged artists to the surviving entry. An answer without one is treated
  // as nothing found.
  const std::string answerID = trimmedMBText(detail.id);
  if (answerID.empty()) return enrich::NotFound();
  enrich::Result r = artistDescriptorResult(detail.descriptor);
  r.externalIds.push_back(mbExternalID("musicbrainz", "artist", answerID));
  applyMBArtistDetail(r, detail);
  if (enrich::resultHasAnything(r)) return enrich::Found(std::move(r));
  return enrich::NotFound();
}

}  // namespace orvane::musicproviders

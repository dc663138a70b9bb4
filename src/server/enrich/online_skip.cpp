// Which music providers an online run need not ask; see online_skip.h.
#include "server/enrich/online_skip.h"

#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"

namespace orvane::server::pipeline {

namespace {

using Kinds = std::initializer_list<std::string_view>;

// The match is exact and case-sensitive, so provider identifiers must be normalised before they
// get here.
bool oneOf(std::string_view id, Kinds ids) {
  for (std::string_view candidate : ids) {
    if (id == candidate) return true;
  }
  return false;
}

bool isArtistType(std::string_view type) {
  return type == "music.artist" || type == "music.composer";
}

// The provider groups, by normalised identifier.
bool isMusicAlbumCatalogProvider(std::string_view id) {
  return oneOf(id, {"deezer", "itunes", "discogs", "musicbrainz"});
}
// Narrower than the album group: deezer and itunes are absent, so a settled artist identity alone
// does not skip them.
bool isMusicArtistCatalogProvider(std::string_view id) {
  return oneOf(id, {"discogs", "musicbrainz"});
}
bool isMusicTrackIdentityProvider(std::string_view id) {
  return oneOf(id, {"acoustid", "musicbrainz"});
}
// fanarttv and wikidata are absent, so an ambiguous name does not hold them back.
bool musicArtistProviderSearchesByName(std::string_view id) {
  return oneOf(id,
               {"deezer", "lastfm", "discogs", "allmusic", "wikipedia", "theaudiodb", "musicbrainz"});
}
bool musicProviderServesArt(std::string_view id) {
  return oneOf(id, {"deezer", "itunes", "lastfm", "discogs", "fanarttv", "wikidata", "wikipedia",
                    "theaudiodb", "musicbrainz"});
}
bool musicProviderServesProse(std::string_view id) {
  return oneOf(id, {"lastfm", "discogs", "wikidata", "wikipedia", "theaudiodb"});
}

// The identifier kinds that settle an album's or an artist's identity.
bool hasAlbumIdentity(const std::vector<core::ExternalID>& ids) {
  // Bare "musicbrainz" and "discogs" kinds do not count here, although hasExactKind accepts them
  // for an album lookup.
  return enrich::hasAnyExternalID(ids, {"musicbrainz.release_group", "musicbrainz.release",
                                        "discogs.release", "discogs.master", "deezer.album",
                                        "itunes.album"});
}
bool hasArtistIdentity(const std::vector<core::ExternalID>& ids) {
  return enrich::hasAnyExternalID(ids,
                                  {"musicbrainz", "musicbrainz.artist", "discogs", "discogs.artist"});
}

// The kinds through which the provider id looks an entity of the type up
// exactly; false when it has no such lookup for the type.
bool hasExactKind(std::string_view type, std::string_view id,
                  const std::vector<core::ExternalID>& ids) {
  auto has = [&ids](Kinds kinds) { return enrich::hasAnyExternalID(ids, kinds); };
  if (type == "music.album") {
    if (id == "discogs") return has({"discogs", "discogs.release", "discogs.master"});
    // fanarttv is keyed by MusicBrainz identifiers, so the kinds tested differ from the provider's
    // own name.
    if (id == "fanarttv") return has({"musicbrainz", "musicbrainz.release_group"});
    if (id == "wikipedia") return has({"wikipedia", "wikidata"});
    if (id == "theaudiodb") return has({"theaudiodb"});
    if (id == "musicbrainz") return has({"musicbrainz", "musicbrainz.release_group"});
    return false;
  }
  if (isArtistType(type)) {
    if (id == "deezer") return has({"deezer", "deezer.artist"});
    if (id == "discogs") return has({"discogs", "discogs.artist"});
    if (id == "fanarttv") return has({"musicbrainz", "musicbrainz.artist"});
    if (id == "wikidata") return has({"wikidata"});
    if (id == "wikipedia") return has({"wikipedia", "wikidata"});
    // For artists a MusicBrainz identifier is enough, whereas the album branch accepts only
    // theaudiodb's own kind.
    if (id == "theaudiodb") return has({"theaudiodb", "musicbrainz", "musicbrainz.artist"});
    if (id == "musicbrainz") return has({"musicbrainz", "musicbrainz.artist"});
    return false;
  }
  // Tracks end up here, so no provider counts as having exact input for a track.
  return false;
}

SkipDecision skipWith(std::string_view reason) {
  return SkipDecision{.skip = true, .reason = std::string(reason)};
}

}  // namespace

bool musicProviderHasExactInput(std::string_view entityType, const enrich::Provider* provider,
                                const std::vector<core::ExternalID>& ids) {
  // The null test must come first, because the capability lookup dereferences the provider.
  if (provider == nullptr || enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider) ==
                                 nullptr) {
    return false;
  }
  return hasExactKind(entityType, enrich::normalizeProviderID(provider->ID()), ids);
}

OnlineSkip::OnlineSkip(ArtistCandidateCount count) : count_(std::move(count)) {}

// Decides in order: exact MusicBrainz input keeps the provider, then the rules of the entity type
// apply. An empty decision means the provider is not skipped.
SkipDecision OnlineSkip::skipRedundantOnlineProvider(const base::Context& ctx,
                                                     const enrich::Provider* provider,
                                                     const enrich::Result* merged,
                                                     const OnlineEnrichJob& job) const {
  if (provider == nullptr || job.input.modeId != "music") return {};
  const std::string& type = job.entity.type;
  const std::string id = enrich::normalizeProviderID(provider->ID());
  // Merging with nothing still drops the input's repeated pairs.
  const std::vector<core::ExternalID> ids = enrich::mergeExternalIDs(
      job.input.externalIds, merged != nullptr ? merged->externalIds : std::vector<core::ExternalID>{});
  // Must precede the identity rules. An album with musicbrainz.release_group and its art already
  // present would otherwise be skipped as resolved, though that identifier is what allows the
  // exact lookup.
  if (id == "musicbrainz" && musicProviderHasExactInput(type, provider, ids)) return {};

  // Art counts as present if either the job or the results merged so far have it, so the answer
  // can change as a run proceeds.
  const bool needArt = !job.hasArt && !(merged != nullptr && enrich::hasPrimaryImageArt(type, *merged));
  const bool needProse =
      !job.hasDescription && !(merged != nullptr && enrich::hasUsefulDescription(merged->overview));
  const bool stillUseful =
      (needArt && musicProviderServesArt(id)) || (needProse && musicProviderServesProse(id));

  if (type == "music.album") {
    // With a deezer.album identifier, itunes is still asked while art is missing. Once art is
    // present it is skipped, even if a description is missing, because itunes is not in the prose
    // group.
    if (hasAlbumIdentity(ids) && isMusicAlbumCatalogProvider(id) && !stillUseful) {
      return skipWith(kSkipIdentityAlreadyResolved);
    }
    return {};
  }
  if (type == "music.track") {
    // Missing art or prose does not matter for tracks: a settled identity is enough to skip.
    if (enrich::hasTrackIdentity(ids) && isMusicTrackIdentityProvider(id)) {
      return skipWith(kSkipIdentityAlreadyResolved);
    }
    return {};
  }
  if (isArtistType(type)) {
    // Runs before the identity rule and ignores stillUseful: discogs with only a
    // musicbrainz.artist identifier and an ambiguous name is skipped even when art is needed. The
    // name test stands last because it may call the counter.
    if (musicArtistProviderSearchesByName(id) && !musicProviderHasExactInput(type, provider, ids) &&
        ambiguousMusicArtistName(ctx, job)) {
      return skipWith(kSkipAmbiguousArtistName);
    }
    if (hasArtistIdentity(ids) && isMusicArtistCatalogProvider(id) && !stillUseful) {
      return skipWith(kSkipIdentityAlreadyResolved);
    }
  }
  return {};
}

bool OnlineSkip::ambiguousMusicArtistName(const base::Context& ctx,
                                          const OnlineEnrichJob& job) const {
  // The job's title takes precedence over the entity's own names.
  const std::string name = core::firstNonEmptyString(
      {job.input.title, enrich::stringAttr(job.entity.attrs, "name"), job.entity.canonicalName});
  // Without a name there is nothing to judge, so the provider is not held back on this ground.
  if (name.empty()) return false;
  if (count_) {
    // A count that comes back is final: 0 or 1 means unambiguous, even for a very short name. Only
    // a missing counter or an empty result falls through to the guess below.
    if (std::optional<int64_t> n = count_(ctx, name, 2)) return *n > 1;
  }
  // Fallback guess: a single word under five runes is ambiguous. "Abba" (4) qualifies, "Queen" (5)
  // does not, nor does any name of two words. Counting runes rather than bytes keeps accented
  // letters from lengthening a name.
  return base::Fields(name).size() == 1 && base::RuneCount(name) < 5;
}

}  // namespace orvane::server::pipeline

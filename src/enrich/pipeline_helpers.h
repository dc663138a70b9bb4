// The small rules every stage of the enrichment pipeline shares: trimmed
// texts and attribute reads, the classes of
// provider identifiers (offline, network, local dataset), a provider's
// implementation version, the coverage predicates (useful identity,
// primary artwork, useful description, credits), the merging of identifier
// lists and attribute maps, and the timing record of one provider call.
// (The mode of a type and the first non-blank text are core's
// modeFromType and firstNonEmptyString, core/entity_text.h; the attribute
// text reader is stringAttr, provider_helpers.h; the store form of an
// artwork location is artworkStoreURI of the artwork store.)
//
// Thread safety: pure functions over fixed tables; safe from any thread.
// None of them touches the catalogue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"

namespace orvane::enrich {

// The attribute as an integer: an integer unchanged, a float cut toward
// zero, anything else (a missing key included) 0.
int64_t attrInt(const base::JsonObject& attrs, std::string_view key);

// The title an entity is presented to the providers with: the first
// non-blank of the text attributes "title", "scanTitle" and "name" and the
// canonical name, trimmed.
std::string enrichmentInputTitle(const core::Entity& entity);

// The texts trimmed, without empty ones and without repeats (exact
// comparison after trimming), each at its first position.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& texts);

// --- Provider identifiers ---

// The identifier trimmed and in lower case; every comparison of provider
// identifiers goes through it.
std::string normalizeProviderID(std::string_view id);
// Never network: "nfo", "localmusic", "imdbdatasets", "imdb_datasets",
// "acousticbrainz".
bool isOfflineProvider(std::string_view id);
// The network services of this build, and every "plugin." identifier.
bool isNetworkProvider(std::string_view id);
// The local reference datasets: "localmusic", "imdbdatasets", "imdb_datasets".
bool isLocalDatasetProvider(std::string_view id);
// True when some provider the registry lists for the mode is a network
// provider; false without a registry.
bool modeHasNetworkEnrich(const Registry* registry, std::string_view mode);
// "provider-cache.v1:" and the provider's trimmed ProviderVersion, or "1"
// when it offers none or a blank one.
std::string providerImplementationVersion(const Provider& provider);

// --- Identifiers, attributes and coverage ---

// True when some identifier has a non-blank value and a kind (trimmed,
// lower case) among the providers (normalised).
bool hasAnyExternalID(const std::vector<core::ExternalID>& ids,
                      std::initializer_list<std::string_view> providers);
// True when some identifier is a MusicBrainz recording ("musicbrainz" or
// "musicbrainz.recording") with a value.
bool hasMBRecordingExternalID(const std::vector<core::ExternalID>& ids);
// hasMBRecordingExternalID, or a "deezer.track" identifier with a value: a
// track that needs no identification.
bool hasTrackIdentity(const std::vector<core::ExternalID>& ids);
// The first list's identifiers, then the second's, keeping the first of
// each exact pair of kind and value.
std::vector<core::ExternalID> mergeExternalIDs(const std::vector<core::ExternalID>& first,
                                               const std::vector<core::ExternalID>& second);
// Every entry of first and each key of second that first lacks (first
// wins); empty (none) when both are empty.
base::JsonObject mergeAttrMaps(const base::JsonObject& first, const base::JsonObject& second);

// Whether entities of the type are expected to carry an outside identifier:
// true for the built-in modes tv, movies, music, games, comics, podcasts
// and audiobooks.
bool entityTypeUsuallyHasExternalIdentity(std::string_view type);
// Whether the identifiers give the entity type a useful identity: the
// type's own kinds for films, series, albums, artists and tracks; any
// identifier for the other types of the built-in modes; always for the
// types of other modes and types without a dot.
bool entityHasUsefulIdentity(std::string_view type, const std::vector<core::ExternalID>& ids);
// Whether a local dataset's result covers the entity well enough that the
// network providers after it are skipped; false without a result.
bool localDatasetCoverageSufficient(std::string_view type, const Result* result);

// The artwork kinds that count as the type's primary artwork, in order.
std::vector<std::string_view> primaryArtKinds(std::string_view type);
// True when some artwork of the result has a primary kind of the type.
bool hasPrimaryImageArt(std::string_view type, const Result& result);
// True when some stored row is materialised and has a primary kind.
bool hasMaterializedPrimaryArtworkRows(std::string_view type,
                                       const std::vector<core::Artwork>& rows);
// More than 50 code points after trimming.
bool hasUsefulDescription(std::string_view text);
// Credits count for coverage only for these types: tv.show, tv.episode,
// movies.movie, games.game, comics.issue, audiobooks.book, podcasts.episode.
bool entityTypeNeedsCredits(std::string_view type);
// A "cast" list holding a text, else a "credits" value that is a non-empty
// list or of any type but list and null.
bool entityHasCredits(const core::Entity& entity);

// --- Secrets and timing ---

// text with every non-blank secret (trimmed), and its percent-encoded form
// in either hex case, replaced by "[redacted]"; longer secrets first. The
// texts the pipeline keeps or reports (ledger errors, diagnostic events)
// pass through it with the configured provider keys.
std::string maskSecrets(std::string_view text, const std::vector<std::string>& secrets);

// The timing record of one provider considered by a pass: "provider",
// "network", "status", "found", "wait_ms", "run_ms", "duration_ms" (whole
// milliseconds, the sum taken before the division), "reason" when not
// empty and "error" with an error's message, the secrets masked.
base::JsonObject providerTiming(std::string_view provider, bool network, std::string_view status,
                                std::string_view reason, base::Duration wait, base::Duration run,
                                bool found, const base::Error& err,
                                const std::vector<std::string>& secrets = {});

}  // namespace orvane::enrich

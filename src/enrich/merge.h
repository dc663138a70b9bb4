// Folding provider answers into one result: every single value goes to the
// first result merged that has one (an overview only when it is not
// blank), and every list grows by union in merge order, each list with its
// own duplicate key and its own entries it drops. Also the baseline result
// made from what the catalogue already presents for an entity, an
// independent copy of a result, and the merge of season episode lists.
//
// Duplicate keys ("|"-joined, lower-cased unless said otherwise):
//   genres, studios, labels, aliases  the trimmed text; kept untrimmed
//   people       trimmed name, trimmed role (see mergePeople)
//   texts        kind, source, trimmed text; kept with the text trimmed
//   links        the link normaliser's key; at most 24 links
//   related      entity type, trimmed name, relation type, role; kept
//                with the name trimmed
//   artwork      kind, path (exact)
//   identifiers  kind, value (exact)
//   episodes     season ":" episode (see mergeTVEpisodes)
//   raw payloads trimmed source, trimmed request key; when both are empty
//                the trimmed redacted URL and SHA-256 (exact)
//   observations subject type and id, namespace, key, source, analyser
//                version
//   lyrics       entity, provider, recording, hash, plain text, LRC text
// An entry whose key repeats, within one result or across results, loses
// to the earlier one.
//
// Thread safety: pure functions; mergeResult changes only the accumulated
// result it is given, which one caller at a time may merge into. Attribute
// values are copied (Boost.JSON values own their storage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "enrich/external_links.h"
#include "enrich/provider.h"

namespace orvane::enrich {

// The merged result's link limit.
inline constexpr int kMergedLinkLimit = 24;

// Folds next into acc in place; next is not changed.
void mergeResult(Result& acc, const Result& next);

// The list merges of mergeResult, each a new list: acc's entries, then
// next's, each kept once by its key (see above).
std::vector<std::string> unionFold(const std::vector<std::string>& acc,
                                   const std::vector<std::string>& next);
// Credits of one name and role: a later credit with a character completes
// a kept one without; a blank or equal (ignoring case) character is
// dropped; another character is appended and becomes the one the key
// points at.
std::vector<Credit> mergePeople(const std::vector<Credit>& acc, const std::vector<Credit>& next);
std::vector<TextBlock> mergeTexts(const std::vector<TextBlock>& acc,
                                  const std::vector<TextBlock>& next);
std::vector<ExternalLink> mergeLinks(const std::vector<ExternalLink>& acc,
                                     const std::vector<ExternalLink>& next);
std::vector<RelatedEntity> mergeRelated(const std::vector<RelatedEntity>& acc,
                                        const std::vector<RelatedEntity>& next);
std::vector<Art> mergeArt(const std::vector<Art>& acc, const std::vector<Art>& next);
// Episodes with a season below 0 or an episode below 1 are dropped; a
// repeated season and episode replaces the kept one, in its place, only
// with a higher tvEpisodeScore.
std::vector<TVEpisode> mergeTVEpisodes(const std::vector<TVEpisode>& acc,
                                       const std::vector<TVEpisode>& next);
std::vector<core::RawPayload> mergeRawPayloads(const std::vector<core::RawPayload>& acc,
                                               const std::vector<core::RawPayload>& next);
std::vector<core::Observation> mergeObservations(const std::vector<core::Observation>& acc,
                                                 const std::vector<core::Observation>& next);
std::vector<core::Lyric> mergeLyrics(const std::vector<core::Lyric>& acc,
                                     const std::vector<core::Lyric>& next);

// How much an episode record says: a point per overview word, 5 for a
// title, 3 for an air date, 2 for a runtime, 4 per artwork, 2 per
// identifier.
int64_t tvEpisodeScore(const TVEpisode& episode);

// The result the entity already presents: its description as the overview,
// the text members of its attributes "genres", "studios", "labels" and
// "aliases", "year" (a float cut toward zero), "rating", and "credits",
// "texts" and "externalLinks" decoded (member names in any letter case).
Result presentationResultFromEntity(const core::Entity& entity);

// Fills target from an attribute value by its JSON form; entries decoded
// before a decoding error stay, and the error is dropped.
void decodePresentationAttr(const base::JsonValue& value, std::vector<Credit>& target);
void decodePresentationAttr(const base::JsonValue& value, std::vector<TextBlock>& target);
void decodePresentationAttr(const base::JsonValue& value, std::vector<ExternalLink>& target);

// An independent copy by way of the JSON form: raw payloads are not copied;
// none, or a failed round trip, gives an empty result.
Result cloneEnrichmentResult(const Result* result);

}  // namespace orvane::enrich

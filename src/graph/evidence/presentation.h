// Presentation projections: an entity's presented description and attribute
// members are the elected candidates of the sources that stand behind them.
// Each source's whole contribution to one entity (its presentation field
// candidates in entity_field_candidates, its current-result row in
// entity_presentation_sources and the remote artwork it names) is replaced
// in one step (Evidence::ReplaceEntityPresentationSources), so a provider
// that stops returning a value also stops showing it.
//
// Also the read that replays stored provider results page by page and the
// one-time prune of legacy presentation that no projection stands behind,
// chunk by chunk, which first copies every description and attribute
// member it clears into legacy_presentation_archive (a table of this
// facet, made by its migration step).
//
// The records are plain values, copied freely. The ...Tx functions run
// inside the caller's write transaction (the caller holds the writer lock)
// and neither lock nor commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/enrich/enrich_queues.h"

namespace orvane::graph {

// One value a source offers for one presentation field.
struct PresentationCandidate {
  std::string field{};  // "description" or "attrs:<key>"
  base::JsonValue value{};
};

// A picture a source stands behind: the kind and where it came from.
struct ArtworkSourceKey {
  std::string kind{};
  std::string sourceUri{};
};

// One source's projection for one entity.
struct PresentationSourceProjection {
  std::string entityId{};
  std::string source{};    // trimmed and lower-cased before use
  std::string revision{};  // the provider implementation version
  int64_t priority = 0;    // higher wins
  // True when the source currently has a successfully parsed result.
  bool current = false;
  std::vector<PresentationCandidate> candidates{};
  std::vector<ArtworkSourceKey> artwork{};
};

// One stored successful provider result with what is needed to parse it
// again.
struct ProviderPresentationReplayRow {
  ProviderEnrichState state{};
  std::string entityType{};
  std::string modeId{};  // "" when NULL
  std::string canonicalName{};
  base::JsonObject attrs{};  // NULL or blank reads as an empty object
  std::string payload{};     // the raw payload's stored body, unchanged
  std::string parserVersion{};
};

// What a legacy prune removed; entities counts the distinct entities
// changed.
struct LegacyPresentationPruneCounts {
  int64_t descriptions = 0;
  int64_t attributes = 0;
  int64_t artwork = 0;
  int64_t entities = 0;

  friend bool operator==(const LegacyPresentationPruneCounts&,
                         const LegacyPresentationPruneCounts&) = default;
};

// The prune's counts with the error that ended it: the counts of the
// chunks committed before the failure (a chunk whose browse-index refresh
// failed counts as committed).
struct [[nodiscard]] LegacyPresentationPruneResult {
  LegacyPresentationPruneCounts counts{};
  base::Error err{};
};

// The limit of a replay page when the given one is outside 1..500.
inline constexpr int64_t kDefaultReplayPageLimit = 250;

// The normalised presentation field name: "description" stays; "attrs:"
// with a non-blank rest becomes "attrs:" and the trimmed rest; anything
// else (other casings, the bare "attrs:") answers "".
std::string normalizePresentationField(std::string_view name);

// The elected candidate's value_json of the entity's field on tx; nullopt
// when the field has no candidate.
base::Result<std::optional<std::string>> selectedPresentationValue(const base::Context& ctx,
                                                                   base::sqlite::Executor& tx,
                                                                   std::string_view entityId,
                                                                   std::string_view field);

// The artwork side of one projection of entity by source (lower-cased): the
// entity's rows whose effective source URI (source_uri, else uri) a key
// names are claimed for the source, and the source's rows that no key names
// any more are deleted. Local and owner artwork (the local sources of the
// artwork order, and rows whose location is a file, an SMB share or a bare
// path) is never claimed nor deleted, and chosen artwork is never deleted.
base::Error replaceArtworkProjectionTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                       std::string_view entityId, std::string_view source,
                                       const std::vector<ArtworkSourceKey>& keys);

// The body of Evidence::ReplaceEntityPresentationSources on tx: each
// projection's source contribution replaced in list order and the touched
// fields of every entity met re-elected into its description and attrs
// (updated_at now). Answers the changed entities in identifier order; the
// caller refreshes their browse-index rows once its transaction committed.
// Nothing is committed or rolled back here.
base::Result<std::vector<std::string>> replaceEntityPresentationSourcesTx(
    const base::Context& ctx, base::sqlite::Tx& tx,
    const std::vector<PresentationSourceProjection>& projections);

}  // namespace orvane::graph

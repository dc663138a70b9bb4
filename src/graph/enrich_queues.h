// Records and pure helpers of the enrichment queues (enrich_queue,
// online_enrich_queue), the per-provider enrichment ledger
// (enrich_provider_state) and the enrichment engine upgrade. The operations
// themselves are members of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orvane::graph {

// What a claim of the local enrichment queue hands out.
struct EnrichQueueJob {
  std::string id{};
  std::string entityId{};
  bool force = false;
  bool respectWindow = false;
};

// What a claim of the online enrichment queue hands out. attempts counts
// the claim just made.
struct OnlineEnrichQueueJob {
  std::string id{};
  std::string entityId{};
  std::string payloadJSON{};
  int64_t priority = 0;
  bool force = false;
  int64_t attempts = 0;
};

// One entity's ledger row for one provider.
struct ProviderEnrichState {
  std::string entityId{};
  std::string provider{};
  std::string inputHash{};
  std::string providerVersion{};
  std::string status{};
  std::string capabilities{};
  std::string resultPayloadId{};  // "" when none
  base::Time attemptedAt{};
  std::optional<base::Time> nextAttemptAt{};
  int64_t attempts = 0;
  std::string lastError{};  // "" when none
};

// A stored provider result read back from the evidence tables.
struct StoredProviderResult {
  std::string payloadId{};  // filled by the latest-result read only
  std::string body{};       // the stored bytes, unchanged
  std::string parserVersion{};
  base::Time fetchedAt{};
};

// The outcome of an enrichment engine upgrade.
// err is the failure that ended it; the figures are what was gathered
// before it (nothing of a failed upgrade stays in the catalogue).
struct [[nodiscard]] EnrichEngineUpgrade {
  int64_t previousVersion = 0;
  int64_t currentVersion = 0;
  int64_t targeted = 0;
  int64_t resetNotFound = 0;
  base::Error err{};
};

// The default stage of an online enrichment job.
inline constexpr std::string_view kOnlineEnrichDefaultStageKey = "online_metadata";
inline constexpr std::string_view kOnlineEnrichDefaultStageLabel = "Online metadata";

// The claim priority of an online job: 300 for the top-level types (else
// 100), plus 1000 in the browse index, plus 2000 when a track identity is
// still needed.
int64_t onlineEnrichPriority(std::string_view entityType, bool inBrowseIndex,
                             bool needsTrackIdentity);

// The mode of the entity row under alias a, as SQL: its mode_id when set,
// else the part of its type before the first full stop, else the type.
std::string entityModeSQL(std::string_view a);

// A backfill scope lower-cased and trimmed.
std::string normalizeEnrichBackfillScope(std::string_view scope);

// The constant SQL condition on `e.type` for a backfill scope, from a fixed
// table of scope names; any other scope fails with
// "unknown enrich backfill scope %q" quoting the scope as given.
base::Result<std::string> enrichBackfillTypeWhere(std::string_view scope);

}  // namespace orvane::graph

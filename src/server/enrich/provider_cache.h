// The provider outcome cache: the durable ledger, per entity and provider,
// of what the provider last answered for exactly which inputs and which
// implementation (graph's enrich_provider_state rows). Before a provider is
// asked, the lookup tells whether an earlier result can be reused or the
// call is pointless for now; after the call, the outcome (found, not found
// or failed) is recorded with the time before which the provider is not
// asked again:
//
//   found with a result          "ok"         7 days
//   not found                    "not_found"  30 days
//   quota failure, attempt 1-2   "error"      6 hours;  from attempt 3: 24 hours
//   other failure, attempt 1..4  "error"      1, 5, 15, 60 minutes (60 after)
//
// Attempts count consecutive outcomes for the same input hash and version;
// a changed hash or version starts again at 1. A recorded outcome first
// brings the provider's presentation projection up to date (withdrawing it
// when nothing was found) and writes the row in the same unit, so a failing
// projection leaves the earlier row. An error's text is stored with every
// configured secret masked (enrich::maskSecrets).
//
// Time comes from the injected clock only.
//
// Thread safety: a ProviderCache is immutable after construction and safe
// from any thread; its hooks (clock, secrets, the projection's) must be too.
// Lookups read the store's read pool; writes run as units through the
// runner given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "enrich/provider.h"
#include "graph/enrich/enrich_queues.h"
#include "server/enrich/provider_evidence.h"
#include "server/enrich/provider_projection.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// graph::EnrichQueues::forgetProviderMissesTx over the providers'
// identifiers normalised as the ledger keeps them.
base::Result<graph::ProviderMisses> clearProviderMissesTx(const base::Context& ctx,
                                                          base::sqlite::Tx& tx,
                                                          const std::vector<std::string>& providers,
                                                          int64_t limit, std::string_view now);

// The decision reasons.
inline constexpr std::string_view kCacheReasonCachedResult = "cached_result";
inline constexpr std::string_view kCacheReasonNoMissingCapability = "cached_no_missing_capability";
inline constexpr std::string_view kCacheReasonErrorBackoff = "cached_error_backoff";
inline constexpr std::string_view kCacheReasonNotFound = "cached_not_found";

// What an entity still lacks when a provider is about to be asked.
struct ProviderNeeds {
  bool identity = false;
  bool artwork = false;
  bool description = false;
  bool credits = false;

  friend bool operator==(const ProviderNeeds&, const ProviderNeeds&) = default;
};

// The lookup's answer, handed back when the outcome is recorded. At most
// one of reuse and skip is set; with neither the provider is called.
struct ProviderCacheDecision {
  std::string inputHash{};
  std::string providerVersion{};
  graph::ProviderEnrichState state{};      // empty when no row was read
  bool hasState = false;                   // state matches the hash and version, or was adopted
  std::optional<enrich::Result> result{};  // the result to reuse
  bool reuse = false;
  bool skip = false;
  std::string reason{};
};

// The 64-character hash of the provider's inputs: its normalised
// identifier, the entity type, mode, trimmed title and year, for "nfo" the
// file and folder paths, the provider's input revision, the identifiers
// (normalised, sorted) and 24 lookup attributes; nothing else.
std::string providerInputHash(const enrich::Provider& provider, const enrich::Input& in);

// The needs of the local pass: acc is what earlier providers of the pass
// produced.
ProviderNeeds providerNeedsForLocalPass(std::string_view entityType, bool entityHasArtwork,
                                        const enrich::Result& acc, const enrich::Input& in);
// The needs of one provider of an online run: the job's input and what it
// knows the entity already has.
ProviderNeeds providerNeedsForOnlineJob(const enrich::Result& acc, const enrich::Input& jobInput,
                                        bool hasArt, bool hasDescription, bool hasCredits);
// True when the result supplies something needed; false without a result.
bool providerResultAddressesNeed(std::string_view entityType, const enrich::Result* result,
                                 const ProviderNeeds& needs);
// What the result supplies: "identity", "artwork", "description",
// "credits", comma-joined in that order; empty without a result.
std::string providerResultCapabilities(std::string_view entityType, const enrich::Result* result);

// True for a quota or rate-limit failure: the identity kErrProviderQuota,
// an HTTP status 429 or 503, or a message with "rate limit", "too many
// requests" or "quota" in any letter case.
bool isQuotaError(const base::Error& err);

// The decision completed for a decoded "ok" result at now: reused when it
// supplies a need; skipped while the row has not expired (its next attempt,
// else seven days after its attempt); otherwise left open.
ProviderCacheDecision evaluateCachedProviderResult(std::string_view entityType,
                                                   enrich::Result result,
                                                   const ProviderNeeds& needs,
                                                   ProviderCacheDecision decision, base::Time now);

// One provider call's outcome, ready to be written in a unit.
struct PreparedProviderOutcome {
  graph::ProviderEnrichState row{};
  bool ok = false;                                // the row takes the stored result's reference
  std::vector<ProviderProjection> projections{};  // none after a failure
};

struct ProviderCacheOptions {
  graph::Store* store = nullptr;      // null: no lookups, nothing recorded
  std::function<base::Time()> now{};  // empty: base::Time::Now
  // The configured secret values (provider keys) masked in stored errors.
  std::function<std::vector<std::string>()> secrets{};
  ProjectionDeps projection{};
};

class ProviderCache {
 public:
  explicit ProviderCache(ProviderCacheOptions options);

  base::Time now() const;

  // The decision for asking provider about in. A row of the same hash and
  // version decides: "ok" through evaluateCachedProviderResult (its stored
  // result read back), "error" and "not_found" skip until their next
  // attempt; a row of another hash or version is kept in state but decides
  // nothing. With bypass set, no store or no provider, only the hash and
  // version are filled. An entity without a row adopts the latest stored
  // result of the provider as an "ok" row, written as a unit through run
  // (failures ignored; no runner: not written). Read and decode failures
  // leave the decision open.
  ProviderCacheDecision Lookup(const base::Context& ctx, const enrich::Provider* provider,
                               const ProviderNeeds& needs, const enrich::Input& in, bool bypass,
                               const EnrichUnitRunner& run) const;

  // The row and projections of one outcome: err set is a failure; found
  // with a result is "ok"; anything else "not_found". Nothing without a
  // store, a provider or an entity.
  // Errors: the read of a season's episodes for its batch projections.
  base::Result<std::optional<PreparedProviderOutcome>> PrepareOutcome(
      const base::Context& ctx, const enrich::Provider* provider, const enrich::Result* result,
      bool found, const base::Error& err, const ProviderCacheDecision& decision,
      const enrich::Input& in) const;

  // The unit body of a prepared outcome: its projections, then its row
  // (an "ok" row with resultPayloadId). Answers the entities whose
  // presentation changed; the first error ends it and no row is written.
  base::Result<std::vector<std::string>> putProviderOutcomeTx(
      const base::Context& ctx, base::sqlite::Tx& tx, const PreparedProviderOutcome& outcome,
      std::string_view resultPayloadId) const;

  // Records one outcome as one unit through run. Errors: the projection's
  // or the row's write, or the runner's.
  base::Error PutProviderOutcome(const base::Context& ctx, const EnrichUnitRunner& run,
                                 const enrich::Provider* provider, const enrich::Result* result,
                                 bool found, const base::Error& err,
                                 const ProviderCacheDecision& decision, const enrich::Input& in,
                                 std::string_view resultPayloadId) const;

  // A provider's answer in one unit: its evidence when it found a result
  // (persistProviderEvidenceTx), then the outcome with that reference.
  // Answers the stored result's reference ("" when none) or the error.
  base::Result<std::string> RecordProviderAnswer(
      const base::Context& ctx, const EnrichUnitRunner& run, const enrich::Provider* provider,
      const enrich::Result* result, bool found, const base::Error& err,
      const ProviderCacheDecision& decision, const enrich::Input& in) const;

  // The stored result of the provider's last "ok" row for the entity,
  // whatever its hash and version; nothing when there is none or it does
  // not decode.
  std::optional<enrich::Result> CachedProviderResult(const base::Context& ctx,
                                                     std::string_view entityId,
                                                     std::string_view providerId) const;

 private:
  // Stores the evidence inside the outcome's unit; answers its reference.
  using EvidenceStep = std::function<std::string(const base::Context&, base::sqlite::Tx&)>;
  // Runs the evidence step (or takes givenPayloadId), then the outcome, as
  // one unit; then what follows the commit.
  base::Result<std::string> recordUnit(const base::Context& ctx, const EnrichUnitRunner& run,
                                       const PreparedProviderOutcome& outcome,
                                       const EvidenceStep& evidence,
                                       std::string_view givenPayloadId) const;

  ProviderCacheOptions options_;
};

}  // namespace orvane::server::pipeline

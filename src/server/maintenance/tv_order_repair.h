// The one-time repair of TV episodes whose IMDb identifier names another
// episode of the same show: episodes enriched from the offline IMDb dataset
// are resolved again with their title as well as their season and episode
// numbers, and the answer either corrects the identifier, removes one that
// cannot be trusted (and lists the episode for review), or leaves the
// episode alone. Changed episodes are queued for a forced re-enrichment.
// The setting kTVEpisodeIMDbOrderRepairKey records a finished pass.
//
// The repair reaches the catalogue only through TVOrderRepairCatalog, so
// that its decisions can be tested without a catalogue; the store-backed
// implementation is StoreTVOrderRepairCatalog.
//
// Thread safety: the repair runs on its caller's thread, alone (the
// start-up maintenance); it keeps no state between runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "graph/reports/reports.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/startup_maintenance.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::maintenance {

// The setting that records the repair, and the value of a finished pass.
inline constexpr std::string_view kTVEpisodeIMDbOrderRepairKey =
    "tv_episode_imdb_order_repair_version";
inline constexpr std::string_view kTVEpisodeIMDbOrderRepairVersion = "1";

using TVEpisodeIMDbOrderCandidate = graph::Reports::TVEpisodeIMDbOrderCandidate;

// The catalogue operations the repair calls, each with the meaning of the
// store operation of that name. Calls come from the repair's thread only.
class TVOrderRepairCatalog {
 public:
  virtual ~TVOrderRepairCatalog() = default;

  // "" for an unset key.
  virtual base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Error SetSettings(const base::Context& ctx,
                                  const std::map<std::string, std::string>& values) = 0;
  // Every candidate, read completely before the repair changes anything.
  virtual base::Result<std::vector<TVEpisodeIMDbOrderCandidate>> TVEpisodeIMDbOrderCandidates(
      const base::Context& ctx) = 0;
  virtual base::Error ReplaceExternalID(const base::Context& ctx, const core::ExternalID& id) = 0;
  // Whether the entity's lock had that source and was removed.
  virtual base::Result<bool> ClearEntityIdentityLockIfSource(const base::Context& ctx,
                                                             std::string_view entityId,
                                                             std::string_view source) = 0;
  virtual base::Error ClearEntityMatchReview(const base::Context& ctx,
                                             std::string_view entityId) = 0;
  // Whether the entity still held that value for the provider and lost it.
  virtual base::Result<bool> RemoveExternalIDIfMatches(const base::Context& ctx,
                                                       std::string_view entityId,
                                                       std::string_view provider,
                                                       std::string_view value) = 0;
  virtual base::Error MarkEntityMatchReview(const base::Context& ctx, std::string_view entityId,
                                            std::string_view reason) = 0;
  virtual base::Error EnqueueEnrichJobs(const base::Context& ctx,
                                        const std::vector<std::string>& entityIds, bool force) = 0;
};

// The operations over a catalogue store, which must outlive this object.
class StoreTVOrderRepairCatalog final : public TVOrderRepairCatalog {
 public:
  explicit StoreTVOrderRepairCatalog(graph::Store& store) : store_(store) {}

  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override;
  base::Error SetSettings(const base::Context& ctx,
                          const std::map<std::string, std::string>& values) override;
  base::Result<std::vector<TVEpisodeIMDbOrderCandidate>> TVEpisodeIMDbOrderCandidates(
      const base::Context& ctx) override;
  base::Error ReplaceExternalID(const base::Context& ctx, const core::ExternalID& id) override;
  base::Result<bool> ClearEntityIdentityLockIfSource(const base::Context& ctx,
                                                     std::string_view entityId,
                                                     std::string_view source) override;
  base::Error ClearEntityMatchReview(const base::Context& ctx, std::string_view entityId) override;
  base::Result<bool> RemoveExternalIDIfMatches(const base::Context& ctx, std::string_view entityId,
                                               std::string_view provider,
                                               std::string_view value) override;
  base::Error MarkEntityMatchReview(const base::Context& ctx, std::string_view entityId,
                                    std::string_view reason) override;
  base::Error EnqueueEnrichJobs(const base::Context& ctx, const std::vector<std::string>& entityIds,
                                bool force) override;

 private:
  graph::Store& store_;
};

// The counts of one run with the error that ended it, if any. On an error
// the counts cover the changes made before it, which stay.
struct [[nodiscard]] TVOrderRepairRun {
  TVOrderRepair counts{};
  base::Error err{};
};

// Runs the repair once unless the setting already holds
// kTVEpisodeIMDbOrderRepairVersion. Without a dataset (imdb null) or while
// it is not Ready it reads and writes nothing and answers zeros. Episodes
// numbered 0 or less and episodes locked by any source but "external_id"
// are skipped. Any catalogue or dataset error ends the pass (the dataset's
// as "resolve TV episode <entity id>: <cause>") and leaves the setting
// unset; the episodes changed until then are still queued for their
// re-enrichment. A context that ends stops the pass before the next
// episode the same way. A failure to clear a match review is ignored. Only
// a finished pass writes the setting; its write error comes with the
// counts.
TVOrderRepairRun repairTVEpisodeIMDbOrdering(const base::Context& ctx,
                                             TVOrderRepairCatalog& catalog, IMDbLookup* imdb);

// The value, trimmed, of the first identifier whose trimmed provider equals
// provider ignoring case; "" when none does.
std::string resultExternalID(const std::vector<core::ExternalID>& ids, std::string_view provider);

}  // namespace orvane::server::maintenance

// The online job: the in-memory record of one entity's online enrichment,
// rebuilt from the catalogue at every claim (so a job never runs on stale
// input), the small durable payload its queue row keeps, the job's stage
// (what it mainly still lacks, shown with the queue's progress), the
// coverage test that tells when an entity needs nothing more from the
// online stage, and the tests and records of a stale job.
//
// Thread safety: the functions keep no state; an OnlineJobs is immutable
// after construction and safe from any thread (its hooks must be too). A
// job record belongs to the run that works on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/enrich/apply_unit.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

class ProviderCache;

// "invalid online enrich payload": every payload fault wraps it.
extern const base::Error kErrInvalidOnlineEnrichPayload;

struct OnlineEnrichJob {
  core::Entity entity{};  // as read when the job was built
  enrich::Input input{};
  // The registry to run; null: the server's current one.
  std::shared_ptr<const enrich::Registry> reg{};
  bool force = false;
  // The entity already had something useful: identity, primary artwork, a
  // useful description or credits.
  bool localFound = false;
  bool hasArt = false;
  bool hasDescription = false;
  bool hasCredits = false;
  // What is already known; the run starts its merged result from a copy.
  std::shared_ptr<const enrich::Result> baseline{};
  std::string stageKey{};
  std::string stageLabel{};
};

// The stage key and label (first match): "track_identity" for a
// music.track; "fallback_identity" without a useful identity;
// "extras" with art and description, "bios" with art alone, "artwork"
// with a description alone, else "artwork_bios".
std::pair<std::string, std::string> onlineJobStage(const OnlineEnrichJob& job);

// The durable payload: {"version":2,"stageKey":...,"stageLabel":...}, the
// stage members left out when empty.
std::string encodeOnlineEnrichPayload(std::string_view stageKey, std::string_view stageLabel);
// Checks a stored payload: versions 1 and 2 pass; a decode failure or any
// other version wraps kErrInvalidOnlineEnrichPayload ("...: unsupported
// version 3", "...: <decode error>").
base::Error checkOnlineEnrichPayload(std::string_view payloadJSON);

// The queue row of a job: the stage (onlineJobStage when the job has none)
// and the encoded payload.
struct OnlineEnqueue {
  std::string entityId{};
  std::string payloadJSON{};
  std::string stageKey{};
  std::string stageLabel{};
  bool force = false;
};
OnlineEnqueue onlineEnqueueFor(const OnlineEnrichJob& job);

// Whether the entity with result (null: an empty one) is covered: a useful
// identity over the job's and the result's identifiers; for a music.track
// that alone; else also a description, primary artwork and, for the types
// that need them, credits (each from the job's flags or the result).
bool onlineCoverageComplete(const enrich::Result* result, const OnlineEnrichJob& job);

class OnlineJobs {
 public:
  struct Deps {
    graph::Store* store = nullptr;         // null: no job is ever built
    const ProviderCache* cache = nullptr;  // null: no "nfo" result in the baseline
    std::function<std::shared_ptr<const enrich::Registry>()> registry{};
    // Adds an album's local tracks to its input; empty: nothing added.
    std::function<void(const base::Context&, enrich::Input&)> injectAlbumTrackCount{};
    DiagEventFunc recordDiagEvent{};
  };

  explicit OnlineJobs(Deps deps);

  // The job built from the present catalogue; nothing (no error) when the
  // entity does not exist. Errors: the entity's read.
  base::Result<std::optional<OnlineEnrichJob>> currentOnlineEnrichJob(const base::Context& ctx,
                                                                      std::string_view entityId,
                                                                      bool force) const;
  // checkOnlineEnrichPayload, then currentOnlineEnrichJob.
  base::Result<std::optional<OnlineEnrichJob>> currentOnlineEnrichJobFromPayload(
      const base::Context& ctx, std::string_view entityId, std::string_view payloadJSON,
      bool force) const;
  // True only when the entity still exists with exactly the job's type.
  bool onlineEnrichJobEntityExists(const base::Context& ctx, const OnlineEnrichJob& job) const;
  // Adds the entity's stored identifiers to the job's input (after its
  // own); a read error leaves the job as it is.
  void refreshOnlineEnrichJobExternalIDs(const base::Context& ctx, OnlineEnrichJob& job) const;
  // The "enrich_entity" event of a stale job ("online_stale_entity").
  void recordStaleOnlineEnrichJob(int64_t worker, std::string_view phase,
                                  const OnlineEnrichJob& job) const;

 private:
  Deps d_;
};

}  // namespace orvane::server::pipeline

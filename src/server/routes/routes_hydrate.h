// The snapshot endpoints: GET /api/hydrate answers the whole catalogue as
// one versioned snapshot of the browse index, GET /api/hydrate/status how
// far the index is.
//
// For callers who see every library the snapshot is the same for all, so
// the last one is kept encoded, plain and gzip, and served with an entity
// tag; above kHydrateBackgroundThreshold items it is encoded by a
// background build while requests get the previous payload (marked not
// ready) or a short pending answer. A member gets a snapshot filtered to
// their libraries, read and streamed for each request under a version of
// its own, and never cached.
//
// Thread safety: the handlers are safe from any thread at once; the cache
// state is guarded by mu_, and answers are written outside it from the
// copies taken under it. At most one background build runs; Stop closes
// the cache, cancels a running build and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/owned_threads.h"
#include "base/sync.h"
#include "graph/household/household.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// Owner snapshots with more items than this are encoded in the background.
inline constexpr int64_t kHydrateBackgroundThreshold = 5000;

// One encoded owner snapshot: its version and item count, its JSON
// (without a trailing newline) and the gzip form of those bytes.
struct HydratePayload {
  std::string version;
  int64_t count = 0;
  std::string identity;
  std::string gzip;
};

// An "If-None-Match" value as a version: trimmed, a leading "W/" dropped
// and trimmed again, then every leading and trailing double quote removed.
std::string unquoteETag(std::string_view value);

// A member's snapshot version: the count of items they receive, "-scope-"
// and 16 hexadecimal digits of the SHA-256 digest of the unfiltered
// version, a zero byte, the user identifier, and each allowed library
// (ascending) followed by a zero byte. The libraries make a grant change
// that keeps the count a change of version.
std::string hydrateScopeVersion(int64_t count, std::string_view version, std::string_view userId,
                                const graph::AllowedLibraries& allowed);

class HydrateRoutes {
 public:
  // store is borrowed and may be null (both routes then answer 503); access
  // is the Server's, builds the caller's policy; both outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit HydrateRoutes(Services s);
  // Stops first.
  ~HydrateRoutes();
  HydrateRoutes(const HydrateRoutes&) = delete;
  HydrateRoutes& operator=(const HydrateRoutes&) = delete;

  void hydrate(http::ResponseWriter& w, http::Request& r);
  void hydrateStatus(http::ResponseWriter& w, http::Request& r);

  // Closes the cache, cancels the context of background builds, waits for
  // a running one and joins its thread; no build starts afterwards. Safe to
  // call again.
  void Stop();

 private:
  friend class HydrateRoutesTestPeer;

  // The cache state, guarded by mu_.
  struct SnapshotCache {
    std::string version;                            // of payload
    std::shared_ptr<const HydratePayload> payload;  // the one cached payload, or null
    bool building = false;
    std::string buildVersion;  // what the running build was started for
    int64_t buildCount = 0;
  };
  struct BuildStatus {
    std::string version;
    int64_t count = 0;
    bool building = false;
  };
  // The pieces of an answer the request decides on.
  struct Ask {
    std::string since;  // the version the client holds
    std::string tag;    // the unquoted If-None-Match
    bool gzip = false;  // the client accepts gzip
  };

  // The caller's policy, or nullopt after answering 503 without a store
  // (or as requirePolicy answers).
  std::optional<access::AccessPolicy> admit(http::ResponseWriter& w, const http::Request& r);
  void ownerHydrate(http::ResponseWriter& w, http::Request& r, const Ask& ask);
  void memberHydrate(http::ResponseWriter& w, http::Request& r, const access::AccessPolicy& policy,
                     const Ask& ask);
  // The owner's answers while a build for version and count runs: the
  // unchanged answer when since names that version or the cached one, the
  // cached payload marked not ready unless the client's tag names it, and
  // otherwise the pending answer.
  void answerWhileBuilding(http::ResponseWriter& w, const Ask& ask, const std::string& version,
                           int64_t count);
  // Cache operations; each takes mu_ and hands out copies (payloads are
  // shared and never changed once built).
  BuildStatus hydrateCacheBuildStatus();
  std::shared_ptr<const HydratePayload> cachedHydratePayload(std::string_view version);
  std::shared_ptr<const HydratePayload> latestHydratePayload();
  void cacheHydratePayload(std::shared_ptr<const HydratePayload> payload);
  void startHydrateCacheBuild(const std::string& version, int64_t count);
  void runHydrateCacheBuild(const base::Context& ctx);
  // Reads the whole snapshot and encodes it.
  base::Result<std::shared_ptr<const HydratePayload>> encodeHydratePayload(
      const base::Context& ctx);

  graph::Store* const store_;
  const access::AccessControl& access_;
  // Tests only: runs at the start of each background build, on its thread.
  std::function<void(const base::Context&)> beforeBuild_;

  std::mutex mu_;
  SnapshotCache cache_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // The context of background builds, cancelled by Stop.
  const base::CancelableContext buildCtx_;
  base::WaitGroup builds_;
  base::OwnedThreads buildThreads_;  // the builds' threads, joined by Stop
};

}  // namespace orvane::server::routes

// The artwork store: the one guarded client that fetches remote pictures,
// the readers' context that every artwork reader of the server shares, and
// the work that brings catalogue pictures into the artwork cache — the job
// runner of the durable materialisation queue (local pictures, run by import
// workers 1 and 2), the materialisation of an entity's other pictures during
// a metadata refresh, and the audit that resets rows whose cache file went.
//
// Thread safety: every call is safe from any thread at once. The Server
// makes one store and keeps it until its services have stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpclient/httpclient.h"
#include "server/artwork/artwork_hashes.h"
#include "server/artwork/remote_artwork.h"
#include "server/kernel/background.h"

namespace orvane::server::artwork {

// The error a materialisation job that could not prepare its picture
// records.
extern const base::Error
    kErrLocalArtworkUnavailable;  // "local artwork bytes unavailable or invalid"
// What materializeExistingArtwork reports for a picture it could not copy.
extern const base::Error kErrArtworkBytesUnavailable;  // "artwork bytes unavailable"

// Jobs of an unreachable library folder wait this long, without an attempt.
inline constexpr base::Duration kOfflineArtworkDeferral = std::chrono::minutes(10);
// One materialisation job may take this long.
inline constexpr base::Duration kArtworkJobLimit = std::chrono::seconds(20);

// What the store uses. Pointers are borrowed and must outlive the store;
// empty functions are not called (rootReachable: every root is reachable).
struct ArtworkStoreDeps {
  graph::Store* store = nullptr;               // null: no job is claimed
  const storage::Resolver* storage = nullptr;  // null: pictures on SMB shares are not read
  http::OpenSlots batchOpenSlots{2};           // the server's background open pool
  std::string artworkCacheDir;                 // the artwork cache root as configured; empty: none
  // The reachability of a library folder (cached by the caller); an error
  // does not defer.
  std::function<base::Result<bool>(const base::Context&, const std::string& rootUri)> rootReachable;
  std::function<void(const base::Context&)> publishProgress;  // the import-queue progress
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> recordDiagEvent;
  // The remote client's options; tests reach a local server through them.
  httpclient::Options remoteClient = remoteArtworkClientOptions();
};

class ArtworkStore {
 public:
  // Starts libvips with only the artwork loaders open (artphash::StartVips;
  // a failure is logged, and every later decode reports it).
  explicit ArtworkStore(ArtworkStoreDeps deps);
  ArtworkStore(const ArtworkStore&) = delete;
  ArtworkStore& operator=(const ArtworkStore&) = delete;

  // The readers' context, its remote fetch through this store's client.
  // Copies share its slots and read threads.
  const ArtworkHashContext& hashContext() const { return hash_; }
  RemoteArtworkFetcher& remote() { return remote_; }

  // Claims one materialisation job and runs it: worked is false when there
  // was none (err: the claim's error). A job whose library folder is
  // unreachable is deferred; one whose picture cannot be prepared within
  // kArtworkJobLimit is settled as a failure (put back at once, with the
  // context's error, when ctx ended), with the picture's refusal when it is
  // refused; a failed store write is settled and returned.
  LaneResult runOneArtworkMaterializeJob(const base::Context& ctx);
  // Retries the job after 60 s, 300 s or 1800 s (attempt 1 or less, 2, 3)
  // or fails it after its fourth attempt, or at once for a refused picture
  // (artphash::IsRefusedPicture), recording "local_artwork_import" (urgent
  // when failed).
  void settleArtworkMaterializeFailure(std::string_view jobId, std::string_view artworkId,
                                       std::string_view entityId, int64_t attempt,
                                       const base::Error& err);
  // Moves the claimed job and every pending job at or under root 10
  // minutes ahead without counting an attempt; errors are logged.
  void deferArtworkJobsForOfflineRoot(std::string_view jobId, std::string_view root);

  // Copies the entity's unmaterialised pictures that have no local source
  // into the cache; the number materialised and the last error.
  struct MaterializeCount {
    int64_t materialized = 0;
    base::Error lastErr{};
  };
  MaterializeCount materializeExistingArtwork(const base::Context& ctx, std::string_view entityId);

  // One page of the cache audit: up to limit materialised rows after cursor
  // whose cache file is missing, empty or outside the cache are reset to
  // unmaterialised. next is the page's last id when the page was full, else
  // empty (the next audit starts over).
  struct ReconcileResult {
    int64_t examined = 0;
    int64_t reset = 0;
    std::string next{};
    base::Error err{};
  };
  ReconcileResult reconcileMaterializedArtworkCache(const base::Context& ctx,
                                                    std::string_view cursor, int64_t limit);

 private:
  void diag(std::string_view kind, bool urgent, base::JsonObject fields);
  void publish(const base::Context& ctx);
  // True when the row's cache file is there (remote: its remote cache file;
  // other: a non-empty regular file inside the cache root).
  bool cacheFilePresent(std::string_view uri) const;

  const ArtworkStoreDeps d_;
  RemoteArtworkFetcher remote_;
  ArtworkHashContext hash_;
};

}  // namespace orvane::server::artwork

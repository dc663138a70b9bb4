// The long-lived pieces that every part of the server uses: the event rings,
// the answers each caller has open, the access policy with the active
// profiles and the audit, the admin activity table, storage reachability
// and the open slot pools, the library list's reachability cache, the
// library search, the storage warm-up, the remote-access switch and the
// enrichment provider registry. The Server makes one before its services
// and passes its pieces to each service and route family that uses them.
//
// Thread safety: each piece has its own locking (see its header); the
// provider registry is swapped whole under its own mutex.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "enrich/registry.h"
#include "server/access/access_audit.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/access/confinement.h"
#include "server/access/open_streams.h"
#include "server/http/bounded_open.h"
#include "server/kernel/background.h"
#include "server/kernel/services.h"
#include "server/live/live_hub.h"
#include "server/live/stream_events.h"
#include "server/routes/activity.h"
#include "server/routes/library_search.h"
#include "server/routes/rail_cache.h"
#include "server/scan/library_health.h"
#include "server/scan/scan_retry.h"
#include "server/scan/storage_warm.h"

namespace orvane::graph {
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server {

class SharedServices {
 public:
  // What the pieces borrow. The references must outlive this object; the
  // functions are called only once requests or loops run, and may reach
  // services made after this object.
  struct Deps {
    graph::Store* store = nullptr;              // may be null
    const storage::Resolver* storage = nullptr;  // may be null
    scan::ScanClock& clock;
    // Where the server's publications go, read at every publication.
    LiveHub* const& live;
    // The session log that urgent events raise; set after construction.
    SessionLog* const& sessionLog;
    // Called when a household member's access changed; set after
    // construction.
    const std::function<void()>& accountAccessChanged;
    // The pool of background storage opens; absent: two of our own.
    std::optional<http::OpenSlots> batchSlots;
    std::string storageWarmCachePath;
    // A library scan runs or waits; the import workers are woken; the
    // import workers find the library offline.
    std::function<bool()> scanActive;
    std::function<void()> wakeImportWorkers;
    std::function<bool(const base::Context&, std::string_view libraryId)> libraryOffline;
  };

  explicit SharedServices(Deps deps);
  SharedServices(const SharedServices&) = delete;
  SharedServices& operator=(const SharedServices&) = delete;

  // Records a diagnostic or stream event (stream_events.h).
  void recordDiag(std::string_view kind, bool urgent, base::JsonObject fields) {
    events.recordDiagEvent(kind, urgent, std::move(fields));
  }
  void recordStream(std::string_view kind, bool urgent, base::JsonObject fields) {
    events.recordStreamEvent(kind, urgent, std::move(fields));
  }
  std::function<void(std::string_view, bool, base::JsonObject)> diagRecorder() {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      recordDiag(kind, urgent, std::move(fields));
    };
  }
  std::function<void(std::string_view, bool, base::JsonObject)> streamRecorder() {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      recordStream(kind, urgent, std::move(fields));
    };
  }

  // The current provider registry, and its replacement (enrich_registry.h)
  // with the secret values it was configured with.
  std::shared_ptr<const enrich::Registry> enrichRegistry();
  void setEnrichRegistry(std::shared_ptr<const enrich::Registry> fresh,
                         std::vector<std::string> secrets = {});
  // The configured secrets of the current registry, masked in every text
  // the pipeline keeps or reports.
  std::vector<std::string> enrichSecrets();

 private:
  // Publishes wherever the live target points at the time.
  class LiveForward final : public LiveHub {
   public:
    explicit LiveForward(LiveHub* const& target) : target_(target) {}
    void Publish(std::string_view topic, const base::JsonValue& data) override {
      target_->Publish(topic, data);
    }
    void CloseAll() override {}

   private:
    LiveHub* const& target_;
  };

  Deps d_;

 public:
  // The byte answers being sent to remote callers (streams, artwork,
  // trickplay, subtitles, playback assets).
  access::OpenStreams openStreams;
  // The diagnostic and stream event rings; stream events go to the live
  // target, urgent ones raise the session log. Declared before everything
  // that records into them, so that it outlives their last runs.
  live::StreamEvents events{d_.live, d_.sessionLog};
  // The server's publications that must follow the live target.
  LiveForward liveForward{d_.live};
  // Who may see and play what, which profile a request acts for, and the
  // access audit queue (its writer starts with the Server).
  access::AccessControl access{d_.store, d_.accountAccessChanged};
  access::ActiveProfiles profiles{d_.store};
  access::AccessAudit audit{d_.store, diagRecorder()};
  // The admin activity table.
  routes::ActivityTracker activity{routes::ActivityOptions{
      .store = d_.store,
      .live = &liveForward,
      .now = [this] { return d_.clock.Now(); },
      .activeProfile = [this](const http::Request& r) { return profiles.activeProfileID(r); },
      .diag = diagRecorder()}};
  // Storage reachability and the open slot pools: 4 for opens a client
  // waits for, 2 for background work.
  access::StorageProbes probes{d_.storage};
  http::OpenSlots interactiveSlots{4};
  http::OpenSlots batchSlots{d_.batchSlots.value_or(http::OpenSlots(2))};
  // The library list's reachability cache; its refreshes stop in Shutdown.
  scan::LibraryHealth libraryHealth{d_.storage, d_.clock};
  // The library search and its index refreshes.
  routes::LibrarySearch search{routes::LibrarySearchServices{
      .store = d_.store, .scanActive = d_.scanActive, .wakeImportWorkers = d_.wakeImportWorkers}};
  // The storage warm-up loop: started by the entry point, stopped in
  // Shutdown. It skips the libraries the import workers find offline.
  scan::StorageWarmer storageWarm{scan::StorageWarmer::Options{.store = d_.store,
                                                               .resolver = d_.storage,
                                                               .slots = batchSlots,
                                                               .cachePath = d_.storageWarmCachePath,
                                                               .libraryOffline = d_.libraryOffline,
                                                               .waitTick = nullptr}};
  // The home rails' kept answers and the one thread that recomputes them
  // (started with the Server, stopped in Shutdown before the catalogue
  // goes); a recorded play event and a scan's end make them stale.
  SerialTasks railRecomputes;
  routes::RailCache rails{
      [this](std::function<void()> task) { railRecomputes.Post(std::move(task)); }};
  // Whether remote callers are admitted.
  std::atomic<bool> remoteAccessEnabled{true};

 private:
  // Replaced whole on every reload and never changed once published
  // (readers keep the one they took).
  std::mutex enrichMu_;
  std::shared_ptr<const enrich::Registry> enrich_;  // guarded by enrichMu_
  std::vector<std::string> enrichSecrets_;         // guarded by enrichMu_
};

}  // namespace orvane::server

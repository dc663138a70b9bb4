// The maintenance service: the start-up maintenance (the pre-scan repair,
// the catalogue maintenance behind the scheduled task
// "startup_catalog_maintenance", the duplicate film identity merge), the
// scheduled maintenance tasks, the library backfills with the artwork hash
// backfill, and the console repairs' jobs. It owns every thread it starts
// and joins them in Stop.
//
// Thread safety: the accessors, the backfills, wakeScheduledTask and the
// console jobs are safe from any thread at once. The start calls come from
// the owner's start-up task, the stops from its lifecycle thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "genres/genres.h"
#include "server/http/bounded_open.h"
#include "server/maintenance/backfill.h"
#include "server/maintenance/console_jobs.h"
#include "server/maintenance/metadata_maintenance.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/maintenance/startup_maintenance.h"
#include "server/scan/scan_retry.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}  // namespace orvane::graph
namespace orvane::enrich {
class Registry;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server {
class DatasetStore;
}

namespace orvane::server::artwork {
class ArtworkStore;
}

namespace orvane::server::maintenance {

// What the maintenance service takes. The pointers are borrowed and must
// outlive the service; each may be null (without a store nothing runs).
// An empty function does nothing (scanActive: no scan runs).
struct MaintenanceServiceDeps {
  graph::Store* store = nullptr;
  modes::Registry* registry = nullptr;  // the modes a backfill scans through
  const storage::Resolver* storage = nullptr;
  // The pool of background storage opens (two slots).
  http::OpenSlots batchOpenSlots{2};
  std::string artworkCacheDir;  // the artwork cache root as configured; empty: none
  // The artwork store whose readers (and remote copies) the artwork hash
  // backfill uses; null: readers of the service's own, without remote
  // copies.
  artwork::ArtworkStore* artworks = nullptr;
  int64_t importWorkers = 0;  // without workers "metadata_refresh" is off
  // The media cache, swept only when persistent; the folder the spool
  // folders are made in.
  std::string mediaCacheDir;
  bool mediaCachePersistent = false;
  std::string tempDir;
  scan::ScanClock* clock = nullptr;  // null: the system clock
  // The maintenance window's clock; null: base::LocalZone().
  const base::Zone* zone = nullptr;
  // The import's batch writer, whose tasks metadata maintenance queues its
  // work in; null: each write is a transaction of its own.
  graph::MetadataWriteBatcher* metadataWrites = nullptr;
  // The current provider registry; empty: no mode has providers.
  std::function<std::shared_ptr<const enrich::Registry>()> enrichRegistry;
  // The TMDb key of the environment and the installation default; only
  // their presence is used.
  std::string tmdbKeyEnv;
  std::string tmdbKeyBundled;
  // The IMDb dataset when one is open (a DatasetStore that is no IMDb
  // lookup counts as none); empty: none.
  std::function<DatasetStore*()> imdb;
  // The MusicBrainz dataset when one is open (a DatasetStore that is no
  // MusicBrainz lookup counts as none); empty: none.
  std::function<DatasetStore*()> musicBrainz;

  std::function<bool()> scanActive;
  std::function<void()> invalidateMetadataFinalization;
  std::function<void(const base::Context&, std::string_view modeId)> finalizeMetadataPassIfIdle;
  std::function<void()> wakeImportWorkers;
  // The import-queue progress the scheduled tasks publish, and the one a
  // backfill publishes after queuing.
  std::function<void(const base::Context&)> publishProgress;
  std::function<void(const base::Context&)> publishBackfillProgress;
  // Queues a library's enrichment (reset: earlier jobs too); the number of
  // jobs queued.
  std::function<base::Result<int64_t>(const base::Context&, bool reset, const core::Library&)>
      enqueueLibraryEnrichment;
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> recordDiagEvent;
  // This process's spool folder; empty when none was made.
  std::function<std::string()> currentSpoolDir;
  // The enrichment pipeline's provider presentation rebuild, run by the
  // start-up maintenance; empty: reported as not available.
  std::function<base::Error(const base::Context&)> runProviderPresentationRebuild;
  // The music genre taxonomy's lookups for the start-up genre
  // normalisation; empty: that step is reported as not available.
  genres::GenreTaxonomy genreTaxonomy;
  // One job of the metadata refresh queue (the metadata refresh worker's
  // runner): false when there was none. Empty: "metadata_refresh" is off.
  std::function<base::Result<bool>(const base::Context&)> runOneMetadataRefreshJob;
};

class MaintenanceService {
 public:
  explicit MaintenanceService(MaintenanceServiceDeps deps);
  ~MaintenanceService();  // Stop
  MaintenanceService(const MaintenanceService&) = delete;
  MaintenanceService& operator=(const MaintenanceService&) = delete;

  // The start-up task's first step: the repair of SMB file identities that
  // runs before the import workers start. On the caller's thread.
  void runPreScanStartupMaintenance(const base::Context& ctx);
  // The catalogue maintenance given the server's start time: the warning of
  // StartupMaintenanceWarning when steps were skipped or failed.
  base::Error runStartupMaintenance(const base::Context& ctx, base::Time cutoff);
  // The start-up step "scheduled tasks": their loop, with ctx (the
  // background context), until ctx ends or Stop. Once; nothing without a
  // store or after Stop.
  void startScheduledTasks(const base::Context& ctx, base::Time start);
  // Has the loop look at one task (or, with an empty id, every task) at
  // once, without waiting.
  void wakeScheduledTask(std::string_view taskId);
  // The start-up step "duplicate film identity merge": the films that share
  // an "imdb" or "tmdb" identifier become one, on a thread of its own with
  // the process's root context (a merge is not cut short; Stop waits for
  // it). Once; nothing without a store or after Stop.
  void startDuplicateFilmIdentityMerge();

  // Re-imports the libraries (every one by name, or the one whose id is
  // filter) through their modes, writing straight into the catalogue: each
  // library's scan queues its files for analysis, music libraries get the
  // artist repair, every library its enrichment, and the artwork hashes are
  // filled in at the end. No reports without a store. Fails with "library
  // not found: %s", "library %s mode not installed: %s" or the first step's
  // error.
  base::Result<std::vector<BackfillReport>> Backfill(const base::Context& ctx,
                                                     const std::string& filter,
                                                     const BackfillProgress& progress);
  // The artwork hash backfill over the catalogue, storage, slots and
  // artwork cache: the number of entities handled.
  base::Result<int64_t> backfillArtworkHashes(const base::Context& ctx);

  // The console repairs' jobs and the work they run.
  ConsoleJobs& consoleJobs() { return consoleJobs_; }
  ConsoleRepairs consoleRepairs();
  ScheduledTasks& scheduledTasks() { return scheduledTasks_; }
  // The metadata maintenance passes, their view and the credential
  // backfill.
  MetadataMaintenance& metadataMaintenance() { return metadata_; }

  // Cancels the running console jobs and the credential backfills and
  // waits for them; later ones are refused. Safe to call more than once.
  void stopConsoleJobs();
  // stopConsoleJobs, then ends the scheduled task loop and waits for it and
  // for the identity merge. Safe to call more than once.
  void Stop();

 private:
  MaintenanceFollowUps followUps();
  // The datasets' lookups, null when there is none.
  IMDbLookup* imdbLookup();
  MusicBrainzLookup* musicBrainzLookup();

  const MaintenanceServiceDeps d_;
  // Local artwork picture reads at once, for the backfill without an
  // artwork store.
  http::OpenSlots artworkReadSlots_{4};
  ScheduledTasks scheduledTasks_;
  MetadataMaintenance metadata_;
  // Counts the scheduled task loop.
  base::WaitGroup loops_;
  std::mutex mu_;
  std::thread merge_;     // guarded by mu_
  bool stopped_ = false;  // guarded by mu_; nothing starts once set
  ConsoleJobs consoleJobs_;
};

}  // namespace orvane::server::maintenance

// The scan service: every library scan of the server, whatever asked for it,
// from its request to its recorded end (library_scan.cpp), the retries after
// a partial scan and the start-up resumption of interrupted scans
// (scan_retry.cpp), and the library scan schedule's loop (scan_schedule.cpp).
// It owns the scan hub, the retry and resumption timers and the schedule
// loop's thread; it borrows the catalogue, the modes, the storage, the clock
// and the server's background context, and reaches the import only through
// the functions it is given.
//
// Thread safety: every public call is safe from any thread, except the stop
// phases, which the shutdown calls from one thread in their order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/catalog.h"
#include "server/kernel/background.h"
#include "server/scan/library_scan.h"
#include "server/scan/scan_hub.h"
#include "server/scan/scan_retry.h"
#include "server/scan/scan_schedule.h"
#include "server/scan/scan_work.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}
namespace orvane::server {
class LibraryScanTestPeer;
}

namespace orvane::server::scan {

class ScanService {
 public:
  using DiagFunc = std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;

  // What the service uses. Everything borrowed must outlive the service; the
  // functions may be empty where said and are called from the scans' and
  // the timers' tasks.
  struct Services {
    graph::Store* store = nullptr;               // may be null: no scan starts
    modes::Registry* registry = nullptr;         // may be null: no mode is installed
    const storage::Resolver* storage = nullptr;  // may be null
    ScanClock* clock = nullptr;                  // required
    BackgroundContext* background = nullptr;     // required; cancelled by the shutdown
    // Publishes a live record (the hub's "scan" topic); empty: none.
    std::function<void(std::string_view topic, const base::JsonValue& data)> publish;
    // Diagnostic events of the schedule and of the default scan services;
    // empty: only the process log.
    DiagFunc recordDiagEvent;
    // Whether every folder of a library can be reached; empty: unknown, so
    // no unseen file is marked missing.
    std::function<base::Result<bool>(const base::Context&, const core::Library&)>
        libraryFoldersReachable;
    // The import's side: wake its workers, publish its queues' progress,
    // mark the music finalisation stale, and whether it finds a library
    // offline. Each may be empty.
    std::function<void()> wakeImportWorkers;
    std::function<void(const base::Context&)> publishImportProgress;
    std::function<void()> invalidateMetadataFinalization;
    std::function<bool(const base::Context&, const std::string& libraryId)> libraryOffline;
    // The library's enrichment queueing, which scans and the import's
    // finalisation and backfill call (LibraryScanServices); empty: nothing
    // is queued. The catalogue work of the scan routes' re-enrichment runs;
    // null: none of it is available.
    LibraryScanServices::EnqueueFunc enqueueLibraryEnrichment;
    // The album track counts a scan of a music library recomputes at its
    // end; empty: kErrNotAvailable.
    std::function<base::Error(const base::Context&)> recomputeAlbumTrackCounts;
    // The game soundtrack links a scan of a music or games library makes
    // at its end; empty: kErrNotAvailable.
    LibraryScanServices::LinkSoundtracksFunc linkSoundtracks;
    std::shared_ptr<ReEnrichmentWork> reEnrichWork;
    // Called at the end of every scan run (the home rails' cache goes
    // stale); empty: nothing.
    std::function<void()> scanEnded;
    // Called at the end of every scan run after the watched roll-ups are
    // rebuilt: the default profile's living home record is rebuilt in the
    // background; empty: nothing.
    std::function<void()> refreshLivingHome;
  };

  explicit ScanService(Services services);
  // Stop, then the hub: a run still going is cancelled and waited for.
  ~ScanService();
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // The scan hub (the scan routes and tests use it directly), and its slot,
  // empty once endRuns has run.
  ScanHub& hub() { return *hub_; }
  const std::unique_ptr<ScanHub>& hubSlot() const { return hub_; }
  // Whether a scan runs or waits; the modes of the running ones.
  bool active() const;
  std::vector<std::string> activeModes() const;
  // The calls a scan run makes into neighbouring subsystems; the import and
  // the backfill use them too.
  LibraryScanServices& services() { return *scanServices_; }
  // The schedule's clock and wake signal (the settings routes wake it).
  LibraryScanSchedule& schedule() { return schedule_; }
  // The re-enrichment steps, shared with the runs the hub may still hold.
  const std::shared_ptr<ReEnrichmentWork>& reEnrichWork() const { return reEnrichWork_; }

  // Checks a scan request and hands it to the hub. reason is "manual",
  // "scheduled", "partial_retry", "resume" or "migration"; path is empty for
  // a whole-library scan. Errors only for a request that cannot start
  // (kErrLibraryNotFound, kErrLibraryModeNotInstalled, the folder errors).
  base::Error startLibraryScanPath(const std::string& libraryId, const std::string& reason,
                                   const std::string& path);
  // Every scan request of the server (routes, retries, resumption,
  // schedule) goes through here: to the test starter when one is set, else
  // to startLibraryScanPath.
  base::Error requestLibraryScan(const std::string& libraryId, const std::string& reason,
                                 const std::string& path);

  // Retries and resumption (scan_retry.cpp). A retry replaces the library's
  // earlier one and fires at retryAt (at once when past); nothing once the
  // background context ended or the timers stopped.
  void scheduleLibraryScanRetry(const std::string& libraryId, int64_t attempt, base::Time retryAt);
  void cancelLibraryScanRetry(const std::string& libraryId);
  // Rebuilds the stored retries, then 2 s later requests a "resume" scan of
  // every library whose last scan did not end well.
  void resumeInterruptedScans(const base::Context& ctx);

  // The schedule (scan_schedule.cpp). The effective schedule and its
  // settings view (defaults when the settings cannot be read); the loop,
  // started once with the background context on a thread of the service,
  // checks 30 s after it starts, then every 60 s or when woken, until the
  // context ends or Stop; one check requests a scheduled scan of every
  // reachable library when a pass is due at now, except the libraries whose
  // own scan since makes them not due.
  LibraryScanConfig libraryScanConfig(const base::Context& ctx);
  LibraryScanView libraryScanView(const base::Context& ctx);
  void startLibraryScanScheduler(const base::Context& ctx);
  void tryScheduledLibraryScan(const base::Context& ctx, base::Time now);

  // Test seam: the function every retry, resumption, scheduled and manual
  // scan request goes to instead of startLibraryScanPath (empty: that one
  // again).
  void setScanStarterForTest(ScanStarter start);

  // --- the shutdown's phases, in this order, after the background context
  // was cancelled ---

  // Stops the retry and resumption timers and refuses new ones.
  void stopTimers();
  // Waits for the timer work under way (a scan request), then cancels the
  // running scans and drops the queued ones, without waiting for them.
  void stopScans();
  // stopTimers, then joins the schedule loop and waits for every timer
  // function of the service that has begun. Idempotent.
  void Stop();
  // Waits for the running scan to return (its end state and finish hook
  // included); the hub goes with it.
  void endRuns();

 private:
  friend class ::orvane::server::LibraryScanTestPeer;  // tests swap the scan services
  struct LibraryScanOutcome;                           // what the walk left for the finish step
  class TimerGate;

  // The run the scan hub executes for one checked request; its error
  // becomes the hub's final phase.
  base::Error runLibraryScan(const base::Context& ctx, const ScanProgressFunc& progress,
                             const LibraryScanRequest& req);
  // Opens the writer, walks through the mode, commits and publishes; the
  // walk's outcome goes into out.
  void walkLibrary(const base::Context& ctx, const ScanProgressFunc& progress,
                   const ScanProgressFunc& walkProgress, const LibraryScanRequest& req,
                   const core::Library& library, LibraryScanOutcome& out);
  // Records the scan's end state, events and retry; may replace out's error.
  void finishLibraryScan(const base::Context& ctx, const LibraryScanRequest& req,
                         const core::Library& library, LibraryScanOutcome& out);
  // Reorders the library's folders: fewest catalogued files first.
  void prioritizeSparseScanFolders(const base::Context& ctx, core::Library& library);
  // Marks the unseen files of a whole library, or of one folder, missing
  // when its storage is reachable.
  base::Error pruneMissingFilesAfterScan(const base::Context& ctx,
                                         const std::vector<std::string>& seen,
                                         const core::Library& library);
  base::Error markMissingFilesAfterPartialScan(const base::Context& ctx,
                                               const std::string& folderUri,
                                               const std::vector<std::string>& seen,
                                               const core::Library& library);
  base::Result<bool> foldersReachable(const base::Context& ctx, const core::Library& library);
  // Wakes the import workers and publishes the queues' progress.
  void wakeImportWorkersAndPublish();
  void wakeImportWorkers();
  // The hub's finish hook: the watched roll-ups, then the import workers.
  void scanFinished();

  // A timer of the clock that runs fn through the gate, so that no timer
  // function outlives Stop.
  std::unique_ptr<ScanTimer> arm(base::Duration d, std::function<void()> fn);
  // Runs work unless the background context ended, counted in timerWork_;
  // false when it did not run.
  bool runScanTimerWork(const std::function<void()>& work);
  void runLibraryScanSchedule(const base::Context& ctx);
  // Whether the import finds the library offline; false without it.
  bool libraryOffline(const base::Context& ctx, const std::string& libraryId);
  // When the library's last whole-library scan that did not fail began, on
  // the scan clock, in this process; nothing when none did.
  std::optional<base::Time> libraryScannedAt(const std::string& libraryId);

  const Services s_;
  ScanClock& clock_;
  BackgroundContext& background_;

  std::unique_ptr<LibraryScanServices> scanServices_;
  const std::shared_ptr<ReEnrichmentWork> reEnrichWork_;
  LibraryScanSchedule schedule_{clock_};  // has its own mutex

  std::mutex libraryScannedMu_;
  std::map<std::string, base::Time> libraryScannedAt_;  // guarded by libraryScannedMu_

  struct ScheduledScanRetry {
    std::unique_ptr<ScanTimer> timer;
    uint64_t token = 0;  // unique for every scheduled retry
  };
  std::mutex mu_;
  std::map<std::string, ScheduledScanRetry> retryTimers_;  // guarded by mu_
  uint64_t retryTokens_ = 0;                               // guarded by mu_
  std::unique_ptr<ScanTimer> resumeTimer_;                 // guarded by mu_
  bool timersStopped_ = false;                             // guarded by mu_
  ScanStarter scanStarter_;                                // guarded by mu_
  BackgroundTask scheduler_;                               // the schedule loop

  // The timer work under way (retries, resumption, schedule signals).
  base::WaitGroup timerWork_;
  const std::shared_ptr<TimerGate> gate_;

  // Last, so that it goes first: its running scan uses everything above.
  std::unique_ptr<ScanHub> hub_;
};

}  // namespace orvane::server::scan

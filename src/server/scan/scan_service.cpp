// The scan service's construction, its hub's finish hook and its stop
// phases; the runs, the timers and the schedule live in library_scan.cpp,
// scan_retry.cpp and scan_schedule.cpp.
#include "server/scan/scan_service.h"

#include <condition_variable>
#include <utility>

#include "base/log.h"
#include "graph/playstate/playstate.h"
#include "graph/store.h"

namespace orvane::server::scan {

// Lets the timer functions of the service in until it closes; closing waits
// for those inside.
class ScanService::TimerGate {
 public:
  bool enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  void close() {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int inside_ = 0;       // guarded by mu_
};

ScanService::ScanService(Services services)
    : s_(std::move(services)),
      clock_(*s_.clock),
      background_(*s_.background),
      scanServices_(newLibraryScanServices(
          s_.publishImportProgress, s_.invalidateMetadataFinalization, s_.recordDiagEvent,
          s_.enqueueLibraryEnrichment, s_.recomputeAlbumTrackCounts, s_.linkSoundtracks)),
      reEnrichWork_(s_.reEnrichWork ? s_.reEnrichWork
                                    : std::make_shared<UnavailableReEnrichmentWork>()),
      gate_(std::make_shared<TimerGate>()),
      hub_(std::make_unique<ScanHub>(s_.publish)) {
  hub_->setOnFinish([this] { scanFinished(); });
}

ScanService::~ScanService() {
  Stop();
  endRuns();
}

bool ScanService::active() const { return hub_ != nullptr && hub_->active(); }

std::vector<std::string> ScanService::activeModes() const {
  return hub_ != nullptr ? hub_->activeModes() : std::vector<std::string>{};
}

base::Result<bool> ScanService::foldersReachable(const base::Context& ctx,
                                                 const core::Library& library) {
  if (!s_.libraryFoldersReachable) return false;
  return s_.libraryFoldersReachable(ctx, library);
}

void ScanService::wakeImportWorkers() {
  if (s_.wakeImportWorkers) s_.wakeImportWorkers();
}

void ScanService::scanFinished() {
  const base::Context ctx = background_.ctx();
  if (!ctx.Done() && s_.store != nullptr) {
    if (auto err = s_.store->playState().RebuildWatchedRollups(ctx); err && !ctx.Done()) {
      base::Logf("watched rollup rebuild after scan: {}", err);
    }
  }
  if (s_.refreshLivingHome) s_.refreshLivingHome();
  if (s_.scanEnded) s_.scanEnded();

  wakeImportWorkers();
}

std::unique_ptr<ScanTimer> ScanService::arm(base::Duration d, std::function<void()> fn) {
  return clock_.AfterFunc(d, [gate = gate_, fn = std::move(fn)] {
    if (!gate->enter()) return;
    fn();
    gate->leave();
  });
}

// --- stop phases ---

void ScanService::stopScans() {
  // Timer work that began before the stop (a scan request under way), so
  // that the hub's stop below sees what it requested.
  timerWork_.Wait();
  if (hub_) hub_->StopAll();
}

void ScanService::Stop() {
  stopTimers();
  scheduler_.Stop();
  gate_->close();
}

void ScanService::endRuns() { hub_.reset(); }

}  // namespace orvane::server::scan

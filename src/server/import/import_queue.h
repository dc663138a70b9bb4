// The import-queue statistics the owner watches (GET /api/import-queue) and
// their live "queue" events on the hub, throttled to one per 250 ms with a
// trailing event. The import workers call ImportQueueProgress::Publish after
// every job outcome; scans and other producers of queue work may too. An
// event goes out only when it says something new: "queue" when the
// statistics differ from the last ones sent, and "catalog" ({version,
// count, ready} of the catalogue snapshot, as GET /api/hydrate names it)
// when the snapshot's version moved since the last one sent, so that
// clients read the catalogue again only when it changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/progress.h"
#include "graph/queues.h"
#include "server/http/http.h"
#include "server/kernel/services.h"
#include "server/scan/scan_retry.h"
#include "server/schedule/maintenance_config.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::import {

// The least time between two "queue" events.
inline constexpr std::chrono::milliseconds kImportProgressInterval{250};

// Today at startHour:00:00 in now's offset, or the same time tomorrow when
// that is not after now.
base::Time nextMaintenanceWindowStart(base::Time now, int64_t startHour);

// Whether this build runs the local catalogue matching of the enrichment
// queue (the import workers' enrichment runner). Without one those jobs only
// wait.
inline constexpr bool kLocalMatchingAvailable = true;

// Sets the states of the analysis progress and its stages: "complete"
// without pending or running jobs; "unavailable" for "audio_features" work
// when there is no audio analyser; "active" for a stage other than
// "audio_features", one with running jobs, or while bulk work is allowed;
// else "scheduled" with nextRunAt the next window start. The whole is
// "active" when any stage is, else "scheduled", else "unavailable", else
// "complete". now is local time.
void decorateAnalysisQueueProgress(core::QueueProgress& analysis,
                                   const schedule::MaintenanceConfig& c, base::Time now,
                                   bool audioAnalyser);

// The statistics with the analysis decoration, the provider-retry notice
// and, unless audioAnalyser (ffmpeg resolved, so music analysis jobs run),
// the notice "audio_analysis_unavailable". store may be null: all-zero
// statistics and no error. now is local time. Errors: the queue reads'.
// providers are the active metadata providers, whose due retries the
// statistics count. unreachable are the outside services that cannot be
// reached now: listed as they are, each with the notice
// "service_unreachable" titled "<name> unreachable".
base::Result<graph::ImportQueueStats> importQueueStats(
    const base::Context& ctx, graph::Store* store, base::Time now, bool audioAnalyser,
    const std::vector<std::string>& providers,
    const std::vector<graph::UnreachableService>& unreachable = {});

// The identifiers of the active metadata providers; empty: none.
using ActiveProvidersFunc = std::function<std::vector<std::string>()>;
// The outside services unreachable now; empty: none.
using UnreachableServicesFunc = std::function<std::vector<graph::UnreachableService>()>;

// The throttled publisher of "queue" events. Safe from any thread; the
// lock guards the last publication time and the pending trailing timer.
// store and hub may be null (nothing is published); both and the clock must
// outlive the publisher's last timer, which StopTimer prevents.
// audioAnalyser is importQueueStats'.
class ImportQueueProgress {
 public:
  ImportQueueProgress(graph::Store* store, LiveHub* hub, scan::ScanClock& clock,
                      bool audioAnalyser, ActiveProvidersFunc providers = {},
                      UnreachableServicesFunc unreachable = {});
  ~ImportQueueProgress();
  ImportQueueProgress(const ImportQueueProgress&) = delete;
  ImportQueueProgress& operator=(const ImportQueueProgress&) = delete;

  // publishImportQueueProgress: publishes now when 250 ms passed since the
  // last event (or none was sent), else makes sure one trailing event
  // follows when the 250 ms are up. Publishing sends "queue" only when the
  // statistics changed and "catalog" only when the snapshot version did. A
  // statistics read error drops the "queue" event.
  void Publish(const base::Context& ctx);
  // stopImportQueueProgressTimer: stops and forgets a pending trailing timer
  // and waits for a trailing event that is already being published, so that
  // the catalogue and hub may go once it returns. Never call it from the
  // hub's Publish.
  void StopTimer();
  // Test seam: how many StopTimer calls wait for a trailing event right now.
  int stopsWaitingForTest();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// The route family of GET /api/import-queue.
class ImportQueueRoutes {
 public:
  struct Services {
    graph::Store* store = nullptr;
    scan::ScanClock* clock = nullptr;
    ActiveProvidersFunc providers{};
    UnreachableServicesFunc unreachable{};
    bool audioAnalyser = false;  // importQueueStats'
  };
  explicit ImportQueueRoutes(Services s)
      : store_(s.store),
        clock_(*s.clock),
        providers_(std::move(s.providers)),
        unreachable_(std::move(s.unreachable)),
        audioAnalyser_(s.audioAnalyser) {}
  // GET /api/import-queue (owner only): Cache-Control "no-store"; 200 with
  // the statistics (all zero without a catalogue), 500 on a read error.
  void importQueueStatus(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* store_;
  scan::ScanClock& clock_;
  const ActiveProvidersFunc providers_;
  const UnreachableServicesFunc unreachable_;
  const bool audioAnalyser_;
};

}  // namespace orvane::server::import

// Import-queue statistics, their decoration and the throttled "queue" events.
#include "server/import/import_queue.h"

#include <condition_variable>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "graph/browse/browse_index.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/schedule/task_schedule.h"

namespace orvane::server::import {

using http::Request;
using http::ResponseWriter;
using scan::ScanClock;
using scan::ScanTimer;
using schedule::MaintenanceConfig;
using schedule::maintenanceConfigFrom;
using schedule::maintenanceWindowContains;

using namespace std::chrono_literals;

namespace {

base::Time atHour(base::Time day, int64_t hour, int32_t offset) {
  base::Time::Civil c = day.ToCivil();
  c.hour = static_cast<int>(hour);
  c.minute = 0;
  c.second = 0;
  return base::Time::FromCivil(c, 0, offset);
}

}  // namespace

base::Time nextMaintenanceWindowStart(base::Time now, int64_t startHour) {
  base::Time start = atHour(now, startHour, now.Offset());
  if (start.After(now)) return start;
  return atHour(now.Add(24h), startHour, now.Offset());
}

void decorateAnalysisQueueProgress(core::QueueProgress& analysis, const MaintenanceConfig& c,
                                   base::Time now, bool audioAnalyser) {
  const bool daily = c.mode == "scheduled";
  const bool allowed =
      !daily || maintenanceWindowContains(c.startHour, c.endHour, now.ToCivil().hour);
  const std::string nextRun =
      allowed ? std::string() : nextMaintenanceWindowStart(now, c.startHour).FormatRFC3339Nano();
  bool anyActive = false, anyScheduled = false, anyUnavailable = false;
  for (core::QueueProgressStage& s : analysis.stages) {
    s.nextRunAt.clear();
    const bool music = s.key == "audio_features";
    if (s.pending == 0 && s.running == 0) {
      s.state = "complete";
    } else if (music && !audioAnalyser) {
      s.state = "unavailable";
      anyUnavailable = true;
    } else if (!music || s.running > 0 || allowed) {
      s.state = "active";
      anyActive = true;
    } else {
      s.state = "scheduled";
      s.nextRunAt = nextRun;
      anyScheduled = true;
    }
  }
  analysis.nextRunAt.clear();
  if (anyActive) {
    analysis.state = "active";
  } else if (anyScheduled) {
    analysis.state = "scheduled";
    analysis.nextRunAt = nextRun;
  } else if (anyUnavailable) {
    analysis.state = "unavailable";
  } else {
    analysis.state = "complete";
  }
}

base::Result<graph::ImportQueueStats> importQueueStats(
    const base::Context& ctx, graph::Store* store, base::Time now, bool audioAnalyser,
    const std::vector<std::string>& providers,
    const std::vector<graph::UnreachableService>& unreachable) {
  graph::ImportQueueStats stats;
  if (store == nullptr) return stats;
  auto counts = store->fileQueues().ImportQueueStats(ctx);
  if (!counts) return counts.error();
  stats = std::move(*counts);

  MaintenanceConfig config;  // the defaults when the settings cannot be read
  if (auto settings = store->settings().GetSettings(ctx)) config = maintenanceConfigFrom(*settings);
  decorateAnalysisQueueProgress(stats.analysis, config, now, audioAnalyser);

  auto due = store->enrichQueues().DueProviderEnrichErrorCount(ctx, now, providers);
  if (!due) return due.error();
  stats.providerRetriesDue = *due;
  if (stats.providerRetriesDue > 0) {
    stats.notices.push_back(
        {.code = "provider_retries_due",
         .title = fmt::format("{} metadata provider retries due", stats.providerRetriesDue),
         .detail = "They will drain automatically in paced batches during metadata maintenance.",
         .severity = "info"});
  }
  // One notice per service that cannot be reached, however many jobs wait
  // for it.
  stats.unreachableServices = unreachable;
  for (const graph::UnreachableService& u : unreachable) {
    stats.notices.push_back(
        {.code = "service_unreachable",
         .title = fmt::format("{} unreachable", u.name),
         .detail = fmt::format("Its requests fail to resolve or connect since {}. The jobs that "
                               "need it wait; one request tries again at {}.",
                               u.since, u.nextProbeAt),
         .severity = "warning"});
  }
  // The enrichment lanes claim nothing until the local matching exists: its
  // waiting jobs are unavailable work, not activity.
  if (!kLocalMatchingAvailable && (stats.enrich.pending > 0 || stats.enrich.running > 0)) {
    stats.enrich.state = "unavailable";
    stats.notices.push_back({.code = "catalog_matching_unavailable",
                             .title = "Catalog matching is not available in this build",
                             .detail = "Catalog matching jobs stay queued until it is.",
                             .severity = "info"});
  }
  // Without ffmpeg the music analysis lanes claim nothing.
  if (!audioAnalyser) {
    stats.notices.push_back({.code = "audio_analysis_unavailable",
                             .title = "Audio analysis is not available in this build",
                             .detail = "Music analysis jobs stay queued until it is.",
                             .severity = "info"});
  }
  return stats;
}

// --- the publisher ---

struct ImportQueueProgress::state : std::enable_shared_from_this<state> {
  graph::Store* store;
  LiveHub* hub;
  ScanClock& clock;
  const bool audioAnalyser;
  const ActiveProvidersFunc providers;
  const UnreachableServicesFunc unreachable;
  std::mutex mu;
  std::condition_variable idle;        // signalled when a trailing event ends
  bool published = false;              // guarded by mu
  base::Time last{};                   // guarded by mu; meaningful once published
  std::unique_ptr<ScanTimer> timer{};  // guarded by mu; the pending trailing event
  uint64_t timerSeq = 0;               // guarded by mu; names the pending timer
  int trailing = 0;                    // guarded by mu; trailing events publishing now
  int stopsWaiting = 0;                // guarded by mu; StopTimer calls waiting for them
  // Held while one event reads the statistics and goes out: events leave
  // one at a time, and the one that leaves last read the catalogue last, so
  // clients never end on a stale picture.
  std::mutex sendMu;
  // What went out last (guarded by sendMu): the statistics of the last
  // "queue" event and the snapshot version of the last "catalog" event.
  std::optional<graph::ImportQueueStats> lastStats{};
  std::string lastVersion{};

  state(graph::Store* s, LiveHub* h, ScanClock& c, bool a, ActiveProvidersFunc p,
        UnreachableServicesFunc u)
      : store(s),
        hub(h),
        clock(c),
        audioAnalyser(a),
        providers(std::move(p)),
        unreachable(std::move(u)) {}

  void publish(const base::Context& ctx) {
    if (store == nullptr || hub == nullptr) return;
    const base::Time now = clock.Now();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Before the first event there is no last time to measure from (the
      // zero time is too far back to subtract).
      if (published) {
        const base::Duration since = now.Sub(last);
        if (since < kImportProgressInterval) {
          if (timer == nullptr) armTrailing(ctx, kImportProgressInterval - since);
          return;
        }
      }
      published = true;
      last = now;
    }
    send(ctx, now);
  }

  // Caller holds mu.
  void armTrailing(const base::Context& ctx, base::Duration wait) {
    const uint64_t seq = ++timerSeq;
    std::weak_ptr<state> self = weak_from_this();
    base::Context bg = base::WithoutCancel(ctx);
    timer = clock.AfterFunc(wait, [self, bg, seq] {
      auto s = self.lock();
      if (!s) return;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        // StopTimer got here first: its caller may be closing the catalogue.
        if (s->timer == nullptr || s->timerSeq != seq) return;
        s->timer.reset();
        ++s->trailing;
      }
      s->publish(bg);
      {
        std::lock_guard<std::mutex> lock(s->mu);
        --s->trailing;
      }
      s->idle.notify_all();
    });
  }

  void send(const base::Context& ctx, base::Time now) {
    std::lock_guard<std::mutex> sending(sendMu);
    auto stats =
        importQueueStats(ctx, store, now, audioAnalyser,
                         providers ? providers() : std::vector<std::string>{},
                         unreachable ? unreachable() : std::vector<graph::UnreachableService>{});
    if (stats && lastStats != *stats) {
      base::JsonWriter w;
      WriteJSON(w, *stats);
      if (auto value = base::ParseJson(w.str())) {
        hub->Publish("queue", *value);
        lastStats = std::move(*stats);
      }
    }
    // A statistics read error drops the event; the next outcome publishes
    // again. The catalogue's version is asked either way.
    auto version = store->browse().HydrateVersionStatus(ctx);
    if (!version || version->version == lastVersion) return;
    hub->Publish("catalog", base::JsonObject{{"version", version->version},
                                             {"count", version->count},
                                             {"ready", version->ready}});
    lastVersion = version->version;
  }
};

ImportQueueProgress::ImportQueueProgress(graph::Store* store, LiveHub* hub, ScanClock& clock,
                                         bool audioAnalyser, ActiveProvidersFunc providers,
                                         UnreachableServicesFunc unreachable)
    : state_(std::make_shared<state>(store, hub, clock, audioAnalyser, std::move(providers),
                                     std::move(unreachable))) {}

ImportQueueProgress::~ImportQueueProgress() { StopTimer(); }

void ImportQueueProgress::Publish(const base::Context& ctx) { state_->publish(ctx); }

void ImportQueueProgress::StopTimer() {
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
  // A trailing event that already began still reads the catalogue and
  // writes to the hub; the caller may tear both down once this returns.
  if (state_->trailing == 0) return;
  ++state_->stopsWaiting;
  state_->idle.wait(lock, [this] { return state_->trailing == 0; });
  --state_->stopsWaiting;
}

int ImportQueueProgress::stopsWaitingForTest() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stopsWaiting;
}

// --- GET /api/import-queue ---

void ImportQueueRoutes::importQueueStatus(ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  auto stats = importQueueStats(
      r.ctx, store_, clock_.Now(), audioAnalyser_,
      providers_ ? providers_() : std::vector<std::string>{},
      unreachable_ ? unreachable_() : std::vector<graph::UnreachableService>{});
  if (!stats) {
    writeErr(w, 500, stats.error());
    return;
  }
  writeJSON(w, 200, *stats);
}

}  // namespace orvane::server::import

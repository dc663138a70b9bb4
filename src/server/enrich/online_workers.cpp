// The online workers: their start, wake and idle wait, the enqueue of a
// job, the claim and the body that rebuilds, runs and ends one claimed job.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "enrich/pipeline_helpers.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "server/enrich/online_enrichment.h"

namespace orvane::server::pipeline {

namespace {

// Rebuild failures that are not the payload's are retried this long after,
// until the job has made this many attempts.
constexpr auto kRebuildRetryAfter = std::chrono::seconds(60);
constexpr int64_t kRebuildAttempts = 50;
// An idle worker looks at the queue at least this often.
constexpr auto kIdleWait = std::chrono::seconds(30);

// The cache's projection hooks stay empty: the stage's units add the
// pictures through the writer, which refreshes the browse rows of what they
// changed. The cache masks the stage's secrets unless it has its own.
OnlineEnrichment::Deps forStageUnits(OnlineEnrichment::Deps d) {
  d.cache.store = d.store;
  d.cache.projection.artwork.addArtwork = nullptr;
  d.cache.projection.refreshBrowse = nullptr;
  if (!d.cache.secrets) d.cache.secrets = d.secrets;
  return d;
}

}  // namespace

OnlineEnrichment::OnlineEnrichment(Deps deps)
    : d_(forStageUnits(std::move(deps))), cache_(d_.cache) {}

OnlineEnrichment::~OnlineEnrichment() {
  std::function<bool()> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop = std::move(stopWatch_);
  }
  if (stop) (void)stop();
}

std::vector<std::string> OnlineEnrichment::secrets() const {
  return d_.secrets ? d_.secrets() : std::vector<std::string>{};
}

void OnlineEnrichment::diag(std::string_view kind, bool urgent, base::JsonObject fields) const {
  if (d_.recordDiagEvent) d_.recordDiagEvent(kind, urgent, std::move(fields));
}

void OnlineEnrichment::publish() const {
  if (d_.publishImportQueueProgress) d_.publishImportQueueProgress(base::Context::Background());
}

const PaceClock& OnlineEnrichment::paceClock() const {
  return d_.paceClock != nullptr ? *d_.paceClock : SystemPaceClock();
}

bool OnlineEnrichment::pipelineDone() const {
  if (d_.service == nullptr) return true;
  EnrichPipeline* p = d_.service->Pipeline();
  return p == nullptr || p->ctx().Done();
}

// --- start, wake, wait ---

bool OnlineEnrichment::startOnlineWorkers() {
  if (d_.store == nullptr || d_.service == nullptr) return false;
  EnrichPipeline* pipeline = d_.service->Pipeline();
  if (pipeline == nullptr) return false;
  const int64_t n = d_.service->Concurrency().online;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return !pipeline->IsStopped();
    started_ = true;
    workers_ = n;
  }
  // The pipeline's end wakes every idle worker.
  auto watch = pipeline->ctx().AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    wake_.notify_all();
  });
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopWatch_ = std::move(watch);
  }
  int64_t started = 0;
  for (int64_t i = 1; i <= n; ++i) {
    if (pipeline->StartTrackedTask([this, i](const base::Context& c) { onlineWorker(c, i); })) {
      ++started;
    }
  }
  if (started > 0) {
    diag("enrich_pipeline", false,
         {{"pipeline", "online"}, {"event", "workers_start"}, {"workers", started}});
  }
  return started > 0;
}

void OnlineEnrichment::wakeOnlineWorkers() {
  if (d_.service == nullptr) return;
  EnrichPipeline* pipeline = d_.service->Pipeline();
  if (pipeline == nullptr || pipeline->IsStopped()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // One pending wake per worker at most; a full set costs nothing more.
  pendingWakes_ = std::max(pendingWakes_, workers_);
  wake_.notify_all();
}

// A job put off to a later time (a retry, a refused slot) is due while
// nothing wakes the workers: the idle wait ends when the earliest one is.
std::chrono::milliseconds OnlineEnrichment::idleWait(const base::Context& ctx) const {
  if (d_.store == nullptr) return kIdleWait;
  auto earliest = d_.store->enrichQueues().EarliestPendingOnlineEnrichDue(ctx);
  if (!earliest || earliest->empty()) return kIdleWait;
  auto due = base::ParseRFC3339(*earliest);
  if (!due) return kIdleWait;
  const base::Duration left = due->Sub(d_.store->fileQueues().queueNow());
  // Due already but not claimable (its mode is being scanned, its track
  // waits for the local stage): the wakes of that work come in time.
  if (left <= base::Duration::zero()) return kIdleWait;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return std::min<std::chrono::milliseconds>(kIdleWait, ms + std::chrono::milliseconds(1));
}

bool OnlineEnrichment::waitForOnlineWork(const base::Context& ctx) {
  const std::chrono::milliseconds wait = idleWait(ctx);
  std::unique_lock<std::mutex> lock(mu_);
  wake_.wait_for(lock, wait, [&] { return pendingWakes_ > 0 || ctx.Done(); });
  if (pendingWakes_ > 0) --pendingWakes_;
  return !ctx.Done();
}

// --- enqueue ---

bool OnlineEnrichment::enqueueOnline(const base::Context& ctx, const OnlineEnrichJob& job) {
  if (d_.store == nullptr || d_.service == nullptr) return false;
  const OnlineEnqueue q = onlineEnqueueFor(job);
  if (base::TrimSpace(q.entityId).empty()) return false;
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  bool queued = false;
  base::Error err = d_.service->RunEnrichWrite(ctx, [&](const base::Context& c,
                                                        graph::ScanWriter& w) {
    queued = false;
    return w.RunInTask(c, std::vector<std::string>{},
                       [&](base::sqlite::Tx& tx, graph::CatalogWriter&) -> base::Error {
                         auto got = queues.enqueueOnlineEnrichJobWithStageTx(
                             c, tx, q.entityId, q.payloadJSON, q.stageKey, q.stageLabel, q.force);
                         if (!got) return got.error();
                         queued = *got;
                         return base::Error();
                       });
  });
  if (err) {
    base::Logf("enqueue online enrich {}: {}", q.entityId, err);
    return false;
  }
  if (!queued) return false;
  onlineEnqueued(ctx, job);
  return true;
}

void OnlineEnrichment::onlineEnqueued(const base::Context&, const OnlineEnrichJob& job) {
  if (startOnlineWorkers()) wakeOnlineWorkers();
  const OnlineEnqueue q = onlineEnqueueFor(job);
  diag("enrich_pipeline", false,
       {{"pipeline", "online"},
        {"event", "enqueue"},
        {"entity", q.entityId},
        {"type", job.entity.type},
        {"stage", q.stageKey},
        {"durable", true}});
  publish();
}

// --- claim and the worker ---

base::Result<std::optional<graph::OnlineEnrichQueueJob>> OnlineEnrichment::claimJob(
    const base::Context& ctx, const std::vector<std::string>& excludedModes) {
  using Claimed = std::optional<graph::OnlineEnrichQueueJob>;
  if (d_.store == nullptr || d_.service == nullptr) return Claimed();
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  auto due = queues.OnlineEnrichJobClaimable(ctx, excludedModes);
  if (!due) return due.error();
  if (!*due) return Claimed();
  Claimed claimed;
  base::Error err =
      d_.service->RunEnrichWrite(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
        claimed.reset();
        return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
          auto got = queues.claimOnlineEnrichJobTx(c, tx, excludedModes);
          if (!got) return got.error();
          claimed = std::move(*got);
          return base::Error();
        });
      });
  if (err) return err;
  return claimed;
}

bool OnlineEnrichment::processClaimed(const base::Context& pipelineCtx, int64_t worker,
                                      const graph::OnlineEnrichQueueJob& row) {
  Final end;
  end.row = &row;
  const OnlineEnrichJob none;
  base::Result<std::optional<OnlineEnrichJob>> rebuilt = std::optional<OnlineEnrichJob>();
  if (d_.jobs != nullptr) {
    rebuilt = d_.jobs->currentOnlineEnrichJobFromPayload(pipelineCtx, row.entityId, row.payloadJSON,
                                                         row.force);
  }
  if (!rebuilt || !*rebuilt) {
    if (pipelineCtx.Done()) return false;
    if (!rebuilt) {
      const base::Error& err = rebuilt.error();
      const bool invalid = base::Is(err, kErrInvalidOnlineEnrichPayload);
      end.failure = std::string(err.message());
      if (invalid || row.attempts >= kRebuildAttempts) {
        end.end = Final::End::kFail;
      } else {
        end.end = Final::End::kRetry;
        end.delay = kRebuildRetryAfter;
      }
    }
    if (base::Error err = writeFinal(base::Context::Background(), none, end)) {
      if (pipelineCtx.Done()) return false;
      base::Logf("online enrich worker {}: {}: {}", worker, row.entityId,
                 enrich::maskSecrets(err.message(), secrets()));
    }
    publish();
    return true;
  }

  OnlineEnrichJob job = std::move(**rebuilt);
  auto jobCtx = base::WithTimeout(pipelineCtx, d_.jobTimeout);
  const OnlineRunAnswer answer = runOnlineEnrichment(jobCtx.ctx, worker, job, &row);
  jobCtx.cancel();
  if (pipelineCtx.Done()) return false;
  // Progress is published on outcomes. A run put off to a later slot (a
  // service that cannot be reached, a bucket's slot past the deadline) with
  // nothing found changed nothing and says nothing: offline, the retries
  // would otherwise keep the hub talking.
  if (!answer.putOff) publish();
  if (job.input.modeId == "music" && d_.finalizeMetadataPassIfIdle) {
    d_.finalizeMetadataPassIfIdle(base::Context::Background(), "music");
  }
  return true;
}

void OnlineEnrichment::onlineWorker(const base::Context& ctx, int64_t worker) {
  while (!ctx.Done()) {
    std::vector<std::string> excluded;
    if (d_.activeModes) excluded = d_.activeModes();
    auto claimed = claimJob(ctx, excluded);
    if (!claimed || !*claimed) {
      if (!claimed && !ctx.Done()) {
        base::Logf("online enrich worker {} claim: {}", worker, claimed.error());
      }
      if (!waitForOnlineWork(ctx)) return;
      continue;
    }
    if (!processClaimed(ctx, worker, **claimed)) return;
  }
}

}  // namespace orvane::server::pipeline

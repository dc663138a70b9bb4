// The enrichment pipeline's life cycle and its apply writer over the
// import's batch writer.
#include "server/enrich/enrich_service.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

using base::Error;

const Error kErrEnrichPipelineStopped = Error::Sentinel("enrichment pipeline stopped");

namespace {

// What the context of a running unit carries: the unit's writer, cleared
// when the unit returns, so that a context kept beyond its unit queues
// like any other.
struct WriterMark {
  std::atomic<graph::ScanWriter*> writer{nullptr};
};

// The key of WriterMark; its address is the key.
const char kWriterMarkKey = 0;

graph::ScanWriter* writerOf(const base::Context& ctx) {
  auto mark = ctx.Value<WriterMark>(&kWriterMarkKey);
  return mark ? mark->writer.load() : nullptr;
}

int64_t processorCount() {
  return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
}

}  // namespace

EnrichConcurrency ConfigureEnrichmentPipelines(int64_t local, int64_t online,
                                               int64_t defaultLocal) {
  if (local <= 0) local = std::max<int64_t>(defaultLocal, 1);
  if (online <= 0) online = kEnrichOnlineConcurrencyDefault;
  return EnrichConcurrency{.local = std::min(local, kEnrichLocalConcurrencyCap),
                           .online = std::min(online, kEnrichOnlineConcurrencyCap)};
}

bool InEnrichWriter(const base::Context& ctx) { return writerOf(ctx) != nullptr; }

// --- the pipeline ---

EnrichPipeline::EnrichPipeline() {
  // A child of the background context: no request or server context ends
  // it, only Stop.
  auto own = base::WithCancel(base::Context::Background());
  ctx_ = std::move(own.ctx);
  cancel_ = std::move(own.cancel);
}

EnrichPipeline::~EnrichPipeline() { Stop(); }

bool EnrichPipeline::IsStopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

bool EnrichPipeline::StartTrackedTask(Task task) {
  if (!task) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Counted under the lock Stop sets the flag under: no task is added once
  // Stop waits.
  if (stopped_) return false;
  ++running_;
  threads_.emplace_back([this, task = std::move(task)] {
    struct leaving {
      EnrichPipeline* p;
      ~leaving() { p->leave(); }
    } counted{this};
    task(ctx_);
  });
  return true;
}

bool EnrichPipeline::enterWrite() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void EnrichPipeline::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void EnrichPipeline::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      cancel_();
    }
    idle_.wait(lock, [this] { return running_ == 0; });
    threads.swap(threads_);
  }
  // Every task has counted itself out; its thread only returns.
  for (std::thread& t : threads) t.join();
}

// --- the service ---

EnrichService::EnrichService(Services services)
    : s_(std::move(services)),
      counts_(ConfigureEnrichmentPipelines(
          s_.localConcurrency, s_.onlineConcurrency,
          s_.defaultLocalConcurrency > 0 ? s_.defaultLocalConcurrency : processorCount())) {}

EnrichService::~EnrichService() { Stop(); }

EnrichPipeline* EnrichService::Pipeline() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return nullptr;
  if (!pipeline_) pipeline_ = std::make_unique<EnrichPipeline>();
  return pipeline_.get();
}

Error EnrichService::RunEnrichWrite(const base::Context& ctx, EnrichWriteFunc fn) {
  if (!fn) return graph::kErrMetadataWriterUnavailable;
  // A write from inside a unit joins that unit: queueing it would wait for
  // the batch it is part of.
  if (graph::ScanWriter* w = writerOf(ctx)) return fn(ctx, *w);

  EnrichPipeline* pipeline = Pipeline();
  if (pipeline == nullptr || !pipeline->enterWrite()) return kErrEnrichPipelineStopped;
  struct leaving {
    EnrichPipeline* p;
    ~leaving() { p->leave(); }
  } counted{pipeline};
  if (Error err = ctx.Err()) return err;
  if (s_.store == nullptr || s_.writes == nullptr) return graph::kErrMetadataWriterUnavailable;

  // The unit is wanted while both its caller and the pipeline are: the
  // batch writer skips a queued unit whose context ended.
  base::CancelableContext unit = base::WithCancel(ctx);
  std::function<bool()> unwatch = pipeline->ctx().AfterFunc(unit.cancel);
  Error err = s_.writes->Apply(
      unit.ctx, [fn = std::move(fn), unitCtx = unit.ctx](const base::Context& /*batch*/,
                                                         graph::ScanWriter& w) -> Error {
        auto mark = std::make_shared<WriterMark>();
        mark->writer.store(&w);
        Error out = fn(base::WithValue(unitCtx, &kWriterMarkKey, mark), w);
        mark->writer.store(nullptr);
        return out;
      });
  unwatch();
  unit.cancel();
  if (err && base::Is(err, base::kErrCanceled) && pipeline->ctx().Done() && !ctx.Done()) {
    return kErrEnrichPipelineStopped;
  }
  return err;
}

void EnrichService::Stop() {
  std::call_once(stopOnce_, [this] {
    EnrichPipeline* pipeline = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      pipeline = pipeline_.get();
    }
    if (pipeline != nullptr) pipeline->Stop();
    // Best effort: jobs left running return to pending at the next start.
    if (s_.store != nullptr) {
      (void)s_.store->enrichQueues().ResetRunningOnlineEnrichJobs(base::Context::Background());
    }
  });
}

}  // namespace orvane::server::pipeline

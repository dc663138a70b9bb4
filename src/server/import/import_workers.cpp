// The import workers: start-up repairs, the worker loop, the pass with its
// lanes, the outcome decisions and the deferral of offline libraries' work.
#include "server/import/import_workers.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/music_admission.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/storage_health.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "server/import/media_probe_job.h"
#include "server/import/metadata_job.h"
#include "server/spool/spool_cache.h"
#include "storage/fs_errors.h"

namespace orvane::server::import {

using scan::NewSystemScanClock;
using spool::kErrMusicFileChanged;

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMediaProbeWorkers = 8;
constexpr int64_t kEnrichWorkers = 16;
constexpr int64_t kArtworkWorkers = 2;
constexpr int64_t kAttemptsBeforeGivingUp = 3;
constexpr int64_t kRevivalLimit = 1;
constexpr int64_t kArtworkEngineVersion = 2;
constexpr auto kIdleWait = 1s;
constexpr auto kAnalysisJobTimeout = 180s;
constexpr auto kMetadataJobTimeout = 30s;
constexpr auto kHashJobMinTimeout = 300s;
constexpr auto kHashJobMaxTimeout = 7200s;
constexpr auto kRetryMaxDelay = 300s;
constexpr auto kStorageFirstPause = 1s;
constexpr auto kStorageMaxPause = 60s;
constexpr std::string_view kMusicMode = "music";

std::string lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

std::string_view importLaneName(ImportLane lane) {
  switch (lane) {
    case ImportLane::kArtwork:
      return "artwork";
    case ImportLane::kAnalysis:
      return "analysis";
    case ImportLane::kMediaProbe:
      return "media_probe";
    case ImportLane::kEnrichEarly:
      return "enrich_early";
    case ImportLane::kMetadata:
      return "metadata";
    case ImportLane::kEnrichLate:
      return "enrich_late";
    case ImportLane::kSearchIndex:
      return "search_index";
    case ImportLane::kBulkAnalysis:
      return "bulk_analysis";
  }
  return "";
}

std::vector<ImportLane> importLanesForWorker(int64_t w, int64_t n, int64_t analysisWorkers) {
  const int64_t a = std::max<int64_t>(analysisWorkers, 1);
  const int64_t e = n < kEnrichWorkers ? n : kEnrichWorkers;
  const bool early = w >= a + 1 && w <= std::min(e, a + 8);
  std::vector<ImportLane> lanes;
  if (w <= kArtworkWorkers) lanes.push_back(ImportLane::kArtwork);
  if (w <= a) lanes.push_back(ImportLane::kAnalysis);
  if (w <= std::min(n, kMediaProbeWorkers)) lanes.push_back(ImportLane::kMediaProbe);
  if (early) lanes.push_back(ImportLane::kEnrichEarly);
  lanes.push_back(ImportLane::kMetadata);
  if (w <= e && !early) lanes.push_back(ImportLane::kEnrichLate);
  if (w == n) lanes.push_back(ImportLane::kSearchIndex);
  if (w <= a) lanes.push_back(ImportLane::kBulkAnalysis);
  return lanes;
}

bool degradableMetadataReadError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::kErrDeadlineExceeded) || base::Is(err, storage::kErrNotExist) ||
      base::Is(err, kErrMusicFileChanged) || base::Is(err, kErrFFprobeUnavailableForValidation)) {
    return true;
  }
  const std::string msg = lower(err.message());
  for (std::string_view needle :
       {"no such file or directory", "input/output error", "database is locked", "busy_snapshot"}) {
    if (msg.find(needle) != std::string::npos) return true;
  }
  return false;
}

base::Duration importRetryDelay(int64_t attempt, base::Duration base) {
  base::Duration d = base;
  for (int64_t i = 1; i < attempt && d < kRetryMaxDelay; ++i) d *= 2;
  return std::min<base::Duration>(d, kRetryMaxDelay);
}

base::Duration storageFaultPause(int64_t n) {
  base::Duration d = kStorageFirstPause;
  for (int64_t i = 1; i < n && d < kStorageMaxPause; ++i) d *= 2;
  return std::min<base::Duration>(d, kStorageMaxPause);
}

base::Duration metadataJobTimeout(const core::ScanAnalysisRequest& req) {
  if (!req.computeContentHash) return kMetadataJobTimeout;
  const int64_t mib = std::max<int64_t>(req.file.size, 0) / (1024 * 1024);
  base::Duration d = kMetadataJobTimeout + std::chrono::seconds(mib);
  return std::clamp<base::Duration>(d, kHashJobMinTimeout, kHashJobMaxTimeout);
}

// --- the probe slots ---

// Used by the thread that took it only.
class ImportWorkers::ProbeSlot {
 public:
  explicit ProbeSlot(base::WakeQueue<WakeToken>& slots)
      : slots_(slots), held_(slots.TrySend(WakeToken{})) {}
  ~ProbeSlot() { release(); }
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;
  bool held() const { return held_; }
  // Gives the slot back early; once only.
  void release() {
    if (held_) (void)slots_.TryReceive();
    held_ = false;
  }

 private:
  base::WakeQueue<WakeToken>& slots_;
  bool held_;
};

struct ImportWorkers::metadataStock {
  // Jobs claimed ahead and committed, oldest first; an undecodable claim
  // is kept too, for the pass that takes it to report. Guarded by mu.
  std::mutex mu;
  std::deque<graph::FileQueueClaim> ready;
  // The excluded modes of the latest claim, for the claims ahead.
  std::vector<std::string> excluded;
  // False once the workers stop: nothing more is claimed ahead.
  bool open = true;
  // The claims of the batch now running, until it ends (its drainer's
  // thread only).
  std::vector<graph::FileQueueClaim> inBatch;
  // Claimed jobs whose write failed, to be given back by the next batch
  // that commits (or, without batches, by the next pass). Guarded by mu.
  std::vector<graph::FileJobRelease> releases;
  // The releases of the batch now running, until it ends (its drainer's
  // thread only).
  std::vector<graph::FileJobRelease> releasing;
  // Whether a batch holds releases it has not ended yet: a worker that
  // looks meanwhile joins the next batch, which has them again when this
  // one fails. Guarded by mu.
  bool releasesInFlight = false;
  // The metadata jobs holding a read slot: writes on their way to a batch.
  std::atomic<std::size_t> reading{0};
  // Set when a claim ahead found no due job, cleared when a worker's own
  // claim finds one: batches of other writes (enrichment units) do not
  // look for metadata jobs again until there is work. Guarded by mu.
  bool dry = false;
};

namespace {

// The key of a metadata job's read slot in its context: a function that
// gives the slot back.
const char kReadSlotKey = 0;

bool excludedMode(const std::vector<std::string>& excluded, std::string_view mode) {
  return std::find(excluded.begin(), excluded.end(), mode) != excluded.end();
}

// Counts a metadata job among the writes on their way to a batch from its
// making until done() or its end, whichever comes first.
class writeOnTheWay {
 public:
  explicit writeOnTheWay(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~writeOnTheWay() { done(); }
  writeOnTheWay(const writeOnTheWay&) = delete;
  writeOnTheWay& operator=(const writeOnTheWay&) = delete;
  void done() {
    if (std::exchange(counted_, false)) --count_;
  }

 private:
  std::atomic<std::size_t>& count_;
  bool counted_ = true;
};

}  // namespace

void ReleaseMetadataReadSlot(const base::Context& ctx) {
  if (auto release = ctx.Value<std::function<void()>>(&kReadSlotKey)) (*release)();
}

// --- construction, start, stop, wake ---

ImportWorkers::ImportWorkers(ImportWorkerServices services)
    : s_(std::move(services)),
      systemClock_(s_.clock != nullptr ? nullptr : NewSystemScanClock()),
      clock_(s_.clock != nullptr ? *s_.clock : *systemClock_),
      stock_(std::make_shared<metadataStock>()),
      wakeHandle_(std::make_shared<wakeHandle>()) {
  wakeHandle_->workers = this;
  if (s_.importWorkers > 0) {
    importWake_ =
        std::make_unique<base::WakeQueue<WakeToken>>(static_cast<std::size_t>(s_.importWorkers));
  }
  if (s_.store != nullptr && s_.metadataWrites != nullptr) installBatchOwner();
}

ImportWorkers::~ImportWorkers() { stop(); }

void ImportWorkers::start(const base::Context& ctx) {
  if (s_.store == nullptr) return;
  graph::FileQueues& queues = s_.store->fileQueues();

  // Files rejected by validators that newer pipeline versions replaced.
  int64_t musicVersion = 0;
  for (const std::string& ext : mode::music::AudioExtensions()) {
    musicVersion = std::max(musicVersion, mode::music::MetadataPipelineVersion(ext));
  }
  if (auto r = queues.RequeueRecoverableMusicValidationJobs(ctx, musicVersion); r.err) {
    base::Logf("music legacy-validation recovery: {}", r.err);
  } else if (r.count > 0) {
    base::Logf("requeued {} music file(s) rejected by obsolete validators", r.count);
  }
  if (auto r = queues.RequeueRecoverableMusicHeaderValidationJobs(
          ctx, mode::music::MetadataPipelineVersion("mp3"));
      r.err) {
    base::Logf("music header-validation recovery: {}", r.err);
  } else if (r.count > 0) {
    base::Logf("requeued {} MP3 file(s) rejected by the obsolete header-only validator", r.count);
  }
  if (auto r = s_.store->catalog().musicAdmission().RepairMusicZeroByteAdmissions(ctx); !r) {
    base::Logf("music zero-byte admission repair: {}", r.error());
  } else if (r->filesRejected > 0) {
    base::Logf("rejected {} zero-byte music file(s)", r->filesRejected);
  }
  if (auto r = s_.store->enrichQueues().RetireTrackEnrichmentJobs(ctx); !r) {
    base::Logf("retire track enrichment: {}", r.error());
  } else if (*r > 0) {
    base::Logf("retired {} redundant track enrichment queue row(s)", *r);
  }

  if (s_.importWorkers <= 0) return;
  auto workers = base::WithCancel(base::Context::Background());
  importCancel_ = workers.cancel;

  // Jobs a previous run left running (a crash, or a stop that could not
  // reset them) are nobody's any more.
  if (base::Error err = queues.ResetRunningImportJobs(ctx)) {
    base::Logf("import queue reset: {}", err);
  }
  if (auto r =
          s_.store->artworks().RequeueArtworkMaterializationForEngine(ctx, kArtworkEngineVersion);
      !r) {
    base::Logf("local artwork engine replay: {}", r.error());
  } else if (*r > 0) {
    base::Logf("requeued {} local artwork import(s) for engine {}", *r, kArtworkEngineVersion);
  }
  if (auto r = s_.store->artworks().EnqueueUnmaterializedLocalArtwork(ctx); !r) {
    base::Logf("local artwork queue backfill: {}", r.error());
  } else if (*r > 0) {
    base::Logf("queued {} local artwork import(s)", *r);
  }
  if (s_.startOnlineEnrichmentWorkers) s_.startOnlineEnrichmentWorkers();
  if (auto r = queues.MigrateMusicContentHashQueueJobs(ctx); !r) {
    base::Logf("music fingerprint queue migration: {}", r.error());
  } else if (*r > 0) {
    base::Logf("converted {} queued music file(s) from full hashing to cheap fingerprinting", *r);
  }
  if (auto r = queues.RetryFailedMetadataJobs(ctx, kRevivalLimit); !r) {
    base::Logf("metadata retry revival: {}", r.error());
  } else if (*r > 0) {
    base::Logf("requeued {} transient metadata failure(s)", *r);
    invalidateFinalization();
  }
  if (auto r = queues.RetryFailedAnalysisJobs(ctx, kRevivalLimit); !r) {
    base::Logf("analysis retry revival: {}", r.error());
  } else if (*r > 0) {
    base::Logf("requeued {} transient analysis failure(s)", *r);
  }

  for (int64_t w = 1; w <= s_.importWorkers; ++w) {
    importWG_.Add();
    threads_.emplace_back([this, c = workers.ctx, w] { importWorker(c, w); });
  }
  wake();
}

void ImportWorkers::stop() {
  {
    std::lock_guard lock(wakeHandle_->mu);
    wakeHandle_->workers = nullptr;
  }
  {
    std::lock_guard lock(spell_.mu);
    if (spell_.resume) spell_.resume->Stop();
    spell_.resume.reset();
  }
  if (!importCancel_) {
    closeStock();
    if (s_.stopProgressTimer) s_.stopProgressTimer();
    return;
  }
  importCancel_();
  importCancel_ = nullptr;
  if (importWake_) {
    for (int64_t i = 0; i < s_.importWorkers; ++i) importWake_->TrySend(WakeToken{});
  }
  importWG_.Wait();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  closeStock();
  if (s_.stopProgressTimer) s_.stopProgressTimer();
  // A cancelled job stays running where its worker left it; give it back.
  if (s_.store != nullptr) {
    if (base::Error err =
            s_.store->fileQueues().ResetRunningImportJobs(base::Context::Background())) {
      base::Logf("import queue reset: {}", err);
    }
  }
}

void ImportWorkers::wake() {
  if (s_.requestSearchIndexRefresh) s_.requestSearchIndexRefresh();
  if (!importWake_) return;
  for (int64_t i = 0; i < std::max<int64_t>(s_.importWorkers, 1); ++i) {
    if (!importWake_->TrySend(WakeToken{})) return;  // enough wake-ups are pending
  }
}

void ImportWorkers::importWorker(const base::Context& ctx, int64_t w) {
  while (!ctx.Done()) {
    LaneResult pass = runOneImportJobForWorker(ctx, w);
    if (pass.err && !ctx.Done()) base::Logf("import worker {}: {}", w, pass.err);
    if (pass.worked) continue;
    auto idle = base::WithTimeout(ctx, kIdleWait);
    (void)importWake_->Receive(idle.ctx);
    idle.cancel();
  }
  importWG_.Done();
}

// --- the pass ---

LaneResult ImportWorkers::runOneImportJobForWorker(const base::Context& ctx, int64_t w) {
  if (s_.store == nullptr) return {};
  if (storagePaused()) return {};
  if (base::Error err = flushReleases(ctx)) {
    notePassStorageFault(ctx, err);
    return {};
  }
  s_.store->YieldToInteractiveWriters(ctx);
  std::vector<std::string> excluded;
  if (s_.activeModes) excluded = s_.activeModes();
  const bool scanRunning = !excluded.empty();
  for (ImportLane lane : importLanesForWorker(w, s_.importWorkers, s_.analysisWorkers)) {
    LaneResult r = runLane(ctx, lane, w, excluded, scanRunning);
    // A storage fault pauses the workers, and the pause says so once.
    if (r.err && notePassStorageFault(ctx, r.err)) return {r.worked, {}};
    if (r.err || r.worked) return r;
  }
  return {};
}

LaneResult ImportWorkers::runLane(const base::Context& ctx, ImportLane lane, int64_t w,
                                  const std::vector<std::string>& excluded, bool scanRunning) {
  switch (lane) {
    case ImportLane::kArtwork:
      if (!s_.runArtworkMaterializeJob) return {};
      return s_.runArtworkMaterializeJob(ctx);
    case ImportLane::kAnalysis:
      if (finalizationRunning()) return {};
      return runOneAnalysisImportJobWithBulk(ctx, false);
    case ImportLane::kMediaProbe:
      return runOneMediaProbeImportJob(ctx);
    case ImportLane::kEnrichEarly:
    case ImportLane::kEnrichLate:
      return runOneEnrichImportJobExcludingModes(ctx, excluded);
    case ImportLane::kMetadata:
      return runOneMetadataImportJobExcludingModes(ctx, excluded);
    case ImportLane::kSearchIndex:
      if (w != s_.importWorkers || !s_.refreshSearchIndexAfterImport) return {};
      return s_.refreshSearchIndexAfterImport(ctx);
    case ImportLane::kBulkAnalysis:
      if (scanRunning || finalizationRunning()) return {};
      return runOneAnalysisImportJobWithBulk(ctx, true);
  }
  return {};
}

// --- the metadata lane ---

void ImportWorkers::closeStock() {
  if (s_.metadataWrites == nullptr) return;
  // The jobs claimed ahead are running only in the queue; the reset of
  // running jobs returns them, after any batch that claimed them has
  // committed (it holds the writer lock until then).
  {
    std::lock_guard<std::mutex> lock(stock_->mu);
    stock_->open = false;
    stock_->ready.clear();
    stock_->releases.clear();
  }
  s_.metadataWrites->SetBatchOwner({});
}

void ImportWorkers::installBatchOwner() {
  graph::MetadataBatchOwner owner;
  owner.writesOnTheWay = [stock = stock_] { return stock->reading.load(); };
  // Every batch claims ahead as many jobs as it took writes: the workers it
  // answers come back for their next job once it commits. The stock stays
  // within one job per worker.
  const std::size_t cap = static_cast<std::size_t>(std::max<int64_t>(s_.importWorkers, 1));
  owner.write = [stock = stock_, store = s_.store, cap](const base::Context& c,
                                                       graph::ScanWriter& w,
                                                       std::size_t writes) -> base::Error {
    std::vector<std::string> excluded;
    std::size_t want = 0;
    stock->inBatch.clear();
    stock->releasing.clear();
    {
      std::lock_guard<std::mutex> lock(stock->mu);
      if (!stock->open) return {};
      stock->releasing = std::move(stock->releases);
      stock->releases.clear();
      stock->releasesInFlight = !stock->releasing.empty();
      if (!stock->dry) {
        const std::size_t held = stock->ready.size();
        want = held >= cap ? 0 : std::min(writes, cap - held);
        excluded = stock->excluded;
      }
    }
    if (want == 0 && stock->releasing.empty()) return {};
    return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
      // The jobs given back first: the claims may take them again at once.
      if (base::Error err = store->fileQueues().releaseClaimedFileJobsTx(c, tx, stock->releasing)) {
        return err;
      }
      if (want == 0) return {};
      auto got = claimMetadataJobsTx(c, store->fileQueues(), tx, excluded, want);
      if (!got) return got.error();
      if (got->empty()) {
        std::lock_guard<std::mutex> lock(stock->mu);
        stock->dry = true;
      }
      stock->inBatch = std::move(*got);
      return {};
    });
  };
  owner.done = [stock = stock_](bool committed) {
    std::vector<graph::FileQueueClaim> claimed = std::move(stock->inBatch);
    stock->inBatch.clear();
    std::vector<graph::FileJobRelease> released = std::move(stock->releasing);
    stock->releasing.clear();
    std::lock_guard<std::mutex> lock(stock->mu);
    stock->releasesInFlight = false;
    if (!stock->open) return;
    if (!committed) {
      // Given back by a later batch; the newer releases after these.
      released.insert(released.end(), std::make_move_iterator(stock->releases.begin()),
                      std::make_move_iterator(stock->releases.end()));
      stock->releases = std::move(released);
      return;
    }
    if (!released.empty()) stock->dry = false;  // the jobs given back are due
    for (graph::FileQueueClaim& claim : claimed) stock->ready.push_back(std::move(claim));
  };
  s_.metadataWrites->SetBatchOwner(std::move(owner));
}

base::Result<std::vector<graph::FileQueueClaim>> ImportWorkers::claimMetadataJobsTx(
    const base::Context& ctx, graph::FileQueues& queues, base::sqlite::Executor& tx,
    const std::vector<std::string>& excluded, std::size_t n) {
  std::vector<graph::FileQueueClaim> claims;
  while (claims.size() < n) {
    auto got = queues.claimMetadataJobExcludingModesTx(ctx, tx, excluded);
    if (!got) return got.error();
    if (!got->job && !got->undecodable) break;
    claims.push_back(std::move(*got));
  }
  return claims;
}

base::Result<std::optional<graph::MetadataQueueJob>> ImportWorkers::claimMetadataJob(
    const base::Context& ctx, const std::vector<std::string>& excluded) {
  graph::FileQueues& queues = s_.store->fileQueues();
  if (s_.metadataWrites == nullptr) return queues.ClaimMetadataJobExcludingModes(ctx, excluded);
  {
    std::lock_guard<std::mutex> lock(stock_->mu);
    stock_->excluded = excluded;
    for (auto it = stock_->ready.begin(); it != stock_->ready.end(); ++it) {
      if (it->job && excludedMode(excluded, it->job->request.modeId)) continue;
      graph::FileQueueClaim claim = std::move(*it);
      stock_->ready.erase(it);
      if (claim.undecodable) return claim.undecodable;
      return std::move(claim.job);
    }
  }
  // An idle worker's look joins no batch, unless a batch has jobs to give
  // back.
  bool releasing = false;
  {
    std::lock_guard<std::mutex> lock(stock_->mu);
    releasing = !stock_->releases.empty() || stock_->releasesInFlight;
  }
  if (!releasing) {
    auto due = queues.MetadataJobClaimable(ctx, excluded);
    if (!due) return due.error();
    if (!*due) return std::optional<graph::MetadataQueueJob>();
  }
  // The caller's job first, then one for every other read slot.
  std::vector<graph::FileQueueClaim> claims;
  auto applied = s_.metadataWrites->Apply(
      ctx,
      [&](const base::Context& c, graph::ScanWriter& w) -> base::Result<core::ScanAnalysisRequest> {
        claims.clear();
        base::Error err = w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
          auto got = claimMetadataJobsTx(c, queues, tx, excluded,
                                         static_cast<std::size_t>(kMetadataProbeSlots));
          if (!got) return got.error();
          claims = std::move(*got);
          return {};
        });
        if (err) return err;
        return core::ScanAnalysisRequest{};
      });
  if (!applied) return applied.error();
  noteWritesPass();
  if (claims.empty()) return std::optional<graph::MetadataQueueJob>();
  {
    std::lock_guard<std::mutex> lock(stock_->mu);
    stock_->dry = false;
    for (std::size_t i = 1; i < claims.size(); ++i) stock_->ready.push_back(std::move(claims[i]));
  }
  if (claims.front().undecodable) return claims.front().undecodable;
  return std::move(claims.front().job);
}

LaneResult ImportWorkers::runOneMetadataImportJobExcludingModes(
    const base::Context& ctx, const std::vector<std::string>& excluded) {
  if (s_.store == nullptr || !s_.runMetadataJob) return {};
  ProbeSlot slot(metadataProbeSlots_);
  if (!slot.held()) return {};
  graph::FileQueues& queues = s_.store->fileQueues();
  auto claimed = claimMetadataJob(ctx, excluded);
  if (!claimed) return {false, claimed.error()};
  if (!claimed->has_value()) return {};
  const graph::MetadataQueueJob job = std::move(**claimed);
  const core::ScanAnalysisRequest& req = job.request;

  // The job's write is on its way to a batch until it gives its slot back.
  writeOnTheWay onTheWay(stock_->reading);

  const std::string libraryId = jobLibraryID(ctx, req);
  if (libraryOffline(ctx, libraryId)) {
    deferJobForOfflineLibrary("metadata", job.id, libraryId);
    return {true, {}};
  }

  base::Error err;
  {
    const base::Context reading = base::WithValue(
        ctx, &kReadSlotKey, std::make_shared<std::function<void()>>([this, &slot, &onTheWay] {
          if (!slot.held()) return;
          slot.release();
          onTheWay.done();
          // A worker that found every slot taken went idle: the freed slot
          // is worth a wake-up while jobs wait.
          if (importWake_) (void)importWake_->TrySend(WakeToken{});
        }));
    auto limited = base::WithTimeout(reading, metadataJobTimeout(req));
    err = s_.runMetadataJob(limited.ctx, job.id, req);
    limited.cancel();
  }
  if (s_.persistMusicValidationRejection) {
    err = s_.persistMusicValidationRejection(ctx, job.id, err, req);
  }
  if (base::Is(err, graph::kErrMetadataJobRevisionSuperseded)) {
    // A newer scan replaced the job; the queue already holds its successor.
    invalidateFinalization();
    publish(ctx);
    return {true, {}};
  }
  // A job that succeeded, or whose rejection was stored, has completed
  // itself with the rest of its writes.
  if (!err) noteWritesPass();
  if (err) {
    // Stopping: the job stays running until stop or the next start resets it.
    if (ctx.Done()) return {true, {}};
    diag("metadata_error", true,
         {{"job", job.id}, {"file", req.fileId}, {"mode", req.modeId}, {"error", err.message()}});
    // The write could not land: the job is given back with its attempt
    // counted, and no failure is counted against the file.
    if (noteStorageFault(err, libraryId)) {
      releaseJob(graph::kMetadataQueueTable, job.id, err);
      publish(ctx);
      return {true, {}};
    }
    const bool degradable = degradableMetadataReadError(err);
    if (degradable && libraryOffline(ctx, libraryId)) {
      deferJobForOfflineLibrary("metadata", job.id, libraryId);
      return {true, {}};
    }
    if (job.attempts < kAttemptsBeforeGivingUp) {
      const base::Duration delay = importRetryDelay(job.attempts, s_.retryBaseDelay);
      if (degradable) {
        diag(
            "metadata_retry", false,
            {{"job", job.id},
             {"file", req.fileId},
             {"mode", req.modeId},
             {"attempt", job.attempts},
             {"retryAfterSeconds", std::chrono::duration_cast<std::chrono::seconds>(delay).count()},
             {"error", err.message()}});
      }
      if (base::Error retryErr = queues.RetryMetadataJobAfter(ctx, job.id, err, delay)) {
        outcomeWriteFailed(graph::kMetadataQueueTable, job.id, retryErr, libraryId);
      }
    } else if (degradable) {
      diag("metadata_deferred", false,
           {{"job", job.id},
            {"file", req.fileId},
            {"mode", req.modeId},
            {"attempt", job.attempts},
            {"error", err.message()}});
      if (base::Error failErr = queues.FailMetadataJob(ctx, job.id, err)) {
        outcomeWriteFailed(graph::kMetadataQueueTable, job.id, failErr, libraryId);
        return {true, failErr};
      }
    } else if (req.modeId == kMusicMode) {
      auto dead = s_.store->catalog().musicAdmission().DeadLetterMusicMetadataJob(ctx, job.id,
                                                                                  req.fileId, err);
      if (!dead) {
        outcomeWriteFailed(graph::kMetadataQueueTable, job.id, dead.error(), libraryId);
        return {true, dead.error()};
      }
    } else {
      if (base::Error failErr = queues.FailMetadataJob(ctx, job.id, err)) {
        outcomeWriteFailed(graph::kMetadataQueueTable, job.id, failErr, libraryId);
        return {true, failErr};
      }
    }
  }
  invalidateFinalization();
  publish(ctx);
  finalizeIfIdle(ctx, req.modeId);
  return {true, {}};
}

// --- the analysis and media probe lanes ---

LaneResult ImportWorkers::runOneAnalysisImportJobWithBulk(const base::Context& ctx, bool bulk) {
  // Without an audio analyser a claimed music job could only fail; leave
  // the jobs pending until one exists.
  if (s_.store == nullptr || !s_.analysisAvailable || !s_.runAnalysisJob) return {};
  graph::FileQueues& queues = s_.store->fileQueues();
  const std::vector<std::string> music{std::string(kMusicMode)};
  auto claimed = queues.ClaimAnalysisJobForWindowModes(ctx, false, music, {});
  if (!claimed) return {false, claimed.error()};
  if (!claimed->has_value() && bulk && windowAllows(ctx, "bulk_analysis")) {
    claimed = queues.ClaimAnalysisJobForWindowModes(ctx, true, music, {});
    if (!claimed) return {false, claimed.error()};
  }
  if (!claimed->has_value()) return {};
  return runClaimedAnalysisJob(ctx, **claimed);
}

LaneResult ImportWorkers::runOneMediaProbeImportJob(const base::Context& ctx) {
  if (s_.store == nullptr || !s_.runAnalysisJob) return {};
  ProbeSlot slot(metadataProbeSlots_);
  if (!slot.held()) return {};
  auto claimed = s_.store->fileQueues().ClaimAnalysisJobForWindowModes(ctx, true, {},
                                                                       {std::string(kMusicMode)});
  if (!claimed) return {false, claimed.error()};
  if (!claimed->has_value()) return {};
  return runClaimedAnalysisJob(ctx, **claimed);
}

LaneResult ImportWorkers::runClaimedAnalysisJob(const base::Context& ctx,
                                                const graph::AnalysisQueueJob& job) {
  graph::FileQueues& queues = s_.store->fileQueues();
  const core::ScanAnalysisRequest& req = job.request;
  const std::string libraryId = jobLibraryID(ctx, req);
  if (libraryOffline(ctx, libraryId)) {
    deferJobForOfflineLibrary("analysis", job.id, libraryId);
    return {true, {}};
  }
  base::Error err;
  {
    auto limited = base::WithTimeout(ctx, kAnalysisJobTimeout);
    err = s_.runAnalysisJob(limited.ctx, req);
    limited.cancel();
  }
  // Outcome writes below are not reported: a failed one gives the job back
  // (pending, its attempt counted) once writes pass again.
  base::Error outcome;
  if (base::Is(err, kErrMusicTracksAwaitMetadata)) {
    // The metadata job's completion queues a fresh job once the dropped one
    // is gone; when it finished meanwhile the tracks are linked now, and the
    // job runs once more.
    auto dropped = queues.DropAnalysisJobWhileMetadataWaits(ctx, job.id, req.fileId);
    if (!dropped) {
      outcome = dropped.error();
    } else if (!*dropped) {
      outcome = queues.CompleteAnalysisJobAndRequeue(ctx, job.id, req);
    }
  } else if (err) {
    if (ctx.Done()) return {true, {}};
    diag("analysis_error", true,
         {{"job", job.id}, {"file", req.fileId}, {"mode", req.modeId}, {"error", err.message()}});
    if (noteStorageFault(err, libraryId)) {
      releaseJob(graph::kAnalysisQueueTable, job.id, err);
      publish(ctx);
      return {true, {}};
    }
    if (degradableMetadataReadError(err) && libraryOffline(ctx, libraryId)) {
      deferJobForOfflineLibrary("analysis", job.id, libraryId);
      return {true, {}};
    }
    if (job.attempts >= kAttemptsBeforeGivingUp) {
      outcome = queues.FailAnalysisJob(ctx, job.id, err);
    } else {
      outcome = queues.RetryAnalysisJobAfter(ctx, job.id, err,
                                             importRetryDelay(job.attempts, s_.retryBaseDelay));
    }
  } else if (req.reason == "identity_fingerprint_backfill") {
    if (s_.fingerprintedTrackEntityIDs) {
      if (auto tracks = s_.fingerprintedTrackEntityIDs(ctx, req.fileId);
          tracks && !tracks->empty()) {
        (void)s_.store->enrichQueues().EnqueueEnrichJobs(ctx, *tracks, true);
      }
    }
    core::ScanAnalysisRequest next = req;
    next.reason = "import";
    outcome = queues.CompleteAnalysisJobAndRequeue(ctx, job.id, std::move(next));
  } else {
    outcome = queues.CompleteAnalysisJob(ctx, job.id);
  }
  if (outcome) {
    outcomeWriteFailed(graph::kAnalysisQueueTable, job.id, outcome, libraryId);
  } else {
    noteWritesPass();
  }
  wakeOnline();
  publish(ctx);
  return {true, {}};
}

// --- the enrichment lanes ---

LaneResult ImportWorkers::runOneEnrichImportJobExcludingModes(
    const base::Context& ctx, const std::vector<std::string>& excluded) {
  if (s_.store == nullptr || !s_.enrichOneByID) return {};
  auto claim = [&](bool windowOpen) {
    if (s_.claimEnrichJob) return s_.claimEnrichJob(ctx, windowOpen, excluded);
    return s_.store->enrichQueues().ClaimEnrichJobForWindowExcludingModes(ctx, windowOpen,
                                                                          excluded);
  };
  auto claimed = claim(false);
  if (!claimed) return {false, claimed.error()};
  if (!claimed->has_value() && windowAllows(ctx, "metadata_enrichment")) {
    claimed = claim(true);
    if (!claimed) return {false, claimed.error()};
  }
  if (!claimed->has_value()) return {};
  const graph::EnrichQueueJob job = std::move(**claimed);
  // A job that succeeded completed itself with the rest of its writes.
  if (base::Error err = s_.enrichOneByID(ctx, job)) {
    if (ctx.Done()) return {true, {}};
    diag("enrich_error", true,
         {{"job", job.id},
          {"entity", job.entityId},
          {"force", job.force},
          {"error", err.message()}});
    // The write could not land: the job is given back with its attempt
    // counted, and no failure is counted against it.
    if (noteStorageFault(err, "")) {
      releaseEnrichJob(job.id, err);
      publish(ctx);
      return {true, {}};
    }
    // The outcome must land even while the worker stops.
    if (base::Error failErr =
            s_.store->enrichQueues().FailEnrichJob(base::Context::Background(), job.id, err)) {
      if (noteStorageFault(failErr, "")) releaseEnrichJob(job.id, failErr);
    }
  } else {
    noteWritesPass();
  }
  wakeOnline();
  publish(ctx);
  finalizeIfIdle(ctx, kMusicMode);
  return {true, {}};
}

// --- storage faults and released jobs ---

bool ImportWorkers::storagePaused() {
  std::lock_guard lock(spell_.mu);
  return spell_.faults > 0 && now().Before(spell_.resumeAt);
}

bool ImportWorkers::noteStorageFault(const base::Error& err, std::string_view libraryId) {
  if (!graph::IsStorageFault(err)) return false;
  if (s_.store != nullptr) s_.store->storageHealth().NoteWriteFailure(err);
  const std::string library(base::TrimSpace(libraryId));
  bool newLibrary = false;
  {
    std::lock_guard lock(spell_.mu);
    const base::Time current = now();
    // Every worker meets the fault of one try: the pause grows once a try.
    if (spell_.faults == 0 || !current.Before(spell_.resumeAt)) {
      ++spell_.faults;
      const base::Duration pause = storageFaultPause(spell_.faults);
      spell_.resumeAt = current.Add(pause);
      if (spell_.resume) spell_.resume->Stop();
      spell_.resume = clock_.AfterFunc(pause, [handle = wakeHandle_] {
        std::lock_guard lock(handle->mu);
        if (handle->workers != nullptr) handle->workers->wake();
      });
      base::Logf("catalogue write failed: {}; the import pauses {}", err,
                 base::FormatDuration(pause));
    }
    if (!library.empty() && std::find(spell_.libraries.begin(), spell_.libraries.end(), library) ==
                                spell_.libraries.end()) {
      spell_.libraries.push_back(library);
      newLibrary = true;
    }
  }
  if (newLibrary && s_.importWriteFailed) s_.importWriteFailed(library, err);
  return true;
}

bool ImportWorkers::notePassStorageFault(const base::Context& ctx, const base::Error& err) {
  if (!noteStorageFault(err, "")) return false;
  {
    // A library already told shows why the import waits.
    std::lock_guard lock(spell_.mu);
    if (!spell_.libraries.empty()) return true;
  }
  // Else the claim or release the fault refused held up the file jobs that
  // wait, of whichever library: each of their libraries is told.
  // A failed read tells no library more; the pause itself still holds.
  auto waiting = s_.store->fileQueues().LibrariesWithWaitingFileJobs(ctx);
  if (!waiting) return true;
  for (const std::string& library : *waiting) noteStorageFault(err, library);
  return true;
}

void ImportWorkers::noteWritesPass() {
  std::vector<std::string> libraries;
  {
    std::lock_guard lock(spell_.mu);
    if (spell_.faults == 0) return;
    spell_.faults = 0;
    libraries = std::move(spell_.libraries);
    spell_.libraries.clear();
    if (spell_.resume) spell_.resume->Stop();
    spell_.resume.reset();
  }
  base::Logf("catalogue writes pass again: the import goes on");
  if (s_.importWritesResumed) s_.importWritesResumed(libraries);
}

void ImportWorkers::releaseJob(std::string_view table, std::string_view jobId,
                               const base::Error& err) {
  std::lock_guard lock(stock_->mu);
  // Stopping: the reset of running jobs gives it back.
  if (!stock_->open) return;
  stock_->releases.push_back(
      graph::FileJobRelease{.table = table, .jobId = std::string(jobId), .error = err.message()});
  stock_->dry = false;
}

void ImportWorkers::releaseEnrichJob(std::string_view jobId, const base::Error& err) {
  std::lock_guard lock(enrichReleasesMu_);
  enrichReleases_.push_back(
      graph::EnrichJobRelease{.jobId = std::string(jobId), .error = err.message()});
}

base::Error ImportWorkers::flushEnrichReleases(const base::Context& ctx) {
  std::vector<graph::EnrichJobRelease> releases;
  {
    std::lock_guard lock(enrichReleasesMu_);
    if (enrichReleases_.empty()) return {};
    releases = std::move(enrichReleases_);
    enrichReleases_.clear();
  }
  graph::EnrichQueues& queues = s_.store->enrichQueues();
  base::Error err;
  if (s_.metadataWrites == nullptr) {
    err = queues.ReleaseClaimedEnrichJobs(ctx, releases);
  } else {
    err = s_.metadataWrites->Apply(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
      return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) {
        return queues.releaseClaimedEnrichJobsTx(c, tx, releases);
      });
    });
  }
  if (!err) {
    noteWritesPass();
    publish(ctx);
    return {};
  }
  std::lock_guard lock(enrichReleasesMu_);
  releases.insert(releases.end(), std::make_move_iterator(enrichReleases_.begin()),
                  std::make_move_iterator(enrichReleases_.end()));
  enrichReleases_ = std::move(releases);
  return err;
}

base::Error ImportWorkers::flushReleases(const base::Context& ctx) {
  if (base::Error err = flushEnrichReleases(ctx)) return err;
  // With the batches, the next one gives them back.
  if (s_.metadataWrites != nullptr) return {};
  std::vector<graph::FileJobRelease> releases;
  {
    std::lock_guard lock(stock_->mu);
    if (stock_->releases.empty()) return {};
    releases = std::move(stock_->releases);
    stock_->releases.clear();
  }
  base::Error err = s_.store->fileQueues().ReleaseClaimedFileJobs(ctx, releases);
  if (!err) {
    noteWritesPass();
    publish(ctx);
    return {};
  }
  std::lock_guard lock(stock_->mu);
  if (!stock_->open) return err;
  releases.insert(releases.end(), std::make_move_iterator(stock_->releases.begin()),
                  std::make_move_iterator(stock_->releases.end()));
  stock_->releases = std::move(releases);
  return err;
}

void ImportWorkers::outcomeWriteFailed(std::string_view table, std::string_view jobId,
                                       const base::Error& writeErr, std::string_view libraryId) {
  noteStorageFault(writeErr, libraryId);
  releaseJob(table, jobId, writeErr);
}

// --- offline libraries ---

void ImportWorkers::deferJobForOfflineLibrary(std::string_view kind, std::string_view jobId,
                                              std::string_view libraryId) {
  // The worker may be stopping; the deferral must land all the same.
  const base::Context ctx = base::Context::Background();
  graph::FileQueues& queues = s_.store->fileQueues();
  const std::string_view table =
      kind == "metadata" ? graph::kMetadataQueueTable : graph::kAnalysisQueueTable;
  if (base::Error err = queues.deferClaimedFileJob(ctx, table, jobId, kOfflineLibraryDeferral)) {
    base::Logf("library {} offline: defer {} job {}: {}", libraryId, kind, jobId, err);
  }
  graph::QueueCount moved =
      queues.DeferPendingFileJobsForLibrary(ctx, libraryId, kOfflineLibraryDeferral);
  if (moved.err) base::Logf("library {} offline: batch defer: {}", libraryId, moved.err);
  if (moved.count > 0) {
    base::Logf("library {} folders unreachable: deferred {} queued file job(s) for {}", libraryId,
               moved.count + 1, base::FormatDuration(kOfflineLibraryDeferral));
  }
  publish(ctx);
}

bool ImportWorkers::libraryOffline(const base::Context& ctx, std::string_view libraryId) {
  const std::string id(base::TrimSpace(libraryId));
  if (id.empty() || s_.store == nullptr) return false;
  const base::Time current = now();
  {
    std::lock_guard<std::mutex> lock(libReachMu_);
    auto it = libReach_.find(id);
    if (it != libReach_.end() && current.Sub(it->second.checkedAt) < kLibraryReachFreshness) {
      return !it->second.reachable;
    }
  }
  if (!s_.libraryFoldersReachable) return false;
  auto lib = s_.store->libraries().GetLibrary(ctx, id);
  if (!lib || !lib->has_value() || (*lib)->folders.empty()) return false;
  auto reachable = s_.libraryFoldersReachable(ctx, **lib);
  if (!reachable) return false;  // unknown: run the job and let it fail on its own
  {
    std::lock_guard<std::mutex> lock(libReachMu_);
    libReach_[id] = ReachEntry{*reachable, current};
  }
  return !*reachable;
}

std::string ImportWorkers::jobLibraryID(const base::Context& ctx,
                                        const core::ScanAnalysisRequest& req) {
  if (s_.store != nullptr && !base::TrimSpace(req.fileId).empty()) {
    auto file = s_.store->libraries().FileByID(ctx, base::TrimSpace(req.fileId));
    if (file) {
      std::string id(base::TrimSpace(file->libraryId));
      if (!id.empty()) return id;
    }
  }
  return std::string(base::TrimSpace(req.file.libraryId));
}

// --- small helpers ---

base::Time ImportWorkers::now() { return clock_.Now(); }

bool ImportWorkers::windowAllows(const base::Context& ctx, std::string_view taskId) {
  return s_.windowedWorkAllowed && s_.windowedWorkAllowed(ctx, taskId, now());
}

void ImportWorkers::diag(std::string_view kind, bool urgent, base::JsonObject fields) {
  if (s_.recordDiagEvent) s_.recordDiagEvent(kind, urgent, std::move(fields));
}

void ImportWorkers::publish(const base::Context& ctx) {
  if (s_.publishProgress) s_.publishProgress(ctx);
}

void ImportWorkers::invalidateFinalization() {
  if (s_.invalidateMetadataFinalization) s_.invalidateMetadataFinalization();
}

void ImportWorkers::finalizeIfIdle(const base::Context& ctx, std::string_view modeId) {
  if (s_.finalizeMetadataPassIfIdle) s_.finalizeMetadataPassIfIdle(ctx, modeId);
}

void ImportWorkers::wakeOnline() {
  if (s_.wakeOnlineEnrichmentWorkers) s_.wakeOnlineEnrichmentWorkers();
}

bool ImportWorkers::finalizationRunning() {
  return s_.metadataFinalizationRunning && s_.metadataFinalizationRunning();
}

}  // namespace orvane::server::import

// The import workers: a fixed, numbered pool of background threads that
// drain the catalogue's durable work queues (file metadata jobs, media
// probes, music analysis, local artwork and local enrichment). Each worker
// runs passes; a pass tries the lanes open to the worker's number in a fixed
// order and ends with the first lane that worked or failed. The workers
// decide what happens to a job that failed (retry, failure, dead letter) and
// defer the work of a library whose folders are unreachable. Start-up runs
// the queue repairs before the first worker starts.
//
// A job whose catalogue write failed is never left running: its claim is
// given back (pending, due now, its attempt counted) by the next write batch
// that commits, or, without the batches, by the next pass; a local
// enrichment job whose write met a storage fault, by the next pass's write
// (through the batches when there are some). When the failure
// is a storage fault (graph::IsStorageFault: a full disk, an I/O error, a
// read-only catalogue) the job counts no failure for it, and every worker
// pauses: 1 s after the first fault, doubled after each fault that follows a
// pause, at most 60 s; the pass after the pause tries again, and the first
// write that passes ends the spell. The libraries whose jobs met the fault
// are told (importWriteFailed) and told again when writes pass
// (importWritesResumed).
//
// Everything outside the queues is reached through ImportWorkerServices, so
// that the Server wires the real jobs and tests give fakes. An empty hook
// means the service does not exist in this build: the lane that needs it
// claims nothing, and a notification hook is simply not called.
//
// Thread safety: start and stop are called by one thread (the Server's
// start-up task and its shutdown), stop after start has returned. wake and
// libraryOffline are safe from any thread and never wait for a job. The lane
// functions are public for tests; the workers call them with their shared
// context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "core/mode.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "server/kernel/background.h"
#include "server/scan/scan_retry.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}

namespace orvane::server::import {

// The metadata probe slots shared by metadata jobs and media probes.
inline constexpr int64_t kMetadataProbeSlots = 8;

// A metadata job run by the lane holds one probe slot while it reads its
// file. A job that has read all it needs gives the slot back with this
// before it waits for its writes, so that more jobs can wait in one write
// batch than may read at once. Without a slot in ctx (a job not run by the
// lane, or one that gave it back already) it does nothing. Call it from the
// thread that runs the job.
void ReleaseMetadataReadSlot(const base::Context& ctx);
// Work of a library whose folders are unreachable waits this long.
inline constexpr base::Duration kOfflineLibraryDeferral = std::chrono::minutes(10);
// A cached reachability answer is trusted this long.
inline constexpr base::Duration kLibraryReachFreshness = std::chrono::seconds(45);

// The lanes of a pass, in the order they are tried.
enum class ImportLane {
  kArtwork,       // one local artwork materialisation job
  kAnalysis,      // one boosted music analysis job
  kMediaProbe,    // one analysis job of any mode but music
  kEnrichEarly,   // one local enrichment job
  kMetadata,      // one metadata job
  kEnrichLate,    // one local enrichment job
  kSearchIndex,   // one batch of the library search index
  kBulkAnalysis,  // a boosted music analysis job, else any inside the bulk window
};
std::string_view importLaneName(ImportLane lane);

// The lanes open to worker w (1..n) of n workers with an analysis lane of
// analysisWorkers (at least 1 is used), in pass order. Heavy work gets few
// workers: artwork 1-2, analysis 1..A, probes 1..min(n, 8), enrichment
// 1..E (E = n below 16, else 16; A+1..min(E, A+8) early, the rest late),
// metadata everyone, the search index only worker n.
std::vector<ImportLane> importLanesForWorker(int64_t w, int64_t n, int64_t analysisWorkers);

// True for errors worth waiting out rather than counting against the file:
// an expired deadline, a missing file, "ffprobe unavailable for local media
// validation", "music file changed while hashing", and messages containing
// "no such file or directory", "input/output error", "database is locked" or
// "busy_snapshot" (in any case). The empty error is not degradable.
bool degradableMetadataReadError(const base::Error& err);

// The pause of the workers after the n-th storage fault of a spell (from
// 1): 1 s doubled per fault, at most 60 s.
base::Duration storageFaultPause(int64_t n);

// The delay before the first retry of a failed job: 2 s.
inline constexpr base::Duration kImportRetryBaseDelay = std::chrono::seconds(2);
// The delay before the next try of a job that failed on attempt `attempt`:
// base (kImportRetryBaseDelay unless given) doubled per attempt, at most
// 300 s.
base::Duration importRetryDelay(int64_t attempt, base::Duration base = kImportRetryBaseDelay);
// The time limit of a metadata job: 30 s; with a content hash 30 s plus 1 s
// per whole MiB of the file, between 300 s and 7200 s.
base::Duration metadataJobTimeout(const core::ScanAnalysisRequest& req);

// What the workers call outside the work queues. Hooks run on worker
// threads and must be safe from any thread.
struct ImportWorkerServices {
  graph::Store* store = nullptr;  // borrowed; null: start does nothing
  // Borrowed; the group commit of the metadata jobs' writes. When set, the
  // metadata lane's claims ride on its batches and share their lock take and
  // commit (see claimMetadataJob), and its batches wait for the jobs that
  // are reading their files; null: each claim takes the writer lock itself.
  graph::MetadataWriteBatcher* metadataWrites = nullptr;
  int64_t importWorkers = 0;      // N, already normalised (0..32)
  int64_t analysisWorkers = 0;    // A, already normalised (0..8, at most N)
  // The modes being scanned now (the scan hub's); empty: none.
  std::function<std::vector<std::string>()> activeModes;
  // The file metadata job; empty: the metadata lane claims nothing. On
  // success it has completed the job itself (the lane does not).
  std::function<base::Error(const base::Context&, std::string_view jobId,
                            const core::ScanAnalysisRequest&)>
      runMetadataJob;
  // Stores a music validation rejection carried by outcome, completing the
  // job, and answers the store's result; other outcomes unchanged. Empty:
  // outcome unchanged.
  std::function<base::Error(const base::Context&, std::string_view jobId,
                            const base::Error& outcome, const core::ScanAnalysisRequest&)>
      persistMusicValidationRejection;
  // The analysis or media probe job; empty: no analysis job is claimed.
  std::function<base::Error(const base::Context&, const core::ScanAnalysisRequest&)> runAnalysisJob;
  // Whether a music audio analyser exists. Without one the two music
  // analysis lanes claim nothing and music analysis jobs stay pending.
  bool analysisAvailable = false;
  // The folder probe of a library; empty: every library counts as reachable.
  std::function<base::Result<bool>(const base::Context&, const core::Library&)>
      libraryFoldersReachable;
  std::function<void(const base::Context&)> publishProgress;  // throttled "queue" events
  std::function<void()> stopProgressTimer;
  // A diagnostic event (the ring and the log; urgent ones signal the logger).
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> recordDiagEvent;
  // scheduledTaskAllowsWindowedWork; empty: windowed work is never allowed.
  std::function<bool(const base::Context&, std::string_view taskId, base::Time now)>
      windowedWorkAllowed;

  // --- hooks of subsystems that come later; empty: not available ---
  std::function<void()> invalidateMetadataFinalization;
  std::function<void(const base::Context&, std::string_view modeId)> finalizeMetadataPassIfIdle;
  std::function<bool()> metadataFinalizationRunning;  // empty: none runs
  std::function<void()> requestSearchIndexRefresh;
  // One batch of the library search index (run by worker N only).
  std::function<LaneResult(const base::Context&)> refreshSearchIndexAfterImport;
  // Claims and runs one artwork materialisation job; empty: the lane claims
  // nothing.
  std::function<LaneResult(const base::Context&)> runArtworkMaterializeJob;
  // The local enrichment job of one entity, which completes the job itself
  // (in the unit that writes its results); an error fails it. Empty: the
  // enrichment lanes claim nothing.
  std::function<base::Error(const base::Context&, const graph::EnrichQueueJob&)> enrichOneByID;
  // Claims a due enrichment job (window jobs too when windowOpen), leaving
  // the excluded modes' jobs alone: the pipeline's claim, a look that takes
  // no lock and then the claim as a unit of the batch writer. Empty: the
  // queue's own claim, under a writer lock take of its own.
  std::function<base::Result<std::optional<graph::EnrichQueueJob>>(
      const base::Context&, bool windowOpen, const std::vector<std::string>& excluded)>
      claimEnrichJob;
  std::function<void()> startOnlineEnrichmentWorkers;
  std::function<void()> wakeOnlineEnrichmentWorkers;
  // The "music.track" entities linked to the file that now have an acoustic
  // fingerprint (an analysis of reason "identity_fingerprint_backfill"
  // queues their forced enrichment). Empty: none is queued.
  std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                       std::string_view fileId)>
      fingerprintedTrackEntityIDs;

  // A job of the library (its id, or empty when unknown) met a storage
  // fault; and writes pass again after one, with the libraries told since.
  // Either may be empty.
  std::function<void(std::string_view libraryId, const base::Error& err)> importWriteFailed;
  std::function<void(const std::vector<std::string>& libraryIds)> importWritesResumed;

  // Borrowed; "now" of windows, reachability and the storage pauses, and
  // the timer that ends a pause; null: system.
  scan::ScanClock* clock = nullptr;
  // The base of importRetryDelay for the failed jobs' retries; tests that
  // let bad files fail shorten it.
  base::Duration retryBaseDelay = kImportRetryBaseDelay;
};

class ImportWorkers {
 public:
  explicit ImportWorkers(ImportWorkerServices services);
  ~ImportWorkers();  // stops
  ImportWorkers(const ImportWorkers&) = delete;
  ImportWorkers& operator=(const ImportWorkers&) = delete;

  // The start-up queue repairs, then (with N >= 1) the reset of running
  // jobs, the artwork and revival steps and workers 1..N. Each step logs its
  // error or count; the next runs regardless. Nothing without a catalogue.
  // Called once.
  void start(const base::Context& ctx);
  // Cancels the workers, wakes and joins them, stops the progress timer and
  // returns every running job to pending. Without workers only the timer
  // stops. Safe to call more than once.
  void stop();
  // Requests a search-index refresh, then puts up to max(N, 1) wake tokens
  // without blocking. Safe from any thread.
  void wake();
  // True only when the library is known, has folders, and the folder probe
  // ran without error and found one unreachable. Cached 45 s per library.
  bool libraryOffline(const base::Context& ctx, std::string_view libraryId);

  // --- the pass and its lanes (used by the workers; public for tests) ---

  // One pass of worker w: yield to interactive writers, take the modes
  // being scanned, try the worker's lanes in order.
  LaneResult runOneImportJobForWorker(const base::Context& ctx, int64_t w);
  // Claims one metadata job outside the excluded modes (the claim a task of
  // the metadata write batches when they are given, else on its own) and
  // runs it.
  LaneResult runOneMetadataImportJobExcludingModes(const base::Context& ctx,
                                                   const std::vector<std::string>& excluded);
  LaneResult runOneAnalysisImportJobWithBulk(const base::Context& ctx, bool bulk);
  LaneResult runOneMediaProbeImportJob(const base::Context& ctx);
  LaneResult runOneEnrichImportJobExcludingModes(const base::Context& ctx,
                                                 const std::vector<std::string>& excluded);
  // Runs the claimed job and stores its outcome. A music file whose tracks
  // await its metadata job (kErrMusicTracksAwaitMetadata) has the job
  // dropped while that job waits, whose completion queues a fresh one, or
  // else run once more.
  LaneResult runClaimedAnalysisJob(const base::Context& ctx, const graph::AnalysisQueueJob& job);
  // Returns the claimed job to pending 10 minutes later with its attempt
  // given back, moves the library's other due file jobs with it, publishes.
  // kind is "metadata" or "analysis".
  void deferJobForOfflineLibrary(std::string_view kind, std::string_view jobId,
                                 std::string_view libraryId);
  // The library of the request's file as catalogued, else the request's
  // file's libraryId, trimmed.
  std::string jobLibraryID(const base::Context& ctx, const core::ScanAnalysisRequest& req);
  // True while the workers pause after a storage fault.
  bool storagePaused();

  int64_t workerCount() const { return s_.importWorkers; }

 private:
  struct WakeToken {};
  struct ReachEntry {
    bool reachable = false;
    base::Time checkedAt{};
  };
  // Holds one metadata probe slot for its lifetime.
  class ProbeSlot;
  // The metadata jobs claimed ahead through the write batches, and the
  // count of metadata jobs reading their files. Shared with the batches'
  // owner part, which may outlive the workers by a batch.
  struct metadataStock;

  // The storage pause and the libraries that met its fault.
  struct storageSpell {
    std::mutex mu;
    int64_t faults = 0;     // in this spell; 0: writes pass
    base::Time resumeAt{};  // the end of the pause
    std::vector<std::string> libraries;
    std::unique_ptr<scan::ScanTimer> resume;  // wakes the workers at resumeAt
  };
  // What a pause's timer reaches: the workers until they stop, null after.
  struct wakeHandle {
    std::mutex mu;
    ImportWorkers* workers = nullptr;  // guarded by mu
  };

  void importWorker(const base::Context& ctx, int64_t w);
  // Notes err when it is a storage fault: the store's health, the pause
  // (longer only when the fault comes after the last pause ended), the
  // library. Answers whether it was one.
  bool noteStorageFault(const base::Error& err, std::string_view libraryId);
  // noteStorageFault of a fault a pass met outside any job (a claim, a
  // release), also for the libraries whose file jobs wait when the spell
  // has told no library yet.
  bool notePassStorageFault(const base::Context& ctx, const base::Error& err);
  // A write passed: ends the spell, if any.
  void noteWritesPass();
  // Gives the claimed job of table back (see FileQueues::ReleaseClaimedFileJobs),
  // through the next batch that commits, else at once or at the next pass.
  void releaseJob(std::string_view table, std::string_view jobId, const base::Error& err);
  // Gives the claimed enrichment job back (see
  // EnrichQueues::ReleaseClaimedEnrichJobs) at the next pass.
  void releaseEnrichJob(std::string_view jobId, const base::Error& err);
  // Writes the enrichment releases still due (through the write batches
  // when there are some); their error.
  base::Error flushEnrichReleases(const base::Context& ctx);
  // The enrichment releases, then, without the write batches, the file
  // releases still due; their error.
  base::Error flushReleases(const base::Context& ctx);
  // A job's outcome write failed: noted as a fault when it is one, and the
  // job given back.
  void outcomeWriteFailed(std::string_view table, std::string_view jobId,
                          const base::Error& writeErr, std::string_view libraryId);
  // The claim of the metadata lane. Through the write batches it first
  // takes a job claimed ahead (see metadataStock) outside the excluded
  // modes; without one it looks for a due job (no lock) and only then queues
  // a claim of its own, which also claims ahead for the other slots. A claim
  // stands or falls with its batch, so one that did not commit leaves the
  // job pending. nullopt when none is due.
  base::Result<std::optional<graph::MetadataQueueJob>> claimMetadataJob(
      const base::Context& ctx, const std::vector<std::string>& excluded);
  // Claims up to n due metadata jobs outside the excluded modes inside tx,
  // stopping at the first claim that finds none.
  static base::Result<std::vector<graph::FileQueueClaim>> claimMetadataJobsTx(
      const base::Context& ctx, graph::FileQueues& queues, base::sqlite::Executor& tx,
      const std::vector<std::string>& excluded, std::size_t n);
  // Makes the metadata write batches claim ahead into the stock and wait
  // for the jobs that are reading (graph::MetadataBatchOwner).
  void installBatchOwner();
  // Ends the claims ahead (on stop): the stock is emptied and the batches
  // lose the workers' part.
  void closeStock();
  LaneResult runLane(const base::Context& ctx, ImportLane lane, int64_t w,
                     const std::vector<std::string>& excluded, bool scanRunning);
  base::Time now();
  bool windowAllows(const base::Context& ctx, std::string_view taskId);
  void diag(std::string_view kind, bool urgent, base::JsonObject fields);
  void publish(const base::Context& ctx);
  void invalidateFinalization();
  void finalizeIfIdle(const base::Context& ctx, std::string_view modeId);
  void wakeOnline();
  bool finalizationRunning();

  const ImportWorkerServices s_;
  const std::unique_ptr<scan::ScanClock> systemClock_;
  scan::ScanClock& clock_;

  // Wake tokens for idle workers (capacity N; absent without workers) and
  // the counting semaphore of metadata and probe jobs (a slot is a token).
  std::unique_ptr<base::WakeQueue<WakeToken>> importWake_;
  base::WakeQueue<WakeToken> metadataProbeSlots_{kMetadataProbeSlots};
  const std::shared_ptr<metadataStock> stock_;

  base::CancelFunc importCancel_;  // set when workers start; cleared by stop
  base::WaitGroup importWG_;
  std::vector<std::thread> threads_;

  storageSpell spell_;
  std::mutex enrichReleasesMu_;
  std::vector<graph::EnrichJobRelease> enrichReleases_;  // guarded by enrichReleasesMu_
  const std::shared_ptr<wakeHandle> wakeHandle_;

  std::mutex libReachMu_;
  std::map<std::string, ReachEntry, std::less<>> libReach_;  // guarded by libReachMu_
};

}  // namespace orvane::server::import

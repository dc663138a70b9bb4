// The music scan driver: Scan walks every folder of a library, registers
// each recognised music file through the sink and queues its metadata and
// analysis work; the metadata job later reads its tags and imports it. New
// files are handled on up to 24 import tasks per folder, and every task of a
// folder has ended before the next folder starts.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "core/scan_observer.h"
#include "core/sink.h"
#include "mode/music/chiptune_import.h"
#include "mode/music/import.h"
#include "mode/music/local_metadata.h"
#include "mode/music/music.h"
#include "mode/music/sidecar_artwork.h"
#include "mode/music/walk_rules.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {

namespace {

using Clock = std::chrono::steady_clock;

// The import tasks of one library folder: at most `slots` at once. A caller
// takes a slot (waiting while all are taken), then submits the job, which
// gives the slot back when it ends.
class ImportPool {
 public:
  // A count of zero or less still gives one slot, so Acquire can't wait forever on a pool that
  // never had any.
  explicit ImportPool(int slots) : free_(std::max(1, slots)) {}
  ~ImportPool() {
    // The order matters: jobs run out first, then closing_ is set under mu_ so that no idle thread
    // misses it between its check and its wait, and only then are the threads joined.
    Wait();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    jobQueued_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ImportPool(const ImportPool&) = delete;
  ImportPool& operator=(const ImportPool&) = delete;

  // False when ctx ended before a slot came free. onWait, when set, is
  // called before waiting.
  bool Acquire(const base::Context& ctx, const std::function<void()>& onWait = nullptr) {
    // With a slot free the context isn't looked at, so a caller can still get one after ctx has
    // ended. Only the waiting path below tests it.
    std::unique_lock lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    // mu_ is dropped here because the callback given to AfterFunc takes it, and onWait is foreign
    // code that shouldn't run under it.
    lock.unlock();
    if (onWait) onWait();
    auto stop = ctx.AfterFunc([this] {
      // Taking mu_ before notifying closes the gap between a waiter's check of ctx.Done() and its
      // sleep. Without it the wake-up could fall into that gap and be lost.
      std::lock_guard l(mu_);
      slotFreed_.notify_all();
    });
    lock.lock();
    slotFreed_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    // An ended context wins over a free slot: if both hold on waking, the slot stays in the pool
    // and the caller gets false.
    const bool got = free_ > 0 && !ctx.Done();
    if (got) --free_;
    lock.unlock();
    stop();
    return got;
  }

  // Runs the job on a task of the pool; the caller holds a slot.
  void Submit(std::function<void()> job) {
    // Hands the job to an idle thread if one is left over, else starts a thread, else runs it on
    // the caller. In all three cases the job counts in running_ from here on, so Wait covers it.
    std::unique_lock lock(mu_);
    ++running_;
    // idle_ drops only once a woken thread holds mu_ again, so queued jobs are set against it.
    // With one idle thread and one job already queued, 1 < 1 is false and a new thread is started.
    if (jobs_.size() < static_cast<std::size_t>(idle_)) {
      jobs_.push_back(std::move(job));
      jobQueued_.notify_one();
      return;
    }
    try {
      // The thread is created before the job is moved into the queue: if creation throws, job is
      // still whole for the fallback below. The new thread can't look at jobs_ early, as it first
      // needs mu_, held here.
      threads_.emplace_back([this] { threadMain(); });
      jobs_.push_back(std::move(job));
      return;
    } catch (const std::system_error&) {
      // No thread to be had: run the job here, slot and all.
    }
    lock.unlock();
    job();
    // Destroys what the job captured while mu_ is free and before the job counts as ended, so
    // nothing captured outlives a Wait.
    job = nullptr;
    lock.lock();
    jobDoneLocked();
  }

  // Until every submitted job has ended.
  void Wait() {
    std::unique_lock lock(mu_);
    jobEnded_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  // A job has ended: its slot is free again. Called with mu_ held.
  void jobDoneLocked() {
    // One slot came free, so one waiter is woken; the end of the last running job concerns
    // everybody in Wait.
    ++free_;
    slotFreed_.notify_one();
    if (--running_ == 0) jobEnded_.notify_all();
  }

  void threadMain() {
    std::unique_lock lock(mu_);
    while (true) {
      // Queued jobs are looked for before closing_, so a thread leaves only when the queue is
      // empty.
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        // mu_ stays held from here until the thread takes another job or sleeps as idle. A caller
        // that gets the freed slot therefore finds this thread already counted in idle_, if no job
        // was queued.
        jobDoneLocked();
        continue;
      }
      if (closing_) return;
      ++idle_;
      jobQueued_.wait(lock, [&] { return !jobs_.empty() || closing_; });
      --idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable slotFreed_;       // a slot came free, or a waiter's context ended
  std::condition_variable jobQueued_;       // a job is waiting, or the pool closes
  std::condition_variable jobEnded_;        // running_ dropped to zero
  int free_;                                // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
  int64_t running_ = 0;                     // submitted and not ended; guarded by mu_
  bool closing_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
};

// Compares size and modification time in whole seconds, so 1700000000.1 and 1700000000.9 are the
// same revision and 1700000001.1 is another. A time known on one side only counts as a change;
// unknown on both sides, the size decides alone.
bool samePhysicalFileRevision(const core::File& now, const core::File& stored) {
  if (now.size != stored.size) return false;
  if (!now.modifiedAt && !stored.modifiedAt) return true;
  if (!now.modifiedAt || !stored.modifiedAt) return false;
  return now.modifiedAt->Unix() == stored.modifiedAt->Unix();
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// One Scan call.
class MusicScan {
 public:
  // ctx, options and mode are kept by reference and must outlive the run. options.walk.workers is
  // dereferenced here, so it must be set.
  MusicScan(const base::Context& ctx, const core::ScanContext& scan, const ScanOptions& options,
            const Mode& mode)
      : ctx_(ctx),
        scan_(scan),
        options_(options),
        mode_(mode),
        artwork_(options.artworkTimeout, *options.walk.workers),
        folderTotal_(static_cast<int64_t>(scan.library.folders.size())),
        lastWalkReport_(Clock::now()) {}

  base::Error Run() {
    const auto& folders = scan_.library.folders;
    // A folder that can't be opened or finished is recorded and the loop goes on to the next one.
    // Only an ended context leaves the loop early, and then no closing report is sent.
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const core::LibraryFolder& folder = folders[i];
      const std::string local = storage::LocalPath(folder.uri);
      {
        std::lock_guard lock(mu_);
        folderUri_ = folder.uri;
        folderIndex_ = static_cast<int64_t>(i) + 1;
        // Restarting the interval keeps onDirectory from repeating the message just below for the
        // folder's own root, unless walkReportEvery is zero or has already passed.
        lastWalkReport_ = Clock::now();
      }
      report("walk", "Scanning " + local);

      auto provider =
          scan_.storage
              ? scan_.storage(folder.uri)
              : base::Result<core::StorageProvider*>(base::Error::New("no storage lookup"));
      if (!provider) {
        const base::Error& err = provider.error();
        recordFailure(local, err);
        setFolderStatus(folder, core::kAvailabilityUnavailable);
        base::Logf("music scan: folder unavailable {}: {}", folder.uri, err.message());
        report("error", "Cannot access " + local + ": " + err.message());
        continue;
      }

      base::Error walkErr;
      int64_t unreadable = 0;
      {
        Folder run(options_.importSlots, **provider);
        WalkCallbacks cb;
        cb.dir = [this](const std::string& dirUri) { onDirectory(dirUri); };
        cb.file = [this, &run](const std::string& uri, const std::string& name,
                               const core::FileStat& st) { return onFile(run, uri, name, st); };
        cb.unreadable = [this, &run](const std::string& uri, const base::Error& err) {
          onUnreadable(run, uri, err);
        };
        walkErr = walk(ctx_, **provider, folder.uri, 0, cb, options_.walk);
        // The submitted jobs refer to run, so they must end before it goes out of scope, also when
        // the walk stopped early. Waiting here also puts their failures ahead of this folder's
        // status.
        run.imports.Wait();
        std::lock_guard lock(run.unreadableMu);
        unreadable = run.unreadable;
      }

      if (walkErr) {
        // A cancelled walk says nothing about the folder, so its status is left as it was and no
        // failure is counted.
        if (ctx_.Done()) return walkErr;
        recordFailure(local, walkErr);
        setFolderStatus(folder, core::kAvailabilityUnavailable);
        base::Logf("music scan: folder incomplete {}: {}", folder.uri, walkErr.message());
        report("error", "Cannot finish " + local + ": " + walkErr.message());
        continue;
      }
      if (unreadable > 0) {
        report("import", fmt::format("{} unreadable path(s) under {}", unreadable, local));
      }
      // Unreadable paths inside the folder don't make it unavailable; they only raise the failure
      // count, which makes the scan end as partial.
      setFolderStatus(folder, core::kAvailabilityAvailable);
      if (ctx_.Done()) return ctx_.Err();
    }

    int64_t failures;
    {
      std::lock_guard lock(mu_);
      failures = failures_;
    }
    if (failures == 0) {
      report("done", "");
    } else {
      report("partial", fmt::format("Scan partial: {} path(s) need retry", failures));
    }
    // Failed paths and folders don't turn into an error: the caller sees them through the last
    // report and the sink's failure marks.
    return {};
  }

 private:
  // What one library folder's walk shares between its tasks.
  struct Folder {
    Folder(int slots, core::StorageProvider& p) : imports(slots), provider(p) {}
    ImportPool imports;
    core::StorageProvider& provider;
    std::mutex unreadableMu;
    int64_t unreadable = 0;  // guarded by unreadableMu
  };

  // The progress callback runs with mu_ held, so its calls never overlap and it needs no lock of
  // its own. It must not cause another report from within, as mu_ isn't recursive.
  void report(std::string_view phase, std::string message) {
    if (!scan_.progress) return;
    std::lock_guard lock(mu_);
    reportLocked(phase, std::move(message));
  }

  // For callers that already hold mu_, such as skipFile and countProcessed, which would deadlock
  // on report.
  void reportLocked(std::string_view phase, std::string message) {
    if (!scan_.progress) return;
    core::ScanProgress p;
    p.libraryId = scan_.library.id;
    p.phase = std::string(phase);
    p.found = found_.load();
    p.processed = processed_.load();
    p.skipped = skipped_;
    p.folderUri = folderUri_;
    p.folderIndex = folderIndex_;
    p.folderTotal = folderTotal_;
    p.message = std::move(message);
    scan_.progress(p);
  }

  void setFolderStatus(const core::LibraryFolder& folder, std::string_view availability) {
    if (!scan_.folderStatus || folder.id.empty()) return;
    scan_.folderStatus(ctx_, folder.id, std::string(availability));
  }

  void recordFailure(const std::string& path, const base::Error& err) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    // The sink is called after mu_ is released, so a slow sink doesn't hold up the reports.
    if (scan_.sink != nullptr) core::ReportScanFailure(*scan_.sink, path, err);
  }

  // Gives up on one file while the scan goes on. The file counts as a failure and as skipped, but
  // not as processed; failed folders and unreadable paths raise only the failure count.
  void skipFile(const std::string& path, const base::Error& err) {
    recordFailure(path, err);
    base::Logf("music scan: skip {}: {}", path, err.message());
    std::lock_guard lock(mu_);
    ++skipped_;
    if (skipped_ % 50 == 0) reportLocked("import", "");
  }

  // Every file is counted; only every 50th takes the scan lock to report.
  void countProcessed() {
    // fetch_add returns the old value, so the task that finds 49 is the one that reports. Other
    // tasks may count on before the report loads the number, so it can show more than 50.
    if ((processed_.fetch_add(1) + 1) % 50 != 0) return;
    std::lock_guard lock(mu_);
    reportLocked("import", "");
  }

  void onDirectory(const std::string& dirUri) {
    if (!scan_.progress) return;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (now - lastWalkReport_ < options_.walkReportEvery) return;
      lastWalkReport_ = now;
    }
    report("walk", "Scanning " + storage::LocalPath(dirUri));
  }

  void onUnreadable(Folder& run, const std::string& uri, const base::Error& err) {
    {
      std::lock_guard lock(run.unreadableMu);
      ++run.unreadable;
    }
    const std::string path = storage::LocalPath(uri);
    recordFailure(path, err);
    base::Logf("music scan: skip unreadable path {}: {}", path, err.message());
  }

  // A returned error ends the walk of this folder. Trouble with a single file is therefore passed
  // to skipFile and answered with an empty error, leaving errors to cancellation and the file
  // limit.
  base::Error onFile(Folder& run, const std::string& uri, const std::string& name,
                     const core::FileStat& st) {
    if (ctx_.Done()) return ctx_.Err();
    core::File file;
    file.libraryId = scan_.library.id;
    file.uri = uri;
    file.path = storage::LocalPath(uri);
    file.size = st.size;
    if (!st.modTime.IsZero()) file.modifiedAt = st.modTime.UTC();
    file.extension = extOf(name);
    file.detectedType = IsChiptuneExtension(file.extension) ? "chiptune" : "audio";
    file.scanStatus = std::string(core::kScanStatusScanned);
    if (!mode_.Recognize(file)) return {};

    observeScan(ctx_, core::kScanFileRecognized, "", uri, "", name, st.size, "", {});
    // found_ runs over the whole scan, not per folder. With a limit of 3 the fourth recognised
    // file ends the walk here, before it reaches the sink.
    if (found_.fetch_add(1) + 1 > options_.maxRecognizedFiles) {
      return base::errorf("scan aborted: exceeded {} recognized files", options_.maxRecognizedFiles);
    }
    core::ScanSink& sink = *scan_.sink;

    // An empty file is still registered, with the error status, and rejected if the sink can do
    // that. It counts as processed, and no metadata or analysis is requested for it.
    if (file.size == 0) {
      file.scanStatus = std::string(core::kScanStatusError);
      auto id = sink.UpsertFile(file);
      if (!id) {
        skipFile(file.path,
                 base::wrapf(id.error(), "record empty audio file: {}", id.error().message()));
        return {};
      }
      if (auto* rejecter = dynamic_cast<core::RejectMusicFileSink*>(&sink)) {
        if (base::Error err = rejecter->RejectMusicFile(ctx_, *id, "corrupt_file",
                                                        "audio file is empty (0 bytes)")) {
          skipFile(file.path, base::wrapf(err, "reject empty audio file: {}", err.message()));
          return {};
        }
      }
      countProcessed();
      return {};
    }

    std::optional<core::File> stored;
    // Finding linked files is an optional ability of the sink. Without it stored stays empty and
    // each file takes the import route below.
    if (auto* finder = dynamic_cast<core::ExistingLinkedFileSink*>(&sink)) {
      auto found = finder->ExistingLinkedFile(ctx_, file);
      if (!found) {
        skipFile(file.path,
                 base::wrapf(found.error(), "linked file lookup: {}", found.error().message()));
        return {};
      }
      stored = std::move(*found);
    }

    if (stored) return refreshLinked(run.provider, file, *stored);

    // Waiting here holds back the walk itself, so files don't pile up faster than they are
    // imported. The job takes its own copy of file, which is a local of this call.
    if (!run.imports.Acquire(ctx_, options_.importSlotWaitForTest)) return ctx_.Err();
    run.imports.Submit([this, &run, file] { importTask(run.provider, file); });
    return {};
  }

  // An already catalogued, linked file: refreshed and queued again.
  base::Error refreshLinked(core::StorageProvider& provider, core::File file,
                            const core::File& stored) {
    core::ScanSink& sink = *scan_.sink;
    const bool same = samePhysicalFileRevision(file, stored);
    // The stored hash is carried over only for the same revision; a changed file goes to the sink
    // with an empty one. This has to happen before UpsertFile.
    if (same) file.contentHash = stored.contentHash;
    auto id = sink.UpsertFile(file);
    if (!id) {
      skipFile(file.path,
               base::wrapf(id.error(), "refresh file metadata: {}", id.error().message()));
      return {};
    }
    // The sink may answer with an empty id, in which case the id of the stored file is used for
    // the requests.
    const std::string fileId = id->empty() ? stored.id : *id;

    // A chiptune file has no embedded tags: a changed one is imported again
    // from its header, an unchanged one only queued for analysis.
    if (IsChiptuneExtension(file.extension) && !same) {
      if (base::Error err = importChiptune(ctx_, &provider, fileId, scan_, file)) {
        skipFile(file.path, base::wrapf(err, "chiptune import: {}", err.message()));
        return {};
      }
      countProcessed();
      return {};
    }
    if (IsChiptuneExtension(file.extension)) return requestImportAnalysis(file, fileId);

    core::ScanAnalysisRequest meta;
    meta.modeId = std::string(kModeID);
    meta.reason = "embedded_tags";
    meta.pipelineVersion = MetadataPipelineVersion(file.extension);
    // An unchanged file needs a fingerprint only if neither hash nor fingerprint is stored, and
    // white space counts as not stored. A stored hash "h1" gives false; " " with no fingerprint
    // gives true.
    meta.computeContentFingerprint =
        !same || (blank(stored.contentHash) && blank(stored.contentFingerprint));
    meta.file = file;
    meta.fileId = fileId;
    if (base::Error err = scan_.RequestMetadata(ctx_, meta)) {
      skipFile(file.path, base::wrapf(err, "queue metadata: {}", err.message()));
      return {};
    }

    // The file is counted as processed in there, once both requests have gone through, so it must
    // not be counted here as well.
    return requestImportAnalysis(file, fileId);
  }

  base::Error requestImportAnalysis(const core::File& file, const std::string& fileId) {
    core::ScanAnalysisRequest analysis;
    analysis.modeId = std::string(kModeID);
    analysis.reason = "import";
    analysis.file = file;
    analysis.fileId = fileId;
    if (base::Error err = scan_.RequestAnalysis(ctx_, analysis)) {
      skipFile(file.path, base::wrapf(err, "queue analysis: {}", err.message()));
      return {};
    }
    countProcessed();
    return {};
  }

  void importTask(core::StorageProvider& provider, const core::File& file) {
    base::Error err = importFile(provider, file);
    if (!err) {
      countProcessed();
      return;
    }
    // After a cancellation the error is most likely its effect, so the file isn't marked as
    // failed; Run returns the context's error instead.
    if (ctx_.Done()) return;
    skipFile(file.path, base::wrapf(err, "graph import: {}", err.message()));
  }

  base::Error importFile(core::StorageProvider& provider, const core::File& file) {
    // Import tasks get here side by side, so the sink has to accept calls from several threads at
    // once.
    auto id = scan_.sink->UpsertFile(file);
    if (!id) return id.error();
    if (IsChiptuneExtension(file.extension)) {
      return importChiptune(ctx_, &provider, *id, scan_, file);
    }
    return importStandard(provider, *id, file);
  }

  base::Error importStandard(core::StorageProvider& provider, const std::string& fileId,
                             const core::File& file) {
    standardImportResult result;
    const LocalMetadata noTags;
    // With a metadata hook the import is told to defer, since the queued job will read the tags.
    // Without one it has only empty tags and the file's path to work from.
    const bool defer = static_cast<bool>(scan_.metadata);
    if (base::Error err =
            importStandardResolved(ctx_, fileId, scan_, file, false, noTags, defer, &result)) {
      return err;
    }
    core::ScanAnalysisRequest meta;
    meta.modeId = std::string(kModeID);
    meta.reason = "embedded_tags";
    meta.pipelineVersion = MetadataPipelineVersion(file.extension);
    meta.computeContentFingerprint = true;
    meta.file = file;
    meta.fileId = fileId;
    meta.artwork = artwork_.find(ctx_, &provider, file.uri);
    // With no hook there is no job to pick up meta.artwork, so the pictures are attached to the
    // album right away.
    if (!scan_.metadata) attachSidecarArtwork(result.AlbumID, meta.artwork, scan_);
    return scan_.RequestMetadata(ctx_, meta);
  }

  const base::Context& ctx_;
  const core::ScanContext scan_;  // the scan's private copy
  const ScanOptions& options_;
  const Mode& mode_;
  scanArtworkCache artwork_;

  std::mutex mu_;  // the scan lock
  // Counted by every file without the lock, read by the reports under it.
  std::atomic<int64_t> found_{0};
  std::atomic<int64_t> processed_{0};
  int64_t skipped_ = 0;  // guarded by mu_
  // Failed folders, unreadable paths and skipped files together; any value above zero ends the
  // scan as partial. Guarded by mu_.
  int64_t failures_ = 0;
  // The folder now being walked, copied into each report; its index counts from 1. Both are
  // guarded by mu_.
  std::string folderUri_;
  int64_t folderIndex_ = 0;
  const int64_t folderTotal_;
  // When the last walk message was due, for the spacing in onDirectory. Guarded by mu_ once the
  // run has begun.
  Clock::time_point lastWalkReport_;
};

}  // namespace

base::Error Mode::Scan(const base::Context& ctx, const core::ScanContext& scan) {
  // Checked up front because onFile and the import tasks use the sink without testing it.
  if (scan.sink == nullptr) return base::Error::New("music scan: no sink");
  MusicScan run(ctx, scan, options_, *this);
  return run.Run();
}

}  // namespace orvane::mode::music

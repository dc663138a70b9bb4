// The scan driver of the folder modes: per library folder it resolves the
// provider, walks the folder, turns entries into file records and hands the
// recognised ones to the mode's import, inline, through a pool of import
// workers, or collected until the folder's walk has ended.
#include <cassert>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/scan_observer.h"
#include "core/sink.h"
#include "mode/scanframe/scanframe.h"
#include "storage/file_uri.h"

namespace orvane::mode::scanframe {

namespace {

constexpr int64_t kReportEvery = 50;

// A bounded queue of file records whose blocking calls wake when the scan's
// context ends. The shared state outlives the queue while the context's
// wake-up callback may still run.
class RecordQueue {
 public:
  RecordQueue(const base::Context& ctx, std::size_t room)
      : ctx_(ctx), room_(room), state_(std::make_shared<State>()) {
    // The callback sets canceled under the mutex, so a thread that has just tested its predicate
    // and is about to sleep can't miss the wake-up.
    stopWake_ = ctx_.AfterFunc([state = state_] {
      std::lock_guard lock(state->mu);
      state->canceled = true;
      state->changed.notify_all();
    });
  }
  ~RecordQueue() { stopWake_(); }
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Waits for room; the context's error when it ends first.
  base::Error Push(core::File file) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.canceled || s.items.size() < room_; });
    // Cancellation is tested before room, so a record offered after the context has ended is
    // dropped even when the queue has space.
    if (s.canceled) return ctx_.Err();
    s.items.push_back(std::move(file));
    // Push and Pop wait on one condition variable for different conditions, so every change wakes
    // all waiters. Waking a single thread could pick one whose predicate is still false and leave
    // the right one asleep.
    s.changed.notify_all();
    return {};
  }

  // The next record, or nothing once the queue is closed and empty or the
  // context has ended.
  std::optional<core::File> Pop() {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.canceled || s.closed || !s.items.empty(); });
    // Closing and cancelling end the queue differently: after Close the remaining records are
    // still handed out until the deque is empty, while a cancelled context abandons whatever is
    // queued.
    if (s.canceled || s.items.empty()) return std::nullopt;
    core::File file = std::move(s.items.front());
    s.items.pop_front();
    s.changed.notify_all();
    return file;
  }

  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<core::File> items;  // guarded by mu
    bool closed = false;           // guarded by mu
    bool canceled = false;         // guarded by mu
  };

  base::Context ctx_;
  const std::size_t room_;
  std::shared_ptr<State> state_;
  std::function<bool()> stopWake_;
};

// One Scan call: its counters and the calls shared by all variants.
class ScanRun {
 public:
  ScanRun(const base::Context& ctx, const core::ScanContext& scan, const ModeSpec& spec)
      : ctx_(ctx), scan_(scan), spec_(spec) {}

  // Folders are scanned one after another, and the counters carry over from one to the next. The
  // first folder that fails ends the scan without the "done" report, while imports from earlier
  // folders stay in place.
  base::Error Run() {
    for (const core::LibraryFolder& folder : scan_.library.folders) {
      // The check sits inside the loop, so a library without folders succeeds even when no storage
      // is set.
      if (!scan_.storage) return base::errorf("{} scan: no storage for {}", spec_.id, folder.uri);
      auto provider = scan_.storage(folder.uri);
      if (!provider) return provider.error();
      const std::string root = storage::LocalPath(folder.uri);
      base::Error err;
      switch (spec_.variant) {
        case Variant::kInline:
          err = walkInline(**provider, folder.uri, root);
          break;
        case Variant::kPooled:
          err = walkPooled(**provider, folder.uri, root);
          break;
        case Variant::kCollecting:
          err = walkCollecting(**provider, folder.uri, root);
          break;
      }
      if (err) return err;
    }
    reportPhase("done");
    return {};
  }

 private:
  UnreadableFunc unreadableFunc() {
    return [this](const std::string& uri, const base::Error& err) {
      {
        // The walking thread runs this while pool workers may be in settle, so the counter needs
        // the lock. The lock is released before the sink is called.
        std::lock_guard lock(countMu_);
        ++skipped_;
      }
      MarkScanFailure(*scan_.sink, uri, err);
      base::Logf("{} scan: cannot read {}: {}", spec_.id, uri, err);
    };
  }

  // The record for an entry when the mode recognises it, after the
  // "file_recognized" observation.
  std::optional<core::File> recognize(const std::string& uri, const std::string& name,
                                      int64_t size) {
    // The full record is built before the mode is asked, so its predicate can test the lower-cased
    // extension, the path or the size and not just the name.
    core::File file = FileRecord(scan_, spec_.detectedType, uri, name, size);
    if (!spec_.recognize(file)) return std::nullopt;
    Observe(ctx_, core::kScanFileRecognized, "", file.uri, file.path, name, file.size, "", {});
    return file;
  }

  // Counts a recognised file; the abort error past the limit.
  base::Error countFound() {
    std::lock_guard lock(countMu_);
    // The limit covers the whole scan, not one folder. The file that brings found_ exactly to
    // kMaxRecognizedFiles is still accepted; the next one gets the error.
    if (++found_ > kMaxRecognizedFiles) {
      return base::errorf("scan aborted: exceeded {} recognized files", kMaxRecognizedFiles);
    }
    return {};
  }

  // Counts one import's outcome and reports every 50th of its kind.
  void settle(const core::File& file, const base::Error& err) {
    int64_t now;
    {
      std::lock_guard lock(countMu_);
      // Each outcome has its own counter, and now holds the new value of the one that moved. 49
      // failures and 1 success therefore trigger no report, whereas the 50th failure does.
      now = err ? ++skipped_ : ++processed_;
    }
    if (err) {
      MarkScanFailure(*scan_.sink, file.path, err);
      base::Logf("{} scan: skip {}: {}", spec_.id, file.path, err);
    }
    if (now % kReportEvery == 0) reportPhase("import");
  }

  void reportPhase(std::string_view phase) {
    if (!scan_.progress) return;
    core::ScanProgress progress{.libraryId = scan_.library.id, .phase = std::string(phase)};
    {
      // The three counters are copied under one lock so that a report shows a consistent set. That
      // lock is released before the callback runs, so a slow callback doesn't hold up counting.
      std::lock_guard lock(countMu_);
      progress.found = found_;
      progress.processed = processed_;
      progress.skipped = skipped_;
    }
    std::lock_guard lock(progressMu_);
    scan_.progress(progress);
  }

  // The request owns its file record but only points at the scan, the provider and the cache, all
  // of which outlive the import call.
  ImportRequest request(core::File file, core::StorageProvider& provider, const std::string& root,
                        artwork::Cache* cache) const {
    return ImportRequest{.scan = &scan_,
                         .file = std::move(file),
                         .provider = &provider,
                         .rootPath = root,
                         .artworkCache = cache};
  }

  base::Error walkInline(core::StorageProvider& provider, const std::string& uri,
                         const std::string& root) {
    FileFunc onFile = [&](const std::string& fileUri, const std::string& name,
                          int64_t size) -> base::Error {
      if (ctx_.Done()) return ctx_.Err();
      auto file = recognize(fileUri, name, size);
      if (!file) return {};
      if (auto err = countFound()) return err;
      ImportRequest req = request(std::move(*file), provider, root, nullptr);
      base::Error err = spec_.importFile(ctx_, req);
      // An error that comes back once the context has ended is taken as the cancellation and not
      // as a bad file: it is returned without being marked or counted. An import that succeeded is
      // still settled.
      if (err && ctx_.Done()) return err;
      // The record was moved into the request, so from here on it has to be read through req.file.
      settle(req.file, err);
      return {};
    };
    return Walk(ctx_, spec_.walker, provider, uri, 0, onFile, unreadableFunc());
  }

  base::Error walkPooled(core::StorageProvider& provider, const std::string& uri,
                         const std::string& root) {
    // The queue is declared before the workers that refer to it and is destroyed only after they
    // have been joined.
    RecordQueue queue(ctx_, kPooledQueueRoom);
    std::vector<std::thread> workers;
    workers.reserve(kPooledImportWorkers);
    for (int i = 0; i < kPooledImportWorkers; ++i) {
      workers.emplace_back([&] {
        while (auto file = queue.Pop()) {
          // The context may end between Pop handing over a record and the import starting; such a
          // record is left uncounted.
          if (ctx_.Done()) return;
          // Workers all get the address of the same cache; the inline and collecting variants pass
          // null instead.
          ImportRequest req = request(std::move(*file), provider, root, &artworkCache_);
          base::Error err = spec_.importFile(ctx_, req);
          if (err && ctx_.Done()) return;
          settle(req.file, err);
        }
      });
    }
    FileFunc onFile = [&](const std::string& fileUri, const std::string& name,
                          int64_t size) -> base::Error {
      if (ctx_.Done()) return ctx_.Err();
      auto file = recognize(fileUri, name, size);
      if (!file) return {};
      // Empty files are dropped after recognition but before countFound, so they are observed as
      // recognised yet don't appear in the found total. Only the pooled variant consults this
      // flag.
      if (spec_.dropEmptyFiles && file->size <= 0) return {};
      if (auto err = countFound()) return err;
      // Push blocks while the queue is full, which slows the walk to the pace of the imports and
      // bounds the number of records held in memory.
      return queue.Push(std::move(*file));
    };
    base::Error err = Walk(ctx_, spec_.walker, provider, uri, 0, onFile, unreadableFunc());
    // Close has to come before the joins, because idle workers sleep in Pop until the queue is
    // closed or cancelled. It also runs when the walk failed, so there must be no early return
    // above it.
    queue.Close();
    for (std::thread& worker : workers) worker.join();
    return err;
  }

  base::Error walkCollecting(core::StorageProvider& provider, const std::string& uri,
                             const std::string& root) {
    // Each folder gets a new collector, so what one gathers during a walk doesn't reach the next
    // folder.
    std::unique_ptr<Collector> collector = spec_.newCollector(provider, root);
    std::vector<core::File> pending;
    FileFunc onFile = [&](const std::string& fileUri, const std::string& name,
                          int64_t size) -> base::Error {
      if (ctx_.Done()) return ctx_.Err();
      // The collector sees each entry before recognition. One that it consumes is neither observed
      // nor counted, even if the mode's predicate would accept it.
      if (collector->Consume(ctx_, provider, fileUri, name)) return {};
      auto file = recognize(fileUri, name, size);
      if (!file) return {};
      if (auto err = countFound()) return err;
      pending.push_back(std::move(*file));
      return {};
    };
    // If the walk fails, the pending records are discarded and nothing from this folder is
    // imported.
    if (auto err = Walk(ctx_, spec_.walker, provider, uri, 0, onFile, unreadableFunc())) {
      return err;
    }
    // By now the collector has seen the whole folder, so an import can use a companion file that
    // was listed after the media file.
    for (core::File& file : pending) {
      if (ctx_.Done()) return ctx_.Err();
      ImportRequest req = request(std::move(file), provider, root, nullptr);
      base::Error err = collector->Import(ctx_, req);
      if (err && ctx_.Done()) return err;
      settle(req.file, err);
    }
    return {};
  }

  const base::Context& ctx_;
  const core::ScanContext& scan_;
  const ModeSpec& spec_;
  artwork::Cache artworkCache_;  // one per scan, shared by all workers
  std::mutex countMu_;
  int64_t found_ = 0;      // guarded by countMu_
  int64_t processed_ = 0;  // guarded by countMu_
  int64_t skipped_ = 0;    // guarded by countMu_
  // Serialises scan_.progress calls; never held with countMu_.
  std::mutex progressMu_;
};

}  // namespace

base::Error RunScan(const base::Context& ctx, const core::ScanContext& scan, const ModeSpec& spec) {
  // The sink is a precondition: the code below dereferences it without a further check.
  assert(scan.sink != nullptr);
  ScanRun run(ctx, scan, spec);
  return run.Run();
}

std::string ExtOf(std::string_view name) {
  // Scanning from the end finds the last dot first. In "a.tar.GZ" the dot is at index 5, so i is 6
  // and substr(6) gives "GZ", returned as "gz". A slash ends the search, so "dir.d/file" has no
  // extension, and a trailing dot yields an empty one.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return base::AsciiLower(name.substr(i));
  }
  return "";
}

core::File FileRecord(const core::ScanContext& scan, std::string_view detectedType,
                      const std::string& uri, const std::string& name, int64_t size) {
  // The extension comes from the entry name, while the path is derived from the URI; the two
  // parameters must describe the same entry.
  return core::File{.libraryId = scan.library.id,
                    .uri = uri,
                    .path = storage::LocalPath(uri),
                    .size = size,
                    .extension = ExtOf(name),
                    .detectedType = std::string(detectedType),
                    .scanStatus = std::string(core::kScanStatusScanned)};
}

void MarkScanFailure(core::ScanSink& sink, const std::string& path, const base::Error& err) {
  core::ReportScanFailure(sink, path, err);
}

base::Result<std::string> RegisterFile(const core::ScanContext& scan, const core::File& file) {
  return scan.sink->UpsertFile(file);
}

base::Result<std::string> UpsertNamed(const core::ScanContext& scan, std::string_view modeId,
                                      std::string_view type, const std::string& name,
                                      std::string sortName) {
  return scan.sink->UpsertEntity(core::Entity{.type = std::string(type),
                                              .canonicalName = name,
                                              .sortName = std::move(sortName),
                                              .modeId = std::string(modeId)});
}

void Relate(const core::ScanContext& scan, const std::string& from, const std::string& to,
            std::string_view relType) {
  (void)scan.sink->UpsertRelationship(core::Relationship{
      .fromEntityId = from, .toEntityId = to, .relType = std::string(relType), .source = "scan"});
}

base::Error ClearFileLinks(const base::Context& ctx, const core::ScanContext& scan,
                           const std::string& fileId, const std::vector<std::string>& entityTypes) {
  // Clearing links is an optional ability of a sink, found by a cast at run time. A sink without
  // it counts as success and its links are left as they are.
  auto* clearer = dynamic_cast<core::ClearFileEntityLinksByTypeSink*>(scan.sink);
  if (clearer == nullptr) return {};
  auto cleared = clearer->ClearFileEntityLinksByType(ctx, fileId, entityTypes);
  if (!cleared) return cleared.error();
  return {};
}

base::Error FinishImport(const base::Context& ctx, const core::ScanContext& scan,
                         std::string_view modeId, std::string_view reason, const core::File& file,
                         const std::string& fileId, std::vector<std::string> entityIds,
                         const std::vector<std::string>& enrichEntityIds) {
  // Analysis is requested before enrichment, and an error there means no enrichment is requested
  // at all.
  core::ScanAnalysisRequest req{.modeId = std::string(modeId),
                                .reason = std::string(reason),
                                .file = file,
                                .fileId = fileId,
                                .entityIds = std::move(entityIds)};
  if (auto err = scan.RequestAnalysis(ctx, std::move(req))) return err;
  if (!scan.enrich) return {};
  for (const std::string& id : enrichEntityIds) {
    // Callers may pass empty ids for entities they didn't create; these are skipped. The first
    // failing request ends the loop, so later ids are not requested.
    if (id.empty()) continue;
    if (auto err = scan.RequestEnrichment(ctx, id)) return err;
  }
  return {};
}

}  // namespace orvane::mode::scanframe

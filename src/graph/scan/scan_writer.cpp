// The scan writer's life cycle: opening, the job queues of a window, the
// checkpoint rule and procedure, the browse-index marks, commit and rollback.
#include "graph/scan/scan_writer.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/catalog/catalog.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writers.h"
#include "graph/sql_helpers.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// These names go to enqueueFileQueueRows, which flushQueuedWorkLocked calls once per queue with
// that queue's own order list and request map.
constexpr std::string_view kMetadataQueue = "metadata_queue";
constexpr std::string_view kAnalysisQueue = "analysis_queue";

}  // namespace

// Returned by a window-mode task rollback once the next window is already open. The writer can
// still be used, but what earlier tasks wrote in the same window is gone too.
const Error kErrScanWriterWindowRolledBack = Error::Sentinel("scan writer window rolled back");

// --- opening ---

base::Result<std::unique_ptr<ScanWriter>> ScanWriters::BeginScanWrite(const base::Context& ctx) {
  return beginScanWrite(ctx, /*reuseCache=*/false, /*libraryScan=*/true);
}

base::Result<std::unique_ptr<ScanWriter>> ScanWriters::BeginMetadataWrite(
    const base::Context& ctx) {
  return beginScanWrite(ctx, /*reuseCache=*/true, /*libraryScan=*/false);
}

// Takes the writer hold first, then the transaction, then writes the suspend marker. The hold and
// the transaction both move into the writer, so the hold lasts until a checkpoint yields it or the
// writer ends.
base::Result<std::unique_ptr<ScanWriter>> ScanWriters::beginScanWrite(const base::Context& ctx,
                                                                      bool reuseCache,
                                                                      bool libraryScan) {
  WriterHold hold = store_.HoldWriter();
  // Immediate: the window's first statements write, and the few writers that
  // run without the writer lock are then waited for here, not mid-window.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  if (Error err = ScanWriter::suspendHydrateTriggers(ctx, *tx)) {
    (void)tx->Rollback();
    return err;
  }
  // Shared, not copied: the writer reads and fills the cache only while it
  // holds the writer lock, and takes back its own entries when it rolls back.
  std::shared_ptr<scanEntityCaches> cache =
      reuseCache ? scanEntities_ : std::make_shared<scanEntityCaches>();
  return std::unique_ptr<ScanWriter>(
      new ScanWriter(store_, std::move(*tx), ctx, std::move(hold), std::move(cache), libraryScan));
}

// The hold is not read; the parameter obliges the caller to have one, because scanEntities_ is
// handed to later writers that run under the same lock.
void ScanWriters::keepEntityCache(const WriterHold& /*hold*/,
                                  std::shared_ptr<scanEntityCaches> entities) {
  scanEntities_ = std::move(entities);
}

// --- the name cache ---

const scanEntityCache* scanEntityNames::Find(const std::string& type) const {
  auto it = caches_->find(type);
  return it == caches_->end() ? nullptr : &it->second;
}

void scanEntityNames::Add(const std::string& type, scanEntityCache cache) {
  auto [it, added] = caches_->insert_or_assign(type, std::move(cache));
  (void)it;
  // A journal entry is made for a type that was not cached before. Undoing it drops the type with
  // all its names, so the previous value needs no copy.
  if (added) journal_.push_back(change{part::type, type, {}, {}});
}

std::unordered_map<std::string, std::string>& scanEntityNames::entries(part what,
                                                                       const std::string& type) {
  scanEntityCache& cache = (*caches_)[type];
  return what == part::exact ? cache.exact : cache.lookup;
}

// Single path for changing a cached name. An empty id erases the key, and the previous value is
// journalled before the map changes. For example, setting a new key to 1 and then to 2 journals
// "absent" and "1"; undoing newest first restores 1, then removes the key.
void scanEntityNames::set(part what, const std::string& type, const std::string& key,
                          std::optional<std::string> id) {
  auto& m = entries(what, type);
  auto it = m.find(key);
  std::optional<std::string> before;
  if (it != m.end()) before = it->second;
  // Equality also covers erasing a key that is absent, so the erase below always has a valid
  // iterator.
  if (before == id) return;
  journal_.push_back(change{what, type, key, std::move(before)});
  if (!id) {
    m.erase(it);
  } else if (it != m.end()) {
    it->second = std::move(*id);
  } else {
    m.emplace(key, std::move(*id));
  }
}

void scanEntityNames::SetExact(const std::string& type, const std::string& name,
                               const std::string& id) {
  set(part::exact, type, name, id);
}

void scanEntityNames::SetLookup(const std::string& type, const std::string& key,
                                const std::string& id) {
  // An empty lookup key would be shared by unrelated names, so it is not stored.
  if (!key.empty()) set(part::lookup, type, key, id);
}

void scanEntityNames::DropStale(const std::string& type, const std::string& name,
                                const std::string& key, const std::string& id) {
  const scanEntityCache* cache = Find(type);
  if (cache == nullptr) return;
  // Removes the entry only while it still points at the given id; a name that has since been given
  // to another entity keeps its newer id. The lookup entry below follows the same rule.
  if (auto it = cache->exact.find(name); it != cache->exact.end() && it->second == id) {
    set(part::exact, type, name, std::nullopt);
  }
  if (auto it = cache->lookup.find(key); it != cache->lookup.end() && it->second == id) {
    set(part::lookup, type, key, std::nullopt);
  }
}

// The mark is an earlier journal length. Changes are undone from the newest back, so a key changed
// several times ends with the value it had at the mark. A mark of 0 undoes everything still
// journalled.
void scanEntityNames::UndoTo(std::size_t mark) {
  while (journal_.size() > mark) {
    change c = std::move(journal_.back());
    journal_.pop_back();
    // Later changes to names of this type have been undone by now, so the whole type can go.
    if (c.what == part::type) {
      caches_->erase(c.type);
      continue;
    }
    auto& m = entries(c.what, c.type);
    if (c.before) {
      m.insert_or_assign(c.key, std::move(*c.before));
    } else {
      m.erase(c.key);
    }
  }
}

ScanWriter::ScanWriter(Store& store, sql::Tx tx, base::Context ctx, WriterHold writerHold,
                       std::shared_ptr<scanEntityCaches> entities, bool libraryScan)
    : store_(store),
      tx_(std::move(tx)),
      ctx_(std::move(ctx)),
      entities_(std::move(entities)),
      dropSettledWork_(libraryScan),
      writerHold_(std::move(writerHold)) {}

// An abandoned writer rolls back and frees the writer lock here. After Commit or an earlier
// rollback done_ is set and the call does nothing.
ScanWriter::~ScanWriter() { (void)Rollback(); }

// Writes the marker row inside the window's own transaction. prepareCommitLocked deletes it again
// before the commit, so it has to be written anew for each window.
Error ScanWriter::suspendHydrateTriggers(const base::Context& ctx, sql::Tx& tx) {
  return execError(tx.Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?, '1')",
                           {kHydrateIndexSuspendedKey}));
}

// --- queued work ---

Error ScanWriter::QueueMetadata(const base::Context& ctx,
                                const core::ScanAnalysisRequest& request) {
  return queueWork(ctx, request, /*metadata=*/true);
}

Error ScanWriter::QueueAnalysis(const base::Context& ctx,
                                const core::ScanAnalysisRequest& request) {
  return queueWork(ctx, request, /*metadata=*/false);
}

// Drops work known to be settled, otherwise keeps one request per file until the window is
// flushed. A blank file id is accepted and ignored. Queueing f1, f2, f1 leaves the order f1, f2, a
// count of 2, and the last request for f1.
Error ScanWriter::queueWork(const base::Context& ctx, const core::ScanAnalysisRequest& request,
                            bool metadata) {
  if (Error err = ctx.Err()) return err;
  const std::string fileId(base::TrimSpace(request.fileId));
  if (fileId.empty()) return Error();
  // Runs before mu_ is taken, so a file the snapshot already settles costs no wait on the writer's
  // mutex.
  if (dropSettledWork_ && settledBySnapshot(request, fileId, metadata)) return Error();

  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  auto& order = metadata ? metadataOrder_ : analysisOrder_;
  auto& byFile = metadata ? metadataByFile_ : analysisByFile_;
  auto it = byFile.find(fileId);
  // Only a file with no request pending in this window is tested; once one is pending, a newer
  // request replaces it without a settled test here.
  if (it == byFile.end() && dropSettledWork_) {
    // The analysis branch relies on the status that metadataSettledLocked stored, so it can drop a
    // file's analysis only after the file's metadata request was found settled. An empty or failed
    // status keeps the analysis request.
    if (metadata) {
      auto settled = metadataSettledLocked(ctx, request, fileId);
      if (!settled) return settled.error();
      if (*settled) return Error();
    } else if (auto s = settledAnalysisStatus_.find(fileId);
               s != settledAnalysisStatus_.end() && !s->second.empty() && s->second != "failed") {
      return Error();
    }
  }
  // Once a request is queued, the snapshot's job state no longer describes the file, and later
  // requests must take the locked path.
  if (snapshot_) snapshot_->Forget(fileId);
  // Counts replacements as well as new entries. rollbackWindowTaskLocked compares this number, and
  // the queued counts alone would miss a replaced request.
  ++workChanges_;
  if (it == byFile.end()) {
    order.push_back(fileId);
    // The counts are not reset by a flush, so a file queued again in a later window is counted
    // again.
    ++(metadata ? metadataQueued_ : analysisQueued_);
    it = byFile.emplace(fileId, request).first;
  } else {
    it->second = request;
  }
  // The map key is the trimmed id, and the stored request must carry the same one.
  it->second.fileId = fileId;
  return Error();
}

base::Result<bool> ScanWriter::metadataSettledLocked(const base::Context& ctx,
                                                     const core::ScanAnalysisRequest& request,
                                                     const std::string& fileId) {
  // Only a request the test can drop is worth reading the job for.
  if (request.reason != "embedded_tags" || request.file.scanStatus == core::kScanStatusError) {
    return false;
  }
  // A job the snapshot knows was tested before the lock (settledBySnapshot)
  // and did not settle the request; only other files are read here.
  if (snapshot_ && snapshot_->Jobs(fileId) != nullptr) return false;
  auto job = ReadFileJobState(ctx, *tx_, fileId);
  if (!job) return job.error();
  // A file without a job is not settled, and neither is one whose job does not cover this request.
  if (!*job || !metadataJobCovers((*job)->status, (*job)->lastError, (*job)->request, request)) {
    return false;
  }
  // Kept for the analysis request of the same file, which queueWork can then judge without a
  // second read.
  settledAnalysisStatus_.insert_or_assign(fileId, std::move((*job)->analysisStatus));
  return true;
}

bool ScanWriter::settledBySnapshot(const core::ScanAnalysisRequest& request,
                                   std::string_view fileId, bool metadata) {
  // The acquire load pairs with the release store in SnapshotLibraryFiles, so a non-null pointer
  // leads to a fully built snapshot without taking mu_. Returning false is not a verdict; it sends
  // the request on to the locked path.
  LibraryFileSnapshot* files = walkSnapshot_.load(std::memory_order_acquire);
  if (files == nullptr) return false;
  if (!metadata) {
    const FileJobState* job = files->SettledJobs(fileId);
    return job != nullptr && !job->analysisStatus.empty() && job->analysisStatus != "failed";
  }
  // A known job means the writer has queued nothing for the file yet: every
  // request it queues makes the snapshot forget the file.
  if (request.reason != "embedded_tags") return false;
  const FileJobState* job = files->Jobs(fileId);
  if (job == nullptr || !metadataJobCovers(job->status, job->lastError, job->request, request)) {
    return false;
  }
  // Marked before returning true, so the snapshot records that this file's metadata request was
  // dropped as settled.
  files->MarkMetadataSettled(fileId);
  return true;
}

base::Result<std::shared_ptr<LibraryFileSnapshot>> ScanWriter::SnapshotLibraryFiles(
    const base::Context& ctx, std::string_view libraryId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  // Reads through the open window's transaction, so the snapshot includes rows this window has
  // written but not yet committed.
  auto read = LibraryFileSnapshot::Read(ctx, *tx_, libraryId);
  if (!read) return read.error();
  // The owner is set before the raw pointer is published. The writer and the caller then share the
  // snapshot.
  snapshot_ = std::move(*read);
  walkSnapshot_.store(snapshot_.get(), std::memory_order_release);
  return snapshot_;
}

Error ScanWriter::NoteUnchangedFile() {
  // Nobody to let through: the count only matters to the yield test, and
  // an unchanged file never makes a checkpoint due.
  if (!store_.InteractiveWriterWaiting()) return Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  // The test comes before the increment. With writes_ at 0 and an interactive writer waiting, the
  // first call only raises writes_ to 1; the second checkpoints, which resets it to 0, and then
  // counts itself.
  if (shouldCheckpointLocked(files_)) {
    if (Error err = checkpointLocked()) return err;
  }
  ++writes_;
  return Error();
}

std::pair<int64_t, int64_t> ScanWriter::QueuedWorkCounts() {
  std::lock_guard<std::mutex> lock(mu_);
  return {metadataQueued_, analysisQueued_};
}

// The check runs in the window's transaction, so it judges the job in the same view of the data
// that the window's writes use.
Error ScanWriter::RequireMetadataJobRevision(std::string_view jobId, std::string_view fileId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  return requireRunningMetadataJobTx(ctx_, *tx_, base::TrimSpace(jobId), base::TrimSpace(fileId));
}

// --- checkpoints ---

bool ScanWriter::shouldCheckpointLocked(int64_t count) const {
  // A checkpoint inside a task would commit half of it and end its savepoint.
  if (task_) return false;
  // Callers pass the size of the window so far, in files or links; passing 0 leaves the decision
  // to the waiting-writer test.
  if (count >= kScanWriterCheckpointEvery) return true;
  // A window that has written nothing is not committed for a waiting writer, which avoids
  // checkpointing over and over with no progress between.
  return writes_ > 0 && store_.InteractiveWriterWaiting();
}

Error ScanWriter::yieldIfWaitingLocked() {
  if (done_) return sql::kErrTxDone;
  if (!shouldCheckpointLocked(0)) return Error();
  return checkpointLocked();
}

// Commits and opens the next window without giving up the writer lock, so no other holder of that
// lock runs in between. An open task is refused because the commit would end its savepoint.
Error ScanWriter::CommitPoint() {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (task_) return Error::New("scan writer task still open");
  return checkpointLocked(/*keepLock=*/true);
}

// Prepares, commits, optionally yields, then opens the next window. A failure to prepare or commit
// rolls back and ends the writer for good, so later calls get kErrTxDone. On success tx_ is a new
// transaction, and nothing from the old window can be rolled back.
Error ScanWriter::checkpointLocked(bool keepLock) {
  if (done_) return sql::kErrTxDone;
  if (Error err = prepareCommitLocked(ctx_)) {
    (void)tx_->Rollback();
    endRolledBackLocked();
    return err;
  }
  if (Error err = tx_->Commit()) {
    (void)tx_->Rollback();
    endRolledBackLocked();
    return err;
  }
  entities_.Keep();
  // Records where the next window starts. A window-mode rollback cuts the claims and queued counts
  // back to these numbers.
  window_ = windowMark{claims_.size(), metadataQueued_, analysisQueued_};
  // The old transaction is already committed here, so an interactive writer can start its own. mu_
  // stays locked meanwhile, so other calls on this writer wait.
  if (!keepLock) {
    writerHold_.unlock();
    store_.YieldToInteractiveWriters(ctx_);
    writerHold_.lock();
  }
  return openNextWindowLocked();
}

// Expects the previous transaction to be finished and the writer lock to be held. If the new
// window cannot be opened, the writer is marked done and the lock released, since there is no
// transaction left to work in.
Error ScanWriter::openNextWindowLocked() {
  auto next = store_.DB().Begin(ctx_, /*immediate=*/true);
  if (!next) {
    done_ = true;
    writerHold_.unlock();
    return next.error();
  }
  if (Error err = suspendHydrateTriggers(ctx_, *next)) {
    (void)next->Rollback();
    done_ = true;
    writerHold_.unlock();
    return err;
  }
  tx_ = std::move(*next);
  // Other writers may have changed any row between the two windows.
  forgetWindowWritesLocked();
  // These marks were either used by prepareCommitLocked or belonged to a window that was rolled
  // back, so they must not reach the next refresh.
  hydrate_.clear();
  hydrateMusicTracks_.clear();
  hydrateMusicAlbums_.clear();
  hydrateTVSeasons_.clear();
  files_ = 0;
  links_ = 0;
  writes_ = 0;
  return Error();
}

// Last writes of a window, all in its transaction: the queued jobs, the browse index for the
// marked entities, and the removal of the marker row. The marker goes last, so it is still present
// while the index is refreshed.
Error ScanWriter::prepareCommitLocked(const base::Context& ctx) {
  if (Error err = flushQueuedWorkLocked(ctx)) return err;
  const std::vector<std::string> ids(hydrate_.begin(), hydrate_.end());  // ascending bytes
  if (Error err = BrowseIndex::refreshHydrateIndexScanImpactTx(
          ctx, *tx_, ids, hydrateMusicTracks_, hydrateMusicAlbums_, hydrateTVSeasons_)) {
    return err;
  }
  return execError(tx_->Exec(ctx, "DELETE FROM meta WHERE key=?", {kHydrateIndexSuspendedKey}));
}

// The lists are emptied only after both queues were written. On an error they stay filled, and the
// callers roll the window back and end the writer.
Error ScanWriter::flushQueuedWorkLocked(const base::Context& ctx) {
  if (Error err = store_.fileQueues().enqueueFileQueueRows(ctx, *tx_, kMetadataQueue,
                                                           metadataOrder_, metadataByFile_)) {
    return err;
  }
  if (Error err = store_.fileQueues().enqueueFileQueueRows(ctx, *tx_, kAnalysisQueue,
                                                           analysisOrder_, analysisByFile_)) {
    return err;
  }
  metadataOrder_.clear();
  metadataByFile_.clear();
  analysisOrder_.clear();
  analysisByFile_.clear();
  return Error();
}

// --- tasks ---

base::Result<int64_t> ScanWriter::rowChangesLocked() {
  // SQLite's total_changes() counts rows changed on the connection since it was opened. Two equal
  // readings around a task therefore mean that it inserted, updated or deleted nothing.
  int64_t n = 0;
  Error err = tx_->QueryRow(ctx_, "SELECT total_changes()", {}, [&n](const sql::Row& row) {
    n = row.Int(0);
    return Error();
  });
  if (err) return err;
  return n;
}

// Opens the one task a writer may have at a time. Window mode takes only counters, so it is cheap,
// but undoing a task that wrote costs the whole window. Savepoint mode copies the window's state
// so that the task alone can be undone.
Error ScanWriter::BeginTask(TaskUndo undo) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (task_) return Error::New("scan writer task already open");
  if (undo == TaskUndo::kWindow) {
    auto rows = rowChangesLocked();
    if (!rows) return rows.error();
    task_ = taskMark{.undo = undo,
                     .rowChanges = *rows,
                     .workChanges = workChanges_,
                     .claims = claims_.size(),
                     .names = entities_.Mark()};
    return Error();
  }
  // Set before task_ is filled, so a failed savepoint leaves no task open.
  if (Error err = execError(tx_->Exec(ctx_, "SAVEPOINT metadata_task"))) {
    return err;
  }
  // The values are positional and must stay in the order of taskMark's fields. The two zeros are
  // the row and work counters, which only window mode compares.
  task_ = taskMark{TaskUndo::kSavepoint,
                   0,
                   0,
                   claims_.size(),
                   entities_.Mark(),
                   hydrate_,
                   hydrateMusicTracks_,
                   hydrateMusicAlbums_,
                   hydrateTVSeasons_,
                   files_,
                   links_,
                   writes_,
                   metadataOrder_,
                   analysisOrder_,
                   metadataByFile_,
                   analysisByFile_,
                   metadataQueued_,
                   analysisQueued_};
  return Error();
}

// Returns true when closing the task also checkpointed, meaning that its writes are committed and
// a new window is open; false means they are still pending.
base::Result<bool> ScanWriter::EndTask() {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (!task_) return Error::New("scan writer has no open task");
  if (task_->undo == TaskUndo::kSavepoint) {
    // Releasing merges the task's changes into the window's transaction; it does not commit them.
    if (Error err = execError(tx_->Exec(ctx_, "RELEASE metadata_task"))) {
      return err;
    }
  }
  // Must come before the checkpoint test, which refuses while a task is open.
  task_.reset();
  // The larger count decides, so with 3 files and 40 links the test sees 40.
  if (!shouldCheckpointLocked(std::max(files_, links_))) return false;
  if (Error err = checkpointLocked()) return err;
  return true;
}

Error ScanWriter::RollbackTask() {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (!task_) return Error::New("scan writer has no open task");
  if (task_->undo == TaskUndo::kWindow) return rollbackWindowTaskLocked();
  Error err = execError(tx_->Exec(ctx_, "ROLLBACK TO metadata_task"));
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE removes it, so
  // the next task can set its own.
  if (!err) err = execError(tx_->Exec(ctx_, "RELEASE metadata_task"));
  taskMark mark = std::move(*task_);
  task_.reset();
  // If the savepoint could not be undone, the state of the window is unknown, so the whole window
  // is rolled back and the writer ends.
  if (err) {
    (void)tx_->Rollback();
    claims_.clear();
    endRolledBackLocked();
    return err;
  }
  // The database is back at the savepoint, and the state in memory has to follow: claims, marks,
  // counters and queues all return to their values at BeginTask.
  claims_.resize(mark.claims);
  hydrate_ = std::move(mark.hydrate);
  hydrateMusicTracks_ = std::move(mark.hydrateMusicTracks);
  hydrateMusicAlbums_ = std::move(mark.hydrateMusicAlbums);
  hydrateTVSeasons_ = std::move(mark.hydrateTVSeasons);
  files_ = mark.files;
  links_ = mark.links;
  writes_ = mark.writes;
  metadataOrder_ = std::move(mark.metadataOrder);
  analysisOrder_ = std::move(mark.analysisOrder);
  metadataByFile_ = std::move(mark.metadataByFile);
  analysisByFile_ = std::move(mark.analysisByFile);
  metadataQueued_ = mark.metadataQueued;
  analysisQueued_ = mark.analysisQueued;
  // The name cache would otherwise name entities the rollback removed.
  entities_.UndoTo(mark.names);
  forgetWindowWritesLocked();
  return Error();
}

Error ScanWriter::rollbackWindowTaskLocked() {
  const taskMark mark = std::move(*task_);
  task_.reset();
  // What a task changed without a savepoint only goes with its window. A
  // failed count reads as a change.
  auto rows = rowChangesLocked();
  // All four readings must be unchanged for the window to survive. With 120 row changes before and
  // after, and the others equal, the task is just closed; 121 after means the window is dropped.
  if (rows && *rows == mark.rowChanges && workChanges_ == mark.workChanges &&
      claims_.size() == mark.claims && entities_.Mark() == mark.names) {
    return Error();
  }
  // The window goes back to where it began; what earlier windows committed
  // stays, with the identity claims they collected.
  (void)tx_->Rollback();
  entities_.UndoTo(0);
  // If 5 claims existed when the window began and 3 were added since, the list is cut from 8 to 5.
  claims_.resize(window_.claims);
  // A checkpoint empties these lists, so a window starts with none queued and clearing them
  // restores its beginning. The counts span windows and go back to the mark instead.
  metadataOrder_.clear();
  metadataByFile_.clear();
  analysisOrder_.clear();
  analysisByFile_.clear();
  metadataQueued_ = window_.metadataQueued;
  analysisQueued_ = window_.analysisQueued;
  // The writer lock is kept throughout, unlike in a yielding checkpoint.
  if (Error err = openNextWindowLocked()) return err;
  return kErrScanWriterWindowRolledBack;
}

// Runs fn on the window's transaction with mu_ held, so fn must not call this writer's locking
// methods. An error from fn leaves the task open, and the caller decides whether to roll it back.
Error ScanWriter::RunInTask(const base::Context& ctx, std::string_view browseFileId,
                            const std::function<Error(sql::Tx&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (!task_) return Error::New("scan writer has no open task");
  if (Error err = fn(*tx_)) return err;
  // A task that wrote lets a waiting interactive writer through at its end.
  ++writes_;
  const std::string_view fileId = base::TrimSpace(browseFileId);
  if (fileId.empty()) return Error();
  // The links are read after fn has run, so entities it has just linked to the file are marked as
  // well.
  return markFileLinksHydrateLocked(ctx, fileId);
}

Error ScanWriter::RunHeldInTask(const base::Context&,
                                const std::function<Error(const WriterHold&, sql::Tx&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (!task_) return Error::New("scan writer has no open task");
  // Passes the hold along, for work that demands proof of the writer lock, as keepEntityCache
  // does.
  if (Error err = fn(writerHold_, *tx_)) return err;
  ++writes_;
  return Error();
}

Error ScanWriter::RunInTask(const base::Context& ctx,
                            const std::vector<std::string>& browseEntityIds,
                            const std::function<Error(sql::Tx&, CatalogWriter&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (!task_) return Error::New("scan writer has no open task");
  CatalogWriter w = catalogWriterLocked();
  Error fnErr = fn(*tx_, w);
  // fn may have merged, split or deleted the named entities or their edges,
  // so nothing remembered of them may answer a later write, whether fn
  // succeeded or not (a missing entity included).
  for (const std::string& raw : browseEntityIds) {
    const std::string_view id = base::TrimSpace(raw);
    if (id.empty()) continue;
    entityWrites_.erase(std::string(id));
    relationshipWrites_.ForgetEntity(id);
  }
  if (fnErr) return fnErr;
  ++writes_;
  for (const std::string& raw : browseEntityIds) {
    const std::string_view id = base::TrimSpace(raw);
    if (id.empty()) continue;
    // Looked up after fn, so an id that fn deleted has no type and is skipped.
    auto type = w.EntityType(ctx, id);
    if (!type) return type.error();
    if (!type->has_value()) continue;
    if (**type == "music.track") {
      markMusicTrackHydrateLocked(id);
    } else {
      markHydrateLocked(id);
    }
  }
  return Error();
}

void ScanWriter::forgetWindowWritesLocked() {
  entityWrites_.clear();
  relationshipWrites_.Clear();
}

// --- browse-index marks ---

void ScanWriter::markHydrateLocked(std::string_view id) {
  const std::string_view trimmed = base::TrimSpace(id);
  if (!trimmed.empty()) hydrate_.emplace(trimmed);
}

// A track goes into both sets: the general one that supplies the ids to refresh and the track set
// passed beside it. Albums and seasons work the same way.
void ScanWriter::markMusicTrackHydrateLocked(std::string_view id) {
  markHydrateLocked(id);
  const std::string_view trimmed = base::TrimSpace(id);
  if (!trimmed.empty()) hydrateMusicTracks_.emplace(trimmed);
}

void ScanWriter::markMusicAlbumHydrateLocked(std::string_view id) {
  markHydrateLocked(id);
  const std::string_view trimmed = base::TrimSpace(id);
  if (!trimmed.empty()) hydrateMusicAlbums_.emplace(trimmed);
}

void ScanWriter::markTVSeasonHydrateLocked(std::string_view id) {
  markHydrateLocked(id);
  const std::string_view trimmed = base::TrimSpace(id);
  if (!trimmed.empty()) hydrateTVSeasons_.emplace(trimmed);
}

Error ScanWriter::markFileEntitiesHydrateLocked(std::string_view fileId) {
  std::vector<std::string> ids;
  // The background context keeps a caller's cancellation from cutting this read short. Only linked
  // music tracks are selected; markFileLinksHydrateLocked covers entities of other types too.
  Error err = tx_->Query(base::Context::Background(),
                         "SELECT fe.entity_id\n\t\tFROM file_entities fe\n\t\tJOIN entities e ON "
                         "e.id=fe.entity_id AND e.type='music.track'\n\t\tWHERE fe.file_id=?",
                         {fileId}, [&ids](const sql::Row& row) {
                           ids.push_back(row.Text(0));
                           return Error();
                         });
  if (err) return err;
  for (const std::string& id : ids) markMusicTrackHydrateLocked(id);
  return Error();
}

Error ScanWriter::markFileLinksHydrateLocked(const base::Context& ctx, std::string_view fileId) {
  std::vector<std::pair<std::string, bool>> links;  // entity, is a music track
  Error err = tx_->Query(ctx,
                         "SELECT fe.entity_id,e.type='music.track' FROM file_entities fe "
                         "JOIN entities e ON e.id=fe.entity_id WHERE fe.file_id=?",
                         {fileId}, [&links](const sql::Row& row) {
                           links.emplace_back(row.Text(0), row.Bool(1));
                           return Error();
                         });
  if (err) return err;
  // Marking starts after the query has finished and succeeded, so a failed read adds no partial
  // set of marks.
  for (const auto& [id, track] : links) {
    if (track) {
      markMusicTrackHydrateLocked(id);
    } else {
      markHydrateLocked(id);
    }
  }
  return Error();
}

// --- ending ---

Error ScanWriter::Commit(const base::Context& ctx) {
  // A unique_lock, because mu_ is released before the claims are stored.
  std::unique_lock<std::mutex> lock(mu_);
  if (done_) return sql::kErrTxDone;
  if (Error err = prepareCommitLocked(ctx)) {
    (void)tx_->Rollback();
    endRolledBackLocked();
    return err;
  }
  Error commitErr = tx_->Commit();
  if (commitErr) (void)tx_->Rollback();
  // Moved out first, so the claims outlive the unlock and no other call can see them. If the
  // commit failed they are dropped, as the rows they came with are gone.
  std::vector<core::IdentityClaim> claims = std::move(claims_);
  claims_.clear();
  if (commitErr) {
    endRolledBackLocked();
    return commitErr;
  }
  done_ = true;
  // Still under the writer lock, which guards the store's cache.
  entities_.Keep();
  // Publishes the names for the next metadata writer, and only after the commit succeeded, so it
  // never receives ids from a window that failed to commit.
  store_.scanWriters().keepEntityCache(writerHold_, entities_.caches());
  lock.unlock();
  writerHold_.unlock();

  // Claims are added after both locks are released and the scan is committed. An error here is
  // returned, but the scanned rows stay committed.
  for (const core::IdentityClaim& claim : claims) {
    if (Error err = store_.catalog().AddIdentityClaim(ctx, claim).err) return err;
  }
  return Error();
}

// Safe to repeat: a finished writer returns no error. Only the current window is undone; windows
// committed by earlier checkpoints remain, while the claims gathered across all of them are
// discarded.
Error ScanWriter::Rollback() {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_) return Error();
  Error err = tx_->Rollback();
  claims_.clear();
  endRolledBackLocked();
  return err;
}

// Common end for failed commits and rollbacks. Callers roll the transaction back first, so the
// lock is released only when neither the database nor the name cache holds anything of the window.
void ScanWriter::endRolledBackLocked() {
  done_ = true;
  // Under the writer lock still, which guards the name cache.
  entities_.UndoTo(0);
  writerHold_.unlock();
}

}  // namespace orvane::graph

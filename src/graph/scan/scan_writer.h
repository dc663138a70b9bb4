// The scan writer: the write side of one library scan or one metadata batch.
// It takes the store's writer lock once and writes everything in one long
// transaction on the writer pool, committed as a checkpoint after every 500
// file writes or 500 link calls, and sooner when an interactive writer waits
// (tested before every sink write). At a checkpoint the writer commits,
// releases the writer lock, lets the waiting interactive writers through,
// takes the lock again and opens the next transaction. A commit point
// (CommitPoint) commits the same way but keeps the lock.
//
// While a transaction is open the browse-index triggers are suspended inside
// it (dropped for library scans, the meta marker row for metadata batches);
// the browse rows of the entities a window touched are refreshed and the
// triggers restored just before each commit, together with the window's
// queued metadata and analysis jobs. The committed catalogue therefore always
// has its triggers and never the marker row. Identity claims collected by
// AddExternalID are written only after the final commit; a rollback, a failed
// commit or a failed checkpoint drops them all.
//
// Thread safety: every operation takes the writer's own mutex for its whole
// run (but for the requests QueueMetadata and QueueAnalysis drop by the file
// snapshot, which is safe from any thread), so a mode may call it from
// several tasks. The writer's mutex is always taken before the store's
// writer lock; no operation that takes the writer lock may run in a task
// that is inside a writer operation. Whoever opens a writer must end it with
// Commit or Rollback (destruction rolls back).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/mode.h"
#include "core/sink.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/claims.h"
#include "graph/libraries/file_snapshot.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"

namespace orvane::graph {

// A window commits once it holds this many file writes or link calls.
inline constexpr int64_t kScanWriterCheckpointEvery = 500;

// "scan writer window rolled back": a task without a savepoint failed after
// it had changed something, so its whole window was rolled back (RollbackTask
// of a TaskUndo::kWindow task); the writer goes on in a new, empty window.
extern const base::Error kErrScanWriterWindowRolledBack;

// How a task of the writer is undone when it fails.
enum class TaskUndo {
  // A savepoint around the task: RollbackTask undoes the task alone.
  kSavepoint,
  // No savepoint: a task that changed nothing (no row, no queued work, no
  // claim, no cached name) is undone alone at no cost; any other is undone
  // only with its whole window (kErrScanWriterWindowRolledBack): the
  // window's other tasks are gone too and must be applied again, while the
  // windows committed before it keep all they wrote. For callers that can
  // apply a window's tasks again.
  kWindow,
};

class ScanWriter : public core::CatalogueSink, public core::NoteUnchangedFileSink {
 public:
  // Rolls the open window back when the owner has not ended the writer.
  ~ScanWriter() override;
  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  // --- life cycle ---

  // Queue a metadata (analysis) job for the request's file, written at the
  // window's commit: one job per file and window, the latest request wins,
  // the file keeps its first position. A blank file id queues nothing.
  //
  // A library scan's writer drops work that would only repeat a finished
  // job: a metadata request with reason "embedded_tags" for a file not yet
  // queued in the window, whose metadata job completed without error for
  // the same mode, the same pipeline version and the same physical revision
  // (sameMetadataPhysicalRevision of the two requests' files), and that asks
  // for no content hash or fingerprint the finished job did not, queues
  // nothing; the analysis request that follows it for the same file queues
  // nothing either when the file has an analysis job that has not failed. A
  // pending, running or failed metadata job, another pipeline version or a
  // changed file is queued as always. Metadata batch writers drop nothing.
  // The job states come from the writer's file snapshot while it knows the
  // file (SnapshotLibraryFiles), else from the queue tables in the window.
  // A request the snapshot settles is dropped without taking the writer's
  // mutex (and without noticing that the writer has ended).
  base::Error QueueMetadata(const base::Context& ctx, const core::ScanAnalysisRequest& request);
  base::Error QueueAnalysis(const base::Context& ctx, const core::ScanAnalysisRequest& request);
  // Reads the snapshot of the library's catalogued files and their jobs
  // inside the open window and keeps it for the finished-work test of
  // QueueMetadata; every request the writer then queues makes the snapshot
  // forget that file. Answers the snapshot, shared with the scan's
  // sinks. Fails with kErrTxDone once the writer has ended.
  base::Result<std::shared_ptr<LibraryFileSnapshot>> SnapshotLibraryFiles(
      const base::Context& ctx, std::string_view libraryId);
  // Counts a file the scan found unchanged, and so did not upsert, as a
  // write of the window: like the upsert of an unchanged row it writes
  // nothing, but lets a waiting interactive writer through (a checkpoint
  // first when one is due). While no interactive writer waits it only reads
  // that flag; otherwise it fails with kErrTxDone once the writer has ended.
  base::Error NoteUnchangedFile() override;
  // The metadata and analysis jobs queued over the writer's life (one per
  // file per window; dropped requests not counted). Answers also after the
  // writer has ended.
  std::pair<int64_t, int64_t> QueuedWorkCounts();
  // No error exactly when the metadata job is still the running job of the
  // file, read inside the open window; "metadata job revision superseded"
  // otherwise.
  base::Error RequireMetadataJobRevision(std::string_view jobId, std::string_view fileId);
  // Commits the last window, hands the name cache to the store, releases the
  // writer lock and then writes the collected identity claims one by one
  // (the first failing claim is returned; the scan data stays committed).
  base::Error Commit(const base::Context& ctx);
  // Rolls the open window back (earlier windows stay) and releases the
  // writer lock. Does nothing once the writer has ended.
  base::Error Rollback();

  // --- tasks ---

  // A task is a group of writes inside the open window that stands or falls
  // alone: BeginTask opens a savepoint (TaskUndo::kSavepoint), EndTask keeps
  // the task's writes and RollbackTask undoes them together with what the
  // writer collected for them (queued jobs, browse marks, identity claims,
  // names it cached). A TaskUndo::kWindow task has no savepoint and costs
  // no statement of its own (see TaskUndo). While a task is open the writer
  // takes no checkpoint, so a window is only ever committed between tasks;
  // a checkpoint the task made due is taken by EndTask. One task at a time:
  // BeginTask fails while one is open.
  base::Error BeginTask(TaskUndo undo = TaskUndo::kSavepoint);
  // Releases the task's savepoint, then checkpoints when one is due. Gives
  // true when it committed a checkpoint: every task ended so far is durable.
  // A failed checkpoint ends the writer (see checkpointLocked).
  base::Result<bool> EndTask();
  // Undoes the open task. When the savepoint cannot be rolled back the
  // whole writer is rolled back and ended, and the error is returned. A
  // kWindow task that changed something rolls its whole window back and
  // answers kErrScanWriterWindowRolledBack; the writer then goes on in a new
  // window (or, when that cannot be opened, ends with the error that
  // stopped it).
  base::Error RollbackTask();
  // Runs fn on the open window's transaction, inside the open task: the
  // writes of a metadata job that are no sink operation (its stream row,
  // hashes, acceptance, evidence, fingerprint and completion, in the ...Tx
  // forms of their facets) then stand or fall with the task. fn runs on
  // the calling thread with the writer's mutex held, so it must not call
  // the writer, and it must not take the store's writer lock; the
  // transaction it is given is valid only while it runs. The browse
  // triggers are suspended in the window, so after fn the entities linked
  // to browseFileId (blank: none) are marked for the commit's browse
  // refresh, as the triggers of a stream or scan-status write of that file
  // would have refreshed them. Errors: sqlite::kErrTxDone once the writer
  // has ended, "scan writer has no open task" outside a task, fn's error.
  base::Error RunInTask(const base::Context& ctx, std::string_view browseFileId,
                        const std::function<base::Error(base::sqlite::Tx&)>& fn);
  // RunInTask for writes about entities (an enrichment unit's): fn is
  // handed the window's transaction and the writer's catalogue statements
  // on it (an identifier is recorded there with
  // CatalogWriter::OverriddenValue::kNotClaimed, its claim on the same
  // transaction, so both stand or fall with the task). After fn the
  // entities named in browseEntityIds (blanks skipped) are marked for the
  // commit's browse refresh, music tracks as track roots, as the triggers of
  // fn's writes would have refreshed them, and what the window remembered
  // of their rows and of the claims of their edges (either end) is
  // forgotten, also when fn fails. Edges fn writes should go through
  // UpsertRelationship, which marks them itself. The rules and errors of
  // RunInTask; a named entity that does not exist is skipped.
  base::Error RunInTask(const base::Context& ctx, const std::vector<std::string>& browseEntityIds,
                        const std::function<base::Error(base::sqlite::Tx&, CatalogWriter&)>& fn);

  // RunInTask for a write that needs the proof of the writer lock (an
  // interactive write handed to the batch, InteractiveWriteFunc): fn is
  // given the writer's hold and the window's transaction. It marks nothing
  // for the browse refresh. The rules and errors of RunInTask.
  base::Error RunHeldInTask(
      const base::Context& ctx,
      const std::function<base::Error(const WriterHold&, base::sqlite::Tx&)>& fn);
  // Commits the open window now, between tasks, and goes on in a new one
  // still holding the writer lock (no interactive writer is let through):
  // every task ended so far is durable. Fails while a task is open; a
  // failed commit ends the writer, as a failed checkpoint does.
  base::Error CommitPoint();

  // --- scan sink ---

  base::Result<std::string> UpsertFile(const core::File& file) override;
  base::Result<std::string> UpsertEntity(const core::Entity& entity) override;
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override;
  base::Error AddExternalID(const core::ExternalID& id) override;
  base::Error AddArtwork(const core::Artwork& artwork) override;
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override;

  // --- optional sink operations ---

  // The file with the uri, else the library's file with the path, that is
  // linked to an entity and not in error; uri and path compared as given.
  base::Result<std::optional<core::File>> LinkedFileByURIOrPath(const base::Context& ctx,
                                                                std::string_view libraryId,
                                                                std::string_view uri,
                                                                std::string_view path);
  // LinkedFileByURIOrPath answering only the id.
  base::Result<std::optional<std::string>> LinkedFileIDByURIOrPath(const base::Context& ctx,
                                                                   std::string_view libraryId,
                                                                   std::string_view uri,
                                                                   std::string_view path);
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& file) override;
  base::Result<std::optional<core::Entity>> EntityForFileRole(
      const base::Context& ctx, const std::string& fileId, const std::string& role,
      const std::string& entityType) override;
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& entity) override;
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) override;
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override;
  // Rejects the music file inside the scan transaction (source "local.scan").
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override;
  base::Error SetMusicFileAlbumSource(const std::string& fileId,
                                      const std::string& albumEntityId) override;

 private:
  friend class ScanWriters;

  ScanWriter(Store& store, base::sqlite::Tx tx, base::Context ctx, WriterHold writerHold,
             std::shared_ptr<scanEntityCaches> entities, bool libraryScan);

  // Suspends the browse triggers in tx by writing the marker row they test.
  // The triggers stay in the schema: dropping and re-creating them at every
  // commit changes the schema, and every other connection then re-reads it
  // and re-prepares its statements, which made reads during a scan a
  // hundred times slower and the scan itself slower too.
  static base::Error suspendHydrateTriggers(const base::Context& ctx, base::sqlite::Tx& tx);

  base::Error queueWork(const base::Context& ctx, const core::ScanAnalysisRequest& request,
                        bool metadata);
  // The finished-work test of QueueMetadata for a library scan's writer;
  // true when the request is dropped. Remembers the file's analysis job
  // status for the analysis request that follows. Called with mu_ held.
  base::Result<bool> metadataSettledLocked(const base::Context& ctx,
                                           const core::ScanAnalysisRequest& request,
                                           const std::string& fileId);
  // The same test against the snapshot alone, without mu_: true when the
  // request is dropped (a metadata request is then marked settled in the
  // snapshot for the analysis request that follows).
  bool settledBySnapshot(const core::ScanAnalysisRequest& request, std::string_view fileId,
                         bool metadata);

  // All called with mu_ held.
  bool shouldCheckpointLocked(int64_t count) const;
  // Checkpoints when an interactive writer waits and the window has written
  // something: the test every sink write makes before it writes.
  base::Error yieldIfWaitingLocked();
  // Commits the window and opens the next; in between it lets the waiting
  // interactive writers through unless keepLock.
  base::Error checkpointLocked(bool keepLock = false);
  // Opens the next window's transaction under the held writer lock and
  // starts the window's state afresh; on failure the writer ends.
  base::Error openNextWindowLocked();
  base::Error prepareCommitLocked(const base::Context& ctx);
  base::Error flushQueuedWorkLocked(const base::Context& ctx);
  // The rows the window's connection changed so far (total_changes()).
  base::Result<int64_t> rowChangesLocked();
  // RollbackTask of the open kWindow task.
  base::Error rollbackWindowTaskLocked();
  void markHydrateLocked(std::string_view id);
  void markMusicTrackHydrateLocked(std::string_view id);
  void markMusicAlbumHydrateLocked(std::string_view id);
  void markTVSeasonHydrateLocked(std::string_view id);
  base::Error markFileEntitiesHydrateLocked(std::string_view fileId);
  // Marks every entity linked to the file, its music tracks as track roots.
  base::Error markFileLinksHydrateLocked(const base::Context& ctx, std::string_view fileId);

  // Forgets what the window remembered of its entity and relationship
  // writes (see entityWrites_); after anything that may have changed those
  // rows in another way.
  void forgetWindowWritesLocked();
  // Ends the writer after its open window was rolled back: takes back the
  // window's name-cache entries and releases the writer lock.
  void endRolledBackLocked();

  // The catalogue's statements on the open window's transaction.
  CatalogWriter catalogWriterLocked() { return CatalogWriter(writerHold_, *tx_); }

  base::Result<std::string> upsertEntityLocked(const core::Entity& entity);
  base::Result<const scanEntityCache*> entityCacheLocked(const std::string& type);
  base::Result<std::optional<core::Artwork>> artworkByIdentityLocked(std::string_view entityId,
                                                                     std::string_view identity);
  base::Result<std::optional<core::Artwork>> nearArtworkLocked(std::string_view entityId,
                                                               std::string_view kind,
                                                               std::string_view perceptualHash);
  base::Result<std::optional<core::File>> linkedFileLocked(const base::Context& ctx,
                                                           std::string_view libraryId,
                                                           std::string_view uri,
                                                           std::string_view path);

  // What the writer had collected when the open task began. A kWindow
  // task keeps only the counters that tell whether it changed anything.
  struct taskMark {
    TaskUndo undo = TaskUndo::kSavepoint;
    int64_t rowChanges = 0;   // the connection's total_changes()
    int64_t workChanges = 0;  // workChanges_
    size_t claims = 0;
    size_t names = 0;  // entities_.Mark()
    std::set<std::string> hydrate, hydrateMusicTracks, hydrateMusicAlbums, hydrateTVSeasons;
    int64_t files = 0, links = 0, writes = 0;
    std::vector<std::string> metadataOrder, analysisOrder;
    std::unordered_map<std::string, core::ScanAnalysisRequest> metadataByFile, analysisByFile;
    int64_t metadataQueued = 0, analysisQueued = 0;
  };

  Store& store_;
  std::optional<base::sqlite::Tx> tx_;
  std::optional<taskMark> task_;  // set while a task is open
  base::Context ctx_;
  std::mutex mu_;
  bool done_ = false;
  // The name cache: the store's shared one for a metadata batch, its own
  // for a library scan (handed to the store at commit).
  scanEntityNames entities_;
  // What an entity upsert writes over a stored row: sort name, description
  // (an empty one keeps the stored) and the attributes merge-patched in.
  struct entityWrite {
    std::string sortName, description, attrs;
    bool operator==(const entityWrite&) const = default;
  };
  struct rememberedEntity {
    std::string type;
    entityWrite input;
  };
  // The window's entities whose row was read holding already what the
  // remembered upsert writes, by id: the same upsert again runs no
  // statement. Dropped for an entity when the window writes its row, and
  // wholly by forgetWindowWritesLocked.
  std::unordered_map<std::string, rememberedEntity> entityWrites_;
  // The window's relationship claims whose repetition changes nothing.
  RelationshipAssertionMemo relationshipWrites_;
  std::vector<core::IdentityClaim> claims_;
  std::set<std::string> hydrate_;
  std::set<std::string> hydrateMusicTracks_;
  std::set<std::string> hydrateMusicAlbums_;
  std::set<std::string> hydrateTVSeasons_;
  int64_t files_ = 0;
  int64_t links_ = 0;
  // Every successful sink write of the window, files and links included:
  // a window that wrote anything lets a waiting interactive writer through.
  int64_t writes_ = 0;
  std::vector<std::string> metadataOrder_;
  std::unordered_map<std::string, core::ScanAnalysisRequest> metadataByFile_;
  std::vector<std::string> analysisOrder_;
  std::unordered_map<std::string, core::ScanAnalysisRequest> analysisByFile_;
  int64_t metadataQueued_ = 0;
  int64_t analysisQueued_ = 0;
  // Where the open window began: the identity claims and the queued-job
  // counts of the windows committed before it.
  struct windowMark {
    size_t claims = 0;
    int64_t metadataQueued = 0, analysisQueued = 0;
  };
  windowMark window_;
  // Counts the requests the writer recorded for its queues (a changed
  // request of a file already queued too), for the no-change test of a
  // kWindow task.
  int64_t workChanges_ = 0;
  // Library scans only: files whose metadata request was dropped as
  // finished work, with their analysis job's status ("" when none).
  bool dropSettledWork_;
  std::unordered_map<std::string, std::string> settledAnalysisStatus_;
  // The library's files as the scan found them; null until
  // SnapshotLibraryFiles.
  std::shared_ptr<LibraryFileSnapshot> snapshot_;
  // snapshot_.get(), read without mu_ by the requests it settles.
  std::atomic<LibraryFileSnapshot*> walkSnapshot_{nullptr};
  // The store's writer lock, held while a window is open.
  WriterHold writerHold_;
};

}  // namespace orvane::graph

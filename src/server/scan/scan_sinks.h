// The sinks a library scan hands to its mode, and the buffer of folder
// availability the mode reports during the walk.
//
// The inner sink (scanSeenSink) forwards the mode's writes to the scan
// writer and remembers which catalogued files the walk wrote or found again,
// so that the run can tell afterwards which files it did not see. Given the
// scan's snapshot of the library's files, it answers the linked-file lookups
// the snapshot knows and skips the upserts that would change nothing, so
// that an unchanged file costs the writer no statement. The outer
// sink (persistentScanSink), the one the mode receives, adds the paths the
// walk could not read. Nothing the writer offers beyond the operations
// declared here reaches the mode: a mode that looks for another optional
// operation finds it missing and goes on without it.
//
// A mode takes a failed write as the file's own trouble and goes on with
// the next file. When the catalogue itself failed (a full disk: see
// base::sqlite::IsDatabaseFailure) every later write would fail as well, so
// the inner sink keeps the first such error of the writer for the run, and
// tells it once to whoever asked, so that the walk can be stopped.
//
// Thread safety: a mode calls the sinks and the buffer from several tasks at
// once; every operation is safe from any thread. The writer guards itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/sink.h"
#include "graph/libraries/file_snapshot.h"
#include "graph/libraries/libraries.h"

namespace orvane::server::scan {

// The inner sink: forwards to the writer (the library scan's
// graph::ScanWriter) and collects the IDs of the files the walk saw. writer
// is borrowed and must outlive the sink. Its optional operations are the
// writer's, looked up once: where the writer lacks one, the lookups find
// nothing, the clearing removes nothing, the rejection and the unchanged-file
// count do nothing and the file-role upsert is a plain UpsertEntity. The snapshot,
// when given, is the scan writer's: the sink makes it forget every file it
// hands to the writer by id (an upsert's answer, links, rejections).
class scanSeenSink : public core::ScanSink,
                     public core::ExistingLinkedFileSink,
                     public core::EntityForFileRoleSink,
                     public core::UpsertEntityForFileRoleSink,
                     public core::RejectMusicFileSink,
                     public core::ClearFileEntityLinksByTypeSink,
                     public core::MarkScanIncompleteSink {
 public:
  // Transforms an artwork record before it is written.
  using ArtworkFunc = std::function<core::Artwork(core::Artwork)>;
  // Told the first database failure of the writer, once, on the thread of
  // the call that met it.
  using FailureFunc = std::function<void(const base::Error&)>;

  // prepareArtwork may be empty: artwork then passes unchanged; snapshot
  // may be null: every call is then forwarded; onDatabaseFailure may be
  // empty.
  explicit scanSeenSink(core::ScanSink& writer, ArtworkFunc prepareArtwork = nullptr,
                        std::shared_ptr<graph::LibraryFileSnapshot> snapshot = nullptr,
                        FailureFunc onDatabaseFailure = nullptr);

  // A file the snapshot finds unchanged (UnchangedFileID) is not forwarded:
  // the writer only counts it (NoteUnchangedFile) and its id is answered.
  // Otherwise forwards. A non-empty ID answered without error counts as
  // seen.
  base::Result<std::string> UpsertFile(const core::File& file) override;
  // The linked file of the record's library, URI or path: the snapshot's
  // when it knows it, else the writer's; a file found counts as seen.
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& file) override;
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override;
  base::Error AddArtwork(const core::Artwork& artwork) override;

  base::Result<std::string> UpsertEntity(const core::Entity& entity) override;
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override;
  base::Error AddExternalID(const core::ExternalID& id) override;
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override;
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override;
  base::Result<std::optional<core::Entity>> EntityForFileRole(
      const base::Context& ctx, const std::string& fileId, const std::string& role,
      const std::string& entityType) override;
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& entity) override;

  void MarkScanIncomplete() override;
  // Whether any part of the library was unreadable.
  bool Incomplete() const;
  // Keeps err as the run's database failure when it is the first one, and
  // returns it: for the writer's calls the scan makes beside the sink
  // (its queued metadata and analysis requests).
  base::Error NoteWriterError(base::Error err);
  // The first database failure a writer call answered, or no error.
  base::Error DatabaseFailure() const;
  // The seen file IDs, each once: the snapshot's files in its order, then
  // the others in first-seen order.
  std::vector<std::string> Seen() const;

 private:
  void noteSeen(const std::string& fileId);
  template <typename T>
  base::Result<T> noted(base::Result<T> result) {
    if (!result) (void)NoteWriterError(result.error());
    return result;
  }
  // The snapshot no longer answers for the file, which the writer changes.
  void forget(const std::string& fileId);

  core::ScanSink& writer_;
  core::ExistingLinkedFileSink* const linkedFiles_;
  core::EntityForFileRoleSink* const roleEntities_;
  core::UpsertEntityForFileRoleSink* const roleUpserts_;
  core::RejectMusicFileSink* const rejecter_;
  core::ClearFileEntityLinksByTypeSink* const linkClearer_;
  core::NoteUnchangedFileSink* const unchangedCounter_;
  const ArtworkFunc prepareArtwork_;
  const std::shared_ptr<graph::LibraryFileSnapshot> snapshot_;  // may be null
  const FailureFunc onDatabaseFailure_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;            // guarded by mu_
  std::unordered_set<std::string> seenSet_;  // guarded by mu_
  bool incomplete_ = false;                  // guarded by mu_
  base::Error databaseFailure_;              // guarded by mu_
};

// The outer sink, the one the mode receives: the inner sink plus the paths
// that failed, each with the first error reported for it.
class persistentScanSink final : public scanSeenSink, public core::MarkScanFailureSink {
 public:
  using scanSeenSink::scanSeenSink;

  // path and message are trimmed; the scan becomes incomplete (also for an
  // empty path) and a non-empty path not recorded yet is recorded.
  void MarkScanFailure(const std::string& path, const std::string& message) override;
  // The recorded failures sorted by path in byte order.
  std::vector<graph::ScanPathFailure> Failures() const;

 private:
  mutable std::mutex failureMu_;
  std::map<std::string, std::string> failures_;  // guarded by failureMu_
};

// What a walk reported of one library folder.
struct folderScanStatus {
  core::Availability availability;
  std::optional<base::Time> seenAt;  // set when the folder was available
};

// The folder availability reported during one walk, written to the
// catalogue once the walk has ended (the writer holds the catalogue's write
// lock until then).
class folderStatusBuffer {
 public:
  // Writes one folder's availability and, when present, its last-seen time.
  using Writer = std::function<base::Error(const base::Context& ctx, const std::string& folderId,
                                           const core::Availability& availability,
                                           std::optional<base::Time> seenAt)>;

  // Keeps the folder's latest report; "available" is seen at now.
  void record(const std::string& folderId, const core::Availability& availability, base::Time now);
  // Writes every folder's last report; a failed write is logged and the
  // others still written.
  void flush(const base::Context& ctx, const Writer& write) const;
  std::map<std::string, folderScanStatus> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, folderScanStatus> byFolder_;  // guarded by mu_
};

}  // namespace orvane::server::scan

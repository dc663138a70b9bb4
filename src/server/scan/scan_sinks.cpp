// The sinks of a library scan and its folder-status buffer.
#include "server/scan/scan_sinks.h"

#include <utility>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"

namespace orvane::server::scan {

// --- inner sink ---

scanSeenSink::scanSeenSink(core::ScanSink& writer, ArtworkFunc prepareArtwork,
                           std::shared_ptr<graph::LibraryFileSnapshot> snapshot,
                           FailureFunc onDatabaseFailure)
    : writer_(writer),
      linkedFiles_(dynamic_cast<core::ExistingLinkedFileSink*>(&writer)),
      roleEntities_(dynamic_cast<core::EntityForFileRoleSink*>(&writer)),
      roleUpserts_(dynamic_cast<core::UpsertEntityForFileRoleSink*>(&writer)),
      rejecter_(dynamic_cast<core::RejectMusicFileSink*>(&writer)),
      linkClearer_(dynamic_cast<core::ClearFileEntityLinksByTypeSink*>(&writer)),
      unchangedCounter_(dynamic_cast<core::NoteUnchangedFileSink*>(&writer)),
      prepareArtwork_(std::move(prepareArtwork)),
      snapshot_(std::move(snapshot)),
      onDatabaseFailure_(std::move(onDatabaseFailure)) {}

// Hands err back unchanged whatever it decides, so every forwarding method can wrap its writer
// call in this one, directly or through noted(). Errors that are not database failures leave no
// trace here and stay the file's own trouble.
base::Error scanSeenSink::NoteWriterError(base::Error err) {
  if (!base::sqlite::IsDatabaseFailure(err)) return err;
  {
    std::lock_guard lock(mu_);
    // Test and store happen under one lock: of two tasks failing at once, one stores its error and
    // goes on to the callback, the other leaves here.
    if (databaseFailure_) return err;
    databaseFailure_ = err;
  }
  // Called after the lock is released, because mu_ is not recursive: a callback that asks
  // DatabaseFailure() or Incomplete() would otherwise deadlock.
  if (onDatabaseFailure_) onDatabaseFailure_(err);
  return err;
}

base::Error scanSeenSink::DatabaseFailure() const {
  std::lock_guard lock(mu_);
  return databaseFailure_;
}

void scanSeenSink::noteSeen(const std::string& fileId) {
  // The snapshot's rows are marked without a lock: every file of an
  // unchanged library is one of them.
  if (snapshot_ && snapshot_->MarkSeen(fileId)) return;
  std::lock_guard lock(mu_);
  // The set rejects repeats and the vector keeps the order: ids b, a, b leave seen_ as b, a.
  if (seenSet_.insert(fileId).second) seen_.push_back(fileId);
}

void scanSeenSink::forget(const std::string& fileId) {
  if (snapshot_) snapshot_->Forget(fileId);
}

base::Result<std::string> scanSeenSink::UpsertFile(const core::File& file) {
  if (snapshot_) {
    if (std::optional<std::string> unchanged = snapshot_->UnchangedFileID(file)) {
      if (unchangedCounter_ != nullptr) {
        if (base::Error err = unchangedCounter_->NoteUnchangedFile()) {
          // A failed count ends the call before noteSeen, so the file is reported as an error and
          // not marked seen by this call.
          return NoteWriterError(err);
        }
      }
      // Must come before the return, which moves the id out of unchanged.
      noteSeen(*unchanged);
      return std::move(*unchanged);
    }
  }
  auto id = noted(writer_.UpsertFile(file));
  // A failed upsert or an empty id identifies no catalogued file, so there is nothing to forget or
  // to mark. The id is known only from the answer, which is why forget follows the write here
  // while the methods given a fileId call it first.
  if (id && !id->empty()) {
    forget(*id);
    noteSeen(*id);
  }
  return id;
}

base::Result<std::optional<core::File>> scanSeenSink::ExistingLinkedFile(const base::Context& ctx,
                                                                         const core::File& file) {
  if (snapshot_) {
    if (std::optional<core::File> known = snapshot_->LinkedFile(file)) {
      noteSeen(known->id);
      return known;
    }
  }
  // Success with an empty optional, not an error: the mode sees a file that is not linked yet.
  if (linkedFiles_ == nullptr) return std::optional<core::File>();
  auto found = noted(linkedFiles_->ExistingLinkedFile(ctx, file));
  // A file the mode skips because it is catalogued already was seen all the
  // same: without this it would be marked missing after the walk.
  if (found && found->has_value()) noteSeen((*found)->id);
  return found;
}

base::Error scanSeenSink::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                                          const std::string& reason, const std::string& detail) {
  // Returns before forget: without a rejecter nothing is written, so the snapshot's knowledge of
  // the file still holds.
  if (rejecter_ == nullptr) return base::Error();
  forget(fileId);
  return NoteWriterError(rejecter_->RejectMusicFile(ctx, fileId, reason, detail));
}

base::Error scanSeenSink::AddArtwork(const core::Artwork& artwork) {
  return NoteWriterError(
      writer_.AddArtwork(prepareArtwork_ ? prepareArtwork_(artwork) : artwork));
}

base::Result<std::string> scanSeenSink::UpsertEntity(const core::Entity& entity) {
  return noted(writer_.UpsertEntity(entity));
}

base::Result<std::string> scanSeenSink::UpsertRelationship(const core::Relationship& rel) {
  return noted(writer_.UpsertRelationship(rel));
}

base::Error scanSeenSink::AddExternalID(const core::ExternalID& id) {
  return NoteWriterError(writer_.AddExternalID(id));
}

base::Error scanSeenSink::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                         const std::string& role) {
  // Forgotten before the write and whatever its result, so that no lookup is answered from the old
  // state while the link is being changed or after it failed halfway.
  forget(fileId);
  return NoteWriterError(writer_.LinkFileEntity(fileId, entityId, role));
}

base::Result<int64_t> scanSeenSink::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  forget(fileId);
  if (linkClearer_ == nullptr) return int64_t{0};
  return noted(linkClearer_->ClearFileEntityLinksByType(ctx, fileId, entityTypes));
}

base::Result<std::optional<core::Entity>> scanSeenSink::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  // A pure lookup: it changes nothing about the file, so the snapshot keeps it.
  if (roleEntities_ == nullptr) return std::optional<core::Entity>();
  return noted(roleEntities_->EntityForFileRole(ctx, fileId, role, entityType));
}

base::Result<std::string> scanSeenSink::UpsertEntityForFileRole(const base::Context& ctx,
                                                                const std::string& fileId,
                                                                const std::string& role,
                                                                const core::Entity& entity) {
  forget(fileId);
  // The fallback drops fileId and role: the entity is written, but which one the file already had
  // in that role is not considered.
  if (roleUpserts_ == nullptr) return noted(writer_.UpsertEntity(entity));
  return noted(roleUpserts_->UpsertEntityForFileRole(ctx, fileId, role, entity));
}

// One-way: nothing in the sink clears the flag, so a single unreadable part marks the whole run.
void scanSeenSink::MarkScanIncomplete() {
  std::lock_guard lock(mu_);
  incomplete_ = true;
}

bool scanSeenSink::Incomplete() const {
  std::lock_guard lock(mu_);
  return incomplete_;
}

std::vector<std::string> scanSeenSink::Seen() const {
  std::vector<std::string> out;
  if (snapshot_) out = snapshot_->SeenIDs();
  std::lock_guard lock(mu_);
  // An id enters seen_ only when the snapshot did not take it, so the two parts can simply be
  // joined: f1, f3 from the snapshot and f9 from seen_ give f1, f3, f9.
  out.insert(out.end(), seen_.begin(), seen_.end());
  return out;
}

// --- outer sink ---

void persistentScanSink::MarkScanFailure(const std::string& path, const std::string& message) {
  // Takes and releases mu_ before failureMu_ is locked, so the two mutexes are never held
  // together.
  MarkScanIncomplete();
  std::string p(base::TrimSpace(path));
  if (p.empty()) return;
  std::lock_guard lock(failureMu_);
  // The trimmed path is the key, so " /a " and "/a" are one failure.
  failures_.emplace(std::move(p), std::string(base::TrimSpace(message)));  // the first text wins
}

std::vector<graph::ScanPathFailure> persistentScanSink::Failures() const {
  std::lock_guard lock(failureMu_);
  std::vector<graph::ScanPathFailure> out;
  out.reserve(failures_.size());
  // The map iterates in key order, which gives the sorted result without a sort.
  for (const auto& [path, error] : failures_) out.push_back({path, error});
  return out;
}

// --- folder statuses ---

void folderStatusBuffer::record(const std::string& folderId, const core::Availability& availability,
                                base::Time now) {
  folderScanStatus status{availability, std::nullopt};
  if (availability == core::kAvailabilityAvailable) status.seenAt = now;
  std::lock_guard lock(mu_);
  // Replaces the whole entry, time included: a folder reported available and later unavailable in
  // the same walk ends with no seenAt.
  byFolder_[folderId] = std::move(status);
}

void folderStatusBuffer::flush(const base::Context& ctx, const Writer& write) const {
  // Iterates over a copy, so mu_ is not held during the catalogue writes and record() is not
  // blocked by them. The buffer is not emptied: a second flush writes the same reports again.
  for (const auto& [folderId, status] : snapshot()) {
    if (base::Error err = write(ctx, folderId, status.availability, status.seenAt)) {
      base::Logf("scan folder status {}: {}", folderId, err);
    }
  }
}

std::map<std::string, folderScanStatus> folderStatusBuffer::snapshot() const {
  std::lock_guard lock(mu_);
  return byFolder_;
}

}  // namespace orvane::server::scan

// The sinks of a library scan and its folder-status buffer.
#include "server/scan_sinks.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/scan/scan_writer.h"

namespace orvane::server {

namespace {

// The scan writer behind the scanMutationSink interface, with its music
// rejection.
class writerMutations final : public scanMutationSink, public core::RejectMusicFileSink {
 public:
  // Keeps a reference and does not own the writer, which must outlive this object.
  explicit writerMutations(graph::ScanWriter& w) : w_(w) {}

  // This and the other overrides pass arguments and results through unchanged; noting seen files
  // and telling the snapshot are left to scanSeenSink.
  base::Error AddArtwork(const core::Artwork& artwork) override { return w_.AddArtwork(artwork); }
  base::Error AddExternalID(const core::ExternalID& id) override { return w_.AddExternalID(id); }
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override {
    return w_.ClearFileEntityLinksByType(ctx, fileId, entityTypes);
  }
  base::Result<std::optional<core::Entity>> EntityForFileRole(
      const base::Context& ctx, const std::string& fileId, const std::string& role,
      const std::string& entityType) override {
    return w_.EntityForFileRole(ctx, fileId, role, entityType);
  }
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override {
    return w_.LinkFileEntity(fileId, entityId, role);
  }
  base::Result<std::optional<core::File>> LinkedFileByURIOrPath(const base::Context& ctx,
                                                                std::string_view libraryId,
                                                                std::string_view uri,
                                                                std::string_view path) override {
    return w_.LinkedFileByURIOrPath(ctx, libraryId, uri, path);
  }
  base::Result<std::optional<std::string>> LinkedFileIDByURIOrPath(
      const base::Context& ctx, std::string_view libraryId, std::string_view uri,
      std::string_view path) override {
    return w_.LinkedFileIDByURIOrPath(ctx, libraryId, uri, path);
  }
  base::Result<std::string> UpsertEntity(const core::Entity& entity) override {
    return w_.UpsertEntity(entity);
  }
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& entity) override {
    return w_.UpsertEntityForFileRole(ctx, fileId, role, entity);
  }
  base::Result<std::string> UpsertFile(const core::File& file) override {
    return w_.UpsertFile(file);
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override {
    return w_.UpsertRelationship(rel);
  }
  base::Error NoteUnchangedFile() override { return w_.NoteUnchangedFile(); }
  // Belongs to the second interface, which scanSeenSink::RejectMusicFile looks for at run time
  // with a dynamic_cast. Without that base class a rejection would be dropped silently.
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override {
    return w_.RejectMusicFile(ctx, fileId, reason, detail);
  }

 private:
  graph::ScanWriter& w_;
};

}  // namespace

// The caller owns the returned sink but not the writer behind it, so the writer has to live at
// least as long as the sink.
std::unique_ptr<scanMutationSink> scanWriterMutations(graph::ScanWriter& writer) {
  return std::make_unique<writerMutations>(writer);
}

// --- inner sink ---

void scanSeenSink::noteSeen(const std::string& fileId) {
  // The snapshot's rows are marked without a lock: every file of an
  // unchanged library is one of them.
  if (snapshot_ && snapshot_->MarkSeen(fileId)) return;
  // Reached only without a snapshot or when the snapshot does not take the mark. The set keeps out
  // duplicates and the vector keeps the order of first sight: f1, f2, f1 leaves f1, f2.
  std::lock_guard lock(mu_);
  if (seenSet_.insert(fileId).second) seen_.push_back(fileId);
}

// Called by the methods here that change a file's row or links or reject the file, so that the
// snapshot is told its loaded state no longer holds. Without a snapshot there is nothing to do.
void scanSeenSink::forget(const std::string& fileId) {
  if (snapshot_) snapshot_->Forget(fileId);
}

// A file the snapshot knows as unchanged is not written again: the store is only told to note it,
// and the known id is returned. Any other file goes through the store's upsert. Both ways mark the
// file as seen.
base::Result<std::string> scanSeenSink::UpsertFile(const core::File& file) {
  if (snapshot_) {
    if (std::optional<std::string> unchanged = snapshot_->UnchangedFileID(file)) {
      // On an error the file is not marked as seen, and the caller gets the error in place of the
      // id.
      if (base::Error err = store_.NoteUnchangedFile()) return err;
      noteSeen(*unchanged);
      return std::move(*unchanged);
    }
  }
  auto id = store_.UpsertFile(file);
  // The id is known only after the write, so the snapshot is told here and not before the store
  // call as in the link methods. An error or an empty id is returned as it is, with nothing
  // marked.
  if (id && !id->empty()) {
    forget(*id);
    noteSeen(*id);
  }
  return id;
}

base::Result<std::optional<core::File>> scanSeenSink::ExistingLinkedFile(const base::Context& ctx,
                                                                         const core::File& file) {
  // A hit in the snapshot spares the store lookup, but has to mark the file as seen just as a hit
  // in the store does.
  if (snapshot_) {
    if (std::optional<core::File> known = snapshot_->LinkedFile(file)) {
      noteSeen(known->id);
      return known;
    }
  }
  auto found = store_.LinkedFileByURIOrPath(ctx, file.libraryId, file.uri, file.path);
  // A file the mode skips because it is catalogued already was seen all the
  // same: without this it would be marked missing after the walk.
  if (found && found->has_value()) noteSeen((*found)->id);
  return found;
}

base::Error scanSeenSink::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                                          const std::string& reason, const std::string& detail) {
  // Rejection is an optional ability of the store. The pointer form of the cast gives null when
  // the store lacks it, and the call then succeeds without doing anything; the snapshot is left as
  // it was.
  if (auto* rejecter = dynamic_cast<core::RejectMusicFileSink*>(&store_)) {
    forget(fileId);
    return rejecter->RejectMusicFile(ctx, fileId, reason, detail);
  }
  return base::Error();
}

// The preparing callback is optional; when it is set, the store receives its result in place of
// the caller's artwork.
base::Error scanSeenSink::AddArtwork(const core::Artwork& artwork) {
  if (prepareArtwork_) return store_.AddArtwork(prepareArtwork_(artwork));
  return store_.AddArtwork(artwork);
}

// Entities, relationships and external ids name no file in this call, so there is no snapshot row
// to forget.
base::Result<std::string> scanSeenSink::UpsertEntity(const core::Entity& entity) {
  return store_.UpsertEntity(entity);
}

base::Result<std::string> scanSeenSink::UpsertRelationship(const core::Relationship& rel) {
  return store_.UpsertRelationship(rel);
}

base::Error scanSeenSink::AddExternalID(const core::ExternalID& id) {
  return store_.AddExternalID(id);
}

base::Error scanSeenSink::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                         const std::string& role) {
  // The snapshot is told before the write, so it does not go on vouching for the old links even
  // when the write fails.
  forget(fileId);
  return store_.LinkFileEntity(fileId, entityId, role);
}

base::Result<int64_t> scanSeenSink::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  forget(fileId);
  return store_.ClearFileEntityLinksByType(ctx, fileId, entityTypes);
}

// Only reads, so unlike its neighbours it leaves the snapshot alone.
base::Result<std::optional<core::Entity>> scanSeenSink::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  return store_.EntityForFileRole(ctx, fileId, role, entityType);
}

base::Result<std::string> scanSeenSink::UpsertEntityForFileRole(const base::Context& ctx,
                                                                const std::string& fileId,
                                                                const std::string& role,
                                                                const core::Entity& entity) {
  forget(fileId);
  return store_.UpsertEntityForFileRole(ctx, fileId, role, entity);
}

// Nothing in this class's methods here clears the flag again: one mark holds for the rest of the
// sink's life.
void scanSeenSink::MarkScanIncomplete() {
  std::lock_guard lock(mu_);
  incomplete_ = true;
}

bool scanSeenSink::Incomplete() const {
  std::lock_guard lock(mu_);
  return incomplete_;
}

// Joins the files marked in the snapshot with those in seen_, which holds the ids the snapshot did
// not take. The snapshot is read before the lock is taken, so an id noted while this runs may be
// absent; a full list needs the walk to be over.
std::vector<std::string> scanSeenSink::Seen() const {
  std::vector<std::string> out;
  if (snapshot_) out = snapshot_->SeenIDs();
  std::lock_guard lock(mu_);
  out.insert(out.end(), seen_.begin(), seen_.end());
  return out;
}

// --- outer sink ---

void persistentScanSink::MarkScanFailure(const std::string& path, const std::string& message) {
  // Comes before the check for an empty path, so a failure without a usable path still makes the
  // scan incomplete. Its lock is released again before failureMu_ is taken, so the two are not
  // held together.
  MarkScanIncomplete();
  std::string p(base::TrimSpace(path));
  if (p.empty()) return;
  std::lock_guard lock(failureMu_);
  // The trimmed path is the key: failures for " /m/a " and then "/m/a" share one entry, which
  // keeps the first message.
  failures_.emplace(std::move(p), std::string(base::TrimSpace(message)));  // the first text wins
}

// Returns a copy made under the lock, so the caller can go through it while further failures are
// added.
std::vector<graph::ScanPathFailure> persistentScanSink::Failures() const {
  std::lock_guard lock(failureMu_);
  std::vector<graph::ScanPathFailure> out;
  out.reserve(failures_.size());
  for (const auto& [path, error] : failures_) out.push_back({path, error});
  return out;
}

// --- folder statuses ---

void folderStatusBuffer::record(const std::string& folderId, const core::Availability& availability,
                                base::Time now) {
  // The time is kept only for an available folder; for any other status seenAt stays empty, which
  // tells the writer that there is no new sighting.
  folderScanStatus status{availability, std::nullopt};
  if (availability == core::kAvailabilityAvailable) status.seenAt = now;
  std::lock_guard lock(mu_);
  // A later record replaces the whole status. A folder recorded as available and then as something
  // else ends up without a seenAt.
  byFolder_[folderId] = std::move(status);
}

void folderStatusBuffer::flush(const base::Context& ctx, const Writer& write) const {
  // Goes through a copy, so mu_ is not held while write runs and record is not blocked by slow
  // writes. A failed write is logged and the next folder still gets its turn. The buffer is not
  // emptied, so a second flush writes the same statuses again.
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

}  // namespace orvane::server

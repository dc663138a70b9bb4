// The catalogued files of one library as a scan finds them when it begins:
// every file row of the library in its stored form, whether an entity links
// it, and the state of its metadata and analysis jobs, read once inside the
// scan's own transaction. A rescan compares each file it walks
// against the snapshot in memory: a file whose row and finished jobs match
// what is on disk then costs no statement at all.
//
// The snapshot answers only what it knows for certain and sends every
// other question to the catalogue: a file it has no row of, a row in error
// or not linked, and every file forgotten since the read (a scan forgets
// each file it writes or queues work for). Writes made by other writers
// while the scan runs (they get in only at the scan writer's checkpoints)
// are not seen.
//
// Thread safety: after Read the rows never change; every operation is safe
// from any thread. The walk's marks are atomic; the forgotten set is guarded
// by mu_, and no lock is taken before the first Forget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/mode.h"

namespace orvane::graph {

// A file's metadata job, with the status of the analysis job beside it, as
// the scan writer's finished-work test reads them. request holds only the
// members that test compares: modeId, pipelineVersion, computeContentHash,
// computeContentFingerprint and the file's uri, size, modifiedAt and
// contentHash.
struct FileJobState {
  std::string status{};
  std::string lastError{};  // "" when NULL
  core::ScanAnalysisRequest request{};
  std::string analysisStatus{};  // "" when the file has no analysis job
};

// The file's metadata job, with its analysis job's status, read on db;
// nullopt when there is none, or its stored request is not JSON or gives a
// member the test compares with another type than the scan writes.
base::Result<std::optional<FileJobState>> ReadFileJobState(const base::Context& ctx,
                                                           base::sqlite::Executor& db,
                                                           std::string_view fileId);

// One file row of a library in its stored form (NULL as nullopt).
struct CataloguedFile {
  std::string id{};
  std::string uri{};
  std::string path{};
  std::string scanStatus{};
  std::optional<int64_t> size{};
  std::optional<std::string> modifiedAt{};
  std::optional<std::string> contentHash{};
  std::optional<std::string> extension{};
  std::optional<std::string> detectedType{};
  std::string contentFingerprint{};  // of the stored size and time; "" when none
  bool linked = false;               // an entity links the file
  std::optional<FileJobState> jobs{};
};

class LibraryFileSnapshot {
 public:
  // Reads every file of the library with its jobs on db: one query of the
  // library's file rows, then one of each table beside them, read whole
  // when the library holds a third of the catalogue's files or more.
  static base::Result<std::unique_ptr<LibraryFileSnapshot>> Read(const base::Context& ctx,
                                                                 base::sqlite::Executor& db,
                                                                 std::string_view libraryId);
  LibraryFileSnapshot(const LibraryFileSnapshot&) = delete;
  LibraryFileSnapshot& operator=(const LibraryFileSnapshot&) = delete;

  const std::string& libraryId() const { return libraryId_; }
  std::size_t size() const { return files_.size(); }

  // The linked file the catalogue would answer for incoming (a file of this
  // library) when the snapshot knows it: the row with incoming's uri, linked
  // to an entity and not in error. nullopt when the catalogue must be asked.
  std::optional<core::File> LinkedFile(const core::File& incoming) const;
  // The id of the row that a scan writer's upsert of incoming would find by
  // its uri and leave exactly as it is: a linked row of this library whose
  // path no other row of the library shares and whose stored columns all
  // equal what the upsert would write. nullopt when the upsert must run.
  std::optional<std::string> UnchangedFileID(const core::File& incoming) const;
  // The file's job state as read (valid while the snapshot lives); null
  // when it had none or is forgotten.
  const FileJobState* Jobs(std::string_view fileId) const;
  // From now on the snapshot answers nothing for the file.
  void Forget(std::string_view fileId);

  // --- what the walk did with the rows (kept also for forgotten files) ---

  // Marks the row as seen by the walk; false when the snapshot has no row
  // with this id.
  bool MarkSeen(std::string_view fileId);
  // The ids of the rows marked seen, in the snapshot's order.
  std::vector<std::string> SeenIDs() const;
  // True when marking the library's missing files after the walk could
  // change nothing: every row was seen, so none becomes "missing", and none
  // was "missing", so none is restored.
  bool NothingMissing() const;
  // Marks the file's metadata request as dropped because its job settles it.
  void MarkMetadataSettled(std::string_view fileId);
  // The job state of a file marked metadata-settled; null otherwise.
  const FileJobState* SettledJobs(std::string_view fileId) const;

 private:
  explicit LibraryFileSnapshot(std::string libraryId) : libraryId_(std::move(libraryId)) {}
  // The row with this id or stored uri; nullptr when none.
  const CataloguedFile* rowByID(std::string_view fileId, std::size_t* index = nullptr) const;
  const CataloguedFile* rowByURI(std::string_view uri) const;
  bool forgotten(std::string_view fileId) const;

  static constexpr uint8_t kSeen = 1;
  static constexpr uint8_t kMetadataSettled = 2;

  const std::string libraryId_;
  std::deque<CataloguedFile> files_;  // never moves a row: the indexes view its strings
  std::unordered_map<std::string_view, std::size_t> byURI_;
  std::unordered_map<std::string_view, std::size_t> byID_;
  std::unordered_set<std::string_view> sharedPaths_;  // paths of two rows or more
  bool anyMissing_ = false;                           // a row has status "missing"
  // The walk's marks of each row (kSeen, kMetadataSettled), by index.
  std::unique_ptr<std::atomic<uint8_t>[]> marks_;
  // Set once anything is forgotten: until then a lookup takes no lock.
  std::atomic<bool> anyForgotten_{false};
  mutable std::mutex mu_;
  std::unordered_set<std::string> forgotten_;  // guarded by mu_
};

}  // namespace orvane::graph

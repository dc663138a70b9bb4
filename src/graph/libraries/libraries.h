// Libraries and their folders, scan state, missing files and unmatched files
// (libraries.cpp, scan_state.cpp, missing_files.cpp, unmatched_files.cpp).
// Owns the tables libraries, library_folders and library_scan_state, the
// missing/scanned marking of files rows after a scan, and the
// unmatched-files report over files with the owner's assignment of such a
// file (which writes the catalogue's entity, link, identifier, lock and
// review rows in the catalogue's stored forms, in one transaction).
//
// Thread rules: the writes (library and folder writes, scan state, the
// missing-file marking, DeleteUnlinkedZeroByteFile) take the store's writer
// lock plainly for their whole run (they neither count as interactive nor
// yield); AssignUnmatchedFile takes it as an interactive writer. Callers
// must not hold it nor a scan writer. Reads take no lock:
// the library list, the folder URIs and the most recent file per library
// read the read pool; GetLibrary's library row, the folder file counts, the
// scan retries, the interrupted scans and the unmatched-files reads read the
// writer pool.
//
// Errors: database errors are returned unchanged; an unknown library in
// UpdateLibrary / DeleteLibrary is base::sqlite::kErrNoRows, and so is an
// unknown file in FileByID.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::graph {

class Store;

// One path a scan could not read; error is left out of the JSON when empty.
struct ScanPathFailure {
  std::string path{};
  std::string error{};
  friend bool operator==(const ScanPathFailure&, const ScanPathFailure&) = default;
};
// A retry scheduled after a partial scan.
struct LibraryScanRetry {
  std::string libraryId{};
  int64_t attempt = 0;
  base::Time retryAt{};
};
// The answer of FinishLibraryScanPartial: the trimmed id, the attempt
// stored and the retry time (absent at the attempt limit).
struct ScanPartialResult {
  std::string libraryId{};
  int64_t attempt = 0;
  std::optional<base::Time> retryAt{};
  base::Error err{};
};
// What one missing-file marking did; skipReason is "empty_library_id",
// "no_seen_files", "mark_threshold" or "empty_scope" when skipped.
struct MarkMissingFilesResult {
  std::string libraryId{};
  int64_t seenFiles = 0;
  int64_t totalFiles = 0;
  int64_t missingFiles = 0;
  int64_t markedMissing = 0;
  int64_t markedScanned = 0;
  bool skipped = false;
  std::string skipReason{};
};

// A present file that no entity links, or whose entity waits for a match
// review, with why and what the owner can do. JSON: the members of the file
// at the top level, then libraryName, libraryModeId, reason, hint and
// suggestedMode (all but reason left out when empty).
struct UnmatchedFileDetail {
  core::File file{};
  std::string libraryName{};
  std::string libraryModeId{};
  std::string reason{};
  std::string hint{};
  std::string suggestedMode{};
};

struct UnmatchedReason {
  std::string reason{};
  std::string hint{};
  std::string suggestedMode{};
};

// The reason, hint and suggested mode of an unmatched file of a library of
// the given mode, from its size, scan status and extension (the stored
// extension, else the one of its path).
UnmatchedReason classifyUnmatchedReason(std::string_view libraryModeId, const core::File& file);

void WriteJSON(base::JsonWriter& w, const UnmatchedFileDetail& v);

// The owner's placement of an unmatched file: on the entity entityId or,
// when that is empty, on the entity create describes (type, canonical
// name, sort name and attributes; looked up by type and name like the
// catalogue's entity upsert, made when there is none).
struct UnmatchedAssignment {
  std::string fileId{};
  // The mode of the file's library ("" when it is not known): a created
  // entity takes it, and an entity of another mode is refused.
  std::string libraryModeId{};
  std::string entityId{};
  std::optional<core::Entity> create{};
  std::string role{};
  // Recorded for the target entity (their entityId is ignored).
  std::vector<core::ExternalID> externalIds{};
};

// "entity not found": the assignment's target does not exist.
extern const base::Error kErrAssignEntityNotFound;
// "entity belongs to a different library mode than the file".
extern const base::Error kErrAssignModeMismatch;

class Libraries {
 public:
  explicit Libraries(Store& store) : store_(store) {}
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;

  // Stores the library and its folders in one transaction: a new id when it
  // has none, both times now, visibility "visible", folder kind "local" and
  // availability "unknown" when empty; every folder takes the library's id.
  base::Result<core::Library> CreateLibrary(const base::Context& ctx, core::Library lib);
  // Renames the library, sets its visibility and reconciles its folders in
  // one transaction (mode, type and creation time never change): kept URIs
  // keep their rows, new URIs get fresh ids, dropped folders are deleted and
  // the library's files under them are marked "missing".
  base::Result<core::Library> UpdateLibrary(const base::Context& ctx, core::Library lib);
  // Deletes the library; the schema's cascades remove its folders, state
  // and files. Its entities remain.
  base::Error DeleteLibrary(const base::Context& ctx, std::string_view id);
  // Every library ordered by name, each with its folders (read pool).
  base::Result<std::vector<core::Library>> ListLibraries(const base::Context& ctx);
  // The library with its folders; nullopt when there is none.
  base::Result<std::optional<core::Library>> GetLibrary(const base::Context& ctx,
                                                        std::string_view id);
  base::Result<std::vector<std::string>> FolderURIs(const base::Context& ctx,
                                                    std::string_view libraryId);
  base::Result<std::vector<std::string>> AllFolderURIs(const base::Context& ctx);
  // Records a folder's availability ("unknown" when empty) and, when given,
  // its last-seen time. An unknown folder id changes nothing.
  base::Error SetLibraryFolderAvailability(const base::Context& ctx, std::string_view folderId,
                                           std::string_view availability,
                                           std::optional<base::Time> lastSeen);
  // Folder id to the number of the library's files under it (any status).
  base::Result<std::map<std::string, int64_t>> LibraryFolderFileCounts(const base::Context& ctx,
                                                                       std::string_view libraryId);
  // Library id to the URI of its most recently modified file.
  base::Result<std::map<std::string, std::string>> RecentFileURIPerLibrary(
      const base::Context& ctx);

  // Scan state: "running" with fresh request and start times.
  base::Error BeginLibraryScan(const base::Context& ctx, std::string_view libraryId);
  // Ends the scan with status ("done" when empty) and lastError (NULL when
  // blank); the partial-scan columns stay.
  base::Error FinishLibraryScan(const base::Context& ctx, std::string_view libraryId,
                                std::string_view status, std::string_view lastError);
  // Ends the scan as "partial" with the cleaned failures and schedules the
  // next retry (base doubling per attempt up to maxDelay) unless the attempt
  // limit (when positive) is reached. A blank id: "library id required".
  ScanPartialResult FinishLibraryScanPartial(const base::Context& ctx, std::string_view libraryId,
                                             const std::vector<ScanPathFailure>& failures,
                                             int64_t attemptLimit, base::Duration baseDelay,
                                             base::Duration maxDelay);
  // Forgets the failed paths, the retry count and the retry time.
  base::Error ClearLibraryScanPartialState(const base::Context& ctx, std::string_view libraryId);
  // The scheduled retries, earliest first; a stored time that does not
  // parse fails the whole read.
  base::Result<std::vector<LibraryScanRetry>> PendingPartialScanRetries(const base::Context& ctx);
  // Libraries whose last scan did not finish "done", earliest request first.
  base::Result<std::vector<std::string>> InterruptedScanLibraryIDs(const base::Context& ctx);
  // Trimmed, blank paths dropped, distinct (path, error) pairs, sorted.
  static std::vector<ScanPathFailure> normalizeScanPathFailures(
      const std::vector<ScanPathFailure>& failures);
  // The retry delay of an attempt (1 for the first): base doubled per
  // attempt, limited to the cap (cap below base or not positive: base).
  static base::Duration partialScanRetryDelay(int64_t attempt, base::Duration baseDelay,
                                              base::Duration maxDelay);

  // Marks the library's unseen files "missing" and seen "missing" files
  // "scanned". Marks nothing when no file was seen or when half of the
  // library's files or more were not seen. Never deletes a row.
  base::Result<MarkMissingFilesResult> MarkMissingFiles(const base::Context& ctx,
                                                        std::string_view libraryId,
                                                        const std::vector<std::string>& seenIds);
  // The same for the files under one folder URI; no threshold, but a scan
  // that saw no file at all marks nothing (an unmounted share lists empty).
  base::Result<MarkMissingFilesResult> MarkMissingFilesUnderURI(
      const base::Context& ctx, std::string_view libraryId, std::string_view folderUri,
      const std::vector<std::string>& seenIds);

  // Present files of the library ("" for all) that no entity links or
  // whose entity waits for a match review, by path; limit outside 1..1000
  // becomes 200.
  base::Result<std::vector<UnmatchedFileDetail>> UnmatchedFileDetails(const base::Context& ctx,
                                                                      std::string_view libraryId,
                                                                      int64_t limit);
  base::Result<int64_t> CountUnmatched(const base::Context& ctx, std::string_view libraryId);
  // The file row; base::sqlite::kErrNoRows when there is none.
  base::Result<core::File> FileByID(const base::Context& ctx, std::string_view fileId);
  // Deletes the row of a file whose size is 0 or unknown and that no entity
  // links; true when a row went. A blank id answers false, no query.
  base::Result<bool> DeleteUnlinkedZeroByteFile(const base::Context& ctx, std::string_view fileId);
  // Places the file on its entity in one immediate transaction under the
  // writer lock, taken as an interactive writer: writes the created entity
  // (an existing one of that type and name gets the sort name and merged
  // attributes), refuses a missing target (kErrAssignEntityNotFound) and a
  // target whose mode differs from a known library mode
  // (kErrAssignModeMismatch), links the file in the role (an identical link
  // stays), replaces the target's identifier per provider with its
  // "external_ids" identity claim, locks the target's identity as "manual"
  // and takes it off the match-review list (a review row that cannot be
  // removed is left). Any other failure rolls everything back. Answers the
  // target's id.
  base::Result<std::string> AssignUnmatchedFile(const base::Context& ctx,
                                                const UnmatchedAssignment& assignment);

 private:
  base::Result<std::vector<core::LibraryFolder>> folders(const base::Context& ctx,
                                                         std::string_view libraryId);
  base::Result<std::vector<std::string>> folderURIQuery(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const base::sqlite::Args& args);

  Store& store_;
};

}  // namespace orvane::graph

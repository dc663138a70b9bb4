// What the database checks of a diagnostics collection found: SQLite's own
// facts, row, file and entity counts, the job queues, the libraries' scan
// states, and the catalogue metrics and music evidence. Plain records; the
// members are named like the report's JSON members and listed in their
// order. "Omitted" below means the JSON leaves the member out when it is
// empty, zero or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/music/reconcile_resolver.h"

namespace orvane::supportdiag {

// One row of SQLite's foreign-key check.
struct ForeignKeyViolation {
  std::string table;
  int64_t rowId = 0;
  std::string parent;
  int64_t foreignKeyId = 0;
};

struct NamedCount {
  std::string name;
  int64_t count = 0;
  std::string note;  // omitted when empty
};

// Files of one library mode, scan status and extension.
struct FileCount {
  std::string mode;
  std::string status;
  std::string extension;  // lower case, without dots at either end; omitted when empty
  int64_t count = 0;
};

struct EntityCount {
  std::string mode;  // omitted when empty
  std::string type;
  int64_t count = 0;
};

// The jobs of one queue, mode and status.
struct QueueState {
  std::string queue;
  std::string mode;  // omitted when empty
  std::string status;
  int64_t count = 0;
  std::string oldestUpdated;  // stored time texts; omitted when empty
  std::string newestUpdated;
  int64_t maxAttempts = 0;  // omitted when 0
  int64_t maxRevivals = 0;  // omitted when 0
  int64_t errorKinds = 0;   // distinct non-empty error texts; omitted when 0
};

// One library's scan-state row, texts as stored.
struct LibraryScanState {
  std::string libraryId;
  std::string name;
  std::string mode;
  std::string status;
  std::string requestedAt;  // this and the next four omitted when empty
  std::string startedAt;
  std::string finishedAt;
  std::string lastError;
  std::string nextRetryAt;
  int64_t failedPaths = 0;  // -1 when the stored list is not valid JSON; always written
  int64_t retryCount = 0;   // always written
};

// The derived music catalogue's state and the optional preview.
struct ReconciliationReport {
  bool checked = false;
  bool inputsCurrent = false;
  bool projectionCurrent = false;
  bool trackProjectionCurrent = false;
  bool current = false;
  int64_t mismatchedTrackSourceUnits = 0;
  bool projectedAlbumsCurrent = false;
  int64_t projectedAlbums = 0;
  int64_t mismatchedSourceAlbums = 0;
  // Written with graph::WriteJSON; omitted when absent.
  std::optional<graph::MusicReconcileReport> preview;
  std::string error;  // omitted when empty
};

// One album-artist relationship of the membership ledger.
struct MusicMembership {
  std::string albumId;
  std::string album;             // the album's canonical name
  std::string canonicalAlbumId;  // omitted when empty
  std::string artistId;
  std::string artist;
  std::string source;  // omitted when empty
  std::string role;    // omitted when empty
  bool hasOwnedTrack = false;
};

struct MusicDatabaseReport {
  bool countsChecked = false;
  bool membershipsChecked = false;
  // Always written.
  int64_t acceptedFiles = 0;
  int64_t logicalTracks = 0;
  int64_t contentAlbums = 0;
  int64_t contentArtists = 0;
  int64_t scanPrimaryMemberships = 0;
  int64_t allPrimaryMemberships = 0;
  int64_t sourceAlbumMemberships = 0;
  ReconciliationReport reconciliation;
  std::vector<MusicMembership> membershipLedger;  // omitted when empty
};

struct DatabaseReport {
  std::string detail;  // "support" or "full"
  std::string path;    // the database path of the options
  // File sizes, set by the collection before the checks run; omitted when 0.
  int64_t bytes = 0;
  int64_t walBytes = 0;
  int64_t shmBytes = 0;
  std::string sqliteVersion;  // omitted when empty
  std::string journalMode;    // omitted when empty
  int64_t pageCount = 0;      // this and the next two omitted when 0
  int64_t pageSize = 0;
  int64_t freelistPages = 0;
  bool integrityChecked = false;
  std::vector<std::string> integrityCheck;  // omitted when empty
  bool foreignKeysChecked = false;
  // This and every list below omitted when empty.
  std::vector<ForeignKeyViolation> foreignKeyViolations;
  std::vector<NamedCount> tableCounts;
  std::vector<FileCount> fileCounts;
  std::vector<EntityCount> entityCounts;
  std::vector<QueueState> queueStates;
  std::vector<LibraryScanState> scanStates;
  std::vector<NamedCount> integrityMetrics;
  std::vector<NamedCount> assignmentMetrics;
  std::vector<NamedCount> contentCounts;
  MusicDatabaseReport music;  // always present
};

}  // namespace orvane::supportdiag

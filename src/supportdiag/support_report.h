// The redacted form of a diagnostics report, the one that leaves the
// server: only numbers, flags, times and short keys. Every free text of the
// full report is replaced by a key (see support_key.h) or dropped,
// per-library detail is folded into totals per mode and type, and findings
// keep their severity, code and count only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "supportdiag/report.h"

namespace orvane::supportdiag {

struct SupportTool {
  std::string name{};
  bool available = false;  // found, and no error recorded for it
};

struct SupportEnvironment {
  std::string os{};
  std::string architecture{};
  std::string toolchain{};
  std::vector<SupportTool> tools{};  // omitted when empty
};

struct SupportNamedCount {
  std::string name{};
  int64_t count = 0;
};

struct SupportFileCount {
  std::string mode{};
  std::string status{};
  std::string extension{};
  int64_t count = 0;
};

struct SupportEntityCount {
  std::string mode{};
  std::string type{};
  int64_t count = 0;
};

struct SupportQueueState {
  std::string queue{};
  std::string mode{};  // omitted when empty
  std::string status{};
  int64_t count = 0;
  int64_t maxAttempts = 0;  // this and the next two omitted when 0
  int64_t maxRevivals = 0;
  int64_t errorKinds = 0;
};

// The libraries in one scan state of one mode.
struct SupportScanState {
  std::string mode{};
  std::string status{};
  int64_t libraries = 0;
  int64_t failedPaths = 0;  // an unreadable failed-path list counts -1
  int64_t maxRetries = 0;
};

struct SupportReconciliation {
  bool checked = false;
  bool inputsCurrent = false;
  bool projectionCurrent = false;
  bool trackProjectionCurrent = false;
  bool current = false;
  int64_t mismatchedTrackSourceUnits = 0;
  bool projectedAlbumsCurrent = false;
  int64_t projectedAlbums = 0;
  int64_t mismatchedSourceAlbums = 0;
};

struct SupportMusicDatabase {
  bool countsChecked = false;
  bool membershipsChecked = false;
  int64_t acceptedFiles = 0;
  int64_t logicalTracks = 0;
  int64_t contentAlbums = 0;
  int64_t contentArtists = 0;
  int64_t scanPrimaryMemberships = 0;
  int64_t allPrimaryMemberships = 0;
  int64_t sourceAlbumMemberships = 0;
  SupportReconciliation reconciliation{};
};

struct SupportDatabase {
  std::string detail{};
  int64_t bytes = 0;            // always written
  int64_t walBytes = 0;         // always written
  std::string sqliteVersion{};  // omitted when empty
  std::string journalMode{};    // omitted when empty
  int64_t pageCount = 0;        // this and the next two omitted when 0
  int64_t pageSize = 0;
  int64_t freelistPages = 0;
  bool integrityChecked = false;
  bool integrityOk = false;  // the check returned exactly one "ok"
  bool foreignKeysChecked = false;
  int64_t foreignKeyViolations = 0;
  // Every list omitted when empty.
  std::vector<SupportNamedCount> tableCounts{};
  std::vector<SupportFileCount> fileCounts{};
  std::vector<SupportEntityCount> entityCounts{};
  std::vector<SupportQueueState> queueStates{};
  std::vector<SupportScanState> scanStates{};  // sorted by mode, then status
  std::vector<SupportNamedCount> integrityMetrics{};
  std::vector<SupportNamedCount> assignmentMetrics{};
  std::vector<SupportNamedCount> contentCounts{};
  SupportMusicDatabase music{};
};

// The libraries of one mode and type with their folders' reachability.
struct SupportLibrarySummary {
  std::string mode{};
  std::string type{};
  int64_t libraries = 0;
  int64_t folders = 0;
  int64_t reachable = 0;
  int64_t unreachable = 0;
};

struct SupportExtensionCount {
  std::string extension{};
  int64_t discovered = 0;
  int64_t recognized = 0;
  int64_t emitted = 0;
};

struct SupportScannerSummary {
  std::string mode{};
  bool completed = false;
  bool incomplete = false;
  bool hadError = false;  // the run recorded an error text
  int64_t durationMs = 0;
  int64_t filesDiscovered = 0;
  int64_t filesRecognized = 0;
  int64_t filesEmitted = 0;
  int64_t databaseFiles = 0;
  int64_t fileDelta = 0;
  int64_t entitiesEmitted = 0;
  int64_t relationshipsEmitted = 0;
  int64_t fileEntityLinksEmitted = 0;
  int64_t metadataRequests = 0;
  int64_t analysisRequests = 0;
  int64_t directoriesVisited = 0;
  int64_t directoriesIgnored = 0;
  int64_t failureCount = 0;
  std::vector<SupportExtensionCount> extensionCounts{};  // omitted when empty
};

struct SupportFinding {
  std::string severity{};
  std::string code{};
  int64_t count = 0;  // omitted when 0
};

struct SupportReport {
  std::string format = kReportFormat;
  base::Time generatedAt{};
  int64_t durationMs = 0;
  std::string version{};  // omitted when empty
  SupportEnvironment environment{};
  SupportDatabase database{};
  std::vector<SupportLibrarySummary> libraries{};    // by mode, then type
  std::vector<SupportScannerSummary> scannerRuns{};  // in report order
  std::vector<SupportFinding> findings{};            // in report order
};

// The redacted form of a full report; the input is not changed.
SupportReport ToSupportReport(const Report& r);

// The support report as JSON indented by two spaces, members in the order
// of the records above, without a trailing newline.
std::string SupportReportJSON(const SupportReport& r);

}  // namespace orvane::supportdiag

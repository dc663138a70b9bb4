// What one dry scanner run of a library found: the counts of what the
// mode's real scan discovered, recognised and would have written, the paths
// that failed, its progress samples, the files and directories it saw and,
// for every emitted file, the entities and relationships it would be
// assigned. The records hold private detail (paths, names, error texts);
// the support report keeps only their numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/progress.h"

namespace orvane::supportdiag {

// Per extension (lower case, without dot): how many files of it were
// discovered, recognised and emitted.
struct ExtensionCount {
  std::string extension{};
  int64_t discovered = 0;
  int64_t recognized = 0;
  int64_t emitted = 0;

  friend bool operator==(const ExtensionCount&, const ExtensionCount&) = default;
};

// A path the scan could not read, with the reason.
struct ScanFailure {
  std::string path{};
  std::string error{};

  friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
};

// A file or directory the scan saw. kind is "file" for files, else the
// directory observation's kind ("directory_visited", "directory_ignored").
struct InventoryEntry {
  std::string kind{};
  std::string uri{};
  std::string path{};
  std::string name{};
  std::string extension{};  // lower case, without dot
  int64_t size = 0;
  std::string reason{};  // why a directory was ignored
  std::string error{};   // no observation fills it
  bool recognized = false;

  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// An entity linked to an emitted file.
struct ScannerAssignedEntity {
  std::string entityId{};
  std::string entityType{};
  std::string role{};

  friend bool operator==(const ScannerAssignedEntity&, const ScannerAssignedEntity&) = default;
};

// A relationship reachable from an emitted file's entities.
struct ScannerAssignmentRelationship {
  std::string relationshipId{};
  std::string fromEntityId{};
  std::string fromEntityType{};
  std::string toEntityId{};
  std::string toEntityType{};
  std::string relType{};
  std::string role{};

  friend bool operator==(const ScannerAssignmentRelationship&,
                         const ScannerAssignmentRelationship&) = default;
};

// One emitted file with the entities linked to it and every relationship
// reachable from them along outgoing relationships.
struct ScannerAssignment {
  std::string uri{};
  std::string path{};
  int64_t size = 0;
  std::string scannerFileId{};
  std::vector<ScannerAssignedEntity> entities{};
  std::vector<ScannerAssignmentRelationship> relationships{};

  friend bool operator==(const ScannerAssignment&, const ScannerAssignment&) = default;
};

// One library's dry scanner run.
struct ScannerReport {
  std::string libraryId{};
  std::string libraryName{};
  std::string mode{};
  base::Time startedAt{};  // UTC
  int64_t durationMs = 0;
  bool completed = false;   // the mode's scan returned without error
  bool incomplete = false;  // the scan reported unreadable or incomplete paths
  std::string error{};      // the scan's error text, or "scanner panic: ..."
  int64_t filesDiscovered = 0;
  int64_t filesRecognized = 0;
  int64_t filesEmitted = 0;
  int64_t databaseFiles = 0;  // the library's accepted files in the catalogue
  int64_t fileDelta = 0;      // filesEmitted - databaseFiles
  int64_t entitiesEmitted = 0;
  int64_t relationshipsEmitted = 0;
  int64_t fileEntityLinksEmitted = 0;
  int64_t metadataRequests = 0;
  int64_t analysisRequests = 0;
  int64_t directoriesVisited = 0;
  int64_t directoriesIgnored = 0;
  std::vector<ExtensionCount> extensionCounts{};  // sorted by extension
  std::vector<ScanFailure> failures{};            // sorted by path, then error
  std::vector<core::ScanProgress> progress{};
  std::vector<InventoryEntry> inventory{};
  std::vector<ScannerAssignment> assignments{};

  friend bool operator==(const ScannerReport&, const ScannerReport&) = default;
};

// The records as JSON objects, members in the order above; empty optional
// members are left out.
void WriteJSON(base::JsonWriter& w, const ExtensionCount& v);
void WriteJSON(base::JsonWriter& w, const ScanFailure& v);
void WriteJSON(base::JsonWriter& w, const InventoryEntry& v);
void WriteJSON(base::JsonWriter& w, const ScannerAssignedEntity& v);
void WriteJSON(base::JsonWriter& w, const ScannerAssignmentRelationship& v);
void WriteJSON(base::JsonWriter& w, const ScannerAssignment& v);
void WriteJSON(base::JsonWriter& w, const ScannerReport& v);

}  // namespace orvane::supportdiag

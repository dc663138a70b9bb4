// The diagnostic sink: where a dry scanner run writes instead of the
// catalogue. It keeps in memory, by identity, the files, entities,
// relationships and file-to-entity links a mode's scan emits, counts the
// metadata and analysis requests, records the failures the scan reports and,
// as the scan's observer, the files and directories its walkers saw. Its
// snapshot turns that into the counts and lists of a scanner report.
//
// The sink offers the base scan-sink operations and, of the optional ones,
// the linked-file lookup (it never knows one), the two clears (they change
// nothing), and the incomplete and failure marks. Modes take their paths for
// sinks without the role-based entity operations and the music file
// operations.
//
// Thread safety: every operation and the snapshot hold the sink's lock, so a
// mode may call it from several workers at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/scan_observer.h"
#include "core/sink.h"
#include "supportdiag/scanner_report.h"

namespace orvane::supportdiag {

// The identifier the sink makes for a record without one: the SHA-256 over
// the parts, each followed by one zero byte, in lower-case hexadecimal, cut
// to its first 32 characters.
std::string diagnosticID(const std::vector<std::string_view>& parts);

// A file-to-entity link as the sink keeps it.
struct diagnosticFileEntityLink {
  std::string fileID{};
  std::string entityID{};
  std::string role{};

  friend auto operator<=>(const diagnosticFileEntityLink&,
                          const diagnosticFileEntityLink&) = default;
};

class diagnosticSink final : public core::ScanSink,
                             public core::ExistingLinkedFileSink,
                             public core::ClearScanRelationshipsForEntitySink,
                             public core::ClearFileEntityLinksByTypeSink,
                             public core::MarkScanIncompleteSink,
                             public core::MarkScanFailureSink,
                             public core::ScanObserver {
 public:
  explicit diagnosticSink(std::string libraryID) : libraryID_(std::move(libraryID)) {}

  // What the sink collected, with the files sorted by path, the failures by
  // path then text, the inventory by its first non-blank of path, URI and
  // name then kind, and the assignments of every stored file.
  struct Snapshot {
    std::vector<core::File> files{};
    int64_t entities = 0;
    int64_t relationships = 0;
    int64_t links = 0;
    int64_t metadataRequests = 0;
    int64_t analysisRequests = 0;
    bool incomplete = false;
    int64_t filesDiscovered = 0;  // inventory entries of kind "file"
    int64_t filesRecognized = 0;  // of those, the recognised ones
    int64_t directoriesVisited = 0;
    int64_t directoriesIgnored = 0;
    std::vector<ScanFailure> failures{};
    std::vector<InventoryEntry> inventory{};
    std::vector<ScannerAssignment> assignments{};
  };
  Snapshot snapshot() const;

  // One request each, counted.
  void countMetadataRequest();
  void countAnalysisRequest();

  // --- base operations ---
  base::Error AddArtwork(const core::Artwork& artwork) override;
  base::Error AddExternalID(const core::ExternalID& id) override;
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override;
  base::Result<std::string> UpsertEntity(const core::Entity& entity) override;
  base::Result<std::string> UpsertFile(const core::File& file) override;
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override;

  // --- optional operations ---
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& file) override;
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) override;
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override;
  void MarkScanIncomplete() override;
  void MarkScanFailure(const std::string& path, const std::string& message) override;

  // --- observer ---
  void ObserveScan(const core::ScanObservation& observation) override;

 private:
  // Merges a file seen by a walker or emitted by the scan into the
  // inventory; requires mu_.
  void mergeFileLocked(const std::string& uri, const std::string& path, const std::string& name,
                       int64_t size, bool recognized);
  void addFailureLocked(std::string path, std::string text);
  std::vector<ScannerAssignment> assignmentsLocked() const;

  const std::string libraryID_;
  mutable std::mutex mu_;
  // The members below are guarded by mu_.
  std::map<std::string, core::File> files_;                               // by identity
  std::map<std::pair<std::string, std::string>, core::Entity> entities_;  // by type and name
  // By source id, target id, type and role.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, core::Relationship>
      relationships_;
  std::set<diagnosticFileEntityLink> links_;
  int64_t metadataRequests_ = 0;
  int64_t analysisRequests_ = 0;
  bool incomplete_ = false;
  std::set<std::pair<std::string, std::string>> failures_;                   // path, text
  std::map<std::pair<std::string, std::string>, InventoryEntry> inventory_;  // kind, identity
  std::set<std::string> visitedDirs_;
  std::set<std::string> ignoredDirs_;
};

// The last element of a path or URI: what follows the last slash or
// backslash once trailing ones are removed; the whole text without one.
std::string diagnosticLastElement(std::string_view s);
// A name's extension, lower case: the part after its last dot; empty for a
// name without a dot, beginning with its only dot, or ending in a dot.
std::string diagnosticExtension(std::string_view name);

}  // namespace orvane::supportdiag

// The media mode contract: what a mode is (ServerMode), what one scan is
// given (ScanContext) and the work order by which a scan asks for follow-up
// metadata or analysis of a file (ScanAnalysisRequest).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/progress.h"
#include "core/vocabulary.h"

namespace orvane::core {

class ScanSink;
class StorageProvider;

// What a mode is told when asked for home cards.
struct HomeContext {
  int64_t limit = 0;  // largest number of items wanted per card
};

// A work order for one file, kept as the queue row's request JSON.
struct ScanAnalysisRequest {
  std::string modeId{};  // filled from the library when empty
  std::string reason{};  // "import", "embedded_tags", ...
  int64_t pipelineVersion = 0;
  bool computeContentHash = false;
  bool computeContentFingerprint = false;
  File file{};  // as the scan saw it
  std::string fileId{};
  std::vector<std::string> entityIds{};
  std::vector<Artwork> artwork{};
  std::vector<MediaTag> mediaTags{};
  std::vector<Observation> observations{};
  std::vector<Lyric> lyrics{};
  std::vector<IdentityClaim> identityClaims{};

  friend bool operator==(const ScanAnalysisRequest&, const ScanAnalysisRequest&) = default;
};

void WriteJSON(base::JsonWriter& w, const ScanAnalysisRequest& v);
base::Error ReadJSON(const base::JsonValue& v, ScanAnalysisRequest& out);

// Queues metadata or analysis work for a file.
using ScanAnalyzeFunc =
    std::function<base::Error(const base::Context& ctx, const ScanAnalysisRequest& req)>;
// Asks for enrichment of one entity.
using ScanEnrichFunc =
    std::function<base::Error(const base::Context& ctx, const std::string& entityId)>;
// Finds the storage provider for a URI. On success the pointer is never null
// and is borrowed from the resolver, which outlives every scan.
using StorageLookup = std::function<base::Result<StorageProvider*>(std::string_view uri)>;

// What one scan of a mode receives. The modes import files from several
// workers at once, so the sink and every hook must be safe for concurrent use.
struct ScanContext {
  Library library{};  // the library scanned, with its folders
  StorageLookup storage{};
  // Where everything found is written; borrowed, never null during a scan,
  // and it outlives the scan.
  ScanSink* sink = nullptr;
  // Receives progress reports; may be empty, and a mode then reports nothing.
  std::function<void(const ScanProgress&)> progress{};
  // Records whether a library folder could be read; may be empty. Modes call
  // it only when present and the folder has an id.
  std::function<void(const base::Context& ctx, const std::string& folderId,
                     const Availability& availability)>
      folderStatus{};
  ScanAnalyzeFunc metadata{};  // may be empty
  ScanAnalyzeFunc analyze{};   // may be empty
  ScanEnrichFunc enrich{};     // may be empty

  // Queues metadata work through the metadata hook, with the library's mode
  // id when the request has none. Without a hook: nothing, no error.
  base::Error RequestMetadata(const base::Context& ctx, ScanAnalysisRequest req) const;
  // The same with the analysis hook.
  base::Error RequestAnalysis(const base::Context& ctx, ScanAnalysisRequest req) const;
  // Asks for enrichment of the entity. Without a hook or with an empty id:
  // nothing, no error.
  base::Error RequestEnrichment(const base::Context& ctx, const std::string& entityId) const;
};

// One media mode. Modes are shared by every task of the server and must be
// safe for concurrent use.
class ServerMode {
 public:
  virtual ~ServerMode() = default;

  // Entity types the mode creates.
  virtual std::vector<EntityTypeDef> EntityTypes() const = 0;
  // Cards for the home page.
  virtual base::Result<std::vector<HomeCard>> HomeCards(const base::Context& ctx,
                                                        const HomeContext& home) = 0;
  // Mode id ("music", "movies", ... or a plug-in mode's id).
  virtual std::string ID() const = 0;
  virtual std::vector<LibraryTypeDef> LibraryTypes() const = 0;
  // Display name.
  virtual std::string Name() const = 0;
  // Navigation entries.
  virtual std::vector<NavSection> Nav() const = 0;
  // Whether the mode handles the file (by extension).
  virtual bool Recognize(const File& file) const = 0;
  virtual std::vector<RelationshipTypeDef> RelationshipTypes() const = 0;
  // Walks the library's folders and writes what it finds through scan.sink.
  virtual base::Error Scan(const base::Context& ctx, const ScanContext& scan) = 0;
  // Collections the mode proposes.
  virtual base::Result<std::vector<Collection>> SmartCollections(const base::Context& ctx) = 0;
};

}  // namespace orvane::core

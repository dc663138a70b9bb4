// The scan frame shared by the folder modes (tv, movies, podcasts,
// audiobooks, comics, games): the recursive folder walkers, the ignore rule
// for hidden and system names, the scan driver that turns walked entries into
// file records and hands them to a mode's import, the few helpers imports are
// built from, and the mode object they share. Path and title helpers are in
// paths.h, raw tag helpers in tags.h.
//
// A mode describes itself once with a ModeSpec (id, detected type, variant,
// walker kind, Recognize, import) and derives from FolderMode, which answers
// ID, Recognize and Scan from it; the mode adds only its vocabulary:
//
//   class Mode final : public scanframe::FolderMode {
//    public:
//     Mode() : FolderMode("TV", scanframe::ModeSpec{.id = "tv", ...}) {}
//     std::vector<core::EntityTypeDef> EntityTypes() const override;  // Nav, HomeCards
//   };
//
// Everything in this header is stateless or lives for one call; it is safe
// to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/sidecar.h"
#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"

namespace orvane::mode::scanframe {

// --- walkers ---

// The deepest folder listed: the library folder is depth 0, a folder at
// depth kMaxWalkDepth is still listed, one at kMaxWalkDepth + 1 is not.
inline constexpr int kMaxWalkDepth = 24;

// "scan depth exceeds 24": given to the unreadable-path callback for a
// folder below the depth limit.
extern const base::Error kErrScanDepthExceeded;

// The two walkers of the folder modes.
enum class WalkerKind {
  // Skips a whole folder that holds a file named exactly ".ignore", whatever
  // it says (audiobooks, comics, games, podcasts).
  kMarker,
  // Reads ".ignore" files as patterns for everything below their folder; only
  // an empty file, or one without a usable pattern, skips the whole folder
  // (tv, movies). Walks through the provider's directory view when it offers
  // one (local folders), else through List (shares); through the view only
  // regular files above 0 bytes are handed on.
  kPattern,
};

// Called for every file entry the walker does not skip, with the entry's URI
// (built with the provider's Join), its name and its size as listed. A
// returned error ends the whole walk at once with that error.
using FileFunc =
    std::function<base::Error(const std::string& uri, const std::string& name, int64_t size)>;

// Called for every folder, file or ".ignore" file that cannot be read and for
// every folder below the depth limit, with its URI and the error; the walk
// goes on with the next entry.
using UnreadableFunc = std::function<void(const std::string& uri, const base::Error& err)>;

// Why a folder or file name is never walked: "hidden" (it begins with "."),
// "system" (its lower-cased form is "@tmp", "@eadir", "#recycle",
// "#snapshot", "$recycle.bin" or "system volume information"), or nothing.
std::optional<std::string_view> IgnoreReason(std::string_view name);

// Walks one library folder depth-first, starting at depth (the driver passes
// 0), with the walker of the given kind. onUnreadable may be empty. Returns
// the context's error when it is cancelled (tested at every folder and before
// every entry), the first error of onFile, or success; unreadable folders and
// files are reported to onUnreadable and never fail the walk. Symbolic links
// are not followed out of the library: through a directory view only regular
// files are handed on, and linked folders are not entered. Reports each step
// as a scan observation when ctx carries a scan observer. Runs on the calling
// thread; provider is borrowed for the call.
base::Error Walk(const base::Context& ctx, WalkerKind kind, core::StorageProvider& provider,
                 std::string_view folderUri, int depth, const FileFunc& onFile,
                 const UnreadableFunc& onUnreadable);

// Reports one observation when ctx carries a scan observer; an empty path is
// replaced by the local path of uri. Costs one context look-up otherwise.
void Observe(const base::Context& ctx, std::string_view kind, std::string_view operation,
             std::string_view uri, std::string_view path, std::string_view name, int64_t size,
             std::string_view reason, const base::Error& err);

// --- driver ---

// How recognised files reach a mode's import.
enum class Variant {
  // A bounded queue of 24 records and 12 import workers per library folder
  // (tv, movies).
  kPooled,
  // Each recognised file is imported inside the walk's file callback
  // (audiobooks, comics, games).
  kInline,
  // A folder's walk collects its recognised files (and lets the mode consume
  // side files such as feeds); they are imported one by one after that
  // folder's walk (podcasts). See Collector.
  kCollecting,
};

// The number of import workers and the queue room of the pooled variant.
inline constexpr int kPooledImportWorkers = 12;
inline constexpr int kPooledQueueRoom = 24;

// The most recognised files one scan accepts.
inline constexpr int64_t kMaxRecognizedFiles = 2000000;

// What one import call receives. Everything is borrowed for the call.
struct ImportRequest {
  // The scan's context: its sink, hooks and library. Never null.
  const core::ScanContext* scan = nullptr;
  // The record the driver built for the entry: library id, URI, local path,
  // size, extension (lower case, no dot), the mode's detected type, status
  // "scanned"; no id, no modification time, no hashes.
  core::File file{};
  // The library folder's storage provider. Never null.
  core::StorageProvider* provider = nullptr;
  // storage::LocalPath of the library folder's URI.
  std::string rootPath{};
  // The scan's sidecar picture cache, shared by every worker of every folder
  // of the scan; set in the pooled variant only, null otherwise.
  artwork::Cache* artworkCache = nullptr;
};

// A mode's import of one recognised file. Success counts the file as
// processed; an error counts it as skipped, marks its path failed on the sink
// and is logged ("<mode> scan: skip <path>: <error>"). In the pooled variant
// it is called from up to 12 threads at once.
using ImportFunc = std::function<base::Error(const base::Context& ctx, const ImportRequest& req)>;

// Per-folder state of the collecting variant, made by ModeSpec::newCollector
// for each library folder and dropped after that folder's imports. Called on
// the scan's thread only.
class Collector {
 public:
  virtual ~Collector() = default;
  // Called for every file entry the walker hands on, before it is turned into
  // a record; answers true when the mode takes the entry for itself (a feed
  // file), which is then never recognised, counted or imported.
  virtual bool Consume(const base::Context& ctx, core::StorageProvider& provider,
                       const std::string& uri, const std::string& name) = 0;
  // Imports one collected file after the folder's walk; results are counted
  // and reported as ImportFunc's.
  virtual base::Error Import(const base::Context& ctx, const ImportRequest& req) = 0;
};

// Makes the collector of one library folder: provider is that folder's,
// rootPath its local path.
using CollectorFactory = std::function<std::unique_ptr<Collector>(core::StorageProvider& provider,
                                                                  const std::string& rootPath)>;

// How a mode is scanned.
struct ModeSpec {
  std::string id{};            // "tv"; the prefix of log lines ("tv scan: ...")
  std::string detectedType{};  // File::detectedType of every record: "video"
  Variant variant = Variant::kInline;
  WalkerKind walker = WalkerKind::kMarker;
  // The mode's Recognize; never empty.
  std::function<bool(const core::File&)> recognize{};
  // The mode's import; used by the pooled and inline variants.
  ImportFunc importFile{};
  // Collecting variant only; never empty there.
  CollectorFactory newCollector{};
  // Pooled variant: a recognised file of 0 bytes or less is neither counted
  // nor imported (movies).
  bool dropEmptyFiles = false;
};

// One mode's Scan: for each library folder in list order resolves its
// provider through scan.storage (an error is returned at once, unchanged),
// walks it, builds a record per file entry, asks recognize, reports
// "file_recognized", counts it (more than kMaxRecognizedFiles fails with
// "scan aborted: exceeded 2000000 recognized files") and imports it as the
// variant says. Import failures and unreadable paths are marked on the sink
// (MarkScanFailure, else MarkScanIncomplete), counted as skipped and logged
// ("<mode> scan: skip %s: %v", "<mode> scan: cannot read %s: %v"); the scan
// goes on. Reports the phase "import" at every 50th processed or skipped
// file and "done" when every folder was walked; scan.progress calls are never
// concurrent. Returns the context's error when cancelled, after every worker
// has ended.
base::Error RunScan(const base::Context& ctx, const core::ScanContext& scan, const ModeSpec& spec);

// The record the driver builds for a walked entry (see ImportRequest::file).
core::File FileRecord(const core::ScanContext& scan, std::string_view detectedType,
                      const std::string& uri, const std::string& name, int64_t size);

// The text after the last "." of a name (looking back no further than a "/"),
// lower-cased, without the dot; empty when there is none.
std::string ExtOf(std::string_view name);

// Marks a path failed on the sink: MarkScanFailure with err's message when
// the sink offers it, else MarkScanIncomplete, else nothing.
void MarkScanFailure(core::ScanSink& sink, const std::string& path, const base::Error& err);

// --- import helpers ---

// Registers the file (UpsertFile) and answers its id. A file from which a
// mode can read no work is registered this way and left without entities:
// no links, no analysis request, no enrichment.
base::Result<std::string> RegisterFile(const core::ScanContext& scan, const core::File& file);

// Removes the file's links to entities of the given types when the scan's
// sink offers it (core::ClearFileEntityLinksByTypeSink), so that a file
// imported again keeps only what its new parse links. Answers the sink's
// error, or success (also when the sink does not offer it).
base::Error ClearFileLinks(const base::Context& ctx, const core::ScanContext& scan,
                           const std::string& fileId, const std::vector<std::string>& entityTypes);

// What an import that wrote entities for its file ends with: one analysis
// request (modeId, reason, the file as received, fileId, entityIds in the
// order written; no pipeline version, no hash requests) through
// scan.RequestAnalysis (its error is returned at once), then, when the scan
// has an enrichment hook, the hook for each non-empty id of enrichEntityIds in
// order, stopping at the first error, which is returned.
base::Error FinishImport(const base::Context& ctx, const core::ScanContext& scan,
                         std::string_view modeId, std::string_view reason, const core::File& file,
                         const std::string& fileId, std::vector<std::string> entityIds,
                         const std::vector<std::string>& enrichEntityIds);

// Upserts an entity of the mode that carries only a type, a canonical name
// and a sort name (the people, years, genres and other facets an import
// links its work to); answers its id or the sink's error.
base::Result<std::string> UpsertNamed(const core::ScanContext& scan, std::string_view modeId,
                                      std::string_view type, const std::string& name,
                                      std::string sortName = "");

// Writes the edge from -> to of relType with source "scan". Edges are a bonus
// of an import: a failed write is ignored and never fails the file.
void Relate(const core::ScanContext& scan, const std::string& from, const std::string& to,
            std::string_view relType);

// --- mode object ---

// The part of a folder mode's core::ServerMode that is the same for every
// folder mode: ID and Recognize come from its ModeSpec, Scan is RunScan with
// it, and there are no library types, relationship types or smart
// collections. A mode derives from it and adds its vocabulary (EntityTypes,
// Nav, HomeCards). Holds no state beyond its ModeSpec; Scan may run on any
// thread.
class FolderMode : public core::ServerMode {
 public:
  // name is the mode's display name ("TV"); spec.recognize must be set.
  FolderMode(std::string name, ModeSpec spec);

  std::string ID() const override;
  std::string Name() const override;
  std::vector<core::LibraryTypeDef> LibraryTypes() const override;
  std::vector<core::RelationshipTypeDef> RelationshipTypes() const override;
  base::Result<std::vector<core::Collection>> SmartCollections(const base::Context& ctx) override;
  bool Recognize(const core::File& file) const override;
  base::Error Scan(const base::Context& ctx, const core::ScanContext& scan) override;

 private:
  const std::string name_;
  const ModeSpec spec_;
};

}  // namespace orvane::mode::scanframe

// Records and package functions of the durable per-file work queues
// (metadata_queue, analysis_queue): the claimed job, the conflict state that
// merges a new metadata request into a file's existing job, the queue
// statistics, and the helpers that run inside a caller's transaction.
//
// The queue operations themselves are members of FileQueues
// (queues/file_queues.h). The functions here are pure or run on an executor
// the caller holds; they take no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/progress.h"

namespace orvane::graph {

inline constexpr std::string_view kMetadataQueueTable = "metadata_queue";
inline constexpr std::string_view kAnalysisQueueTable = "analysis_queue";

// Added once to the priority of a pending job a user is about to play; a
// job at or above it counts as boosted and is claimed before all others.
inline constexpr int64_t kQueueBoost = 1'000'000'000;

// last_error of a job deferred because its library's share is unreachable.
inline constexpr std::string_view kQueueDeferralText =
    "library folders unreachable; work deferred until the share returns";

// "metadata job revision superseded": the metadata job that tries to write
// its results is no longer the running job of its file. Recognise it with
// base::Is (also when wrapped).
extern const base::Error kErrMetadataJobRevisionSuperseded;

// A job handed out by a claim. attempts counts the claim just made.
struct FileQueueJob {
  std::string id{};
  int64_t attempts = 0;
  core::ScanAnalysisRequest request{};
};
using MetadataQueueJob = FileQueueJob;
using AnalysisQueueJob = FileQueueJob;

// A count together with the error that ended the operation early: count is
// what was done before the error and stays valid when err is set.
struct [[nodiscard]] QueueCount {
  int64_t count = 0;
  base::Error err{};
};

// What a file's existing metadata job looks like inside an enqueue.
struct metadataQueueConflictState {
  std::string status{};
  std::string lastError{};  // "" when NULL
  core::ScanAnalysisRequest request{};
  bool requestValid = false;  // request_json decoded without error
  bool hasLocalTags = false;  // the file's embedded tags were imported before
  core::File currentFile{};   // the file row now; empty values when missing
};

// The outcome of merging a new metadata request into a file's job: either
// the existing job stays as it is, or request is what to write.
struct metadataQueueMerge {
  core::ScanAnalysisRequest request{};
  bool keepExisting = false;
};

// A notice the import-queue view shows beside the queue figures.
struct ImportQueueNotice {
  std::string code{};
  std::string title{};
  std::string detail{};
  std::string severity{};
  std::string action{};

  friend bool operator==(const ImportQueueNotice&, const ImportQueueNotice&) = default;
};

// An outside service its requests cannot reach, as the import-queue view
// shows it (JSON "service", "name", "since", "nextProbeAt").
struct UnreachableService {
  std::string service{};      // the rate bucket's key
  std::string name{};         // the display name
  std::string since{};        // RFC 3339
  std::string nextProbeAt{};  // RFC 3339

  friend bool operator==(const UnreachableService&, const UnreachableService&) = default;
};

// The figures of every durable queue, as the import-queue view shows them.
struct ImportQueueStats {
  core::QueueProgress metadata{};
  core::QueueProgress analysis{};
  core::QueueProgress enrich{};
  core::QueueProgress artwork{};
  core::QueueProgress metadataRefresh{};
  core::QueueProgress online{};
  int64_t providerRetriesDue = 0;
  std::vector<ImportQueueNotice> notices{};
  std::vector<UnreachableService> unreachableServices{};  // JSON left out when empty

  friend bool operator==(const ImportQueueStats&, const ImportQueueStats&) = default;
};

void WriteJSON(base::JsonWriter& w, const ImportQueueNotice& v);
void WriteJSON(base::JsonWriter& w, const UnreachableService& v);
void WriteJSON(base::JsonWriter& w, const ImportQueueStats& v);

// The stored text of a failure: the message trimmed and cut to its first
// 1000 bytes; "" for no error. Stored as NULL when blank.
std::string queueErrString(const base::Error& err);

// Whole days from the Unix epoch to the file's modification time, rounded
// toward zero; 0 without a time or before 1970.
int64_t fileQueuePriority(const core::File& file);

// True when both records describe the same bytes on disk: the same non-blank
// URI and size, and then equal content hashes (ignoring case) when both have
// one, else equal modification times in whole seconds when both have one,
// else neither has a hash nor a time.
bool sameMetadataPhysicalRevision(const core::File& a, const core::File& b);

// Merges a new music metadata request into the file's existing job.
metadataQueueMerge reconcileMetadataQueueConflict(const core::ScanAnalysisRequest& next,
                                                  const metadataQueueConflictState& existing);

// The states of the metadata jobs the given files already have, read on db
// (the caller's transaction) in groups of 500. Files without a job have no
// entry. Only database errors are returned.
base::Result<std::unordered_map<std::string, metadataQueueConflictState>>
loadMetadataQueueConflictStates(const base::Context& ctx, base::sqlite::Executor& db,
                                const std::vector<std::string>& fileIds);

// The stale-write guard, run first inside every transaction that writes a
// metadata job's results: no error when metadata_queue has a running row
// with this id and file id; kErrMetadataJobRevisionSuperseded otherwise
// (also for blank ids); a query failure unchanged.
base::Error requireRunningMetadataJobTx(const base::Context& ctx, base::sqlite::Executor& db,
                                        std::string_view jobId, std::string_view fileId);

// The meta key and value that mark a metadata backfill stage as queued:
// "metadata_backfill_stage:<mode>:<version>" and the extensions cleaned,
// without one leading ".", lower-cased, sorted and joined with ",".
std::pair<std::string, std::string> metadataBackfillStageMarker(
    std::string_view modeId, const std::vector<std::string>& extensions, int64_t pipelineVersion);

// True when a path or URI passes through a system or recycle folder that
// the music backfills leave alone ("@eadir", "#recycle", ...).
bool musicBackfillPathIgnored(std::string_view pathOrUri);

}  // namespace orvane::graph

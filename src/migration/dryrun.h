// The dry run of a migration: which catalogue file and entity each item of
// a sealed manifest stands for and why, what stays unmatched, which
// collections could be written, and the staging rows that apply later
// writes from or refuses.
//
// Only exact evidence counts: a file at a mapped path corroborated by size,
// duration or content hash ("exact_file"); an outside identifier
// ("exact_external_id"); an exact structural match of names and numbers, or
// the consensus of a container's children ("exact_structure"). Anything
// less is reported, never guessed.
//
// Catalogue reads go through the store's migration staging facet in
// batches of keys on the read pool, after the migration graph revision was
// noted; the staging rows are written in one exclusive write transaction
// that checks the revision again. Nothing else in the catalogue changes.
//
// Thread safety: DryRun runs on the caller's thread and may run beside
// scans and other readers; the store must outlive the call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "migration/manifest.h"
#include "migration/path_map.h"

namespace orvane::graph {
class Store;
struct MigrationFileCandidate;
}  // namespace orvane::graph

namespace orvane::migration {

// "migration: graph changed during dry run; retry".
extern const base::Error kErrGraphChangedDuringDryRun;
// Identity of "migration: snapshot already applied as run <id>".
extern const base::Error kErrSnapshotAlreadyApplied;

// One corroborated part of a file match.
struct PartTarget {
  int64_t ordinal = 0;  // position in the item's parts, from 0
  std::string fileId{};
  std::string entityId{};
  std::string targetHash{};  // the file target hash

  friend bool operator==(const PartTarget&, const PartTarget&) = default;
};

// The decision for one manifest item. JSON: sourceKey, itemType, title,
// status, rule, orvaneFileId and orvaneEntityId (left out when empty),
// evidenceCode, changes (left out when empty). The target hash and the
// part targets are not serialised.
struct Match {
  std::string sourceKey{};
  std::string itemType{};
  std::string title{};
  std::string status{};  // "automatic", "ambiguous", "unmatched"
  std::string rule{};    // "exact_file", "exact_external_id", "exact_structure", or the status
  std::string orvaneFileId{};
  std::string orvaneEntityId{};
  std::string evidenceCode{};
  std::vector<std::string> changes{};
  std::string targetHash{};
  std::vector<PartTarget> partTargets{};

  friend bool operator==(const Match&, const Match&) = default;
};
void WriteJSON(base::JsonWriter& w, const Match& m);

// One manifest collection. JSON: sourceKey, name, status ("ready" or
// "blocked"), unresolved.
struct CollectionPreview {
  std::string sourceKey{};
  std::string name{};
  std::string status{};
  int64_t unresolved = 0;

  friend bool operator==(const CollectionPreview&, const CollectionPreview&) = default;
};
void WriteJSON(base::JsonWriter& w, const CollectionPreview& c);

// JSON: runId, sourceType, instanceId, snapshotHash, graphRevision, counts,
// matches (null when the manifest has no items), collections (left out
// when empty).
struct Report {
  std::string runId{};
  std::string sourceType{};
  std::string instanceId{};
  std::string snapshotHash{};
  int64_t graphRevision = 0;  // read before matching
  std::map<std::string, int64_t> counts{};
  std::vector<Match> matches{};  // in manifest order
  std::vector<CollectionPreview> collections{};
};
void WriteJSON(base::JsonWriter& w, const Report& r);

// What one dry run spent, for benchmarks and diagnostics.
struct DryRunStats {
  double readSeconds = 0;   // the candidate reads and matching, before staging
  double stageSeconds = 0;  // the exclusive write transaction, commit included
  int64_t stagedRows = 0;   // rows inserted or updated by the staging
};

struct DryRunOptions {
  Clock clock{};  // the times written into the staging rows
  // When set, filled for a dry run that reaches its staging; borrowed for
  // the call.
  DryRunStats* stats = nullptr;
};

// Runs the dry run of manifest against the catalogue with the path maps:
// validates the manifest (its errors end it), notes the revision, matches
// every item, stages the result and returns the report. A repeated dry run
// of the same manifest and profile keeps the run's creation time and
// replaces its staged rows. Errors: Validate's; catalogue read and write
// errors; kErrGraphChangedDuringDryRun when the revision moved before the
// staging transaction; kErrSnapshotAlreadyApplied when the run was
// applied. Nothing is written on any error.
base::Result<Report> DryRun(const base::Context& ctx, graph::Store& store,
                            const std::vector<PathMap>& pathMaps, const Manifest& manifest,
                            const DryRunOptions& opts = {});

// --- pieces that apply computes afresh ---

// The score of a rule: "exact_file" 1.0, "exact_external_id" 0.98,
// "exact_structure" 0.95, anything else 0.
double RuleScore(std::string_view rule);

// The catalogue entity type of a manifest item type ("" for none).
std::string_view EntityTypeFor(std::string_view itemType);

// The attribute text both target hashes take: the attributes without the
// members playCount, trackCount and durationSec (figures that listening and
// counting rewrite), in canonical form; text that is not a JSON object is
// taken unchanged.
std::string TargetAttributes(std::string_view attrs);

// A duration as the file target hash prints it: the shortest decimal that
// reads back to the same value, with a signed two-digit exponent below
// 1e-4 and from 1e6; "0" for none.
std::string FormatTargetDuration(double seconds);

// TargetHash of the file identifier, path, size, duration, content hash,
// entity identifier, type, canonical name and TargetAttributes.
std::string FileTargetHash(const graph::MigrationFileCandidate& file);

// TargetHash of the entity identifier, type, canonical name and
// TargetAttributes.
std::string EntityTargetHash(std::string_view id, std::string_view type,
                             std::string_view canonicalName, std::string_view attrs);

}  // namespace orvane::migration

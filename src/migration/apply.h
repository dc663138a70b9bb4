// Apply: turns one previewed run into catalogue data from the very
// manifest that was previewed. In one exclusive write transaction it proves
// that the catalogue still is what the preview saw (the migration graph
// revision and every automatic match's target hash), records where the
// facts came from, writes identity claims and observations about each
// matched entity, brings the source user's play state into the run's
// target profile without overriding newer local state, writes the source's
// collections and playlists as manual collections, and removes what
// earlier runs of the same source instance wrote that this run no longer
// holds. Files, entities and relationships are never changed.
//
// Every row apply writes is owned by the run's source name
// ("migration:<type>:<instance>"); deletions only touch rows of that owner
// and progress rows still as apply wrote them.
//
// Thread safety: Apply runs on the caller's thread beside scans and
// readers; the store must outlive the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "migration/manifest.h"

namespace orvane::graph {
class Store;
}

namespace orvane::migration {

// The outcome of one apply. JSON: runId, alreadyApplied, facts, userState,
// collections, conflicts.
struct ApplyResult {
  std::string runId{};
  bool alreadyApplied = false;
  int64_t facts = 0;        // identity claims recorded
  int64_t userState = 0;    // items whose user state was processed
  int64_t collections = 0;  // collections written
  int64_t conflicts = 0;    // user states held back and collections not written

  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};
void WriteJSON(base::JsonWriter& w, const ApplyResult& r);

// "migration:" + source type + ":" + instance: the source of every claim
// and observation apply writes and the creator of every collection.
std::string SourceName(std::string_view sourceType, std::string_view instanceId);

// What one apply spent, for benchmarks and diagnostics.
struct ApplyStats {
  double lockSeconds = 0;   // the exclusive write transaction, commit included
  int64_t rowsWritten = 0;  // catalogue rows inserted, updated or deleted
};

struct ApplyOptions {
  Clock clock{};  // the one time of the apply; empty: the real UTC clock
  // When set, filled for an apply that reached its transaction; borrowed
  // for the call.
  ApplyStats* stats = nullptr;
};

// Applies the run runId (empty: the manifest's own RunID) of manifest.
// Errors, with nothing written: Validate's; "migration: run does not belong
// to manifest"; the store's not-found error for a run never previewed;
// "migration: run state \"s\" is not applicable"; "migration: persisted
// preview does not match manifest"; "migration: graph changed after
// preview; run dry-run again"; "migration: target profile does not exist";
// the target checks' messages ("migration: staged item mismatch", "...
// matched target disappeared", ...); catalogue errors; "migration:
// post-apply verification failed". An applied run answers alreadyApplied
// with zero counts and writes nothing.
base::Result<ApplyResult> Apply(const base::Context& ctx, graph::Store& store,
                                std::string_view runId, const Manifest& manifest,
                                const ApplyOptions& opts = {});

}  // namespace orvane::migration

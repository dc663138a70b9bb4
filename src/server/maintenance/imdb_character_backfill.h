// The one-time backfill of the character names of acting credits from the
// offline IMDb index: films, series and episodes identified with IMDb whose
// stored cast lacks the part an actor played get it from the index's
// principal credits, matched by name. The setting
// kIMDbCharacterBackfillKey records a finished run.
//
// The candidates are read a page at a time from the catalogue's read pool,
// ordered by entity; the lookups of a page run before any write and outside
// the writer lock; the page's changes are then written as the entity
// presentation update that applies only while the entity keeps its type and
// canonical name, many to one writer-lock take, each take ending once it
// held the lock for the hold budget, and the lock given up to waiting
// interactive writers between takes.
//
// Thread safety: runs on its caller's thread, alone (the start-up
// maintenance); it keeps no state between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/startup_maintenance.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::maintenance {

// The setting that records the backfill, and the value of a finished run.
inline constexpr std::string_view kIMDbCharacterBackfillKey =
    "imdb_principal_character_backfill_version";
inline constexpr std::string_view kIMDbCharacterBackfillVersion = "1";
// The index credits asked for one title.
inline constexpr int64_t kIMDbCharacterCreditLimit = 24;

struct IMDbCharacterBackfillOptions {
  int64_t pageSize = 200;  // candidates read at a time
  // How long one take may go on adding updates; its first update is always
  // applied.
  std::chrono::nanoseconds holdBudget = std::chrono::milliseconds(40);
};

// The counts of one run with the error that ended it, if any; on an error
// the counts cover the updates written before it, which stay.
struct [[nodiscard]] IMDbCharacterBackfillRun {
  IMDbCharacterBackfill counts{};
  base::Error err{};
};

// Runs the backfill unless the setting already holds
// kIMDbCharacterBackfillVersion. Without a dataset (imdb null) or while it
// is not Ready it reads and writes nothing. identified counts the
// candidates read, updated the entities written, stamped the characters
// filled. Credits that are not a list of credits end the run with "decode
// credits for <entity id>: <cause>", a failed write with "update IMDb
// characters for <entity id>: <cause>"; the setting then stays unset. A
// context that ends stops the run before its next page or take.
IMDbCharacterBackfillRun backfillIMDbPrincipalCharacters(
    const base::Context& ctx, graph::Store& store, IMDbLookup* imdb,
    const IMDbCharacterBackfillOptions& opts = {});

// True for an acting role: trimmed and lower-cased "cast", "self", "actor"
// or "actress".
bool actorCreditRole(std::string_view role);

}  // namespace orvane::server::maintenance

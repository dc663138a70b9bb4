// How the music repairs run: each plans on one read snapshot (every
// dataset call made there, never under the writer lock) and writes in
// bounded tasks of the import's metadata write batcher, each task reading
// again the rows it changes. A repair whose plan found nothing stores the
// revisions it planned at and the dataset's version under its own key; while
// all of them are unchanged the next call returns at once, without a
// writer-lock take.
//
// Thread safety: safe from any thread; the caller must not hold the store's
// writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/scan/entity_chunk_writes.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

class Store;
class MetadataWriteBatcher;

// What the reference dataset says of an artist name and a MusicBrainz
// artist identifier: known when it holds the identifier, matches when the
// name is that artist's name or one of its aliases.
struct MusicArtistIdentityVerdict {
  bool matches = false;
  std::string canonicalName;
  bool known = false;
};
using MusicArtistIdentityVerifier = std::function<MusicArtistIdentityVerdict(
    const base::Context& ctx, std::string_view name, std::string_view mbid)>;

// What the repairs read beyond the catalogue. Without a ready dataset the
// two checks are empty and the version is "".
struct MusicRepairDataset {
  MusicArtistIdentityVerifier verifier{};
  musicmeta::ArtistCheck knownArtist{};
  std::string version{};
};

// Where a repair runs: the store, the batcher its tasks go to (null: each
// task is one exclusive write transaction of the store), the dataset, and
// a hook run before every task (tests use it to write between tasks).
struct MusicRepairEnv {
  Store& store;
  MetadataWriteBatcher* writes = nullptr;
  MusicRepairDataset dataset{};
  std::function<void()> beforeTask{};
};

// The revisions a repair's skip marker records: the music graph revision
// and the external identifier revision.
struct MusicRepairRevisions {
  int64_t graph = 0;
  int64_t externalIds = 0;
  bool operator==(const MusicRepairRevisions&) const = default;
};

// Both revisions read through db.
base::Result<MusicRepairRevisions> musicRepairRevisionsTx(const base::Context& ctx,
                                                          base::sqlite::Executor& db);

// The meta key of a repair's skip marker ("music_repair_clean:" and the
// repair's name).
std::string musicRepairCleanKey(std::string_view repair);

// Whether the repair's skip marker holds exactly these revisions and this
// dataset version.
base::Result<bool> musicRepairCleanTx(const base::Context& ctx, base::sqlite::Executor& db,
                                      std::string_view repair, const MusicRepairRevisions& at,
                                      std::string_view datasetVersion);

// In the caller's write transaction: stores the skip marker for these
// revisions and version, but only while the revisions read now are still
// these (another writer moved the catalogue meanwhile: nothing is stored).
base::Error storeMusicRepairCleanTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                    std::string_view repair, const MusicRepairRevisions& at,
                                    std::string_view datasetVersion);

// The planning half of a repair: reads the revisions and the skip marker on
// one long read snapshot and, unless the marker holds, runs plan on the
// same snapshot. A repair named "" keeps no skip marker and always plans.
struct MusicRepairPlanned {
  bool clean = false;  // the marker held: plan did not run
  MusicRepairRevisions at{};
};
base::Result<MusicRepairPlanned> planMusicRepair(
    const base::Context& ctx, const MusicRepairEnv& env, std::string_view repair,
    const std::function<base::Error(const base::Context&, base::sqlite::Executor& snapshot)>& plan);

// Stores the skip marker in a task of its own (one writer-lock take).
base::Error markMusicRepairClean(const base::Context& ctx, const MusicRepairEnv& env,
                                 std::string_view repair, const MusicRepairRevisions& at);

// One write task of a repair: env.beforeTask, then fn in a task of
// env.writes (runWriteTask). fn may run more than once and must start afresh
// each time; it re-reads the rows it changes.
base::Error runMusicRepairTask(const base::Context& ctx, const MusicRepairEnv& env,
                               const std::vector<std::string>& marks, const WriteTaskTx& fn);

// Runs fn over [0, count) in slices of at most per items, one task each, in
// order; the context is tested before each. fn gets the slice's bounds and
// appends to marks the entities it merged, deleted or renamed (the batch
// refreshes their browse rows and the writer forgets them; marks is read
// after fn returns and emptied before each run of it). The first failing slice ends the run with
// its error; slices committed before it stay.
using MusicRepairSliceTx =
    std::function<base::Error(const base::Context&, base::sqlite::Tx&, std::size_t begin,
                              std::size_t end, std::vector<std::string>& marks)>;
base::Error runMusicRepairSlices(const base::Context& ctx, const MusicRepairEnv& env,
                                 std::size_t count, std::size_t per, const MusicRepairSliceTx& fn);

}  // namespace orvane::graph

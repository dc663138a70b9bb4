// The music reconciliation's writes, as tasks of the metadata write batcher.
#include "graph/music/reconcile_apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/music/apply_projection.h"
#include "graph/music/derived_state.h"
#include "graph/music/folder_sources.h"
#include "graph/music/music_counts.h"
#include "graph/music/reconcile_album_unions.h"
#include "graph/music/reconcile_components.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_sets.h"
#include "graph/music/track_splits.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

const base::Error kErrMusicReconcileDeferred =
    base::Error::Sentinel("music reconciliation deferred: catalogue busy");

namespace {
namespace ra_detail {

namespace sql = base::sqlite;
using base::Error;

// Everything one prepare read and computed on its snapshot. Later members
// stay empty once an earlier step found work: folder repairs come first,
// then track splits, then the projection.
struct Prepared {
  // The music graph revision of the snapshot.
  int64_t revision = 0;
  std::vector<MusicAlbumSourceRepairCandidate> folderRepairs;
  MusicReconcileRows rows;
  std::vector<OvermergedTrackPlan> splits;
  MusicReconciliationProjection projection;
  std::vector<MusicAlbumStrength> strengths;
  // Entities of canonical album map rows that are no active album.
  std::vector<std::string> staleCanonical;
  // The components of the projection, the tasks they pack into that would
  // write something (index ranges), and the albums the album-artist
  // rebuild would visit in the tasks left out as settled.
  std::vector<MusicReconcileComponent> components;
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
  int64_t settledAlbums = 0;
  // The (member, canonical) rows of the tasks whose only write is their
  // canonical album map: written apart, many tasks' rows at a time.
  std::vector<std::pair<std::string, std::string>> canonicalOnly;
  // The albums whose track count is all that differs in an otherwise
  // settled task: recounted apart, many tasks' albums at a time.
  std::vector<std::string> recountOnly;
  // The artist stamps the tasks' checks found missing, written apart before
  // the tasks.
  MusicArtistStamps stamps;
};

constexpr std::string_view kCanonicalAlbumMapSQL =
    "SELECT entity_id FROM entity_canonical_map WHERE kind='music.album' ORDER BY entity_id";

// The canonical albums the members map onto before their rows are written.
constexpr std::string_view kFormerCanonicalsSQL =
    "SELECT DISTINCT canonical_entity_id FROM entity_canonical_map WHERE kind='music.album' AND "
    "entity_id IN (SELECT value FROM json_each(?1))";

// The albums the tracks hang on before a task rewrites their edges, so
// that an album a track leaves is recounted too.
constexpr std::string_view kTrackAlbumsSQL =
    "SELECT r.from_entity_id FROM relationships r "
    "WHERE r.rel_type='music.has_track' AND r.to_entity_id IN (SELECT value FROM json_each(?1))";

// The artists the tracks are credited to before a task rewrites their
// edges, so that an artist a track leaves is refreshed in the browse index.
constexpr std::string_view kTrackArtistsSQL =
    "SELECT r.to_entity_id FROM relationships r "
    "WHERE r.from_entity_id IN (SELECT value FROM json_each(?1)) "
    "AND r.rel_type IN ('music.by','music.credit')";

// Which repairs a prepare still plans: a repair cycle that changed nothing
// (every candidate changed meanwhile, or is refused on its re-read) is not
// planned again in the same run.
struct PrepareSteps {
  bool folder = true;
  bool splits = true;
};

Error planTasks(const base::Context& ctx, sql::Executor& snap, const MusicApplyOptions& options,
                Prepared& p);

base::Result<Prepared> prepare(const base::Context& ctx, Store& store,
                               const MusicApplyOptions& options, PrepareSteps steps) {
  Prepared p;
  Error err = readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
    auto revision = musicGraphRevisionTx(c, snap);
    if (!revision) return revision.error();
    p.revision = *revision;
    if (steps.folder) {
      auto folder = planFolderMusicAlbumSourceRepairsTx(c, snap);
      if (!folder) return folder.error();
      p.folderRepairs = std::move(*folder);
      if (!p.folderRepairs.empty()) return Error();
    }
    auto rows = loadMusicReconcileTracksTx(c, snap);
    if (!rows) return rows.error();
    p.rows = std::move(*rows);
    if (steps.splits) {
      auto source = resolveMusicSourceTrackProjectionTx(c, snap, p.rows.rows, options.resolve);
      if (!source) return source.error();
      auto splits = planOvermergedTrackSplitsTx(c, snap, p.rows.rows, *source);
      if (!splits) return splits.error();
      p.splits = std::move(*splits);
    }
    if (!p.splits.empty()) return Error();
    auto projection = resolveMusicReconciliationProjectionTx(c, snap, p.rows.rows, options.resolve);
    if (!projection) return projection.error();
    p.projection = std::move(*projection);
    auto strengths = musicAlbumRanksTx(c, snap, p.rows.rows);
    if (!strengths) return strengths.error();
    p.strengths = std::move(*strengths);
    auto mapped = queryEntityIDs(c, snap, kCanonicalAlbumMapSQL);
    if (!mapped) return mapped.error();
    for (std::string& id : *mapped) {
      if (!std::binary_search(p.projection.activeAlbums.begin(), p.projection.activeAlbums.end(),
                              id)) {
        p.staleCanonical.push_back(std::move(id));
      }
    }
    return planTasks(c, snap, options, p);
  });
  if (err) return err;
  return p;
}

// The music graph revision a run's next task expects: the prepare's, then
// what the run's previous task left. moved tells that a task found another
// revision and wrote nothing: the run prepares again.
struct Gate {
  int64_t revision = 0;
  bool moved = false;
};

// Runs one task and counts it: fn only when the revision is the gate's,
// after which the gate takes the revision fn left. The options' hook runs
// first.
Error task(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
           const std::vector<std::string>& marks, MusicApplyRun& run, Gate& gate,
           const MusicApplyOptions& options, const WriteTaskTx& fn) {
  if (options.beforeTask) options.beforeTask();
  if (ctx.Done()) return ctx.Err();
  ++run.tasks;
  bool moved = false;
  int64_t after = gate.revision;
  Error err = runWriteTask(ctx, store, writes, marks, [&](const base::Context& c, sql::Tx& tx) {
    moved = false;
    auto now = musicGraphRevisionTx(c, tx);
    if (!now) return now.error();
    if (*now != gate.revision) {
      moved = true;
      return Error();
    }
    if (Error e = fn(c, tx)) return e;
    auto left = musicGraphRevisionTx(c, tx);
    if (!left) return left.error();
    after = *left;
    return Error();
  });
  if (err) return err;
  if (moved) {
    gate.moved = true;
  } else {
    gate.revision = after;
  }
  return Error();
}

// Moves the planned files to the albums their folders name, 500 files to a
// task. Answers the files moved.
Error applyFolderRepairs(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                         const std::vector<MusicAlbumSourceRepairCandidate>& candidates,
                         const MusicApplyOptions& options, MusicApplyRun& run, Gate& gate,
                         FolderAlbumSourceRepairCounts& total) {
  for (std::size_t start = 0; start < candidates.size(); start += kEntityWriteChunk) {
    const std::size_t end = std::min(candidates.size(), start + kEntityWriteChunk);
    const std::vector<MusicAlbumSourceRepairCandidate> chunk(candidates.begin() + start,
                                                             candidates.begin() + end);
    std::vector<std::string> marks;
    for (const auto& c : chunk) {
      marks.push_back(c.expectedId);
      marks.push_back(c.currentId);
    }
    sortUnique(marks);
    FolderAlbumSourceRepairCounts counts;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       counts = {};
                       return applyFolderMusicAlbumSourceRepairsTx(c, tx, chunk, counts);
                     });
    if (err || gate.moved) return err;
    total.filesReassigned += counts.filesReassigned;
    total.albumsRepaired += counts.albumsRepaired;
  }
  return Error();
}

// Takes the planned tracks apart, splitsPerTask tracks to a task, each on
// the rows it has when its task runs.
Error applySplits(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                  const std::vector<OvermergedTrackPlan>& plans, const MusicApplyOptions& options,
                  MusicApplyRun& run, Gate& gate) {
  const std::size_t perTask = std::max<std::size_t>(options.splitsPerTask, 1);
  for (std::size_t start = 0; start < plans.size(); start += perTask) {
    const std::size_t end = std::min(plans.size(), start + perTask);
    MusicReconcileScope scope;
    for (std::size_t i = start; i < end; ++i) scope.trackIds.push_back(plans[i].trackId);
    std::vector<std::string> marks;
    int64_t moved = 0;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       marks = scope.trackIds;
                       moved = 0;
                       auto current = loadMusicReconcileTracksScopedTx(c, tx, scope);
                       if (!current) return current.error();
                       std::map<std::string_view, std::vector<MusicReconcileTrack>> byTrack;
                       for (const MusicReconcileTrack& row : current->rows)
                         byTrack[row.trackId].push_back(row);
                       for (std::size_t i = start; i < end; ++i) {
                         auto it = byTrack.find(plans[i].trackId);
                         if (it == byTrack.end()) continue;
                         auto splits = applyOvermergedTrackSplitTx(c, tx, plans[i], it->second);
                         if (!splits) return splits.error();
                         for (const OvermergedTrackSplit& s : *splits)
                           marks.push_back(s.newTrackId);
                         moved += static_cast<int64_t>(splits->size());
                       }
                       sortUnique(marks);
                       return Error();
                     });
    if (err || gate.moved) return err;
    run.splitFiles += moved;
  }
  return Error();
}

// What a task of components wrote, counted again on every run of it.
struct ComponentTaskResult {
  int64_t tracksMerged = 0;
  int64_t albumArtistsRebuilt = 0;
};

// What one task of components works on, gathered from its components.
struct TaskInputs {
  std::vector<std::string> fileIds, trackIds, albums, canonicals, mapped, compilations;
  std::vector<std::vector<std::string>> trackGroups;
  // (member, canonical) of every album group.
  std::vector<std::pair<std::string, std::string>> canonicalRows;
};

TaskInputs gather(std::span<const MusicReconcileComponent> components) {
  TaskInputs in;
  for (const MusicReconcileComponent& comp : components) {
    in.fileIds.insert(in.fileIds.end(), comp.fileIds.begin(), comp.fileIds.end());
    in.trackIds.insert(in.trackIds.end(), comp.trackIds.begin(), comp.trackIds.end());
    in.compilations.insert(in.compilations.end(), comp.compilations.begin(),
                           comp.compilations.end());
    in.trackGroups.insert(in.trackGroups.end(), comp.trackGroups.begin(), comp.trackGroups.end());
    for (const MusicReconcileAlbumGroup& group : comp.albumGroups) {
      in.canonicals.push_back(group.canonical);
      for (const std::string& member : group.members) {
        in.albums.push_back(member);
        in.canonicalRows.emplace_back(member, group.canonical);
        if (member != group.canonical) in.mapped.push_back(member);
      }
    }
  }
  sortUnique(in.fileIds);
  sortUnique(in.trackIds);
  sortUnique(in.canonicals);
  sortUnique(in.mapped);
  sortUnique(in.compilations);
  return in;
}

MusicAlbumArtistInputs albumArtistInputs(const TaskInputs& in, const MusicApplyOptions& options) {
  return {.albums = in.canonicals,
          .mapped = in.mapped,
          .compilations = in.compilations,
          .knownArtist = options.knownArtist};
}

// What the task of in would write, judged on the snapshot the rows came
// from (rowsOfFile and rowsOfTrack index them).
enum class TaskWrites {
  kNothing,        // settled by an earlier run: not submitted
  kCanonicalOnly,  // only its canonical album map rows
  kAll,            // track groups to merge, a file's album source, a
                   // track's album or artist edges, an album's main
                   // artists or its track count
};

base::Result<TaskWrites> taskWrites(
    const base::Context& ctx, sql::Executor& snap, const TaskInputs& in,
    const std::vector<MusicReconcileTrack>& all,
    const std::unordered_map<std::string_view, std::vector<std::size_t>>& rowsOfFile,
    const std::unordered_map<std::string_view, std::vector<std::size_t>>& rowsOfTrack,
    const MusicApplyOptions& options, MusicArtistStamps& stamps, int64_t& visitedAlbums,
    std::vector<std::string>& recount) {
  if (!in.trackGroups.empty()) return TaskWrites::kAll;
  const auto rowsOf = [&all](const std::vector<std::string>& ids, const auto& index) {
    std::vector<std::size_t> at;
    for (const std::string& id : ids) {
      if (auto it = index.find(id); it != index.end()) {
        at.insert(at.end(), it->second.begin(), it->second.end());
      }
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<MusicReconcileTrack> rows;
    rows.reserve(at.size());
    for (std::size_t i : at) rows.push_back(all[i]);
    return rows;
  };
  const auto all_ = [](const base::Result<bool>& differs) -> base::Result<TaskWrites> {
    if (!differs) return differs.error();
    return *differs ? TaskWrites::kAll : TaskWrites::kNothing;
  };
  const std::vector<MusicReconcileTrack> rows = rowsOf(in.trackIds, rowsOfTrack);
  // The main artists first: the artist stamps this task writes are read as
  // written by the tasks planned after it.
  MusicReconcileReport visited;
  auto main =
      musicAlbumArtistsDifferTx(ctx, snap, rows, albumArtistInputs(in, options), &visited, &stamps);
  if (!main || *main) return all_(main);
  auto sources = musicFileAlbumSourcesDifferTx(ctx, snap, rowsOf(in.fileIds, rowsOfFile));
  if (!sources || *sources) return all_(sources);
  auto edges = musicTrackAlbumEdgesDifferTx(ctx, snap, rows);
  if (!edges || *edges) return all_(edges);
  auto artists = musicTrackArtistsDifferTx(ctx, snap, rows);
  if (!artists || *artists) return all_(artists);
  std::vector<std::string> albums = in.albums;
  auto before = queryEntityIDs(ctx, snap, kTrackAlbumsSQL, {jsonTextList(in.trackIds)});
  if (!before) return before.error();
  albums.insert(albums.end(), before->begin(), before->end());
  sortUnique(albums);
  auto counts = albumTrackCountsDifferTx(ctx, snap, albums);
  if (!counts) return counts.error();
  // Stale counts alone (the import's recount may run before its last
  // metadata jobs) need no rewrite of the edges: the albums are recounted
  // apart.
  if (*counts) recount = std::move(albums);
  visitedAlbums = visited.AlbumArtistsRebuilt;
  auto mapped = musicAlbumCanonicalMapDiffersTx(ctx, snap, in.canonicalRows);
  if (!mapped) return mapped.error();
  return *mapped ? TaskWrites::kCanonicalOnly : TaskWrites::kNothing;
}

// The components of the prepared projection and the tasks of them that
// would write, judged on the prepare's snapshot.
Error planTasks(const base::Context& ctx, sql::Executor& snap, const MusicApplyOptions& options,
                Prepared& p) {
  const auto& rows = p.rows.rows;
  p.components =
      planMusicReconcileComponents(rows, p.projection.canonicalAlbumUF, p.projection.trackUF,
                                   p.projection.compilationAlbums, p.strengths);
  std::unordered_map<std::string_view, std::vector<std::size_t>> rowsOfFile, rowsOfTrack;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rowsOfFile[rows[i].fileId].push_back(i);
    rowsOfTrack[rows[i].trackId].push_back(i);
  }
  for (const auto& range : packMusicReconcileTasks(p.components, options.taskRows)) {
    const std::span<const MusicReconcileComponent> slice(p.components.data() + range.first,
                                                         range.second - range.first);
    TaskInputs in = gather(slice);
    int64_t visited = 0;
    std::vector<std::string> recount;
    auto writes = taskWrites(ctx, snap, in, rows, rowsOfFile, rowsOfTrack, options, p.stamps,
                             visited, recount);
    if (!writes) return writes.error();
    if (*writes != TaskWrites::kAll) {
      p.recountOnly.insert(p.recountOnly.end(), recount.begin(), recount.end());
    }
    switch (*writes) {
      case TaskWrites::kAll:
        p.tasks.push_back(range);
        break;
      case TaskWrites::kCanonicalOnly:
        p.settledAlbums += visited;
        for (auto& row : in.canonicalRows) p.canonicalOnly.push_back(std::move(row));
        break;
      case TaskWrites::kNothing:
        p.settledAlbums += visited;
        break;
    }
  }
  return Error();
}

class ProjectionApply {
 public:
  ProjectionApply(const Prepared& p, const MusicApplyOptions& options) : options_(options) {
    for (const MusicReconcileTrack& row : p.rows.rows) {
      if (row.trackId.empty()) continue;
      const std::string id(row.trackId);
      auto [s, newS] = strength_.try_emplace(id, row.strength);
      if (!newS) s->second = std::max(s->second, row.strength);
      const std::string rank = stableMusicReconcileRank(row);
      auto [r, newR] = rank_.try_emplace(id, rank);
      if (!newR && rank < r->second) r->second = rank;
    }
  }

  // The task of components [begin, end).
  Error run(const base::Context& ctx, sql::Tx& tx,
            std::span<const MusicReconcileComponent> components, std::vector<std::string>& marks,
            ComponentTaskResult& out) const {
    out = {};
    marks.clear();
    TaskInputs in = gather(components);

    // The files' album sources, from every row the files have now: a file
    // retagged since the plan keeps the album its new tags name.
    {
      auto fileRows =
          loadMusicReconcileTracksScopedTx(ctx, tx, {.trackIds = {}, .fileIds = in.fileIds});
      if (!fileRows) return fileRows.error();
      if (Error err = persistMusicFileAlbumSourcesTx(ctx, tx, fileRows->rows)) return err;
    }

    for (const auto& [member, canonical] : in.canonicalRows) {
      auto wrote = upsertMusicAlbumCanonicalMapTx(ctx, tx, member, canonical);
      if (!wrote) return wrote.error();
    }

    // The albums the tracks hang on now: a track that leaves one changes
    // its count too.
    const std::string trackList = jsonTextList(in.trackIds);
    auto before = queryEntityIDs(ctx, tx, kTrackAlbumsSQL, {trackList});
    if (!before) return before.error();
    std::vector<std::string> albums = std::move(in.albums);
    albums.insert(albums.end(), before->begin(), before->end());
    auto credited = queryEntityIDs(ctx, tx, kTrackArtistsSQL, {trackList});
    if (!credited) return credited.error();

    MusicReconcileReport report;
    auto merged = mergeMusicTrackGroupsTx(ctx, tx, in.trackGroups, strength_, rank_, report, {});
    if (!merged) return merged.error();

    MusicReconcileScope scope{.trackIds = in.trackIds, .fileIds = {}};
    auto current = loadMusicReconcileTracksScopedTx(ctx, tx, scope);
    if (!current) return current.error();
    const std::vector<MusicReconcileTrack>& rows = current->rows;
    auto albumEdges = rebuildMusicTrackAlbumEdgesTx(ctx, tx, rows);
    if (!albumEdges) return albumEdges.error();
    auto artists = rebuildMusicTrackArtistsTx(ctx, tx, rows);
    if (!artists) return artists.error();
    auto albumArtists =
        rebuildMusicAlbumArtistsTx(ctx, tx, rows, albumArtistInputs(in, options_), report, {});
    if (!albumArtists) return albumArtists.error();

    for (const MusicReconcileTrack& row : rows) {
      if (!row.albumId.empty()) albums.emplace_back(row.albumId);
    }
    sortUnique(albums);
    auto counted = recomputeAlbumTrackCountsTx(ctx, tx, albums);
    if (!counted) return counted.error();

    out.tracksMerged = report.TracksMerged;
    out.albumArtistsRebuilt = report.AlbumArtistsRebuilt;
    marks = std::move(in.trackIds);
    marks.insert(marks.end(), albums.begin(), albums.end());
    marks.insert(marks.end(), artists->begin(), artists->end());
    marks.insert(marks.end(), credited->begin(), credited->end());
    marks.insert(marks.end(), albumArtists->begin(), albumArtists->end());
    sortUnique(marks);
    return Error();
  }

 private:
  const MusicApplyOptions& options_;
  std::map<std::string, int64_t> strength_;
  std::map<std::string, std::string> rank_;
};

// The canonical album map rows of tasks that write nothing else; marks
// gets each changed row's member and its former and new canonical albums.
Error writeCanonicalRows(const base::Context& ctx, sql::Tx& tx,
                         std::span<const std::pair<std::string, std::string>> rows,
                         std::vector<std::string>& marks) {
  marks.clear();
  std::vector<std::string> members;
  members.reserve(rows.size());
  for (const auto& row : rows) members.push_back(row.first);
  auto former = queryEntityIDs(ctx, tx, kFormerCanonicalsSQL, {jsonTextList(members)});
  if (!former) return former.error();
  bool changed = false;
  for (const auto& [member, canonical] : rows) {
    auto wrote = upsertMusicAlbumCanonicalMapTx(ctx, tx, member, canonical);
    if (!wrote) return wrote.error();
    if (!*wrote) continue;
    changed = true;
    marks.push_back(member);
    marks.push_back(canonical);
  }
  if (changed) marks.insert(marks.end(), former->begin(), former->end());
  sortUnique(marks);
  return Error();
}

Error applyProjection(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                      Prepared& p, const MusicApplyOptions& options, MusicApplyRun& run,
                      Gate& gate) {
  const ProjectionApply apply(p, options);
  run.report.AlbumArtistsRebuilt += p.settledAlbums;
  std::vector<const MusicArtistStamps::Stamp*> stamps;
  for (const auto& [key, stamp] : p.stamps.byKey) stamps.push_back(&stamp);
  for (std::size_t start = 0; start < stamps.size(); start += kEntityWriteChunk) {
    const std::size_t end = std::min(stamps.size(), start + kEntityWriteChunk);
    std::vector<std::string> marks;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       marks.clear();
                       for (std::size_t i = start; i < end; ++i) {
                         auto id = ensureMusicMainArtistCreditTx(c, tx, {stamps[i]->credit});
                         if (!id) return id.error();
                         if (!id->empty()) marks.push_back(std::move(*id));
                       }
                       sortUnique(marks);
                       return Error();
                     });
    if (err || gate.moved) return err;
  }
  for (const auto& [begin, end] : p.tasks) {
    const std::span<const MusicReconcileComponent> slice(p.components.data() + begin, end - begin);
    std::vector<std::string> marks;
    ComponentTaskResult result;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       return apply.run(c, tx, slice, marks, result);
                     });
    if (err || gate.moved) return err;
    run.report.TracksMerged += result.tracksMerged;
    run.report.AlbumArtistsRebuilt += result.albumArtistsRebuilt;
  }
  for (std::size_t start = 0; start < p.canonicalOnly.size(); start += kEntityWriteChunk) {
    const std::size_t end = std::min(p.canonicalOnly.size(), start + kEntityWriteChunk);
    const std::span<const std::pair<std::string, std::string>> chunk(p.canonicalOnly.data() + start,
                                                                     end - start);
    std::vector<std::string> marks;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       return writeCanonicalRows(c, tx, chunk, marks);
                     });
    if (err || gate.moved) return err;
  }
  for (std::size_t start = 0; start < p.recountOnly.size(); start += kEntityWriteChunk) {
    const std::size_t end = std::min(p.recountOnly.size(), start + kEntityWriteChunk);
    const std::span<const std::string> chunk(p.recountOnly.data() + start, end - start);
    std::vector<std::string> marks;
    Error err = task(ctx, store, writes, marks, run, gate, options,
                     [&](const base::Context& c, sql::Tx& tx) {
                       marks.assign(chunk.begin(), chunk.end());
                       auto counted = recomputeAlbumTrackCountsTx(c, tx, chunk);
                       return counted ? Error() : counted.error();
                     });
    if (err || gate.moved) return err;
  }
  for (std::size_t start = 0; start < p.staleCanonical.size(); start += kEntityWriteChunk) {
    const std::size_t end = std::min(p.staleCanonical.size(), start + kEntityWriteChunk);
    const std::span<const std::string> chunk(p.staleCanonical.data() + start, end - start);
    Error err =
        task(ctx, store, writes, {}, run, gate, options, [&](const base::Context& c, sql::Tx& tx) {
          auto deleted = deleteMusicAlbumCanonicalMapRowsTx(c, tx, chunk);
          return deleted ? Error() : deleted.error();
        });
    if (err || gate.moved) return err;
  }
  return Error();
}

// The source version on a snapshot and its revision, for a failed run.
Error storeFailure(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                   const MusicApplyOptions& options, MusicApplyRun& run) {
  Gate gate;
  std::string source;
  Error err = readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
    auto revision = musicGraphRevisionTx(c, snap);
    if (!revision) return revision.error();
    gate.revision = *revision;
    auto version = musicDerivedSourceVersionTx(c, snap);
    if (!version) return version.error();
    source = std::move(*version);
    return Error();
  });
  if (err) return err;
  // A write since the snapshot leaves the failure unrecorded: the next idle
  // check tries again.
  return task(ctx, store, writes, {}, run, gate, options, [&](const base::Context& c, sql::Tx& tx) {
    return storeMusicDerivedRevisionTx(c, tx, gate.revision, source);
  });
}

// The markers of a finished run: computed on a snapshot at the gate's
// revision, written in one task at the same revision. A track projection
// still stale stores the failure and answers its error.
Error writeMarkers(const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
                   const MusicApplyOptions& options, MusicApplyRun& run, Gate& gate) {
  if (options.beforeTask) options.beforeTask();
  if (ctx.Done()) return ctx.Err();
  MusicDerivedVersions versions;
  bool stored = false;  // the markers hold already, at this revision
  Error err = readOnLongSnapshot(ctx, store, [&](const base::Context& c, sql::Executor& snap) {
    auto revision = musicGraphRevisionTx(c, snap);
    if (!revision) return revision.error();
    if (*revision != gate.revision) {
      gate.moved = true;
      return Error();
    }
    auto computed = computeMusicDerivedVersionsTx(c, snap, options.resolve);
    if (!computed) return computed.error();
    versions = std::move(*computed);
    auto markers = readMusicDerivedMarkersTx(c, snap);
    if (!markers) return markers.error();
    stored = markers->source == versions.source && markers->projection == versions.projection &&
             markers->revision == gate.revision && markers->failedSource.empty();
    return Error();
  });
  if (err || gate.moved) return err;
  if (stored && versions.drift.Current) {
    run.sourceVersion = versions.source;
    return Error();
  }
  if (!versions.drift.Current) {
    Error stale = musicTrackProjectionStaleError(versions.drift.MismatchedSourceUnits);
    return base::joinErrors(
        {stale,
         task(ctx, store, writes, {}, run, gate, options, [&](const base::Context& c, sql::Tx& tx) {
           return storeMusicDerivedRevisionTx(c, tx, gate.revision, versions.source);
         })});
  }
  err = task(ctx, store, writes, {}, run, gate, options, [&](const base::Context& c, sql::Tx& tx) {
    if (Error e = storeMusicDerivedVersionsTx(c, tx, versions)) return e;
    return storeMusicDerivedRevisionTx(c, tx, gate.revision, "");
  });
  if (err || gate.moved) return err;
  run.sourceVersion = versions.source;
  return Error();
}

}  // namespace ra_detail
}  // namespace

base::Result<MusicApplyPlan> planMusicLibraryReconciliation(const base::Context& ctx, Store& store,
                                                            const MusicApplyOptions& options) {
  MusicApplyPlan plan;
  if (!store.HasWriterPool()) return plan;
  auto prepared = ra_detail::prepare(ctx, store, options, {});
  if (!prepared) return prepared.error();
  plan.folderRepairs = static_cast<int64_t>(prepared->folderRepairs.size());
  plan.splits = static_cast<int64_t>(prepared->splits.size());
  if (plan.folderRepairs > 0 || plan.splits > 0) return plan;
  plan.components = static_cast<int64_t>(prepared->components.size());
  plan.tasks = static_cast<int64_t>(prepared->tasks.size());
  plan.canonicalOnlyRows = static_cast<int64_t>(prepared->canonicalOnly.size());
  plan.recountOnlyAlbums = static_cast<int64_t>(prepared->recountOnly.size());
  plan.artistStamps = static_cast<int64_t>(prepared->stamps.byKey.size());
  plan.staleCanonical = static_cast<int64_t>(prepared->staleCanonical.size());
  return plan;
}

MusicApplyRun applyMusicLibraryReconciliation(const base::Context& ctx, Store& store,
                                              MetadataWriteBatcher* writes,
                                              const MusicApplyOptions& options) {
  MusicApplyRun run;
  if (!store.HasWriterPool()) return run;
  FolderAlbumSourceRepairCounts folder;
  ra_detail::PrepareSteps steps;
  bool lastMoved = false;
  while (true) {
    if (run.prepares >= options.maxPrepares) {
      run.err = lastMoved ? kErrMusicReconcileDeferred
                          : base::errorf("music reconciliation still repairing after {} prepares",
                                         run.prepares);
      return run;
    }
    ++run.prepares;
    auto prepared = ra_detail::prepare(ctx, store, options, steps);
    if (!prepared) {
      run.err = prepared.error();
      if (base::Is(run.err, kErrMusicReconcileNotConverged)) {
        run.err =
            base::joinErrors({run.err, ra_detail::storeFailure(ctx, store, writes, options, run)});
      }
      return run;
    }
    ra_detail::Gate gate{.revision = prepared->revision};
    const auto movedAgain = [&] {
      lastMoved = gate.moved;
      if (gate.moved) ++run.moved;
      return gate.moved;
    };
    if (!prepared->folderRepairs.empty()) {
      FolderAlbumSourceRepairCounts counts;
      run.err = ra_detail::applyFolderRepairs(ctx, store, writes, prepared->folderRepairs, options,
                                              run, gate, counts);
      folder.filesReassigned += counts.filesReassigned;
      folder.albumsRepaired += counts.albumsRepaired;
      if (run.err) return run;
      if (!movedAgain() && counts.filesReassigned == 0) steps.folder = false;
      continue;
    }
    if (!prepared->splits.empty()) {
      const int64_t before = run.splitFiles;
      run.err = ra_detail::applySplits(ctx, store, writes, prepared->splits, options, run, gate);
      if (run.err) return run;
      if (!movedAgain() && run.splitFiles == before) steps.splits = false;
      continue;
    }
    if (!run.preview) run.preview = prepared->projection.report;
    // Tracks merged by a cycle cut short stay merged and counted.
    const int64_t merged = run.report.TracksMerged;
    run.report = prepared->projection.report;
    run.report.TracksMerged = merged;
    run.report.AlbumArtistsRebuilt = 0;
    run.report.AlbumSourceFilesReassigned = folder.filesReassigned;
    run.report.AlbumSourceAlbumsRepaired = folder.albumsRepaired;
    run.err = ra_detail::applyProjection(ctx, store, writes, *prepared, options, run, gate);
    if (run.err) return run;
    if (movedAgain()) continue;
    run.err = ra_detail::writeMarkers(ctx, store, writes, options, run, gate);
    if (run.err) return run;
    if (movedAgain()) continue;
    return run;
  }
}

}  // namespace orvane::graph

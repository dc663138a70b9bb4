// The prunes of trackless music album ghosts, orphan artists and orphan
// labels: one plan and one task shape, three selections.
#include "graph/music/orphan_prunes.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "graph/catalog/catalog_writer.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {
namespace op_detail {

namespace sql = base::sqlite;
using base::Error;

// What the three prunes share over the entity alias e, the cutoff bound as
// ?1: the cutoff, no file link and no user data. collection_items has no
// index by entity, so it is read once as a set instead of per entity.
#define OP_COMMON(type)                                                       \
  "e.type='" type                                                             \
  "' AND (?1='' OR substr(e.created_at,1,19)<substr(?1,1,19)) "               \
  "AND NOT EXISTS(SELECT 1 FROM file_entities x WHERE x.entity_id=e.id) "     \
  "AND NOT EXISTS(SELECT 1 FROM favorites x WHERE x.entity_id=e.id) "         \
  "AND e.id NOT IN (SELECT entity_id FROM collection_items) "                 \
  "AND NOT EXISTS(SELECT 1 FROM playback_progress x WHERE x.entity_id=e.id) " \
  "AND NOT EXISTS(SELECT 1 FROM play_events x WHERE x.entity_id=e.id) "       \
  "AND NOT EXISTS(SELECT 1 FROM import_user_state x WHERE x.entity_id=e.id) " \
  "AND NOT EXISTS(SELECT 1 FROM artwork_selections x WHERE x.entity_id=e.id) "

// Only track edges protect an album here: other relationships, such as a credit to an artist, do
// not. A canonical-map row that maps the album to itself does not protect it either, nor does one
// that maps it to another album. Pruning an album of that last kind can free the other one for the
// next round.
#define OP_ALBUM_GHOST                                                                     \
  OP_COMMON("music.album")                                                                 \
  "AND NOT EXISTS(SELECT 1 FROM relationships r WHERE r.from_entity_id=e.id "              \
  "AND r.rel_type='music.has_track') AND NOT EXISTS(SELECT 1 FROM relationships r "        \
  "WHERE r.to_entity_id=e.id AND r.rel_type='music.on') "                                  \
  "AND NOT EXISTS(SELECT 1 FROM music_file_album_sources s WHERE s.album_entity_id=e.id) " \
  "AND NOT EXISTS(SELECT 1 FROM entity_canonical_map m WHERE m.canonical_entity_id=e.id "  \
  "AND m.entity_id<>e.id)"

// Stricter than the album rule: a relationship of whatever type, at either end, keeps the entity,
// and so does a canonical-map row on either side, even one that maps it to itself. The text starts
// with AND because OP_COMMON ends in a space.
#define OP_UNLINKED                                                              \
  "AND NOT EXISTS(SELECT 1 FROM relationships r WHERE r.from_entity_id=e.id) "   \
  "AND NOT EXISTS(SELECT 1 FROM relationships r WHERE r.to_entity_id=e.id) "     \
  "AND NOT EXISTS(SELECT 1 FROM entity_canonical_map m WHERE m.entity_id=e.id) " \
  "AND NOT EXISTS(SELECT 1 FROM entity_canonical_map m WHERE m.canonical_entity_id=e.id)"

#define OP_ORPHAN_ARTIST OP_COMMON("music.artist") OP_UNLINKED
// OP_UNLINKED ends without a space, so the added condition has to bring its own.
#define OP_ORPHAN_LABEL    \
  OP_COMMON("music.label") \
  OP_UNLINKED " AND NOT EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id)"

// The plan's selection: the qualifying ids in ascending order.
#define OP_PLAN(cond) "SELECT e.id FROM entities e WHERE " cond " ORDER BY e.id"
// The task's recheck of the ids in ?2 (a JSON array): the rows that still
// qualify with what the journal keeps of them, the detail being the
// external identifiers and artwork locations as JSON.
#define OP_RECHECK(cond)                                                                      \
  "SELECT e.id, e.type, e.canonical_name, e.attrs, json_object('externalIds', (SELECT "       \
  "json_group_array(json_object('provider', x.provider, 'id', x.external_id, 'url', x.url)) " \
  "FROM (SELECT provider, external_id, url FROM external_ids WHERE entity_id=e.id "           \
  "ORDER BY provider, external_id) x), 'artwork', (SELECT json_group_array(json_object("      \
  "'kind', a.kind, 'uri', a.uri, 'sourceUri', a.source_uri)) FROM (SELECT kind, uri, "        \
  "source_uri FROM artwork WHERE entity_id=e.id ORDER BY kind, uri) a)) FROM entities e "     \
  "WHERE e.id IN (SELECT value FROM json_each(?2)) AND " cond " ORDER BY e.id"

// One prune: its selection, its skip-marker name and what else it keeps.
struct Spec {
  // Names the skip marker, so it must differ between the prunes; with a shared name one prune's
  // clean result could stand for another's.
  std::string_view repair;
  // Binds the cutoff as ?1 and nothing else, while recheck also needs the id list as ?2.
  std::string_view plan;
  std::string_view recheck;
  bool albumMarker = false;  // reads and writes kTracklessMusicAlbumPruneVersionKey
  // Import matches are deleted by all three prunes; this flag only decides whether the rows are
  // counted.
  bool countImports = false;
};

// Plan and recheck are built from the same condition, so a task judges an entity by exactly the
// rule that selected it. A change to the condition reaches both. The texts are joined at compile
// time, which is why the macros can be undefined right after.
constexpr Spec kAlbumGhosts{kPruneAlbumGhostsRepair, OP_PLAN(OP_ALBUM_GHOST),
                            OP_RECHECK(OP_ALBUM_GHOST), true, true};
constexpr Spec kArtists{kPruneArtistsRepair, OP_PLAN(OP_ORPHAN_ARTIST),
                        OP_RECHECK(OP_ORPHAN_ARTIST), false, false};
constexpr Spec kLabels{kPruneLabelsRepair, OP_PLAN(OP_ORPHAN_LABEL), OP_RECHECK(OP_ORPHAN_LABEL),
                       false, false};

#undef OP_RECHECK
#undef OP_PLAN
#undef OP_ORPHAN_LABEL
#undef OP_ORPHAN_ARTIST
#undef OP_UNLINKED
#undef OP_ALBUM_GHOST
#undef OP_COMMON

// The migration match tables, in deletion order; neither has an index by
// entity, so the plan reads each once and tasks delete by rowid.
constexpr std::string_view kImportTables[] = {"import_part_matches", "import_matches"};
// Entry t belongs to kImportTables[t], as do kDeleteImportSQL[t] and Plan::imports[t]. A table
// added or moved in one of them must be added or moved in all.
constexpr std::string_view kPlanImportSQL[] = {
    "SELECT orvane_entity_id, rowid FROM import_part_matches "
    "WHERE orvane_entity_id IN (SELECT value FROM json_each(?1))",
    "SELECT orvane_entity_id, rowid FROM import_matches "
    "WHERE orvane_entity_id IN (SELECT value FROM json_each(?1))",
};
// The rowid finds the row fast, and the entity id confirms it: if a planned rowid has since been
// reused for a row of another entity, that row stays.
constexpr std::string_view kDeleteImportSQL[] = {
    "DELETE FROM import_part_matches WHERE rowid IN (SELECT value FROM json_each(?1)) "
    "AND orvane_entity_id IN (SELECT value FROM json_each(?2))",
    "DELETE FROM import_matches WHERE rowid IN (SELECT value FROM json_each(?1)) "
    "AND orvane_entity_id IN (SELECT value FROM json_each(?2))",
};

// These tables hold evidence on other kinds of subject too, so the subject type has to match as
// well as the id.
constexpr std::string_view kEvidenceSQL[] = {
    "DELETE FROM observations WHERE subject_type='entity' "
    "AND subject_id IN (SELECT value FROM json_each(?1))",
    "DELETE FROM media_tags WHERE subject_type='entity' "
    "AND subject_id IN (SELECT value FROM json_each(?1))",
    "DELETE FROM feature_vectors WHERE subject_type='entity' "
    "AND subject_id IN (SELECT value FROM json_each(?1))",
};

constexpr std::string_view kSearchMetaTable = "orvane_entity_search_meta";
// The search tables keyed by the meta rowid, with their delete statements
// (constant texts: no outside value reaches a table name).
struct SearchTable {
  std::string_view name;
  std::string_view deleteSQL;
};
// Each statement finds its rowids through the meta table, so all of them must run while the meta
// rows still exist.
constexpr SearchTable kSearchTables[] = {
    {"orvane_entity_search_fts",
     "DELETE FROM orvane_entity_search_fts WHERE rowid IN (SELECT rowid FROM "
     "orvane_entity_search_meta WHERE entity_id IN (SELECT value FROM json_each(?1)))"},
    {"orvane_entity_search_trigram",
     "DELETE FROM orvane_entity_search_trigram WHERE rowid IN (SELECT rowid FROM "
     "orvane_entity_search_meta WHERE entity_id IN (SELECT value FROM json_each(?1)))"},
    {"orvane_entity_search_keys",
     "DELETE FROM orvane_entity_search_keys WHERE rowid IN (SELECT rowid FROM "
     "orvane_entity_search_meta WHERE entity_id IN (SELECT value FROM json_each(?1)))"},
};
constexpr std::string_view kDeleteSearchMetaSQL =
    "DELETE FROM orvane_entity_search_meta WHERE entity_id IN (SELECT value FROM json_each(?1))";

constexpr std::string_view kHydrateTable = "hydrate_index";
constexpr std::string_view kDeleteHydrateSQL =
    "DELETE FROM hydrate_index WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteEntitiesSQL =
    "DELETE FROM entities WHERE id IN (SELECT value FROM json_each(?1))";

constexpr std::string_view kReadVersionSQL = "SELECT value FROM meta WHERE key=?1";
// The condition on the update leaves a row that already holds '1' untouched, so repeating this in
// each task changes nothing after the first time. IS NOT, unlike <>, also replaces a NULL value.
constexpr std::string_view kWriteVersionSQL =
    "INSERT INTO meta(key,value) VALUES(?1,'1') ON CONFLICT(key) DO UPDATE SET "
    "value=excluded.value WHERE meta.value IS NOT excluded.value";

// The counters of one prune, whatever its report.
struct Counts {
  int64_t pruned = 0;
  int64_t evidence = 0;
  int64_t search = 0;
  // Rows of hydrate_index; stays 0 in a store without that table.
  int64_t derived = 0;
  int64_t imports = 0;
  // Adds up at two levels: a committed task into its round, and a round into the run's total.
  Counts& operator+=(const Counts& o) {
    pruned += o.pruned;
    evidence += o.evidence;
    search += o.search;
    derived += o.derived;
    imports += o.imports;
    return *this;
  }
};

// What the plan found.
struct Plan {
  // In ascending order; the tasks take consecutive slices of this list.
  std::vector<std::string> ids;
  // The rowids of each import table's rows, by the planned entity they name.
  std::map<std::string, std::vector<int64_t>, std::less<>> imports[2];
  // Filled only for a prune with albumMarker, else 0.
  int64_t previousVersion = 0;
};

// The whole text must be a number: "12" gives 12, while "12x", an empty text and a value too large
// for 64 bits give 0.
int64_t versionNumber(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  return ec == std::errc() && ptr == end ? v : 0;
}

// With no row under the key the callback never runs and the answer stays 0, so a missing version
// is no error.
base::Result<int64_t> readVersion(const base::Context& ctx, sql::Executor& db) {
  int64_t out = 0;
  Error err = db.Query(ctx, kReadVersionSQL, {kTracklessMusicAlbumPruneVersionKey},
                       [&](const sql::Row& row) {
                         out = versionNumber(row.Text(0));
                         return Error();
                       });
  if (err) return err;
  return out;
}

// Reduces a statement's result to its row count and passes an error on, so that callers can add up
// counts without unpacking each result.
base::Result<int64_t> changed(const base::Result<sql::ExecResult>& res) {
  if (!res) return res.error();
  return res->rowsAffected;
}

Error planPrune(const base::Context& ctx, sql::Executor& snap, const Spec& spec,
                std::string_view cutoff, Plan& plan) {
  // Starts from an empty plan, so nothing from an earlier call with the same object can mix in.
  plan = {};
  // Read from the same snapshot as the ids, and before a task of this run can set the key.
  if (spec.albumMarker) {
    auto version = readVersion(ctx, snap);
    if (!version) return version.error();
    plan.previousVersion = *version;
  }
  Error err = snap.Query(ctx, spec.plan, {cutoff}, [&](const sql::Row& row) {
    plan.ids.push_back(row.Text(0));
    return Error();
  });
  // Returns on an error and equally on an empty selection, which needs no look at the import
  // tables.
  if (err || plan.ids.empty()) return err;
  const std::string ids = jsonTextList(plan.ids);
  for (std::size_t t = 0; t < std::size(kImportTables); ++t) {
    err = snap.Query(ctx, kPlanImportSQL[t], {ids}, [&](const sql::Row& row) {
      // Grouped by entity, so that a task can pick out the rows of just those entities that pass
      // its recheck.
      plan.imports[t][row.Text(0)].push_back(row.Int(1));
      return Error();
    });
    if (err) return err;
  }
  return Error();
}

// One task: the planned ids that still qualify are journaled and deleted
// with their side rows.
Error pruneTaskTx(const base::Context& ctx, sql::Tx& tx, const Spec& spec, std::string_view cutoff,
                  std::span<const std::string> planned, const Plan& plan, Counts& out,
                  std::vector<std::string>& marks) {
  // The entries are collected in full before the first write, so the recheck query has ended when
  // the tables it reads begin to change.
  std::vector<MusicRepairJournalEntry> entries;
  // One time for the whole task: all its journal rows carry the same value.
  const base::Time at = now();
  Error err =
      tx.Query(ctx, spec.recheck, {cutoff, jsonTextList(planned)}, [&](const sql::Row& row) {
        // The old state is copied while the entity and its side rows still exist. attrs stays
        // absent when the column is NULL instead of turning into an empty text, and there is no
        // survivor because nothing takes a pruned entity's place.
        entries.push_back({.repair = "orphan_prune",
                           .action = "prune",
                           .entityId = row.Text(0),
                           .entityType = row.Text(1),
                           .name = row.Text(2),
                           .attrsBefore = row.OptText(3),
                           .survivorId = std::nullopt,
                           .detail = row.Text(4),
                           .at = at});
        return Error();
      });
  if (err) return err;
  // Every planned entity has gained a link or user data, or is gone. The task then writes nothing
  // and leaves its counts at 0.
  if (entries.empty()) return Error();

  std::vector<std::string> pruned;
  pruned.reserve(entries.size());
  for (const MusicRepairJournalEntry& entry : entries) {
    // The journal row is written in the same transaction as the deletes, so neither can be
    // committed without the other.
    if (Error e = appendMusicRepairJournalTx(ctx, tx, entry)) return e;
    pruned.push_back(entry.entityId);
  }
  const std::string ids = jsonTextList(pruned);

  for (std::string_view statement : kEvidenceSQL) {
    auto n = changed(tx.Exec(ctx, statement, {ids}));
    if (!n) return n.error();
    out.evidence += *n;
  }
  auto search = pruneMusicEntitySearchRowsTx(ctx, tx, pruned);
  if (!search) return search.error();
  out.search += *search;
  // A DELETE that names a missing table fails as a statement, so the table is looked up first;
  // without it the derived count stays as it is.
  auto hydrate = musicPruneTableExistsTx(ctx, tx, kHydrateTable);
  if (!hydrate) return hydrate.error();
  if (*hydrate) {
    auto n = changed(tx.Exec(ctx, kDeleteHydrateSQL, {ids}));
    if (!n) return n.error();
    out.derived += *n;
  }
  for (std::size_t t = 0; t < std::size(kImportTables); ++t) {
    std::string rowids;  // a JSON array of numbers
    // Walks the entities that passed the recheck and not the planned ones, so the matches of an
    // entity that is kept stay too.
    for (const std::string& id : pruned) {
      auto it = plan.imports[t].find(id);
      if (it == plan.imports[t].end()) continue;
      for (int64_t rowid : it->second) {
        // The first number opens the array and later ones add a comma: rowids 4 and 9 give "[4",
        // then "[4,9", and the bracket after the loops makes "[4,9]". A text that is still empty
        // means no rows, and the table is skipped.
        rowids += rowids.empty() ? "[" : ",";
        rowids += std::to_string(rowid);
      }
    }
    if (rowids.empty()) continue;
    rowids += "]";
    auto n = changed(tx.Exec(ctx, kDeleteImportSQL[t], {rowids, ids}));
    if (!n) return n.error();
    if (spec.countImports) out.imports += *n;
  }
  // Runs after the side rows are gone. The ids come from the list in memory, so no statement above
  // depends on this order except through the search meta rows.
  auto deleted = changed(tx.Exec(ctx, kDeleteEntitiesSQL, {ids}));
  if (!deleted) return deleted.error();
  out.pruned += *deleted;
  // Part of the task's transaction, so the version key is set if and only if the deletes are
  // committed.
  if (spec.albumMarker) {
    if (Error e =
            execError(tx.Exec(ctx, kWriteVersionSQL, {kTracklessMusicAlbumPruneVersionKey}))) {
      return e;
    }
  }
  // Handed over as the last step, since the list is needed up to here; a task that fails earlier
  // leaves marks empty.
  marks = std::move(pruned);
  return Error();
}

// The prune's plan and tasks. The skip marker is kept under the prune's
// name with the cutoff beside the dataset version, so a clean plan skips
// only a later call with the same cutoff. Deleting an entity can free
// another (a ghost that was the canonical entity of a pruned one), so a
// round that pruned something is followed by a fresh plan; the run ends
// with the first round that prunes nothing. Only a first plan that finds
// nothing stores the skip marker: after a run that changed something the
// next call plans once more and stores it then.
base::Result<Counts> runPrune(const base::Context& ctx, const MusicRepairEnv& env, const Spec& spec,
                              std::string_view cutoff, int64_t* previousVersion) {
  // The caller's environment is const, so the cutoff goes into a copy that is used for the plan
  // and for the tasks alike.
  MusicRepairEnv keyed{env.store, env.writes, env.dataset, env.beforeTask};
  // With version "v7" and cutoff "2024-01-01T00:00:00Z" the key is
  // "v7|cutoff:2024-01-01T00:00:00Z"; without a cutoff it is "v7|cutoff:", so the two never share
  // a marker.
  keyed.dataset.version = env.dataset.version + "|cutoff:" + std::string(cutoff);
  Counts total;
  for (bool first = true;; first = false) {
    Plan plan;
    auto planned =
        planMusicRepair(ctx, keyed, spec.repair, [&](const base::Context& c, sql::Executor& snap) {
          return planPrune(c, snap, spec, cutoff, plan);
        });
    if (!planned) return planned.error();
    if (planned->clean) {
      // A clean answer leaves no version in the plan, so the album prune reads the key directly to
      // report it.
      if (first && spec.albumMarker && previousVersion != nullptr) {
        auto version = readVersion(ctx, env.store.ReadDB());
        if (!version) return version.error();
        *previousVersion = *version;
      }
      return total;
    }
    // Taken from the first round only: a later plan would already see the '1' that this run's own
    // tasks wrote.
    if (first && previousVersion != nullptr) *previousVersion = plan.previousVersion;
    if (plan.ids.empty()) {
      if (!first) return total;
      // No entity changes here, so the list of marks is empty. The marker is stored with the
      // plan's own planned->at, which ties it to the state that was found to have nothing to
      // prune.
      Error err = runMusicRepairTask(ctx, keyed, {}, [&](const base::Context& c, sql::Tx& tx) {
        if (Error e =
                storeMusicRepairCleanTx(c, tx, spec.repair, planned->at, keyed.dataset.version)) {
          return e;
        }
        // A first run over a catalogue without ghosts must set the version key too, and no prune
        // task will do it.
        if (!spec.albumMarker) return Error();
        return execError(tx.Exec(c, kWriteVersionSQL, {kTracklessMusicAlbumPruneVersionKey}));
      });
      if (err) return err;
      return total;
    }

    Counts round;
    const std::size_t per = kMusicPruneTaskEntities;
    // 450 planned ids give slices of 200, 200 and 50; the minimum keeps the last slice inside the
    // list. The slices point into plan.ids, so the plan must not change while its tasks run.
    for (std::size_t begin = 0; begin < plan.ids.size(); begin += per) {
      const std::span<const std::string> slice(plan.ids.data() + begin,
                                               std::min(per, plan.ids.size() - begin));
      Counts task;
      std::vector<std::string> marks;
      Error err = runMusicRepairTask(ctx, keyed, marks, [&](const base::Context& c, sql::Tx& tx) {
        task = {};  // a rerun starts afresh
        marks.clear();
        return pruneTaskTx(c, tx, spec, cutoff, slice, plan, task, marks);
      });
      if (err) return err;
      // Added only after the task has succeeded, so a failed or repeated attempt is not counted.
      round += task;
    }
    total += round;
    // The plan had ids, but no recheck accepted one. Stopping here keeps the loop from planning
    // again and again while nothing is deleted.
    if (round.pruned == 0) return total;
  }
}

// Leaves out the import count, which is 0 for these prunes as their countImports is false.
OrphanMusicPrune orphanReport(const Counts& c) {
  return {.pruned = c.pruned,
          .evidenceRows = c.evidence,
          .searchIndexRows = c.search,
          .derivedIndexRows = c.derived};
}

}  // namespace op_detail
}  // namespace

namespace sql = base::sqlite;
using base::Error;

// The text starts with the 19 characters of date and time that the selection compares, so it can
// be passed on as a cutoff unchanged.
std::string musicPruneCutoffText(base::Time cutoff) { return base::FormatSecondsTime(cutoff); }

// SELECT EXISTS gives one row whether or not the table is there, so a missing table is answered
// with false and not as an error.
base::Result<bool> musicPruneTableExistsTx(const base::Context& ctx, sql::Executor& db,
                                           std::string_view table) {
  bool found = false;
  Error err =
      db.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                  {table}, [&](const sql::Row& row) {
                    found = row.Bool(0);
                    return Error();
                  });
  if (err) return err;
  return found;
}

base::Result<int64_t> pruneMusicEntitySearchRowsTx(const base::Context& ctx, sql::Tx& tx,
                                                   std::span<const std::string> entityIds) {
  if (entityIds.empty()) return int64_t{0};
  auto meta = musicPruneTableExistsTx(ctx, tx, op_detail::kSearchMetaTable);
  if (!meta) return meta.error();
  // Only the meta table links an entity to the rowids of the search tables, so without it there is
  // nothing to look up.
  if (!*meta) return int64_t{0};
  const std::string ids = jsonTextList(entityIds);
  int64_t total = 0;
  for (const op_detail::SearchTable& table : op_detail::kSearchTables) {
    auto exists = musicPruneTableExistsTx(ctx, tx, table.name);
    if (!exists) return exists.error();
    if (!*exists) continue;
    auto n = op_detail::changed(tx.Exec(ctx, table.deleteSQL, {ids}));
    if (!n) return n.error();
    total += *n;
  }
  // Must stay after the loop: once these rows are gone, the other tables' rows can no longer be
  // found. An entity with one row in each of the three tables and one meta row counts as 4.
  auto n = op_detail::changed(tx.Exec(ctx, op_detail::kDeleteSearchMetaSQL, {ids}));
  if (!n) return n.error();
  return total + *n;
}

base::Result<TracklessMusicAlbumPrune> pruneTracklessMusicAlbumGhosts(const base::Context& ctx,
                                                                      const MusicRepairEnv& env,
                                                                      std::string_view cutoff) {
  TracklessMusicAlbumPrune out;
  // The run fills previousVersion by pointer, apart from the counters; currentVersion keeps its
  // default of 1, the value that the run writes.
  auto counts =
      op_detail::runPrune(ctx, env, op_detail::kAlbumGhosts, cutoff, &out.previousVersion);
  if (!counts) return counts.error();
  out.pruned = counts->pruned;
  out.evidenceRows = counts->evidence;
  out.searchIndexRows = counts->search;
  out.derivedIndexRows = counts->derived;
  out.importMatchRows = counts->imports;
  return out;
}

base::Result<TracklessMusicAlbumPrune> PruneTracklessMusicAlbumGhostsBefore(
    const base::Context& ctx, const MusicRepairEnv& env, base::Time cutoff) {
  return pruneTracklessMusicAlbumGhosts(ctx, env, musicPruneCutoffText(cutoff));
}

base::Result<OrphanMusicArtistPrune> pruneOrphanMusicArtists(const base::Context& ctx,
                                                             const MusicRepairEnv& env,
                                                             std::string_view cutoff) {
  // No version is asked for, since the artist prune keeps no version key; the null pointer makes
  // runPrune skip that part.
  auto counts = op_detail::runPrune(ctx, env, op_detail::kArtists, cutoff, nullptr);
  if (!counts) return counts.error();
  return op_detail::orphanReport(*counts);
}

base::Result<OrphanMusicArtistPrune> PruneOrphanMusicArtistsBefore(const base::Context& ctx,
                                                                   const MusicRepairEnv& env,
                                                                   base::Time cutoff) {
  return pruneOrphanMusicArtists(ctx, env, musicPruneCutoffText(cutoff));
}

base::Result<OrphanMusicLabelPrune> pruneOrphanMusicLabels(const base::Context& ctx,
                                                           const MusicRepairEnv& env,
                                                           std::string_view cutoff) {
  // Differs from the artist prune only in its Spec: the type, the marker name and the external
  // identifier rule.
  auto counts = op_detail::runPrune(ctx, env, op_detail::kLabels, cutoff, nullptr);
  if (!counts) return counts.error();
  return op_detail::orphanReport(*counts);
}

base::Result<OrphanMusicLabelPrune> PruneOrphanMusicLabelsBefore(const base::Context& ctx,
                                                                 const MusicRepairEnv& env,
                                                                 base::Time cutoff) {
  return pruneOrphanMusicLabels(ctx, env, musicPruneCutoffText(cutoff));
}

}  // namespace orvane::graph

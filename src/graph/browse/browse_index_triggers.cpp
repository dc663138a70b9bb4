// The triggers that keep the browse index current inside every catalogue
// write, the revision counter that moves whenever a snapshot could see a
// change, and the setting triggers that recompute hidden versions.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

// Assembles the SQL text of two families of SQLite triggers and installs them. For the index
// family, an impact builder yields an "e.id IN (...)" condition naming the entities a write can
// affect, a refresh or maintain statement is built around it, and the finished trigger is guarded
// so that a row in meta can suspend it. What those triggers write to hydrate_index fires the
// counter triggers of the second family, which carries no such guard. BrowseIndex installs the
// first family and records its version in meta, while Store reinstalls the second inside one
// transaction.
constexpr std::string_view kSuspendGuard =
    "NOT EXISTS (\n  SELECT 1 FROM meta\n   WHERE key='hydrate_index_triggers_suspended' AND "
    "value='1'\n)";

// Pieces of the impact sets. Each follows "SELECT id FROM subjects" inside
// an "e.id IN (WITH ...)" list and refers to the common table expressions
// named in it. The derived sets are MATERIALIZED and every hop is a CROSS
// JOIN from the set to the edges: left to itself, without statistics, the
// planner may scan every edge of a type instead of following the few
// subjects.
constexpr std::string_view kTvSeasonsCTE =
    "  tv_seasons(id) AS MATERIALIZED (\n"
    "    SELECT r.to_entity_id FROM subjects s CROSS JOIN relationships r ON "
    "r.from_entity_id=s.id\n"
    "     WHERE r.rel_type='tv.in_season')";
// Needs a source_albums expression earlier in the same WITH list. It follows the map one hop, from
// an album to its canonical album, so other albums mapped onto that same canonical one are not
// reached.
constexpr std::string_view kCanonicalAlbumsCTE =
    "  canonical_albums(id) AS MATERIALIZED (\n"
    "    SELECT m.canonical_entity_id FROM source_albums a\n"
    "      CROSS JOIN entity_canonical_map m ON m.entity_id=a.id\n"
    "     WHERE m.kind='music.album')";
// Season, series and podcast of the subjects.
constexpr std::string_view kContentParents =
    "  UNION SELECT r.to_entity_id FROM subjects s CROSS JOIN relationships r ON "
    "r.from_entity_id=s.id\n"
    "   WHERE r.rel_type IN ('tv.in_season','comics.in_series','podcasts.in_podcast')\n";
// Shows of the seasons found.
constexpr std::string_view kSeasonShows =
    "  UNION SELECT r.to_entity_id FROM tv_seasons s CROSS JOIN relationships r ON "
    "r.from_entity_id=s.id\n"
    "   WHERE r.rel_type='tv.in_show'\n";

// Source albums, their canonical albums and the scan-credited album
// artists of both (never an artist named various artists).
const std::string& albumClosure() {
  // The name in attrs wins, and canonical_name is used only when that name is missing or null.
  // Trimming and lowering make " Various Artists " compare equal to the excluded name, which keeps
  // a change to one compilation from touching that shared artist.
  static const std::string text =
      "  UNION SELECT id FROM source_albums\n"
      "  UNION SELECT id FROM canonical_albums\n"
      "  UNION SELECT credit.to_entity_id FROM relationships credit\n"
      "    JOIN entities artist ON artist.id=credit.to_entity_id\n"
      "   WHERE credit.rel_type='music.by' AND credit.role='album_artist' AND "
      "credit.source='scan'\n"
      "     AND artist.type='music.artist'\n"
      "     AND LOWER(TRIM(COALESCE(CAST(json_extract(artist.attrs,'$.name') AS TEXT),"
      "artist.canonical_name)))<>'various artists'\n"
      "     AND credit.from_entity_id IN (SELECT id FROM source_albums\n"
      "                                   UNION SELECT id FROM canonical_albums)\n";
  return text;
}

// Content impact: the subjects, their season, series or podcast, and the
// shows of the subjects and of those seasons.
std::string contentImpact(std::string_view subjects) {
  // For an episode E in season S of show H, subjects is {E}, tv_seasons is {S}, and the result is
  // {E, S, H}. The separate tv.in_show hop from the subjects covers a subject that is itself a
  // season, because tv_seasons holds only seasons reached from an episode.
  return fmt::format(
      "e.id IN (\n  WITH subjects(id) AS ({}),\n{}\n  SELECT id FROM subjects\n{}"
      "  UNION SELECT r.to_entity_id FROM subjects s CROSS JOIN relationships r ON "
      "r.from_entity_id=s.id\n   WHERE r.rel_type='tv.in_show'\n{})",
      subjects, kTvSeasonsCTE, kContentParents, kSeasonShows);
}

// Music impact of tracks: the tracks, their albums, the albums those are
// mapped onto and the album artists of all of them.
std::string musicImpact(std::string_view tracks) {
  // The music.has_track edge runs from album to track, so the hop matches to_entity_id and reads
  // from_entity_id. For a track T on album A, mapped onto C and credited to artist X, the set is
  // {T, A, C, X}.
  return fmt::format(
      "e.id IN (\n  WITH subjects(id) AS ({}),\n"
      "  source_albums(id) AS MATERIALIZED (\n"
      "    SELECT r.from_entity_id FROM subjects s CROSS JOIN relationships r ON "
      "r.to_entity_id=s.id\n"
      "      CROSS JOIN entities album ON album.id=r.from_entity_id\n"
      "     WHERE r.rel_type='music.has_track' AND album.type='music.album'),\n{}\n"
      "  SELECT id FROM subjects\n{})",
      tracks, kCanonicalAlbumsCTE, albumClosure());
}

// Relationship impact of the rows named by the prefixes ("NEW", "OLD"), as
// one set: the content impact of both ends of each row, except that a
// music.has_track row affects its album, the albums that one is mapped
// onto and their album artists.
std::string relationshipImpact(const std::vector<std::string_view>& rows) {
  // Both ends are taken from the row itself because after a delete the edge can no longer be
  // followed. When the edge from episode E to season S goes, E has no path to S, but S is a
  // subject through OLD.to_entity_id and its own tv.in_show edge still leads to the show.
  std::string subjects;
  std::string albums;
  for (std::string_view p : rows) {
    for (std::string_view end : {"from_entity_id", "to_entity_id"}) {
      if (!subjects.empty()) subjects += " UNION ";
      // The type test sits in a SELECT without FROM, which gives one row or none. An update that
      // turns a row into music.has_track therefore adds the OLD ends here and the NEW album below,
      // each judged by its own type.
      subjects += fmt::format("SELECT {0}.{1} WHERE {0}.rel_type<>'music.has_track'", p, end);
    }
    if (!albums.empty()) albums += " UNION ";
    albums += fmt::format("SELECT {0}.from_entity_id WHERE {0}.rel_type='music.has_track'", p);
  }
  return fmt::format(
      "e.id IN (\n  WITH subjects(id) AS ({}),\n{},\n  source_albums(id) AS MATERIALIZED "
      "({}),\n{}\n"
      "  SELECT id FROM subjects\n{}"
      "  UNION SELECT r.to_entity_id FROM subjects s CROSS JOIN relationships r ON "
      "r.from_entity_id=s.id\n   WHERE r.rel_type='tv.in_show'\n{}{})",
      subjects, kTvSeasonsCTE, albums, kCanonicalAlbumsCTE, kContentParents, kSeasonShows,
      albumClosure());
}

// Episodes of the season of a tv.in_show row: their parent_ids hold the show.
std::string seasonEpisodes(std::string_view p) {
  // The test on the row's own type makes the set empty for other relationships, so the triggers
  // can run this statement on every row. When season S gains a show, from_entity_id is S and the
  // episodes with a tv.in_season edge to S are selected.
  return fmt::format(
      "e.id IN (SELECT ep.from_entity_id FROM relationships ep\n"
      "          WHERE ep.to_entity_id={0}.from_entity_id AND ep.rel_type='tv.in_season'\n"
      "            AND {0}.rel_type='tv.in_show')",
      p);
}

// Goes through file_entities as it stands when the trigger runs, so a file with no links selects
// nothing.
std::string linkedToFile(std::string_view fileExpr) {
  return fmt::format("e.id IN (SELECT fe.entity_id FROM file_entities fe WHERE fe.file_id={})",
                     fileExpr);
}

// Yields an EXISTS test that is never null, so callers can put NOT in front of it. An id without a
// row in entities counts as not a track.
std::string isTrack(std::string_view idExpr) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM entities track WHERE track.id={} AND track.type='music.track')",
      idExpr);
}

// The condition must refer to the entity through the alias e, as the impact builders do. This and
// maintainNow differ only in the statement builder they call, and both pass the "now" form of the
// update time, whereas the entity triggers pass kHydrateUpdatedAtEntity.
std::string refreshNow(std::string_view where) {
  return hydrateIndexRefreshWhereSQL(where, kHydrateUpdatedAtNow);
}
std::string maintainNow(std::string_view where) {
  return hydrateIndexMaintainWhereSQL(where, kHydrateUpdatedAtNow);
}

// One trigger in parts, joined by createTrigger. Names must be unique within a list, since the
// installed triggers are counted by name.
struct TriggerDef {
  std::string name;
  // A condition must be introduced by " WHEN " in capitals with single spaces, because the guard
  // finds it by that exact text.
  std::string head;  // event, table and WHEN condition
  // Statements run in this order and carry no semicolon of their own.
  std::vector<std::string> body;
};

// The single source for both the names and the statements of the index triggers. Changing a
// trigger's text here also needs a new kHydrateIndexVersion, otherwise databases that already hold
// the full set keep the old text.
std::vector<TriggerDef> indexTriggerDefs() {
  // Used twice in the files trigger: inside EXISTS in the WHEN condition, so that a file without
  // tracks costs no index work, and again as the subjects of the impact set.
  const std::string fileTracks =
      "SELECT fe.entity_id FROM file_entities fe JOIN entities track ON track.id=fe.entity_id "
      "WHERE fe.file_id=NEW.id AND track.type='music.track'";
  const std::string fileContent =
      "SELECT fe.entity_id FROM file_entities fe JOIN entities x ON x.id=fe.entity_id "
      "WHERE fe.file_id=NEW.id AND x.type NOT LIKE 'music.%'";
  // UPDATE OF fires when the column is merely named in the SET list, even if its value stays the
  // same, so the values are compared too. IS NOT also counts a change to or from null, where <>
  // would give null and the trigger would not run.
  const std::string statusChanged = "OLD.scan_status IS NOT NEW.scan_status";
  // Updates that can move a row from one entity or file to another handle both OLD and NEW, so the
  // side left behind is brought up to date as well. The file_entities triggers come in a content
  // and a music set; relinking a row from a film to a track fires both update triggers, since each
  // asks whether either side is of its kind.
  return {
      {"trg_hydrate_index_entities_ai",
       "AFTER INSERT ON entities",
       {hydrateIndexRefreshWhereSQL("e.id=NEW.id", kHydrateUpdatedAtEntity)}},
      {"trg_hydrate_index_entities_au",
       "AFTER UPDATE OF type, canonical_name, sort_name, mode_id, attrs, updated_at ON entities",
       {hydrateIndexMaintainWhereSQL("e.id=NEW.id", kHydrateUpdatedAtEntity)}},
      {"trg_hydrate_index_entities_ad",
       "AFTER DELETE ON entities",
       {"DELETE FROM hydrate_index WHERE id=OLD.id"}},
      {"trg_hydrate_index_artwork_ai",
       "AFTER INSERT ON artwork",
       {refreshNow("e.id=NEW.entity_id")}},
      {"trg_hydrate_index_artwork_au",
       "AFTER UPDATE ON artwork",
       {refreshNow("e.id=OLD.entity_id"), refreshNow("e.id=NEW.entity_id")}},
      {"trg_hydrate_index_artwork_ad",
       "AFTER DELETE ON artwork",
       {refreshNow("e.id=OLD.entity_id")}},
      {"trg_hydrate_index_relationships_ai",
       "AFTER INSERT ON relationships",
       {maintainNow(relationshipImpact({"NEW"})), refreshNow(seasonEpisodes("NEW"))}},
      {"trg_hydrate_index_relationships_au",
       "AFTER UPDATE ON relationships",
       {maintainNow(relationshipImpact({"OLD", "NEW"})), refreshNow(seasonEpisodes("OLD")),
        refreshNow(seasonEpisodes("NEW"))}},
      {"trg_hydrate_index_relationships_ad",
       "AFTER DELETE ON relationships",
       {maintainNow(relationshipImpact({"OLD"})), refreshNow(seasonEpisodes("OLD"))}},
      {"trg_hydrate_index_files_au",
       fmt::format("AFTER UPDATE OF scan_status ON files WHEN {} AND EXISTS ({})", statusChanged,
                   fileTracks),
       {maintainNow(musicImpact(fileTracks))}},
      {"trg_hydrate_index_content_files_au",
       fmt::format("AFTER UPDATE OF scan_status ON files WHEN {} AND EXISTS ({})", statusChanged,
                   fileContent),
       {maintainNow(contentImpact(fileContent))}},
      {"trg_hydrate_index_file_entities_ai",
       fmt::format("AFTER INSERT ON file_entities WHEN NOT {}", isTrack("NEW.entity_id")),
       {maintainNow(contentImpact("SELECT NEW.entity_id"))}},
      {"trg_hydrate_index_file_entities_au",
       fmt::format("AFTER UPDATE ON file_entities WHEN NOT {} OR NOT {}", isTrack("OLD.entity_id"),
                   isTrack("NEW.entity_id")),
       {maintainNow(contentImpact("SELECT OLD.entity_id UNION SELECT NEW.entity_id"))}},
      {"trg_hydrate_index_file_entities_ad",
       fmt::format("AFTER DELETE ON file_entities WHEN NOT {}", isTrack("OLD.entity_id")),
       {maintainNow(contentImpact("SELECT OLD.entity_id"))}},
      {"trg_hydrate_index_music_file_entities_ai",
       fmt::format("AFTER INSERT ON file_entities WHEN {}", isTrack("NEW.entity_id")),
       {maintainNow(musicImpact("SELECT NEW.entity_id"))}},
      {"trg_hydrate_index_music_file_entities_au",
       fmt::format("AFTER UPDATE ON file_entities WHEN {} OR {}", isTrack("OLD.entity_id"),
                   isTrack("NEW.entity_id")),
       {maintainNow(musicImpact("SELECT OLD.entity_id UNION SELECT NEW.entity_id"))}},
      {"trg_hydrate_index_music_file_entities_ad",
       fmt::format("AFTER DELETE ON file_entities WHEN {}", isTrack("OLD.entity_id")),
       {maintainNow(musicImpact("SELECT OLD.entity_id"))}},
      {"trg_hydrate_index_file_streams_ai",
       "AFTER INSERT ON file_streams",
       {refreshNow(linkedToFile("NEW.file_id"))}},
      {"trg_hydrate_index_file_streams_au",
       "AFTER UPDATE ON file_streams",
       {refreshNow(linkedToFile("OLD.file_id")), refreshNow(linkedToFile("NEW.file_id"))}},
      {"trg_hydrate_index_file_streams_ad",
       "AFTER DELETE ON file_streams",
       {refreshNow(linkedToFile("OLD.file_id"))}},
  };
}

// With ifNotExists, triggers already present are left untouched, which lets an incomplete set be
// filled up. Without it the caller must drop the name first, or SQLite reports an error.
std::string createTrigger(const TriggerDef& def, bool ifNotExists) {
  std::string out = fmt::format("CREATE TRIGGER {}{} {} BEGIN\n",
                                ifNotExists ? "IF NOT EXISTS " : "", def.name, def.head);
  for (const auto& statement : def.body) {
    out += statement;
    out += ";\n";
  }
  out += "END";
  return out;
}

// The revision counter and the hidden-version setting triggers.
std::vector<TriggerDef> revisionTriggerDefs() {
  // The list of types goes inside IN (...), so index rows of other types never move the counter.
  const std::string& types = hydrateSnapshotTypesSQL();
  const std::string bump = "UPDATE hydrate_revision SET revision=revision+1 WHERE singleton=1";
  // The columns whose change counts as visible. Writing the same title again leaves the revision
  // alone, while a year going from null to 1999 moves it. A column added to the snapshot must be
  // added here too, or its changes would go unnoticed.
  std::string changed;
  for (std::string_view column : {"id", "type", "mode_id", "title", "sort_name", "year", "has_art",
                                  "parent_ids", "duration_sec", "hidden_version"}) {
    if (!changed.empty()) changed += " OR ";
    changed += fmt::format("OLD.{0} IS NOT NEW.{0}", column);
  }
  // The WHERE clause skips rows that already hold the right value. The rows that do change fire
  // trg_hydrate_revision_au one by one, so a single setting change can raise the revision by many;
  // compare revisions for equality rather than expecting steps of one.
  auto setHidden = [](std::string_view shown) {
    const std::string value = hydrateHiddenVersionValueSQL("hydrate_index.id", shown);
    return fmt::format(
        "UPDATE hydrate_index SET hidden_version={0} WHERE hidden_version IS NOT {0}", value);
  };
  // Case is ignored but spaces are not trimmed: "On" counts as shown, "on " does not. Deleting the
  // setting recomputes with 0, the same result as for a value outside this list.
  const std::string shownNew = "LOWER(NEW.value) IN ('1','true','yes','on','enabled')";
  // The order matters: migrateHydrateRevision works through this list in threes, with the counter
  // triggers first, so the number of entries must stay a multiple of three.
  return {
      {"trg_hydrate_revision_ai",
       fmt::format("AFTER INSERT ON hydrate_index WHEN NEW.type IN ({})", types),
       {bump}},
      {"trg_hydrate_revision_au",
       fmt::format("AFTER UPDATE ON hydrate_index WHEN (OLD.type IN ({0}) OR NEW.type IN ({0})) "
                   "AND ({1})",
                   types, changed),
       {bump}},
      {"trg_hydrate_revision_ad",
       fmt::format("AFTER DELETE ON hydrate_index WHEN OLD.type IN ({})", types),
       {bump}},
      {"trg_hydrate_revision_version_setting_ai",
       "AFTER INSERT ON settings WHEN NEW.key='show_hidden_tracks_albums'",
       {setHidden(shownNew)}},
      {"trg_hydrate_revision_version_setting_au",
       "AFTER UPDATE ON settings WHEN NEW.key='show_hidden_tracks_albums'",
       {setHidden(shownNew)}},
      {"trg_hydrate_revision_version_setting_ad",
       "AFTER DELETE ON settings WHEN OLD.key='show_hidden_tracks_albums'",
       {setHidden("0")}},
  };
}

}  // namespace

// Builds one impact set for many entities at once. Each argument must be a SELECT giving one id
// column, even when it selects no rows, because an empty string would leave invalid SQL. Unlike
// contentImpact, it also takes in all episodes of the seasons found. Track and season roots only
// lead to other entities: a season root S adds its show and episodes, but S itself appears only if
// it is a subject or the season of one. A season given only as a subject does not lead to its
// show.
std::string hydrateScanImpactWhereSQL(std::string_view subjects, std::string_view trackRoots,
                                      std::string_view albumRoots, std::string_view seasonRoots) {
  return fmt::format(
      "e.id IN (\n  WITH subjects(id) AS ({}),\n  music_track_roots(id) AS ({}),\n"
      "  music_album_roots(id) AS ({}),\n  tv_season_roots(id) AS ({}),\n"
      "  tv_seasons(id) AS MATERIALIZED (\n"
      "    SELECT id FROM tv_season_roots\n"
      "    UNION SELECT r.to_entity_id FROM subjects s CROSS JOIN relationships r ON "
      "r.from_entity_id=s.id\n"
      "     WHERE r.rel_type='tv.in_season'),\n"
      "  source_albums(id) AS MATERIALIZED (\n"
      "    SELECT id FROM music_album_roots\n"
      "    UNION SELECT r.from_entity_id FROM music_track_roots t\n"
      "      CROSS JOIN relationships r ON r.to_entity_id=t.id\n"
      "      CROSS JOIN entities album ON album.id=r.from_entity_id\n"
      "     WHERE r.rel_type='music.has_track' AND album.type='music.album'),\n{}\n"
      "  SELECT id FROM subjects\n{}{}"
      "  UNION SELECT r.from_entity_id FROM tv_seasons s CROSS JOIN relationships r ON "
      "r.to_entity_id=s.id\n"
      "   WHERE r.rel_type='tv.in_season'\n{})",
      subjects, trackRoots, albumRoots, seasonRoots, kCanonicalAlbumsCTE, kContentParents,
      kSeasonShows, albumClosure());
}

namespace {}  // namespace

// Adds the suspension test to a finished CREATE TRIGGER text. The trigger is active unless meta
// holds the suspension key with the value '1', so a missing row means active. Text without "
// BEGIN" is returned as it is.
std::string guardHydrateIndexTriggerStatement(std::string_view statement) {
  const std::size_t begin = statement.find(" BEGIN");
  if (begin == std::string_view::npos) return std::string(statement);
  // Only the part before BEGIN is searched, so a CASE WHEN in the body cannot be taken for the
  // trigger's condition.
  const std::size_t when = statement.substr(0, begin).find(" WHEN ");
  if (when != std::string_view::npos) {
    // Skips the six characters of " WHEN ". The condition is put in parentheses because some
    // contain OR: without them, "guard AND a OR b" would let b fire the trigger while it is
    // suspended.
    const std::string_view condition = statement.substr(when + 6, begin - when - 6);
    return fmt::format("{} WHEN ({}) AND ({}){}", statement.substr(0, when), kSuspendGuard,
                       condition, statement.substr(begin));
  }
  return fmt::format("{} WHEN {}{}", statement.substr(0, begin), kSuspendGuard,
                     statement.substr(begin));
}

// Built once, on first use, in the order of the definitions.
const std::vector<std::string>& hydrateIndexTriggerNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& def : indexTriggerDefs()) out.push_back(def.name);
    return out;
  }();
  return names;
}

// Each statement is both guarded and IF NOT EXISTS, so running the list again over installed
// triggers changes nothing.
const std::vector<std::string>& hydrateIndexTriggerStatements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> out;
    for (const auto& def : indexTriggerDefs()) {
      out.push_back(guardHydrateIndexTriggerStatement(createTrigger(def, true)));
    }
    return out;
  }();
  return statements;
}

// Brings the installed index triggers to the current version. The steps are separate statements
// rather than one transaction, so their order is what makes an interrupted run repeatable.
Error BrowseIndex::ensureHydrateIndexTriggers() {
  const base::Context ctx = base::Context::Background();
  std::string version;
  Error err = store_.DB().QueryRow(ctx, "SELECT value FROM meta WHERE key=?",
                                   {kHydrateIndexTriggerVersionKey}, [&](const sql::Row& row) {
                                     version = row.Text(0);
                                     return Error();
                                   });
  // A missing version row is not a failure; version then stays empty and goes into the comparison
  // below.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;

  const auto& names = hydrateIndexTriggerNames();
  // A matching version alone is not enough, since triggers may have been dropped since it was
  // written. The call ends early only if every name is also found in sqlite_master.
  if (version == kHydrateIndexVersion) {
    sql::Args args(names.begin(), names.end());
    int64_t present = 0;
    err = store_.DB().QueryRow(
        ctx,
        "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN (" +
            placeholders(static_cast<int>(names.size())) + ")",
        args, [&](const sql::Row& row) {
          present = row.Int(0);
          return Error();
        });
    if (err) return err;
    if (present == static_cast<int64_t>(names.size())) return Error();
  }

  // Without the full set of triggers, writes may have passed the index by, so the ready mark is
  // removed before anything is rebuilt. Doing it first means a failure further down cannot leave
  // the mark in place.
  if (Error e = execError(
          store_.DB().Exec(ctx, "DELETE FROM meta WHERE key=?", {kHydrateIndexReadyKey}))) {
    return e;
  }
  // On a version change the old triggers must go, because IF NOT EXISTS would keep their old text.
  // With the same version, only the missing ones are created below. The loop knows just the
  // current names, so a trigger renamed or taken off the list is not dropped here.
  if (version != kHydrateIndexVersion) {
    for (const auto& name : names) {
      if (Error e = execError(store_.DB().Exec(ctx, "DROP TRIGGER IF EXISTS " + name))) return e;
    }
  }
  const auto& statements = hydrateIndexTriggerStatements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (Error e = execError(store_.DB().Exec(ctx, statements[i]))) {
      return base::wrapf(e, "create hydrate index trigger {}: {}", i, e.message());
    }
  }
  // Written last, as the record of a complete set. If a step fails during a version change, the
  // old value remains and the next call starts again from the drop.
  return execError(store_.DB().Exec(ctx, "INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)",
                                    {kHydrateIndexTriggerVersionKey, kHydrateIndexVersion}));
}

// SQLite applies DDL within the transaction, so a rollback brings the triggers back. Until they
// are restored, catalogue writes do not reach hydrate_index through them. The version in meta is
// left as it is, and ensureHydrateIndexTriggers would notice the missing names.
Error BrowseIndex::dropHydrateIndexTriggersTx(const base::Context& ctx, sql::Tx& tx) {
  for (const auto& name : hydrateIndexTriggerNames()) {
    if (Error e = execError(tx.Exec(ctx, "DROP TRIGGER IF EXISTS " + name))) return e;
  }
  return Error();
}

// Counterpart of dropHydrateIndexTriggersTx, built from the same definitions. It recreates the
// triggers but does not update index rows for writes made while they were gone.
Error BrowseIndex::restoreHydrateIndexTriggersTx(const base::Context& ctx, sql::Tx& tx) {
  for (const auto& statement : hydrateIndexTriggerStatements()) {
    if (Error e = execError(tx.Exec(ctx, statement))) return e;
  }
  return Error();
}

// Creates the counter and its triggers in one transaction, so no other connection sees a moment
// without them. The tables hydrate_index and settings must already exist, because SQLite refuses
// to create a trigger on a missing table.
Error Store::migrateHydrateRevision() {
  const base::Context ctx = base::Context::Background();
  auto tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // The CHECK on the primary key limits the table to one row. OR IGNORE keeps an existing count: a
  // revision of 41 is still 41 after a restart, where a reset could make an old snapshot look
  // current.
  std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS hydrate_revision (\n"
      "  singleton INTEGER PRIMARY KEY CHECK(singleton=1),\n"
      "  revision INTEGER NOT NULL\n)",
      "INSERT OR IGNORE INTO hydrate_revision(singleton,revision) VALUES(1,0)",
  };
  const auto defs = revisionTriggerDefs();
  // The counter's three triggers first, then the three setting triggers;
  // each group is dropped and created again, so a start always installs the
  // current text.
  for (std::size_t group = 0; group < defs.size(); group += 3) {
    // With six definitions the groups are 0 to 2 and 3 to 5. The inner loops do not test against
    // the size of the list, so an incomplete last group would read past its end.
    for (std::size_t i = group; i < group + 3; ++i) {
      statements.push_back("DROP TRIGGER IF EXISTS " + defs[i].name);
    }
    for (std::size_t i = group; i < group + 3; ++i) {
      statements.push_back(createTrigger(defs[i], false));
    }
  }
  // The first failing statement ends the method before the commit, so a partly replaced set is
  // never committed.
  for (const auto& statement : statements) {
    if (Error e = execError(tx->Exec(ctx, statement))) return e;
  }
  return tx->Commit();
}

}  // namespace orvane::graph

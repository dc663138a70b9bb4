// Row statements of the browse index: which entities have a row, and the
// refresh, maintain and prune statements that every backfill batch,
// trigger body and bulk refresh is made from.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/browse/content_predicates.h"

namespace orvane::graph {
namespace {

// The types whose rows depend on content, in the order of the predicate.
constexpr std::string_view kContentTypes[] = {
    "music.track",     "music.album",      "music.artist",     "movies.movie", "tv.show",
    "tv.season",       "tv.episode",       "games.game",       "comics.issue", "comics.series",
    "audiobooks.book", "podcasts.episode", "podcasts.podcast",
};

// The attribute object of e as JSON text. The schema's expression indexes
// over attrs only admit valid JSON (or NULL).
constexpr std::string_view kAttrs = "COALESCE(e.attrs,'{}')";

// The search resumes behind the inserted text, so a replacement is never scanned again. from must
// not be empty, because an empty pattern matches at every position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Callers put the result in parentheses and join it with AND, so "1=1" leaves the other condition
// to decide alone.
std::string whereOrAll(std::string_view where) {
  return where.empty() ? std::string("1=1") : std::string(where);
}

std::string trackParentsSQL() {
  // Three sources are joined by commas and only the outer commas are trimmed: with artistId
  // 'artist' and nothing else, ",artist," becomes "artist". DISTINCT works inside the relationship
  // list only, so an album named by both albumId and a relationship appears twice.
  return fmt::format(
      "TRIM(COALESCE(CAST(json_extract({0},'$.albumId') AS TEXT),'') || ',' || "
      "COALESCE(CAST(json_extract({0},'$.artistId') AS TEXT),'') || ',' || "
      "COALESCE((SELECT GROUP_CONCAT(DISTINCT r.to_entity_id) FROM relationships r "
      "WHERE r.from_entity_id=e.id AND r.rel_type IN ('music.on','music.by')),''), ',')",
      kAttrs);
}

std::string targetsSQL(std::string_view relType) {
  // GROUP_CONCAT over no rows is NULL, which COALESCE turns into ''. relType lands between SQL
  // quotes unescaped, so pass only constants without a quote.
  return fmt::format(
      "COALESCE((SELECT GROUP_CONCAT(DISTINCT r.to_entity_id) FROM relationships r "
      "WHERE r.from_entity_id=e.id AND r.rel_type='{}'),'')",
      relType);
}

// One focus member: the attribute at path (else at fallback) as JSON, SQL
// NULL (written as null) when absent.
std::string focusValue(std::string_view path, std::string_view fallback = "") {
  // json() marks the value as JSON, so json_object nests it instead of quoting it as a string. In
  // the fallback form, a JSON null stored at path counts as present and stops the fallback.
  if (fallback.empty()) return fmt::format("json({} -> '{}')", kAttrs, path);
  return fmt::format("json(COALESCE({0} -> '{1}', {0} -> '{2}'))", kAttrs, path, fallback);
}

// The SELECT list of the refresh statement, after e.id and e.type.
const std::string& refreshColumnsSQL() {
  // The order must match the INSERT column list from mode_id to focus. An empty title falls
  // through to name, then to canonical_name. A stored duration of 0 is not NULL, so it wins over
  // the streams; otherwise an ffprobe duration beats a longer one from another source, and 183500
  // ms gives 183.5. CROSS JOIN makes SQLite visit the episode's seasons before their shows.
  static const std::string columns = fmt::format(
      "COALESCE(e.mode_id,''),\n"
      "       COALESCE(NULLIF(CAST(json_extract({0},'$.title') AS TEXT),''),\n"
      "                NULLIF(CAST(json_extract({0},'$.name') AS TEXT),''), e.canonical_name),\n"
      "       COALESCE(e.sort_name,''),\n"
      "       COALESCE(CAST(json_extract({0},'$.year') AS INTEGER),0),\n"
      "       EXISTS (SELECT 1 FROM artwork art WHERE art.entity_id=e.id),\n"
      "       CASE e.type\n"
      "         WHEN 'music.track' THEN {1}\n"
      "         WHEN 'music.album' THEN {2}\n"
      "         WHEN 'tv.episode' THEN COALESCE((SELECT GROUP_CONCAT(DISTINCT show.to_entity_id)\n"
      "           FROM relationships season CROSS JOIN relationships show\n"
      "             ON show.from_entity_id=season.to_entity_id AND show.rel_type='tv.in_show'\n"
      "          WHERE season.from_entity_id=e.id AND season.rel_type='tv.in_season'),'')\n"
      "         WHEN 'tv.season' THEN {3}\n"
      "         WHEN 'comics.issue' THEN {4}\n"
      "         ELSE '' END,\n"
      "       COALESCE(CAST(json_extract({0},'$.durationSec') AS REAL),\n"
      "                CAST(json_extract({0},'$.duration_sec') AS REAL),\n"
      "                (SELECT COALESCE(\n"
      "                          MAX(CASE WHEN fs.source='ffprobe' THEN fs.duration_ms END),\n"
      "                          MAX(fs.duration_ms))/1000.0 FROM file_entities fe\n"
      "                   JOIN file_streams fs ON fs.file_id=fe.file_id\n"
      "                  WHERE fe.entity_id=e.id AND fs.duration_ms>0), 0),\n"
      "       CASE WHEN e.type IN ('music.album','music.artist','music.track','movies.movie',"
      "'tv.show')\n"
      "         THEN json_object('g', {5}, 'l', {6}, 'x', {7}, 'b', {8}, 'k', {9}, 'u', {10})\n"
      "         ELSE '' END",
      kAttrs, trackParentsSQL(), targetsSQL("music.by"), targetsSQL("tv.in_show"),
      targetsSQL("comics.in_series"), focusValue("$.genres", "$.artistGenres"),
      focusValue("$.labels"), focusValue("$.ext"), focusValue("$.audioFeatures.bpm", "$.bpm"),
      focusValue("$.audioFeatures.camelot", "$.camelot"),
      focusValue("$.audioFeatures.loudness_lufs", "$.loudness_lufs"));
  return columns;
}

}  // namespace

const std::string& hydrateSnapshotTypesSQL() {
  // Built at the first call and shared afterwards; the language makes this initialisation run once
  // even with concurrent callers.
  static const std::string text = [] {
    std::string out;
    for (std::string_view t : kHydrateSnapshotTypes) {
      if (!out.empty()) out += ",";
      out += "'";
      out += t;
      out += "'";
    }
    return out;
  }();
  return text;
}

// "" tells an unlisted type, which has a row unconditionally, from a listed one, whose row depends
// on content.
std::string hydrateIndexContentPredicateSQL(std::string_view type) {
  bool listed = false;
  for (std::string_view t : kContentTypes) listed = listed || t == type;
  if (!listed) return "";
  // The catalogue's one content definition, over the alias e.
  std::string predicate = directContentPredicate(type).sql;
  // The statements here alias the table as e, and SQLite no longer resolves the name entities once
  // it is aliased.
  replaceAll(predicate, "entities.", "e.");
  return predicate;
}

// Both the refresh and the prune statement embed this text, one plainly and one negated, so they
// cannot disagree about which entities belong in the index.
std::string buildHydrateIndexableEntitySQL() {
  std::string out = "CASE e.type\n";
  for (std::string_view type : kContentTypes) {
    std::string predicate = hydrateIndexContentPredicateSQL(type);
    // An empty predicate would produce "THEN ()", which SQLite rejects in each statement built
    // from it, so the program stops here with the type's name.
    if (predicate.empty()) {
      base::Logf("missing hydrate content predicate for {}", type);
      std::abort();
    }
    out += "  WHEN '";
    out += type;
    out += "' THEN (";
    out += predicate;
    out += ")\n";
  }
  // Types outside the list, such as music.genre, have a row without any content.
  out += "  ELSE 1\nEND";
  return out;
}

const std::string& hydrateIndexableEntitySQL() {
  static const std::string predicate = buildHydrateIndexableEntitySQL();
  return predicate;
}

std::string hydrateIndexRefreshWhereSQL(std::string_view where, std::string_view updatedAt) {
  // where may use the alias e and is parenthesised, so an OR inside it cannot bypass the indexable
  // test. IS NOT also compares NULLs correctly. updated_at is left out of the comparison: a new
  // time alone never rewrites a row, and an unchanged row keeps its old time. hidden_version is
  // not written here.
  return fmt::format(
      "INSERT INTO hydrate_index(id,type,mode_id,title,sort_name,year,has_art,parent_ids,"
      "duration_sec,focus,updated_at)\n"
      "SELECT e.id, e.type,\n"
      "       {0},\n"
      "       {1}\n"
      "  FROM entities e\n"
      " WHERE ({2}) AND ({3})\n"
      "ON CONFLICT(id) DO UPDATE SET type=excluded.type, mode_id=excluded.mode_id,\n"
      "  title=excluded.title, sort_name=excluded.sort_name, year=excluded.year,\n"
      "  has_art=excluded.has_art, parent_ids=excluded.parent_ids,\n"
      "  duration_sec=excluded.duration_sec, focus=excluded.focus,\n"
      "  updated_at=excluded.updated_at\n"
      " WHERE hydrate_index.type IS NOT excluded.type\n"
      "    OR hydrate_index.mode_id IS NOT excluded.mode_id\n"
      "    OR hydrate_index.title IS NOT excluded.title\n"
      "    OR hydrate_index.sort_name IS NOT excluded.sort_name\n"
      "    OR hydrate_index.year IS NOT excluded.year\n"
      "    OR hydrate_index.has_art IS NOT excluded.has_art\n"
      "    OR hydrate_index.parent_ids IS NOT excluded.parent_ids\n"
      "    OR hydrate_index.duration_sec IS NOT excluded.duration_sec\n"
      "    OR hydrate_index.focus IS NOT excluded.focus",
      refreshColumnsSQL(), updatedAt.empty() ? kHydrateUpdatedAtEntity : updatedAt,
      whereOrAll(where), hydrateIndexableEntitySQL());
}

std::string hydrateIndexPruneWhereSQL(std::string_view where) {
  // Candidates come from entities, so a row whose entity no longer exists is not reached by this
  // statement. A predicate that yields NULL would neither refresh nor prune.
  return fmt::format(
      "DELETE FROM hydrate_index\n WHERE id IN (\n   SELECT e.id\n     FROM entities e\n"
      "    WHERE ({}) AND NOT ({})\n )",
      whereOrAll(where), hydrateIndexableEntitySQL());
}

std::string hydrateIndexMaintainWhereSQL(std::string_view where, std::string_view updatedAt) {
  // Both halves get the same where, so each selected entity is either refreshed or pruned. The
  // text ends without a semicolon.
  return hydrateIndexRefreshWhereSQL(where, updatedAt) + ";\n" + hydrateIndexPruneWhereSQL(where);
}

std::string hydrateIndexIDArrayJSON(const std::vector<std::string>& ids) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t size = 2;
  // Two quotes and a comma for each identifier, on top of the two brackets: {"a","b"} reserves 10
  // bytes for 9. Escapes can exceed this, and the string then grows.
  for (const auto& id : ids) size += id.size() + 3;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (const char c : ids[i]) {
      // char may be signed; without the cast a byte such as 0xc3 would be negative, pass as a
      // control byte and index kHex out of range.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (b < 0x20) {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string hydrateHiddenVersionSQL(std::string_view idExpr) {
  // idExpr is pasted as SQL and should be qualified, since a bare id would be looked up among the
  // joined tables first. The inner joins mean that a set whose primary member does not exist hides
  // nothing.
  return fmt::format(
      "EXISTS (SELECT 1 FROM version_set_members member\n"
      "          JOIN version_sets versions ON versions.id=member.set_id\n"
      "          JOIN version_set_members primary_member\n"
      "            ON primary_member.id=versions.primary_member_id\n"
      "         WHERE member.entity_id={}\n"
      "           AND primary_member.entity_id<>member.entity_id)",
      idExpr);
}

std::string hydrateHiddenVersionValueSQL(std::string_view idExpr, std::string_view shownExpr) {
  // The shown test comes first, so turning the setting on clears the flag for members and
  // non-members alike.
  return fmt::format("CASE WHEN {} THEN 0 WHEN {} THEN 1 ELSE 0 END", shownExpr,
                     hydrateHiddenVersionSQL(idExpr));
}

std::string_view hydrateShowHiddenSettingSQL() {
  // A missing setting reads as 'false', which is not in the list. ' Yes' with a leading space is
  // off as well, while 'Yes' is on.
  return "COALESCE((SELECT LOWER(value) FROM settings WHERE key='show_hidden_tracks_albums'),"
         "'false') IN ('1','true','yes','on','enabled')";
}

}  // namespace orvane::graph

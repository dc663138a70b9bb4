// The store's basic read side: single entities, pages of one type in a
// client-chosen order, an entity's neighbours, its artwork in display order
// and the one file that plays for it. Nothing here writes or takes a lock.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/collection_order.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kDefaultPageLimit = 100;
constexpr int64_t kMaxPageLimit = 500;

// A limit outside 1..500 is replaced rather than clamped: 500 stays 500, but 0, -1 and 501 all
// become 100. A caller that works out its next offset from the limit it asked for must therefore
// stay inside the range.
int64_t pageLimit(int64_t limit) {
  return limit >= 1 && limit <= kMaxPageLimit ? limit : kDefaultPageLimit;
}

// The lower-cased, trimmed role of fe, the normalised extension of f and
// whether f is audio; the building blocks of the preference order.
constexpr std::string_view kRoleExpr = "lower(trim(COALESCE(fe.role,'')))";
// ltrim strips every leading dot, so '.FLAC', 'flac' and '..flac' all compare as 'flac'. NULL
// becomes the empty string, which is in none of the extension lists.
constexpr std::string_view kExtExpr = "lower(ltrim(COALESCE(f.extension,''),'.'))";

// Either test is enough: a detected type that begins with 'audio', or a known extension when the
// type is missing or says something else. Both inputs are coalesced, so the result is 0 or 1 and
// not NULL, which keeps NOT and CASE WHEN predictable in the preference order.
std::string audioExpr() {
  return fmt::format(
      "(substr(lower(trim(COALESCE(f.detected_type,''))),1,5)='audio' OR {} IN "
      "('mp3','flac','wav','wave','w64','wav64','m4a','m4b','aac','alac','ogg','oga','opus',"
      "'aiff','aif','aifc','dsf','dff','wv','ape','tak','tta'))",
      kExtExpr);
}

// The column name is spliced into the text, so it has to be a fixed name from the code and not
// client input. The subquery refers to the outer alias f. The inner COALESCE turns an unknown
// figure into 0, and the outer one covers a file without audio streams, where MAX over no rows is
// NULL.
std::string audioStreamMaxSQL(std::string_view column) {
  return fmt::format(
      "COALESCE((SELECT MAX(COALESCE(s.{0},0)) FROM file_streams s WHERE s.file_id=f.id AND "
      "s.stream_type='audio'),0)",
      column);
}

// Each term matters only when all terms before it tie, so their sequence is the policy: a
// 'version' file of any quality ranks behind a 'primary' one. Part numbers are cast to integers,
// so 'part2' sorts before 'part10', where text order would reverse them. By frame area, 3840x2160
// (8294400) comes before 1920x1080 (2073600). The text expects the aliases fe and f in the
// surrounding query and holds no placeholders.
std::string buildFilePreferenceOrder() {
  const std::string audio = audioExpr();
  const std::string role(kRoleExpr);
  std::string out;
  // 1. Role class: primary, version, plain or part, anything else.
  out += fmt::format(
      "CASE WHEN {0}='primary' OR substr({0},1,8)='primary:' THEN 0 "
      "WHEN {0}='version' OR substr({0},1,8)='version:' THEN 1 "
      "WHEN {0}='' OR {0} GLOB 'part[0-9]*' OR substr({0},1,5)='part:' THEN 2 "
      "ELSE 3 END ASC, ",
      role);
  // 2. Part number.
  out += fmt::format(
      "CASE WHEN {0} GLOB 'part[0-9]*' THEN CAST(substr({0},5) AS INTEGER) "
      "WHEN substr({0},1,5)='part:' THEN CAST(substr({0},6) AS INTEGER) ELSE 0 END ASC, ",
      role);
  // 3. Lossless audio before lossy audio; files that are not audio tie.
  out += fmt::format(
      "CASE WHEN NOT {0} THEN 0 "
      "WHEN {1} IN ('flac','alac','wav','wave','aiff','aif','wv','ape','tak','tta','dsf','dff') "
      "THEN 0 "
      "WHEN EXISTS(SELECT 1 FROM file_streams s WHERE s.file_id=f.id AND s.stream_type='audio' "
      "AND (lower(s.codec) IN ('flac','alac','wavpack','ape','tak','tta') "
      "OR substr(lower(s.codec),1,4)='pcm_' OR substr(lower(s.codec),1,3)='dsd')) THEN 0 "
      "ELSE 1 END ASC, ",
      audio, kExtExpr);
  // 4-6. The largest video frame, height and bitrate, for files that are
  // not audio.
  out += fmt::format(
      "CASE WHEN {0} THEN 0 ELSE COALESCE((SELECT MAX(COALESCE(s.width,0)*COALESCE(s.height,0)) "
      "FROM file_streams s WHERE s.file_id=f.id AND s.stream_type='video'),0) END DESC, ",
      audio);
  // Audio files score 0 here as well, so an embedded cover picture stored as a video stream cannot
  // lift one audio file above another.
  out +=
      fmt::format("CASE WHEN {0} THEN 0 ELSE {1} END DESC, ", audio, videoStreamMaxSQL("height"));
  out +=
      fmt::format("CASE WHEN {0} THEN 0 ELSE {1} END DESC, ", audio, videoStreamMaxSQL("bitrate"));
  // 7-9. The best audio stream, for every file.
  out += audioStreamMaxSQL("sample_rate") + " DESC, ";
  out += audioStreamMaxSQL("bit_depth") + " DESC, ";
  out += audioStreamMaxSQL("bitrate") + " DESC, ";
  // 10-11. Size, then a stable tie-break.
  out += "COALESCE(f.size,0) DESC, lower(f.path) ASC, f.path ASC, f.id ASC";
  return out;
}

// The allowed libraries of a present set: flagged true and not blank after
// trimming, untrimmed and ascending (the map's order).
std::vector<std::string> allowedLibraryIDs(const std::map<std::string, bool>& allowed) {
  std::vector<std::string> ids;
  for (const auto& [id, ok] : allowed) {
    if (ok && !base::TrimSpace(id).empty()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

// --- shared SQL and row readers ---

// Reads one file row of the playable links of entityId (and fileId when not
// empty), restricted to the allowed libraries; ordered by preference when
// ordered is set. kErrNoRows when there is none.
base::Result<core::File> playableFile(const base::Context& ctx, sql::Executor& db,
                                      std::string_view entityId, std::string_view fileId,
                                      const std::map<std::string, bool>* allowedLibraries,
                                      bool ordered) {
  // Placeholders are matched by position, so each condition added below must append its argument
  // in the same step. The link condition is spliced in without an argument of its own.
  std::string q = fmt::format(
      "SELECT {} FROM file_entities fe JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=? AND {}",
      kFileRowColumns, kPlayableLinkSQL);
  sql::Args args = {entityId};
  if (!fileId.empty()) {
    q += " AND f.id=?";
    args.emplace_back(fileId);
  }
  // Null means no restriction, whereas a map without a usable id admits nothing. That second case
  // returns before the query is built, since treating it like null would open every library.
  if (allowedLibraries != nullptr) {
    std::vector<std::string> libraries = allowedLibraryIDs(*allowedLibraries);
    if (libraries.empty()) return sql::kErrNoRows;
    q += " AND f.library_id IN (" + placeholders(static_cast<int>(libraries.size())) + ")";
    args.insert(args.end(), libraries.begin(), libraries.end());
  }
  // With a fixed file id the order has no choice to make, so callers can skip the cost of its
  // stream subqueries. Without a file id and without the order, LIMIT 1 would pick an arbitrary
  // link.
  if (ordered) q += " ORDER BY " + filePreferenceOrderSQL();
  q += " LIMIT 1";
  core::File out;
  Error err = db.QueryRow(ctx, q, args, [&](const sql::Row& row) {
    out = scanFileRow(row);
    return Error();
  });
  // A query without a matching row arrives here as an error too, so callers must tell kErrNoRows
  // apart from a real failure.
  if (err) return err;
  return out;
}


// Built on the first call and kept for the life of the process; C++ makes that initialisation safe
// when several threads arrive at once, and the returned reference stays valid.
const std::string& filePreferenceOrderSQL() {
  static const std::string order = buildFilePreferenceOrder();
  return order;
}

// The video counterpart of audioStreamMaxSQL, with the same demands: a fixed column name, the
// outer alias f, and 0 for a missing stream or figure.
std::string videoStreamMaxSQL(std::string_view column) {
  return fmt::format(
      "COALESCE((SELECT MAX(COALESCE(s.{0},0)) FROM file_streams s WHERE s.file_id=f.id AND "
      "s.stream_type='video'),0)",
      column);
}

// The ranking goes: the selected image, materialized rows, local origin, source rank, kind, pixel
// area, id. Area counts only within one kind, so a small poster still precedes a huge fanart. An
// unlisted source with a plain path such as /art/cover.jpg counts as local but then takes the last
// source rank, 4. selectedExpr is spliced in exactly once, so passing "?" adds one argument, bound
// after those of the WHERE clause.
std::string artworkDisplayOrderSQL(std::string_view selectedExpr) {
  constexpr std::string_view kSource = "lower(trim(COALESCE(a.source,'')))";
  constexpr std::string_view kLocator =
      "trim(CASE WHEN a.source_uri IS NULL OR a.source_uri='' THEN a.uri ELSE a.source_uri END)";
  return fmt::format(
      "CASE WHEN a.id={0} THEN 0 ELSE 1 END ASC, "
      "a.materialized DESC, "
      "CASE WHEN {1} IN ('sidecar','sidecar-primary','local','embedded','nfo','plex','roon',"
      "'user','manual') OR lower(substr({2},1,7))='file://' OR lower(substr({2},1,6))='smb://' "
      "OR ({2}<>'' AND instr({2},'://')=0) THEN 0 ELSE 1 END ASC, "
      "CASE {1} WHEN 'user' THEN 0 WHEN 'manual' THEN 0 WHEN 'sidecar-primary' THEN 1 "
      "WHEN 'sidecar' THEN 2 WHEN 'local' THEN 2 WHEN 'embedded' THEN 2 WHEN 'nfo' THEN 2 "
      "WHEN 'plex' THEN 3 WHEN 'roon' THEN 3 ELSE 4 END ASC, "
      "CASE a.kind WHEN 'poster' THEN 0 WHEN 'cover' THEN 1 WHEN 'photo' THEN 2 "
      "WHEN 'thumbnail' THEN 3 WHEN 'fanart' THEN 4 WHEN 'backdrop' THEN 5 WHEN 'banner' THEN 6 "
      "WHEN 'logo' THEN 7 WHEN 'clearart' THEN 8 ELSE 9 END ASC, "
      "COALESCE(a.width,0)*COALESCE(a.height,0) DESC, "
      "a.id ASC",
      selectedExpr, kSource, kLocator);
}

// Columns are read by position, ten in a row from first, so this sequence has to match the select
// list. The offset lets a joined query place other columns before the file's.
core::File scanFileRow(const sql::Row& row, int first) {
  core::File f;
  f.id = row.Text(first);
  f.libraryId = row.Text(first + 1);
  f.uri = row.Text(first + 2);
  f.path = row.Text(first + 3);
  f.size = row.Int(first + 4);
  // A NULL or unparsable time leaves modifiedAt at its default instead of failing the whole row.
  if (!row.IsNull(first + 5)) {
    if (auto t = base::ParseRFC3339(row.TextView(first + 5))) f.modifiedAt = *t;
  }
  f.contentHash = row.Text(first + 6);
  f.extension = row.Text(first + 7);
  f.detectedType = row.Text(first + 8);
  f.scanStatus = row.Text(first + 9);
  return f;
}

// --- EntityReads operations ---

base::Result<std::vector<core::Entity>> EntityReads::EntitiesByTypeOrdered(
    const base::Context& ctx, std::string_view entityType, std::string_view orderKey, int64_t limit,
    int64_t offset, const LibraryScope& scope) {
  // Normalised before the composer branch, so both paths receive a limit within 1..500.
  limit = pageLimit(limit);
  if (scope.keepsNothing()) return std::vector<core::Entity>{};
  // Composers are not looked up under this type name: the helper selects 'music.artist' entities
  // by their relationships, so the plain type query below would not give the same list.
  if (entityType == "music.composer") {
    return musicComposersOrdered(ctx, scope, orderKey, limit, offset);
  }
  std::string q =
      fmt::format("SELECT {} FROM entities WHERE entities.type=?", entityRowColumns("entities"));
  sql::Args args = {entityType};
  // With A as a set's primary and B as another member, B is dropped and A stays. The inner joins
  // mean that a set whose primary member cannot be found hides nothing. Being a non-primary member
  // of one set is enough to be hidden, even if the entity leads another.
  if (entityType == "music.album" || entityType == "music.track") {
    // A non-primary member of any version set stays out of the list unless
    // the owner asked to see hidden versions.
    q += " AND (EXISTS(SELECT 1 FROM settings st WHERE st.key='show_hidden_tracks_albums' AND "
         "lower(st.value) IN ('1','true','yes','on','enabled')) "
         "OR NOT EXISTS(SELECT 1 FROM version_set_members m "
         "JOIN version_sets vs ON vs.id=m.set_id "
         "JOIN version_set_members pm ON pm.id=vs.primary_member_id "
         "WHERE m.entity_id=entities.id AND pm.entity_id<>entities.id))";
  }
  // The scope test comes before LIMIT, so a page is filled from permitted entities instead of
  // being thinned afterwards. Its arguments must land between the type and the two paging values.
  appendLibraryScopeTest(scope, "entities.id", q, args);
  // An ordering cannot be passed as a bound value, so the client's key goes through
  // entityListOrderExpr, and what that returns becomes part of the statement.
  q += " ORDER BY " + entityListOrderExpr(orderKey) + " LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  return scanEntities(ctx, store_.readDB(), q, args);
}

base::Result<std::vector<core::Entity>> EntityReads::musicComposersOrdered(
    const base::Context& ctx, const LibraryScope& scope, std::string_view orderKey, int64_t limit,
    int64_t offset) {
  // The condition is built first because the scope test appends to both the text and the
  // arguments, and the paging values have to follow them.
  std::string where = "entities.type='music.artist'";
  sql::Args args;
  appendLibraryScopeTest(scope, "entities.id", where, args);
  // The join gives one row per composed work, so an artist with twelve works would fill twelve
  // places of the page. DISTINCT folds them before LIMIT and OFFSET count rows.
  const std::string q = fmt::format(
      "SELECT DISTINCT {} FROM entities JOIN relationships r ON r.from_entity_id=entities.id AND "
      "r.rel_type='music.composed' WHERE {} ORDER BY {} LIMIT ? OFFSET ?",
      entityRowColumns("entities"), where, entityListOrderExpr(orderKey));
  args.emplace_back(limit);
  args.emplace_back(offset);
  return scanEntities(ctx, store_.readDB(), q, args);
}

base::Result<std::optional<core::Entity>> EntityReads::Entity(const base::Context& ctx,
                                                              std::string_view id) {
  return entityTx(ctx, store_.readDB(), id);
}

base::Result<std::optional<core::Entity>> EntityReads::entityTx(const base::Context& ctx,
                                                                sql::Executor& db,
                                                                std::string_view id) {
  return entityByID(ctx, db, id);
}

base::Result<std::vector<core::Entity>> EntityReads::EntitiesNamed(
    const base::Context& ctx, const std::vector<std::string>& types, std::string_view name) {
  constexpr size_t kMaxTypes = 50;
  if (types.empty()) return std::vector<core::Entity>{};
  // Too many types are refused rather than cut, so a caller cannot mistake a partial answer for a
  // complete one.
  if (types.size() > kMaxTypes) return base::Error::New("entities named: too many types");
  const std::string q = fmt::format(
      "SELECT {} FROM entities WHERE type IN ({}) "
      "AND (canonical_name = ? COLLATE NOCASE OR sort_name = ? COLLATE NOCASE) "
      "ORDER BY mode_id, type, sort_name",
      kEntityRowColumns, placeholders(static_cast<int>(types.size())));
  // The types come first because the IN list precedes the name tests in the statement; the name is
  // then bound twice, once for each column.
  sql::Args args(types.begin(), types.end());
  args.emplace_back(name);
  args.emplace_back(name);
  return scanEntities(ctx, store_.readDB(), q, args);
}

base::Result<std::vector<core::Entity>> EntityReads::EntitiesByIDs(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  // Bounds the number of placeholders in one statement, as SQLite limits bound parameters. 1200
  // distinct ids run as 500, 500 and 200.
  constexpr size_t kChunk = 500;
  const std::vector<std::string> wanted = uniqueNonEmpty(ids);
  // An IN query does not return rows in the order of its list, and the chunks arrive separately,
  // so rows are gathered by id and put in request order at the end.
  std::map<std::string, core::Entity, std::less<>> found;
  for (size_t start = 0; start < wanted.size(); start += kChunk) {
    const size_t n = std::min(kChunk, wanted.size() - start);
    const std::string q = fmt::format("SELECT {} FROM entities WHERE id IN ({})", kEntityRowColumns,
                                      placeholders(static_cast<int>(n)));
    sql::Args args(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                   wanted.begin() + static_cast<std::ptrdiff_t>(start + n));
    Error err = store_.readDB().Query(ctx, q, args, [&](const sql::Row& row) {
      core::Entity e = scanEntityRow(row);
      // The key is copied out first because the entity itself is moved into the map in the same
      // call.
      std::string id = e.id;
      found.emplace(std::move(id), std::move(e));
      return Error();
    });
    if (err) return err;
  }
  std::vector<core::Entity> out;
  out.reserve(found.size());
  // The wanted ids are unique, so each map entry is moved from at most once. Ids without a row are
  // skipped, which can make the result shorter than the request.
  for (const std::string& id : wanted) {
    auto it = found.find(id);
    if (it != found.end()) out.push_back(std::move(it->second));
  }
  return out;
}

base::Result<std::vector<core::Entity>> EntityReads::Related(const base::Context& ctx,
                                                             std::string_view id,
                                                             std::string_view relType,
                                                             bool outgoing) {
  // Blank cursor values start at the beginning, and the fixed 500 truncates silently; AllRelated
  // is the variant that reads on.
  return RelatedAfter(ctx, id, relType, outgoing, "", "", 500);
}

base::Result<std::vector<core::Entity>> EntityReads::RelatedAfter(
    const base::Context& ctx, std::string_view id, std::string_view relType, bool outgoing,
    std::string_view afterSortName, std::string_view afterId, int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 500;
  // The flag swaps the two ends: for outgoing links the given id is matched against from_entity_id
  // and the entity is joined through to_entity_id, and the reverse for incoming ones. Only these
  // two fixed column names are spliced in; the id is bound.
  std::string q =
      fmt::format("SELECT {} FROM relationships r JOIN entities e ON e.id=r.{} WHERE r.{}=?",
                  entityRowColumns("e"), outgoing ? "to_entity_id" : "from_entity_id",
                  outgoing ? "from_entity_id" : "to_entity_id");
  sql::Args args = {id};
  if (!relType.empty()) {
    q += " AND r.rel_type=?";
    args.emplace_back(relType);
  }
  // One non-blank part is enough to apply the cursor, so paging also works among entities with a
  // blank sort name. After ("Blue", "e7") come ("Blue", "e9") and ("Cello", "e1"), but not
  // ("Blue", "e3"). The sort name is bound twice because it appears in both halves of the test.
  if (!afterSortName.empty() || !afterId.empty()) {
    q += " AND (e.sort_name > ? OR (e.sort_name = ? AND e.id > ?))";
    args.emplace_back(afterSortName);
    args.emplace_back(afterSortName);
    args.emplace_back(afterId);
  }
  // This order must stay the same as the cursor comparison above; otherwise pages would skip or
  // repeat entities.
  q += " ORDER BY e.sort_name, e.id LIMIT ?";
  args.emplace_back(limit);
  return scanEntities(ctx, store_.readDB(), q, args);
}

base::Result<std::vector<core::Entity>> EntityReads::AllRelated(const base::Context& ctx,
                                                                std::string_view id,
                                                                std::string_view relType,
                                                                bool outgoing) {
  // This must stay within the 1..1000 that RelatedAfter accepts. A value of 2000 would be replaced
  // by 500 there, and the first full page would then look short and end the loop early.
  constexpr int64_t kPage = 500;
  std::vector<core::Entity> out;
  for (;;) {
    // The cursor strings are copies, so they do not depend on the vector, which grows further
    // down.
    const std::string afterSort = out.empty() ? std::string() : out.back().sortName;
    const std::string afterId = out.empty() ? std::string() : out.back().id;
    auto page = RelatedAfter(ctx, id, relType, outgoing, afterSort, afterId, kPage);
    // A failing page discards what was gathered, so a caller gets either the full list or an
    // error.
    if (!page) return page.error();
    // A full page may still be the last, so exactly 1000 neighbours take three queries: 500, 500
    // and an empty one that ends the loop.
    const bool last = static_cast<int64_t>(page->size()) < kPage;
    for (core::Entity& e : *page) out.push_back(std::move(e));
    if (last) return out;
  }
}

base::Result<std::vector<core::EntityRelation>> EntityReads::RelatedDetails(
    const base::Context& ctx, std::string_view id) {
  // The text is fixed, so it is assembled once. Both halves of the union must select the same
  // columns in the same sequence. UNION ALL keeps a relationship from an entity to itself twice,
  // once per direction, and 'incoming' sorts before 'outgoing' as text.
  static const std::string q = [] {
    constexpr std::string_view kRel =
        "r.id, r.from_entity_id, r.to_entity_id, r.rel_type, COALESCE(r.role,''), "
        "COALESCE(r.source,''), COALESCE(r.confidence,0), r.created_at";
    const std::string cols = entityRowColumns("e");
    return fmt::format(
        "SELECT {0}, {1}, 'outgoing' AS direction FROM relationships r "
        "JOIN entities e ON e.id=r.to_entity_id WHERE r.from_entity_id=? "
        "UNION ALL "
        "SELECT {0}, {1}, 'incoming' AS direction FROM relationships r "
        "JOIN entities e ON e.id=r.from_entity_id WHERE r.to_entity_id=? "
        "ORDER BY direction, rel_type, sort_name",
        kRel, cols);
  }();
  std::vector<core::EntityRelation> out;
  Error err = store_.readDB().Query(ctx, q, {id, id}, [&](const sql::Row& row) {
    core::EntityRelation rel;
    rel.relationship.id = row.Text(0);
    rel.relationship.fromEntityId = row.Text(1);
    rel.relationship.toEntityId = row.Text(2);
    rel.relationship.relType = row.Text(3);
    rel.relationship.role = row.Text(4);
    rel.relationship.source = row.Text(5);
    rel.relationship.confidence = row.Double(6);
    rel.relationship.createdAt = parseEntityTime(row.TextView(7));
    // Columns 0 to 7 hold the relationship, 8 to 16 the entity and 17 the direction. Adding a
    // column to the entity list or to the relationship part shifts these positions, so both
    // offsets have to change with it.
    rel.entity = scanEntityRow(row, 8);
    rel.direction = row.Text(17);
    out.push_back(std::move(rel));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<core::Artwork>> EntityReads::ArtworkFor(const base::Context& ctx,
                                                                 std::string_view entityId) {
  sql::Pool& db = store_.readDB();
  std::string selectedId;
  std::string selectionSource;
  // The selection is read first because the main query needs its id for sorting and the row
  // callback needs it for marking.
  Error err = db.QueryRow(ctx,
                          "SELECT artwork_id, source FROM artwork_selections WHERE entity_id=? AND "
                          "slot='primary'",
                          {entityId}, [&](const sql::Row& row) {
                            selectedId = row.Text(0);
                            selectionSource = row.Text(1);
                            return Error();
                          });
  // Having no primary selection is normal: the artwork is then listed with none marked. Any other
  // error ends the call.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;

  // The entity id fills the WHERE placeholder and the selected id the one inside the ORDER BY, so
  // the arguments must be passed in that sequence.
  static const std::string q =
      fmt::format("SELECT {} FROM artwork a WHERE a.entity_id=? ORDER BY {}",
                  artworkRowColumns("a"), artworkDisplayOrderSQL("?"));
  std::vector<core::Artwork> out;
  err = db.Query(ctx, q, {entityId, selectedId}, [&](const sql::Row& row) {
    core::Artwork a = scanArtworkRow(row);
    // The mark is set per returned row, so a selection that points to an artwork row not belonging
    // to this entity marks nothing.
    if (!selectedId.empty() && a.id == selectedId) {
      a.selected = true;
      a.selectionSource = selectionSource;
    }
    out.push_back(std::move(a));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<std::string>> EntityReads::ArtworkEntityIDs(const base::Context& ctx) {
  std::vector<std::string> out;
  Error err = store_.DB().Query(ctx, "SELECT DISTINCT entity_id FROM artwork ORDER BY entity_id",
                                {}, [&](const sql::Row& row) {
                                  out.push_back(row.Text(0));
                                  return Error();
                                });
  if (err) return err;
  return out;
}

base::Result<core::File> EntityReads::FileForEntityFileInLibraries(
    const base::Context& ctx, std::string_view entityId, std::string_view fileId,
    const std::map<std::string, bool>* allowedLibraries) {
  // An empty file id would drop the file condition; no file has it.
  if (fileId.empty()) return sql::kErrNoRows;
  // The order is off because the file is already fixed; the link and library conditions still
  // apply, so knowing a file id does not get past them.
  return playableFile(ctx, store_.readDB(), entityId, fileId, allowedLibraries, false);
}

base::Result<core::File> EntityReads::FileForEntityInLibraries(
    const base::Context& ctx, std::string_view entityId,
    const std::map<std::string, bool>* allowedLibraries) {
  // The library map goes into this lookup as well as into the file query, so the same restriction
  // is given to both steps.
  auto primary = store_.browse().VersionPrimaryTarget(ctx, entityId, allowedLibraries);
  if (!primary) return primary.error();
  std::string target(entityId);
  if (primary->found) {
    // A track with alternate versions plays through its set's primary: the
    // designated file or nothing, never the track's own other files.
    if (!primary->fileId.empty()) {
      return FileForEntityFileInLibraries(ctx, primary->entityId, primary->fileId,
                                          allowedLibraries);
    }
    // A primary without a designated file changes only whose links are searched: the best file of
    // that entity is chosen, not one of the entity asked for.
    target = primary->entityId;
  }
  // The empty file id is deliberate here: it leaves out the file condition, so all playable links
  // of the target compete and the preference order decides.
  return playableFile(ctx, store_.readDB(), target, "", allowedLibraries, true);
}

}  // namespace orvane::graph

// The metadata coverage report: per entity type, how many entities have a
// description, pictures, identifiers and enrichment verdicts, how many are
// ready for display, and the state of the enrichment queues and the
// provider cache. Each measure group is one aggregate statement over a
// materialised per-entity row set, so a type costs one pass per group.
#include "graph/reports/reports.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The SQL compares with a strict greater-than, so a description of 50 characters does not count
// and one of 51 does. LENGTH runs on the untrimmed text, so white space counts towards it. In each
// statement that uses it, this is the first bound parameter.
constexpr int64_t kDescriptionThreshold = 50;

// SQL's TRIM of the white space the catalogue's texts may carry.
#define WS "char(32,9,10,11,12,13)"

// Reads the seven base counts and the five status counts at column first.
int readCounts(const sql::Row& row, int first, CoverageCounts& c) {
  // Columns are taken strictly by position, so the order here must match the order of the sums in
  // countSums. The return value is the first unread column: starting at 0 it returns 12, which
  // lets a second population be read straight after the first.
  int i = first;
  c.total = row.Int(i++);
  c.withDescription = row.Int(i++);
  c.withAnyArtwork = row.Int(i++);
  c.withPrimaryArtwork = row.Int(i++);
  c.withMaterializedPrimaryArtwork = row.Int(i++);
  c.withExternalId = row.Int(i++);
  c.neverAttempted = row.Int(i++);
  // Each declarator is a full expression of its own, so the increments run left to right and the
  // five columns cannot be swapped. Passing row.Int(i++) five times as arguments of one call would
  // lose that order.
  const int64_t ok = row.Int(i++), partial = row.Int(i++), notFound = row.Int(i++),
                errors = row.Int(i++), unknown = row.Int(i++);
  putCoverageStatuses(c.registryEnrich, ok, partial, notFound, errors, unknown);
  return i;
}

// The per-entity columns of the base measures over entities e with their
// registry row r (parameters: threshold, kind, kind). The three artwork
// tests share one range scan of the entity's pictures (bit 1: any, 2: of
// the primary kind, 4: of that kind and stored), and the any-verdict test
// runs only for entities without a registry row (which is a verdict).
constexpr std::string_view kBaseColumns =
    "(LENGTH(COALESCE(e.description,''))>?) AS has_desc,"
    "COALESCE((SELECT 1|(MAX(a.kind=?)<<1)|(MAX(a.kind=? AND a.materialized=1)<<2) "
    "FROM artwork a WHERE a.entity_id=e.id),0) AS art,"
    "EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id) AS has_xid,"
    "CASE WHEN r.entity_id IS NOT NULL THEN 0 "
    "ELSE NOT EXISTS(SELECT 1 FROM entity_enrich n WHERE n.entity_id=e.id) END AS never,"
    "r.entity_id IS NOT NULL AS has_registry,"
    "r.status AS rstatus";

// The twelve sums of one population; weight is 1 or a 0/1 column.
std::string countSums(std::string_view weight, bool emptyStatusIsUnknown) {
  // The weight multiplies each test, so a row of weight 0 adds nothing to any sum, the total
  // included. SUM over no rows is NULL, hence the COALESCE: a type without entities yields twelve
  // zeros.
  const std::string w(weight);
  auto sum = [&](std::string_view expr) {
    return "COALESCE(SUM(" + w + "*(" + std::string(expr) + ")),0)";
  };
  // The two rules differ only for a registry row whose status is empty or NULL. With the flag set
  // such a row is unknown; without it the row appears under no status at all, though it still
  // keeps the entity out of never. An entity without a registry row is unknown under neither rule.
  const std::string unknown =
      emptyStatusIsUnknown
          ? "has_registry AND COALESCE(rstatus,'') NOT IN ('ok','partial','not_found','error')"
          : "COALESCE(rstatus,'')<>'' AND rstatus NOT IN ('ok','partial','not_found','error')";
  // The bits of art are tested one by one: a picture of another kind gives 1, an unstored one of
  // the primary kind gives 3, a stored one gives 7. IS yields 0 rather than NULL for an absent
  // status. These twelve positions are what readCounts relies on, so a new sum must be added in
  // both places.
  return sum("1") + "," + sum("has_desc") + "," + sum("(art&1)>0") + "," + sum("(art&2)>0") + "," +
         sum("(art&4)>0") + "," + sum("has_xid") + "," + sum("never") + "," +
         sum("rstatus IS 'ok'") + "," + sum("rstatus IS 'partial'") + "," +
         sum("rstatus IS 'not_found'") + "," + sum("rstatus IS 'error'") + "," + sum(unknown);
}

// Runs a statement whose first column is the number wanted. The value is written only from the row
// callback, so on a failure before that the caller's initial value stays and only the returned
// error tells the two apart.
Error queryInt(sql::Executor& db, const base::Context& ctx, std::string_view q,
               const sql::Args& args, int64_t& out) {
  return db.QueryRow(ctx, q, args, [&](const sql::Row& row) {
    out = row.Int(0);
    return Error();
  });
}

// The resolved-title, context and display-ready expressions of a type, over
// the per-entity columns of the presentation statement.
struct PresentationExprs {
  // The three texts belong to different scopes. Title and context read the entity alias e and go
  // into the inner select, while ready names the columns of the finished row set (has_title,
  // has_year and so on) and works only in the outer sums. None of them holds a placeholder, so
  // they do not shift the bound parameters.
  std::string title;
  std::string context;
  std::string ready;
};

PresentationExprs presentationExprs(std::string_view type) {
  PresentationExprs p;
  // An episode has no fallback to its stored names: without a title member it has no resolved
  // title. Both numbers must be above 0, and the cast lets numeric text pass, so season 1 with
  // episode "2" has context while episode 0 or an absent one does not.
  if (type == "tv.episode") {
    p.title = "TRIM(COALESCE(json_extract(e.attrs,'$.title'),''), " WS ")<>''";
    p.context =
        "CAST(COALESCE(json_extract(e.attrs,'$.season'),0) AS INTEGER)>0 AND "
        "CAST(COALESCE(json_extract(e.attrs,'$.episode'),0) AS INTEGER)>0";
  } else {
    // COALESCE takes the first member that is not NULL, not the first that has text. A film with
    // the title "" therefore stops there and fails the test, even if its canonical name is filled.
    // Only an absent or JSON null title lets the search go on to name, sort_name and
    // canonical_name.
    p.title =
        "TRIM(COALESCE(json_extract(e.attrs,'$.title'),json_extract(e.attrs,'$.name'),"
        "e.sort_name,e.canonical_name,''), " WS ")<>''";
    // Albums and tracks look at the same two members in opposite order, and again the first
    // non-NULL one decides. An album with a blank albumArtist and the artist "X" has no context,
    // while one with only the artist does.
    if (type == "music.album") {
      p.context =
          "TRIM(COALESCE(json_extract(e.attrs,'$.albumArtist'),json_extract(e.attrs,'$.artist'),"
          "''), " WS ")<>''";
    } else if (type == "music.track") {
      p.context =
          "TRIM(COALESCE(json_extract(e.attrs,'$.artist'),json_extract(e.attrs,'$.albumArtist'),"
          "''), " WS ")<>''";
    } else {
      // Types without a context test pass it outright, so their withContext equals their total.
      p.context = "1";
    }
  }
  // Each conjunction is built from 0/1 columns of the row set. A film with title, year and long
  // description but no poster is not ready. The primary picture need not be stored to count here,
  // unlike in the materialised count of the base measures.
  if (type == "tv.show" || type == "movies.movie") {
    p.ready = "has_title AND has_year AND has_desc AND has_primary";
  } else if (type == "music.album") {
    p.ready = "has_title AND has_context AND has_primary";
  } else if (type == "music.track" || type == "tv.episode") {
    p.ready = "has_title AND has_context";
  } else if (type == "music.artist") {
    p.ready = "has_title AND has_primary";
  } else {
    p.ready = "has_title";
  }
  return p;
}

void readPresentation(const sql::Row& row, int first, PresentationCoverage& p) {
  // The positions follow the seven sums built in presentationCoverage. Unlike readCounts this
  // returns no next column, so the caller must know that one population is seven columns wide.
  int i = first;
  p.total = row.Int(i++);
  p.withResolvedTitle = row.Int(i++);
  p.withYearOrDate = row.Int(i++);
  p.withGenres = row.Int(i++);
  p.withPeople = row.Int(i++);
  p.withContext = row.Int(i++);
  p.displayReady = row.Int(i++);
}

}  // namespace

// The order of the pairs becomes the order of the entries in the report. The second string is
// compared with artwork.kind as it stands, so a spelling that differs from the stored kind would
// give zero primary pictures rather than an error.
std::vector<CoverageTarget> CatalogCoverageTargets() {
  return {
      {"music.artist", "photo"},  {"music.album", "cover"}, {"music.track", "cover"},
      {"movies.movie", "poster"}, {"tv.show", "poster"},    {"tv.episode", "thumbnail"},
  };
}

void putCoverageStatuses(std::map<std::string, int64_t>& m, int64_t ok, int64_t partial,
                         int64_t notFound, int64_t errors, int64_t unknown) {
  // The keys are the status words as stored, except unknown, which gathers whatever else countSums
  // put there.
  const std::pair<const char*, int64_t> counts[] = {{"ok", ok},
                                                    {"partial", partial},
                                                    {"not_found", notFound},
                                                    {"error", errors},
                                                    {"unknown", unknown}};
  for (const auto& [key, n] : counts) {
    // A status nobody has is left out instead of being written as 0, so readers must treat an
    // absent key as zero. With ok 1, partial 0 and unknown 1 the map gets two keys. The value
    // replaces an earlier one under the same key; it does not add to it.
    if (n > 0) m[key] = n;
  }
}

// Builds the WITH clause that defines content_entities, the ids of one type that can be reached
// from files still present. Each variant ends without a comma and without a main select, because
// scopedCoverage appends a further table expression to it.
std::string musicCoverageContentCTE(std::string_view entityType) {
  // An entity with one live file and one missing file is kept, as one live link is enough. A NULL
  // scan_status makes NOT IN yield NULL, so such a file does not count as live. There is no test
  // of the entity's type here; the joins on relationship type and the type filter in
  // scopedCoverage narrow the set.
  static constexpr std::string_view kActiveTracks =
      "WITH active_tracks AS MATERIALIZED (SELECT DISTINCT fe.entity_id AS id "
      "FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE f.scan_status NOT IN ('missing','error'))";
  if (entityType == "music.track") {
    return std::string(kActiveTracks) + ", content_entities(id) AS (SELECT id FROM active_tracks)";
  }
  // The link between album and track can be stored in either direction: music.has_track runs from
  // the album to the track, music.on from the track to the album. Both are followed, and UNION
  // drops an album found both ways. The canonical map is not consulted here.
  if (entityType == "music.album") {
    return std::string(kActiveTracks) +
           ", content_entities(id) AS ("
           "SELECT r.from_entity_id FROM relationships r JOIN active_tracks t "
           "ON t.id=r.to_entity_id WHERE r.rel_type='music.has_track' "
           "UNION SELECT r.to_entity_id FROM relationships r JOIN active_tracks t "
           "ON t.id=r.from_entity_id WHERE r.rel_type='music.on')";
  }
  if (entityType == "music.artist") {
    // The name member is used only if it is JSON text, otherwise the canonical name is compared.
    // Trimming and lower-casing make " Various Artists " match as well. The text refers to the
    // alias a, so both selects that splice it in must join entities under that name.
    static constexpr std::string_view kNotVarious =
        "a.type='music.artist' AND LOWER(TRIM(CASE WHEN json_type(a.attrs,'$.name')='text' "
        "THEN json_extract(a.attrs,'$.name') ELSE a.canonical_name END, " WS
        "))<>'various artists'";
    // Live tracks lead to their albums, and active_albums adds the canonical album of each while
    // keeping the original. If live album a1 maps to a3, an album artist linked only to a3 is
    // still reached. Artist links count only with the right role and the source scan. Composers
    // are taken from tracks and albums alike, with no test of role, source or name.
    return std::string(kActiveTracks) +
           ", track_albums AS MATERIALIZED (SELECT DISTINCT r.from_entity_id AS id "
           "FROM relationships r JOIN active_tracks t ON t.id=r.to_entity_id "
           "WHERE r.rel_type='music.has_track'), "
           "active_albums AS MATERIALIZED (SELECT id FROM track_albums UNION "
           "SELECT m.canonical_entity_id FROM entity_canonical_map m JOIN track_albums ta "
           "ON ta.id=m.entity_id WHERE m.kind='music.album'), "
           "content_entities(id) AS ("
           "SELECT r.to_entity_id FROM relationships r JOIN active_tracks t "
           "ON t.id=r.from_entity_id JOIN entities a ON a.id=r.to_entity_id "
           "WHERE r.rel_type='music.by' AND r.role='track_artist' AND r.source='scan' AND " +
           std::string(kNotVarious) +
           " UNION SELECT r.to_entity_id FROM relationships r JOIN active_albums al "
           "ON al.id=r.from_entity_id JOIN entities a ON a.id=r.to_entity_id "
           "WHERE r.rel_type='music.by' AND r.role='album_artist' AND r.source='scan' AND " +
           std::string(kNotVarious) +
           " UNION SELECT r.from_entity_id FROM relationships r JOIN active_tracks t "
           "ON t.id=r.to_entity_id WHERE r.rel_type='music.composed' "
           "UNION SELECT r.from_entity_id FROM relationships r JOIN active_albums al "
           "ON al.id=r.to_entity_id WHERE r.rel_type='music.composed')";
  }
  // Other types get an empty set under the same name and column, so the statement built around it
  // stays valid and all its counts are zero.
  return "WITH content_entities(id) AS (SELECT NULL WHERE 0)";
}

base::Result<CoverageReport> Reports::MetadataCoverage(const base::Context& ctx,
                                                       const std::vector<CoverageTarget>& targets) {
  // This entry point never measures content reachability. The contentReachable counts then stay at
  // their defaults, and contentReachableIncluded is false so that readers do not take them for
  // measured zeros.
  return metadataCoverage(ctx, targets, false);
}

// Measures all entities of a type and the subset with a hydrate_index row in one statement. The
// same twelve sums are built twice, with weight 1 and with the browse column, giving 24 result
// columns. The counts rely on at most one registry row per entity, since the left join would
// repeat the entity for a second one.
base::Result<EntityTypeCoverage> Reports::baseAndBrowseCoverage(const base::Context& ctx,
                                                                std::string_view entityType,
                                                                std::string_view primaryKind) {
  const std::string q = "WITH per AS MATERIALIZED (SELECT " + std::string(kBaseColumns) +
                        ",h.id IS NOT NULL AS browse FROM entities e "
                        "LEFT JOIN hydrate_index h ON h.id=e.id "
                        "LEFT JOIN entity_enrich r ON r.entity_id=e.id AND r.source='registry' "
                        "WHERE e.type=?) SELECT " +
                        countSums("1", false) + "," + countSums("browse", false) + " FROM per";
  EntityTypeCoverage out;
  out.entityType = std::string(entityType);
  out.primaryArtworkKind = std::string(primaryKind);
  // The arguments follow the placeholders in the text: the threshold, the kind twice for the two
  // picture tests, then the type of the WHERE clause. The kind cannot be bound once, as each plain
  // question mark takes its own argument.
  Error err =
      store_.readDB().QueryRow(ctx, q,
                               {kDescriptionThreshold, std::string(primaryKind),
                                std::string(primaryKind), std::string(entityType)},
                               [&](const sql::Row& row) {
                                 // The inner call runs first because its result is an argument of
                                 // the outer one. It fills base from columns 0 to 11 and returns
                                 // 12, where the browse-owned counts begin.
                                 readCounts(row, readCounts(row, 0, out.base), out.browseOwned);
                                 return Error();
                               });
  if (err) return err;
  return out;
}

// Returns the measures of the whole type first and those of its browse-owned part second.
base::Result<std::pair<PresentationCoverage, PresentationCoverage>> Reports::presentationCoverage(
    const base::Context& ctx, std::string_view entityType, std::string_view primaryKind) {
  const PresentationExprs p = presentationExprs(entityType);
  // The year test compares the extracted array with a literal holding one null per path, so adding
  // or removing a path means changing the literal too; otherwise the comparison would hold for
  // entities with no date at all. Any non-null value passes, even the text "x" or an empty one.
  // Genres may be an array or a text, and blank text does not count. NULL results of the title,
  // context and year tests become 0.
  const std::string per =
      "SELECT h.id IS NOT NULL AS browse,"
      "(LENGTH(COALESCE(e.description,''))>?) AS has_desc,"
      "EXISTS(SELECT 1 FROM artwork a WHERE a.entity_id=e.id AND a.kind=?) AS has_primary,"
      "COALESCE(" +
      p.title +
      ",0) AS has_title,"
      // One lookup of the six members: an array with null for each member
      // that is absent (or JSON null).
      "COALESCE(json_extract(e.attrs,'$.year','$.airYear','$.releaseDate','$.premiered',"
      "'$.air_date','$.date')<>'[null,null,null,null,null,null]',0) AS has_year,"
      "(CASE json_type(e.attrs,'$.genres') WHEN 'array' THEN "
      "json_array_length(e.attrs,'$.genres')>0 WHEN 'text' THEN "
      "TRIM(json_extract(e.attrs,'$.genres'), " WS
      ")<>'' ELSE 0 END) AS has_genres,"
      // The length of anything but an array is 0, of an absent member NULL.
      "(COALESCE(json_array_length(e.attrs,'$.credits'),0)>0 OR "
      "COALESCE(json_array_length(e.attrs,'$.cast'),0)>0) AS has_people,"
      "COALESCE(" +
      p.context +
      ",0) AS has_context "
      "FROM entities e LEFT JOIN hydrate_index h ON h.id=e.id WHERE e.type=?";
  // Builds the seven sums of one population with the same weighting as countSums. The ready
  // expression can be used here because its column names exist only outside the inner select.
  auto sums = [&](std::string_view weight) {
    const std::string w(weight);
    auto sum = [&](const std::string& expr) { return "COALESCE(SUM(" + w + "*(" + expr + ")),0)"; };
    return sum("1") + "," + sum("has_title") + "," + sum("has_year") + "," + sum("has_genres") +
           "," + sum("has_people") + "," + sum("has_context") + "," +
           sum("COALESCE(" + p.ready + ",0)");
  };
  const std::string q = "WITH per AS MATERIALIZED (" + per + ") SELECT " + sums("1") + "," +
                        sums("browse") + " FROM per";
  std::pair<PresentationCoverage, PresentationCoverage> out;
  Error err = store_.readDB().QueryRow(
      ctx, q, {kDescriptionThreshold, std::string(primaryKind), std::string(entityType)},
      [&](const sql::Row& row) {
        readPresentation(row, 0, out.first);
        // The second population starts at column 7, the width of the first. Another sum in the
        // lambda above would have to move this offset and be read in readPresentation.
        readPresentation(row, 7, out.second);
        return Error();
      });
  if (err) return err;
  return out;
}

// Takes the base measures of the entities of one type whose ids appear in a table that the given
// WITH clause defines. A table name cannot be a bound parameter, so it is spliced in as text and
// must match a name in that clause.
base::Result<CoverageCounts> Reports::scopedCoverage(const base::Context& ctx,
                                                     std::string_view entityType,
                                                     std::string_view primaryKind,
                                                     std::string_view cte,
                                                     std::string_view tableName) {
  const std::string table(tableName);
  // DISTINCT keeps an id that occurs twice in the set from being counted twice, and the inner join
  // drops ids without an entity. The empty-status rule is switched on here, so an entity whose
  // registry row has no status is unknown in these counts but has no status entry in the base
  // counts.
  const std::string q = std::string(cte) + ", per AS MATERIALIZED (SELECT " +
                        std::string(kBaseColumns) +
                        " FROM entities e JOIN (SELECT DISTINCT id FROM " + table +
                        ") c ON c.id=e.id "
                        "LEFT JOIN entity_enrich r ON r.entity_id=e.id AND r.source='registry' "
                        "WHERE e.type=?) SELECT " +
                        countSums("1", true) + " FROM per";
  CoverageCounts out;
  Error err = store_.readDB().QueryRow(ctx, q,
                                       {kDescriptionThreshold, std::string(primaryKind),
                                        std::string(primaryKind), std::string(entityType)},
                                       [&](const sql::Row& row) {
                                         readCounts(row, 0, out);
                                         return Error();
                                       });
  if (err) return err;
  return out;
}

base::Result<CoverageCounts> Reports::contentReachableCoverage(const base::Context& ctx,
                                                               std::string_view entityType,
                                                               std::string_view primaryKind) {
  // The table name must stay the one that each branch of musicCoverageContentCTE defines. Types
  // other than the three music ones run the statement over an empty set.
  return scopedCoverage(ctx, entityType, primaryKind, musicCoverageContentCTE(entityType),
                        "content_entities");
}

// Assembles the report: the types in the order of the targets, then the queues, then the provider
// cache. The first error ends the work and is returned alone, so a caller never gets a partly
// filled report.
base::Result<CoverageReport> Reports::metadataCoverage(const base::Context& ctx,
                                                       const std::vector<CoverageTarget>& targets,
                                                       bool includeContentReachable) {
  CoverageReport report;
  report.contentReachableIncluded = includeContentReachable;
  // An empty target list gives no type entries, yet the queue and cache parts below are still
  // filled. A type listed twice is measured and reported twice.
  for (const CoverageTarget& t : targets) {
    auto entry = baseAndBrowseCoverage(ctx, t.entityType, t.primaryArtworkKind);
    if (!entry) return entry.error();
    auto pres = presentationCoverage(ctx, t.entityType, t.primaryArtworkKind);
    if (!pres) return pres.error();
    entry->presentation = pres->first;
    entry->browsePresentation = pres->second;
    if (includeContentReachable) {
      auto reach = contentReachableCoverage(ctx, t.entityType, t.primaryArtworkKind);
      if (!reach) return reach.error();
      entry->contentReachable = std::move(*reach);
    }
    report.entityTypes.push_back(std::move(*entry));
  }

  // This queue is read without asking whether its table exists, unlike the two optional tables
  // below.
  auto enrich = store_.fileQueues().queueProgress(ctx, "enrich_queue");
  if (!enrich) return enrich.error();
  report.enrichQueue = std::move(*enrich);

  // Lets the report leave out a part whose table the database does not have, where querying it
  // directly would fail. The three outcomes stay apart: an error, false, and true.
  auto hasTable = [&](std::string_view name) -> base::Result<bool> {
    int64_t n = 0;
    if (Error e = queryInt(store_.readDB(), ctx,
                           "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                           {std::string(name)}, n)) {
      return e;
    }
    return n > 0;
  };

  auto hasOnline = hasTable("online_enrich_queue");
  if (!hasOnline) return hasOnline.error();
  // Without the table the online queue keeps its default progress and the list of scopes stays
  // empty, which is not an error.
  if (*hasOnline) {
    auto online = store_.fileQueues().queueProgress(ctx, "online_enrich_queue");
    if (!online) return online.error();
    report.onlineEnrichQueue = std::move(*online);
    OnlineEnrichScopeStats browse{.scope = "browse"}, background{.scope = "background"};
    // The grouping goes by output position, so each combination of scope and status arrives as one
    // row with its count. The left join keeps queue rows whose entity has no index row; they form
    // the background scope.
    Error err = store_.readDB().Query(
        ctx,
        "SELECT h.id IS NOT NULL,q.status,COUNT(*) FROM online_enrich_queue q "
        "LEFT JOIN hydrate_index h ON h.id=q.entity_id GROUP BY 1,2",
        {}, [&](const sql::Row& row) {
          core::QueueProgress& p = row.Bool(0) ? browse.progress : background.progress;
          const int64_t n = row.Int(2);
          const std::string_view status = row.TextView(1);
          // The total grows before the status is looked at. A row with a status outside the four
          // below counts in the total alone, so the total can exceed the sum of the four.
          p.total += n;
          if (status == "pending") p.pending += n;
          if (status == "running") p.running += n;
          if (status == "failed") p.failed += n;
          if (status == "completed") p.completed += n;
          return Error();
        });
    if (err) return err;
    // A scope without rows is left out. When both are present browse comes first, so readers
    // should go by the scope name rather than by the index.
    if (browse.progress.total > 0) report.onlineEnrichScopes.push_back(std::move(browse));
    if (background.progress.total > 0) report.onlineEnrichScopes.push_back(std::move(background));
  }

  auto hasState = hasTable("enrich_provider_state");
  if (!hasState) return hasState.error();
  if (*hasState) {
    // A comparison yields 0 or 1, so its sum counts the matching rows; over an empty table the sum
    // is NULL and becomes 0. An entity asked of two providers gives two rows but one entity. Rows
    // of other statuses appear only in the row count.
    Error err = store_.readDB().QueryRow(
        ctx,
        "SELECT COUNT(*),COUNT(DISTINCT entity_id),COALESCE(SUM(status='ok'),0),"
        "COALESCE(SUM(status='not_found'),0),COALESCE(SUM(status='error'),0),"
        "COALESCE(SUM(result_payload_id IS NOT NULL),0) FROM enrich_provider_state",
        {}, [&](const sql::Row& row) {
          ProviderCacheStats& c = report.providerCache;
          c.rows = row.Int(0);
          c.entities = row.Int(1);
          c.ok = row.Int(2);
          c.notFound = row.Int(3);
          c.errors = row.Int(4);
          c.resultPayloads = row.Int(5);
          return Error();
        });
    if (err) return err;
    // Providers with the most rows come first, and the name settles ties so that the order is
    // stable between runs. The last column counts ok rows with a non-empty capabilities text; an
    // ok row with an empty one still counts as ok, but not there.
    err = store_.readDB().Query(
        ctx,
        "SELECT provider,COUNT(*),COALESCE(SUM(attempts),0),COALESCE(SUM(status='ok'),0),"
        "COALESCE(SUM(status='not_found'),0),COALESCE(SUM(status='error'),0),"
        "COALESCE(SUM(status='ok' AND capabilities<>''),0) FROM enrich_provider_state "
        "GROUP BY provider ORDER BY COUNT(*) DESC,provider",
        {}, [&](const sql::Row& row) {
          // Designated initialisers must follow the declaration order of the members, and the
          // indexes must follow the select list.
          report.providerBreakdown.push_back(ProviderCoverageStats{
              .provider = row.Text(0),
              .rows = row.Int(1),
              .attempts = row.Int(2),
              .ok = row.Int(3),
              .notFound = row.Int(4),
              .errors = row.Int(5),
              .coverageResults = row.Int(6),
          });
          return Error();
        });
    if (err) return err;
  }
  return report;
}

// --- JSON ---

namespace {
// Writes the members without the enclosing braces, so that the same list can stand in an object of
// its own or be merged into a larger one.
void writeCountMembers(base::JsonWriter& w, const CoverageCounts& v) {
  w.Member("total", v.total);
  w.Member("withDescription", v.withDescription);
  w.Member("withAnyArtwork", v.withAnyArtwork);
  w.Member("withPrimaryArtwork", v.withPrimaryArtwork);
  w.Member("withMaterializedPrimaryArtwork", v.withMaterializedPrimaryArtwork);
  w.Member("withExternalId", v.withExternalId);
  w.Member("neverAttempted", v.neverAttempted);
  w.Member("registryEnrich", v.registryEnrich);
}
}  // namespace

// The nested form, used where the counts are the value of a member such as browseOwned.
void WriteJSON(base::JsonWriter& w, const CoverageCounts& v) {
  w.BeginObject();
  writeCountMembers(w, v);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PresentationCoverage& v) {
  w.BeginObject();
  w.Member("total", v.total);
  w.Member("withResolvedTitle", v.withResolvedTitle);
  w.Member("withYearOrDate", v.withYearOrDate);
  w.Member("withGenres", v.withGenres);
  w.Member("withPeople", v.withPeople);
  w.Member("withContext", v.withContext);
  w.Member("displayReady", v.displayReady);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const EntityTypeCoverage& v) {
  w.BeginObject();
  w.Member("entityType", v.entityType);
  w.Member("primaryArtworkKind", v.primaryArtworkKind);
  // The base counts go directly into the entry, next to entityType, while the other populations
  // are nested objects. An entry thus begins with entityType, primaryArtworkKind, total. Nesting
  // the base counts would change the output for its readers.
  writeCountMembers(w, v.base);
  w.Member("browseOwned", v.browseOwned);
  // This member is written even when it was not measured; contentReachableIncluded at the top
  // level of the report tells a reader whether its zeros mean anything.
  w.Member("contentReachable", v.contentReachable);
  w.Member("presentation", v.presentation);
  w.Member("browsePresentation", v.browsePresentation);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const OnlineEnrichScopeStats& v) {
  w.BeginObject();
  w.Member("scope", v.scope);
  w.Member("progress", v.progress);
  w.EndObject();
}

// The values for ok, notFound and errors need not add up to rows, as rows with another status are
// counted only there.
void WriteJSON(base::JsonWriter& w, const ProviderCacheStats& v) {
  w.BeginObject();
  w.Member("rows", v.rows);
  w.Member("entities", v.entities);
  w.Member("ok", v.ok);
  w.Member("notFound", v.notFound);
  w.Member("errors", v.errors);
  w.Member("resultPayloads", v.resultPayloads);
  w.EndObject();
}

// By the way it is counted, coverageResults can never exceed ok.
void WriteJSON(base::JsonWriter& w, const ProviderCoverageStats& v) {
  w.BeginObject();
  w.Member("provider", v.provider);
  w.Member("rows", v.rows);
  w.Member("attempts", v.attempts);
  w.Member("ok", v.ok);
  w.Member("notFound", v.notFound);
  w.Member("errors", v.errors);
  w.Member("coverageResults", v.coverageResults);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const CoverageReport& v) {
  w.BeginObject();
  // MemberArray writes an empty list as [], whereas the two lists written with Member below become
  // null. Swapping the calls would change what readers of an empty report see.
  w.MemberArray("entityTypes", v.entityTypes);
  w.Member("contentReachableIncluded", v.contentReachableIncluded);
  w.Member("enrichQueue", v.enrichQueue);
  w.Member("onlineEnrichQueue", v.onlineEnrichQueue);
  w.Member("onlineEnrichScopes", v.onlineEnrichScopes);  // null when empty
  w.Member("providerCache", v.providerCache);
  w.Member("providerBreakdown", v.providerBreakdown);  // null when empty
  w.EndObject();
}

#undef WS

}  // namespace orvane::graph

// The entity detail read against the statement it replaced, on a small
// generated catalogue with version sets: for every entity and each way the
// detail shapes its neighbours, the new read answers the same detail (same
// neighbours in the same order, the same relationships, files and flags)
// as the old single JSON statement followed by the old folding, cutting and
// relationship filter of the console's route; and the detail decoration
// reads the same figures as the old per-list decoration.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/version_set_writes.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads/reads.h"
#include "graph/store.h"
#include "server/routes/content_flags.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;

// --- the old read: one statement of JSON documents ---

// A stored JSON column as a JSON value: the stored document when it is an
// object (or, with anyValue, any valid JSON), else an empty object. Lenient
// so that one damaged attribute text cannot take the whole page down.
std::string storedObjectSQL(std::string_view column, bool anyValue) {
  // json_valid of a NULL column is NULL, so the CASE falls to its ELSE and yields an empty object.
  // With anyValue a stored [1] comes through as it is; without it the same text becomes {}. The
  // doubled braces are the format string's escape for one pair.
  if (anyValue) {
    return fmt::format("json(CASE WHEN json_valid({0}) THEN {0} ELSE '{{}}' END)", column);
  }
  // The type test sits inside the validity test because json_type raises an error on malformed
  // text, and CASE evaluates the inner branch only once the text has passed. The outer json()
  // marks the result as JSON, so json_object embeds an object and not a quoted string.
  return fmt::format(
      "json(CASE WHEN json_valid({0}) THEN (CASE WHEN json_type({0})='object' THEN {0} "
      "ELSE '{{}}' END) ELSE '{{}}' END)",
      column);
}

// Builds the JSON object of one entity row under the table alias e. The keys are the ones the
// record readers look up, so a key changed here alone would lose its field. Columns that may be
// NULL become empty strings, and attrs that are not an object become {}.
std::string entityObjectSQL(std::string_view e) {
  return fmt::format(
      "json_object('id',{0}.id,'type',{0}.type,'canonicalName',{0}.canonical_name,"
      "'sortName',COALESCE({0}.sort_name,''),'description',COALESCE({0}.description,''),"
      "'modeId',COALESCE({0}.mode_id,''),'attrs',{1},'createdAt',{0}.created_at,"
      "'updatedAt',{0}.updated_at)",
      e, storedObjectSQL(fmt::format("{}.attrs", e), false));
}

// The file members of files f, as json_object arguments.
constexpr std::string_view kFileMembersSQL =
    "'id',f.id,'libraryId',f.library_id,'uri',f.uri,'path',f.path,'size',COALESCE(f.size,0),"
    "'modifiedAt',NULLIF(f.modified_at,''),'contentHash',COALESCE(f.content_hash,''),"
    "'extension',COALESCE(f.extension,''),'detectedType',COALESCE(f.detected_type,''),"
    "'scanStatus',COALESCE(f.scan_status,'')";

// One relationship row, aliased r in the surrounding query, nested under 'relationship' with its
// direction beside it. The EntityRelation overload of readRecord takes exactly this shape apart.
// The direction is spliced in as a quoted literal, so pass fixed words only.
std::string relationshipObjectSQL(std::string_view direction) {
  return fmt::format(
      "json_object('relationship',json_object('id',r.id,'fromEntityId',r.from_entity_id,"
      "'toEntityId',r.to_entity_id,'relType',r.rel_type,'role',COALESCE(r.role,''),"
      "'source',COALESCE(r.source,''),'confidence',COALESCE(r.confidence,0),"
      "'createdAt',r.created_at),'direction','{}')",
      direction);
}

// The one statement of the detail. ?1 is the entity id, ?2 the profile id.
// Each list is aggregated over an ordered subquery; the outer json() keeps
// the objects as JSON rather than text once they leave the subquery.
std::string buildDetailSQL() {
  // The same object text serves the entity itself and both neighbour lists, so each of those
  // subqueries has to alias entities as e.
  const std::string entityObj = entityObjectSQL("e");
  const std::string& pref = filePreferenceOrderSQL();
  // The order of the ten selected columns is a contract: oldEntityDetail reads them by position,
  // counting from zero. The numbers in the notes below count from one, so favorite, number 7 here,
  // is index 6 there. A column added or moved means changing both functions.
  std::string q = "SELECT ";
  // 1. entity_json
  q += fmt::format("(SELECT {} FROM entities e WHERE e.id=?1) AS entity_json, ", entityObj);
  // 2-3. outgoing_json, incoming_json
  auto neighbours = [&](std::string_view other, std::string_view self) {
    // Yields one row for each relationship, so a neighbour reached by two relationships appears
    // twice, side by side. A relationship from an entity to itself puts that entity in both its
    // outgoing and its incoming list. The id at the end of the ordering settles ties between equal
    // names.
    return fmt::format(
        "(SELECT json_group_array(json(x.obj)) FROM (SELECT {0} AS obj FROM relationships r "
        "JOIN entities e ON e.id=r.{1} WHERE r.{2}=?1 "
        "ORDER BY e.sort_name, e.canonical_name, e.id) x), ",
        entityObj, other, self);
  };
  // For outgoing rows the other end is to_entity_id and the entity asked for is from_entity_id;
  // the next call swaps them. Swapping the two calls would exchange the lists, since only position
  // tells them apart.
  q += neighbours("to_entity_id", "from_entity_id");
  q += neighbours("from_entity_id", "to_entity_id");
  // 4. artwork_json
  q += fmt::format(
      "(SELECT json_group_array(json(x.obj)) FROM (SELECT json_object('id',a.id,"
      "'entityId',a.entity_id,'kind',a.kind,'uri',a.uri,'source',COALESCE(a.source,''),"
      "'perceptualHash',COALESCE(a.perceptual_hash,''),'width',COALESCE(a.width,0),"
      "'height',COALESCE(a.height,0),"
      "'hasTransparency',json(CASE WHEN COALESCE(a.has_transparency,0)<>0 THEN 'true' "
      "ELSE 'false' END),"
      "'caption',COALESCE(a.caption,''),'date',COALESCE(a.date,''),"
      "'author',COALESCE(a.author,''),'license',COALESCE(a.license,''),"
      "'sourceLabel',COALESCE(a.source_label,''),"
      "'selected',json(CASE WHEN a.id=sel.artwork_id THEN 'true' ELSE 'false' END),"
      "'selectionSource',CASE WHEN a.id=sel.artwork_id THEN sel.source ELSE '' END) AS obj "
      "FROM artwork a LEFT JOIN artwork_selections sel ON sel.entity_id=a.entity_id AND "
      "sel.slot='primary' WHERE a.entity_id=?1 ORDER BY {}) x), ",
      artworkDisplayOrderSQL("sel.artwork_id"));
  // 5. external_ids_json
  q += "(SELECT json_group_array(json(x.obj)) FROM (SELECT json_object('id',x.id,"
       "'entityId',x.entity_id,'provider',x.provider,'externalId',x.external_id,"
       "'url',COALESCE(x.url,'')) AS obj FROM external_ids x WHERE x.entity_id=?1 "
       "ORDER BY x.provider, x.external_id) x), ";
  // 6. relationships_json, both directions, without the entities at the
  // other ends (they travel once in outgoing and incoming).
  q += fmt::format(
      "(SELECT json_group_array(json(x.obj)) FROM ("
      "SELECT {0} AS obj, r.rel_type AS t, r.id AS rid FROM relationships r "
      "WHERE r.from_entity_id=?1 "
      "UNION ALL "
      "SELECT {1} AS obj, r.rel_type AS t, r.id AS rid FROM relationships r "
      "WHERE r.to_entity_id=?1 "
      "ORDER BY t, rid) x), ",
      relationshipObjectSQL("outgoing"), relationshipObjectSQL("incoming"));
  // 7. favorite
  q += "EXISTS(SELECT 1 FROM favorites fav WHERE fav.profile_id=?2 AND fav.entity_id=?1), ";
  // 8. file_json: the best playable link, ignoring alternate versions.
  q += fmt::format(
      "(SELECT json_object({0}) FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE fe.entity_id=?1 AND {1} ORDER BY {2} LIMIT 1), ",
      kFileMembersSQL, kPlayableLinkSQL, pref);
  // 9. files_json: every link, playable ones first.
  q += fmt::format(
      "(SELECT json_group_array(json(x.obj)) FROM (SELECT json_object({0},"
      "'role',COALESCE(fe.role,''),'videoWidth',{1},'videoHeight',{2},'videoBitrate',{3},"
      "'playable',json(CASE WHEN {4} THEN 'true' ELSE 'false' END)) AS obj "
      "FROM file_entities fe JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=?1 "
      "ORDER BY CASE WHEN {4} THEN 0 ELSE 1 END, {5}) x), ",
      kFileMembersSQL, videoStreamMaxSQL("width"), videoStreamMaxSQL("height"),
      videoStreamMaxSQL("bitrate"), kPlayableLinkSQL, pref);
  // 10. chapters_json of every linked file, whatever its role or status.
  q += fmt::format(
      "(SELECT json_group_array(json(x.obj)) FROM (SELECT json_object('id',c.id,"
      "'fileId',c.file_id,'chapterIndex',c.chapter_index,'startMs',c.start_ms,"
      "'endMs',COALESCE(c.end_ms,0),'title',COALESCE(c.title,''),'lang',COALESCE(c.lang,''),"
      "'source',COALESCE(c.source,''),'attrs',{},'provenanceId',COALESCE(c.provenance_id,'')) "
      "AS obj FROM file_entities fe JOIN file_chapters c ON c.file_id=fe.file_id "
      "WHERE fe.entity_id=?1 ORDER BY c.start_ms, c.chapter_index, c.source) x)",
      storedObjectSQL("c.attrs", true));
  return q;
}

// A JSON array document decoded element by element with read.
template <typename T, typename Fn>
Error decodeList(std::string_view text, std::string_view what, std::vector<T>& out, Fn&& read) {
  // Cleared first, so an empty text or a JSON null gives an empty list and no leftovers. After a
  // failure part way, out still holds the elements decoded before it, so callers should use it
  // only on success.
  out.clear();
  if (text.empty()) return Error();
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::wrap(parsed.error(), what);
  if (parsed->is_null()) return Error();
  const auto* arr = parsed->if_array();
  // Any document other than null or an array is an error that carries the list's name; an object,
  // for example, is not taken as a list of one.
  if (!arr) return base::errorf("{}: json: not a list", what);
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    // A fresh value for each element, so a member that one element leaves unset cannot carry over
    // from the element before.
    T value{};
    // One unreadable element fails the whole list, so a comparison cannot pass on a list that
    // silently lost an entry.
    if (Error err = read(item, value)) return base::wrap(err, what);
    out.push_back(std::move(value));
  }
  return Error();
}

// The readRecord overloads let decodeRecords call one name for each list and have the output type
// pick the reader. These three hand over to the core reader; those below read shapes that the
// statement composes itself.
Error readRecord(const base::JsonValue& v, core::Entity& out) { return core::ReadJSON(v, out); }
Error readRecord(const base::JsonValue& v, core::Artwork& out) { return core::ReadJSON(v, out); }
Error readRecord(const base::JsonValue& v, core::ExternalID& out) { return core::ReadJSON(v, out); }

// Reads the wrapper made by relationshipObjectSQL: the record comes from the nested object, the
// direction from the member beside it.
Error readRecord(const base::JsonValue& v, core::EntityRelation& out) {
  const auto* obj = v.if_object();
  if (!obj) return Error::New("json: relationship entry is not an object");
  if (Error err = base::ReadMemberRecord(*obj, "relationship", out.relationship)) return err;
  return base::ReadMember(*obj, "direction", out.direction);
}

// The link's own members lie flat in the same JSON object as the file's, so v is read twice: first
// into the File base, then for the rest. The selected flag is not in the statement's output;
// oldEntityDetail sets it afterwards.
Error readRecord(const base::JsonValue& v, EntityFileLink& out) {
  const auto* obj = v.if_object();
  if (!obj) return Error::New("json: file link is not an object");
  if (Error err = core::ReadJSON(v, static_cast<core::File&>(out))) return err;
  // The braced list runs all five reads before the loop looks at the first result. The error
  // returned is therefore the first in written order, though the later members have been read too.
  for (Error err : {base::ReadMember(*obj, "role", out.role),
                    base::ReadMember(*obj, "videoWidth", out.videoWidth),
                    base::ReadMember(*obj, "videoHeight", out.videoHeight),
                    base::ReadMember(*obj, "videoBitrate", out.videoBitrate),
                    base::ReadMember(*obj, "playable", out.playable)}) {
    if (err) return err;
  }
  return Error();
}

Error readRecord(const base::JsonValue& v, core::FileChapter& out) {
  const auto* obj = v.if_object();
  if (!obj) return Error::New("json: chapter is not an object");
  // As with the file links, the reads all run first, left to right, and the earliest error wins.
  // The member names must match the keys of the chapters subquery, where a missing end has already
  // become 0 and unreadable attrs {}.
  for (Error err :
       {base::ReadMember(*obj, "id", out.id), base::ReadMember(*obj, "fileId", out.fileId),
        base::ReadMember(*obj, "chapterIndex", out.chapterIndex),
        base::ReadMember(*obj, "startMs", out.startMs), base::ReadMember(*obj, "endMs", out.endMs),
        base::ReadMember(*obj, "title", out.title), base::ReadMember(*obj, "lang", out.lang),
        base::ReadMember(*obj, "source", out.source), base::ReadMember(*obj, "attrs", out.attrs),
        base::ReadMember(*obj, "provenanceId", out.provenanceId)}) {
    if (err) return err;
  }
  return Error();
}

// Ties decodeList to the overload for T, so a new kind of list needs only a readRecord of its own.
template <typename T>
Error decodeRecords(std::string_view text, std::string_view what, std::vector<T>& out) {
  return decodeList(text, what, out,
                    [](const base::JsonValue& v, T& value) { return readRecord(v, value); });
}


// Runs the single statement, decodes its columns into a detail, then lets FileForEntityInLibraries
// overrule the file it chose. It has three outcomes: an error, an empty optional for an unknown
// id, or the detail. It is the reference side of the comparison, so a change here changes what the
// new read is measured against.
base::Result<std::optional<graph::EntityDetail>> oldEntityDetail(Store& store,
                                                                 const base::Context& ctx,
                                                                 std::string_view entityId,
                                                                 std::string_view profileId) {
  static const std::string q = buildDetailSQL();
  // The texts are kept in strings of their own because decoding happens after the row callback has
  // returned. A NULL column stays an empty optional.
  std::optional<std::string> cols[10];
  bool favorite = false;
  Error err = store.readDB().QueryRow(ctx, q, {entityId, profileId}, [&](const sql::Row& row) {
    for (int i = 0; i < 10; ++i) {
      // Index 6 is the favourite flag, a number and not a document, and is read separately after
      // the loop.
      if (i == 6) continue;
      cols[i] = row.OptText(i);
    }
    favorite = row.Int(6) != 0;
    return Error();
  });
  if (err) return err;
  // The outer SELECT has no FROM clause, so it returns one row even for an id that does not exist.
  // Absence shows only as a NULL entity column, not as a missing row.
  if (!cols[0] || cols[0]->empty()) return std::optional<graph::EntityDetail>();

  graph::EntityDetail d;
  d.favorite = favorite;
  if (Error e = base::FromJSON(*cols[0], d.entity)) return base::wrap(e, "entity");
  // A NULL column becomes an empty view, which decodeList turns into an empty list. The views
  // point into cols, which outlives every use of them here.
  auto text = [&](int i) -> std::string_view { return cols[i] ? *cols[i] : std::string_view(); };
  if (Error e = decodeRecords(text(1), "outgoing", d.outgoing)) return e;
  if (Error e = decodeRecords(text(2), "incoming", d.incoming)) return e;
  if (Error e = decodeRecords(text(3), "artwork", d.artwork)) return e;
  if (Error e = decodeRecords(text(4), "external ids", d.externalIds)) return e;
  if (Error e = decodeRecords(text(5), "relationships", d.relationships)) return e;
  // The column is NULL when no link passes the playable condition, and d.file then stays unset.
  if (!text(7).empty()) {
    core::File f;
    if (Error e = base::FromJSON(text(7), f)) return base::wrap(e, "file");
    d.file = std::move(f);
  }
  if (Error e = decodeRecords(text(8), "files", d.files)) return e;
  if (d.file) {
    // A provisional mark on the first link that carries the chosen file. It stands only if the
    // lookup further down finds no row.
    for (auto& link : d.files) {
      if (link.id == d.file->id) {
        link.selected = true;
        break;
      }
    }
  }
  if (Error e = decodeRecords(text(9), "chapters", d.chapters)) return e;

  // The file that plays follows alternate versions, which the statement
  // does not know about.
  auto chosen = store.reads().FileForEntityInLibraries(ctx, entityId, nullptr);
  // With no row found, the statement's choice and its mark stay; any other error fails the read.
  if (chosen) {
    // Assigning the comparison, not just setting true, also clears the provisional mark. If the
    // statement chose file A and the lookup answers B, A goes back to false. The loop needs
    // chosen->id, so it runs before the file is moved out.
    for (auto& link : d.files) link.selected = link.id == chosen->id;
    d.file = std::move(*chosen);
  } else if (!base::Is(chosen.error(), sql::kErrNoRows)) {
    return chosen.error();
  }
  return std::optional<graph::EntityDetail>(std::move(d));
}

// The old route's shaping of the console's neighbours: folded by
// CollapseVersionEntities, cut at limit, relationships of kept ends.
base::Result<std::optional<BoundedEntityDetail>> oldShaped(Store& store, const base::Context& ctx,
                                                           std::string_view id,
                                                           const DetailNeighbours& shape) {
  // The profile is fixed, so the new read has to be called with the same one or the favourite
  // flags would be compared across profiles.
  auto read = oldEntityDetail(store, ctx, id, "default");
  if (!read) return read.error();
  if (!read->has_value()) return std::optional<BoundedEntityDetail>();
  BoundedEntityDetail out;
  // A reference into the result, so all the shaping below edits what is returned.
  graph::EntityDetail& d = out.detail;
  d = std::move(**read);
  // Folding comes before the cut because the limit counts folded entries. If four neighbours fold
  // into three, a limit of 3 cuts nothing and truncated stays false; in the other order the list
  // would be cut and flagged.
  if (shape.collapseVersions) {
    for (auto* list : {&d.outgoing, &d.incoming}) {
      auto collapsed = store.browse().CollapseVersionEntities(ctx, *list);
      if (!collapsed) return collapsed.error();
      *list = std::move(*collapsed);
    }
  }
  for (auto* list : {&d.outgoing, &d.incoming}) {
    // A limit of 0 means no cut. It applies to each list separately, and a list of exactly the
    // limit's length is not truncated. One cut list is enough to set the flag for the whole
    // detail.
    if (shape.limit > 0 && list->size() > shape.limit) {
      list->resize(shape.limit);
      out.truncated = true;
    }
  }
  // If nothing was folded or cut, no neighbour has gone and the relationships stay as they were
  // read.
  if (shape.collapseVersions || out.truncated) {
    std::unordered_set<std::string> kept;
    // The entity's own id is kept so that a relationship from it to itself survives the filter:
    // its other end is the entity.
    kept.insert(d.entity.id);
    for (const auto* list : {&d.outgoing, &d.incoming}) {
      for (const auto& e : *list) kept.insert(e.id);
    }
    // A relationship stays if its other end is left in either list, whatever its direction. For
    // the hub cut at 1, outgoing keeps hub-n0 and incoming keeps hub-n1. So hr0 and hr3 stay, and
    // hr1 and hr2 stay too, although hub-n1 was cut from outgoing; hm1 to hm9 go.
    std::erase_if(d.relationships, [&](const core::EntityRelation& rel) {
      const core::Relationship& r = rel.relationship;
      const std::string& other = r.toEntityId == d.entity.id ? r.fromEntityId : r.toEntityId;
      return !kept.contains(other);
    });
  }
  return std::optional<BoundedEntityDetail>(std::move(out));
}

std::string describe(const core::Entity& e) { return base::ToJSON(e); }

// One generated catalogue is shared by all tests of the suite through static members, since making
// it for each test would repeat the whole set-up. The added rows are written once, before the
// first test. A test that wrote to the store would change what the later ones see, so the tests
// alter only the details they have read.
class EntityDetailReadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture takes ownership as a raw pointer and frees it in TearDownTestSuite. store_ only
    // borrows from it.
    catalog_ = bench::TestCatalog::Make("orvane-detail-reads-test").release();
    ASSERT_NE(catalog_, nullptr);
    store_ = &catalog_->store();
    const bench::CatalogGenOptions& options = catalog_->options();
    const base::Context ctx = base::Context::Background();
    // Reconciling gives the collapsing shapes their version sets to fold; the first test checks
    // that some exist.
    auto sets = VersionSets(*store_).ReconcileMusicVersionSets(ctx);
    ASSERT_TRUE(sets) << sets.error().message();
    bigLabel_ = new std::string(bench::BenchCatalogLandmarks(options).bigLabelId);
    // Rows the generator does not write: a loop, artwork with a primary
    // selection, outside identifiers, a favourite, chapters and a second
    // link of a film's file, an extra link.
    auto one = [&](std::string_view q) {
      // Starts empty, so a failed query records the failure and gives an empty id to the
      // statements below.
      std::string text;
      Error err = store_->DB().QueryRow(ctx, q, {}, [&](const sql::Row& row) {
        text = row.Text(0);
        return Error();
      });
      EXPECT_FALSE(err) << q << ": " << err.message();
      return text;
    };
    const std::string album = one("SELECT id FROM entities WHERE type='music.album' LIMIT 1");
    const std::string film = one("SELECT id FROM entities WHERE type='movies.movie' LIMIT 1");
    const std::string filmFile = one(
        fmt::format("SELECT file_id FROM file_entities WHERE entity_id='{}' LIMIT 1", film));
    // Takes a file linked to a different film, so that the trailer row below adds a link to this
    // film.
    const std::string extraFile = one(
        fmt::format("SELECT file_id FROM file_entities WHERE entity_id<>'{}' AND entity_id IN "
                    "(SELECT id FROM entities WHERE type='movies.movie') LIMIT 1",
                    film));
    // The order counts: a selection names an artwork inserted before it, and the hub's
    // relationships name entities inserted before them.
    for (const std::string& q : {
             // The confidence has more digits than a double holds, so the JSON route and the new
             // read must both round it to the same value to compare equal.
             fmt::format("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,"
                         "confidence,created_at) VALUES('rel-loop','{0}','{0}','music.similar',"
                         "NULL,0.123456789012345678,'2024-01-01T00:00:00Z')",
                         album),
             fmt::format("INSERT INTO artwork(id,entity_id,kind,uri,source,width,height) VALUES"
                         "('art-a','{0}','cover','https://x/a.jpg','deezer',500,500),"
                         "('art-b','{0}','cover','/l/b.jpg','local',900,900)",
                         album),
             fmt::format("INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,"
                         "updated_at) VALUES('{}','primary','art-a','owner','2024-01-01T00:00:00Z')",
                         album),
             fmt::format("INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES"
                         "('x1','{0}','musicbrainz','mb-2',NULL),('x2','{0}','discogs','d-1',"
                         "'https://d/1')",
                         album),
             fmt::format("INSERT INTO favorites(profile_id,entity_id,created_at) VALUES"
                         "('default','{}','2024-01-01T00:00:00Z')",
                         album),
             fmt::format("INSERT INTO file_chapters(id,file_id,chapter_index,start_ms,end_ms,"
                         "title,source,attrs) VALUES('c2','{0}',1,60000,NULL,'Two','ffprobe',"
                         "'{{\"b\": 1, \"a\": [2]}}'),('c1','{0}',0,0,60000,'One','ffprobe',NULL)",
                         filmFile),
             fmt::format("INSERT INTO file_entities(file_id,entity_id,role) VALUES('{}','{}',"
                         "'extra:trailer')",
                         extraFile, film),
             // A hub whose second outgoing neighbour has two relationships,
             // the second past a cut after one neighbour, and comes back as
             // its only incoming neighbour.
             std::string("INSERT INTO entities(id,type,canonical_name,sort_name,created_at,"
                         "updated_at) VALUES('hub','test.hub','Hub','m','2024-01-01T00:00:00Z',"
                         "'2024-01-01T00:00:00Z'),('hub-n0','test.node','N0','a',"
                         "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z'),('hub-n1','test.node',"
                         "'N1','b','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')"),
             std::string("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,"
                         "created_at) VALUES('hr0','hub','hub-n0','test.x','2024-01-01T00:00:00Z'),"
                         "('hr1','hub','hub-n1','test.x','2024-01-01T00:00:00Z'),"
                         "('hr2','hub','hub-n1','test.y','2024-01-01T00:00:00Z'),"
                         "('hr3','hub-n1','hub','test.x','2024-01-01T00:00:00Z')"),
             // Enough further neighbours that a cut list sorts its keys first.
             std::string("INSERT INTO entities(id,type,canonical_name,sort_name,created_at,"
                         "updated_at) SELECT 'hub-m'||value,'test.node','M'||value,'z'||value,"
                         "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z' FROM json_each("
                         "'[1,2,3,4,5,6,7,8,9]')"),
             std::string("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,"
                         "created_at) SELECT 'hm'||value,'hub','hub-m'||value,'test.x',"
                         "'2024-01-01T00:00:00Z' FROM json_each('[1,2,3,4,5,6,7,8,9]')"),
         }) {
      // A failed statement is reported with its text and the loop goes on, so one run shows all
      // the rows that could not be written.
      auto done = store_->DB().Exec(ctx, q);
      EXPECT_TRUE(done) << q << ": " << done.error().message();
    }
  }
  // The borrowed store pointer is dropped before its owner is deleted. Deleting a null pointer
  // does nothing, so a set-up that stopped early is covered too.
  static void TearDownTestSuite() {
    store_ = nullptr;
    delete catalog_;
    catalog_ = nullptr;
    delete bigLabel_;
  }
  void SetUp() override { ASSERT_NE(store_, nullptr) << "the catalogue was not generated"; }

  static std::vector<std::string> ids(std::string_view q) {
    return bench::FirstColumn(store_->DB(), q);
  }
  // Every label, genre, artist, album, film, show, season and episode, a
  // spread of the tracks, and the entities of any version set.
  static std::vector<std::string> sample() {
    // UNION drops an id found by more than one branch, and the final ORDER BY sorts the combined
    // result. Positions in the list are therefore repeatable between calls, which the decoration
    // test relies on when it picks entities by index.
    return ids(
        "SELECT id FROM entities WHERE type NOT IN ('music.track') "
        "UNION SELECT id FROM entities WHERE type='music.track' AND rowid % 23 = 0 "
        "UNION SELECT entity_id FROM version_set_members ORDER BY 1");
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the caller has to
  // check for failures itself. Sizes are asserted before each loop, which keeps the indexing
  // within both lists.
  static void expectSame(const std::optional<BoundedEntityDetail>& want,
                         const std::optional<BoundedEntityDetail>& got) {
    ASSERT_EQ(want.has_value(), got.has_value());
    // Both sides are empty here, as the line above has shown, and there is nothing more to
    // compare.
    if (!want) return;
    const graph::EntityDetail& w = want->detail;
    const graph::EntityDetail& g = got->detail;
    EXPECT_EQ(want->truncated, got->truncated);
    EXPECT_EQ(base::ToJSON(w.entity), base::ToJSON(g.entity));
    ASSERT_EQ(w.outgoing.size(), g.outgoing.size());
    for (size_t i = 0; i < w.outgoing.size(); ++i) {
      // Comparing one element at a time names the first position that went out of order, where a
      // comparison of whole lists would print both in full.
      EXPECT_EQ(describe(w.outgoing[i]), describe(g.outgoing[i])) << "outgoing " << i;
    }
    ASSERT_EQ(w.incoming.size(), g.incoming.size());
    for (size_t i = 0; i < w.incoming.size(); ++i) {
      EXPECT_EQ(describe(w.incoming[i]), describe(g.incoming[i])) << "incoming " << i;
    }
    EXPECT_EQ(base::ToJSON(w.relationships), base::ToJSON(g.relationships));
    EXPECT_EQ(base::ToJSON(w.files), base::ToJSON(g.files));
    // This is the only check here of the artwork, external ids, chapters, favourite flag and
    // chosen file, which have no comparison of their own above.
    EXPECT_TRUE(w == g) << "the records differ beyond their JSON";
  }

  static bench::TestCatalog* catalog_;
  static Store* store_;
  static std::string* bigLabel_;
  static const base::Context ctx_;
};
bench::TestCatalog* EntityDetailReadsTest::catalog_ = nullptr;
Store* EntityDetailReadsTest::store_ = nullptr;
std::string* EntityDetailReadsTest::bigLabel_ = nullptr;
const base::Context EntityDetailReadsTest::ctx_ = base::Context::Background();

// Guards against an empty success: without version sets the folding shapes would do the same as
// the others, and without a label with many incoming relationships the small limits would have
// less to cut.
TEST_F(EntityDetailReadsTest, CatalogueHasWhatTheComparisonNeeds) {
  EXPECT_FALSE(ids("SELECT id FROM version_sets").empty()) << "no version set to fold";
  EXPECT_GT(ids(fmt::format("SELECT id FROM relationships WHERE to_entity_id='{}'", *bigLabel_))
                .size(),
            8u);
}

TEST_F(EntityDetailReadsTest, SameDetailAsTheOldStatementForEveryShape) {
  const std::vector<std::string> entities = sample();
  ASSERT_GT(entities.size(), 100u);
  // The shapes cover folding and cutting apart and together. The default shape does neither, and
  // 2000 cuts only a list longer than that, while 3 and 1 cut most lists of any length.
  const struct {
    const char* name;
    DetailNeighbours shape;
  } shapes[] = {
      {"whole", {}},
      {"console", {.collapseVersions = true, .limit = 2000}},
      {"hidden versions shown", {.collapseVersions = false, .limit = 2000}},
      {"folded, cut at 3", {.collapseVersions = true, .limit = 3}},
      {"cut at 1", {.collapseVersions = false, .limit = 1}},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    for (const std::string& id : entities) {
      SCOPED_TRACE(id);
      auto want = oldShaped(*store_, ctx_, id, s.shape);
      ASSERT_TRUE(want) << want.error().message();
      auto got = store_->reads().EntityDetailWithin(ctx_, id, "default", s.shape);
      ASSERT_TRUE(got) << got.error().message();
      expectSame(*want, *got);
      // Stops at the first entity that differs, since expectSame cannot end the test itself and
      // one cause could otherwise repeat for every entity and shape.
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
}

TEST_F(EntityDetailReadsTest, UnknownEntityAnswersNone) {
  auto got = store_->reads().EntityDetailWithin(ctx_, "nope", "default", {.limit = 5});
  // An unknown id is a successful answer that holds no detail, not an error, just as in the old
  // read.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
}

// What the detail's decoration adds beyond the per-list one: a track
// without a stored length takes its files' probed one.
void addProbedTrackLengths(const base::Context& ctx, graph::Store& store,
                           graph::EntityDetail& detail) {
  // Pointers into the detail, valid because neither list is resized before the lengths are
  // written. A track present in both lists is collected twice, so each copy gets its length.
  std::vector<core::Entity*> tracks;
  auto consider = [&tracks](core::Entity& e) {
    // Either spelling of the attribute counts as a stored length, and a stored length is not
    // overwritten.
    if (e.type == "music.track" && !e.attrs.contains("durationSec") &&
        !e.attrs.contains("duration_sec")) {
      tracks.push_back(&e);
    }
  };
  consider(detail.entity);
  for (auto& e : detail.outgoing) consider(e);
  for (auto& e : detail.incoming) consider(e);
  std::vector<std::string> ids;
  for (const auto* e : tracks) ids.push_back(e->id);
  auto lengths = store.reads().ProbedDurationsSec(ctx, ids);
  ASSERT_TRUE(lengths) << lengths.error().message();
  for (auto* e : tracks) {
    // A track with no probed length is left without the attribute instead of being given 0, and
    // new values go in under durationSec only.
    if (auto it = lengths->find(e->id); it != lengths->end()) e->attrs["durationSec"] = it->second;
  }
}

// The detail's decoration reads the play counts and features of the entity
// and both lists at once, and gives what the per-list decoration gave, plus
// the tracks' probed lengths.
TEST_F(EntityDetailReadsTest, DetailDecorationMatchesPerListDecoration) {
  // Declared outside both loops, so what the first round stores is still there for the second.
  server::routes::EntityContentCounts counts;
  for (const std::string& id : {*bigLabel_, sample()[7], sample()[40], sample()[200]}) {
    SCOPED_TRACE(id);
    auto read = store_->reads().EntityDetail(ctx_, id, "default");
    ASSERT_TRUE(read && read->has_value());
    // Both copies come from one read, so a difference at the end can come only from the
    // decoration.
    graph::EntityDetail want = **read;
    graph::EntityDetail got = **read;
    server::routes::decorateEntityContent(ctx_, store_, want.entity);
    server::routes::decorateEntitiesAudio(ctx_, store_, want.outgoing);
    server::routes::decorateEntitiesAudio(ctx_, store_, want.incoming);
    addProbedTrackLengths(ctx_, *store_, want);
    for (int round = 0; round < 2; ++round) {  // the second from the kept count
      // Each round decorates a fresh copy because the call edits in place; reusing the first would
      // decorate an already decorated detail and hide what the second round does by itself.
      graph::EntityDetail decorated = got;
      server::routes::decorateEntityDetailContent(ctx_, store_, decorated, &counts);
      EXPECT_TRUE(want == decorated) << base::ToJSON(want.entity) << "\n"
                                     << base::ToJSON(decorated.entity);
    }
  }
}

}  // namespace
}  // namespace orvane::graph

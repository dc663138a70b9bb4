// The detail view of one entity: one statement gathers the entity, its
// neighbours, artwork, outside identifiers, relationships, the profile's
// favourite flag, its files and their chapters as JSON documents built by
// SQLite, so the cost does not grow with the number of statements. Only
// the choice of the file that plays is refined afterwards, by the
// version-aware file choice.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/reads/reads.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// A stored JSON column as a JSON value: the stored document when it is an
// object (or, with anyValue, any valid JSON), else an empty object. Lenient
// so that one damaged attribute text cannot take the whole page down.
std::string storedObjectSQL(std::string_view column, bool anyValue) {
  if (anyValue) {
    return fmt::format("json(CASE WHEN json_valid({0}) THEN {0} ELSE '{{}}' END)", column);
  }
  return fmt::format(
      "json(CASE WHEN json_valid({0}) THEN (CASE WHEN json_type({0})='object' THEN {0} "
      "ELSE '{{}}' END) ELSE '{{}}' END)",
      column);
}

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
  const std::string entityObj = entityObjectSQL("e");
  const std::string& pref = filePreferenceOrderSQL();
  std::string q = "SELECT ";
  // 1. entity_json
  q += fmt::format("(SELECT {} FROM entities e WHERE e.id=?1) AS entity_json, ", entityObj);
  // 2-3. outgoing_json, incoming_json
  auto neighbours = [&](std::string_view other, std::string_view self) {
    return fmt::format(
        "(SELECT json_group_array(json(x.obj)) FROM (SELECT {0} AS obj FROM relationships r "
        "JOIN entities e ON e.id=r.{1} WHERE r.{2}=?1 "
        "ORDER BY e.sort_name, e.canonical_name, e.id) x), ",
        entityObj, other, self);
  };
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
  out.clear();
  if (text.empty()) return Error();
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::wrap(parsed.error(), what);
  if (parsed->is_null()) return Error();
  const auto* arr = parsed->if_array();
  if (!arr) return base::errorf("{}: json: not a list", what);
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    T value{};
    if (Error err = read(item, value)) return base::wrap(err, what);
    out.push_back(std::move(value));
  }
  return Error();
}

Error readRecord(const base::JsonValue& v, core::Entity& out) { return core::ReadJSON(v, out); }
Error readRecord(const base::JsonValue& v, core::Artwork& out) { return core::ReadJSON(v, out); }
Error readRecord(const base::JsonValue& v, core::ExternalID& out) { return core::ReadJSON(v, out); }

Error readRecord(const base::JsonValue& v, core::EntityRelation& out) {
  const auto* obj = v.if_object();
  if (!obj) return Error::New("json: relationship entry is not an object");
  if (Error err = base::ReadMemberRecord(*obj, "relationship", out.relationship)) return err;
  return base::ReadMember(*obj, "direction", out.direction);
}

Error readRecord(const base::JsonValue& v, EntityFileLink& out) {
  const auto* obj = v.if_object();
  if (!obj) return Error::New("json: file link is not an object");
  if (Error err = core::ReadJSON(v, static_cast<core::File&>(out))) return err;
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

template <typename T>
Error decodeRecords(std::string_view text, std::string_view what, std::vector<T>& out) {
  return decodeList(text, what, out,
                    [](const base::JsonValue& v, T& value) { return readRecord(v, value); });
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const EntityFileLink& v) {
  // The file's own members first, at the top level, as the file writes them.
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("libraryId", v.libraryId);
  w.Member("uri", v.uri);
  w.Member("path", v.path);
  w.MemberOmitEmpty("size", v.size);
  w.MemberOmitEmpty("modifiedAt", v.modifiedAt);
  w.MemberOmitEmpty("contentHash", v.contentHash);
  w.MemberOmitEmpty("extension", v.extension);
  w.MemberOmitEmpty("detectedType", v.detectedType);
  w.Member("scanStatus", v.scanStatus);
  w.MemberOmitEmpty("role", v.role);
  w.MemberOmitEmpty("videoWidth", v.videoWidth);
  w.MemberOmitEmpty("videoHeight", v.videoHeight);
  w.MemberOmitEmpty("videoBitrate", v.videoBitrate);
  w.Member("playable", v.playable);
  w.MemberOmitEmpty("selected", v.selected);
  w.EndObject();
}

base::Result<std::optional<graph::EntityDetail>> EntityReads::EntityDetail(
    const base::Context& ctx, std::string_view entityId, std::string_view profileId) {
  static const std::string q = buildDetailSQL();
  std::optional<std::string> cols[10];
  bool favorite = false;
  Error err = store_.readDB().QueryRow(ctx, q, {entityId, profileId}, [&](const sql::Row& row) {
    for (int i = 0; i < 10; ++i) {
      if (i == 6) continue;
      cols[i] = row.OptText(i);
    }
    favorite = row.Int(6) != 0;
    return Error();
  });
  if (err) return err;
  if (!cols[0] || cols[0]->empty()) return std::optional<graph::EntityDetail>();

  graph::EntityDetail d;
  d.favorite = favorite;
  if (Error e = base::FromJSON(*cols[0], d.entity)) return base::wrap(e, "entity");
  auto text = [&](int i) -> std::string_view { return cols[i] ? *cols[i] : std::string_view(); };
  if (Error e = decodeRecords(text(1), "outgoing", d.outgoing)) return e;
  if (Error e = decodeRecords(text(2), "incoming", d.incoming)) return e;
  if (Error e = decodeRecords(text(3), "artwork", d.artwork)) return e;
  if (Error e = decodeRecords(text(4), "external ids", d.externalIds)) return e;
  if (Error e = decodeRecords(text(5), "relationships", d.relationships)) return e;
  if (!text(7).empty()) {
    core::File f;
    if (Error e = base::FromJSON(text(7), f)) return base::wrap(e, "file");
    d.file = std::move(f);
  }
  if (Error e = decodeRecords(text(8), "files", d.files)) return e;
  if (d.file) {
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
  auto chosen = FileForEntityInLibraries(ctx, entityId, nullptr);
  if (chosen) {
    for (auto& link : d.files) link.selected = link.id == chosen->id;
    d.file = std::move(*chosen);
  } else if (!base::Is(chosen.error(), sql::kErrNoRows)) {
    return chosen.error();
  }
  return std::optional<graph::EntityDetail>(std::move(d));
}

}  // namespace orvane::graph

// Version sets: member keys and identifiers, the hidden-version refresh of
// the browse index, and the readers the detail view, the version-set
// endpoints and the playback file choice use.
#include "graph/browse/version_sets.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/entity_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string attrsOf(std::string_view alias) { return std::string(alias) + ".attrs"; }

// The text is built once, on first use, and shared by later calls. It takes two parameters in this
// order: the set identifier, then the primary member's identifier. versionSetByID reads the 13
// columns by position, so a column added, removed or moved here must be matched there.
const std::string& memberRowsSQL() {
  static const std::string text = [] {
    const std::string entityAttrs = attrsOf("entity");
    const std::string albumAttrs = attrsOf("source_album");
    constexpr std::string_view kAudio =
        "FROM file_streams fs WHERE fs.file_id=member.file_id AND fs.stream_type='audio'";
    // The edition label takes the first value present: the source album's edition, its title, the
    // entity's own edition, and the entity's title for albums only. A track file whose source
    // album has no edition but the title "Live" is labelled "Live"; a track with none of these
    // gets an empty label, not its own title. The cast turns a numeric JSON value into text.
    std::string q =
        "SELECT member.id, member.entity_id, COALESCE(member.file_id,''), member.provenance,\n"
        "  COALESCE(CAST(COALESCE(json_extract(" +
        albumAttrs + ",'$.edition'), json_extract(" + albumAttrs +
        ",'$.title'),\n"
        "    json_extract(" +
        entityAttrs +
        ",'$.edition'),\n"
        "    CASE WHEN entity.type='music.album' THEN json_extract(" +
        entityAttrs +
        ",'$.title') END) AS TEXT),''),\n"
        "  LOWER(LTRIM(COALESCE(file.extension,''),'.')),\n"
        "  COALESCE((SELECT LOWER(fs.codec) ";
    // The comparison yields 1 or 0, so ffprobe streams come before those of other sources, and the
    // lowest stream index decides among equals.
    q += kAudio;
    q += " ORDER BY (fs.source='ffprobe') DESC, fs.stream_index LIMIT 1),''),\n";
    // NULLIF turns a zero maximum into NULL, so that COALESCE moves on to the file-level bitrate;
    // without it a stream row with bitrate 0 would hide a known value there.
    q += "  COALESCE((SELECT NULLIF(MAX(fs.bitrate),0) ";
    q += kAudio;
    q += "), NULLIF(info.bitrate,0), 0),\n";
    // Each maximum is taken on its own, so the figures need not describe one stream: streams of
    // 96000 Hz at 16 bits and 44100 Hz at 24 bits give 96000 and 24.
    for (std::string_view column : {"sample_rate", "bit_depth", "channels"}) {
      q += "  COALESCE((SELECT MAX(fs.";
      q += column;
      q += ") ";
      q += kAudio;
      q += "),0),\n";
    }
    // Unlike the codec, the layout prefers the stream with the most channels before the lowest
    // index, so codec and layout can come from different streams.
    q += "  COALESCE((SELECT fs.channel_layout ";
    q += kAudio;
    q += " ORDER BY (fs.source='ffprobe') DESC, COALESCE(fs.channels,0) DESC, fs.stream_index "
         "LIMIT 1),''),\n";
    // Here the file-level value comes first and the longest stream is the fallback, the reverse of
    // the bitrate.
    q += "  COALESCE(NULLIF(info.duration_ms,0), (SELECT MAX(fs.duration_ms) ";
    q += kAudio;
    q += " AND fs.duration_ms>0), 0)\n";
    // The outer joins keep members that have no file, such as albums, with empty or zero technical
    // columns. The sort puts the primary first and the rest in identifier order.
    q += "FROM version_set_members member\n"
         "JOIN entities entity ON entity.id=member.entity_id\n"
         "LEFT JOIN files file ON file.id=member.file_id\n"
         "LEFT JOIN file_media_info info ON info.file_id=member.file_id\n"
         "LEFT JOIN music_file_album_sources src ON src.file_id=member.file_id\n"
         "LEFT JOIN entities source_album ON source_album.id=src.album_entity_id\n"
         "WHERE member.set_id=?\n"
         "ORDER BY (member.id=?) DESC,member.id";
    return q;
  }();
  return text;
}

// Member and primary entity pairs of hidden versions.
constexpr std::string_view kPrimaryPairs =
    "SELECT member.entity_id, primary_member.entity_id\n"
    "  FROM version_set_members member\n"
    "  JOIN version_sets versions ON versions.id=member.set_id\n"
    "  JOIN version_set_members primary_member ON primary_member.id=versions.primary_member_id\n"
    " WHERE primary_member.entity_id<>member.entity_id AND member.entity_id IN (";

// Answers an empty optional when there is no such file, so callers can tell a vanished file from a
// failed read.
base::Result<std::optional<core::File>> loadFile(sql::Executor& db, const base::Context& ctx,
                                                 std::string_view id) {
  std::optional<core::File> out;
  Error err =
      db.QueryRow(ctx,
                  "SELECT id, library_id, uri, path, COALESCE(size,0), COALESCE(content_hash,''),\n"
                  "       COALESCE(extension,''), COALESCE(detected_type,''), scan_status\n"
                  "  FROM files WHERE id=?",
                  {id}, [&](const sql::Row& row) {
                    core::File f;
                    f.id = row.Text(0);
                    f.libraryId = row.Text(1);
                    f.uri = row.Text(2);
                    f.path = row.Text(3);
                    f.size = row.Int(4);
                    f.contentHash = row.Text(5);
                    f.extension = row.Text(6);
                    f.detectedType = row.Text(7);
                    f.scanStatus = row.Text(8);
                    out = std::move(f);
                    return Error();
                  });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

}  // namespace

// --- records ---

void WriteJSON(base::JsonWriter& w, const VersionMemberRef& v) {
  // The file identifier is left out when empty, which is how a reference to a whole entity looks
  // in JSON.
  w.BeginObject();
  w.Member("entityId", v.entityId);
  w.MemberOmitEmpty("fileId", v.fileId);
  w.EndObject();
}

// Takes the strings as they are; trimming and dropping references without an entity is left to
// uniqueVersionRefs.
base::Error ReadJSON(const base::JsonValue& v, VersionMemberRef& out) {
  if (!v.is_object()) return base::Error::New("json: version member is not an object");
  const auto& obj = v.get_object();
  if (Error err = base::ReadMember(obj, "entityId", out.entityId)) return err;
  return base::ReadMember(obj, "fileId", out.fileId);
}

// Empty texts and zero numbers are omitted, so a zero that the member query uses for "unknown" is
// not shown as a measured value. The file identifier can be present without the file object, when
// the file's row was not found.
void WriteJSON(base::JsonWriter& w, const VersionMemberDetail& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("entity", v.entity);
  if (v.file) w.Member("file", *v.file);
  w.MemberOmitEmpty("fileId", v.fileId);
  w.MemberOmitEmpty("edition", v.edition);
  w.MemberOmitEmpty("format", v.format);
  w.MemberOmitEmpty("codec", v.codec);
  w.MemberOmitEmpty("bitrate", v.bitrate);
  w.MemberOmitEmpty("sampleRate", v.sampleRate);
  w.MemberOmitEmpty("bitDepth", v.bitDepth);
  w.MemberOmitEmpty("channels", v.channels);
  w.MemberOmitEmpty("channelLayout", v.channelLayout);
  w.MemberOmitEmpty("durationMs", v.durationMs);
  w.Member("provenance", v.provenance);
  w.Member("primary", v.primary);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const VersionSetDetail& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("mediaType", v.mediaType);
  w.Member("primaryMemberId", v.primaryMemberId);
  w.Member("provenance", v.provenance);
  w.MemberArray("members", v.members);
  w.EndObject();
}

// --- helpers ---

std::string versionMemberKey(std::string_view entityId, std::string_view fileId) {
  // The zero byte keeps the two parts apart: entity "a" with file "bc" and entity "ab" with file
  // "c" would otherwise share a key. It is there even without a file, so the key "a\0" sorts
  // before the key of any file of "a".
  std::string key = trimmed(entityId);
  key.push_back('\0');
  key += base::TrimSpace(fileId);
  return key;
}

// A file gets a field name of its own, so one entity can hold a separate choice per file: file
// "f1" gives "version_set:file:f1", no file gives "version_set".
std::string versionField(std::string_view /*entityId*/, std::string_view fileId) {
  const std::string_view file = base::TrimSpace(fileId);
  if (file.empty()) return "version_set";
  return "version_set:file:" + std::string(file);
}

// Sorts the caller's vector in place, which makes the identifier independent of the order the
// parts arrive in. The prefix is hashed too, so equal parts under different prefixes get different
// digests. Any change to the separator, sorting or digest length gives the same parts a new
// identifier.
std::string stableVersionID(std::string_view prefix, std::vector<std::string>& parts) {
  std::sort(parts.begin(), parts.end());
  std::string bytes(prefix);
  bytes.push_back('\0');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) bytes.push_back('\0');
    bytes += parts[i];
  }
  const base::Sha256Digest digest = base::Sha256(bytes);
  return std::string(prefix) + "-" + base::HexLower(digest.data(), 12);
}

// The set identifier is part of the hash, so a member moved to another set gets a new member
// identifier, and a stored primary_member_id must be renewed with it.
std::string versionMemberID(std::string_view setId, std::string_view entityId,
                            std::string_view fileId) {
  std::vector<std::string> parts = {std::string(setId), versionMemberKey(entityId, fileId)};
  return stableVersionID("vsm", parts);
}

void sortVersionRefs(std::vector<VersionMemberRef>& refs) {
  std::sort(refs.begin(), refs.end(), [](const VersionMemberRef& a, const VersionMemberRef& b) {
    return versionMemberKey(a.entityId, a.fileId) < versionMemberKey(b.entityId, b.fileId);
  });
}

// Trims before comparing, so " a " and "a" with the same file count once, while two files of one
// track stay two references. References without an entity are dropped silently; the result can be
// empty.
std::vector<VersionMemberRef> uniqueVersionRefs(const std::vector<VersionMemberRef>& refs) {
  std::vector<VersionMemberRef> out;
  std::unordered_set<std::string> seen;
  for (const auto& ref : refs) {
    VersionMemberRef clean{.entityId = trimmed(ref.entityId), .fileId = trimmed(ref.fileId)};
    if (clean.entityId.empty()) continue;
    if (!seen.insert(versionMemberKey(clean.entityId, clean.fileId)).second) continue;
    out.push_back(std::move(clean));
  }
  sortVersionRefs(out);
  return out;
}

std::vector<std::string> mapKeys(const std::set<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (!base::TrimSpace(k).empty()) out.push_back(k);
  }
  return out;  // a std::set is already in byte order
}

// Several files of one track yield its identifier once.
std::vector<std::string> versionEntityIDs(const std::vector<VersionMemberRef>& refs) {
  std::set<std::string> ids;
  for (const auto& ref : refs) {
    if (!ref.entityId.empty()) ids.insert(ref.entityId);
  }
  return mapKeys(ids);
}

std::vector<std::string> uniqueVersionStrings(const std::vector<std::string>& values) {
  std::set<std::string> out;
  for (const auto& v : values) {
    std::string t = trimmed(v);
    if (!t.empty()) out.insert(std::move(t));
  }
  return {out.begin(), out.end()};
}

// An empty list means every album and track row in the index, not none, so a caller with nothing
// to refresh must not call this. It runs in the caller's transaction and does not commit.
Error refreshHydrateVersionVisibilityTx(const base::Context& ctx, sql::Tx& tx,
                                        const std::vector<std::string>& entityIds) {
  const std::string value =
      hydrateHiddenVersionValueSQL("hydrate_index.id", hydrateShowHiddenSettingSQL());
  std::string q = "UPDATE hydrate_index SET hidden_version=" + value +
                  " WHERE type IN ('music.album','music.track')";
  sql::Args args;
  if (!entityIds.empty()) {
    // Duplicates and blanks go before the placeholders are counted, since the number of
    // placeholders must equal the number of arguments.
    const std::vector<std::string> ids = uniqueVersionStrings(entityIds);
    q += " AND id IN (" + placeholders(static_cast<int>(ids.size())) + ")";
    args.assign(ids.begin(), ids.end());
  }
  auto res = tx.Exec(ctx, q, args);
  return res ? Error() : res.error();
}

// --- readers ---

base::Result<std::optional<VersionSetDetail>> versionSetByID(Store& store, const base::Context& ctx,
                                                             std::string_view setId) {
  sql::Pool& db = store.readDB();
  std::optional<VersionSetDetail> set;
  Error err = db.QueryRow(
      ctx, "SELECT id, media_type, primary_member_id, provenance FROM version_sets WHERE id=?",
      {setId}, [&](const sql::Row& row) {
        set = VersionSetDetail{.id = row.Text(0),
                               .mediaType = row.Text(1),
                               .primaryMemberId = row.Text(2),
                               .provenance = row.Text(3)};
        return Error();
      });
  // An unknown set is a successful, empty answer; only other database errors are passed on.
  if (err && base::Is(err, sql::kErrNoRows)) return std::optional<VersionSetDetail>();
  if (err) return err;

  err = db.Query(ctx, memberRowsSQL(), {set->id, set->primaryMemberId}, [&](const sql::Row& row) {
    VersionMemberDetail m;
    m.id = row.Text(0);
    // Only the identifier is filled in here; the loop after the query replaces this with the full
    // entity, once all rows have been read.
    m.entity.id = row.Text(1);
    m.fileId = row.Text(2);
    m.provenance = row.Text(3);
    m.edition = row.Text(4);
    m.format = row.Text(5);
    m.codec = row.Text(6);
    m.bitrate = row.Int(7);
    m.sampleRate = row.Int(8);
    m.bitDepth = row.Int(9);
    m.channels = row.Int(10);
    m.channelLayout = row.Text(11);
    m.durationMs = row.Int(12);
    m.primary = m.id == set->primaryMemberId;
    set->members.push_back(std::move(m));
    return Error();
  });
  if (err) return err;

  for (auto& m : set->members) {
    auto entity = entityByID(ctx, store.readDB(), m.entity.id);
    if (!entity) return entity.error();
    // When the entity is not found the member stays in the list, carrying just its identifier.
    if (*entity) m.entity = std::move(**entity);
    if (!m.fileId.empty()) {
      auto file = loadFile(db, ctx, m.fileId);
      if (!file) return file.error();
      m.file = std::move(*file);
    }
  }
  return set;
}

base::Result<std::optional<VersionSetDetail>> BrowseIndex::versionSetByID(const base::Context& ctx,
                                                                          std::string_view setId) {
  // The namespace qualifier is needed: an unqualified call would find this method instead of the
  // free function.
  return graph::versionSetByID(store_, ctx, setId);
}

base::Result<std::vector<VersionSetDetail>> BrowseIndex::VersionSetsForEntity(
    const base::Context& ctx, std::string_view entityId) {
  // Sets are found by direct membership and by member files whose source album is this entity, so
  // an album also answers the sets of its tracks' files. UNION removes a set found both ways, and
  // the order is by set identifier.
  std::vector<std::string> setIds;
  Error err =
      store_.readDB().Query(ctx,
                            "SELECT set_id FROM version_set_members WHERE entity_id=?\n"
                            "UNION\n"
                            "SELECT member.set_id FROM version_set_members member\n"
                            "  JOIN music_file_album_sources src ON src.file_id=member.file_id\n"
                            " WHERE src.album_entity_id=?\n"
                            "ORDER BY 1",
                            {entityId, entityId}, [&](const sql::Row& row) {
                              setIds.push_back(row.Text(0));
                              return Error();
                            });
  if (err) return err;
  std::vector<VersionSetDetail> out;
  for (const auto& id : setIds) {
    auto set = versionSetByID(ctx, id);
    if (!set) return set.error();
    // A set deleted since its identifier was read is skipped.
    if (*set) out.push_back(std::move(**set));
  }
  return out;
}

base::Result<std::unordered_map<std::string, std::string>> versionPrimaryPairs(
    const base::Context& ctx, sql::Executor& db, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> primaryOf;
  // The query's IN list is built with one placeholder per identifier, so an empty input is
  // answered without it.
  if (ids.empty()) return primaryOf;
  sql::Args args(ids.begin(), ids.end());
  Error err =
      db.Query(ctx, std::string(kPrimaryPairs) + placeholders(static_cast<int>(args.size())) + ")",
               args, [&](const sql::Row& row) {
                 // Only entities whose primary is a different entity get an entry. A primary
                 // itself, an entity in no set, and a track whose versions are all its own files
                 // are absent, and callers treat absence as "no replacement".
                 primaryOf[row.Text(0)] = row.Text(1);
                 return Error();
               });
  if (err) return err;
  return primaryOf;
}

base::Result<std::vector<core::Entity>> BrowseIndex::CollapseVersionEntities(
    const base::Context& ctx, const std::vector<core::Entity>& entities) {
  if (entities.empty()) return entities;
  std::vector<std::string> ids;
  ids.reserve(entities.size());
  for (const auto& e : entities) ids.push_back(e.id);
  auto pairs = versionPrimaryPairs(ctx, store_.readDB(), ids);
  if (!pairs) return pairs.error();
  const std::unordered_map<std::string, std::string>& primaryOf = *pairs;

  std::unordered_map<std::string, core::Entity> primaries;
  for (const auto& [member, primary] : primaryOf) {
    // Versions that share a primary load it once.
    if (primaries.count(primary)) continue;
    auto loaded = entityByID(ctx, store_.readDB(), primary);
    if (!loaded) return loaded.error();
    if (*loaded) primaries.emplace(primary, std::move(**loaded));
  }

  // The input order is kept, with a primary standing where the first of its versions stood: for B,
  // A, C with A the primary of B, the answer is A, C.
  std::vector<core::Entity> out;
  std::unordered_set<std::string> emitted;
  for (const auto& e : entities) {
    const core::Entity* pick = &e;
    if (auto it = primaryOf.find(e.id); it != primaryOf.end()) {
      // If the primary could not be found, the entity itself is kept, so it does not vanish from
      // the list.
      if (auto p = primaries.find(it->second); p != primaries.end()) pick = &p->second;
    }
    if (pick->id.empty() || !emitted.insert(pick->id).second) continue;
    out.push_back(*pick);
  }
  return out;
}

base::Result<VersionPrimary> BrowseIndex::VersionPrimaryTarget(
    const base::Context& ctx, std::string_view entityId,
    const std::map<std::string, bool>* allowedLibraries) {
  std::string q =
      "SELECT primary_member.entity_id, COALESCE(primary_member.file_id,'')\n"
      "  FROM version_set_members member\n"
      "  JOIN version_sets versions ON versions.id=member.set_id AND versions.media_type='track'\n"
      "  JOIN version_set_members primary_member ON primary_member.id=versions.primary_member_id\n"
      "  LEFT JOIN files file ON file.id=primary_member.file_id\n"
      " WHERE member.entity_id=?";
  // Arguments follow the placeholders in the text: the entity first, then the libraries.
  sql::Args args = {entityId};
  // A null map means no restriction. With a map, the primary's file must be in an allowed library,
  // so a primary without a file no longer matches.
  if (allowedLibraries != nullptr) {
    std::vector<std::string> libraries;
    for (const auto& [id, allowed] : *allowedLibraries) {
      if (allowed && !base::TrimSpace(id).empty()) libraries.push_back(id);
    }
    // A map that allows nothing answers "not found" without a query, instead of being taken as
    // unrestricted.
    if (libraries.empty()) return VersionPrimary{};
    std::sort(libraries.begin(), libraries.end());
    q += " AND file.library_id IN (" + placeholders(static_cast<int>(libraries.size())) + ")";
    args.insert(args.end(), libraries.begin(), libraries.end());
  }
  // An entity can be in several track sets, one per file for instance; the smallest set identifier
  // makes the choice repeatable.
  q += "\n ORDER BY versions.id LIMIT 1";
  VersionPrimary out;
  Error err = store_.readDB().QueryRow(ctx, q, args, [&](const sql::Row& row) {
    // An entity that is its own primary is also reported as found, unlike in versionPrimaryPairs.
    out = VersionPrimary{.entityId = row.Text(0), .fileId = row.Text(1), .found = true};
    return Error();
  });
  if (err && base::Is(err, sql::kErrNoRows)) return VersionPrimary{};
  if (err) return err;
  return out;
}

}  // namespace orvane::graph

// The automatic version-set reconciliation: loads one record per playable
// music file, leaves out what the owner decided, groups the rest and
// replaces the stored automatic sets when their signatures differ from the
// computed ones. An unchanged catalogue is never rewritten, so the browse
// index is not touched on an idle server; and when nothing the sets are
// made of changed since the last run (the input revision that triggers
// raise), nothing is even read.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/browse/version_grouping.h"
#include "graph/browse/version_set_writes.h"
#include "graph/browse/version_sets.h"
#include "graph/entity_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

namespace sql = base::sqlite;
using base::Error;

// A text attribute of the entity alias; blank text counts as absent.
std::string textAttr(std::string_view alias, std::string_view key) {
  // Both the alias and the key are spliced into the SQL unquoted, so they must be literals from
  // the code. json_extract gives NULL for a missing key and for NULL attributes, and the CAST
  // turns a JSON number into text. The NULL lets the COALESCE chains below move on to their next
  // source.
  return "NULLIF(CAST(json_extract(" + std::string(alias) + ".attrs,'$." + std::string(key) +
         "') AS TEXT),'')";
}

// An attribute as an integer: a JSON integer, a real cut to its integer
// part, or a text of decimal digits; NULL otherwise.
std::string intAttr(std::string_view alias, std::string_view key) {
  const std::string v =
      "json_extract(" + std::string(alias) + ".attrs,'$." + std::string(key) + "')";
  const std::string t = "TRIM(" + v + ")";
  // The type is tested first because a bare CAST would read the text "x" as 0 and "12a" as 12. For
  // text, the first GLOB wants a leading digit, which also turns away the empty string, and the
  // second refuses a character that is not a digit. So " 2 " gives 2, a real 3.7 gives 3, and "-1"
  // or "12a" gives NULL.
  return "(CASE json_type(" + std::string(alias) + ".attrs,'$." + std::string(key) +
         "') WHEN 'integer' THEN " + v + " WHEN 'real' THEN CAST(" + v +
         " AS INTEGER) WHEN 'text' THEN (CASE WHEN " + t + " GLOB '[0-9]*' AND " + t +
         " NOT GLOB '*[^0-9]*' THEN CAST(" + t + " AS INTEGER) END) END)";
}

// The text is built once, on first use. The order of its columns is a contract with
// loadMusicVersionFiles, which reads them by number from 0 (the track) to 19 (the size): a column
// added or moved here has to be renumbered there.
const std::string& musicVersionFilesSQL() {
  static const std::string text = [] {
    // The shared tail of the stream subqueries; f is the file of the outer query. It ends inside
    // its WHERE clause, so that a further condition or an ORDER BY can be appended.
    constexpr std::string_view kAudio =
        "FROM file_streams fs WHERE fs.file_id=f.id AND fs.stream_type='audio'";
    const std::string audio(kAudio);
    // A file linked twice to one track under different roles joins to two equal rows; DISTINCT
    // folds them, so the file is not grouped with itself.
    std::string q = "SELECT DISTINCT track.id, f.id, f.path,\n";
    // The recorded album source wins over the track's albumId attribute. A source that names an
    // entity of another type than music.album joins to nothing and falls back in the same way.
    q += "  COALESCE(album.id, " + textAttr("track", "albumId") + ", ''),\n";
    q +=
        "  COALESCE(" + textAttr("album", "title") + ", " + textAttr("track", "album") + ", ''),\n";
    // The artist has no fallback on the track: it is empty when no album row was joined.
    q += "  COALESCE(" + textAttr("album", "artist") + ", ''),\n";
    // This looks at the joined album, so an album known just by the track's albumId attribute gets
    // no group identifier: album.id is NULL there and matches no row.
    q += "  COALESCE((SELECT x.external_id FROM external_ids x WHERE x.entity_id=album.id\n"
         "    AND x.provider='musicbrainz.release_group'), ''),\n";
    q += "  COALESCE(" + textAttr("track", "title") +
         ", NULLIF(track.sort_name,''), track.canonical_name, ''),\n";
    q += "  COALESCE((SELECT x.external_id FROM external_ids x WHERE x.entity_id=track.id\n"
         "    AND x.provider='musicbrainz.recording'), ''),\n";
    q += "  LOWER(LTRIM(COALESCE(f.extension,''),'.')),\n";
    // The comparison gives 1 or 0, so DESC puts the ffprobe streams first and the lowest stream
    // index decides among equals. A tagged ALAC stream 0 therefore loses to an ffprobe FLAC stream
    // 1.
    q += "  COALESCE((SELECT LOWER(fs.codec) " + audio +
         " ORDER BY (fs.source='ffprobe') DESC, fs.stream_index LIMIT 1),''),\n";
    q += "  COALESCE(" + intAttr("track", "disc") + ", 1),\n";
    q += "  COALESCE(" + intAttr("track", "trackNo") + ", 0),\n";
    // Zero means unknown at each step: the media info counts if it is not 0, then the longest
    // audio stream above 0, then the track's own attribute, and 0 is left when none of them knows.
    q += "  COALESCE(NULLIF(info.duration_ms,0), (SELECT MAX(fs.duration_ms) " + audio +
         " AND fs.duration_ms>0), " + intAttr("track", "durationMs") + ", 0),\n";
    // Once the file has an audio stream, the media-info bitrate is out, even if the streams carry
    // none: they then give 0. The audio filter keeps the bitrate of an embedded picture stream
    // from winning the maximum.
    q += "  CASE WHEN EXISTS(SELECT 1 " + audio + ") THEN (SELECT MAX(COALESCE(fs.bitrate,0)) " +
         audio + ") ELSE COALESCE(info.bitrate,0) END,\n";
    // Each maximum is taken by itself, so the three values of one record may come from different
    // streams.
    for (std::string_view column : {"sample_rate", "bit_depth", "channels"}) {
      q += "  COALESCE((SELECT MAX(fs." + std::string(column) + ") " + audio + "),0),\n";
    }
    q += "  COALESCE((SELECT fs.channel_layout " + audio +
         " ORDER BY (fs.source='ffprobe') DESC, COALESCE(fs.channels,0) DESC, fs.stream_index"
         " LIMIT 1),''),\n";
    q += "  COALESCE(f.size,0)\n";
    // Attributes that are not JSON read as none rather than failing the run.
    q += "FROM files f\n"
         "JOIN file_entities fe ON fe.file_id=f.id\n"
         "JOIN (SELECT id, sort_name, canonical_name,\n"
         "             CASE WHEN json_valid(attrs) THEN attrs END AS attrs\n"
         "        FROM entities WHERE type='music.track') track ON track.id=fe.entity_id\n"
         "LEFT JOIN music_file_album_sources src ON src.file_id=f.id\n"
         "LEFT JOIN (SELECT id, CASE WHEN json_valid(attrs) THEN attrs END AS attrs\n"
         "             FROM entities WHERE type='music.album') album\n"
         "       ON album.id=src.album_entity_id\n"
         "LEFT JOIN file_media_info info ON info.file_id=f.id\n"
         "WHERE ";
    q += kPlayableLinkSQL;
    // A fixed order gives the grouping the same input for the same rows; the file identifier
    // settles equal paths.
    q += "\nORDER BY track.id, f.path, f.id";
    return q;
  }();
  return text;
}

// Joins the six parts with zero bytes, so that "a","bc" and "ab","c" stay different.
// signaturesBySet and signatureEntity take the parts out by position, so a change of their order
// here must be made there too.
std::string signature(std::string_view setId, std::string_view mediaType,
                      std::string_view primaryMemberId, std::string_view memberId,
                      std::string_view entityId, std::string_view fileId) {
  std::string s(setId);
  for (std::string_view part : {mediaType, primaryMemberId, memberId, entityId, fileId}) {
    s.push_back('\0');
    s += part;
  }
  return s;
}

// What one load computes: the sets and their counts.
struct autoVersionPlan {
  std::vector<autoVersionSet> sets;
  VersionSetReconcileCounts counts;
};

// Loads the files and both kinds of owner decisions through the same executor, then groups what is
// left. The caller passes one snapshot, so the files and the decisions belong to the same state of
// the catalogue.
base::Result<autoVersionPlan> planAutoVersionSets(const base::Context& ctx, sql::Executor& db) {
  auto files = loadMusicVersionFiles(ctx, db);
  if (!files) return files.error();
  auto locked = loadLockedVersionMembers(ctx, db);
  if (!locked) return locked.error();
  auto owner = loadOwnerVersionMembers(ctx, db);
  if (!owner) return owner.error();

  // Decisions are kept per entity and file; an empty file identifier stands for the entity as a
  // whole.
  auto decided = [&](std::string_view entityId, std::string_view fileId) {
    const std::string key = versionMemberKey(entityId, fileId);
    return locked->count(key) > 0 || owner->count(key) > 0;
  };
  std::vector<musicVersionFile> kept;
  kept.reserve(files->size());
  std::set<std::string> keptOutAlbums;
  for (auto& f : *files) {
    // A decision on this one file or on its whole track drops the record. With T1/FB decided, FA
    // and FC of T1 are still grouped; with T1 itself decided, none of its files is.
    if (decided(f.entityId, f.fileId) || decided(f.entityId, "")) continue;
    // A decision on the album does not drop the file, since the track may still be grouped by
    // itself; the grouping is told which albums to keep out. This has to come before the move
    // below, which may empty f.
    if (!f.albumId.empty() && decided(f.albumId, "")) keptOutAlbums.insert(f.albumId);
    kept.push_back(std::move(f));
  }

  autoVersionPlan plan;
  plan.sets = autoMusicVersionSets(kept, keptOutAlbums);
  for (const auto& s : plan.sets) {
    const auto members = static_cast<int64_t>(s.members.size());
    if (s.mediaType == "album") {
      ++plan.counts.albumSets;
      plan.counts.albumMembers += members;
    } else {
      ++plan.counts.trackSets;
      plan.counts.trackMembers += members;
    }
  }
  return plan;
}

// Declared ahead because the whole rewrite below calls it before its definition.
Error insertAutoVersionSetTx(const base::Context& ctx, sql::Tx& tx, const autoVersionSet& s,
                             const std::string& at);

// Replaces every automatic set by the computed ones and recomputes the
// hidden-version flags of every entity that lost or gained a membership.
Error rewriteAutoVersionSetsTx(const base::Context& ctx, sql::Tx& tx,
                               const std::vector<autoVersionSet>& sets) {
  std::set<std::string> entities;
  // The entities are collected before the delete, as their memberships cannot be read afterwards.
  // An entity that ends up in no set still needs its flag recomputed, or it would stay hidden
  // behind a set that is gone. Members that are not automatic are included here.
  Error err = tx.Query(ctx,
                       "SELECT DISTINCT member.entity_id FROM version_set_members member\n"
                       "  JOIN version_sets versions ON versions.id=member.set_id\n"
                       " WHERE versions.provenance='auto'",
                       {}, [&](const sql::Row& row) {
                         entities.insert(row.Text(0));
                         return Error();
                       });
  if (err) return err;
  if (Error e = execError(tx.Exec(ctx, "DELETE FROM version_sets WHERE provenance='auto'"))) {
    return e;
  }
  const std::string at = base::FormatNineTime(now());
  for (const auto& s : sets) {
    if (Error e = insertAutoVersionSetTx(ctx, tx, s, at)) return e;
    for (const auto& m : s.members) entities.insert(m.entityId);
  }
  const std::vector<std::string> ids = mapKeys(entities);
  if (ids.empty()) return Error();  // an empty list would recompute every row
  return refreshHydrateVersionVisibilityTx(ctx, tx, ids);
}

// The signatures of each set, by set identifier (a signature starts with
// its set's identifier and a zero byte).
std::map<std::string, std::vector<std::string>, std::less<>> signaturesBySet(
    const std::vector<std::string>& signatures) {
  // Signatures keep their incoming order within a set. Both sides are sorted before they are
  // compared, so two equal sets give equal vectors.
  std::map<std::string, std::vector<std::string>, std::less<>> out;
  for (const auto& sig : signatures) out[sig.substr(0, sig.find('\0'))].push_back(sig);
  return out;
}

// The entity of a signature: its fifth part.
std::string signatureEntity(std::string_view sig) {
  // Each turn cuts one part with its zero byte: from set, media, primary, member, T1, FA four
  // turns leave T1 and FA, and the cut below returns T1. When no zero byte is left, find gives
  // npos, npos + 1 wraps to 0 and nothing is removed.
  for (int i = 0; i < 4; ++i) sig.remove_prefix(std::min(sig.size(), sig.find('\0') + 1));
  return std::string(sig.substr(0, sig.find('\0')));
}

// What the write changes: the stored automatic sets that go (not computed
// with the same signatures) and the computed sets that come. The stored
// sets and members nobody changed stay as they are.
struct autoVersionChanges {
  std::vector<std::string> goneSetIds;
  // These point into the vector given to autoVersionSetChanges, which must outlive this struct and
  // must not be resized or moved from before the write is done.
  std::vector<const autoVersionSet*> added;
  std::set<std::string> entities;  // members of the sets that go or come
};

// Compares set by set. The identifier is made from the members, so a set whose members changed
// appears under a new identifier: the old one goes and the new one comes. A set with the same
// members but another primary keeps its identifier and is listed on both sides.
autoVersionChanges autoVersionSetChanges(const std::vector<std::string>& current,
                                         const std::vector<autoVersionSet>& sets) {
  autoVersionChanges out;
  const auto stored = signaturesBySet(current);
  std::set<std::string, std::less<>> kept;
  for (const auto& s : sets) {
    // The signature function takes a list, so the set is wrapped in a list of one; its signatures
    // are then exactly those of this set.
    const std::vector<autoVersionSet> one = {s};
    const std::vector<std::string> want = desiredAutoVersionSignatures(one);
    const std::string setId = autoVersionSetID(s);
    auto it = stored.find(setId);
    // Both vectors are sorted, so plain equality compares them as sets. The primary is part of the
    // signature, which is how a changed primary shows here.
    if (it != stored.end() && it->second == want) {
      kept.insert(setId);
      continue;
    }
    out.added.push_back(&s);
    for (const auto& m : s.members) out.entities.insert(m.entityId);
  }
  for (const auto& [setId, sigs] : stored) {
    if (kept.contains(setId)) continue;
    out.goneSetIds.push_back(setId);
    // The stored signatures already carry the entities, so those of a set that goes need no
    // further query.
    for (const auto& sig : sigs) out.entities.insert(signatureEntity(sig));
  }
  return out;
}

Error insertAutoVersionSetTx(const base::Context& ctx, sql::Tx& tx, const autoVersionSet& s,
                             const std::string& at) {
  // The identifiers are computed from the content, not drawn at random, so the primary's member
  // identifier is known before its row is inserted and a later run can compute the same ones for
  // comparison.
  const std::string setId = autoVersionSetID(s);
  if (Error e = execError(
          tx.Exec(ctx,
                  "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,"
                  "updated_at) VALUES(?,?,?,'auto',?,?)",
                  {setId, s.mediaType, versionMemberID(setId, s.primary.entityId, s.primary.fileId),
                   at, at}))) {
    return e;
  }
  for (const auto& m : s.members) {
    std::optional<std::string> file;
    // A member without a file, such as an album, is stored with NULL; the readers turn it back
    // into an empty string with COALESCE, so stored and computed signatures agree.
    if (!m.fileId.empty()) file = m.fileId;
    if (Error e = execError(tx.Exec(
            ctx,
            "INSERT INTO version_set_members(id,set_id,entity_id,file_id,provenance,added_at) "
            "VALUES(?,?,?,?,'auto',?)",
            {versionMemberID(setId, m.entityId, m.fileId), setId, m.entityId, file, at}))) {
      return e;
    }
  }
  return Error();
}

// Writes the changes: the sets that go are deleted (with their members),
// the ones that come inserted, and the hidden-version flags of every
// entity of either recomputed.
Error applyAutoVersionSetChangesTx(const base::Context& ctx, sql::Tx& tx,
                                   const autoVersionChanges& changes) {
  // The deletes must come before the inserts. A set that merely changed its primary is in both
  // lists under one identifier, and a delete run afterwards would remove the new row.
  for (const auto& setId : changes.goneSetIds) {
    if (Error e = execError(
            tx.Exec(ctx, "DELETE FROM version_sets WHERE id=? AND provenance='auto'", {setId}))) {
      return e;
    }
  }
  // One time is taken for the whole write, so the sets and members inserted together carry the
  // same stamp.
  const std::string at = base::FormatNineTime(now());
  for (const autoVersionSet* s : changes.added) {
    if (Error e = insertAutoVersionSetTx(ctx, tx, *s, at)) return e;
  }
  const std::vector<std::string> ids = mapKeys(changes.entities);
  if (ids.empty()) return Error();  // an empty list would recompute every row
  return refreshHydrateVersionVisibilityTx(ctx, tx, ids);
}

// Whether an automatic set holds a member that is not automatic: the
// signatures leave such members out, so only a whole rewrite replaces it.
base::Result<bool> autoSetsHoldOtherMembers(const base::Context& ctx, sql::Executor& db) {
  bool found = false;
  Error err = db.Query(ctx,
                       "SELECT 1 FROM version_set_members member\n"
                       "  JOIN version_sets versions ON versions.id=member.set_id\n"
                       " WHERE versions.provenance='auto' AND member.provenance<>'auto' LIMIT 1",
                       {}, [&](const sql::Row&) {
                         found = true;
                         return Error();
                       });
  if (err) return err;
  return found;
}

}  // namespace

// Derives the identifier from the media type and the member keys. The primary is not part of it,
// so choosing another primary keeps the identifier, while adding or removing a member changes it.
std::string autoVersionSetID(const autoVersionSet& set) {
  std::vector<std::string> keys;
  keys.reserve(set.members.size());
  for (const auto& m : set.members) keys.push_back(versionMemberKey(m.entityId, m.fileId));
  return stableVersionID("versions-" + set.mediaType, keys);
}

base::Result<std::vector<musicVersionFile>> loadMusicVersionFiles(const base::Context& ctx,
                                                                  sql::Executor& tx) {
  std::vector<musicVersionFile> out;
  Error err = tx.Query(ctx, musicVersionFilesSQL(), {}, [&](const sql::Row& row) {
    // The initialisers follow the field order of the struct, not that of the query: the path is
    // column 2 although it comes after the recording here.
    musicVersionFile f{
        .entityId = row.Text(0),
        .fileId = row.Text(1),
        .albumId = row.Text(3),
        .albumTitle = row.Text(4),
        .albumArtist = row.Text(5),
        .albumGroupId = row.Text(6),
        .trackTitle = row.Text(7),
        .recordingId = row.Text(8),
        .path = row.Text(2),
        .extension = row.Text(9),
        .codec = row.Text(10),
        .disc = row.Int(11),
        .trackNo = row.Int(12),
        .durationMs = row.Int(13),
        .bitrate = row.Int(14),
        .sampleRate = row.Int(15),
        .bitDepth = row.Int(16),
        .channels = row.Int(17),
        .channelLayout = row.Text(18),
        .size = row.Int(19),
    };
    // Decided from the extension and the codec together, after both were brought to lower case by
    // the query.
    f.lossless = losslessAudioVersion(f.extension, f.codec);
    out.push_back(std::move(f));
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::set<std::string>> loadLockedVersionMembers(const base::Context& ctx,
                                                             sql::Executor& tx) {
  constexpr std::string_view kFilePrefix = "version_set:file:";
  std::set<std::string> out;
  // GLOB, unlike LIKE, takes "_" literally and minds the letter case.
  Error err = tx.Query(ctx,
                       "SELECT entity_id, field FROM entity_field_candidates\n"
                       " WHERE locked<>0 AND field GLOB 'version_set*'",
                       {}, [&](const sql::Row& row) {
                         const std::string field = row.Text(1);
                         std::string_view file;
                         if (std::string_view(field).starts_with(kFilePrefix)) {
                           // This is a view into the local copy of the field, which therefore has
                           // to live until the key below is made. "version_set:file:FA" on T1
                           // locks that file of T1; another field that starts with "version_set"
                           // leaves the view empty and locks the whole entity.
                           file = std::string_view(field).substr(kFilePrefix.size());
                         }
                         out.insert(versionMemberKey(row.TextView(0), file));
                         return Error();
                       });
  if (err) return err;
  return out;
}

base::Result<std::set<std::string>> loadOwnerVersionMembers(const base::Context& ctx,
                                                            sql::Executor& tx) {
  std::set<std::string> out;
  Error err = tx.Query(ctx,
                       "SELECT member.entity_id, COALESCE(member.file_id,'')\n"
                       "  FROM version_set_members member\n"
                       "  JOIN version_sets versions ON versions.id=member.set_id\n"
                       " WHERE versions.provenance='owner'",
                       {}, [&](const sql::Row& row) {
                         // It is the provenance of the set that counts here, not that of the
                         // member, so an owner set keeps out whatever it holds.
                         out.insert(versionMemberKey(row.TextView(0), row.TextView(1)));
                         return Error();
                       });
  if (err) return err;
  return out;
}

base::Result<std::vector<std::string>> currentAutoVersionSignatures(const base::Context& ctx,
                                                                    sql::Executor& tx) {
  std::vector<std::string> out;
  Error err =
      tx.Query(ctx,
               "SELECT versions.id, versions.media_type, versions.primary_member_id, member.id,\n"
               "       member.entity_id, COALESCE(member.file_id,'')\n"
               "  FROM version_sets versions\n"
               "  JOIN version_set_members member ON member.set_id=versions.id\n"
               " WHERE versions.provenance='auto' AND member.provenance='auto'\n"
               " ORDER BY versions.id, member.id",
               {}, [&](const sql::Row& row) {
                 out.push_back(signature(row.TextView(0), row.TextView(1), row.TextView(2),
                                         row.TextView(3), row.TextView(4), row.TextView(5)));
                 return Error();
               });
  if (err) return err;
  // Sorted here by bytes, as the computed signatures are, so that the comparison does not depend
  // on the order in which the database returned the rows.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> desiredAutoVersionSignatures(const std::vector<autoVersionSet>& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) {
    const std::string setId = autoVersionSetID(s);
    // The primary is repeated in the signature of each member, so another primary changes the
    // signatures of the whole set.
    const std::string primary = versionMemberID(setId, s.primary.entityId, s.primary.fileId);
    for (const auto& m : s.members) {
      out.push_back(signature(setId, s.mediaType, primary,
                              versionMemberID(setId, m.entityId, m.fileId), m.entityId, m.fileId));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<int64_t> versionSetInputRevision(const base::Context& ctx, sql::Executor& tx) {
  int64_t revision = 0;
  Error err = tx.QueryRow(ctx, "SELECT revision FROM version_set_inputs WHERE singleton=1", {},
                          [&](const sql::Row& row) {
                            revision = row.Int(0);
                            return Error();
                          });
  if (err) return err;
  return revision;
}

base::Result<std::optional<versionSetReconciled>> loadVersionSetReconciled(const base::Context& ctx,
                                                                           sql::Executor& tx) {
  // Stays empty when no run was recorded yet, which makes the caller do a full run.
  std::optional<versionSetReconciled> out;
  Error err = tx.Query(ctx,
                       "SELECT input_revision, grouping, album_sets, track_sets, album_members,\n"
                       "       track_members FROM version_set_reconciled WHERE singleton=1",
                       {}, [&](const sql::Row& row) {
                         out = versionSetReconciled{
                             .inputRevision = row.Int(0),
                             .grouping = row.Text(1),
                             .counts = VersionSetReconcileCounts{.albumSets = row.Int(2),
                                                                 .trackSets = row.Int(3),
                                                                 .albumMembers = row.Int(4),
                                                                 .trackMembers = row.Int(5)}};
                         return Error();
                       });
  if (err) return err;
  return out;
}

Error storeVersionSetReconciledTx(const base::Context& ctx, sql::Tx& tx,
                                  const versionSetReconciled& state) {
  // The table holds one row, with singleton 1: the first run inserts it and later runs overwrite
  // it.
  return execError(
      tx.Exec(ctx,
              "INSERT INTO version_set_reconciled(singleton,input_revision,grouping,album_sets,"
              "track_sets,album_members,track_members) VALUES(1,?,?,?,?,?,?)\n"
              "ON CONFLICT(singleton) DO UPDATE SET input_revision=excluded.input_revision,\n"
              "  grouping=excluded.grouping, album_sets=excluded.album_sets,\n"
              "  track_sets=excluded.track_sets, album_members=excluded.album_members,\n"
              "  track_members=excluded.track_members",
              {state.inputRevision, state.grouping, state.counts.albumSets, state.counts.trackSets,
               state.counts.albumMembers, state.counts.trackMembers}));
}

base::Result<VersionSetReconcileCounts> VersionSets::ReconcileMusicVersionSets(
    const base::Context& ctx) {
  // Without a writer pool nothing could be stored, so the answer is zero counts and nothing is
  // read.
  if (!store_->HasWriterPool()) return VersionSetReconcileCounts{};

  for (int attempt = 0; attempt < kVersionSetReconcileAttempts; ++attempt) {
    // Read and decide on the read pool, in one snapshot, without the lock.
    int64_t revision = 0;
    // The plan is declared outside the snapshot's block and before the changes, because the
    // changes hold pointers into its sets and are used after the block has ended.
    autoVersionPlan plan;
    std::optional<autoVersionChanges> changes;  // none: rewrite every set
    {
      // One read transaction keeps the revision and the rows in step: the revision read next is
      // the one these rows belong to. It ends with this block, before the writer lock is asked
      // for.
      auto snapshot = store_->readDB().Begin(ctx);
      if (!snapshot) return snapshot.error();
      auto rev = versionSetInputRevision(ctx, *snapshot);
      if (!rev) return rev.error();
      revision = *rev;
      auto last = loadVersionSetReconciled(ctx, *snapshot);
      if (!last) return last.error();
      // Nothing the sets are made of changed since the last run: its
      // answer stands and nothing is read or written.
      if (*last && (*last)->inputRevision == revision &&
          (*last)->grouping == kVersionGroupingRevision) {
        return (*last)->counts;
      }
      auto loaded = planAutoVersionSets(ctx, *snapshot);
      if (!loaded) return loaded.error();
      plan = std::move(*loaded);
      auto current = currentAutoVersionSignatures(ctx, *snapshot);
      if (!current) return current.error();
      auto others = autoSetsHoldOtherMembers(ctx, *snapshot);
      if (!others) return others.error();
      if (!*others) changes = autoVersionSetChanges(*current, plan.sets);
    }

    // Under the lock, write only when nothing read above changed since;
    // otherwise read again without the lock.
    WriterHold hold = store_->HoldWriter();
    // The hold is declared before the transaction and so is destroyed after it on each way out,
    // the continue below included.
    auto tx = store_->DB().Begin(ctx);
    if (!tx) return tx.error();
    // From here on the name stands for the revision and hides the function now().
    auto now = versionSetInputRevision(ctx, *tx);
    if (!now) return now.error();
    if (*now != revision) continue;
    // An empty optional means a full rewrite and counts as a change.
    const bool unchanged = changes && changes->goneSetIds.empty() && changes->added.empty();
    if (!unchanged) {
      if (Error err = changes ? applyAutoVersionSetChangesTx(ctx, *tx, *changes)
                              : rewriteAutoVersionSetsTx(ctx, *tx, plan.sets)) {
        return err;
      }
      // The rewrite itself moved the revision.
      now = versionSetInputRevision(ctx, *tx);
      if (!now) return now.error();
    }
    // Recorded even if the sets stayed the same, so that the next run can stop at the revision.
    // The revision after the write is stored: if the plan was made at 40 and writing the sets
    // raised it to 43, storing 40 would make the next run read everything again. Sets and record
    // are committed together.
    if (Error err = storeVersionSetReconciledTx(
            ctx, *tx,
            versionSetReconciled{.inputRevision = *now,
                                 .grouping = std::string(kVersionGroupingRevision),
                                 .counts = plan.counts}))
      return err;
    if (Error err = tx->Commit()) return err;
    return plan.counts;
  }
  // Reached when the revision had moved at each attempt; none of them wrote anything.
  return Error::New("version sets: the catalogue changed during each of " +
                    std::to_string(kVersionSetReconcileAttempts) + " reconciliations");
}

}  // namespace orvane::graph

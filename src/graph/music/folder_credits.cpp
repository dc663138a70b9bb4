// The download-folder artist credit repair (graph/music/folder_credits.h):
// the tagged credits of entities, the plan of folder credits, and the
// re-pointing of each credit in bounded tasks.
#include "graph/music/folder_credits.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

// toArtistIds and toArtists run in parallel: the name at a position is the credit that led to the
// id at the same position. entityName is the name before an album is renamed.
void WriteJSON(base::JsonWriter& w, const MusicArtistCreditMove& move) {
  w.BeginObject();
  w.Member("relationshipId", move.relationshipId);
  w.Member("entityId", move.entityId);
  w.Member("entityType", move.entityType);
  w.Member("entityName", move.entityName);
  w.Member("fromArtistId", move.fromArtistId);
  w.Member("fromArtist", move.fromArtist);
  w.MemberArray("toArtistIds", move.toArtistIds);
  w.MemberArray("toArtists", move.toArtists);
  w.EndObject();
}

// This is the content of the receipt kept in the meta table, so the member names are a stored
// format and not just output. The changes follow the processing order of the credits.
void WriteJSON(base::JsonWriter& w, const FolderArtistCreditRepair& receipt) {
  w.BeginObject();
  w.Member("completedAt", receipt.completedAt);
  w.Member("movedRelationships", receipt.movedRelationships);
  w.Member("fallbackRelationships", receipt.fallbackRelationships);
  w.Member("unresolvedRelationships", receipt.unresolvedRelationships);
  w.MemberArray("changes", receipt.changes);
  w.EndObject();
}

namespace {
namespace fc_detail {

// Planning and the clean mark must use the same name, since the mark set under it is what a later
// plan looks for. The journal entries go under kJournalRepair instead.
constexpr std::string_view kRepairName = "folder-credits";
constexpr std::string_view kJournalRepair = "folder_credit_repair";
constexpr std::string_view kTrackType = "music.track";
constexpr std::string_view kAlbumType = "music.album";
constexpr std::string_view kArtistType = "music.artist";
constexpr std::string_view kUnknownArtist = "Unknown Artist";
constexpr std::string_view kVariousArtists = "Various Artists";
// Splits an album's canonical name into artist and title. The blanks around the dash belong to it,
// so a dash inside a word does not split the name.
constexpr std::string_view kNameSeparator = " — ";
// Credits per task: each may create artists and copies claims and
// attributes for every credited artist.
constexpr std::size_t kCreditsPerTask = 8;

// The folder credits, in processing order: albums before tracks, then by
// the entity's canonical name and the relationship id.
constexpr std::string_view kCandidatesSQL =
    "SELECT r.id,r.from_entity_id,r.to_entity_id,r.rel_type,COALESCE(r.role,''),"
    "COALESCE(r.source,''),r.confidence,r.created_at,e.type,e.canonical_name,a.canonical_name "
    "FROM relationships r JOIN entities e ON e.id=r.from_entity_id "
    "JOIN entities a ON a.id=r.to_entity_id "
    "WHERE r.rel_type='music.by' AND e.type IN ('music.track','music.album') "
    "AND r.to_entity_id IN (SELECT id FROM entities WHERE type='music.artist' "
    "AND lower(trim(canonical_name,' '))='soulseek') "
    "ORDER BY e.type,e.canonical_name,r.id";

// The artist tags of the files of the tracks in ?1 (a JSON list), by track
// and tag row id.
constexpr std::string_view kTrackTagsSQL =
    "SELECT fe.entity_id,t.key,t.value_text FROM file_entities fe "
    "JOIN media_tags t ON t.source_file_id=fe.file_id "
    "AND t.container='tag.normalized' AND t.key IN ('artist','album_artist') "
    "WHERE fe.entity_id IN (SELECT value FROM json_each(?1)) ORDER BY fe.entity_id,t.id";
// The artist tags of the files of every track whose albumId is one of the
// albums in ?1, by album and tag row id.
constexpr std::string_view kAlbumTagsSQL =
    "SELECT tr.album,t.key,t.value_text FROM "
    "(SELECT id,json_extract(attrs,'$.albumId') AS album FROM entities "
    "WHERE type='music.track' AND json_extract(attrs,'$.albumId') IN "
    "(SELECT value FROM json_each(?1))) tr "
    "JOIN file_entities fe ON fe.entity_id=tr.id "
    "JOIN media_tags t ON t.source_file_id=fe.file_id "
    "AND t.container='tag.normalized' AND t.key IN ('artist','album_artist') "
    "ORDER BY tr.album,t.id";

// The columns stand in the order relRowAt reads them, which is also the order of the first eight
// columns of kCandidatesSQL. The three must be changed together.
constexpr std::string_view kRelationshipSQL =
    "SELECT id,from_entity_id,to_entity_id,rel_type,COALESCE(role,''),COALESCE(source,''),"
    "confidence,created_at FROM relationships WHERE id=?1";
constexpr std::string_view kEntitySQL = "SELECT canonical_name,attrs FROM entities WHERE id=?1";
// The lookup key is derived from the name, so both are written in one statement; a new name with
// the old key would leave the album findable under its former name only.
constexpr std::string_view kRenameSQL =
    "UPDATE entities SET canonical_name=?2,lookup_key=?3,updated_at=?4 WHERE id=?1";
constexpr std::string_view kDeleteRelationshipSQL = "DELETE FROM relationships WHERE id=?1";
// The replace keeps a single receipt per key: a later repair that moved something overwrites the
// earlier receipt.
constexpr std::string_view kReceiptSQL = "INSERT OR REPLACE INTO meta(key,value) VALUES(?1,?2)";

// Expects a lookup key, not a raw name, so the spelling has already been evened out. These words
// name folders rather than artists, and letting "soulseek" through would point a credit back at
// the artist it is being taken from.
bool excludedCreditKey(std::string_view key) {
  return key.empty() || key == "music" || key == "download" || key == "downloads" ||
         key == "soulseek";
}

// An entity's artist tag values, by key, in tag row id order.
struct TagValues {
  std::vector<std::string> artist;
  std::vector<std::string> albumArtist;
};

// Both tag queries deliver entity, key and value in this order. Whatever is not "artist" counts as
// an album artist, which holds because the queries admit just those two keys. Blank values are
// dropped here, so an empty list means that no usable tag text exists.
void addTagValue(const sql::Row& row, TagValues& into) {
  std::string value = row.Text(2);
  if (base::TrimSpace(value).empty()) return;
  (row.TextView(1) == "artist" ? into.artist : into.albumArtist).push_back(std::move(value));
}

std::vector<std::string> creditsOf(std::string_view type, const TagValues& tags) {
  // Albums trust album_artist first and tracks trust artist first; the other tag is consulted when
  // the preferred one yields no name after normalising.
  const bool album = type == kAlbumType;
  std::vector<std::string> out =
      normalizeTaggedArtistCredits(album ? tags.albumArtist : tags.artist);
  if (out.empty()) out = normalizeTaggedArtistCredits(album ? tags.artist : tags.albumArtist);
  // Several track artists without any album artist tag describe a compilation: tags "A" and "B" on
  // two tracks give the album one credit, Various Artists. The test looks at the raw tag values,
  // so an album with album_artist tags keeps the separate names even when those tags were all
  // excluded and the names came from artist.
  if (album && tags.albumArtist.empty() && out.size() > 1) out = {std::string(kVariousArtists)};
  return out;
}

// The tagged credits of each (id, type), read in one query per type.
base::Result<std::map<std::string, std::vector<std::string>>> creditsForEntities(
    const base::Context& ctx, sql::Executor& db,
    const std::vector<std::pair<std::string, std::string>>& entities) {
  std::vector<std::string> tracks, albums;
  for (const auto& [id, type] : entities) {
    if (type == kTrackType) tracks.push_back(id);
    if (type == kAlbumType) albums.push_back(id);
  }
  std::map<std::string, TagValues> tags;
  auto read = [&](std::string_view query, const std::vector<std::string>& ids) {
    // Without ids there is nothing to read, so a list of one type costs one query.
    if (ids.empty()) return Error();
    return db.Query(ctx, query, {jsonTextList(ids)}, [&](const sql::Row& row) {
      addTagValue(row, tags[row.Text(0)]);
      return Error();
    });
  };
  if (Error err = read(kTrackTagsSQL, tracks)) return err;
  if (Error err = read(kAlbumTagsSQL, albums)) return err;
  std::map<std::string, std::vector<std::string>> out;
  static const TagValues kNone;
  // Puts an entry into the result for each entity asked for, with an empty list where there are no
  // tags or the type carries no artist tags. taggedArtistCreditsForEntity relies on this when it
  // takes the first entry unchecked.
  for (const auto& [id, type] : entities) {
    if (type != kTrackType && type != kAlbumType) {
      out[id] = {};
      continue;
    }
    auto it = tags.find(id);
    out[id] = creditsOf(type, it == tags.end() ? kNone : it->second);
  }
  return out;
}

// One folder credit as the plan read it, with the entity's tagged credits.
struct Candidate {
  // Read from the plan's snapshot, before the write transaction. It may be out of date by the time
  // its task runs, so repointTx reads the row again and uses this copy for comparison.
  relRow rel;
  std::string entityType;
  std::string entityName;
  std::string folderArtist;
  std::vector<std::string> credits;
};

relRow relRowAt(const sql::Row& row) {
  return relRow{.id = row.Text(0),
                .fromId = row.Text(1),
                .toId = row.Text(2),
                .relType = row.Text(3),
                .role = row.Text(4),
                .source = row.Text(5),
                .confidence = row.OptDouble(6),
                .createdAt = row.Text(7)};
}

Error planRepair(const base::Context& ctx, sql::Executor& db, std::vector<Candidate>& out) {
  // Starting empty keeps a repeated plan on the same vector from listing credits twice.
  out.clear();
  Error err = db.Query(ctx, kCandidatesSQL, {}, [&](const sql::Row& row) {
    out.push_back(Candidate{.rel = relRowAt(row),
                            .entityType = row.Text(8),
                            .entityName = row.Text(9),
                            .folderArtist = row.Text(10),
                            .credits = {}});
    return Error();
  });
  // Also the successful way out when there is nothing to repair: err is then unset, and the tags
  // are not read.
  if (err || out.empty()) return err;
  std::vector<std::pair<std::string, std::string>> entities;
  for (const Candidate& c : out) entities.emplace_back(c.rel.fromId, c.entityType);
  auto credits = creditsForEntities(ctx, db, entities);
  if (!credits) return credits.error();
  // Copied and not moved, because one entity can have several folder credits and each of its
  // candidates needs the full list.
  for (Candidate& c : out) c.credits = (*credits)[c.rel.fromId];
  return Error();
}

// The stored attributes as an object; text that is not a JSON object is
// read as {} and logged, NULL or blank text is {}.
base::JsonObject attrsObject(const Candidate& c, const std::optional<std::string>& text) {
  if (!text || base::TrimSpace(*text).empty()) return {};
  auto parsed = base::ParseJson(*text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  base::Logf("music repair: attrs of {} {} are not a JSON object, read as {{}}", c.entityType,
             c.rel.fromId);
  // The caller adds its keys to this empty object and writes it back, which replaces the
  // unreadable text; the journal entry still holds that text as it was.
  return {};
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Re-points one credit, unless its relationship is gone or no longer leads
// from the entity to the folder artist. Answers the move, nullopt when
// skipped; fallback tells whether the tags named nobody.
base::Result<std::optional<MusicArtistCreditMove>> repointTx(const base::Context& ctx, sql::Tx& tx,
                                                             const Candidate& c, bool& fallback,
                                                             std::vector<std::string>& marks) {
  // Time has passed since the plan, so the relationship is read again inside the transaction. The
  // outcome here is one of three: an error, a skip that writes nothing, or a complete move.
  std::optional<relRow> rel;
  Error err = tx.QueryRow(ctx, kRelationshipSQL, {c.rel.id}, [&](const sql::Row& row) {
    rel = relRowAt(row);
    return Error();
  });
  // No row is an expected result, not a failure: rel stays empty and the next test skips the
  // credit.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  if (!rel || rel->fromId != c.rel.fromId || rel->toId != c.rel.toId ||
      rel->relType != c.rel.relType) {
    return std::optional<MusicArtistCreditMove>();
  }
  std::string name;
  std::optional<std::string> attrsBefore;
  err = tx.QueryRow(ctx, kEntitySQL, {rel->fromId}, [&](const sql::Row& row) {
    name = row.Text(0);
    attrsBefore = row.OptText(1);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<MusicArtistCreditMove>();
  if (err) return err;

  // Set once the credit is known to exist still. The caller looks at it only after a move was
  // answered, so its value does not matter for a skipped credit.
  fallback = c.credits.empty();
  const std::vector<std::string> credits =
      fallback ? std::vector<std::string>{std::string(kUnknownArtist)} : c.credits;
  MusicArtistCreditMove move{.relationshipId = rel->id,
                             .entityId = rel->fromId,
                             .entityType = c.entityType,
                             .entityName = name,
                             .fromArtistId = rel->toId,
                             .fromArtist = c.folderArtist};
  for (const std::string& credit : credits) {
    auto person = ensureMusicPersonTx(ctx, tx, kArtistType, credit);
    if (!person) return person.error();
    const std::string& artist = person->id;
    // Two names of one artist credit it once; the entity and the folder
    // artist are never credited.
    if (artist == rel->fromId || artist == rel->toId ||
        std::find(move.toArtistIds.begin(), move.toArtistIds.end(), artist) !=
            move.toArtistIds.end()) {
      continue;
    }
    // The order matters: the claims are copied first, then the relationship from the entity to the
    // new artist is looked up, and the old one's attributes go to it if it is there. Its absence
    // is no error, and the artist counts as credited either way.
    auto copied = copyRelationshipClaimsTx(ctx, tx, rel->fromId, artist, *rel);
    if (!copied) return copied.error();
    auto found = findRelationshipTx(ctx, tx, rel->fromId, artist, rel->relType, rel->role);
    if (!found) return found.error();
    if (*found) {
      if ((err = moveRelationshipAttrsTx(ctx, tx, rel->id, **found))) return err;
    }
    move.toArtistIds.push_back(artist);
    move.toArtists.push_back(credit);
  }
  // Nobody left to credit: the folder credit stays rather than vanish.
  if (move.toArtistIds.empty()) return std::optional<MusicArtistCreditMove>();

  // Built from the artists really credited, not from the tags, so names skipped in the loop do not
  // appear in the attributes or the album name.
  const std::string text = joined(move.toArtists);
  base::JsonObject attrs = attrsObject(c, attrsBefore);
  attrs["artist"] = text;
  // A track has room for one artist id here, so with several credits the first one takes it, while
  // "artist" lists all the names.
  if (c.entityType == kTrackType) attrs["artistId"] = move.toArtistIds.front();
  auto wrote = writeEntityAttrsIfChangedTx(ctx, tx, rel->fromId, storedAttrsText(attrs));
  if (!wrote) return wrote.error();
  if (c.entityType == kAlbumType) {
    // Replaces what stands before the first separator and keeps the rest: with credits A and B,
    // "Soulseek — Live — Disc 2" becomes "A, B — Live — Disc 2". A name without a separator has no
    // artist part and stays as it is.
    if (const std::size_t at = name.find(kNameSeparator); at != std::string::npos) {
      const std::string renamed = storedCanonicalName(text + name.substr(at));
      if (renamed != name) {
        err = execError(tx.Exec(
            ctx, kRenameSQL,
            {rel->fromId, renamed, textnorm::LookupKey(renamed), base::FormatSecondsTime(now())}));
        if (err) return err;
      }
    }
  }

  base::JsonWriter detail;
  detail.BeginObject();
  detail.Member("relationshipId", move.relationshipId);
  detail.MemberArray("toArtistIds", move.toArtistIds);
  detail.MemberArray("toArtists", move.toArtists);
  detail.EndObject();
  // name and attrsBefore were read before the writes above, so the entry records the former state
  // although the entity has already changed. Being in the same transaction, the entry and the
  // change are kept or lost together.
  err = appendMusicRepairJournalTx(ctx, tx,
                                   MusicRepairJournalEntry{.repair = std::string(kJournalRepair),
                                                           .action = "repoint",
                                                           .entityId = rel->fromId,
                                                           .entityType = c.entityType,
                                                           .name = name,
                                                           .attrsBefore = attrsBefore,
                                                           .survivorId = std::nullopt,
                                                           .detail = detail.Take(),
                                                           .at = now()});
  if (err) return err;
  // Deleted last, since the loop above still needed this relationship as the source of the
  // attributes it moved.
  if ((err = execError(tx.Exec(ctx, kDeleteRelationshipSQL, {rel->id})))) return err;
  // The entity, the folder artist and the new artists are all touched by the move. They are noted
  // after the last write, so skipped credits add nothing.
  marks.push_back(rel->fromId);
  marks.push_back(rel->toId);
  marks.insert(marks.end(), move.toArtistIds.begin(), move.toArtistIds.end());
  return std::optional<MusicArtistCreditMove>(std::move(move));
}

}  // namespace fc_detail
}  // namespace

// Splits each tag into names, brings each to its canonical form and drops the excluded ones. Names
// with the same lookup key count as one artist: the first spelling and its position win, so the
// order of the tag rows decides who comes first.
std::vector<std::string> normalizeTaggedArtistCredits(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& value : values) {
    for (const std::string& name : musicmeta::SplitArtistCredit(value)) {
      std::string canonical = musicmeta::CanonicalArtistName(name);
      std::string key = textnorm::LookupKey(canonical);
      // The key is tested before it is moved into the set, and the short circuit keeps excluded
      // keys out of it. With the two tests swapped, the first would leave nothing reliable for the
      // second to read.
      if (fc_detail::excludedCreditKey(key) || !taken.insert(std::move(key)).second) continue;
      out.push_back(std::move(canonical));
    }
  }
  return out;
}

base::Result<std::vector<std::string>> taggedArtistCreditsForEntity(const base::Context& ctx,
                                                                    sql::Executor& db,
                                                                    std::string_view entityId,
                                                                    std::string_view entityType) {
  auto got =
      fc_detail::creditsForEntities(ctx, db, {{std::string(entityId), std::string(entityType)}});
  if (!got) return got.error();
  // The map has exactly one entry, for the one entity asked for, even when that entity has no
  // tags.
  return std::move(got->begin()->second);
}

base::Result<FolderArtistCreditRepair> RepairSoulseekMusicArtistCredits(const base::Context& ctx,
                                                                        const MusicRepairEnv& env) {
  using namespace fc_detail;
  if (!env.store.HasWriterPool()) return FolderArtistCreditRepair{};
  if (ctx.Done()) return ctx.Err();
  std::vector<Candidate> candidates;
  auto planned =
      planMusicRepair(ctx, env, kRepairName, [&](const base::Context& c, sql::Executor& snapshot) {
        return planRepair(c, snapshot, candidates);
      });
  if (!planned) return planned.error();
  // An earlier run already found nothing to do, so this one ends without a write.
  if (planned->clean) return FolderArtistCreditRepair{};
  if (candidates.empty()) {
    // Marked with the time of the plan and not the present, because the plan is what saw no folder
    // credits. A run that does move credits sets no mark itself; the next one finds none left and
    // sets it.
    if (Error err = markMusicRepairClean(ctx, env, kRepairName, planned->at)) return err;
    return FolderArtistCreditRepair{};
  }

  FolderArtistCreditRepair receipt;
  // With 20 candidates the tasks cover 0 to 7, 8 to 15 and 16 to 19, and the third is the last.
  for (std::size_t begin = 0; begin < candidates.size(); begin += kCreditsPerTask) {
    const std::size_t end = std::min(candidates.size(), begin + kCreditsPerTask);
    const bool last = end == candidates.size();
    // What this task did; it may run again from the start, so the receipt
    // takes it only once the task committed.
    FolderArtistCreditRepair task;
    std::vector<std::string> marks;
    Error err = runMusicRepairTask(ctx, env, marks, [&](const base::Context& c, sql::Tx& tx) {
      task = FolderArtistCreditRepair{};
      marks.clear();
      for (std::size_t i = begin; i < end; ++i) {
        bool fallback = false;
        auto moved = repointTx(c, tx, candidates[i], fallback, marks);
        if (!moved) return moved.error();
        if (!*moved) continue;
        ++task.movedRelationships;
        if (fallback) ++task.fallbackRelationships;
        task.changes.push_back(std::move(**moved));
      }
      // The folder artist is noted by each move, and an artist credited several times recurs as
      // well, so duplicates are removed before the task runner uses the list.
      std::sort(marks.begin(), marks.end());
      marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
      // The receipt goes into the transaction of the last task, so it appears only if the whole
      // repair got through. The total over all tasks decides: a last task that moved nothing still
      // stores what earlier ones did, and a repair that moved nothing leaves the previous receipt
      // in place.
      if (!last || receipt.movedRelationships + task.movedRelationships == 0) return Error();
      // Works on a copy because this callback may run again; adding to receipt itself would count
      // the task twice.
      FolderArtistCreditRepair stored = receipt;
      stored.movedRelationships += task.movedRelationships;
      stored.fallbackRelationships += task.fallbackRelationships;
      stored.changes.insert(stored.changes.end(), task.changes.begin(), task.changes.end());
      stored.completedAt = now();
      task.completedAt = stored.completedAt;
      return execError(
          tx.Exec(c, kReceiptSQL, {kMusicFolderArtistCreditReceiptKey, base::ToJSON(stored)}));
    });
    // Tasks already committed stay in force, although their receipt is lost to the caller. A new
    // run plans afresh and no longer meets those credits, since their relationships are deleted.
    if (err) return err;
    receipt.movedRelationships += task.movedRelationships;
    receipt.fallbackRelationships += task.fallbackRelationships;
    receipt.changes.insert(receipt.changes.end(), std::make_move_iterator(task.changes.begin()),
                           std::make_move_iterator(task.changes.end()));
    // Takes the time written to the stored receipt, so the two agree. It keeps its default when
    // nothing was moved.
    if (last) receipt.completedAt = task.completedAt;
  }
  return receipt;
}

}  // namespace orvane::graph

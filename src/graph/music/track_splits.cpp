// Taking over-merged music tracks apart (graph/music/track_splits.h): the
// per-file projection, the kept/fold/conflict walk over a track's
// components, and the rebuild of each part from its own files.
#include "graph/music/track_splits.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/catalog/catalog_writes.h"
#include "graph/catalog/claims.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/repair_helpers.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ts_detail {

using Row = MusicReconcileTrack;

constexpr std::string_view kTrackType = "music.track";
constexpr std::string_view kArtistType = "music.artist";
constexpr std::string_view kMusicMode = "music";
// Prefix of the placeholder names given while a split is under way. The entity's own id follows
// it, so two tracks being rebuilt at once cannot clash on a name, and the final names stay free
// until every part exists.
constexpr std::string_view kProvisionalPrefix = "repair:";
constexpr std::string_view kUnknownArtist = "Unknown Artist";
constexpr std::string_view kMusicBrainzSite = "https://musicbrainz.org";
constexpr std::string_view kAcoustIDSite = "https://acoustid.org";
// Weight of one row that sits on the entity's album when the kept component is chosen. At 1048576
// it outweighs the plain row count of any realistic component: one row on the album scores
// 1048577, ten rows elsewhere score 10.
constexpr int64_t kAlbumBonus = 0x100000;
// Upper bound on the file ids bound into one tag query, since SQLite limits the number of
// parameters of a statement.
constexpr std::size_t kTagChunk = 500;

// The json_valid guard turns malformed attributes into NULL, where json_extract alone would fail
// the statement. The cast makes a numeric albumId arrive as text.
constexpr std::string_view kAlbumIDSQL =
    "SELECT CASE WHEN json_valid(attrs) THEN CAST(json_extract(attrs,'$.albumId') AS TEXT) END "
    "FROM entities WHERE id=?";
constexpr std::string_view kEntityNameAttrsSQL =
    "SELECT canonical_name,attrs FROM entities WHERE id=?";
// ?3 fills both timestamps. The attributes start as an empty object, which the rebuild of the part
// then reads and fills.
constexpr std::string_view kInsertTrackSQL =
    "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
    "created_at,updated_at,lookup_key) VALUES(?1,'music.track',?2,'','','music','{}',?3,?3,?4)";
constexpr std::string_view kUpdateTrackSQL =
    "UPDATE entities SET canonical_name=?1,lookup_key=?2,sort_name=?3,"
    "mode_id='music',attrs=?4,updated_at=?5 WHERE id=?6";
constexpr std::string_view kRenameSQL =
    "UPDATE entities SET canonical_name=?1,lookup_key=?2 WHERE id=?3";
// Scan-owned "music." edges of the entity, either end; the edges of each
// end come from their own index.
constexpr std::string_view kScanEdgesPredicate =
    "r.id IN (SELECT id FROM relationships WHERE from_entity_id=?1 UNION "
    "SELECT id FROM relationships WHERE to_entity_id=?1) AND r.rel_type LIKE 'music.%'";
// Identifiers mirrored from the entity's embedded-tag claims; deleted
// before the claims themselves.
constexpr std::string_view kDeleteMirroredIDsSQL =
    "DELETE FROM external_ids WHERE entity_id=?1 AND EXISTS(SELECT 1 FROM identity_claims c "
    "WHERE c.entity_id=?1 AND c.source='embedded_tag' AND c.provider=external_ids.provider AND "
    "c.external_id=external_ids.external_id)";
constexpr std::string_view kDeleteTagClaimsSQL =
    "DELETE FROM identity_claims WHERE entity_id=? AND source='embedded_tag'";
// Matches on the old entity as well as the file, so links from the same file to other entities
// stay put. COALESCE lets a link stored with a NULL role match a row whose role is empty.
constexpr std::string_view kMoveLinkSQL =
    "UPDATE file_entities SET entity_id=?1 WHERE file_id=?2 AND entity_id=?3 AND "
    "COALESCE(role,'')=?4";
constexpr std::string_view kIdentityTagsSQL =
    "SELECT key,value_text FROM media_tags WHERE source_file_id=? AND container='tag.musicbrainz' "
    "AND key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id') "
    "ORDER BY key,rowid";
// ?4 is written as both the entity and its canonical entity, ?5 as both timestamps. The source
// 'embedded_tag' must stay equal to the one the two delete statements above look for, or a later
// clear would leave these claims behind.
constexpr std::string_view kInsertClaimSQL =
    "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,source,"
    "confidence,status,created_at,updated_at) "
    "VALUES(?1,?2,?3,?4,?4,'embedded_tag',1,'active',?5,?5)";
// An identifier that survived the clear (one not mirrored from the file
// tags, such as an online match) is kept.
constexpr std::string_view kInsertExternalIDSQL =
    "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,?) "
    "ON CONFLICT(entity_id,provider) DO NOTHING";
constexpr std::string_view kDeleteDerivedStateSQL =
    "DELETE FROM meta WHERE key IN ('music_derived_reconciliation_state',"
    "'music_derived_projection_state')";

// Folds 0, 1 and negative disc numbers into 1, so that a file without a disc tag compares equal to
// one tagged disc 1. Disc 2 and up pass unchanged.
int64_t discOrOne(int64_t disc) { return disc <= 1 ? 1 : disc; }

// What the conflict test reads of one row, computed once per row so that
// the walk over a track's components compares ready keys and claim sets.
// Views point into the row's texts; the row must outlive the record.
struct Source {
  const Row* row = nullptr;
  std::string key;  // musicSourceTrackID of the row
  std::string_view fileId;
  std::string_view role;  // trimmed
  // Normalized texts; an empty key means the value is unknown and cannot cause a conflict.
  std::string titleKey, artistKey;
  // The claim sets of each identity kind: sorted, distinct.
  std::vector<std::string_view> releaseTracks, recordings, acoustIds;
  // Zero or less means unknown, and the duration test is then skipped.
  int64_t durationMs = 0;
  int64_t disc = 1;  // a disc of 1 or less counts as 1
  // Zero or less means unknown; the disc is then not compared either.
  int64_t trackNo = 0;
};

// Builds the record from a row that must stay alive and in place: the record keeps a pointer to
// the row and views of its texts, while the source key and the two text keys are strings of its
// own.
Source sourceOf(const Row& r) {
  Source s;
  s.row = &r;
  s.key = musicSourceTrackID(r);
  s.fileId = r.fileId;
  s.role = base::TrimSpace(r.fileRole);
  s.titleKey = musicReconcileTextKey(r.title);
  s.artistKey = musicReconcileTextKey(r.artist);
  s.releaseTracks = musicReconcileClaimViews(r.releaseTrackId, r.releaseTrackIds);
  s.recordings = musicReconcileClaimViews(r.recordingId, r.recordingIds);
  s.acoustIds = musicReconcileClaimViews(r.acoustId, r.acoustIds);
  s.durationMs = r.durationMs;
  s.disc = discOrOne(r.disc);
  s.trackNo = r.trackNo;
  return s;
}

// Both sets known and sharing no value; both sorted.
bool claimsDisjoint(const std::vector<std::string_view>& a,
                    const std::vector<std::string_view>& b) {
  // An empty set is missing evidence, not a difference. {A,B} against {B,C} shares B and is not
  // disjoint, {A} against {C} is, and {A} against nothing is not.
  if (a.empty() || b.empty()) return false;
  for (std::string_view v : a) {
    if (std::binary_search(b.begin(), b.end(), v)) return false;
  }
  return true;
}

// True only when both keys are known and unequal, so a file without a title or artist never
// conflicts through that field.
bool keysDiffer(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && a != b;
}

// Decides whether two files cannot belong to the same track. Any single test is enough, and apart
// from the file and role test each one needs a known value on both sides, so poorly tagged files
// tend to fold rather than split. The result does not depend on the order of the arguments.
bool sourcesConflict(const Source& a, const Source& b) {
  // One file linked under two roles counts as two sources that must not share a part. The same
  // file under the same role goes on to the tests below.
  if (a.fileId == b.fileId && a.role != b.role) return true;
  // Both values are positive here, so the subtraction cannot overflow. A gap exactly equal to the
  // tolerance is still accepted.
  if (a.durationMs > 0 && b.durationMs > 0 &&
      std::max(a.durationMs, b.durationMs) - std::min(a.durationMs, b.durationMs) >
          kMusicTrackDurationToleranceMs) {
    return true;
  }
  if (keysDiffer(a.titleKey, b.titleKey) || keysDiffer(a.artistKey, b.artistKey)) return true;
  // Position counts as a pair of disc and track. Track 3 on disc 0 and track 3 on disc 1 agree,
  // since both discs were normalized to 1; track 3 on disc 1 and on disc 2 conflict. Without a
  // track number on both sides a differing disc proves nothing.
  if (a.trackNo > 0 && b.trackNo > 0 && (a.trackNo != b.trackNo || a.disc != b.disc)) return true;
  // Each identifier kind is judged alone: disjoint recordings conflict even if the two files share
  // an AcoustID.
  return claimsDisjoint(a.releaseTracks, b.releaseTracks) ||
         claimsDisjoint(a.recordings, b.recordings) || claimsDisjoint(a.acoustIds, b.acoustIds);
}

// A component of one track: its root in the per-file projection and the
// records of the track's rows in it.
struct Component {
  std::string root;
  // Not owned: these point into the vector of a TrackSources, which must outlive the component.
  std::vector<const Source*> sources;
};

// The rows of a part, in the order of its records.
std::vector<const Row*> rowsOf(const Component& c) {
  // Copies the row pointers only; the rows themselves remain with the caller of the walk.
  std::vector<const Row*> out;
  out.reserve(c.sources.size());
  for (const Source* s : c.sources) out.push_back(s->row);
  return out;
}

// The result of the walk: the parts in ascending root order, one of them
// the kept part (the kept component with everything folded into it).
struct Walk {
  std::vector<Component> parts;
  // Index into parts, valid after their final sort.
  std::size_t kept = 0;
};

// Components in ascending root order; album is the entity's album.
Walk walkComponents(std::vector<Component> components, std::string_view album) {
  // Sorting first makes the outcome independent of the input order, which matters because both the
  // tie-break and the folding below depend on the order of visits. The list must not be empty, as
  // the kept component is read without a check.
  std::sort(components.begin(), components.end(),
            [](const Component& a, const Component& b) { return a.root < b.root; });
  std::size_t keptComponent = 0;
  int64_t best = -1;
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The score is the row count plus the bonus for each row on the entity's album. The component
    // with the most rows on that album therefore wins, then the larger one. With an album set,
    // three rows elsewhere score 3 and lose to a single row on it with 1048577.
    int64_t score = static_cast<int64_t>(components[i].sources.size());
    if (!album.empty()) {
      for (const Source* s : components[i].sources) {
        if (s->row->albumId == album) score += kAlbumBonus;
      }
    }
    // The strict comparison leaves a tie with the earlier component, the one with the lower root.
    if (score > best) {
      best = score;
      keptComponent = i;
    }
  }
  Walk walk;
  // Remembered by value because kept is moved away below and the last sort changes the positions.
  const std::string keptRoot = components[keptComponent].root;
  Component kept = components[keptComponent];
  std::vector<Component> own;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i == keptComponent) continue;
    bool conflicts = false;
    // Compares against everything in the kept part so far, including components folded in earlier
    // rounds. If A folds into K and B conflicts with A but not with K, B still becomes a part of
    // its own. One conflicting pair is enough to keep a component out.
    for (const Source* a : components[i].sources) {
      for (const Source* b : kept.sources) {
        if (sourcesConflict(*a, *b)) {
          conflicts = true;
          break;
        }
      }
      if (conflicts) break;
    }
    if (conflicts) {
      // Components set apart are not compared with one another, so two of them that would agree
      // still end up as two parts.
      own.push_back(std::move(components[i]));
    } else {
      kept.sources.insert(kept.sources.end(), components[i].sources.begin(),
                          components[i].sources.end());
    }
  }
  // The kept part retains its own root however much was folded into it, so the root finds it again
  // after the sort. Roots are distinct because componentsOf groups by them.
  own.push_back(std::move(kept));
  std::sort(own.begin(), own.end(),
            [](const Component& a, const Component& b) { return a.root < b.root; });
  walk.parts = std::move(own);
  for (std::size_t i = 0; i < walk.parts.size(); ++i) {
    if (walk.parts[i].root == keptRoot) walk.kept = i;
  }
  return walk;
}

// The records of one track's rows and their grouping by component. The
// components point into sources, which is filled once and never grows.
struct TrackSources {
  // Moving this struct keeps the pointers in components valid, since a moved vector hands over its
  // buffer. A copy would hold components that still point at the original's sources.
  std::vector<Source> sources;
  std::vector<Component> components;  // ascending root
};

// Groups rows by the component of their source key; nullopt when a key
// has none.
template <typename Lookup>
std::optional<TrackSources> componentsOf(const std::vector<const Row*>& rows,
                                         const Lookup& rootOf) {
  TrackSources out;
  // All records are built before the loop below takes the first pointer, so no later growth can
  // leave a component pointing at freed memory.
  out.sources.reserve(rows.size());
  for (const Row* r : rows) out.sources.push_back(sourceOf(*r));
  std::map<std::string, std::vector<const Source*>> byRoot;
  for (const Source& s : out.sources) {
    std::optional<std::string> root = rootOf(s.key);
    // One unknown key gives up the whole track: grouping just the known files could move some of
    // them on incomplete evidence. Callers treat this as nothing to split.
    if (!root) return std::nullopt;
    byRoot[*root].push_back(&s);
  }
  // The map iterates in ascending root order, which is the order promised for components.
  for (auto& [root, members] : byRoot) out.components.push_back({root, std::move(members)});
  return out;
}

// Canonical artist names of a credit by lookup key, a later form
// replacing an earlier one; empty keys and names refused by skip dropped.
// order, when given, gets each key once, where it first appears.
template <typename Skip>
void collectArtists(std::string_view credit, std::map<std::string, std::string>& byKey,
                    const Skip& skip, std::vector<std::string>* order = nullptr) {
  for (const std::string& part : musicmeta::SplitArtistCredit(credit)) {
    std::string name = musicmeta::CanonicalArtistName(part);
    std::string key = textnorm::LookupKey(name);
    // Checked before the insertion because key and name are moved from there.
    if (key.empty() || skip(name)) continue;
    // When the key is already present its name is replaced but its place in order stays. If two
    // spellings with the same key appear first and third, the list keeps the first position and
    // the map holds the third spelling.
    auto [it, added] = byKey.insert_or_assign(std::move(key), std::move(name));
    if (added && order != nullptr) order->push_back(it->first);
  }
}

// The people of the names in byKey, visited in the order of keys.
base::Result<std::vector<std::string>> resolvePeople(
    const base::Context& ctx, sql::Executor& tx, const std::map<std::string, std::string>& byKey,
    const std::vector<std::string>& keys) {
  // The ids come back in the order of keys, and callers rely on that to tell the main artist from
  // the featured ones. Every key must be present in byKey, as at() throws otherwise. The first
  // failure ends the loop.
  std::vector<std::string> ids;
  for (const std::string& key : keys) {
    auto person = ensureMusicPersonTx(ctx, tx, kArtistType, byKey.at(key));
    if (!person) return person.error();
    ids.push_back(std::move(person->id));
  }
  return ids;
}

// The people of the names in byKey, in ascending key order.
base::Result<std::vector<std::string>> resolvePeople(
    const base::Context& ctx, sql::Executor& tx, const std::map<std::string, std::string>& byKey) {
  std::vector<std::string> keys;
  for (const auto& entry : byKey) keys.push_back(entry.first);
  return resolvePeople(ctx, tx, byKey, keys);
}

// Shorthand for a scan edge without a confidence: the 0 is just a filler, and the false after it
// says that no value is present.
Error upsertEdge(const base::Context& ctx, sql::Tx& tx, std::string_view from, std::string_view to,
                 std::string_view type, std::string_view role, std::string_view stamp) {
  return upsertAuthoritativeScanRelationshipTx(ctx, tx, from, to, type, role, 0, false, stamp);
}

// The file-based track name of the representative row.
std::string fileBasedName(const Row& rep) {
  // For file id f1 and role " main " this gives "file:f1/main"; with a blank role it gives
  // "file:f1". The role is part of the name so that one file under two roles can name two tracks.
  std::string name = "file:" + std::string(rep.fileId);
  const std::string_view role = base::TrimSpace(rep.fileRole);
  if (!role.empty()) {
    name += "/";
    name += role;
  }
  return name;
}

// Finds the entity by type and canonical name and creates it when there is none. The sort name is
// used just for a new entity; an existing one is returned unchanged.
base::Result<std::string> ensureMusicDimensionEntityTx(const base::Context& ctx, sql::Executor& tx,
                                                       std::string_view type,
                                                       std::string_view canonical,
                                                       std::string_view sortName) {
  auto found = findEntityByTypeAndCanonicalTx(ctx, tx, type, canonical);
  if (!found) return found.error();
  if (*found) return std::move(**found);
  std::string id = newID();
  Error err =
      insertEntityTx(ctx, tx, id, type, canonical,
                     EntityValues{std::string(sortName), "", std::string(kMusicMode), "{}"});
  if (err) return err;
  return id;
}

// Creates the row for a new part before anything refers to it. The name contains the fresh id, so
// it does not collide with the file-based names of other tracks.
Error insertProvisionalMusicTrackTx(const base::Context& ctx, sql::Executor& tx,
                                    std::string_view id) {
  const std::string name = std::string(kProvisionalPrefix) + std::string(id);
  return execError(tx.Exec(ctx, kInsertTrackSQL,
                           {id, name, base::FormatNineTime(now()), textnorm::LookupKey(name)}));
}

// Clears what the file scan owns on the entity: its scan-owned "music."
// edges, its embedded-tag identity claims and the identifiers mirrored
// from them.
Error clearMusicTrackSourceProjectionTx(const base::Context& ctx, sql::Tx& tx,
                                        std::string_view id) {
  auto cleared = clearScanRelationshipClaimsTx(ctx, tx, kScanEdgesPredicate, {id});
  if (!cleared) return cleared.error();
  // This has to run while the claims still exist, because the statement finds the mirrored
  // identifiers by joining to them. With the order reversed it would match nothing, and the old
  // identifiers would then block the new ones through the DO NOTHING insert.
  if (Error err = execError(tx.Exec(ctx, kDeleteMirroredIDsSQL, {id}))) return err;
  return execError(tx.Exec(ctx, kDeleteTagClaimsSQL, {id}));
}

// The entity's scan-sourced "music." links, in ascending id.
base::Result<std::vector<relRow>> musicTrackScanLinksTx(const base::Context& ctx, sql::Tx& tx,
                                                        std::string_view id) {
  auto all = relationshipRowsForEntityTx(ctx, tx, id);
  if (!all) return all.error();
  std::vector<relRow> out;
  for (relRow& r : *all) {
    if (r.source == "scan" && r.relType.starts_with("music.")) out.push_back(std::move(r));
  }
  // The order decides which link a part inherits when several qualify, so it is fixed here rather
  // than left to the query.
  std::sort(out.begin(), out.end(), [](const relRow& a, const relRow& b) { return a.id < b.id; });
  return out;
}

// The distinct file ids of rows, in first-seen order.
std::vector<std::string> distinctFiles(const std::vector<const Row*>& rows) {
  // The set holds views into the rows, which outlive this call; the result holds copies.
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const Row* r : rows) {
    if (seen.insert(r->fileId).second) out.emplace_back(r->fileId);
  }
  return out;
}

// Writes the format, genre and composer edges of one part from its own files, filling gaps from
// the old entity, and then copies the links that no file tag can rebuild. The links argument has
// to be a snapshot taken before the old entity was cleared, since by now those edges are gone from
// it.
Error rebuildMusicTrackFileScopedLinksTx(const base::Context& ctx, sql::Tx& tx,
                                         std::string_view oldId, std::string_view target,
                                         std::string_view stamp,
                                         const std::vector<const Row*>& rows,
                                         const std::vector<relRow>& links) {
  std::set<std::string> formats;
  for (const Row* r : rows) {
    const std::string_view ext = base::TrimSpace(r->extension);
    if (!ext.empty()) formats.emplace(ext);
  }

  std::set<std::string> genres;
  std::map<std::string, std::string> composers;
  const std::vector<std::string> files = distinctFiles(rows);
  // Works through the files in slices: 1200 files take three queries of 500, 500 and 200. The sets
  // collect across slices, so a genre found in two of them is still written once.
  for (std::size_t at = 0; at < files.size(); at += kTagChunk) {
    const std::size_t n = std::min(kTagChunk, files.size() - at);
    sql::Args args;
    for (std::size_t i = 0; i < n; ++i) args.emplace_back(files[at + i]);
    const std::string query = "SELECT key,value_text FROM media_tags WHERE source_file_id IN (" +
                              placeholders(static_cast<int>(n)) +
                              ") AND container='tag.normalized' AND key IN ('genre','composer') "
                              "ORDER BY source_file_id,key,rowid";
    Error err = tx.Query(ctx, query, args, [&](const sql::Row& row) {
      const std::string_view key = row.TextView(0);
      const std::string value = row.Text(1);
      if (key == "genre") {
        const std::string_view genre = base::TrimSpace(value);
        if (!genre.empty()) genres.emplace(genre);
      } else {
        // A composer tag that names just the unknown-artist placeholder adds nothing, which leaves
        // the list empty and lets the old entity's composer be inherited below.
        collectArtists(value, composers,
                       [](std::string_view name) { return name == kUnknownArtist; });
      }
      return Error();
    });
    if (err) return err;
  }

  // Entities are resolved after all tags are read, so a name shared by many files is looked up
  // once.
  std::vector<std::string> formatIds, genreIds;
  for (const std::string& ext : formats) {
    auto id = ensureMusicDimensionEntityTx(ctx, tx, "music.format", ext, ext);
    if (!id) return id.error();
    formatIds.push_back(std::move(*id));
  }
  for (const std::string& genre : genres) {
    auto id = ensureMusicDimensionEntityTx(ctx, tx, "music.genre", genre, "");
    if (!id) return id.error();
    genreIds.push_back(std::move(*id));
  }
  auto composerIds = resolvePeople(ctx, tx, composers);
  if (!composerIds) return composerIds.error();

  // What the part's files did not give comes from the old entity: the first
  // such link read, one of each kind at most.
  const bool inheritFormat = formatIds.empty(), inheritGenre = genreIds.empty(),
             inheritComposer = composerIds->empty();
  // Links arrive in ascending id, so the lowest id of each kind is inherited. Composer edges run
  // from the person to the track, hence the test on the far end there, while format and genre
  // edges start at the track.
  for (const relRow& l : links) {
    if (inheritFormat && formatIds.empty() && l.relType == "music.format" && l.fromId == oldId) {
      formatIds.push_back(l.toId);
    } else if (inheritGenre && genreIds.empty() && l.relType == "music.genre" &&
               l.fromId == oldId) {
      genreIds.push_back(l.toId);
    } else if (inheritComposer && composerIds->empty() && l.relType == "music.composed" &&
               l.toId == oldId) {
      composerIds->push_back(l.fromId);
    }
  }
  // Sorting fixes the order in which the edges are written, whichever way the ids were obtained.
  std::sort(formatIds.begin(), formatIds.end());
  std::sort(genreIds.begin(), genreIds.end());
  std::sort(composerIds->begin(), composerIds->end());
  for (const std::string& id : formatIds) {
    if (Error err = upsertEdge(ctx, tx, target, id, "music.format", "", stamp)) return err;
  }
  for (const std::string& id : genreIds) {
    if (Error err = upsertEdge(ctx, tx, target, id, "music.genre", "", stamp)) return err;
  }
  for (const std::string& id : *composerIds) {
    if (Error err = upsertEdge(ctx, tx, id, target, "music.composed", "", stamp)) return err;
  }

  // Every other scan link of the old entity is copied to the target.
  static const std::set<std::string_view> kRebuilt = {"music.on", "music.has_track", "music.format",
                                                      "music.genre", "music.composed"};
  // The types in the set are either written above or, for the two album types, by
  // rebuildMusicTrackPartitionTx from the part's own rows. Copying them as well would give a part
  // the albums and formats of files that now belong to another one.
  for (const relRow& l : links) {
    if (kRebuilt.count(l.relType)) continue;
    // Track artists are rebuilt from the credits of the part's rows. A music.by link with any
    // other role does not come from there and is copied.
    if (l.fromId == oldId && l.relType == "music.by" &&
        (l.role.empty() || l.role == "track_artist"))
      continue;
    // Likewise for featured credits; a credit with another role is copied to each part.
    if (l.fromId == oldId && l.relType == "music.credit" &&
        (l.role.empty() || l.role == "featured"))
      continue;
    // Swaps the old id for the target at whichever end it stands, and at both for a link to
    // itself. The conditional yields a temporary string whose life the reference extends.
    const std::string& from = l.fromId == oldId ? std::string(target) : l.fromId;
    const std::string& to = l.toId == oldId ? std::string(target) : l.toId;
    // The copy keeps its role, confidence and creation time instead of taking the stamp of this
    // split, and a missing confidence stays missing.
    Error err = upsertAuthoritativeScanRelationshipTx(ctx, tx, from, to, l.relType, l.role,
                                                      l.confidence.value_or(0),
                                                      l.confidence.has_value(), l.createdAt);
    if (err) return err;
  }
  return Error();
}

// Rebuilds the identity claims and mirrored identifiers of one part from the stored tags of its
// files, not from the identifiers in the rows. The target's earlier claims must already be
// cleared, as the claims are inserted without a conflict clause.
Error rebuildMusicTrackIdentityEvidenceTx(const base::Context& ctx, sql::Executor& tx,
                                          std::string_view target,
                                          const std::vector<const Row*>& rows) {
  // Providers in the order their claims are written.
  static constexpr std::string_view kProviders[] = {"musicbrainz.release_track",
                                                    "musicbrainz.recording", "acoustid"};
  // One set per provider, with the same index as kProviders. Sets drop an identifier that several
  // files repeat.
  std::set<std::string> values[3];
  for (const std::string& file : distinctFiles(rows)) {
    Error err = tx.Query(ctx, kIdentityTagsSQL, {file}, [&](const sql::Row& row) {
      const std::string_view key = row.TextView(0);
      std::set<std::string>& into = key == "musicbrainz_releasetrackid" ? values[0]
                                    : key == "musicbrainz_recordingid"  ? values[1]
                                                                        : values[2];
      const std::string text = row.Text(1);
      std::size_t start = 0;
      // Splits a tag that lists several ids. For "a; b" the pieces are "a" and, after trimming,
      // "b"; start then becomes 5, past the size of 4, and the loop ends. Empty text makes one
      // pass and its blank piece is dropped.
      while (start <= text.size()) {
        std::size_t end = text.find_first_of(";,|", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece =
            base::TrimSpace(std::string_view(text).substr(start, end - start));
        if (!piece.empty()) into.emplace(piece);
        start = end + 1;
      }
      return Error();
    });
    if (err) return err;
  }
  const std::string stamp = base::FormatNineTime(now());
  for (int k = 0; k < 3; ++k) {
    for (const std::string& v : values[k]) {
      Error err =
          execError(tx.Exec(ctx, kInsertClaimSQL, {newID(), kProviders[k], v, target, stamp}));
      if (err) return err;
    }
    // Every value becomes a claim, but an external identifier is written just when the files agree
    // on a single one, because the table holds one per entity and provider. Two recording ids give
    // two claims and no identifier.
    if (values[k].size() != 1) continue;
    const std::string& v = *values[k].begin();
    // Index 1 is the recording and takes the recording path; the release track and the AcoustID
    // both use the track path, each on its own site.
    std::string url = std::string(k == 2 ? kAcoustIDSite : kMusicBrainzSite) +
                      (k == 1 ? "/recording/" : "/track/") + v;
    Error err =
        execError(tx.Exec(ctx, kInsertExternalIDSQL, {newID(), target, kProviders[k], v, url}));
    if (err) return err;
  }
  return Error();
}

// The entity's canonical name and stored attribute text; empty when it is
// gone.
base::Result<std::pair<std::string, std::optional<std::string>>> nameAndAttrs(
    const base::Context& ctx, sql::Executor& tx, std::string_view id) {
  std::pair<std::string, std::optional<std::string>> out;
  Error err = tx.QueryRow(ctx, kEntityNameAttrsSQL, {id}, [&](const sql::Row& row) {
    out.first = row.Text(0);
    out.second = row.OptText(1);
    return Error();
  });
  // A missing row is not an error here: the name stays empty and the attributes unset, the latter
  // also being the result for a row with NULL attributes.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

// The stored attributes of entity id as an object. NULL or blank text is
// {}; other text that is not a JSON object is read as {} too, and logged.
base::JsonObject attrsObject(std::string_view id, const std::optional<std::string>& text) {
  // Blank text is a normal state and passes silently. Text such as "[1]" parses but is no object,
  // so it is logged and read as empty like text that does not parse.
  if (!text || base::TrimSpace(*text).empty()) return {};
  auto parsed = base::ParseJson(*text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  base::Logf("music reconcile: attrs of track {} are not a JSON object, read as {{}}", id);
  return {};
}

// Rebuilds one part on target, named provisionally; answers the part's
// file-based name. rows must not be empty.
base::Result<std::string> rebuildMusicTrackPartitionTx(const base::Context& ctx, sql::Tx& tx,
                                                       std::string_view oldId,
                                                       std::string_view target,
                                                       std::vector<const Row*> rows,
                                                       const std::vector<relRow>& links) {
  // Ranks the rows so that the choice of representative does not depend on the order they came in.
  // The source key breaks ties between equal ranks. For ranks (b,k1), (a,k9), (a,k2) the order
  // becomes k2, k9, k1, and k2 represents the part.
  std::vector<std::pair<std::pair<std::string, std::string>, const Row*>> ranked;
  for (const Row* r : rows) {
    ranked.push_back({{stableMusicReconcileRank(*r), musicSourceTrackID(*r)}, r});
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // rows was taken by value, so the reordering stays local. From here on the first row supplies
  // title, album, position and name, and the others add artists, links and identifiers.
  for (std::size_t i = 0; i < ranked.size(); ++i) rows[i] = ranked[i].second;
  const Row& rep = *rows.front();
  // When the representative has no album, the one stored on the old entity is used. On the kept
  // part this must be read before the update below overwrites those same attributes.
  std::string albumId(base::TrimSpace(rep.albumId));
  if (albumId.empty()) {
    auto old = entityAlbumIDTx(ctx, tx, oldId);
    if (!old) return old.error();
    albumId = std::move(*old);
  }

  // The track artist first, then the featured ones, in the order the
  // credits of the rows (by rank) name them, as the reconciliation's own
  // rebuild of track artists wants them.
  std::map<std::string, std::string> artists;
  std::vector<std::string> artistOrder;
  for (const Row* r : rows) {
    collectArtists(
        r->artist, artists, [](std::string_view name) { return isVariousArtistsName(name); },
        &artistOrder);
  }
  auto artistIds = resolvePeople(ctx, tx, artists, artistOrder);
  if (!artistIds) return artistIds.error();

  // A new part starts from the empty object of its insert, the kept one from its existing
  // attributes. Keys not set below therefore survive on the kept track and are absent on a new
  // one.
  auto stored = nameAndAttrs(ctx, tx, target);
  if (!stored) return stored.error();
  base::JsonObject attrs = attrsObject(target, stored->second);
  attrs["title"] = std::string(base::TrimSpace(rep.title));
  attrs["artist"] = std::string(base::TrimSpace(rep.artist));
  attrs["album"] = std::string(base::TrimSpace(rep.album));
  attrs["albumId"] = albumId;
  attrs["disc"] = rep.disc;
  attrs["trackNo"] = rep.trackNo;
  const std::string_view ext = base::TrimSpace(rep.extension);
  // The extension and the artist id are written just when known, so the kept track retains its
  // former value instead of having it blanked.
  if (!ext.empty()) attrs["ext"] = std::string(ext);
  if (!artistIds->empty()) attrs["artistId"] = artistIds->front();

  const std::string stamp = base::FormatNineTime(now());
  // The kept entity gets a provisional name too, which frees its old one. If it was called
  // "file:f1" and f1 moves to a new part, that part can take the name when the final names are
  // given.
  const std::string provisional = std::string(kProvisionalPrefix) + std::string(target);
  Error err = execError(tx.Exec(ctx, kUpdateTrackSQL,
                                {provisional, textnorm::LookupKey(provisional),
                                 musicRepairTrackSortName(rep.disc, rep.trackNo, rep.title),
                                 storedAttrsText(attrs), stamp, target}));
  if (err) return err;
  // The old entity was cleared by applyOvermergedTrackSplitTx before the first part was rebuilt,
  // so only a new target is cleared here.
  if (target != oldId) {
    if (Error e = clearMusicTrackSourceProjectionTx(ctx, tx, target)) return e;
  }

  for (const Row* r : rows) {
    if (target != oldId) {
      // Files of the kept part are already linked to the right entity; for a new part each link
      // moves from the old one. The role is bound as the row has it, not trimmed, because the
      // statement compares it exactly.
      err = execError(tx.Exec(ctx, kMoveLinkSQL, {target, r->fileId, oldId, r->fileRole}));
      if (err) return err;
    }
    // Album edges follow each row's own album. The fallback album taken from the old entity goes
    // into the attributes but creates no edge.
    if (r->albumId.empty()) continue;
    if ((err = upsertEdge(ctx, tx, target, r->albumId, "music.on", "", stamp))) return err;
    err = upsertEdge(ctx, tx, r->albumId, target, "music.has_track",
                     musicRepairTrackPositionRole(r->disc, r->trackNo), stamp);
    if (err) return err;
  }
  // All artists get a music.by edge, and those after the first get a featured credit as well.
  // Artists A, B and C give three music.by edges and two credits, for B and C.
  for (std::size_t i = 0; i < artistIds->size(); ++i) {
    const std::string& artist = (*artistIds)[i];
    if ((err = upsertEdge(ctx, tx, target, artist, "music.by", "track_artist", stamp))) return err;
    if (i > 0 && (err = upsertEdge(ctx, tx, target, artist, "music.credit", "featured", stamp))) {
      return err;
    }
  }
  if ((err = rebuildMusicTrackFileScopedLinksTx(ctx, tx, oldId, target, stamp, rows, links))) {
    return err;
  }
  if ((err = rebuildMusicTrackIdentityEvidenceTx(ctx, tx, target, rows))) return err;
  return fileBasedName(rep);
}

// The lookup key is derived from the name, so both change in one statement.
Error renameTx(const base::Context& ctx, sql::Executor& tx, std::string_view id,
               std::string_view name) {
  return execError(tx.Exec(ctx, kRenameSQL, {name, textnorm::LookupKey(name), id}));
}

// Gives target its final name unless another track holds it. A new part
// (former empty) then keeps its provisional name. The kept entity (former:
// its canonical name before the split) falls back to its former name,
// unless a new part of the same split took it meanwhile; then it too keeps
// the provisional one. Every fallback is logged.
Error finalNameTx(const base::Context& ctx, sql::Executor& tx, std::string_view oldId,
                  std::string_view target, const std::string& name, std::string_view former) {
  auto holder = findEntityByTypeAndCanonicalTx(ctx, tx, kTrackType, name);
  if (!holder) return holder.error();
  // A name already held by the target itself counts as free.
  if (!*holder || **holder == target) return renameTx(ctx, tx, target, name);
  // An empty former name marks a new part, which has nothing to fall back to.
  if (!former.empty()) {
    auto formerHolder = findEntityByTypeAndCanonicalTx(ctx, tx, kTrackType, former);
    if (!formerHolder) return formerHolder.error();
    if (!*formerHolder || **formerHolder == target) {
      base::Logf(
          "music reconcile: split of track {}: the track keeps its former name {}, {} is held by "
          "track {}",
          oldId, former, name, **holder);
      return renameTx(ctx, tx, target, former);
    }
    base::Logf(
        "music reconcile: split of track {}: the track keeps its provisional name, {} is held by "
        "track {} and its former name {} by track {}",
        oldId, name, **holder, former, **formerHolder);
    return Error();
  }
  base::Logf(
      "music reconcile: split of track {}: track {} keeps its provisional name, {} is held by "
      "track {}",
      oldId, target, name, **holder);
  return Error();
}

}  // namespace ts_detail
}  // namespace

// Builds the key of one file in one role, the unit a split can move. File id and role are trimmed
// and set apart by NUL bytes, so differently divided texts do not run together into the same key.
// The bytes are pushed singly because a literal with an embedded NUL would be cut short when
// turned into a string.
std::string musicSourceTrackID(const MusicReconcileTrack& row) {
  std::string key = "file";
  key.push_back('\0');
  key += base::TrimSpace(row.fileId);
  key.push_back('\0');
  key += "role";
  key.push_back('\0');
  key += base::TrimSpace(row.fileRole);
  return key;
}

// Runs the reconciliation as if every file were a track of its own. The rows are rewritten to
// carry source keys as track ids, and the projection then joins again just those files its
// evidence connects; a track whose files land under several roots is a candidate for a split.
base::Result<MusicSourceTrackProjection> resolveMusicSourceTrackProjectionTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicResolveOptions& options) {
  MusicSourceTrackProjection out;
  MusicReconcileTextStore& s = out.rows.storage;
  out.rows.rows.reserve(rows.size());
  for (const MusicReconcileTrack& r : rows) {
    MusicReconcileTrack c = r;
    // Texts and id lists are passed through the result's own store, so that the rows in it need
    // not lean on the caller's. A text or list field added to the row type has to be added to
    // these lists as well.
    for (MusicReconcileTrack::Text* t :
         {&c.fileId, &c.fileRole, &c.path, &c.extension, &c.albumId, &c.album, &c.title, &c.artist,
          &c.albumArtist, &c.recordingId, &c.acoustId, &c.releaseTrackId, &c.releaseId,
          &c.releaseGroupId, &c.contentHash}) {
      *t = s.text(*t);
    }
    for (MusicReconcileTrack::Ids* l :
         {&c.recordingIds, &c.acoustIds, &c.releaseTrackIds, &c.releaseIds, &c.releaseGroupIds}) {
      *l = s.list(*l);
    }
    // Replaces the current track id, so the existing merge does not itself hold the files together
    // in the projection.
    c.trackId = s.text(musicSourceTrackID(r));
    out.rows.rows.push_back(c);
  }
  auto projection = resolveMusicReconciliationProjectionTx(ctx, tx, out.rows.rows, options);
  if (!projection) return projection.error();
  out.projection = std::move(*projection);
  return out;
}

// The two records are temporaries that live until the comparison returns; their views point into a
// and b, which the caller holds.
bool musicTrackSourcesConflict(const MusicReconcileTrack& a, const MusicReconcileTrack& b) {
  return ts_detail::sourcesConflict(ts_detail::sourceOf(a), ts_detail::sourceOf(b));
}

void WriteJSON(base::JsonWriter& w, const OvermergedTrackSplit& split) {
  w.BeginObject();
  w.Member("trackId", split.trackId);
  w.Member("fileId", split.fileId);
  w.Member("newTrackId", split.newTrackId);
  w.Member("albumId", split.albumId);
  w.Member("durationMs", split.durationMs);
  w.EndObject();
}

// Answers the album id stored in the entity's attributes, or an empty string when the entity does
// not exist. Other database errors are passed on, so an empty result is never a hidden failure.
base::Result<std::string> entityAlbumIDTx(const base::Context& ctx, sql::Executor& tx,
                                          std::string_view entityId) {
  std::string album;
  Error err = tx.QueryRow(ctx, ts_detail::kAlbumIDSQL, {entityId}, [&](const sql::Row& row) {
    album = std::string(base::TrimSpace(row.TextView(0)));
    return Error();
  });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return album;
}

// Finds the tracks whose files fall into several components that also conflict, and records for
// each which source key belongs to which root. Nothing is written, so a read snapshot is enough.
// Plans come out in ascending track id.
base::Result<std::vector<OvermergedTrackPlan>> planOvermergedTrackSplitsTx(
    const base::Context& ctx, sql::Executor& snapshot, const std::vector<MusicReconcileTrack>& rows,
    const MusicSourceTrackProjection& source) {
  std::vector<OvermergedTrackPlan> plans;
  if (rows.size() < 2) return plans;
  std::map<std::string_view, std::vector<const MusicReconcileTrack*>> byTrack;
  for (const MusicReconcileTrack& r : rows) byTrack[r.trackId].push_back(&r);

  // The union-find is copied: finds compress paths, and source is only read.
  StringUnionFind uf = source.projection.trackUF;
  // Resolves every source key once up front. The lookup answers nothing for a key the projection
  // has not seen, which makes componentsOf skip that track.
  std::map<std::string, std::string, std::less<>> rootOf;
  for (const MusicReconcileTrack& r : source.rows.rows)
    rootOf.emplace(r.trackId, uf.find(r.trackId));
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    auto it = rootOf.find(key);
    if (it == rootOf.end()) return std::nullopt;
    return it->second;
  };

  for (const auto& [trackId, trackRows] : byTrack) {
    // Rows with no track id do not form a track together, and a single row cannot be split.
    if (trackId.empty() || trackRows.size() < 2) continue;
    auto components = ts_detail::componentsOf(trackRows, lookup);
    if (!components || components->components.size() < 2) continue;
    auto album = entityAlbumIDTx(ctx, snapshot, trackId);
    if (!album) return album.error();
    // Components that all fold into the kept one need no split. The walk gets a copy, because the
    // plan below records the original components and not the folded parts; applying the plan walks
    // them again over the rows of that moment.
    if (ts_detail::walkComponents(components->components, *album).parts.size() < 2) continue;
    OvermergedTrackPlan plan{std::string(trackId), {}};
    for (const ts_detail::Component& c : components->components) {
      for (const ts_detail::Source* src : c.sources) {
        plan.componentOfSource.emplace_back(src->key, c.root);
      }
    }
    // The lookup in applyOvermergedTrackSplitTx is a binary search and needs this order. Rows that
    // repeat a source key always share its root, so removing equal pairs leaves one entry per key.
    std::sort(plan.componentOfSource.begin(), plan.componentOfSource.end());
    plan.componentOfSource.erase(
        std::unique(plan.componentOfSource.begin(), plan.componentOfSource.end()),
        plan.componentOfSource.end());
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Carries out one plan against the rows as they are now. If the track has vanished, lost files,
// gained a file the plan does not know, or no longer shows a conflict, it may answer an empty
// list, and it does so before the first write.
base::Result<std::vector<OvermergedTrackSplit>> applyOvermergedTrackSplitTx(
    const base::Context& ctx, sql::Tx& tx, const OvermergedTrackPlan& plan,
    const std::vector<MusicReconcileTrack>& currentRows) {
  std::vector<OvermergedTrackSplit> splits;
  std::vector<const MusicReconcileTrack*> rows;
  for (const MusicReconcileTrack& r : currentRows) {
    if (r.trackId == plan.trackId) rows.push_back(&r);
  }
  if (rows.size() < 2) return splits;
  auto lookup = [&](const std::string& key) -> std::optional<std::string> {
    auto it = std::lower_bound(plan.componentOfSource.begin(), plan.componentOfSource.end(), key,
                               [](const auto& e, const std::string& k) { return e.first < k; });
    if (it == plan.componentOfSource.end() || it->first != key) return std::nullopt;
    return it->second;
  };
  auto components = ts_detail::componentsOf(rows, lookup);
  if (!components || components->components.size() < 2) return splits;
  auto exists = entityExistsTx(ctx, tx, plan.trackId);
  if (!exists) return exists.error();
  if (!*exists) return splits;
  auto album = entityAlbumIDTx(ctx, tx, plan.trackId);
  if (!album) return album.error();
  // The parts still point into components->sources, so components has to stay alive until the loop
  // over the parts is done.
  ts_detail::Walk walk = ts_detail::walkComponents(std::move(components->components), *album);
  if (walk.parts.size() < 2) return splits;

  // Links, name and attributes are read before the clear below and before the rebuild of the kept
  // part, both of which overwrite them. All parts inherit from this one snapshot of the links,
  // whatever their order.
  auto links = ts_detail::musicTrackScanLinksTx(ctx, tx, plan.trackId);
  if (!links) return links.error();
  auto before = ts_detail::nameAndAttrs(ctx, tx, plan.trackId);
  if (!before) return before.error();
  if (Error err = ts_detail::clearMusicTrackSourceProjectionTx(ctx, tx, plan.trackId)) return err;

  std::vector<std::pair<std::string, std::string>> finalNames;  // target, name
  for (std::size_t i = 0; i < walk.parts.size(); ++i) {
    const ts_detail::Component& part = walk.parts[i];
    // The kept part stays on the existing entity, so references to that id remain valid; each
    // other part gets a new one, inserted first because the rebuild updates and does not insert.
    std::string target = plan.trackId;
    if (i != walk.kept) {
      target = newID();
      if (Error err = ts_detail::insertProvisionalMusicTrackTx(ctx, tx, target)) return err;
    }
    auto name = ts_detail::rebuildMusicTrackPartitionTx(ctx, tx, plan.trackId, target,
                                                        ts_detail::rowsOf(part), *links);
    if (!name) return name.error();
    finalNames.emplace_back(target, std::move(*name));
    // The kept part moved nothing, so it gets neither a split record nor a journal entry.
    if (i == walk.kept) continue;
    std::vector<std::string> moved;
    for (const ts_detail::Source* src : part.sources) {
      const MusicReconcileTrack* r = src->row;
      // One record per moved row.
      splits.push_back(
          {plan.trackId, std::string(r->fileId), target, std::string(r->albumId), r->durationMs});
      moved.emplace_back(r->fileId);
    }
    // Sorted so that the journal text is stable: files f2 and f1 give "moved files f1 f2".
    std::sort(moved.begin(), moved.end());
    std::string detail = "moved files";
    for (const std::string& f : moved) detail += " " + f;
    // Each new part has its own entry, holding the name and attributes the old track had before
    // the split and the id its files went to.
    MusicRepairJournalEntry entry{.repair = "music_reconcile",
                                  .action = "split",
                                  .entityId = plan.trackId,
                                  .entityType = std::string(ts_detail::kTrackType),
                                  .name = before->first,
                                  .attrsBefore = before->second,
                                  .survivorId = target,
                                  .detail = std::move(detail),
                                  .at = now()};
    if (Error err = appendMusicRepairJournalTx(ctx, tx, entry)) return err;
  }
  // The new parts are named first: a former name of the kept entity that
  // is a new part's file-based name goes to that part.
  for (const auto& [target, name] : finalNames) {
    if (target == plan.trackId) continue;
    if (Error err = ts_detail::finalNameTx(ctx, tx, plan.trackId, target, name, "")) return err;
  }
  for (const auto& [target, name] : finalNames) {
    if (target != plan.trackId) continue;
    if (Error err = ts_detail::finalNameTx(ctx, tx, plan.trackId, target, name, before->first)) {
      return err;
    }
  }
  // Leaves the stored derived state alone when no file moved.
  if (!splits.empty()) {
    if (Error err = execError(tx.Exec(ctx, ts_detail::kDeleteDerivedStateSQL))) return err;
  }
  return splits;
}

// Plans all tracks first and then applies each plan to the same rows. A plan touches just the rows
// of its own track id, so an earlier split does not disturb a later plan. The first error ends the
// run without a rollback here; the transaction belongs to the caller.
base::Result<std::vector<OvermergedTrackSplit>> repairStructurallyOvermergedTracksProjectedTx(
    const base::Context& ctx, sql::Tx& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicSourceTrackProjection& source) {
  std::vector<OvermergedTrackSplit> splits;
  auto plans = planOvermergedTrackSplitsTx(ctx, tx, rows, source);
  if (!plans) return plans.error();
  for (const OvermergedTrackPlan& plan : *plans) {
    auto got = applyOvermergedTrackSplitTx(ctx, tx, plan, rows);
    if (!got) return got.error();
    splits.insert(splits.end(), got->begin(), got->end());
  }
  return splits;
}

}  // namespace orvane::graph

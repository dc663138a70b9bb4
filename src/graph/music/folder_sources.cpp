// The folder album-source repairs (graph/music/folder_sources.h): one
// whole-library read of the album sources, targets per folder in memory,
// and one reused update for the moves.
#include "graph/music/folder_sources.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace fs_detail {

// The attributes of an entity as JSON, NULL when they are not JSON text
// (json_extract would fail the statement instead of answering NULL).
#define FS_ATTRS "CASE WHEN json_valid(a.attrs) THEN a.attrs END"

// Every album source of a live file of a music library on a "music.album"
// entity, in ascending file id, with the file's tags and the album's
// attributes. The tags come from one aggregate over the tag table,
// materialised once and joined by file id: no subquery per row. The latest
// value of a key by row order is the largest of the values prefixed with
// their zero-padded rowid, the prefix cut off again (a NULL value reads as
// empty text). The tag table is read in storage order (NOT INDEXED) and
// grouped in a temporary b-tree, which is sequential where a walk of the
// file index fetches each tag's row from a random page. The release tag
// text only matters for whether it holds an identifier, so the order of its
// joined values does not either.
constexpr std::string_view kSourceRowsSQL =
    "WITH tags(file_id,album,owner,release) AS (SELECT m.source_file_id,"
    "substr(MAX(CASE WHEN m.container='tag.normalized' AND m.key='album' "
    "THEN printf('%020d',m.rowid)||COALESCE(m.value_text,'') END),21),"
    "substr(MAX(CASE WHEN m.container='tag.normalized' AND m.key='album_artist' "
    "THEN printf('%020d',m.rowid)||COALESCE(m.value_text,'') END),21),"
    "group_concat(CASE WHEN m.container='tag.musicbrainz' THEN m.value_text END,' ') "
    "FROM media_tags m NOT INDEXED WHERE m.source_file_id IS NOT NULL AND "
    "((m.container='tag.normalized' AND m.key IN ('album','album_artist')) OR "
    "(m.container='tag.musicbrainz' AND m.key='musicbrainz_albumid')) "
    "GROUP BY m.source_file_id) "
    "SELECT s.file_id,f.path,s.album_entity_id,t.album,t.owner,t.release,"
    "CAST(json_extract(" FS_ATTRS
    ",'$.sourceKey') AS TEXT),"
    "CAST(json_extract(" FS_ATTRS
    ",'$.title') AS TEXT),"
    "CAST(json_extract(" FS_ATTRS
    ",'$.artist') AS TEXT) "
    "FROM music_file_album_sources s "
    "JOIN files f ON f.id=s.file_id "
    "JOIN libraries l ON l.id=f.library_id "
    "JOIN entities a ON a.id=s.album_entity_id "
    "LEFT JOIN tags t ON t.file_id=s.file_id "
    "WHERE l.mode_id='music' AND f.scan_status NOT IN ('missing','error') "
    "AND a.type='music.album' AND substr(CAST(json_extract(" FS_ATTRS
    ",'$.sourceKey') AS TEXT),1,7)='folder:' "
    "ORDER BY s.file_id";

// A tag-named album other than the row's current one.
constexpr std::string_view kEntitySQL = "SELECT a.type,CAST(json_extract(" FS_ATTRS
                                        ",'$.sourceKey') AS TEXT) "
                                        "FROM entities a WHERE a.id=?";

#undef FS_ATTRS

// The condition on the current album leaves a file that moved meanwhile
// alone.
constexpr std::string_view kMoveSourceSQL =
    "UPDATE music_file_album_sources SET album_entity_id=?1,updated_at=?2 "
    "WHERE file_id=?3 AND album_entity_id=?4";

// A leading year from 1800 to 2099, its separator (hyphen, en dash, em
// dash, full stop or underscore) and white space; the rest is captured.
const RE2& leadingYearPattern() {
  static const RE2 re(R"(^\s*(?:18|19|20)\d{2}\s*[-)"
                      "\u2013\u2014"
                      R"(._]\s+(.+?)\s*$)");
  return re;
}

// A local album that files of a folder can move to, one per folder and
// album id. A later row naming the same album replaces the title and owner.
struct FolderTarget {
  enum class State { kPending, kQualifies, kRejected };
  std::string id;
  uint32_t folder = 0;  // index into the folders
  std::string title;    // the album tag that named it
  std::string owner;    // the album-artist tag that named it
  // Until the entity is read: the key the tags derive, which the album
  // must hold as its source key to qualify. Cleared once decided.
  std::string pendingKey;
  State state = State::kPending;
};

// The album a row is on when planned, one per album id.
struct CurrentAlbum {
  std::string id;
  std::string title;   // its title attribute
  std::string artist;  // its artist attribute
};

// A local row that may move: a tagged row whose own album is not its
// current one, or an untagged row. Rows already on their own album only
// name a target and are not kept.
struct MoveRow {
  static constexpr uint32_t kUntagged = UINT32_MAX;
  std::string fileId;
  uint32_t current = 0;      // index into the current albums
  uint32_t folder = 0;       // index into the folders
  uint32_t own = kUntagged;  // index into the targets for a tagged row
};

// What one pass over the album sources leaves for the plan. Interning
// folders, targets and current albums keeps the memory per row to a file
// id and three indexes.
struct SourceRows {
  std::vector<FolderTarget> targets;  // in order of first naming row
  std::vector<CurrentAlbum> currents;
  std::vector<MoveRow> rows;  // in ascending file id
  std::size_t folderCount = 0;
};

// Interns texts to dense indexes, assigned in order of first sight; only
// looked up, so hash order reaches nothing.
class Interner {
 public:
  // The index of key and whether it is new.
  std::pair<uint32_t, bool> intern(std::string key) {
    auto [it, added] = index_.try_emplace(std::move(key), static_cast<uint32_t>(index_.size()));
    return {it->second, added};
  }
  std::size_t size() const { return index_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> index_;
};

// The title's lookup key once a leading year and its separator are off.
std::string yearlessKey(std::string_view title) {
  const std::string trimmed(base::TrimSpace(title));
  std::string rest;
  if (RE2::PartialMatch(trimmed, leadingYearPattern(), &rest)) return textnorm::LookupKey(rest);
  return textnorm::LookupKey(title);
}

// Reads every row and works out in its callback what the plan needs of it,
// so that paths, tag texts and source keys are not held beyond their row.
base::Result<SourceRows> loadSourceRows(const base::Context& ctx, sql::Executor& tx) {
  SourceRows out;
  Interner folders;
  Interner currents;
  // Targets by folder index and album id.
  std::map<std::pair<uint32_t, std::string>, uint32_t> targetIndex;
  Error err = tx.Query(ctx, kSourceRowsSQL, {}, [&](const sql::Row& row) {
    // The query keeps only rows on a folder-keyed album.
    if (!musicmeta::MusicBrainzIDs(row.TextView(5)).empty()) return Error();
    const std::string_view path = row.TextView(1);
    std::string folderKey = textnorm::LookupKey(musicmeta::AlbumSourceFolder(path));
    if (folderKey.empty()) return Error();  // neither a target nor a candidate
    const std::string_view currentId = row.TextView(2);
    const std::string_view album = base::TrimSpace(row.TextView(3));
    const std::string_view owner = base::TrimSpace(row.TextView(4));
    const bool tagged = !album.empty() && !owner.empty();
    const uint32_t folder = folders.intern(std::move(folderKey)).first;

    uint32_t own = MoveRow::kUntagged;
    if (tagged) {
      musicmeta::AlbumIdentity identity = musicmeta::AlbumSourceIdentity(path, owner, album, "");
      auto [it, added] =
          targetIndex.try_emplace({folder, identity.id}, static_cast<uint32_t>(out.targets.size()));
      if (added) out.targets.push_back(FolderTarget{.id = identity.id, .folder = folder});
      FolderTarget& target = out.targets[it->second];
      target.title = std::string(album);
      target.owner = std::string(owner);
      // Whether an album qualifies depends on its id and key alone, and the
      // current album was read with the same type and source key test that
      // the entity read makes: on it already, it qualifies without a read.
      if (identity.id == currentId && identity.key == row.TextView(6)) {
        target.state = FolderTarget::State::kQualifies;
        target.pendingKey.clear();
        return Error();  // on its own album, it never moves
      }
      if (target.state == FolderTarget::State::kPending)
        target.pendingKey = std::move(identity.key);
      if (target.id == currentId) return Error();  // chosen, it would stay
      own = it->second;
    }
    auto [current, added] = currents.intern(std::string(currentId));
    if (added)
      out.currents.push_back(CurrentAlbum{std::string(currentId), row.Text(7), row.Text(8)});
    out.rows.push_back(MoveRow{row.Text(0), current, folder, own});
    return Error();
  });
  if (err) return err;
  out.folderCount = folders.size();
  return out;
}

// Reads tag-named albums, each entity once.
class AlbumReader {
 public:
  // Whether the entity of id exists, is a "music.album" and has key as its
  // source key.
  base::Result<bool> qualifies(const base::Context& ctx, sql::Executor& tx, const std::string& id,
                               const std::string& key) {
    auto it = seen_.find(id);
    if (it == seen_.end()) {
      std::optional<std::string> sourceKey;  // the album's, nullopt for no album
      Error err = tx.QueryRow(ctx, kEntitySQL, {id}, [&sourceKey](const sql::Row& row) {
        if (row.Text(0) == "music.album") sourceKey = row.Text(1);
        return Error();
      });
      if (err && !base::Is(err, sql::kErrNoRows)) return err;
      it = seen_.emplace(id, std::move(sourceKey)).first;
    }
    return it->second.has_value() && *it->second == key;
  }

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> seen_;
};

}  // namespace fs_detail
}  // namespace

base::Result<std::vector<MusicAlbumSourceRepairCandidate>> planFolderMusicAlbumSourceRepairsTx(
    const base::Context& ctx, sql::Executor& tx) {
  using Target = fs_detail::FolderTarget;
  auto loaded = fs_detail::loadSourceRows(ctx, tx);
  if (!loaded) return loaded.error();
  fs_detail::SourceRows& source = *loaded;

  // The targets no row was already on are read, in order of first naming
  // row; a folder's sole target serves its untagged rows.
  constexpr int64_t kNone = -1;
  constexpr int64_t kMany = -2;
  std::vector<int64_t> soleTarget(source.folderCount, kNone);
  fs_detail::AlbumReader albums;
  for (std::size_t i = 0; i < source.targets.size(); ++i) {
    Target& target = source.targets[i];
    if (target.state == Target::State::kPending) {
      auto read = albums.qualifies(ctx, tx, target.id, target.pendingKey);
      if (!read) return read.error();
      target.state = *read ? Target::State::kQualifies : Target::State::kRejected;
      target.pendingKey = std::string();
    }
    if (target.state != Target::State::kQualifies) continue;
    int64_t& sole = soleTarget[target.folder];
    sole = sole == kNone ? static_cast<int64_t>(i) : kMany;
  }

  std::vector<MusicAlbumSourceRepairCandidate> candidates;
  for (const fs_detail::MoveRow& row : source.rows) {
    const fs_detail::CurrentAlbum& current = source.currents[row.current];
    const Target* chosen = nullptr;
    if (row.own != fs_detail::MoveRow::kUntagged) {
      // A target of this folder and id was named by tags that derive the
      // same key, since the id is a digest of the key.
      chosen = &source.targets[row.own];
      if (chosen->state != Target::State::kQualifies) continue;
    } else {
      const int64_t sole = soleTarget[row.folder];
      if (sole < 0) continue;
      chosen = &source.targets[static_cast<std::size_t>(sole)];
      if (textnorm::LookupKey(current.artist) != textnorm::LookupKey(chosen->owner)) continue;
      if (!compatibleFolderAlbumTitles(current.title, chosen->title)) continue;
    }
    if (chosen->id.empty() || chosen->id == current.id) continue;
    candidates.push_back(MusicAlbumSourceRepairCandidate{row.fileId, chosen->id, current.id});
  }
  return candidates;
}

Error applyFolderMusicAlbumSourceRepairsTx(
    const base::Context& ctx, sql::Executor& tx,
    const std::vector<MusicAlbumSourceRepairCandidate>& candidates,
    FolderAlbumSourceRepairCounts& counts) {
  counts = FolderAlbumSourceRepairCounts{};
  if (candidates.empty()) return Error();
  const std::string now = base::FormatSecondsTime(base::Time::Now().UTC());
  std::set<std::string, std::less<>> repaired;
  for (const MusicAlbumSourceRepairCandidate& c : candidates) {
    // The connection keeps the statement prepared from one run to the next.
    auto res = tx.Exec(ctx, fs_detail::kMoveSourceSQL, {c.expectedId, now, c.fileId, c.currentId});
    if (!res) return res.error();
    if (res->rowsAffected > 0) {
      ++counts.filesReassigned;
      if (repaired.insert(c.currentId).second) ++counts.albumsRepaired;
    }
  }
  return Error();
}

bool compatibleFolderAlbumTitles(std::string_view a, std::string_view b) {
  const std::string keyA = textnorm::LookupKey(a);
  const std::string keyB = textnorm::LookupKey(b);
  if (keyA.empty() || keyB.empty()) return false;
  if (keyA == keyB) return true;
  return fs_detail::yearlessKey(a) == fs_detail::yearlessKey(b);
}

}  // namespace orvane::graph

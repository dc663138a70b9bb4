// The folder album-source repairs (graph/music/folder_sources.h): one
// whole-library read of the album sources, targets per folder in memory,
// and one reused update for the moves.
#include "graph/music/folder_sources.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>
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
    "AND a.type='music.album' "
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

constexpr std::string_view kLocalKeyPrefix = "folder:";

// A leading year from 1800 to 2099, its separator (hyphen, en dash, em
// dash, full stop or underscore) and white space; the rest is captured.
const RE2& leadingYearPattern() {
  static const RE2 re(R"(^\s*(?:18|19|20)\d{2}\s*[-)"
                      "\u2013\u2014"
                      R"(._]\s+(.+?)\s*$)");
  return re;
}

// One album source as the plan reads it; the tags are trimmed.
struct SourceRow {
  std::string fileId;
  std::string filePath;
  std::string currentId;
  std::string album;
  std::string owner;
  std::string releaseTag;
  std::string currentSourceKey;
  std::string currentTitle;
  std::string currentOwner;
};

// A local album that files of a folder can move to.
struct FolderTarget {
  std::string id;
  std::string sourceKey;
  std::string title;  // the album tag that named it
  std::string owner;  // the album-artist tag that named it
};

// The work of one row: whether it takes part, and its keys.
struct RowPlan {
  bool local = false;
  bool tagged = false;
  std::string folderKey;
  musicmeta::AlbumIdentity own;  // set for tagged rows
};

// The title's lookup key once a leading year and its separator are off.
std::string yearlessKey(std::string_view title) {
  const std::string trimmed(base::TrimSpace(title));
  std::string rest;
  if (RE2::PartialMatch(trimmed, leadingYearPattern(), &rest)) return textnorm::LookupKey(rest);
  return textnorm::LookupKey(title);
}

base::Result<std::vector<SourceRow>> loadSourceRows(const base::Context& ctx, sql::Executor& tx) {
  std::vector<SourceRow> rows;
  Error err = tx.Query(ctx, kSourceRowsSQL, {}, [&rows](const sql::Row& row) {
    SourceRow r;
    r.fileId = row.Text(0);
    r.filePath = row.Text(1);
    r.currentId = row.Text(2);
    r.album = std::string(base::TrimSpace(row.TextView(3)));
    r.owner = std::string(base::TrimSpace(row.TextView(4)));
    r.releaseTag = row.Text(5);
    r.currentSourceKey = row.Text(6);
    r.currentTitle = row.Text(7);
    r.currentOwner = row.Text(8);
    rows.push_back(std::move(r));
    return Error();
  });
  if (err) return err;
  return rows;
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
  auto loaded = fs_detail::loadSourceRows(ctx, tx);
  if (!loaded) return loaded.error();
  const std::vector<fs_detail::SourceRow>& rows = *loaded;

  std::vector<fs_detail::RowPlan> plans(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs_detail::SourceRow& row = rows[i];
    fs_detail::RowPlan& plan = plans[i];
    plan.local = musicmeta::MusicBrainzIDs(row.releaseTag).empty() &&
                 row.currentSourceKey.starts_with(fs_detail::kLocalKeyPrefix);
    if (!plan.local) continue;
    plan.tagged = !row.album.empty() && !row.owner.empty();
    plan.folderKey = textnorm::LookupKey(musicmeta::AlbumSourceFolder(row.filePath));
    if (plan.tagged)
      plan.own = musicmeta::AlbumSourceIdentity(row.filePath, row.owner, row.album, "");
  }

  // Targets by folder key, then album id; ordered maps keep every choice
  // independent of hash order.
  std::map<std::string, std::map<std::string, fs_detail::FolderTarget>> targets;
  fs_detail::AlbumReader albums;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs_detail::SourceRow& row = rows[i];
    const fs_detail::RowPlan& plan = plans[i];
    if (!plan.local || !plan.tagged) continue;
    bool qualifies = plan.own.id == row.currentId && plan.own.key == row.currentSourceKey;
    if (!qualifies) {
      auto read = albums.qualifies(ctx, tx, plan.own.id, plan.own.key);
      if (!read) return read.error();
      qualifies = *read;
    }
    if (!qualifies || plan.folderKey.empty()) continue;
    targets[plan.folderKey][plan.own.id] =
        fs_detail::FolderTarget{plan.own.id, plan.own.key, row.album, row.owner};
  }

  std::vector<MusicAlbumSourceRepairCandidate> candidates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs_detail::SourceRow& row = rows[i];
    const fs_detail::RowPlan& plan = plans[i];
    if (!plan.local || plan.folderKey.empty()) continue;
    auto folder = targets.find(plan.folderKey);
    if (folder == targets.end()) continue;
    const fs_detail::FolderTarget* chosen = nullptr;
    if (plan.tagged) {
      auto it = folder->second.find(plan.own.id);
      if (it == folder->second.end() || it->second.sourceKey != plan.own.key) continue;
      chosen = &it->second;
    } else {
      if (folder->second.size() != 1) continue;
      const fs_detail::FolderTarget& only = folder->second.begin()->second;
      if (textnorm::LookupKey(row.currentOwner) != textnorm::LookupKey(only.owner)) continue;
      if (!compatibleFolderAlbumTitles(row.currentTitle, only.title)) continue;
      chosen = &only;
    }
    if (chosen->id.empty() || chosen->id == row.currentId) continue;
    candidates.push_back(MusicAlbumSourceRepairCandidate{row.fileId, chosen->id, row.currentId});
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

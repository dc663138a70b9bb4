// The tracks of one music album, as enrichment tells album providers which
// tracks the local album holds: the tracks that name the album in their
// "albumId" attribute and the tracks of the files filed under the album;
// and the tracks of one file, as the audio analysis finds what to analyse.
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/store.h"

namespace orvane::graph {

// The id set is gathered by two index seeks (idx_entities_attr_album_id,
// idx_music_file_album_source_album then the file links by file), and each
// entity is read by its key; the unary + keeps the type test off the type
// index, which would otherwise read every track of the catalogue.
const std::string& tracksForAlbumSQL() {
  static const std::string kSQL =
      "SELECT " + std::string(kEntityRowColumns) +
      " FROM entities WHERE id IN ("
      "SELECT id FROM entities WHERE type='music.track' "
      "AND json_extract(attrs,'$.albumId')=?1 "
      "UNION SELECT fe.entity_id FROM music_file_album_sources s "
      "JOIN file_entities fe ON fe.file_id=s.file_id WHERE s.album_entity_id=?1) "
      "AND +type='music.track' "
      "ORDER BY CAST(COALESCE(json_extract(attrs,'$.disc'), 1) AS INTEGER), "
      "CAST(COALESCE(json_extract(attrs,'$.trackNo'), 0) AS INTEGER), sort_name, id";
  return kSQL;
}

base::Result<std::vector<core::Entity>> tracksForAlbumTx(const base::Context& ctx,
                                                         base::sqlite::Executor& db,
                                                         std::string_view albumId) {
  if (base::TrimSpace(albumId).empty()) return std::vector<core::Entity>{};
  return scanEntities(ctx, db, tracksForAlbumSQL(), {albumId});
}

base::Result<std::vector<core::Entity>> EntityReads::TracksForAlbum(const base::Context& ctx,
                                                                    std::string_view albumId) {
  return tracksForAlbumTx(ctx, store_.readDB(), albumId);
}

base::Result<std::vector<std::string>> EntityReads::TrackEntityIDsForFile(const base::Context& ctx,
                                                                          std::string_view fileId) {
  std::vector<std::string> out;
  // The links seek the file's (file, role, entity) index; a track linked in
  // two roles is listed once, at its first role.
  base::Error err =
      store_.DB().Query(ctx,
                        "SELECT e.id FROM file_entities fe JOIN entities e ON e.id=fe.entity_id "
                        "WHERE fe.file_id=? AND e.type='music.track' "
                        "GROUP BY e.id ORDER BY MIN(COALESCE(fe.role,'')), e.sort_name, e.id",
                        {fileId}, [&out](const base::sqlite::Row& row) {
                          out.push_back(row.Text(0));
                          return base::Error();
                        });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph

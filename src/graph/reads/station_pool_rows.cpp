// The rows of the station track pool and the reload of a drawn queue: a
// handful of whole-catalogue statements on one read transaction, and one
// statement by rowid.
#include "graph/reads/station_pool_rows.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "graph/entity_rows.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// An attribute of the entity alias, NULL when its attributes are not JSON
// (json_extract would fail the statement).
std::string attr(std::string_view alias, std::string_view key) {
  // For alias t and key disc this gives CASE WHEN json_valid(t.attrs) THEN
  // json_extract(t.attrs,'$.disc') END; the missing ELSE is what yields NULL. Both arguments go
  // into the SQL unquoted, so pass fixed names only, never input.
  const std::string a(alias);
  return "CASE WHEN json_valid(" + a + ".attrs) THEN json_extract(" + a + ".attrs,'$." +
         std::string(key) + "') END";
}

// The playable-track test of the track alias t.
constexpr std::string_view kPlayableTrack =
    "t.type='music.track' AND EXISTS(SELECT 1 FROM file_entities fe "
    "JOIN files f ON f.id=fe.file_id WHERE fe.entity_id=t.id "
    "AND f.scan_status NOT IN ('missing','error'))";

// The hero-artist test of the artist alias ar.
constexpr std::string_view kHeroArtist =
    "ar.type='music.artist' AND lower(trim(ar.canonical_name))<>'various artists' "
    "AND EXISTS(SELECT 1 FROM artwork w WHERE w.entity_id=ar.id)";

// The text is joined on the first call and reused afterwards. EXISTS, unlike a join, keeps a track
// with several files or play events to one row. ReadStationPoolRows reads the columns by position,
// so a change of order here must be made there too.
const std::string& tracksSQL() {
  static const std::string kSQL =
      "SELECT t.rowid, t.id, EXISTS(SELECT 1 FROM play_events p WHERE p.entity_id=t.id) "
      "FROM entities t WHERE " +
      std::string(kPlayableTrack) + " ORDER BY t.rowid";
  return kSQL;
}

// DISTINCT: two edges of one album to one track (two roles) give equal rows.
const std::string& albumTracksSQL() {
  // The cast takes the leading digits of a text value, so "3/12" sorts as 3, and text without any
  // becomes 0, ahead of the fallback disc 1. The columns after the two rowids serve the ordering;
  // they all come from the track's own row, so they cannot keep DISTINCT from merging duplicate
  // edges.
  static const std::string kSQL =
      "SELECT DISTINCT a.rowid, t.rowid, "
      "CAST(COALESCE(" +
      attr("t", "discNumber") + "," + attr("t", "disc") +
      ",1) AS INTEGER) AS disc, "
      "CAST(COALESCE(" +
      attr("t", "trackNumber") + "," + attr("t", "trackNo") +
      ",9999) AS INTEGER) AS pos, t.sort_name, t.id "
      "FROM relationships h JOIN entities a ON a.id=h.from_entity_id "
      "JOIN entities t ON t.id=h.to_entity_id "
      "WHERE h.rel_type='music.has_track' AND t.type='music.track' "
      "ORDER BY a.rowid, disc, pos, t.sort_name, t.id";
  return kSQL;
}

const std::string& albumsSQL() {
  // A missing year stays NULL through the cast, while text is cut to its leading number:
  // "1997-05-12" gives 1997, and "unknown" gives 0 rather than NULL.
  static const std::string kSQL = "SELECT a.rowid, CAST(" + attr("a", "year") +
                                  " AS INTEGER) FROM entities a WHERE a.type='music.album' "
                                  "ORDER BY a.rowid";
  return kSQL;
}

// json_each fails the statement on malformed JSON, so such attributes are replaced by an empty
// object, which yields no rows. A value " Rock " gives the name "Rock" and the key "rock"; a JSON
// null drops out because its comparison with '' is not true.
constexpr std::string_view kAlbumGenresSQL =
    "SELECT a.rowid, trim(j.value), lower(trim(j.value)) FROM entities a, "
    "json_each(CASE WHEN json_valid(a.attrs) THEN a.attrs ELSE '{}' END, '$.genres') j "
    "WHERE a.type='music.album' AND trim(j.value)<>'' ORDER BY a.rowid";

constexpr std::string_view kHeroAlbumsSQL =
    "SELECT a.id FROM entities a WHERE a.type='music.album' "
    "AND EXISTS(SELECT 1 FROM artwork w WHERE w.entity_id=a.id) ORDER BY a.id";

// The count pairs credit edges with events: two credited tracks played 3 and 2 times give 5, and a
// track credited through two edges adds its events twice. An artist without plays stays in with 0.
const std::string& heroArtistsSQL() {
  static const std::string kSQL =
      "SELECT ar.rowid, ar.id, (SELECT COUNT(*) FROM relationships r "
      "JOIN play_events p ON p.entity_id=r.from_entity_id "
      "WHERE r.to_entity_id=ar.id AND r.rel_type='music.by') "
      "FROM entities ar WHERE " +
      std::string(kHeroArtist) + " ORDER BY ar.rowid";
  return kSQL;
}

// Playability is not tested here, so a credit may name a track that tracksSQL leaves out. Two
// edges between the same pair give two equal rows, and the row order is unspecified.
const std::string& heroCreditsSQL() {
  static const std::string kSQL =
      "SELECT t.rowid, ar.rowid FROM relationships r JOIN entities t ON t.id=r.from_entity_id "
      "JOIN entities ar ON ar.id=r.to_entity_id "
      "WHERE r.rel_type='music.by' AND t.type='music.track' AND " +
      std::string(kHeroArtist);
  return kSQL;
}

// The rowids arrive as one JSON array in ?1, so the statement text stays the same for any number
// of them. IN neither repeats a row for a duplicate rowid nor keeps the list's order;
// ReadStationTracks restores both.
const std::string& stationTracksSQL() {
  static const std::string kSQL = "SELECT t.rowid, " + entityRowColumns("t") +
                                  " FROM entities t WHERE t.rowid IN "
                                  "(SELECT value FROM json_each(?1)) AND " +
                                  std::string(kPlayableTrack);
  return kSQL;
}

}  // namespace

base::Result<StationPoolRows> ReadStationPoolRows(const base::Context& ctx, Store& store) {
  // Declared before tx, so it is destroyed after the transaction has ended.
  const LongReadScope longRead = store.BeginLongRead();
  auto tx = store.readDB().Begin(ctx);
  if (!tx) return tx.error();
  StationPoolRows out;
  // Every query below must run on tx, not on the store, or the rowids that link the lists could
  // come from different states of the catalogue.
  Error err = tx->Query(ctx, tracksSQL(), {}, [&](const sql::Row& r) {
    out.tracks.push_back({r.Int(0), r.Text(1), r.Bool(2)});
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, albumTracksSQL(), {}, [&](const sql::Row& r) {
    out.albumTracks.push_back({r.Int(0), r.Int(1)});
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, albumsSQL(), {}, [&](const sql::Row& r) {
    // OptInt keeps an absent year distinct from a year of 0.
    out.albums.push_back({r.Int(0), r.OptInt(1)});
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, kAlbumGenresSQL, {}, [&](const sql::Row& r) {
    out.albumGenres.push_back({r.Int(0), r.Text(1), r.Text(2)});
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, kHeroAlbumsSQL, {}, [&](const sql::Row& r) {
    out.heroAlbums.push_back(r.Text(0));
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, heroArtistsSQL(), {}, [&](const sql::Row& r) {
    out.heroArtists.push_back({r.Int(0), r.Text(1), r.Int(2)});
    return Error();
  });
  if (err) return err;
  err = tx->Query(ctx, heroCreditsSQL(), {}, [&](const sql::Row& r) {
    out.heroCredits.push_back({r.Int(0), r.Int(1)});
    return Error();
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<StationTrack>> ReadStationTracks(const base::Context& ctx, Store& store,
                                                          const std::vector<int64_t>& rowids) {
  std::vector<StationTrack> out;
  if (rowids.empty()) return out;
  // Rowids 7 and 3 become the text [7,3], bound as a single parameter.
  std::string list = "[";
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(rowids[i]);
  }
  list += ']';
  std::unordered_map<int64_t, core::Entity> found;
  Error err = store.readDB().Query(ctx, stationTracksSQL(), {list}, [&](const sql::Row& r) {
    // Column 0 is the rowid, so the entity's columns start at 1.
    found.emplace(r.Int(0), scanEntityRow(r, 1));
    return Error();
  });
  if (err) return err;
  out.reserve(found.size());
  // Walking the request, not the map, gives the caller's order: for 7, 3, 7 with 3 gone, the
  // answer is 7, 7. The entity is copied, not moved, because a repeated rowid needs it again.
  for (int64_t rowid : rowids) {
    auto it = found.find(rowid);
    if (it != found.end()) out.push_back({rowid, it->second});
  }
  return out;
}

}  // namespace orvane::graph

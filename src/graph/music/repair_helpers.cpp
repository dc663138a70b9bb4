// The music repairs' shared name forms and transaction helpers
// (graph/music/repair_helpers.h).
#include "graph/music/repair_helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "musicmeta/musicmeta.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace rh_detail {

// The blank, em dash and blank that repairAlbumCanonicalName writes and titleFromAlbumCanonical
// splits on. Both must use this one constant: if the written form changed alone, stored album
// names would no longer split into artist and title.
constexpr std::string_view kAlbumDash = " \u2014 ";
constexpr std::string_view kUnknownArtist = "Unknown Artist";
constexpr std::string_view kMusicMode = "music";

// The (type, canonical_name COLLATE NOCASE, id) index serves the seek; the
// plain comparison keeps the match exact.
constexpr std::string_view kEntityByCanonicalSQL =
    "SELECT id FROM entities WHERE type=?1 AND canonical_name=?2 COLLATE NOCASE AND "
    "canonical_name=?2 ORDER BY id LIMIT 1";
// Served by the (type, lookup_key, ...) index; only the rows of the key are
// read and sorted.
constexpr std::string_view kEntityByLookupKeySQL =
    "SELECT id FROM entities WHERE type=? AND lookup_key=? ORDER BY id LIMIT 1";
// The CASEs keep the JSON functions away from attribute text that is not
// JSON, which would fail the statement. A self edge counts once.
constexpr std::string_view kRepairEntitiesSQL =
    "SELECT e.id,e.canonical_name,"
    "CASE WHEN json_valid(e.attrs) THEN CASE WHEN json_type(e.attrs,'$.name') IN "
    "('text','integer','real') THEN CAST(json_extract(e.attrs,'$.name') AS TEXT) END END,"
    "(SELECT COUNT(*) FROM relationships r WHERE r.from_entity_id=e.id)+"
    "(SELECT COUNT(*) FROM relationships r WHERE r.to_entity_id=e.id AND "
    "r.from_entity_id<>e.id),"
    "EXISTS(SELECT 1 FROM external_ids x WHERE x.entity_id=e.id AND x.provider IN "
    "('musicbrainz','musicbrainz.artist') AND "
    "trim(COALESCE(x.external_id,''),' '||char(9,10,11,12,13))<>''),"
    "e.created_at,e.sort_name "
    "FROM entities e WHERE e.type=? ORDER BY e.canonical_name,e.id";
// One statement for every track of the album; the expression matches the
// (type, json_extract(attrs,'$.albumId'), ...) index.
constexpr std::string_view kRetitleAlbumTracksSQL =
    "UPDATE entities SET attrs=json_set(attrs,'$.album',?1),updated_at=?2 "
    "WHERE type='music.track' AND json_extract(attrs,'$.albumId')=?3";
// Both attributes change in a single json_set, so a track does not end up with the new album's id
// and the old album's title. ?1 to ?3 mean the same as in the retitle statement and ?4 is the new
// id; the WHERE still tests the old id.
constexpr std::string_view kMoveAlbumTracksSQL =
    "UPDATE entities SET attrs=json_set(attrs,'$.albumId',?4,'$.album',?1),updated_at=?2 "
    "WHERE type='music.track' AND json_extract(attrs,'$.albumId')=?3";

// Runs a query whose first column is an id and keeps "no row" apart from "failed": a miss is a
// successful result holding an empty optional. Callers therefore test the result first and the
// optional second.
base::Result<std::optional<std::string>> queryId(const base::Context& ctx, sql::Executor& tx,
                                                 std::string_view text, const sql::Args& args) {
  std::string id;
  Error err = tx.QueryRow(ctx, text, args, [&id](const sql::Row& row) {
    id = row.Text(0);
    return Error();
  });
  // This check has to come before the general one, or a plain miss would be returned as a database
  // error.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return err;
  return std::optional<std::string>(std::move(id));
}

}  // namespace rh_detail
}  // namespace

// --- name forms ---

std::string repairTrackPad(int64_t trackNumber) {
  // The clamp comes before the formatting because {:03d} alone would print -3 as "-03" instead of
  // "000". The width is a minimum, so 1234 is not cut. The explicit int64_t lets std::max take the
  // int literal 0 beside the parameter.
  return fmt::format("{:03d} ", std::max<int64_t>(trackNumber, 0));
}

std::string repairAlbumCanonicalName(std::string_view artist, std::string_view title) {
  // The artist is trimmed only for this test; a non-blank one is written below exactly as passed,
  // with its outer blanks.
  if (base::TrimSpace(artist).empty()) return std::string(title);
  std::string out(artist);
  out += rh_detail::kAlbumDash;
  out += title;
  return out;
}

std::string repairTrackCanonicalName(std::string_view albumId, int64_t trackNumber,
                                     std::string_view title) {
  // The pad already ends in a blank, so the format has none before the title. As the album id is
  // part of the name, a track that changes album needs a new canonical name too.
  return fmt::format("{}/{}{}", albumId, repairTrackPad(trackNumber), title);
}

std::string repairTrackSortName(int64_t discNumber, int64_t trackNumber, std::string_view title) {
  // The title is appended untrimmed, unlike in musicRepairTrackSortName: disc 1, track 7 and "
  // Title " give "1 007  Title " here and "1 007 Title" there.
  return musicmeta::TrackPositionRole(discNumber, trackNumber) + std::string(title);
}

std::string musicRepairTrackPositionRole(int64_t discNumber, int64_t trackNumber) {
  // Uses the same builder as repairTrackSortName, so the role of a track's edge is exactly the
  // prefix of its sort name.
  return musicmeta::TrackPositionRole(discNumber, trackNumber);
}

std::string musicRepairTrackSortName(int64_t discNumber, int64_t trackNumber,
                                     std::string_view title) {
  return musicRepairTrackPositionRole(discNumber, trackNumber) +
         std::string(base::TrimSpace(title));
}

std::string titleFromAlbumCanonical(std::string_view canonicalName) {
  const std::size_t at = canonicalName.find(rh_detail::kAlbumDash);
  if (at == std::string_view::npos) return std::string(base::TrimSpace(canonicalName));
  // Skips the separator by its byte length, not its character count: in "Artist — Title" the match
  // is at 6 and the separator takes 5 bytes in UTF-8, so the title starts at 11.
  return std::string(base::TrimSpace(canonicalName.substr(at + rh_detail::kAlbumDash.size())));
}

// --- transaction helpers ---

base::Result<bool> entityExistsTx(const base::Context& ctx, sql::Executor& tx,
                                  std::string_view id) {
  // SELECT EXISTS yields one row, 0 or 1, even for an unknown id, so there is no "no rows" case to
  // handle here.
  bool exists = false;
  Error err = tx.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM entities WHERE id=?)", {id},
                          [&exists](const sql::Row& row) {
                            exists = row.Bool(0);
                            return Error();
                          });
  if (err) return err;
  return exists;
}

// Reads all rows of the type into memory. The column numbers below follow the select list of
// kRepairEntitiesSQL, so a column added there must go last or shift them. The edge counts are
// those at the time of the read and do not follow later merges.
base::Result<std::vector<RepairArtist>> loadRepairEntitiesByTypeTx(const base::Context& ctx,
                                                                   sql::Executor& tx,
                                                                   std::string_view type) {
  std::vector<RepairArtist> out;
  Error err = tx.Query(ctx, rh_detail::kRepairEntitiesSQL, {type}, [&out](const sql::Row& row) {
    RepairArtist a;
    a.id = row.Text(0);
    // Column 2 is NULL when attrs is not valid JSON or its name is not text or a number. Such a
    // name, like one of blanks only, falls back to canonical_name in column 1.
    const std::string_view attrName = base::TrimSpace(row.TextView(2));
    a.name = attrName.empty() ? row.Text(1) : std::string(attrName);
    a.edges = row.Int(3);
    a.hasMBID = row.Bool(4);
    a.created = row.Text(5);
    a.sortName = row.Text(6);
    out.push_back(std::move(a));
    return Error();
  });
  if (err) return err;
  return out;
}

namespace {
namespace rh_detail {

// Shared by the find and the ensure function, so both search for the same form. Names that
// canonicalise to nothing all meet in one "Unknown Artist" entity per type.
std::string personCanonicalName(std::string_view name) {
  std::string canonical = musicmeta::CanonicalArtistName(name);
  if (canonical.empty()) canonical = kUnknownArtist;
  return canonical;
}

}  // namespace rh_detail
}  // namespace

base::Result<std::optional<std::string>> findMusicPersonTx(const base::Context& ctx,
                                                           sql::Executor& tx, std::string_view type,
                                                           std::string_view name) {
  const std::string canonical = rh_detail::personCanonicalName(name);
  auto exact = findEntityByTypeAndCanonicalTx(ctx, tx, type, canonical);
  // Returns both a failure and an exact hit; only a successful miss goes on to the key. The order
  // of the two tests matters, since a failed result has no optional to look into.
  if (!exact || *exact) return exact;
  return rh_detail::queryId(ctx, tx, rh_detail::kEntityByLookupKeySQL,
                            {type, textnorm::LookupKey(canonical)});
}

// Tries the exact name, then the lookup key, then inserts. The caller's writer lock is what makes
// this create only once: without it two writers could both miss and both insert.
base::Result<MusicPerson> ensureMusicPersonTx(const base::Context& ctx, sql::Executor& tx,
                                              std::string_view type, std::string_view name) {
  const std::string canonical = rh_detail::personCanonicalName(name);
  auto exact = findEntityByTypeAndCanonicalTx(ctx, tx, type, canonical);
  if (!exact) return exact.error();
  // An exact hit ends here, before the key fill, so it writes nothing. The double dereference
  // unwraps the result and then the optional.
  if (*exact) return MusicPerson{std::move(**exact), false};

  // Rows written without their key (plain inserts, renames) get it first,
  // so the key seek sees every entity of the type.
  if (Error err = Catalog::fillEntityLookupKeysTx(ctx, tx, type)) return err;
  auto byKey = rh_detail::queryId(ctx, tx, rh_detail::kEntityByLookupKeySQL,
                                  {type, textnorm::LookupKey(canonical)});
  if (!byKey) return byKey.error();
  if (*byKey) return MusicPerson{std::move(**byKey), false};

  // The id is chosen before the insert so that it can be returned. It names a stored entity only
  // if the caller commits.
  MusicPerson created{newID(), true};
  Error err = insertEntityTx(ctx, tx, created.id, type, canonical,
                             EntityValues{canonical, "", std::string(rh_detail::kMusicMode), "{}"});
  if (err) return err;
  return created;
}

// Compares the name as given, without canonicalising or trimming it. The statement uses ?2 twice,
// so two arguments are enough.
base::Result<std::optional<std::string>> findEntityByTypeAndCanonicalTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view type,
    std::string_view canonicalName) {
  return rh_detail::queryId(ctx, tx, rh_detail::kEntityByCanonicalSQL, {type, canonicalName});
}

// Changes only attrs and updated_at. The tracks' canonical names, which hold the album id in the
// form of repairTrackCanonicalName, stay as they are.
Error replaceAlbumTrackAttrsTx(const base::Context& ctx, sql::Executor& tx,
                               std::string_view albumId, std::string_view newAlbumId,
                               std::string_view title) {
  // Taken once, so all tracks of the album carry the same updated_at.
  const std::string stamp = base::FormatSecondsTime(now());
  // An empty id means "keep the album". Sent to the move statement, it would be stored as an empty
  // albumId and cut the tracks off from their album.
  if (newAlbumId.empty()) {
    return execError(tx.Exec(ctx, rh_detail::kRetitleAlbumTracksSQL, {title, stamp, albumId}));
  }
  return execError(
      tx.Exec(ctx, rh_detail::kMoveAlbumTracksSQL, {title, stamp, albumId, newAlbumId}));
}

base::Result<std::optional<RepairEntityRow>> readRepairEntityRowTx(const base::Context& ctx,
                                                                   base::sqlite::Executor& tx,
                                                                   std::string_view id) {
  RepairEntityRow row;
  base::Error err = tx.QueryRow(ctx, "SELECT type,canonical_name,attrs FROM entities WHERE id=?",
                                {id}, [&row](const base::sqlite::Row& r) {
                                  row.type = r.Text(0);
                                  row.name = r.Text(1);
                                  // Keeps a NULL attrs distinct from an empty text, so the
                                  // journalled row can tell the two apart.
                                  row.attrs = r.OptText(2);
                                  return base::Error();
                                });
  if (base::Is(err, base::sqlite::kErrNoRows)) return std::optional<RepairEntityRow>();
  if (err) return err;
  return std::optional<RepairEntityRow>(std::move(row));
}

}  // namespace orvane::graph

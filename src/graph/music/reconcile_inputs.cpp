// The rows of the music reconciliation: six whole-library queries whose
// answers are matched to rows through sorted indexes of row positions by
// file, by track and by album; and the album-source write.
#include "graph/music/reconcile_inputs.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ri_detail {

// The claim statuses in force, as an SQL list.
#define RI_IN_FORCE "('canonical','active','accepted')"
// The attributes of an entity as JSON, NULL when they are not JSON text
// (json_extract would fail the statement instead of answering NULL).
#define RI_ATTRS(alias) "CASE WHEN json_valid(" alias ".attrs) THEN " alias ".attrs END"

// The link rows themselves; every other fact comes from a whole-library
// query of its own, matched to these rows in memory.
#define RI_ROWS_FROM                                    \
  "FROM files f JOIN libraries l ON l.id=f.library_id " \
  "JOIN file_entities fe ON fe.file_id=f.id "           \
  "JOIN entities t ON t.id=fe.entity_id "               \
  "WHERE l.mode_id='music' AND t.type='music.track' "   \
  "AND f.scan_status NOT IN ('missing','error') "

constexpr std::string_view kRowCountSQL = "SELECT COUNT(*) " RI_ROWS_FROM;

constexpr std::string_view kRowsSQL =
    "SELECT f.id, COALESCE(fe.role,''), f.path, COALESCE(f.extension,''), t.id, "
    "json_extract(" RI_ATTRS("t") ",'$.albumId'), json_extract(" RI_ATTRS("t") ",'$.album'), "
    "json_extract(" RI_ATTRS("t") ",'$.title'), t.sort_name, t.canonical_name, "
    "json_extract(" RI_ATTRS("t") ",'$.artist'), json_extract(" RI_ATTRS("t") ",'$.disc'), "
    "json_extract(" RI_ATTRS("t") ",'$.trackNo'), f.content_hash, f.size " RI_ROWS_FROM
    "ORDER BY f.path, t.id, f.id, fe.role";

// The title of every entity named as an album source, each looked up once.
constexpr std::string_view kSourceTitlesSQL =
    "SELECT a.id, json_extract(" RI_ATTRS("a") ",'$.title') FROM entities a "
    "WHERE a.id IN (SELECT s.album_entity_id FROM music_file_album_sources s)";

// Every file's album source, in one pass over the table.
constexpr std::string_view kAlbumSourcesSQL =
    "SELECT s.file_id, s.album_entity_id FROM music_file_album_sources s";

// The smallest album id of each track's "music.has_track" relationships,
// the album of last resort; one walk of the covering index in track order.
constexpr std::string_view kHasTrackAlbumsSQL =
    "SELECT r.to_entity_id, MIN(r.from_entity_id) FROM relationships r "
    "WHERE r.rel_type='music.has_track' GROUP BY r.to_entity_id";

// Every embedded-tag claim in force: the strength counts all of them and
// the claim lists are gathered from them in memory.
constexpr std::string_view kEmbeddedClaimsSQL =
    "SELECT c.entity_id, c.provider, c.external_id FROM identity_claims c WHERE "
    "c.source='embedded_tag' AND c.status IN " RI_IN_FORCE;

// Every audio stream with a duration; the best of each file is picked in
// memory. The unary plus keeps the planner off the stream indexes: one
// sequential pass over the table beats a table lookup per index entry.
constexpr std::string_view kDurationsSQL =
    "SELECT d.file_id, d.source='ffprobe', d.stream_index, d.duration_ms FROM file_streams d "
    "WHERE +d.stream_type='audio' AND +d.duration_ms>0";

// The present files of music libraries, for the tag queries.
#define RI_PRESENT_MUSIC_FILES                          \
  "FROM files f JOIN libraries l ON l.id=f.library_id " \
  "JOIN media_tags m ON m.source_file_id=f.id "

constexpr std::string_view kNormalizedTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text, m.value_num " RI_PRESENT_MUSIC_FILES
    "AND m.container='tag.normalized' "
    "AND m.key IN ('title','album','artist','album_artist','disc','track') "
    "WHERE l.mode_id='music' AND f.scan_status NOT IN ('missing','error') "
    "ORDER BY m.source_file_id, m.key, m.rowid";

constexpr std::string_view kRawMusicBrainzTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text " RI_PRESENT_MUSIC_FILES
    "AND m.container='tag.musicbrainz' "
    "AND m.key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id') "
    "WHERE l.mode_id='music' AND f.scan_status NOT IN ('missing','error') "
    "ORDER BY m.source_file_id, m.key, m.value_text";

constexpr std::string_view kMainArtistsSQL =
    "SELECT e.id, json_extract(" RI_ATTRS("e") ",'$.mainArtists') FROM entities e "
    "WHERE e.type='music.album' AND json_type(" RI_ATTRS("e") ",'$.mainArtists')='array'";

constexpr std::string_view kAlbumIdentitiesSQL =
    "SELECT c.entity_id, c.provider, c.external_id FROM identity_claims c "
    "WHERE c.provider IN ('musicbrainz.release','musicbrainz.release_group') "
    "AND c.source IN ('embedded_tag','local_dataset') AND c.status IN " RI_IN_FORCE;

#undef RI_IN_FORCE
#undef RI_ATTRS
#undef RI_PRESENT_MUSIC_FILES
#undef RI_ROWS_FROM

// Inserts the file's album source, or moves it to another album; an
// unchanged source is not written, so its row, its time and its triggers
// stay untouched.
constexpr std::string_view kUpsertAlbumSourceSQL =
    "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
    "SELECT ?1,e.id,?3 FROM entities e WHERE e.id=?2 AND e.type='music.album' "
    "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
    "updated_at=excluded.updated_at "
    "WHERE music_file_album_sources.album_entity_id IS NOT excluded.album_entity_id";

// The identifier kinds a row gathers from raw tags and track claims.
enum Kind : uint8_t { kRecording = 0, kReleaseTrack = 1, kAcoustId = 2, kNoKind = 3 };

Kind rawTagKind(std::string_view key) {
  if (key == "musicbrainz_recordingid") return kRecording;
  if (key == "musicbrainz_releasetrackid") return kReleaseTrack;
  if (key == "acoustid_id") return kAcoustId;
  return kNoKind;
}

Kind claimKind(std::string_view provider) {
  if (provider == "musicbrainz.recording") return kRecording;
  if (provider == "musicbrainz.release_track") return kReleaseTrack;
  if (provider == "acoustid") return kAcoustId;
  return kNoKind;
}

std::vector<std::string>& listOf(MusicReconcileTrack& row, Kind kind) {
  switch (kind) {
    case kRecording:
      return row.recordingIds;
    case kReleaseTrack:
      return row.releaseTrackIds;
    default:
      return row.acoustIds;
  }
}

std::string& singleOf(MusicReconcileTrack& row, Kind kind) {
  switch (kind) {
    case kRecording:
      return row.recordingId;
    case kReleaseTrack:
      return row.releaseTrackId;
    default:
      return row.acoustId;
  }
}

// An identifier as the reconciliation compares it: trimmed, lower case.
std::string normalizedId(std::string_view id) { return base::AsciiLower(base::TrimSpace(id)); }

// The first of the texts whose trimmed form is not empty, as stored.
std::string firstNonBlank(std::initializer_list<std::optional<std::string>> texts) {
  for (const auto& text : texts) {
    if (text && !base::TrimSpace(*text).empty()) return *text;
  }
  return {};
}

// Row positions sorted by a key text of the row (views into the rows,
// which must not move while the index is used).
class RowIndex {
 public:
  template <typename KeyOf>
  RowIndex(const std::vector<MusicReconcileTrack>& rows, KeyOf keyOf) {
    entries_.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      entries_.emplace_back(keyOf(rows[i]), static_cast<uint32_t>(i));
    }
    std::sort(entries_.begin(), entries_.end());
  }

  // Calls fn with the position of every row of key, in row order.
  template <typename Fn>
  void forEach(std::string_view key, Fn&& fn) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(key, uint32_t{0}));
    for (; it != entries_.end() && it->first == key; ++it) fn(it->second);
  }

 private:
  std::vector<std::pair<std::string_view, uint32_t>> entries_;
};

// What the loader knows of one album named by the rows.
struct AlbumFacts {
  std::shared_ptr<const std::vector<MusicMainArtist>> mainArtists;
  std::vector<std::string> releases;
  std::vector<std::string> releaseGroups;
};

// The distinct album ids of the rows, in byte order, with their facts.
class AlbumTable {
 public:
  explicit AlbumTable(const std::vector<MusicReconcileTrack>& rows) {
    for (const auto& row : rows) {
      if (!row.albumId.empty()) ids_.push_back(row.albumId);
    }
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    facts_.resize(ids_.size());
  }

  // The facts of album id, null when no row names it.
  AlbumFacts* find(std::string_view id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return nullptr;
    return &facts_[static_cast<std::size_t>(it - ids_.begin())];
  }

 private:
  std::vector<std::string_view> ids_;
  std::vector<AlbumFacts> facts_;
};

// The main artists of a mainArtists value; nullopt when it is not a list of
// credit objects whose members are texts.
std::optional<std::vector<MusicMainArtist>> decodeMainArtists(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<MusicMainArtist> out;
  for (const auto& item : parsed->as_array()) {
    if (!item.is_object()) return std::nullopt;
    const auto& obj = item.as_object();
    MusicMainArtist artist;
    if (base::ReadMember(obj, "mbid", artist.mbid) || base::ReadMember(obj, "name", artist.name) ||
        base::ReadMember(obj, "creditedName", artist.creditedName) ||
        base::ReadMember(obj, "joinPhrase", artist.joinPhrase)) {
      return std::nullopt;
    }
    artist.mbid = normalizedId(artist.mbid);
    out.push_back(std::move(artist));
  }
  return out;
}

// A numeric tag value truncated toward zero; nullopt when it has no
// integer value.
std::optional<int64_t> truncatedNumber(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  const double t = std::trunc(*value);
  if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The rows of the main query, with the track's albumId and album
// attributes as their album until the album sources are read.
base::Result<std::vector<MusicReconcileTrack>> readRows(const base::Context& ctx,
                                                        sql::Executor& tx) {
  std::vector<MusicReconcileTrack> rows;
  int64_t count = 0;
  if (Error err = tx.QueryRow(ctx, kRowCountSQL, {}, [&](const sql::Row& r) {
        count = r.Int(0);
        return Error();
      })) {
    return err;
  }
  rows.reserve(static_cast<std::size_t>(std::max<int64_t>(count, 0)));
  Error err = tx.Query(ctx, kRowsSQL, {}, [&](const sql::Row& r) {
    MusicReconcileTrack& row = rows.emplace_back();
    row.fileId = r.Text(0);
    row.fileRole = r.Text(1);
    row.path = r.Text(2);
    row.extension = r.Text(3);
    row.trackId = r.Text(4);
    const std::string albumId = firstNonBlank({r.OptText(5)});
    row.albumId = base::TrimSpace(albumId);
    row.album = firstNonBlank({r.OptText(6)});
    row.title = firstNonBlank({r.OptText(7)});
    if (base::TrimSpace(row.title).empty()) row.title = r.IsNull(8) ? r.Text(9) : r.Text(8);
    row.artist = r.Text(10);
    row.disc = r.Int(11);
    row.trackNo = r.Int(12);
    row.contentHash = r.Text(13);
    row.size = r.Int(14);
    return Error();
  });
  if (err) return err;
  return rows;
}

// A file's album source names its album before the track's attribute, and
// the source entity's title is the album title before the track's.
Error readAlbumSources(const base::Context& ctx, sql::Executor& tx,
                       std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile) {
  std::vector<std::pair<std::string, std::string>> titles;  // sorted by entity id
  Error err = tx.Query(ctx, kSourceTitlesSQL, {}, [&](const sql::Row& r) {
    if (!base::TrimSpace(r.TextView(1)).empty()) titles.emplace_back(r.Text(0), r.Text(1));
    return Error();
  });
  if (err) return err;
  std::sort(titles.begin(), titles.end());
  return tx.Query(ctx, kAlbumSourcesSQL, {}, [&](const sql::Row& r) {
    const std::string_view source = r.TextView(1);
    const std::string_view trimmed = base::TrimSpace(source);
    auto it = std::lower_bound(titles.begin(), titles.end(), source,
                               [](const std::pair<std::string, std::string>& e,
                                  std::string_view k) { return e.first < k; });
    const std::string* title = it != titles.end() && it->first == source ? &it->second : nullptr;
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      if (!trimmed.empty()) rows[i].albumId.assign(trimmed);
      if (title != nullptr) rows[i].album = *title;
    });
    return Error();
  });
}

// The has_track album of every row that has no other album; skipped when
// every row has one.
Error readHasTrackAlbums(const base::Context& ctx, sql::Executor& tx,
                         std::vector<MusicReconcileTrack>& rows, const RowIndex& byTrack) {
  std::vector<uint8_t> needsHasTrack(rows.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].albumId.empty()) needsHasTrack[i] = 1, any = true;
  }
  if (!any) return Error();
  return tx.Query(ctx, kHasTrackAlbumsSQL, {}, [&](const sql::Row& r) {
    const std::string_view album = base::TrimSpace(r.TextView(1));
    if (album.empty()) return Error();
    byTrack.forEach(r.TextView(0), [&](uint32_t i) {
      if (needsHasTrack[i]) rows[i].albumId.assign(album);
    });
    return Error();
  });
}

// The duration of a file is that of its best audio stream with one.
Error readDurations(const base::Context& ctx, sql::Executor& tx,
                    std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile) {
  // The rank of a stream: probed first, then the lowest index, then (two
  // sources' streams of one index) the shortest duration.
  using Rank = std::tuple<bool, int64_t, int64_t>;
  std::vector<std::optional<Rank>> best(rows.size());
  return tx.Query(ctx, kDurationsSQL, {}, [&](const sql::Row& r) {
    const int64_t ms = r.Int(3);
    const Rank rank{r.Int(1) == 0, r.Int(2), ms};
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      if (best[i] && *best[i] <= rank) return;
      best[i] = rank;
      rows[i].durationMs = ms;
    });
    return Error();
  });
}

// Later tags of a file win; a blank text never replaces anything. The album
// artist starts as the newest album_artist tag as stored (so a file whose
// every such tag is blank keeps the newest blank text).
Error overlayNormalizedTags(const base::Context& ctx, sql::Executor& tx,
                            std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile) {
  std::vector<uint8_t> albumArtistSet(rows.size(), 0);
  return tx.Query(ctx, kNormalizedTagsSQL, {}, [&](const sql::Row& r) {
    const std::string_view key = r.TextView(1);
    const std::string text(base::TrimSpace(r.TextView(2)));
    const std::optional<int64_t> number = truncatedNumber(r.OptDouble(3));
    const std::string raw = r.Text(2);
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      MusicReconcileTrack& row = rows[i];
      if (key == "disc" || key == "track") {
        if (number) (key == "disc" ? row.disc : row.trackNo) = *number;
        return;
      }
      if (key == "album_artist") {
        if (!text.empty()) {
          row.albumArtist = text;
          albumArtistSet[i] = 1;
        } else if (!albumArtistSet[i]) {
          row.albumArtist = raw;
        }
        return;
      }
      if (text.empty()) return;
      if (key == "title") {
        row.title = text;
      } else if (key == "album") {
        row.album = text;
      } else if (key == "artist") {
        row.artist = text;
      }
    });
    return Error();
  });
}

// Raw tags of a file replace its single values and mark the kinds the file
// carried (rawKinds, one bit per kind) so that claims leave them alone.
Error gatherRawTags(const base::Context& ctx, sql::Executor& tx,
                    std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile,
                    std::vector<uint8_t>& rawKinds) {
  return tx.Query(ctx, kRawMusicBrainzTagsSQL, {}, [&](const sql::Row& r) {
    const Kind kind = rawTagKind(r.TextView(1));
    if (kind == kNoKind) return Error();
    std::vector<std::string> pieces;
    const std::string_view value = r.TextView(2);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || value[i] == ';' || value[i] == ',' || value[i] == '|') {
        pieces.push_back(normalizedId(value.substr(start, i - start)));
        start = i + 1;
      }
    }
    const std::vector<std::string> claims = musicReconcileClaims("", pieces);
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      auto& list = listOf(rows[i], kind);
      list.insert(list.end(), claims.begin(), claims.end());
      singleOf(rows[i], kind).clear();
      rawKinds[i] |= static_cast<uint8_t>(1u << kind);
    });
    return Error();
  });
}

// The embedded-tag claims of the tracks: each counts toward its track's
// strength, and the claims of the three kinds, normalised and distinct in
// byte order, become the lists of the rows whose file carried no raw tag of
// that kind. The best recording or AcoustID claim needs no ranking here: it
// is one of the listed claims (or blank), so the single value of the claim
// set is the same with or without it.
Error gatherTrackClaims(const base::Context& ctx, sql::Executor& tx,
                        std::vector<MusicReconcileTrack>& rows, const RowIndex& byTrack,
                        const std::vector<uint8_t>& rawKinds) {
  std::vector<uint8_t> claimed(rows.size(), 0);  // kinds given claim lists
  Error err = tx.Query(ctx, kEmbeddedClaimsSQL, {}, [&](const sql::Row& r) {
    const Kind kind = claimKind(r.TextView(1));
    std::optional<std::string> id;
    byTrack.forEach(r.TextView(0), [&](uint32_t i) {
      MusicReconcileTrack& row = rows[i];
      ++row.strength;
      if (kind == kNoKind || (rawKinds[i] & (1u << kind))) return;
      if (!id) id = normalizedId(r.TextView(2));
      if (id->empty()) return;
      listOf(row, kind).push_back(*id);
      claimed[i] |= static_cast<uint8_t>(1u << kind);
    });
    return Error();
  });
  if (err) return err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (claimed[i] == 0) continue;
    for (Kind kind : {kRecording, kReleaseTrack, kAcoustId}) {
      if (!(claimed[i] & (1u << kind))) continue;
      auto& list = listOf(rows[i], kind);
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }
  return Error();
}

Error readMainArtists(const base::Context& ctx, sql::Executor& tx, AlbumTable& albums) {
  return tx.Query(ctx, kMainArtistsSQL, {}, [&](const sql::Row& r) {
    AlbumFacts* facts = albums.find(r.TextView(0));
    if (facts == nullptr) return Error();
    auto artists = decodeMainArtists(r.TextView(1));
    if (!artists || artists->empty()) return Error();
    facts->mainArtists = std::make_shared<const std::vector<MusicMainArtist>>(std::move(*artists));
    return Error();
  });
}

Error readAlbumIdentities(const base::Context& ctx, sql::Executor& tx, AlbumTable& albums) {
  return tx.Query(ctx, kAlbumIdentitiesSQL, {}, [&](const sql::Row& r) {
    AlbumFacts* facts = albums.find(r.TextView(0));
    if (facts == nullptr) return Error();
    auto& list = r.TextView(1) == "musicbrainz.release" ? facts->releases : facts->releaseGroups;
    list.push_back(normalizedId(r.TextView(2)));
    return Error();
  });
}

}  // namespace ri_detail
}  // namespace

std::vector<std::string> musicReconcileClaims(std::string_view text,
                                              const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size() + 1);
  auto keep = [&](std::string_view value) {
    value = base::TrimSpace(value);
    if (!value.empty()) out.emplace_back(value);
  };
  keep(text);
  for (const auto& value : list) keep(value);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string musicReconcileSingle(std::string_view text, const std::vector<std::string>& list) {
  std::vector<std::string> claims = musicReconcileClaims(text, list);
  return claims.size() == 1 ? std::move(claims.front()) : std::string();
}

base::Result<std::vector<MusicReconcileTrack>> loadMusicReconcileTracksTx(const base::Context& ctx,
                                                                          sql::Executor& tx) {
  auto loaded = ri_detail::readRows(ctx, tx);
  if (!loaded) return loaded.error();
  std::vector<MusicReconcileTrack> rows = std::move(*loaded);
  // The indexes view the rows' texts: rows must not change size below.
  const ri_detail::RowIndex byFile(
      rows, [](const MusicReconcileTrack& r) { return std::string_view(r.fileId); });
  const ri_detail::RowIndex byTrack(
      rows, [](const MusicReconcileTrack& r) { return std::string_view(r.trackId); });
  if (Error err = ri_detail::readAlbumSources(ctx, tx, rows, byFile)) return err;
  if (Error err = ri_detail::readHasTrackAlbums(ctx, tx, rows, byTrack)) return err;
  if (Error err = ri_detail::readDurations(ctx, tx, rows, byFile)) return err;
  if (Error err = ri_detail::overlayNormalizedTags(ctx, tx, rows, byFile)) return err;
  std::vector<uint8_t> rawKinds(rows.size(), 0);
  if (Error err = ri_detail::gatherRawTags(ctx, tx, rows, byFile, rawKinds)) return err;
  if (Error err = ri_detail::gatherTrackClaims(ctx, tx, rows, byTrack, rawKinds)) return err;
  for (auto& row : rows) {
    row.releaseTrackId = musicReconcileSingle("", row.releaseTrackIds);
    row.recordingId = musicReconcileSingle(row.recordingId, row.recordingIds);
    row.acoustId = musicReconcileSingle(row.acoustId, row.acoustIds);
  }
  ri_detail::AlbumTable albums(rows);
  if (Error err = ri_detail::readMainArtists(ctx, tx, albums)) return err;
  if (Error err = ri_detail::readAlbumIdentities(ctx, tx, albums)) return err;
  for (auto& row : rows) {
    const ri_detail::AlbumFacts* facts = albums.find(row.albumId);
    if (facts == nullptr) continue;
    row.mainArtists = facts->mainArtists;
    row.releaseIds = musicReconcileClaims("", facts->releases);
    row.releaseId = musicReconcileSingle("", row.releaseIds);
    row.releaseGroupIds = musicReconcileClaims("", facts->releaseGroups);
    row.releaseGroupId = musicReconcileSingle("", row.releaseGroupIds);
  }
  return rows;
}

Error persistMusicFileAlbumSourcesTx(const base::Context& ctx, sql::Executor& tx,
                                     const std::vector<MusicReconcileTrack>& rows) {
  if (rows.empty()) return Error();
  // The first album named for a file stands; a file that names a second
  // one is left out of this write altogether. The map walks in byte order.
  std::map<std::string, std::string, std::less<>> albumOf;
  std::set<std::string, std::less<>> conflicting;
  for (const auto& row : rows) {
    const std::string_view file = base::TrimSpace(row.fileId);
    const std::string_view album = base::TrimSpace(row.albumId);
    if (file.empty() || album.empty()) continue;
    auto [it, added] = albumOf.try_emplace(std::string(file), album);
    if (!added && it->second != album) conflicting.emplace(file);
  }
  const std::string now = base::FormatSecondsTime(base::Time::Now().UTC());
  for (const auto& [file, album] : albumOf) {
    if (conflicting.contains(file)) continue;
    auto res = tx.Exec(ctx, ri_detail::kUpsertAlbumSourceSQL, {file, album, now});
    if (!res) return res.error();
  }
  return Error();
}

}  // namespace orvane::graph

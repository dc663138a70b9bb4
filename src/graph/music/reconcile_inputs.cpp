// The rows of the music reconciliation: set-oriented queries, over the
// whole library or over a scope's files, tracks and albums, whose answers
// are matched to rows through sorted indexes of row positions by file, by
// track and by album; and the album-source write.
#include "graph/music/reconcile_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/music/apply_projection.h"
#include "graph/sql_helpers.h"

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

constexpr std::string_view kTrackCountSQL =
    "SELECT COUNT(*) FROM entities WHERE type='music.track'";

#define RI_ROWS_COLUMNS \
  "SELECT f.id, COALESCE(fe.role,''), f.path, COALESCE(f.extension,''), t.id, "                \
  "json_extract(" RI_ATTRS("t") ",'$.albumId'), json_extract(" RI_ATTRS("t") ",'$.album'), "   \
  "json_extract(" RI_ATTRS("t") ",'$.title'), t.sort_name, t.canonical_name, "                 \
  "json_extract(" RI_ATTRS("t") ",'$.artist'), json_extract(" RI_ATTRS("t") ",'$.disc'), "     \
  "json_extract(" RI_ATTRS("t") ",'$.trackNo'), f.content_hash, f.size "

constexpr std::string_view kRowsSQL = RI_ROWS_COLUMNS RI_ROWS_FROM;

// The scoped queries bind identifier lists as JSON arrays (RI_IDS(n) is
// parameter n's members), so one prepared text serves every scope and each
// query seeks its table's index by the listed ids.
#define RI_IDS(n) "(SELECT value FROM json_each(?" #n "))"

// The links of the scope's tracks (?1) and of its files (?2), each side
// found through its own file_entities index, then their file, library and
// track by id; the CROSS JOINs keep the planner from walking every track.
constexpr std::string_view kScopedRowsSQL =
    RI_ROWS_COLUMNS
    "FROM file_entities fe CROSS JOIN files f ON f.id=fe.file_id "
    "CROSS JOIN libraries l ON l.id=f.library_id CROSS JOIN entities t ON t.id=fe.entity_id "
    "WHERE fe.rowid IN (SELECT x.rowid FROM file_entities x WHERE x.entity_id IN " RI_IDS(1)
    " UNION SELECT y.rowid FROM file_entities y WHERE y.file_id IN " RI_IDS(2) ") "
    "AND l.mode_id='music' AND t.type='music.track' "
    "AND f.scan_status NOT IN ('missing','error')";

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

// The tag queries read the whole tag table in storage order: a scan is
// sequential, where a walk of the file index fetches every tag's row from
// a random page (several times slower over a large catalogue). Tags of
// files that are no rows (other libraries, absent files) are skipped when
// they are matched to the rows.
constexpr std::string_view kNormalizedTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text, m.value_num FROM media_tags m "
    "WHERE m.container='tag.normalized' AND m.source_file_id IS NOT NULL "
    "AND m.key IN ('title','album','artist','album_artist','disc','track') "
    "ORDER BY m.rowid";

constexpr std::string_view kRawMusicBrainzTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text FROM media_tags m "
    "WHERE m.container='tag.musicbrainz' AND m.source_file_id IS NOT NULL "
    "AND m.key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id') "
    "ORDER BY m.rowid";

constexpr std::string_view kMainArtistsSQL =
    "SELECT e.id, json_extract(" RI_ATTRS("e") ",'$.mainArtists') FROM entities e "
    "WHERE e.type='music.album' AND json_type(" RI_ATTRS("e") ",'$.mainArtists')='array'";

constexpr std::string_view kAlbumIdentitiesSQL =
    "SELECT c.entity_id, c.provider, c.external_id FROM identity_claims c "
    "WHERE c.provider IN ('musicbrainz.release','musicbrainz.release_group') "
    "AND c.source IN ('embedded_tag','local_dataset') AND c.status IN " RI_IN_FORCE;

// The same facts for the files (?1), tracks (?1) or albums (?1) of scoped
// rows: the whole-library queries' filters with the ids bound, each seeking
// the index of its id column (a unary plus keeps the planner off an index
// of the filter's other column, which would walk the whole kind).
constexpr std::string_view kScopedSourceTitlesSQL =
    "SELECT a.id, json_extract(" RI_ATTRS("a") ",'$.title') FROM entities a "
    "WHERE a.id IN (SELECT s.album_entity_id FROM music_file_album_sources s "
    "WHERE s.file_id IN " RI_IDS(1) ")";

constexpr std::string_view kScopedAlbumSourcesSQL =
    "SELECT s.file_id, s.album_entity_id FROM music_file_album_sources s "
    "WHERE s.file_id IN " RI_IDS(1);

constexpr std::string_view kScopedHasTrackAlbumsSQL =
    "SELECT r.to_entity_id, MIN(r.from_entity_id) FROM relationships r "
    "WHERE r.to_entity_id IN " RI_IDS(1) " AND r.rel_type='music.has_track' "
    "GROUP BY r.to_entity_id";

constexpr std::string_view kScopedEmbeddedClaimsSQL =
    "SELECT c.entity_id, c.provider, c.external_id FROM identity_claims c WHERE "
    "c.entity_id IN " RI_IDS(1) " AND c.source='embedded_tag' AND c.status IN " RI_IN_FORCE;

constexpr std::string_view kScopedDurationsSQL =
    "SELECT d.file_id, d.source='ffprobe', d.stream_index, d.duration_ms FROM file_streams d "
    "WHERE d.file_id IN " RI_IDS(1) " AND d.stream_type='audio' AND d.duration_ms>0";

constexpr std::string_view kScopedNormalizedTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text, m.value_num FROM media_tags m "
    "WHERE m.source_file_id IN " RI_IDS(1) " AND m.container='tag.normalized' "
    "AND m.key IN ('title','album','artist','album_artist','disc','track') "
    "ORDER BY m.rowid";

constexpr std::string_view kScopedRawMusicBrainzTagsSQL =
    "SELECT m.source_file_id, m.key, m.value_text FROM media_tags m "
    "WHERE m.source_file_id IN " RI_IDS(1) " AND m.container='tag.musicbrainz' "
    "AND m.key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id') "
    "ORDER BY m.rowid";

constexpr std::string_view kScopedMainArtistsSQL =
    "SELECT e.id, json_extract(" RI_ATTRS("e") ",'$.mainArtists') FROM entities e "
    "WHERE e.id IN " RI_IDS(1) " AND +e.type='music.album' "
    "AND json_type(" RI_ATTRS("e") ",'$.mainArtists')='array'";

constexpr std::string_view kScopedAlbumIdentitiesSQL =
    "SELECT c.entity_id, c.provider, c.external_id FROM identity_claims c "
    "WHERE c.entity_id IN " RI_IDS(1) " "
    "AND +c.provider IN ('musicbrainz.release','musicbrainz.release_group') "
    "AND c.source IN ('embedded_tag','local_dataset') AND c.status IN " RI_IN_FORCE;

#undef RI_IN_FORCE
#undef RI_ATTRS
#undef RI_ROWS_FROM
#undef RI_ROWS_COLUMNS
#undef RI_IDS

// The statements of one kind of load; the whole library's bind nothing,
// the scoped ones the ids their comments name.
struct LoadQueries {
  std::string_view rows, sourceTitles, albumSources, hasTrackAlbums, embeddedClaims, durations,
      normalizedTags, rawTags, mainArtists, albumIdentities;
};

constexpr LoadQueries kWholeLibrary{kRowsSQL,           kSourceTitlesSQL,       kAlbumSourcesSQL,
                                    kHasTrackAlbumsSQL, kEmbeddedClaimsSQL,     kDurationsSQL,
                                    kNormalizedTagsSQL, kRawMusicBrainzTagsSQL, kMainArtistsSQL,
                                    kAlbumIdentitiesSQL};

constexpr LoadQueries kScoped{kScopedRowsSQL,           kScopedSourceTitlesSQL,
                              kScopedAlbumSourcesSQL,   kScopedHasTrackAlbumsSQL,
                              kScopedEmbeddedClaimsSQL, kScopedDurationsSQL,
                              kScopedNormalizedTagsSQL, kScopedRawMusicBrainzTagsSQL,
                              kScopedMainArtistsSQL,    kScopedAlbumIdentitiesSQL};

// One statement of a load with its arguments.
struct Query {
  std::string_view text;
  sql::Args args;
};

// Inserts the file's album source, or moves it to another album; an
// unchanged source is not written, so its row, its time and its triggers
// stay untouched.
constexpr std::string_view kUpsertAlbumSourceSQL =
    "INSERT INTO music_file_album_sources(file_id,album_entity_id,updated_at) "
    "SELECT ?1,e.id,?3 FROM entities e WHERE e.id=?2 AND e.type='music.album' "
    "ON CONFLICT(file_id) DO UPDATE SET album_entity_id=excluded.album_entity_id,"
    "updated_at=excluded.updated_at "
    "WHERE music_file_album_sources.album_entity_id IS NOT excluded.album_entity_id";

// Whether a planned (file, album) pair of ?1, a JSON array of pairs, is no
// stored source and names an album entity: the pairs the upsert above
// would write.
constexpr std::string_view kAlbumSourcesDifferSQL =
    "SELECT EXISTS(SELECT 1 FROM json_each(?1) j WHERE NOT EXISTS(SELECT 1 FROM "
    "music_file_album_sources s WHERE s.file_id=j.value->>0 AND s.album_entity_id=j.value->>1) "
    "AND EXISTS(SELECT 1 FROM entities e WHERE e.id=j.value->>1 AND e.type='music.album'))";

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

MusicReconcileTrack::Ids& listOf(MusicReconcileTrack& row, Kind kind) {
  switch (kind) {
    case kRecording:
      return row.recordingIds;
    case kReleaseTrack:
      return row.releaseTrackIds;
    default:
      return row.acoustIds;
  }
}

MusicReconcileTrack::Text& singleOf(MusicReconcileTrack& row, Kind kind) {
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

// The text, or empty when its trimmed form is (NULL reads empty).
std::string_view nonBlank(std::string_view text) {
  return base::TrimSpace(text).empty() ? std::string_view() : text;
}

// The store's copies of texts of the kinds that repeat from row to row
// (album ids and titles, artists, extensions, roles), each held once.
class Interner {
 public:
  explicit Interner(MusicReconcileTextStore& store) : store_(store) {}

  std::string_view operator()(std::string_view text) {
    if (text.empty()) return {};
    auto it = seen_.find(text);
    if (it != seen_.end()) return *it;
    const std::string_view copy = store_.text(text);
    seen_.insert(copy);
    return copy;
  }

 private:
  MusicReconcileTextStore& store_;
  std::unordered_set<std::string_view> seen_;
};

// The view of the only member of a list of trimmed, non-empty identifiers,
// empty when the list has none or two different ones (the single value of
// its claim set, without a copy).
std::string_view singleOfList(MusicReconcileTrack::Ids list) {
  if (list.empty()) return {};
  for (std::string_view id : list) {
    if (id != list.front()) return {};
  }
  return list.front();
}

// Views of owned texts, for the claim set functions.
std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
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
    // An open-addressing table of the first entry of every key, at most
    // half full: a lookup is a hash and a probe or two, not a binary search
    // over half a million keys.
    std::size_t size = 16;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.assign(size, kFree);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0 && entries_[i].first == entries_[i - 1].first) continue;
      std::size_t slot = std::hash<std::string_view>{}(entries_[i].first) & (size - 1);
      while (slots_[slot] != kFree) slot = (slot + 1) & (size - 1);
      slots_[slot] = static_cast<uint32_t>(i);
    }
  }

  // The position of the first row of key, when there is one.
  std::optional<uint32_t> first(std::string_view key) const {
    const uint32_t at = entryOf(key);
    if (at == kFree) return std::nullopt;
    return entries_[at].second;
  }

  // Calls fn with the position of every row of key, in row order.
  template <typename Fn>
  void forEach(std::string_view key, Fn&& fn) const {
    uint32_t at = entryOf(key);
    if (at == kFree) return;
    for (; at < entries_.size() && entries_[at].first == key; ++at) fn(entries_[at].second);
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  // The first entry of key, kFree when none.
  uint32_t entryOf(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key)&mask; slots_[slot] != kFree;
         slot = (slot + 1) & mask) {
      if (entries_[slots_[slot]].first == key) return slots_[slot];
    }
    return kFree;
  }

  std::vector<std::pair<std::string_view, uint32_t>> entries_;
  std::vector<uint32_t> slots_;  // entry positions, kFree for an empty slot
};

// What the loader knows of one album named by the rows.
struct AlbumFacts {
  std::shared_ptr<const std::vector<MusicMainArtist>> mainArtists;
  std::vector<std::string> releases;
  std::vector<std::string> releaseGroups;
  // The claim sets of the two, stored once for every row of the album.
  MusicReconcileTrack::Ids releaseIds;
  MusicReconcileTrack::Text releaseId;
  MusicReconcileTrack::Ids releaseGroupIds;
  MusicReconcileTrack::Text releaseGroupId;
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

  // Turns each album's release lists into claim sets held by the store.
  void settle(MusicReconcileTextStore& store) {
    for (AlbumFacts& facts : facts_) {
      const auto settled = [&](std::vector<std::string>& ids, MusicReconcileTrack::Ids& list,
                               MusicReconcileTrack::Text& single) {
        const std::vector<std::string> claims = musicReconcileClaims("", viewsOf(ids));
        std::vector<std::string_view> views(claims.begin(), claims.end());
        list = store.list(views);
        single = singleOfList(list);
        std::vector<std::string>().swap(ids);
      };
      settled(facts.releases, facts.releaseIds, facts.releaseId);
      settled(facts.releaseGroups, facts.releaseGroupIds, facts.releaseGroupId);
    }
  }

  // The distinct album ids, in byte order.
  const std::vector<std::string_view>& ids() const { return ids_; }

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
  if (!parsed) return std::nullopt;
  auto out = decodeMusicMainArtists(*parsed);
  if (!out) return std::nullopt;
  for (MusicMainArtist& artist : *out) artist.mbid = normalizedId(artist.mbid);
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

// Puts the rows in order of path, track id, file id and role. The query
// leaves them in the order it finds them: sorting half a million wide rows
// in SQL kept a second copy of them all in its sorter. Here an order of
// row numbers is sorted and applied in place, one cycle at a time.
void sortRows(std::vector<MusicReconcileTrack>& rows) {
  std::vector<uint32_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const MusicReconcileTrack& x = rows[a];
    const MusicReconcileTrack& y = rows[b];
    return std::tie(x.path, x.trackId, x.fileId, x.fileRole, a) <
           std::tie(y.path, y.trackId, y.fileId, y.fileRole, b);
  });
  // rows[j] becomes the row at order[j]; a placed position points at itself.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (order[i] == i) continue;
    MusicReconcileTrack held = std::move(rows[i]);
    std::size_t j = i;
    while (true) {
      const std::size_t k = order[j];
      order[j] = static_cast<uint32_t>(j);
      if (k == i) {
        rows[j] = std::move(held);
        break;
      }
      rows[j] = std::move(rows[k]);
      j = k;
    }
  }
}

// The rows of the main query, with the track's albumId and album
// attributes as their album until the album sources are read.
base::Result<std::vector<MusicReconcileTrack>> readRows(const base::Context& ctx, sql::Executor& tx,
                                                        const Query& query, bool wholeLibrary,
                                                        MusicReconcileTextStore& store,
                                                        Interner& intern) {
  // Room for one row per track entity, counted from the type index: the
  // join itself is not walked twice, and only a library with more linked
  // files than tracks makes the vector grow (and copy) while it is read.
  // A scope's rows are few; they need no count.
  std::vector<MusicReconcileTrack> rows;
  if (wholeLibrary) {
    int64_t tracks = 0;
    if (Error err = tx.QueryRow(ctx, kTrackCountSQL, {}, [&](const sql::Row& r) {
          tracks = r.Int(0);
          return Error();
        })) {
      return err;
    }
    rows.reserve(static_cast<std::size_t>(std::max<int64_t>(tracks, 0)));
  }
  Error err = tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    MusicReconcileTrack& row = rows.emplace_back();
    row.fileId = store.text(r.TextView(0));
    row.fileRole = intern(r.TextView(1));
    row.path = store.text(r.TextView(2));
    row.extension = intern(r.TextView(3));
    row.trackId = store.text(r.TextView(4));
    row.albumId = intern(base::TrimSpace(r.TextView(5)));
    row.album = intern(nonBlank(r.TextView(6)));
    std::string_view title = nonBlank(r.TextView(7));
    if (title.empty()) title = r.TextView(r.IsNull(8) ? 9 : 8);
    row.title = store.text(title);
    row.artist = intern(r.TextView(10));
    row.disc = r.Int(11);
    row.trackNo = r.Int(12);
    row.contentHash = store.text(r.TextView(13));
    row.size = r.Int(14);
    return Error();
  });
  if (err) return err;
  sortRows(rows);
  return rows;
}

// A file's album source names its album before the track's attribute, and
// the source entity's title is the album title before the track's.
Error readAlbumSources(const base::Context& ctx, sql::Executor& tx, const Query& titlesQuery,
                       const Query& sourcesQuery, std::vector<MusicReconcileTrack>& rows,
                       const RowIndex& byFile, Interner& intern) {
  std::vector<std::pair<std::string, std::string>> titles;  // sorted by entity id
  Error err = tx.Query(ctx, titlesQuery.text, titlesQuery.args, [&](const sql::Row& r) {
    if (!base::TrimSpace(r.TextView(1)).empty()) titles.emplace_back(r.Text(0), r.Text(1));
    return Error();
  });
  if (err) return err;
  std::sort(titles.begin(), titles.end());
  return tx.Query(ctx, sourcesQuery.text, sourcesQuery.args, [&](const sql::Row& r) {
    const std::string_view source = r.TextView(1);
    std::optional<std::string_view> trimmed;
    auto it = std::lower_bound(titles.begin(), titles.end(), source,
                               [](const std::pair<std::string, std::string>& e,
                                  std::string_view k) { return e.first < k; });
    const std::string* title = it != titles.end() && it->first == source ? &it->second : nullptr;
    std::optional<std::string_view> album;
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      if (!trimmed) trimmed = intern(base::TrimSpace(source));
      if (!trimmed->empty()) rows[i].albumId = *trimmed;
      if (title == nullptr) return;
      if (!album) album = intern(*title);
      rows[i].album = *album;
    });
    return Error();
  });
}

// The has_track album of every row that has no other album; skipped when
// every row has one.
Error readHasTrackAlbums(const base::Context& ctx, sql::Executor& tx, const Query& query,
                         std::vector<MusicReconcileTrack>& rows, const RowIndex& byTrack,
                         Interner& intern) {
  std::vector<uint8_t> needsHasTrack(rows.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].albumId.empty()) needsHasTrack[i] = 1, any = true;
  }
  if (!any) return Error();
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    const std::string_view album = base::TrimSpace(r.TextView(1));
    if (album.empty()) return Error();
    std::optional<std::string_view> stored;
    byTrack.forEach(r.TextView(0), [&](uint32_t i) {
      if (!needsHasTrack[i]) return;
      if (!stored) stored = intern(album);
      rows[i].albumId = *stored;
    });
    return Error();
  });
}

// The duration of a file is that of its best audio stream with one.
Error readDurations(const base::Context& ctx, sql::Executor& tx, const Query& query,
                    std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile) {
  // The rank of a stream: probed first, then the lowest index, then (two
  // sources' streams of one index) the shortest duration.
  using Rank = std::tuple<bool, int64_t, int64_t>;
  std::vector<std::optional<Rank>> best(rows.size());
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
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
Error overlayNormalizedTags(const base::Context& ctx, sql::Executor& tx, const Query& query,
                            std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile,
                            MusicReconcileTextStore& store, Interner& intern) {
  std::vector<uint8_t> albumArtistSet(rows.size(), 0);
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    const std::string_view key = r.TextView(1);
    const std::string_view raw = r.TextView(2);
    const std::string_view trimmed = base::TrimSpace(raw);
    const std::optional<int64_t> number = truncatedNumber(r.OptDouble(3));
    // The stored copy of the tag's text, made once for all rows of the
    // file; titles are mostly distinct, so they are not interned, and a
    // title equal to the row's is not copied again.
    std::optional<std::string_view> text;
    const auto stored = [&](std::string_view current, bool interned) {
      if (current == trimmed) return current;
      if (!text) text = interned ? intern(trimmed) : store.text(trimmed);
      return *text;
    };
    byFile.forEach(r.TextView(0), [&](uint32_t i) {
      MusicReconcileTrack& row = rows[i];
      if (key == "disc" || key == "track") {
        if (number) (key == "disc" ? row.disc : row.trackNo) = *number;
        return;
      }
      if (key == "album_artist") {
        if (!trimmed.empty()) {
          row.albumArtist = stored(row.albumArtist, true);
          albumArtistSet[i] = 1;
        } else if (!albumArtistSet[i]) {
          row.albumArtist = intern(raw);
        }
        return;
      }
      if (trimmed.empty()) return;
      if (key == "title") {
        row.title = stored(row.title, false);
      } else if (key == "album") {
        row.album = stored(row.album, true);
      } else if (key == "artist") {
        row.artist = stored(row.artist, true);
      }
    });
    return Error();
  });
}

// An identifier gathered for a row's list of a kind, before the lists are
// laid out in the store.
struct PendingId {
  uint32_t row;
  Kind kind;
  std::string_view id;
};

// One raw tag of a row file, its value in a shared buffer.
struct RawTag {
  uint32_t firstRow;  // the first row of the tag's file
  Kind kind;
  uint32_t offset;
  uint32_t length;
};

// Raw tags of a file replace its single values and mark the kinds the file
// carried (rawKinds, one bit per kind) so that claims leave them alone. A
// kind's list keeps the pieces of the file's tags of that kind in byte
// order of the tags' values.
Error gatherRawTags(const base::Context& ctx, sql::Executor& tx, const Query& query,
                    std::vector<MusicReconcileTrack>& rows, const RowIndex& byFile,
                    MusicReconcileTextStore& store, std::vector<uint8_t>& rawKinds,
                    std::vector<PendingId>& pending) {
  std::vector<RawTag> tags;
  std::string values;
  Error err = tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    const Kind kind = rawTagKind(r.TextView(1));
    if (kind == kNoKind) return Error();
    const std::optional<uint32_t> first = byFile.first(r.TextView(0));
    if (!first) return Error();
    const std::string_view value = r.TextView(2);
    tags.push_back(
        {*first, kind, static_cast<uint32_t>(values.size()), static_cast<uint32_t>(value.size())});
    values.append(value);
    return Error();
  });
  if (err) return err;
  const auto valueOf = [&](const RawTag& t) {
    return std::string_view(values).substr(t.offset, t.length);
  };
  std::sort(tags.begin(), tags.end(), [&](const RawTag& a, const RawTag& b) {
    if (a.firstRow != b.firstRow) return a.firstRow < b.firstRow;
    if (a.kind != b.kind) return a.kind < b.kind;
    return valueOf(a) < valueOf(b);
  });
  for (const RawTag& tag : tags) {
    const Kind kind = tag.kind;
    std::vector<std::string> pieces;
    const std::string_view value = valueOf(tag);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || value[i] == ';' || value[i] == ',' || value[i] == '|') {
        pieces.push_back(normalizedId(value.substr(start, i - start)));
        start = i + 1;
      }
    }
    const std::vector<std::string> claims = musicReconcileClaims("", viewsOf(pieces));
    std::vector<std::string_view> stored;
    byFile.forEach(rows[tag.firstRow].fileId, [&](uint32_t i) {
      if (stored.empty()) {
        for (const auto& claim : claims) stored.push_back(store.text(claim));
      }
      for (std::string_view id : stored) pending.push_back({i, kind, id});
      singleOf(rows[i], kind) = {};
      rawKinds[i] |= static_cast<uint8_t>(1u << kind);
    });
  }
  return Error();
}

// The embedded-tag claims of the tracks: each counts toward its track's
// strength, and the claims of the three kinds, normalised, become the
// lists of the rows whose file carried no raw tag of that kind (distinct in
// byte order once laid out). The best recording or AcoustID claim needs no
// ranking here: it is one of the listed claims (or blank), so the single
// value of the claim set is the same with or without it.
Error gatherTrackClaims(const base::Context& ctx, sql::Executor& tx, const Query& query,
                        std::vector<MusicReconcileTrack>& rows, const RowIndex& byTrack,
                        MusicReconcileTextStore& store, const std::vector<uint8_t>& rawKinds,
                        std::vector<PendingId>& pending) {
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    const Kind kind = claimKind(r.TextView(1));
    std::optional<std::string_view> id;
    byTrack.forEach(r.TextView(0), [&](uint32_t i) {
      MusicReconcileTrack& row = rows[i];
      ++row.strength;
      if (kind == kNoKind || (rawKinds[i] & (1u << kind))) return;
      if (!id) id = store.text(normalizedId(r.TextView(2)));
      if (id->empty()) return;
      pending.push_back({i, kind, *id});
    });
    return Error();
  });
}

// Lays the gathered identifiers out as the rows' lists: a raw-tag list in
// the order the tags gave it, a claim list sorted and distinct. Frees the
// gathered entries.
void layOutLists(std::vector<MusicReconcileTrack>& rows, MusicReconcileTextStore& store,
                 const std::vector<uint8_t>& rawKinds, std::vector<PendingId>& pending) {
  std::stable_sort(pending.begin(), pending.end(), [](const PendingId& a, const PendingId& b) {
    return std::tie(a.row, a.kind) < std::tie(b.row, b.kind);
  });
  std::vector<std::string_view> list;
  for (std::size_t begin = 0; begin < pending.size();) {
    const uint32_t row = pending[begin].row;
    const Kind kind = pending[begin].kind;
    std::size_t end = begin;
    list.clear();
    for (; end < pending.size() && pending[end].row == row && pending[end].kind == kind; ++end) {
      list.push_back(pending[end].id);
    }
    if (!(rawKinds[row] & (1u << kind))) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    listOf(rows[row], kind) = store.views(list);
    begin = end;
  }
  std::vector<PendingId>().swap(pending);
}

Error readMainArtists(const base::Context& ctx, sql::Executor& tx, const Query& query,
                      AlbumTable& albums) {
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    AlbumFacts* facts = albums.find(r.TextView(0));
    if (facts == nullptr) return Error();
    auto artists = decodeMainArtists(r.TextView(1));
    if (!artists || artists->empty()) return Error();
    facts->mainArtists = std::make_shared<const std::vector<MusicMainArtist>>(std::move(*artists));
    return Error();
  });
}

Error readAlbumIdentities(const base::Context& ctx, sql::Executor& tx, const Query& query,
                          AlbumTable& albums) {
  return tx.Query(ctx, query.text, query.args, [&](const sql::Row& r) {
    AlbumFacts* facts = albums.find(r.TextView(0));
    if (facts == nullptr) return Error();
    auto& list = r.TextView(1) == "musicbrainz.release" ? facts->releases : facts->releaseGroups;
    list.push_back(normalizedId(r.TextView(2)));
    return Error();
  });
}

}  // namespace ri_detail
}  // namespace

template <typename T, std::size_t kBlock>
T* MusicReconcileTextStore::Blocks<T, kBlock>::take(std::size_t n, std::size_t& bytes) {
  if (n > kBlock / 4) {
    large.push_back(std::make_unique_for_overwrite<T[]>(n));
    bytes += n * sizeof(T);
    return large.back().get();
  }
  if (blocks.empty() || n > kBlock - used) {
    blocks.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    bytes += kBlock * sizeof(T);
    used = 0;
  }
  T* at = blocks.back().get() + used;
  used += n;
  return at;
}

std::string_view MusicReconcileTextStore::text(std::string_view text) {
  if (text.empty()) return {};
  char* at = texts_.take(text.size(), bytes_);
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

std::span<const std::string_view> MusicReconcileTextStore::list(
    std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  std::string_view* at = views_.take(texts.size(), bytes_);
  for (std::size_t i = 0; i < texts.size(); ++i) at[i] = text(texts[i]);
  return {at, texts.size()};
}

std::span<const std::string_view> MusicReconcileTextStore::views(
    std::span<const std::string_view> texts) {
  if (texts.empty()) return {};
  std::string_view* at = views_.take(texts.size(), bytes_);
  std::copy(texts.begin(), texts.end(), at);
  return {at, texts.size()};
}

std::vector<std::string_view> musicReconcileClaimViews(std::string_view text,
                                                       std::span<const std::string_view> list) {
  std::vector<std::string_view> out;
  out.reserve(list.size() + 1);
  auto keep = [&](std::string_view value) {
    value = base::TrimSpace(value);
    if (!value.empty()) out.push_back(value);
  };
  keep(text);
  for (std::string_view value : list) keep(value);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> musicReconcileClaims(std::string_view text,
                                              std::span<const std::string_view> list) {
  const std::vector<std::string_view> views = musicReconcileClaimViews(text, list);
  return std::vector<std::string>(views.begin(), views.end());
}

std::string musicReconcileSingle(std::string_view text, std::span<const std::string_view> list) {
  std::vector<std::string> claims = musicReconcileClaims(text, list);
  return claims.size() == 1 ? std::move(claims.front()) : std::string();
}

namespace {
namespace ri_detail {

// The distinct ids a key of the rows takes, in byte order.
template <typename KeyOf>
std::vector<std::string_view> distinctIds(const std::vector<MusicReconcileTrack>& rows,
                                          KeyOf keyOf) {
  std::vector<std::string_view> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(keyOf(row));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The load of both entry points: the whole library when scope is null,
// else the links of the scope with the facts of their own files, tracks and
// albums. One row assembly; only the statements and their arguments differ.
base::Result<MusicReconcileRows> loadRows(const base::Context& ctx, sql::Executor& tx,
                                          const MusicReconcileScope* scope) {
  const LoadQueries& q = scope == nullptr ? kWholeLibrary : kScoped;
  // A statement of the load, bound to ids when the load is scoped.
  const auto bound = [&](std::string_view text, const std::vector<std::string_view>& ids) {
    Query query{text, {}};
    if (scope != nullptr) query.args.emplace_back(jsonTextList(ids));
    return query;
  };
  MusicReconcileRows out;
  MusicReconcileTextStore& store = out.storage;
  std::vector<MusicReconcileTrack>& rows = out.rows;
  {
    Interner intern(store);
    Query rowsQuery{q.rows, {}};
    if (scope != nullptr) {
      const std::vector<std::string_view> tracks(scope->trackIds.begin(), scope->trackIds.end());
      const std::vector<std::string_view> files(scope->fileIds.begin(), scope->fileIds.end());
      rowsQuery.args = {jsonTextList(tracks), jsonTextList(files)};
    }
    auto loaded = readRows(ctx, tx, rowsQuery, scope == nullptr, store, intern);
    if (!loaded) return loaded.error();
    rows = std::move(*loaded);
    if (rows.empty()) return out;
    // The indexes view the rows' texts, held by the store.
    const RowIndex byFile(rows,
                          [](const MusicReconcileTrack& r) { return std::string_view(r.fileId); });
    const RowIndex byTrack(
        rows, [](const MusicReconcileTrack& r) { return std::string_view(r.trackId); });
    std::vector<std::string_view> fileIds, trackIds;
    if (scope != nullptr) {
      fileIds = distinctIds(rows, [](const MusicReconcileTrack& r) { return r.fileId; });
      trackIds = distinctIds(rows, [](const MusicReconcileTrack& r) { return r.trackId; });
    }
    if (Error err = readAlbumSources(ctx, tx, bound(q.sourceTitles, fileIds),
                                     bound(q.albumSources, fileIds), rows, byFile, intern)) {
      return err;
    }
    if (Error err =
            readHasTrackAlbums(ctx, tx, bound(q.hasTrackAlbums, trackIds), rows, byTrack, intern)) {
      return err;
    }
    if (Error err = readDurations(ctx, tx, bound(q.durations, fileIds), rows, byFile)) return err;
    if (Error err = overlayNormalizedTags(ctx, tx, bound(q.normalizedTags, fileIds), rows, byFile,
                                          store, intern)) {
      return err;
    }
    std::vector<uint8_t> rawKinds(rows.size(), 0);
    std::vector<PendingId> pending;
    if (Error err = gatherRawTags(ctx, tx, bound(q.rawTags, fileIds), rows, byFile, store, rawKinds,
                                  pending)) {
      return err;
    }
    if (Error err = gatherTrackClaims(ctx, tx, bound(q.embeddedClaims, trackIds), rows, byTrack,
                                      store, rawKinds, pending)) {
      return err;
    }
    layOutLists(rows, store, rawKinds, pending);
  }
  // Every listed identifier is trimmed and not empty, and no single value
  // is set yet, so a row's single value is that of its list.
  for (auto& row : rows) {
    row.releaseTrackId = singleOfList(row.releaseTrackIds);
    row.recordingId = singleOfList(row.recordingIds);
    row.acoustId = singleOfList(row.acoustIds);
  }
  AlbumTable albums(rows);
  if (Error err = readMainArtists(ctx, tx, bound(q.mainArtists, albums.ids()), albums)) return err;
  if (Error err = readAlbumIdentities(ctx, tx, bound(q.albumIdentities, albums.ids()), albums)) {
    return err;
  }
  albums.settle(store);
  for (auto& row : rows) {
    const AlbumFacts* facts = albums.find(row.albumId);
    if (facts == nullptr) continue;
    row.mainArtists = facts->mainArtists;
    row.releaseIds = facts->releaseIds;
    row.releaseId = facts->releaseId;
    row.releaseGroupIds = facts->releaseGroupIds;
    row.releaseGroupId = facts->releaseGroupId;
  }
  return out;
}

}  // namespace ri_detail
}  // namespace

base::Result<MusicReconcileRows> loadMusicReconcileTracksTx(const base::Context& ctx,
                                                            sql::Executor& tx) {
  return ri_detail::loadRows(ctx, tx, nullptr);
}

base::Result<MusicReconcileRows> loadMusicReconcileTracksScopedTx(
    const base::Context& ctx, sql::Executor& tx, const MusicReconcileScope& scope) {
  if (scope.trackIds.empty() && scope.fileIds.empty()) return MusicReconcileRows{};
  return ri_detail::loadRows(ctx, tx, &scope);
}

std::vector<std::pair<std::string, std::string>> musicFileAlbumSourcesOf(
    const std::vector<MusicReconcileTrack>& rows) {
  // The first album named for a file stands; a file that names a second
  // one is left out altogether. The map walks in byte order.
  std::map<std::string, std::string, std::less<>> albumOf;
  std::set<std::string, std::less<>> conflicting;
  for (const auto& row : rows) {
    const std::string_view file = base::TrimSpace(row.fileId);
    const std::string_view album = base::TrimSpace(row.albumId);
    if (file.empty() || album.empty()) continue;
    auto [it, added] = albumOf.try_emplace(std::string(file), album);
    if (!added && it->second != album) conflicting.emplace(file);
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(albumOf.size());
  for (auto& [file, album] : albumOf) {
    if (!conflicting.contains(file)) out.emplace_back(file, std::move(album));
  }
  return out;
}

Error persistMusicFileAlbumSourcesTx(const base::Context& ctx, sql::Executor& tx,
                                     const std::vector<MusicReconcileTrack>& rows) {
  if (rows.empty()) return Error();
  const std::string now = base::FormatSecondsTime(base::Time::Now().UTC());
  for (const auto& [file, album] : musicFileAlbumSourcesOf(rows)) {
    auto res = tx.Exec(ctx, ri_detail::kUpsertAlbumSourceSQL, {file, album, now});
    if (!res) return res.error();
  }
  return Error();
}

base::Result<bool> musicFileAlbumSourcesDifferTx(const base::Context& ctx, sql::Executor& tx,
                                                 const std::vector<MusicReconcileTrack>& rows) {
  const auto sources = musicFileAlbumSourcesOf(rows);
  if (sources.empty()) return false;
  bool differs = false;
  Error err = tx.QueryRow(ctx, ri_detail::kAlbumSourcesDifferSQL, {jsonTextPairs(sources)},
                          [&differs](const sql::Row& r) {
                            differs = r.Bool(0);
                            return Error();
                          });
  if (err) return err;
  return differs;
}

}  // namespace orvane::graph

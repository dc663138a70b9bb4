// The derived state of the music reconciliation (graph/music/derived_state.h):
// the named queries of the two digests, streamed row by row into SHA-256,
// and the two meta markers that remember them.
#include "graph/music/derived_state.h"

#include <array>
#include <optional>
#include <string_view>

#include "graph/sql_helpers.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ds_detail {

// The files of music libraries, and those of them that are present; the
// few music library ids are listed once, not looked up per file.
#define DS_MUSIC_FILE "f.library_id IN (SELECT id FROM libraries WHERE mode_id='music')"
// Relies on the table alias f, like the macro above. A NULL scan_status is left out too, because
// NOT IN yields NULL for it.
#define DS_PRESENT_MUSIC_FILE DS_MUSIC_FILE " AND f.scan_status NOT IN ('missing','error')"
// An attribute of an entity as text, "" when absent or when the attributes
// are not JSON (json_extract would fail the statement instead).
#define DS_ATTR(alias, name)                                                                       \
  "COALESCE(CAST(CASE WHEN json_valid(" alias ".attrs) THEN json_extract(" alias ".attrs,'$." name \
  "') END AS TEXT),'')"
// The albums that are some file's album source.
#define DS_SOURCE_ALBUMS "(SELECT album_entity_id FROM music_file_album_sources)"
// The scan-owned edges of one type from one kind of entity to another.
#define DS_EDGES(type, from, to)                                    \
  " FROM relationships r JOIN entities a ON a.id=r.from_entity_id " \
  "JOIN entities b ON b.id=r.to_entity_id WHERE r.source='scan' "   \
  "AND r.rel_type='" type "' AND a.type='" from "' AND b.type='" to "'"

// Takes missing and failed files as well and hashes scan_status, so a file that vanishes or comes
// back moves the source digest. A NULL size reads as 0, so the two cannot be told apart here.
constexpr std::string_view kFilesSQL =
    "SELECT f.id,f.library_id,f.uri,f.path,CAST(COALESCE(f.size,0) AS TEXT),"
    "COALESCE(f.modified_at,''),COALESCE(f.content_hash,''),COALESCE(f.extension,''),"
    "COALESCE(f.detected_type,''),f.scan_status FROM files f "
    "WHERE " DS_MUSIC_FILE " ORDER BY f.id";

// Of the album itself only the canonical name and two attributes are read, so an edit to its
// description does not move the digest. Files count whatever their scan status.
constexpr std::string_view kSourceAlbumsSQL =
    "SELECT s.file_id,s.album_entity_id,a.canonical_name,"
    DS_ATTR("a", "title") "," DS_ATTR("a", "mainArtists")
    " FROM music_file_album_sources s JOIN files f ON f.id=s.file_id "
    "JOIN entities a ON a.id=s.album_entity_id "
    "WHERE a.type='music.album' AND " DS_MUSIC_FILE " ORDER BY s.file_id,s.album_entity_id";

// The title: the attribute when not empty, else the sort name, else the
// canonical name.
constexpr std::string_view kTrackMetadataSQL =
    "SELECT fe.file_id,COALESCE(fe.role,''),fe.entity_id,"
    "COALESCE(NULLIF(" DS_ATTR("t", "title") ",''),NULLIF(t.sort_name,''),"
    "NULLIF(t.canonical_name,''),''),"
    DS_ATTR("t", "album") "," DS_ATTR("t", "artist") ","
    DS_ATTR("t", "disc") "," DS_ATTR("t", "trackNo")
    " FROM files f JOIN file_entities fe ON fe.file_id=f.id "
    "JOIN entities t ON t.id=fe.entity_id "
    "WHERE t.type='music.track' AND " DS_PRESENT_MUSIC_FILE
    " ORDER BY fe.file_id,fe.entity_id,fe.role";

// A file may hold several rows under one key. The rowid as last sort key keeps them in a fixed
// order, and since there is no DISTINCT, a repeated row changes the digest.
constexpr std::string_view kNormalizedTagsSQL =
    "SELECT m.source_file_id,m.key,COALESCE(m.value_text,''),"
    "COALESCE(CAST(m.value_num AS TEXT),'') FROM files f "
    "JOIN media_tags m ON m.source_file_id=f.id AND m.container='tag.normalized' "
    "AND m.key IN ('title','album','artist','album_artist','disc','track') "
    "WHERE " DS_PRESENT_MUSIC_FILE " ORDER BY m.source_file_id,m.key,m.rowid";

// Unlike the normalised tags, equal rows count once and values are sorted, so neither repetition
// nor insertion order moves the digest.
constexpr std::string_view kMusicBrainzTagsSQL =
    "SELECT DISTINCT m.source_file_id,m.key,COALESCE(m.value_text,'') FROM files f "
    "JOIN media_tags m ON m.source_file_id=f.id AND m.container='tag.musicbrainz' "
    "AND m.key IN ('musicbrainz_recordingid','musicbrainz_releasetrackid','acoustid_id') "
    "WHERE " DS_PRESENT_MUSIC_FILE " ORDER BY 1,2,3";

// Claims outside these sources, statuses and providers can change without causing a run. The
// closing c.id is not hashed; it settles the order of rows that tie on the other keys but may
// differ in confidence or canonical entity.
constexpr std::string_view kAlbumIdentityClaimsSQL =
    "SELECT c.entity_id,c.provider,c.external_id,COALESCE(c.canonical_entity_id,''),c.source,"
    "COALESCE(CAST(c.confidence AS TEXT),''),c.status FROM identity_claims c "
    "WHERE c.entity_id IN " DS_SOURCE_ALBUMS
    " AND c.source IN ('embedded_tag','local_dataset') "
    "AND c.status IN ('canonical','active','accepted') "
    "AND c.provider IN ('musicbrainz.release','musicbrainz.release_group') "
    "ORDER BY c.entity_id,c.provider,c.external_id,c.source,c.status,c.id";

// Artwork with a NULL or blank identity_hash is passed over, so adding a plain cover leaves the
// digest as it was.
constexpr std::string_view kSourceArtworkSQL =
    "SELECT a.entity_id,a.kind,a.identity_hash FROM artwork a "
    "WHERE a.entity_id IN " DS_SOURCE_ALBUMS
    " AND TRIM(COALESCE(a.identity_hash,''))<>'' "
    "ORDER BY a.entity_id,a.kind,a.identity_hash,a.id";

// A file's first audio stream with a duration seeks the partial index of
// effective audio streams, which holds the streams in this order.
constexpr std::string_view kAudioDurationsSQL =
    "SELECT f.id,COALESCE((SELECT CAST(d.duration_ms AS TEXT) FROM file_streams d "
    "WHERE d.file_id=f.id AND d.stream_type='audio' AND d.duration_ms>0 "
    "ORDER BY (d.source='ffprobe') DESC,d.stream_index LIMIT 1),'') FROM files f "
    "WHERE " DS_PRESENT_MUSIC_FILE " ORDER BY f.id";

// Covers the map of every album, not just those with files in music libraries.
constexpr std::string_view kAlbumMapSQL =
    "SELECT entity_id,COALESCE(canonical_entity_id,''),kind FROM entity_canonical_map "
    "WHERE kind='music.album' ORDER BY entity_id,canonical_entity_id";

// These columns are also part of the track metadata query, so relinking a file to another track
// moves both digests. Versions meant for the markers must therefore be computed after such links
// are written.
constexpr std::string_view kTrackFilesSQL =
    "SELECT fe.file_id,fe.entity_id,COALESCE(fe.role,'') FROM files f "
    "JOIN file_entities fe ON fe.file_id=f.id JOIN entities t ON t.id=fe.entity_id "
    "WHERE t.type='music.track' AND " DS_PRESENT_MUSIC_FILE
    " ORDER BY fe.file_id,fe.entity_id,fe.role";

// The two directions between album and track are hashed by separate queries, this one and the
// next, so an edge missing on one side shows up even when its counterpart exists.
constexpr std::string_view kAlbumTracksSQL =
    "SELECT r.from_entity_id,r.to_entity_id,COALESCE(r.role,'')" DS_EDGES(
        "music.has_track", "music.album", "music.track") " ORDER BY 1,2,3";

constexpr std::string_view kTrackAlbumsSQL = "SELECT r.from_entity_id,r.to_entity_id" DS_EDGES(
    "music.on", "music.track", "music.album") " ORDER BY 1,2";

// The role is the same in all rows of this result, yet it is part of the stream; dropping the
// column would change the digest of an unchanged catalogue.
constexpr std::string_view kTrackArtistsSQL =
    "SELECT r.from_entity_id,r.to_entity_id,r.role" DS_EDGES(
        "music.by", "music.track", "music.artist") " AND r.role='track_artist' ORDER BY 1,2";

constexpr std::string_view kAlbumArtistsSQL = "SELECT r.from_entity_id,r.to_entity_id" DS_EDGES(
    "music.by", "music.album", "music.artist") " AND r.role='album_artist' ORDER BY 1,2";

#undef DS_MUSIC_FILE
#undef DS_PRESENT_MUSIC_FILE
#undef DS_ATTR
#undef DS_SOURCE_ALBUMS
#undef DS_EDGES

// The name and the rows go into the digest, the SQL text does not. A query rewritten to give the
// same rows in the same order keeps stored markers valid; a new name, column or sort order makes
// them mismatch.
struct NamedQuery {
  std::string_view name;
  std::string_view sql;
};

// The queries of each digest, in stream order.
constexpr std::array<NamedQuery, 8> kSourceQueries{{
    {"files", kFilesSQL},
    {"source_albums", kSourceAlbumsSQL},
    {"track_metadata", kTrackMetadataSQL},
    {"normalized_tags", kNormalizedTagsSQL},
    {"musicbrainz_tags", kMusicBrainzTagsSQL},
    {"album_identity_claims", kAlbumIdentityClaimsSQL},
    {"source_artwork", kSourceArtworkSQL},
    {"audio_durations", kAudioDurationsSQL},
}};

// Array order is stream order, so moving an entry changes the digest even when the data stays the
// same.
constexpr std::array<NamedQuery, 6> kProjectionQueries{{
    {"album_map", kAlbumMapSQL},
    {"track_files", kTrackFilesSQL},
    {"album_tracks", kAlbumTracksSQL},
    {"track_albums", kTrackAlbumsSQL},
    {"track_artists", kTrackArtistsSQL},
    {"album_artists", kAlbumArtistsSQL},
}};

constexpr std::string_view kMarkerSQL = "SELECT value FROM meta WHERE key=?";
// One statement writes both rows, so the source marker cannot be replaced without the projection
// marker.
constexpr std::string_view kStoreMarkersSQL =
    "INSERT INTO meta(key,value) VALUES(?1,?2),(?3,?4) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kStoreMarkerSQL =
    "INSERT INTO meta(key,value) VALUES(?1,?2) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// The queries run one after another, so the caller's transaction has to give them one snapshot;
// otherwise the digest could mix two states. An error from any query drops the unfinished digest.
template <std::size_t N>
base::Result<std::string> digestOf(const base::Context& ctx, sql::Executor& tx,
                                   std::string_view name,
                                   const std::array<NamedQuery, N>& queries) {
  base::Sha256Hasher digest;
  // Opening with the digest's own name keeps the source and projection digests apart even if their
  // rows were equal.
  writeMusicReconciliationHashValue(digest, name);
  for (const NamedQuery& q : queries) {
    if (Error err = hashMusicReconciliationRows(ctx, tx, digest, q.name, q.sql)) return err;
  }
  return base::HexLower(digest.Finish());
}

// The marker's value; nullopt without a row (a NULL value reads "").
base::Result<std::optional<std::string>> markerOf(const base::Context& ctx, sql::Executor& tx,
                                                  std::string_view key) {
  std::optional<std::string> value;
  Error err = tx.QueryRow(ctx, kMarkerSQL, {key}, [&](const sql::Row& row) {
    value = row.Text(0);
    return Error();
  });
  // A missing row is an expected answer and not an error; other errors go back to the caller.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return err;
  return value;
}

// Both versions, without the drift.
base::Error versionsOf(const base::Context& ctx, sql::Executor& tx, MusicDerivedVersions& out) {
  auto source = musicDerivedSourceVersionTx(ctx, tx);
  if (!source) return source.error();
  auto projection = musicReconciliationProjectionHashTx(ctx, tx);
  if (!projection) return projection.error();
  // Assigned after both digests have succeeded, so a failure leaves out untouched. The source
  // version arrives with its prefix, while the projection hash is bare and gets its prefix here.
  out.source = std::move(*source);
  out.projection = std::string(kMusicDerivedProjectionPrefix) + *projection;
  return Error();
}

}  // namespace ds_detail
}  // namespace

// The length in front keeps neighbouring values apart: without it "ab","c" and "a","bc" would feed
// the same bytes.
void writeMusicReconciliationHashValue(base::Sha256Hasher& digest, std::string_view bytes) {
  uint64_t n = bytes.size();
  char length[8];
  // Filled from the end to get the most significant byte first, whatever the machine's byte order.
  // For 300, which is 0x012c, length[7] becomes 0x2c, length[6] 0x01 and the rest 0.
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  digest.Update(std::string_view(length, sizeof length));
  digest.Update(bytes);
}

// The name goes in before the query runs, so a query without rows still leaves its trace. After an
// error the digest is partly fed and must be thrown away.
Error hashMusicReconciliationRows(const base::Context& ctx, sql::Executor& tx,
                                  base::Sha256Hasher& digest, std::string_view name,
                                  std::string_view query) {
  writeMusicReconciliationHashValue(digest, name);
  return tx.Query(ctx, query, {}, [&](const sql::Row& row) {
    // Marks where a row begins, so the number of rows and the columns of each are fixed in the
    // stream.
    writeMusicReconciliationHashValue(digest, "row");
    for (int i = 0; i < row.ColumnCount(); ++i) {
      // The view is hashed inside the callback and not kept past the row.
      writeMusicReconciliationHashValue(digest, row.TextView(i));
    }
    return Error();
  });
}

// After the digest's name comes "files", then eleven values per file: "row" and the ten columns of
// that query. The other queries follow in the same way.
base::Result<std::string> musicReconciliationSourceHashTx(const base::Context& ctx,
                                                          sql::Executor& tx) {
  return ds_detail::digestOf(ctx, tx, kMusicSourceDigestName, ds_detail::kSourceQueries);
}

base::Result<std::string> musicReconciliationProjectionHashTx(const base::Context& ctx,
                                                              sql::Executor& tx) {
  return ds_detail::digestOf(ctx, tx, kMusicProjectionDigestName, ds_detail::kProjectionQueries);
}

// A drift that is not current is reported in the result and is not an error here, unlike in
// persistMusicDerivedReconciliationStateTx; the caller must look at it before storing the
// versions.
base::Result<MusicDerivedVersions> computeMusicDerivedVersionsTx(
    const base::Context& ctx, sql::Executor& tx, const MusicResolveOptions& options) {
  MusicDerivedVersions out;
  if (Error err = ds_detail::versionsOf(ctx, tx, out)) return err;
  auto drift = ReadMusicTrackProjectionDrift(ctx, tx, options);
  if (!drift) return drift.error();
  out.drift = *drift;
  return out;
}

Error storeMusicDerivedVersionsTx(const base::Context& ctx, sql::Executor& tx,
                                  const MusicDerivedVersions& versions) {
  return execError(tx.Exec(
      ctx, ds_detail::kStoreMarkersSQL,
      {kMusicDerivedSourceKey, versions.source, kMusicDerivedProjectionKey, versions.projection}));
}

// The current versions are computed before the markers are looked at, so they are filled in even
// when nothing is stored. That makes this a full pass over both digests, whatever the markers say.
base::Result<MusicDerivedReconciliationState> ReadMusicDerivedReconciliationState(
    const base::Context& ctx, sql::Executor& tx, const MusicResolveOptions& options) {
  auto versions = computeMusicDerivedVersionsTx(ctx, tx, options);
  if (!versions) return versions.error();
  MusicDerivedReconciliationState state;
  state.CurrentSourceVersion = std::move(versions->source);
  state.CurrentProjectionVersion = std::move(versions->projection);
  state.TrackProjectionCurrent = versions->drift.Current;
  state.MismatchedTrackSourceUnits = versions->drift.MismatchedSourceUnits;

  auto source = ds_detail::markerOf(ctx, tx, kMusicDerivedSourceKey);
  if (!source) return source.error();
  // Ends before the projection marker is read, so PersistedProjectionVersion stays empty here even
  // if that row exists.
  if (!*source) return state;
  state.PersistedSourceVersion = std::move(**source);
  // Compares whole values, prefix included, so a marker of another generation does not match even
  // with an equal digest.
  state.InputsCurrent = state.PersistedSourceVersion == state.CurrentSourceVersion;

  auto projection = ds_detail::markerOf(ctx, tx, kMusicDerivedProjectionKey);
  if (!projection) return projection.error();
  if (!*projection) return state;
  state.PersistedProjectionVersion = std::move(**projection);
  state.ProjectionCurrent = state.PersistedProjectionVersion == state.CurrentProjectionVersion;
  // Reached only with both markers present; the earlier returns leave Current false.
  state.Current = state.InputsCurrent && state.ProjectionCurrent && state.TrackProjectionCurrent;
  return state;
}

// Reads one row and computes no digest, so it is cheap, but it says nothing about whether the
// sources have changed.
base::Result<bool> musicDerivedReconciliationGenerationCurrentTx(const base::Context& ctx,
                                                                 sql::Executor& tx) {
  auto source = ds_detail::markerOf(ctx, tx, kMusicDerivedSourceKey);
  if (!source) return source.error();
  return *source && (*source)->starts_with(kMusicDerivedSourcePrefix);
}

base::Error musicTrackProjectionStaleError(int64_t mismatchedUnits) {
  return base::errorf("music track projection remains structurally stale: {} source units differ",
                      mismatchedUnits);
}

base::Result<std::string> persistMusicDerivedReconciliationStateTx(
    const base::Context& ctx, sql::Executor& tx, const MusicResolveOptions& options) {
  // Checked first, so a stale projection costs no hashing and leaves the stored markers as they
  // were.
  auto drift = ReadMusicTrackProjectionDrift(ctx, tx, options);
  if (!drift) return drift.error();
  if (!drift->Current) return musicTrackProjectionStaleError(drift->MismatchedSourceUnits);
  MusicDerivedVersions versions;
  versions.drift = *drift;
  // Computed in the transaction that stores them, so the markers describe the catalogue including
  // the caller's own uncommitted writes. The call fills the two versions and leaves the drift
  // alone.
  if (Error err = ds_detail::versionsOf(ctx, tx, versions)) return err;
  if (Error err = storeMusicDerivedVersionsTx(ctx, tx, versions)) return err;
  // Moved out last, because the store above still had to read it.
  return std::move(versions.source);
}

base::Result<std::string> musicDerivedSourceVersionTx(const base::Context& ctx, sql::Executor& tx) {
  auto source = musicReconciliationSourceHashTx(ctx, tx);
  if (!source) return source.error();
  // The 11-character prefix and 64 digits give a version of 75 characters.
  return std::string(kMusicDerivedSourcePrefix) + *source;
}

base::Result<int64_t> musicGraphRevisionTx(const base::Context& ctx, sql::Executor& db) {
  int64_t revision = 0;
  Error err = db.QueryRow(ctx, "SELECT revision FROM music_graph_revision WHERE singleton=1", {},
                          [&](const sql::Row& row) {
                            revision = row.Int(0);
                            return Error();
                          });
  // A missing singleton row comes back as the no-rows error, not as revision 0.
  if (err) return err;
  return revision;
}

base::Result<MusicDerivedMarkers> readMusicDerivedMarkersTx(const base::Context& ctx,
                                                            sql::Executor& db) {
  MusicDerivedMarkers out;
  // One statement reads the keys together, so the values belong to the same state. The cast
  // matters for the revision, which is stored as text; for a source marker it gives just the
  // leading 8, and that column is not read.
  Error err = db.Query(
      ctx, "SELECT key, value, CAST(value AS INTEGER) FROM meta WHERE key IN (?1,?2,?3,?4)",
      {kMusicDerivedSourceKey, kMusicDerivedProjectionKey, kMusicDerivedRevisionKey,
       kMusicDerivedFailedSourceKey},
      [&](const sql::Row& row) {
        const std::string key = row.Text(0);
        if (key == kMusicDerivedSourceKey) {
          out.source = row.Text(1);
        } else if (key == kMusicDerivedProjectionKey) {
          out.projection = row.Text(1);
        } else if (key == kMusicDerivedFailedSourceKey) {
          out.failedSource = row.Text(1);
        } else {
          // Of the four keys in the query only the revision is left for this branch. A further key
          // needs a branch of its own, or its value would overwrite the revision.
          out.revision = row.Int(2);
        }
        return Error();
      });
  if (err) return err;
  return out;
}

// Writes in two statements, so the caller's transaction is what keeps the revision and the failed
// source together.
Error storeMusicDerivedRevisionTx(const base::Context& ctx, sql::Executor& tx, int64_t revision,
                                  std::string_view failedSource) {
  // Stored as decimal text and turned back into a number by the cast in readMusicDerivedMarkersTx.
  if (Error err = execError(tx.Exec(ctx, ds_detail::kStoreMarkerSQL,
                                    {kMusicDerivedRevisionKey, std::to_string(revision)}))) {
    return err;
  }
  // An empty version erases a remembered failure. A caller that merely moves the revision forward
  // while a failure still stands must pass the failed version again, or the failure is forgotten.
  if (failedSource.empty()) {
    return execError(tx.Exec(ctx, "DELETE FROM meta WHERE key=?1", {kMusicDerivedFailedSourceKey}));
  }
  return execError(
      tx.Exec(ctx, ds_detail::kStoreMarkerSQL, {kMusicDerivedFailedSourceKey, failedSource}));
}

}  // namespace orvane::graph

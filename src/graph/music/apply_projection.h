// Writes the track and artist side of a music reconciliation into the
// catalogue: merges the track groups the reconciliation joined, makes each
// track's scan-owned album and artist edges match its files, and settles
// each live canonical album's main artists, compilation flag, display
// credit and album-artist edges, finding or creating the artist entity of
// each main-artist credit.
//
// Every ...Tx function runs inside the caller's open write transaction
// (a batch writer task or Store::RunExclusiveWriteTx) and never locks,
// begins, commits or rolls back. Each reads and writes only what the rows
// (or ids) it is given touch. The first database error ends the function
// and is returned unchanged; the caller then rolls its transaction back.
// Rebuilds compare the wanted edges with the scan-owned ones and rewrite
// only what differs, so a second run over an unchanged catalogue writes
// nothing. The small readers at the end are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_resolver.h"
#include "musicmeta/main_artist.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

// Progress of a phase ("tracks", "album_artists"): done of total; each
// phase reports (0, total) first. May be empty.
using MusicReconcileProgress =
    std::function<void(std::string_view phase, int64_t done, int64_t total)>;

// Folds each group of two or more track ids into its survivor: the member
// with the highest strength, then the byte-wise smallest rank, then the
// smallest id (a member missing from strength counts 0, from rank ""). A
// member that no longer exists is passed over and not counted; the
// survivor is the first member, in that order, that still exists. Each
// merge appends a "merge" row to the music repair journal (the loser's
// type, name and stored attrs, the survivor) before mergeEntityTx, and adds
// 1 to report.TracksMerged. Answers the ids merged away, in merge order.
base::Result<std::vector<std::string>> mergeMusicTrackGroupsTx(
    const base::Context& ctx, base::sqlite::Tx& tx,
    const std::vector<std::vector<std::string>>& groups,
    const std::map<std::string, int64_t>& strength, const std::map<std::string, std::string>& rank,
    MusicReconcileReport& report, const MusicReconcileProgress& progress);

// Makes the scan-owned "music.on" (track to album) and "music.has_track"
// (album to track, with the position role) edges of each track that has a
// row with an album match the albums of its rows. Only those tracks'
// existing edges are read; a track whose edges already match is neither
// cleared nor written, a track without an album in any row is left alone.
// Answers the ids of the tracks rewritten, ascending.
base::Result<std::vector<std::string>> rebuildMusicTrackAlbumEdgesTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const std::vector<MusicReconcileTrack>& rows);

// Whether rebuildMusicTrackAlbumEdgesTx over rows would clear or write any
// edge. Reads only (a read snapshot will do).
base::Result<bool> musicTrackAlbumEdgesDifferTx(const base::Context& ctx,
                                                base::sqlite::Executor& db,
                                                const std::vector<MusicReconcileTrack>& rows);

// Makes the scan-owned "music.by"/"track_artist" and "music.credit"/
// "featured" edges from each track to artist entities match the artist
// credits of its rows (walked in stable reconcile rank order; the first
// name is the track artist, every later one also featured; an empty credit
// is "Unknown Artist"; Various Artists is never an edge). Other
// "music.credit" roles are left alone. Answers the ids of the tracks
// rewritten, ascending.
base::Result<std::vector<std::string>> rebuildMusicTrackArtistsTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const std::vector<MusicReconcileTrack>& rows);

// Whether rebuildMusicTrackArtistsTx over rows would clear or write any
// edge. Reads only.
base::Result<bool> musicTrackArtistsDifferTx(const base::Context& ctx, base::sqlite::Executor& db,
                                             const std::vector<MusicReconcileTrack>& rows);

// What the album-artist rebuild works over.
struct MusicAlbumArtistInputs {
  // The canonical albums to visit. Only those with a "music.has_track" edge
  // to a track linked to a live file (scan status neither "missing" nor
  // "error") and without a "music.album" canonical-map row pointing
  // elsewhere are visited, in ascending id.
  std::vector<std::string> albums{};
  // Albums whose canonical-map row points to another entity: their scan
  // album-artist claims are cleared.
  std::vector<std::string> mapped{};
  // Album ids the reconciliation holds for compilations (sorted).
  std::vector<std::string> compilations{};
  // Known artists for splitting a single main artist's credit; empty means
  // no dataset is ready, and then no credit is split.
  musicmeta::ArtistCheck knownArtist{};
};

// Settles each visited album's main artists, compilation flag, display
// credit ("artist") and scan-owned "music.by"/"album_artist" edges. An
// album in the compilation set becomes a compilation marked with
// compilationSource "reconciliation"; one that the reconciliation marked
// earlier and that left the set loses the marks it was given. An album
// whose main artist is Various Artists is one too; a stored compilation
// flag alone is kept as stored and leaves the credited artist in place.
// Attributes are written only when their stored form changes. Adds the albums
// visited to report.AlbumArtistsRebuilt. Answers the ids of the albums and
// artists written (albums first, each list ascending).
base::Result<std::vector<std::string>> rebuildMusicAlbumArtistsTx(
    const base::Context& ctx, base::sqlite::Tx& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicAlbumArtistInputs& inputs, MusicReconcileReport& report,
    const MusicReconcileProgress& progress);

// Whether rebuildMusicAlbumArtistsTx would write anything: a mapped album's
// clear, an album's attrs or album-artist edges, an artist entity created,
// an artist's attrs, its MusicBrainz identifier or its dataset claim.
// Reads only (no lookup-key fill, no insert): an artist lacking its lookup
// key, which the rebuild would fill, answers true. It shares the rebuild's
// decisions, so it never answers false where the rebuild would write; it
// may answer true where the rebuild in the end changes nothing. When it
// answers false, visited (when given) counts the albums the rebuild would
// visit in its AlbumArtistsRebuilt.
//
// planned, when given, takes the artist stamps (of a main artist with an
// MBID found or reused: its attrs, MusicBrainz identifier and dataset
// claim), by the credit's identity key: the check reads the stamps already
// there as written, records every stamp the rebuild would write, and does
// not count them as writes; the caller writes them, each with
// ensureMusicMainArtistCreditTx of its credit.
struct MusicArtistStamps {
  struct Stamp {
    std::string id;
    std::string attrs;  // the stored form after the stamp
    musicmeta::MusicMainArtist credit;
  };
  std::map<std::string, Stamp, std::less<>> byKey;
};
base::Result<bool> musicAlbumArtistsDifferTx(const base::Context& ctx, base::sqlite::Executor& db,
                                             const std::vector<MusicReconcileTrack>& rows,
                                             const MusicAlbumArtistInputs& inputs,
                                             MusicReconcileReport* visited = nullptr,
                                             MusicArtistStamps* planned = nullptr);

// The artist entity of one main-artist credit (credit holds one artist;
// only its first is read). Without an MBID: the person lookup of
// ensureMusicPersonTx for its display name. With one: an artist reused by
// reusableMusicArtistIdentityTx, else the credit identity artist; that
// artist's attrs name, musicCreditKey and mainArtists are set (written only
// when their stored form changes), and its MusicBrainz identifier and
// local-dataset identity claim added when missing. Empty when no artist
// results (no display name). An artist that already carries this credit's
// key keeps its stored name and list unless this credit's name is
// byte-wise smaller, so it ends with the smallest name its albums credit,
// whatever order they come in, and a second pass writes nothing.
base::Result<std::string> ensureMusicMainArtistCreditTx(
    const base::Context& ctx, base::sqlite::Tx& tx,
    const std::vector<musicmeta::MusicMainArtist>& credit);

// An existing artist to stand for (name, mbid): the smallest-id artist with
// a "musicbrainz" or "musicbrainz.artist" identifier equal to the MBID
// (trimmed, ignoring case); else the only artist whose display name (attrs
// name, else canonical name) has the name's identity key and that has no
// such identifier with another value. Candidates by name are found through
// the lookup-key index (every "&"/"and" spelling of the key and the
// disambiguated "Name (...)" forms), never by reading every artist. The
// MBID is sought as stored in all-lower or all-upper case only (values are
// stored trimmed, MBIDs in lower case in practice). Empty when the MBID is
// blank or nothing (or more than one) matches.
base::Result<std::string> reusableMusicArtistIdentityTx(const base::Context& ctx,
                                                        base::sqlite::Tx& tx, std::string_view name,
                                                        std::string_view mbid);

// The credit identity artist of key (id: the first 16 bytes of the SHA-256
// digest of "music.artist.credit", a zero byte and the key, in lower-case
// hex), found or created with the name (a name another artist holds as its
// canonical name gets " [credit:<first 12 digits of the id>]"). Empty, no
// error, when the trimmed key or name is empty.
base::Result<std::string> ensureMusicArtistCreditIdentityTx(
    const base::Context& ctx, base::sqlite::Tx& tx, std::string_view key, std::string_view name,
    const std::vector<musicmeta::MusicMainArtist>& credit);

// The id of the credit identity artist of the trimmed key.
std::string musicArtistCreditIdentityId(std::string_view key);

// The "mainArtists" value of a list: an array of objects with the members
// mbid, name, creditedName and joinPhrase, the name always and the others
// only when not empty. decodeMusicMainArtists reads it back.
base::JsonValue encodeMusicMainArtists(const std::vector<musicmeta::MusicMainArtist>& artists);

// A "mainArtists" value as a list: nullopt unless it is an array of
// objects whose members mbid, name, creditedName and joinPhrase are text
// when present. Values are kept as stored (the reconciliation loader
// normalises the MBIDs it reads).
std::optional<std::vector<musicmeta::MusicMainArtist>> decodeMusicMainArtists(
    const base::JsonValue& value);

// The "mainArtists" list of album attrs; empty when absent, null or not a
// list of credit objects.
std::vector<musicmeta::MusicMainArtist> musicMainArtistsFromAttrs(const base::JsonObject& attrs);

// The artist key of this artist alone ("mbid:..." with an MBID, else
// "name:" and the identity key of its display name).
std::string musicMainArtistIdentityKey(const musicmeta::MusicMainArtist& artist);

// The credited name trimmed when not empty, else the name trimmed.
std::string firstNonEmptyMusicArtistName(const musicmeta::MusicMainArtist& artist);

}  // namespace orvane::graph

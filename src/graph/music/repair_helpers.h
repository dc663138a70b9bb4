// Small operations the music repairs share: the report record the artist
// and title repairs count into, the working record of an artist candidate,
// the name forms every repair writes for albums and tracks, and lookups and
// writes of music entities inside the caller's transaction.
//
// The ...Tx functions run on the caller's open write transaction (taken
// under the store's writer lock); none locks, begins, commits or rolls
// back. Database errors are returned unchanged, and the caller then rolls
// its transaction back. The name forms are pure and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// What the artist repair and the title repairs did, one counter each, all
// starting at 0. It has no JSON form: callers publish the fields under
// their own keys.
struct MusicArtistRepairReport {
  // Artists whose credit resolved to one other artist and were merged into it.
  int64_t pollutedArtists = 0;
  // Artists whose credit resolved to two or more artists and were decomposed.
  int64_t collaborationArtists = 0;
  // Artists merged into the survivor of their duplicate group.
  int64_t duplicateArtists = 0;
  // Artist entities removed by the three fixes above.
  int64_t deletedArtists = 0;
  // Artist entities inserted by ensureMusicPersonTx.
  int64_t createdArtists = 0;
  // Never incremented: folding a composer creates artist entities, which
  // count in createdArtists.
  int64_t createdComposers = 0;
  // Relationships newly created by link duplication and collaborator edges.
  int64_t relationshipsAdded = 0;
  // "music.collaborated_with" relationships newly created.
  int64_t collaboratorEdges = 0;
  // Tracks whose title was cleaned.
  int64_t pollutedTrackTitles = 0;
  // Albums whose title was cleaned.
  int64_t pollutedAlbumTitles = 0;
  // Untitled one-track albums given their track's title.
  int64_t looseSingleAlbums = 0;
  // Tracks merged because they share a file and role.
  int64_t duplicateTracks = 0;
  // Albums merged as a consequence of the last two fixes.
  int64_t duplicateAlbums = 0;
  // Composer entities folded into artists, single or collaborative.
  int64_t collaborationComposers = 0;
};

// One artist candidate as a repair reads it: one per entity row.
struct RepairArtist {
  std::string id;
  // attrs.name trimmed when it is a non-blank text, else canonical_name.
  std::string name;
  // Relationship rows with the entity at either end (a self edge once).
  int64_t edges = 0;
  // A "musicbrainz" or "musicbrainz.artist" identifier that is not blank.
  bool hasMBID = false;
  // created_at as stored.
  std::string created;
  // sort_name, empty when NULL.
  std::string sortName;
};

// --- name forms ---

// The padded track number: the number in decimal (a negative one as 0),
// zero-padded to three digits (longer numbers stay whole), then one blank:
// "007 ", "042 ", "1234 ".
std::string repairTrackPad(int64_t trackNumber);
// An album's canonical name: artist, " — " (em dash between blanks), title;
// just the title when the artist is blank.
std::string repairAlbumCanonicalName(std::string_view artist, std::string_view title);
// A track's canonical name: the album id, "/", the padded track number and
// the title ("<album id>/007 Song").
std::string repairTrackCanonicalName(std::string_view albumId, int64_t trackNumber,
                                     std::string_view title);
// A track's position on its album, the role of its "music.has_track"
// edge: the disc number (0 when not positive) and a blank, then the padded
// track number with its blank ("1 007 ", "0 012 ", "2 1234 ").
std::string musicRepairTrackPositionRole(int64_t discNumber, int64_t trackNumber);
// The position role followed by the title trimmed of white space
// ("1 007 Song").
std::string musicRepairTrackSortName(int64_t discNumber, int64_t trackNumber,
                                     std::string_view title);
// A track's sort name: the disc number (0 when not positive) and a blank,
// the padded track number and the title ("1 007 Song").
std::string repairTrackSortName(int64_t discNumber, int64_t trackNumber, std::string_view title);
// The title part of an album canonical name: the text after the first
// " — ", trimmed; the whole name trimmed when there is no such separator.
std::string titleFromAlbumCanonical(std::string_view canonicalName);

// --- transaction helpers ---

// Whether a row of entities has the id; a missing row is false, no error.
base::Result<bool> entityExistsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                  std::string_view id);

// An entity row as a repair journals it: type, canonical name and the
// attrs text as stored (nullopt for NULL).
struct RepairEntityRow {
  std::string type;
  std::string name;
  std::optional<std::string> attrs;
};

// The row of the entity with the id; nullopt when there is none.
base::Result<std::optional<RepairEntityRow>> readRepairEntityRowTx(const base::Context& ctx,
                                                                   base::sqlite::Executor& tx,
                                                                   std::string_view id);

// Every entity of the type as a RepairArtist, ordered by canonical_name
// (then id).
base::Result<std::vector<RepairArtist>> loadRepairEntitiesByTypeTx(const base::Context& ctx,
                                                                   base::sqlite::Executor& tx,
                                                                   std::string_view type);

// The person entity ensureMusicPersonTx resolved, and whether it inserted it.
struct MusicPerson {
  std::string id;
  bool created = false;
};

// Finds or creates the artist (or composer) of the type named name. The
// name is put in canonical artist form (musicmeta::CanonicalArtistName); one
// that canonicalises to nothing becomes "Unknown Artist". An entity of the
// type with exactly that canonical name wins; else (after the lookup keys
// of entities stored without one are filled) the one of smallest id whose
// lookup key equals the name's (found through entities.lookup_key, never by
// reading the type's entities); else an entity is inserted with that name
// as canonical and sort name, mode "music", attrs "{}", times now, and
// answered as created.
base::Result<MusicPerson> ensureMusicPersonTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                              std::string_view type, std::string_view name);

// The lookup of ensureMusicPersonTx without the insert, and without
// filling missing lookup keys (an entity stored without its key is found
// only by its exact name): reads only; nullopt when none.
base::Result<std::optional<std::string>> findMusicPersonTx(const base::Context& ctx,
                                                           base::sqlite::Executor& tx,
                                                           std::string_view type,
                                                           std::string_view name);

// The entity of the type whose canonical_name equals canonicalName exactly
// (the smallest id when several albums share it); nullopt when there is
// none.
base::Result<std::optional<std::string>> findEntityByTypeAndCanonicalTx(
    const base::Context& ctx, base::sqlite::Executor& tx, std::string_view type,
    std::string_view canonicalName);

// Re-points the album's tracks in one statement: every "music.track" whose
// attrs.albumId is albumId gets attrs.album = title and, when newAlbumId is
// not empty, attrs.albumId = newAlbumId; updated_at becomes now on each.
base::Error replaceAlbumTrackAttrsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                     std::string_view albumId, std::string_view newAlbumId,
                                     std::string_view title);

}  // namespace orvane::graph

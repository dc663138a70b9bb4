// The title repairs of the music catalogue: track titles and album titles
// polluted by file and folder names are cleaned, track entities that share
// one file and role are merged, untitled one-track albums take their
// track's title, and album canonical names lose trailing provenance markers
// and folder-year prefixes.
//
// Each repair plans on one read snapshot (planMusicRepair, under its own
// skip-marker name) and writes in bounded tasks of the metadata write
// batcher (graph/music/repair_run.h); every task reads again the rows it
// changes and skips what another writer changed since the plan. Albums are
// only ever renamed, never merged by name: album canonical names are not
// unique.
//
// Thread safety: the repairs are safe from any thread; the caller must not
// hold the store's writer lock. The ...Tx readers run on the caller's
// executor (a snapshot or an open transaction) and take no lock. The pure
// helpers never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// --- the repairs ---

// Cleans every "music.track" whose text attrs.title musicmeta::CleanTrackTitle
// changes to a non-empty title: attrs.title becomes the clean title, the sort
// name is rebuilt from disc, track number and title, and the canonical name
// becomes "<albumId>/<padded number><title>" (with a blank attrs.albumId:
// the old name's text up to its last "/" takes the album id's place; without
// a "/" the name stays). The name also stays when another track holds it, or
// when the rename fails; the title and sort name are then written alone.
// Counts report.pollutedTrackTitles. Errors: database and batcher errors,
// the context's; tasks committed before an error stay.
base::Error repairPollutedTrackTitles(const base::Context& ctx, const MusicRepairEnv& env,
                                      MusicArtistRepairReport& report);

// Cleans every "music.album" whose title (attrs.title trimmed, else the
// title part of its canonical name) musicmeta::CleanAlbumTitle changes to a
// non-empty title: attrs.title, the sort name and the tracks' attrs.album
// become the clean title and the canonical name is rebuilt from the artist
// and the clean title (repairedAlbumCanonicalName). The album is renamed
// even when another album already has that name. Counts
// report.pollutedAlbumTitles. Errors as repairPollutedTrackTitles.
base::Error repairPollutedAlbumTitles(const base::Context& ctx, const MusicRepairEnv& env,
                                      MusicArtistRepairReport& report);

// Merges the "music.track" entities linked to one file in one role (a NULL
// role as ""): the best ranked (duplicateTrackRank ascending, then more
// relationships, then the earlier created_at, then the earlier load order)
// survives and each other is merged into it (mergeEntityTx), with a journal
// row (repair "title_repair", action "merge") per loser. The losers' albums
// are left as they are. Counts report.duplicateTracks. Errors as
// repairPollutedTrackTitles.
base::Error repairDuplicateTracksByFile(const base::Context& ctx, const MusicRepairEnv& env,
                                        MusicArtistRepairReport& report);

// Gives every untitled "music.album" (repairAlbumTitleIsMissing of attrs.title
// trimmed, else of the title part of its canonical name) that has exactly one
// track (repairTracksForAlbumTx) its track's clean title S, when S is not itself a
// missing title: attrs.title S, attrs.single true, sort name S, the tracks'
// attrs.album S and the canonical name rebuilt from the artist and S. The
// album is renamed even when another album already has that name. Counts
// report.looseSingleAlbums. Errors as repairPollutedTrackTitles.
base::Error repairLooseSingleAlbums(const base::Context& ctx, const MusicRepairEnv& env,
                                    MusicArtistRepairReport& report);

// Strips trailing provenance markers and folder-year prefixes from album
// canonical names (normalizedAlbumCanonicalName) over every album whose name
// looks suspect ("[source:" anywhere, or a four-digit year from 1000 to 2999
// and " - " at the start or after " — "), read in pages of 500 by id; each
// page with a change is one task. Only canonical_name and its lookup key are
// written (updated_at stays). Answers the album rows whose canonical name
// changed. Errors as repairPollutedTrackTitles; the count of the tasks
// committed before an error is lost with it.
base::Result<int64_t> NormalizeMusicAlbumCanonicalNames(const base::Context& ctx,
                                                        const MusicRepairEnv& env);

// --- pure helpers ---

// The text after the last "/" of a track canonical name, trimmed; the whole
// name trimmed when it has no "/".
std::string titleFromTrackCanonical(std::string_view canonicalName);

// An album's canonical name after a title repair: the artist (attrs.artist
// trimmed when it is a non-blank text, else the trimmed text before the
// first " — " of the old name when it has one) joined to title by " — "; the
// title alone when there is no artist.
std::string repairedAlbumCanonicalName(std::string_view oldCanonicalName,
                                       const base::JsonObject& attrs, std::string_view title);

// Whether an album title counts as missing: blank, "Unknown Album" in any
// letter case and spacing (its lookup key), or cleaned to nothing by
// musicmeta::CleanAlbumTitle.
bool repairAlbumTitleIsMissing(std::string_view title);

// The rank of a duplicate track, lower being better: 20 when its album title
// (attrs.album trimmed) is missing, plus 5 when its title (attrs.title
// trimmed) cleans to nothing, minus 2 when its canonical name starts with
// "file:".
int64_t duplicateTrackRank(const base::JsonObject& attrs, std::string_view canonicalName);

// A whole-number attribute: a text trimmed and parsed as a base-10 integer
// (an optional sign, then digits only); an integer as it is; a fraction
// truncated toward zero (saturating at the 64-bit bounds). A missing key,
// any other value or a failed parse gives 0.
int64_t intMapAttr(const base::JsonObject& attrs, std::string_view key);

// An album canonical name without its trailing provenance marker (blanks,
// "[source:", four or more hexadecimal digits, "]", blanks, at the end) and
// without a folder-year prefix (a year from 1800 to 2099, optional blanks,
// one of "-", "–", "—", "." or "_", and at least one blank) at the very start
// or right after "— ". The name unchanged when neither is present.
std::string normalizedAlbumCanonicalName(std::string_view canonicalName);

// --- readers (a snapshot or an open transaction) ---

// One track of an album as repairTracksForAlbumTx reads it.
struct MusicAlbumTrackRow {
  std::string id;
  std::string canonicalName;
  std::string sortName;              // "" when NULL
  std::optional<std::string> attrs;  // as stored
};

// The distinct "music.track" entities the album reaches by a
// "music.has_track" relationship (album as from_entity_id) or whose
// attrs.albumId is albumId, ordered by sort_name (then id). Database errors
// unchanged.
base::Result<std::vector<MusicAlbumTrackRow>> repairTracksForAlbumTx(const base::Context& ctx,
                                                                     base::sqlite::Executor& db,
                                                                     std::string_view albumId);

// A duplicate-track candidate: one track linked to a file in a role.
struct RepairTrackDup {
  std::string id;
  std::string canonicalName;
  std::string sortName;                  // "" when NULL
  std::optional<std::string> attrsJSON;  // as stored
  std::string created;                   // created_at as stored
  int64_t edges = 0;                     // relationships at either end (a self edge once)
  base::JsonObject attrs;                // decoded; {} when not a JSON object
};

// The distinct "music.track" entities linked to the file in the role (a
// NULL role equals ""), ordered by created_at (then id). Database errors
// unchanged.
base::Result<std::vector<RepairTrackDup>> duplicateTracksForFileRoleTx(const base::Context& ctx,
                                                                       base::sqlite::Executor& db,
                                                                       std::string_view fileId,
                                                                       std::string_view role);

}  // namespace orvane::graph

// Download-folder artist credit repair: an import that took the artist from
// a file's folder path instead of its tags credited tracks and albums to an
// artist named after the download folder ("soulseek"). The repair re-points
// each such credit to the artists the entity's embedded tags name (or to
// "Unknown Artist" when they name nobody usable), updates the entity's
// artist attributes, journals each move and keeps a receipt of the run in
// the catalogue's meta table. The folder artist itself stays; the orphan
// artist prune removes it once nothing refers to it.
//
// The repair plans on one read snapshot and writes in bounded tasks of the
// metadata write batcher (graph/music/repair_run.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The meta key of the receipt of the last run that moved a credit.
inline constexpr std::string_view kMusicFolderArtistCreditReceiptKey =
    "music_folder_artist_credit_repair_receipt";

// One re-pointed credit.
struct MusicArtistCreditMove {
  std::string relationshipId{};            // the deleted folder relationship
  std::string entityId{};                  // the track or album
  std::string entityType{};                // "music.track" or "music.album"
  std::string entityName{};                // its canonical name before the repair
  std::string fromArtistId{};              // the folder artist
  std::string fromArtist{};                // its canonical name
  std::vector<std::string> toArtistIds{};  // the artists now credited, in credit order
  std::vector<std::string> toArtists{};    // their names, in the same order
  bool operator==(const MusicArtistCreditMove&) const = default;
};

// {"relationshipId","entityId","entityType","entityName","fromArtistId",
// "fromArtist","toArtistIds","toArtists"}; the lists are [] when empty.
void WriteJSON(base::JsonWriter& w, const MusicArtistCreditMove& move);

// What one run did.
struct FolderArtistCreditRepair {
  base::Time completedAt{};  // when the run's final task wrote; zero when nothing moved
  // Folder credits re-pointed and deleted.
  int64_t movedRelationships = 0;
  // Of those, credits re-pointed to "Unknown Artist" because the tags named
  // nobody usable.
  int64_t fallbackRelationships = 0;
  // Always 0: every credit is re-pointed, to tagged artists or the fallback.
  int64_t unresolvedRelationships = 0;
  // One per re-pointed credit, in processing order.
  std::vector<MusicArtistCreditMove> changes{};
};

// {"completedAt" (RFC 3339 UTC, trailing zeros of the fraction dropped),
// "movedRelationships","fallbackRelationships","unresolvedRelationships",
// "changes"}; changes is [] when empty.
void WriteJSON(base::JsonWriter& w, const FolderArtistCreditRepair& receipt);

// The distinct artist names in the tag values, in order of first
// appearance: each value split into names (musicmeta::SplitArtistCredit,
// which gives "Unknown Artist" for a value without a usable name), each
// name in canonical artist form, dropped when its lookup key is empty,
// "music", "download", "downloads" or "soulseek", or was already taken.
std::vector<std::string> normalizeTaggedArtistCredits(const std::vector<std::string>& values);

// The artist names an entity's embedded tags credit, read on db: the
// normalised "artist" and "album_artist" tags (values blank after trimming
// left out) of the track's own files, or, for an album, of the files of
// every track whose albumId attribute is the album (any scan status), each
// key's values in order of tag row id. The primary key ("artist" for a
// track, "album_artist" for an album) gives the credits; when its values
// yield no name, the other key's do. An album without any album-artist
// value whose credits hold two or more names is credited to "Various
// Artists". Any other type gives no names. Database errors unchanged.
base::Result<std::vector<std::string>> taggedArtistCreditsForEntity(const base::Context& ctx,
                                                                    base::sqlite::Executor& db,
                                                                    std::string_view entityId,
                                                                    std::string_view entityType);

// The repair. Plans on one read snapshot (skip marker "folder-credits"):
// every "music.by" relationship from a "music.track" or "music.album" to a
// "music.artist" whose canonical name, trimmed of spaces and lower-cased,
// is "soulseek", albums before tracks, then by the entity's canonical name
// and the relationship id; and each entity's tagged credits, read for all
// of them at once. Then, in tasks of at most 20 credits, each re-reading
// its relationship (one gone or re-pointed since the plan is skipped):
// finds or creates each credited artist (ensureMusicPersonTx), copies the
// folder relationship's claims to a relationship to it and moves its
// attributes to the first one, sets the entity's artist attribute to the
// names joined with ", " (a track's artistId to the first artist; an
// album's name part before its first " — " to the names), journals the
// move (repair "folder_credit_repair", action "repoint", the entity's name
// and attributes before) and deletes the folder relationship. Attributes
// that are not a JSON object are read as {} and logged. The receipt is
// stored under kMusicFolderArtistCreditReceiptKey by the final task of a
// run that moved a credit; otherwise the stored one stays.
//
// Returns an empty receipt at once, without a writer-lock take, when the
// skip marker holds or without a writer pool; a catalogue without folder
// credits stores the skip marker in one task. Errors: the context's (an
// ended context before anything is read), the database's and the
// batcher's, unchanged; tasks committed before a failure stay, with their
// journal rows, but the receipt is not stored. Thread safety: as
// graph/music/repair_run.h.
base::Result<FolderArtistCreditRepair> RepairSoulseekMusicArtistCredits(const base::Context& ctx,
                                                                        const MusicRepairEnv& env);

}  // namespace orvane::graph

// The artist steps of the music repairs: artists whose name is a polluted
// credit or a collaboration credit are folded into, or split into, the real
// artists they name; duplicate artists are merged by MusicBrainz artist
// identifier and by identity key; composer entities are folded into artist
// entities; and the start-up split of composite credits that a known-artist
// check confirms, once per marker version.
//
// Each step plans on one read snapshot of the store (every check of the
// dataset is made there) and writes in bounded tasks of the metadata write
// batcher (graph/music/repair_run.h); each task reads again the rows it
// changes and passes over a candidate that is gone or whose name changed
// since the plan. Every merge or delete of an entity appends a row to the
// music repair journal in the same task. A step whose plan finds nothing
// stores its skip marker; while the catalogue's revisions and the dataset
// version hold, its next call returns at once without taking the writer
// lock. An artist with a MusicBrainz artist identifier is never split or
// renamed, though it may survive or lose in the duplicate merge.
//
// Albums and tracks that name a replaced artist (attrs.artistId or exact
// attrs.artist) are found in one pass over them on the plan's snapshot;
// ones written between the plan and the task are not re-pointed by this
// run (the next run plans them).
//
// Errors: database errors are returned unchanged, as is the context's error
// when it ends between tasks; tasks committed before the error stay, and the
// report holds what they did. Thread safety: the steps are safe from any
// thread and the caller must not hold the store's writer lock; the ...Tx
// helpers run in the caller's open write transaction under the writer lock
// and take no lock themselves.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_helpers.h"
#include "graph/music/repair_run.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

class Store;

// The meta key and value the verified split stores once it completed.
inline constexpr std::string_view kVerifiedCompositeArtistSplitKey =
    "verified_composite_artist_split_version";
inline constexpr std::string_view kVerifiedCompositeArtistSplitVersion =
    "verified-composite-split-1";

// Polluted and collaborative artists. Every "music.artist" without a
// MusicBrainz identifier has its name split: with known, by
// musicmeta::SplitArtistCreditVerified; without (an empty check), by
// musicmeta::SplitArtistCreditKeepingAnd, so that "&" and "and" never split.
// One name whose lookup key is the artist's own (or differs only by a
// trailing disambiguator such as " (UK)") leaves the artist alone; another
// single name folds the artist into that artist (found or created), its
// albums and tracks re-pointed (pollutedArtists, deletedArtists). Two or more
// names decompose it: the members are found or created, every relationship
// and file link of the artist is copied to each, its albums and tracks point
// to the first member with the names joined by ", ", the members are joined
// by "music.collaborated_with" both ways, its identifiers, artwork and side
// rows move to the first member and the artist is deleted
// (collaborationArtists, deletedArtists). An artist one of whose names
// resolves to itself is left alone. Journal: repair "artist_repair", action
// "merge" or "decompose". Skip marker "artist-split".
base::Error repairPollutedAndCollaborativeArtists(const base::Context& ctx,
                                                  const MusicRepairEnv& env,
                                                  const musicmeta::ArtistCheck& known,
                                                  MusicArtistRepairReport& report);

// Duplicate artists. First the artists sharing a MusicBrainz artist
// identifier (provider "musicbrainz" or "musicbrainz.artist", compared
// trimmed and in lower case), then, planned again after those merges, the
// artists sharing an identity key (musicmeta::IdentityKey of the name; an
// empty key never groups). In each group the most canonical member survives
// (canonicalArtistRank, then more relationships, then the older created_at)
// and every other member is merged into it, its albums and tracks re-pointed
// (duplicateArtists, deletedArtists). Members gone or renamed since the plan
// are left out; a group of fewer than two does nothing. Journal: repair
// "artist_repair", action "merge". Skip marker "artist-duplicates".
base::Error repairDuplicateMusicArtists(const base::Context& ctx, const MusicRepairEnv& env,
                                        MusicArtistRepairReport& report);

// Composers folded into artists: every "music.composer" has its name split
// as the artist step splits (env.dataset.knownArtist as the check). One name
// merges the composer into the "music.artist" of that name (found or
// created); two or more decompose it into those artists as the artist step
// does. Each counts collaborationComposers; inserted artists count
// createdArtists. Journal: repair "artist_repair", action "merge" or
// "decompose". Skip marker "composers".
base::Error repairCollaborativeComposers(const base::Context& ctx, const MusicRepairEnv& env,
                                         MusicArtistRepairReport& report);

// The start-up split of composite artists that env.dataset.knownArtist
// confirms: the polluted and collaborative artist step with that check,
// journalled as repair "composite_split". An empty check answers zeros at
// once, without a writer-lock take. So does a call once the meta key
// kVerifiedCompositeArtistSplitKey holds kVerifiedCompositeArtistSplitVersion,
// which the final task of a completed run writes (also when the run found
// nothing). A failed run leaves the key unwritten, so the next start-up
// tries again. Errors as the steps'.
base::Result<MusicArtistRepairReport> SplitVerifiedCompositeArtists(const base::Context& ctx,
                                                                    const MusicRepairEnv& env);

// Whether a "music.artist" exists whose canonical name, trimmed and in lower
// case, equals name trimmed and in lower case (both in SQL). Reads through
// the read-only pool when the store has one, else the writer pool, and takes
// no lock. A blank name or any query error gives false.
bool MusicArtistExistsByName(const base::Context& ctx, Store& store, std::string_view name);

// --- helpers in the caller's write transaction ---

// Re-points the albums and tracks among entityIds (planned as those naming
// the old artist) from the old artist to the new one: attrs.artistId equal
// to oldId becomes newId, attrs.artist equal to oldName exactly becomes
// newName. The condition is checked again on each entity's stored attrs;
// entities of other types, gone, or whose attrs are not a JSON object are
// passed over. A changed entity is written in the catalogue's stored attrs
// form with updated_at now, and its id appended to changed.
base::Error replaceArtistAttrsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                 std::string_view oldId, std::string_view oldName,
                                 std::string_view newId, std::string_view newName,
                                 std::span<const std::string> entityIds,
                                 std::vector<std::string>& changed);

// Copies every relationship with sourceId at either end to each member
// (sourceId replaced by the member at that end; a copy that would join an
// entity to itself is passed over), claims and all, counting
// relationshipsAdded for each new relationship row; then links each member
// to every (file, role) the source is linked to (existing links stay).
base::Error duplicateEntityGraphLinksTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                        std::string_view sourceId,
                                        const std::vector<std::string>& memberIds,
                                        MusicArtistRepairReport& report);

// Joins every pair of the members (empty and repeated ids dropped) by
// "music.collaborated_with" in both directions (empty role, source
// "artist_repair", no confidence); each new relationship row counts
// collaboratorEdges and relationshipsAdded.
base::Error addCollaboratorEdgesTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                   const std::vector<std::string>& memberIds,
                                   MusicArtistRepairReport& report);

// How canonical an artist name looks, lower being more canonical: 3 when
// textnorm::Clean changes it; 10 more when the plain split does not give one
// name or the canonical form has another lookup key; 5 more when a trailing
// disambiguator changes the lookup key; 1 more without a MusicBrainz
// identifier.
int canonicalArtistRank(std::string_view name, bool hasMBID);

}  // namespace orvane::graph

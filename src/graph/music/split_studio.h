// Reconciling split studio albums: one studio album that ended up as several
// album entities with the same album artists and, once cleaned, the same
// title (one entity per folder, tag variant, or title variant such as a
// leading year or a trailing source marker), each holding part of the
// tracks, is merged back into one survivor album. Ambiguous groups are
// refused with a reason and left alone.
//
// A run plans on one read snapshot (one grouped query over every album with
// its album-artist key and its tracks) and merges in bounded write tasks of
// the import's metadata write batcher, one or a few groups to a task. Each
// task reads its groups' albums and tracks again and repeats every check
// before it merges: a group that no longer holds together is dropped.
//
// Tables written, besides those of the entity merge (graph/reports/merge.h):
// entities (canonical_name, lookup_key, sort_name, attrs and updated_at of
// the survivor and of re-pointed tracks), music_file_album_sources
// (album_entity_id), entity_canonical_map (canonical_entity_id),
// import_user_state (entity_id), import_matches and import_part_matches
// (orvane_entity_id), hydrate_index, the library search tables, and the
// music repair journal (one "merge" row per merged album or track).
//
// The ...Tx functions run on the caller's open write transaction (a task's)
// and neither lock, begin, commit nor roll back; the load and group
// functions only read through the executor they are given. Database errors
// are returned unchanged. ReconcileSplitStudioAlbums is safe from any
// thread; its caller must not hold the store's writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/music/repair_run.h"

namespace orvane::graph {

// The skip marker's repair name, and the repair name of journal rows.
inline constexpr std::string_view kSplitStudioRepairName = "split-studio-albums";
inline constexpr std::string_view kSplitStudioJournalRepair = "split_studio";

// Why a group is refused. A dissolved group is neither merged nor refused.
inline constexpr std::string_view kSplitAlbumQualifierTitleMismatch = "qualifier_title_mismatch";
inline constexpr std::string_view kSplitAlbumTrackNoCollision = "trackno_collision";
inline constexpr std::string_view kSplitAlbumUnnumberedTracks = "unnumbered_tracks";
inline constexpr std::string_view kSplitAlbumGroupDissolved = "group_dissolved";

// What a run did.
struct SplitStudioAlbumReport {
  // Candidate groups examined.
  int64_t Groups = 0;
  // Groups in which at least one album was merged.
  int64_t MergedGroups = 0;
  // Duplicate album entities merged into survivors.
  int64_t AlbumsMerged = 0;
  // The sum of the merged albums' track counts.
  int64_t TrackEdgesRepointed = 0;
  // Duplicate track entities merged into kept tracks.
  int64_t TracksMerged = 0;
  // Groups refused with a reason, and the count per reason.
  int64_t SkippedGroups = 0;
  std::map<std::string, int64_t> SkipReasons{};
  // For every merged group, its album ids as examined, ascending.
  std::vector<std::vector<std::string>> MergedGroupIDs{};
};

// One album as the repair sees it.
struct SplitAlbumCandidate {
  std::string ID{};
  std::string CanonicalName{};
  std::string CreatedAt{};  // as stored
  // The ids the album's "music.by" edges of role "album_artist" point to,
  // ascending, joined with "|"; empty without such an edge.
  std::string ArtistKey{};
  // textnorm::Clean of attrs.title; when that is empty, of the title part of
  // the canonical name without a trailing source marker
  // ("[source:" and four or more hex digits "]").
  std::string RawTitle{};
  // RawTitle without a leading year ("1999 - ", the year from 1800 to 2099,
  // then a hyphen, en or em dash, full stop or underscore and a blank),
  // cleaned again.
  std::string StripTitle{};
  // textnorm::Norm of StripTitle.
  std::string NormKey{};
  // The album's "music.has_track" edges that end at a "music.track".
  int64_t TrackCount = 0;
  // Track number -> textnorm::Norm of the track's title, over the tracks
  // with a positive number (attrs.trackNo).
  std::map<int64_t, std::string> Tracks{};
  // A track without a positive number, or a number that came again with
  // another normalised title.
  bool HasUnnumbered = false;
};

// Whether the candidate's title is clean: no leading year was removed and
// its canonical name does not end with a source marker.
bool splitAlbumTitleClean(const SplitAlbumCandidate& candidate);

// Every "music.album" entity as a candidate, or only those whose ids are
// listed when ids is set, in ascending id; one query, with the album-artist
// key and the tracks gathered per album inside it.
base::Result<std::vector<SplitAlbumCandidate>> loadSplitAlbumCandidates(
    const base::Context& ctx, base::sqlite::Executor& db,
    const std::optional<std::vector<std::string>>& ids = std::nullopt);

// The candidate groups: candidates with a non-empty NormKey, a non-empty
// ArtistKey and at least one track, grouped by ArtistKey and NormKey; the
// groups of two or more albums, ordered by that key, each in ascending id.
std::vector<std::vector<SplitAlbumCandidate>> groupSplitAlbumCandidates(
    std::vector<SplitAlbumCandidate> candidates);

// loadSplitAlbumCandidates of every album, then groupSplitAlbumCandidates.
base::Result<std::vector<std::vector<SplitAlbumCandidate>>> splitStudioAlbumGroups(
    const base::Context& ctx, base::sqlite::Executor& db);

// The merge order of a group: survivor and losers as indexes into the
// candidates, or a reason (then both are empty).
struct SplitAlbumMergeOrder {
  std::optional<std::size_t> survivor{};
  std::vector<std::size_t> losers{};
  std::string reason{};
};

// Checks a group, in this order: fewer than two candidates, or one whose
// ArtistKey or NormKey differs from the first's, is "group_dissolved"; when
// a word of the first NormKey is a qualifier word ("live", "deluxe",
// "remaster", ...), every StripTitle must equal the first's under Unicode
// case folding, else "qualifier_title_mismatch"; a candidate without tracks
// is "group_dissolved", one with HasUnnumbered "unnumbered_tracks"; a track
// number that two candidates hold with different titles is
// "trackno_collision". Otherwise the survivor is the first after a stable
// sort by: clean title first, more tracks first, the earlier creation time
// (text order), the smaller id; the losers follow in that order. Pure.
SplitAlbumMergeOrder splitAlbumGroupMergeable(std::span<const SplitAlbumCandidate> candidates);

// What the merge of one group did.
struct SplitAlbumGroupMerge {
  int64_t albumsMerged = 0;
  int64_t trackEdges = 0;  // the losers' TrackCount summed
  int64_t tracksMerged = 0;
  // The refusal; empty when merged or dissolved.
  std::string reason{};
  // The album ids examined (those still present), ascending.
  std::vector<std::string> ids{};
};

// Merges one group in tx: reads its albums again (ids gone meanwhile drop
// out), checks them (splitAlbumGroupMergeable; a dissolved group ends with
// nothing written and no reason, a refused one with its reason), merges
// equivalent tracks, then for each loser in order re-points its tracks'
// attrs.albumId and attrs.album to the survivor and its StripTitle, moves
// its album sources, imported user state, import matches and canonical-map
// targets to the survivor, journals and merges it (mergeEntityTx) and drops
// its browse and search rows; finally repairs the survivor's title. Every
// entity it changed or removed is appended to marks.
base::Result<SplitAlbumGroupMerge> mergeSplitStudioAlbumGroupTx(const base::Context& ctx,
                                                                base::sqlite::Tx& tx,
                                                                std::span<const std::string> ids,
                                                                std::vector<std::string>& marks);

// One track of a group as the track merge reads it.
struct SplitAlbumTrackIdentity {
  std::string ID{};
  // The integer attribute disc, else discNo, else discNumber, else 1.
  int64_t Disc = 1;
  int64_t TrackNo = 0;      // attrs.trackNo, else 0
  std::string Title{};      // attrs.title, else the canonical name
  bool OnSurvivor = false;  // the survivor has a "music.has_track" edge to it
  int64_t FileCount = 0;    // its file_entities rows
};

// Merges the equivalent tracks of the albums: every distinct "music.track"
// any of them holds, with a positive number and a non-empty normalised
// title, grouped by disc, number and normalised title; in each group the
// track on the survivor, then the one with more file links, then the
// smaller id stays, and each other one still present is journaled, merged
// into it (mergeEntityTx) and loses its browse and search rows. Fewer than
// two albums do nothing. Every track read is appended to marks. Answers the
// tracks merged.
base::Result<int64_t> mergeEquivalentSplitAlbumTracksTx(const base::Context& ctx,
                                                        base::sqlite::Tx& tx,
                                                        std::span<const std::string> albumIds,
                                                        std::string_view survivorId,
                                                        std::vector<std::string>& marks);

// Gives the survivor the title: an empty title changes nothing. The new
// name is the cleaned canonical name without its source marker up to and
// including its first " — ", followed by the title (the title alone
// without that separator). When the name or the title differ from the
// survivor's, attrs.title becomes the title (stored form), sort_name the
// title and updated_at now, and canonical_name (with its lookup key) the
// new name unless another album already bears it exactly.
base::Error repairSplitAlbumSurvivorTitleTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                            std::string_view title,
                                            const SplitAlbumCandidate& survivor);

// Deletes the entity's browse-index row and, when the search tables exist,
// its search rows (the full-text and trigram rows of its metadata rows, then
// those).
base::Error dropSplitAlbumDerivedRowsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                        std::string_view entityId);

// Whether the database lists a table of that name.
base::Result<bool> splitAlbumTableExistsTx(const base::Context& ctx, base::sqlite::Executor& db,
                                           std::string_view table);

// The whole repair. Plans on a read snapshot (planMusicRepair with the
// skip marker "split-studio-albums"): when the marker holds, answers an
// empty report at once without a writer-lock take. The groups refused on
// the snapshot are counted and not submitted; the others are merged in
// tasks (runMusicRepairTask) of at most a few dozen albums and tracks, one
// group alone when larger, each task checking its groups again. With no
// group to merge the marker is stored. A store without a writer pool gives
// an empty report. Errors: the context's when it ended before a task, and
// the first database error, unchanged; groups committed before it stay.
base::Result<SplitStudioAlbumReport> ReconcileSplitStudioAlbums(const base::Context& ctx,
                                                                const MusicRepairEnv& env);

}  // namespace orvane::graph

// The music repairs as the benchmark and the test run them.
#include "music_repair_list.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "graph/music/album_track_edges.h"
#include "graph/music/artist_repair.h"
#include "graph/music/collaborations.h"
#include "graph/music/folder_credits.h"
#include "graph/music/genre_normalize.h"
#include "graph/music/identity_hygiene.h"
#include "graph/music/music_repairs.h"
#include "graph/music/orphan_prunes.h"
#include "graph/music/split_studio.h"
#include "graph/music/title_repair.h"
#include "graph/music/track_tag_identity.h"

namespace orvane::bench {

namespace {

// "name=value" pairs of counts, blank-separated.
std::string countsLine(std::initializer_list<std::pair<const char*, int64_t>> counts) {
  // Pairs are printed in the order the caller lists them: {"pruned", 3} and {"evidence", 5} give
  // "pruned=3 evidence=5". An empty list gives an empty string.
  std::string out;
  for (const auto& [name, value] : counts) {
    // The separator hangs on whether anything has been written yet, so the first pair gets no
    // blank before it and the last leaves none behind.
    out += fmt::format("{}{}={}", out.empty() ? "" : " ", name, value);
  }
  return out;
}

// Shared by the composite split and the artist repair, which return the same report type, so the
// lines of both can be compared name by name. Counts that stay zero are printed too.
std::string reportLine(const graph::MusicArtistRepairReport& r) {
  return countsLine({{"polluted", r.pollutedArtists},
                     {"collabs", r.collaborationArtists},
                     {"duplicates", r.duplicateArtists},
                     {"deleted", r.deletedArtists},
                     {"created", r.createdArtists},
                     {"rels", r.relationshipsAdded},
                     {"collab_edges", r.collaboratorEdges},
                     {"track_titles", r.pollutedTrackTitles},
                     {"album_titles", r.pollutedAlbumTitles},
                     {"loose_singles", r.looseSingleAlbums},
                     {"duplicate_tracks", r.duplicateTracks},
                     {"composer_collabs", r.collaborationComposers}});
}

// Becomes Found::total of the artist repair. It adds up different kinds of change, so the sum is
// no number of entities: a merge that counts 4 duplicates and 4 deletions adds 8. What matters to
// the benchmark's repeated pass is whether it is zero.
int64_t reportSum(const graph::MusicArtistRepairReport& r) {
  return r.pollutedArtists + r.collaborationArtists + r.duplicateArtists + r.deletedArtists +
         r.createdArtists + r.relationshipsAdded + r.collaboratorEdges + r.pollutedTrackTitles +
         r.pollutedAlbumTitles + r.looseSingleAlbums + r.duplicateTracks + r.duplicateAlbums +
         r.collaborationComposers;
}

}  // namespace

// Built anew on each call. Its callbacks capture nothing, so the dataset can be copied or moved
// and can outlive this call.
graph::MusicRepairDataset StandInMusicRepairDataset() {
  graph::MusicRepairDataset d;
  // Fixed, so that successive passes over one store are given the same dataset version.
  d.version = "bench-1";
  d.knownArtist = [](std::string_view name) {
    // Each word carries its blanks, so only a whole word inside the name counts: "A feat. B" is
    // unknown, while "Daft Punk" is known although it holds the letters "ft". The match is
    // case-sensitive.
    for (std::string_view word : {" feat. ", " feat ", " ft. ", " featuring "}) {
      if (name.find(word) != std::string_view::npos) return false;
    }
    // An empty name passes the loop without a match, so it has to be refused here.
    return !name.empty();
  };
  // The context and the last argument are ignored. The verdict hands back the very name it was
  // asked about, so it can't disagree with the name the caller holds.
  d.verifier = [](const base::Context&, std::string_view name, std::string_view) {
    return graph::MusicArtistIdentityVerdict{true, std::string(name), true};
  };
  return d;
}

// The benchmark runs the entries in this order on one copy of the catalogue, so each finds the
// store as the earlier ones left it; moving an entry changes what the later ones find. Labels must
// be unique, since the figures are gathered by label, and ORVANE_REPAIRS_BENCH_ONLY selects by the
// same text. The counts are read out of faults while the list is built and the calls capture
// nothing, so faults need not outlive this call.
std::vector<Repair> MusicRepairList(const MusicFaultCounts* faults) {
  namespace g = graph;
  using R = base::Result<Found>;
  std::vector<Repair> out;
  // The values follow the fields of Repair: label, run, faultKind, seeded. With null faults seeded
  // is -1, and the benchmark then prints the count without a goal; a seeded count of 0 or more is
  // judged as found >= seeded.
  out.push_back({"invalid MusicBrainz ids",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairInvalidMusicBrainzIdentities(c, e);
                   // Each entry hands a failure on unchanged. The benchmark puts the label before
                   // it and ends that part there, so the later repairs don't run.
                   if (!r) return r.error();
                   // 5 identifiers and 7 claims give a count of 12. The number of entities is only
                   // printed, as it tells where the changes fell and is no further change. With
                   // total left at -1, changed() gives the same 12.
                   return Found{
                       r->identifiers + r->claims,
                       countsLine({{"identifiers", r->identifiers},
                                   {"claims", r->claims},
                                   {"entities", static_cast<int64_t>(r->entityIds.size())}})};
                 },
                 "tracks with a cut recording identifier", faults ? faults->badMbids : -1});
  out.push_back({"artist identity mapping",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairMusicArtistIdentityMappings(c, e);
                   if (!r) return r.error();
                   // This repair returns a bare number, which serves as both the count and the
                   // line.
                   return Found{*r, countsLine({{"mapped", *r}})};
                 },
                 "", -1});
  out.push_back({"mismatched artist ids",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairMismatchedMusicArtistIdentities(c, e);
                   if (!r) return r.error();
                   return Found{
                       r->removedRows + r->scrubbedCredits,
                       countsLine({{"removed", r->removedRows}, {"scrubbed", r->scrubbedCredits}})};
                 },
                 "", -1});
  out.push_back({"track tag identities",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairMusicBrainzTrackTagIdentities(c, e);
                   if (!r) return r.error();
                   // Only files and tracks make up the count; the claims and recording identifiers
                   // are printed beside it.
                   return Found{r->files + r->tracks,
                                countsLine({{"files", r->files},
                                            {"tracks", r->tracks},
                                            {"recording_claims", r->recordingClaims},
                                            {"release_track_claims", r->releaseTrackClaims},
                                            {"recording_ids", r->recordingIdentifiers}})};
                 },
                 "", -1});
  out.push_back({"verified composite split",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::SplitVerifiedCompositeArtists(c, e);
                   // 8 collaborations and 2 polluted artists count as 10 against the seeded
                   // composites. Unlike the artist repair, this entry sets no total, so the other
                   // figures of the report show only in the line.
                   if (!r) return r.error();
                   // A composite whose credit names one artist folds into it.
                   return Found{r->collaborationArtists + r->pollutedArtists, reportLine(*r)};
                 },
                 "composite artists", faults ? faults->compositeArtists : -1});
  out.push_back({"folder credits",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairSoulseekMusicArtistCredits(c, e);
                   if (!r) return r.error();
                   // Unresolved credits are printed but kept out of the count: the benchmark wants
                   // 0 from a repeated pass, and a credit that stays unresolved would otherwise
                   // spoil that.
                   return Found{r->movedRelationships,
                                countsLine({{"moved", r->movedRelationships},
                                            {"fallback", r->fallbackRelationships},
                                            {"unresolved", r->unresolvedRelationships}})};
                 },
                 // The album and each of its tracks are credited.
                 "folder-credited albums (album and tracks each)",
                 faults ? faults->folderCredits : -1});
  out.push_back({"album canonical names",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::NormalizeMusicAlbumCanonicalNames(c, e);
                   if (!r) return r.error();
                   return Found{*r, countsLine({{"normalized", *r}})};
                 },
                 "", -1});
  // Seeded stays -1 even with faults given, so the text in faultKind is printed in brackets after
  // the count and no goal is judged.
  out.push_back({"artist repair",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairMusicArtists(c, e);
                   if (!r) return r.error();
                   // The one entry that sets total. With no track title repaired but 3 duplicate
                   // artists found and 3 deleted, count is 0 and changed() is 6, so a repeated
                   // pass that still alters artists can't read as nothing found.
                   return Found{r->pollutedTrackTitles, reportLine(*r), reportSum(*r)};
                 },
                 // The variant's polluted titles ("07 Title") are no fault of
                 // this repair's kind: a numbered title that is no path is a
                 // real title to it. Their count is printed beside it.
                 faults ? fmt::format("track titles; the variant's {} numbered titles are no "
                                      "path and stay",
                                      faults->pollutedTitles)
                        : std::string(),
                 -1});
  // The repairs of the idle pass and the start-up's later steps.
  out.push_back({"genres",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   // A stand-in taxonomy that knows every token as itself.
                   const g::MusicGenreResolver resolve = [](std::string_view token) {
                     // Never empty, so no token is turned down as unknown. The copy is needed
                     // because the token is only a view of text owned elsewhere.
                     return std::optional<std::string>(std::string(token));
                   };
                   auto r = g::NormalizeMusicGenres(c, e, resolve, {});
                   if (!r) return r.error();
                   return Found{r->normalized, countsLine({{"normalized", r->normalized},
                                                           {"created", r->created},
                                                           {"repointed", r->repointed},
                                                           {"removed", r->shellsRemoved},
                                                           {"subgenre_edges", r->subgenreEdges}})};
                 },
                 "junk genres", faults ? faults->junkGenres : -1});
  out.push_back({"stale album-track edges",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairStaleMusicAlbumTrackEdges(c, e);
                   if (!r) return r.error();
                   return Found{r->edges, countsLine({{"edges", r->edges}, {"albums", r->albums}})};
                 },
                 "", -1});
  out.push_back({"missing album-track edges",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::RepairMissingMusicAlbumTrackEdges(c, e);
                   if (!r) return r.error();
                   return Found{r->edges, countsLine({{"edges", r->edges}, {"albums", r->albums}})};
                 },
                 "", -1});
  out.push_back({"split studio albums",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::ReconcileSplitStudioAlbums(c, e);
                   if (!r) return r.error();
                   // Counts the groups merged, not those looked at: 9 merged and 1 skipped read as
                   // 9, which misses a goal of 10 seeded albums.
                   return Found{r->MergedGroups, countsLine({{"groups", r->Groups},
                                                             {"merged_groups", r->MergedGroups},
                                                             {"albums", r->AlbumsMerged},
                                                             {"tracks", r->TracksMerged},
                                                             {"skipped", r->SkippedGroups}})};
                 },
                 "split albums", faults ? faults->splitAlbums : -1});
  out.push_back({"prune album ghosts",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::pruneTracklessMusicAlbumGhosts(c, e, "");
                   if (!r) return r.error();
                   return Found{r->pruned,
                                countsLine({{"pruned", r->pruned}, {"evidence", r->evidenceRows}})};
                 },
                 "", -1});
  out.push_back({"prune orphan artists",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::pruneOrphanMusicArtists(c, e, "");
                   if (!r) return r.error();
                   return Found{r->pruned, countsLine({{"pruned", r->pruned}})};
                 },
                 "", -1});
  out.push_back({"prune orphan labels",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::pruneOrphanMusicLabels(c, e, "");
                   if (!r) return r.error();
                   return Found{r->pruned, countsLine({{"pruned", r->pruned}})};
                 },
                 "", -1});
  // Last, as in the start-up: derived from the credits the merges and
  // prunes leave.
  out.push_back({"collaborations",
                 [](const base::Context& c, const g::MusicRepairEnv& e) -> R {
                   auto r = g::MaterializeMusicArtistCollaborations(c, e);
                   if (!r) return r.error();
                   // The edge count can be above zero on a pass that changed nothing, so it counts
                   // only when changed is set. With 40 edges already in place the count is 0 while
                   // the line still says edges=40; without this test the repeated pass would seem
                   // to find 40 again.
                   return Found{r->changed ? r->edges : 0,
                                countsLine({{"changed", r->changed ? 1 : 0},
                                            {"pairs", r->pairs},
                                            {"edges", r->edges}})};
                 },
                 "", -1});
  return out;
}
}  // namespace orvane::bench

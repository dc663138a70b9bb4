// The music repairs as the server runs them.
#include "server/maintenance/music_repairs.h"

#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "graph/music/artist_repair.h"
#include "graph/music/music_repairs.h"
#include "server/maintenance/datasets.h"

namespace orvane::server::maintenance {

// Readiness is tested once, when the set is built: the lambdas don't ask again, so a dataset that
// becomes ready later needs a new call.
graph::MusicRepairDataset musicRepairDataset(graph::Store& store, MusicBrainzLookup* mb) {
  graph::MusicRepairDataset out;
  if (mb == nullptr || !mb->Ready()) return out;
  const dumpingest::Status status = mb->Status();
  // The build time sets apart two builds of one source version; with no build time the string ends
  // in a bare "@", as in "v1@".
  out.version = fmt::format("{}@{}", status.sourceVersion,
                            status.lastBuilt ? status.lastBuilt->FormatRFC3339Nano() : "");
  out.verifier = [mb](const base::Context& ctx, std::string_view name, std::string_view mbid) {
    const ArtistNameMatch m = mb->ArtistNameMatchesMBID(ctx, name, mbid);
    // The values go in by position, so their order must follow the verdict's.
    return graph::MusicArtistIdentityVerdict{m.matches, m.datasetName, m.known};
  };
  // Capturing the reference parameter binds to the caller's store, not to this function's frame,
  // so the lambda stays usable after the return.
  out.knownArtist = [mb, &store](std::string_view raw) {
    const std::string_view name = base::TrimSpace(raw);
    if (name.empty()) return false;
    // The callback receives no context, so its lookups run on a background one and don't follow
    // the caller's cancellation.
    const base::Context ctx = base::Context::Background();
    if (!mb->ArtistByName(ctx, name)) return false;
    // The count is in runes after trimming: " Óó " gives 2, though it takes four bytes in UTF-8,
    // and goes on to the catalogue; "Abc" gives 3 and returns here.
    if (base::RuneCount(name) > 2) return true;
    return graph::MusicArtistExistsByName(ctx, store, name);
  };
  return out;
}

ArtistRepairCounts artistRepairCountsOf(const graph::MusicArtistRepairReport& r) {
  // Designated initializers must keep the declaration order of the struct's fields.
  return ArtistRepairCounts{.PollutedArtists = r.pollutedArtists,
                            .CollaborationArtists = r.collaborationArtists,
                            .DuplicateArtists = r.duplicateArtists,
                            .DeletedArtists = r.deletedArtists,
                            .CreatedArtists = r.createdArtists,
                            .CreatedComposers = r.createdComposers,
                            .RelationshipsAdded = r.relationshipsAdded,
                            .CollaboratorEdges = r.collaboratorEdges,
                            .PollutedTrackTitles = r.pollutedTrackTitles,
                            .PollutedAlbumTitles = r.pollutedAlbumTitles,
                            .LooseSingleAlbums = r.looseSingleAlbums,
                            .DuplicateTracks = r.duplicateTracks,
                            .DuplicateAlbums = r.duplicateAlbums,
                            .CollaborationComposers = r.collaborationComposers};
}

base::Result<ArtistRepairCounts> repairMusicArtists(const base::Context& ctx, graph::Store& store,
                                                    graph::MetadataWriteBatcher* writes,
                                                    MusicBrainzLookup* mb) {
  const graph::MusicRepairEnv env{store, writes, musicRepairDataset(store, mb)};
  auto report = graph::RepairMusicArtists(ctx, env);
  // The report may be dereferenced only past this check.
  if (!report) return report.error();
  return artistRepairCountsOf(*report);
}

}  // namespace orvane::server::maintenance

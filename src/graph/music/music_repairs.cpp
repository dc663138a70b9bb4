// The music artist repair's order of steps.
#include "graph/music/music_repairs.h"

#include "graph/music/artist_repair.h"
#include "graph/music/title_repair.h"

namespace orvane::graph {

base::Result<MusicArtistRepairReport> RepairMusicArtists(const base::Context& ctx,
                                                         const MusicRepairEnv& env) {
  MusicArtistRepairReport report;
  using Step =
      base::Error (*)(const base::Context&, const MusicRepairEnv&, MusicArtistRepairReport&);
  const Step steps[] = {
      [](const base::Context& c, const MusicRepairEnv& e, MusicArtistRepairReport& r) {
        return repairPollutedAndCollaborativeArtists(c, e, e.dataset.knownArtist, r);
      },
      repairDuplicateMusicArtists,
      repairCollaborativeComposers,
      repairPollutedTrackTitles,
      repairPollutedAlbumTitles,
      repairDuplicateTracksByFile,
      repairLooseSingleAlbums,
  };
  for (Step step : steps) {
    if (base::Error err = step(ctx, env, report)) return err;
  }
  return report;
}

}  // namespace orvane::graph

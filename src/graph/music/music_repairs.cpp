// The music artist repair's order of steps.
#include "graph/music/music_repairs.h"

#include "graph/music/artist_repair.h"
#include "graph/music/title_repair.h"
#include "graph/store.h"

namespace orvane::graph {

namespace {

// The most rounds of the steps one call runs.
constexpr int kMaxRounds = 4;

}  // namespace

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
  // A round that changed the catalogue is followed by another: a later step
  // may leave work for an earlier one (a composer folded into an artist of
  // its own name may duplicate an artist the duplicate step passed over), and
  // the call ends only where a round changes nothing.
  for (int round = 0; round < kMaxRounds; ++round) {
    auto before = musicRepairRevisionsTx(ctx, env.store.ReadDB());
    if (!before) return before.error();
    for (Step step : steps) {
      if (base::Error err = step(ctx, env, report)) return err;
    }
    auto after = musicRepairRevisionsTx(ctx, env.store.ReadDB());
    if (!after) return after.error();
    if (*after == *before) break;
  }
  return report;
}

}  // namespace orvane::graph

// The music facet's entry points.
#include "graph/music/music.h"

#include "graph/music/music_counts.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/store.h"

namespace orvane::graph {

base::Result<MusicReconcileReport> Music::PreviewMusicLibraryReconciliation(
    const base::Context& ctx) {
  MusicReconcileReport report;
  if (!store_.HasWriterPool()) return report;
  // The lambda hands the report out through the capture because readOnLongSnapshot gives back just
  // an error. It is assigned after the preview succeeded, and a failure returns the error in place
  // of the report, so no caller sees a half-filled one.
  base::Error err = readOnLongSnapshot(
      ctx, store_, [&](const base::Context& c, base::sqlite::Executor& snapshot) {
        auto previewed = previewMusicLibraryReconciliationTx(c, snapshot);
        if (!previewed) return previewed.error();
        report = *previewed;
        return base::Error();
      });
  if (err) return err;
  return report;
}

base::Error Music::RecomputeAlbumTrackCounts(const base::Context& ctx,
                                             MetadataWriteBatcher* writes) {
  if (!store_.HasWriterPool()) return {};
  auto plan = planOnSnapshot(ctx, store_, planAlbumTrackCountsTx);
  if (!plan) return plan.error();
  // The run's count of albums written is dropped here; the caller learns whether the run failed,
  // not how far it got.
  return runEntityChunkWrites(ctx, store_, writes, *plan, recomputeAlbumTrackCountsTx).err;
}

base::Result<int64_t> Music::MaterializeTrackDurations(const base::Context& ctx,
                                                       MetadataWriteBatcher* writes) {
  EntityChunkWriteRun run = materializeTrackDurationsRun(ctx, store_, writes);
  if (run.err) return run.err;
  return run.changed;
}

EntityChunkWriteRun materializeTrackDurationsRun(const base::Context& ctx, Store& store,
                                                 MetadataWriteBatcher* writes) {
  if (!store.HasWriterPool()) return {};
  auto plan = planOnSnapshot(ctx, store, planTrackDurationsTx);
  // The error travels inside the run, beside a changed count still at its default, because no
  // chunk was reached.
  if (!plan) return EntityChunkWriteRun{.err = plan.error()};
  // The write function repeats the plan's conditions for each id, so tracks filled while this run
  // yields to other writers are skipped.
  return runEntityChunkWrites(ctx, store, writes, *plan, materializeTrackDurationsTx,
                              {.yieldToInteractiveWriters = true});
}

}  // namespace orvane::graph

// The music facet's entry points.
#include "graph/music/music.h"

#include "graph/store.h"

namespace orvane::graph {

base::Result<MusicReconcileReport> Music::PreviewMusicLibraryReconciliation(
    const base::Context& ctx) {
  if (!store_.HasWriterPool()) return MusicReconcileReport{};

  auto snapshot = store_.readDB().Begin(ctx);
  if (!snapshot) return snapshot.error();
  auto report = previewMusicLibraryReconciliationTx(ctx, *snapshot);
  (void)snapshot->Rollback();
  return report;
}

}  // namespace orvane::graph

// The music reconciliation at idle: the skip check and the run.
#include "graph/music/derived_reconcile.h"

#include <string>
#include <utility>

#include "graph/music/derived_state.h"
#include "graph/music/projection_drift.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {
namespace dr_detail {

namespace sql = base::sqlite;
using base::Error;

// What the check decided on its snapshot.
enum class Check {
  kCurrent,       // the markers hold: nothing to do
  kProved,        // the digests hold at a new revision: store it
  kFailedBefore,  // the last run failed on these sources: store the revision
  // The sources or the projection differ, or the markers cannot show that they agree.
  kRun,
};

struct Checked {
  // Running is the default, so a return from check() that sets no verdict leads to a
  // reconciliation.
  Check verdict = Check::kRun;
  int64_t revision = 0;
  std::string sourceVersion;
};

// Goes from cheap to costly: revision and markers first, then the source digest, then the
// projection hash, then the track drift. A step is reached just when the earlier ones left the
// question open.
base::Result<Checked> check(const base::Context& ctx, sql::Executor& snap,
                            const MusicApplyOptions& options) {
  Checked out;
  auto revision = musicGraphRevisionTx(ctx, snap);
  if (!revision) return revision.error();
  out.revision = *revision;
  auto markers = readMusicDerivedMarkersTx(ctx, snap);
  if (!markers) return markers.error();
  const bool generation = markers->source.starts_with(kMusicDerivedSourcePrefix);
  const bool proved = markers->revision == out.revision;
  // Lets the caller report a source version even when nothing gets hashed.
  if (generation) out.sourceVersion = markers->source;
  if (proved && generation && !markers->projection.empty() && markers->failedSource.empty()) {
    out.verdict = Check::kCurrent;
    return out;
  }
  // The last run failed and nothing has moved since, so a retry would meet the same sources.
  if (proved && !markers->failedSource.empty()) {
    out.verdict = Check::kCurrent;
    return out;
  }
  // Another generation (or none) reconciles without reading the state.
  if (!generation && markers->failedSource.empty()) return out;

  auto source = musicDerivedSourceVersionTx(ctx, snap);
  if (!source) return source.error();
  const std::string sourceVersion = std::move(*source);
  // Now the computed version replaces the marker's; for kFailedBefore it is also what gets stored
  // again.
  out.sourceVersion = sourceVersion;
  if (!markers->failedSource.empty() && markers->failedSource == sourceVersion) {
    out.verdict = Check::kFailedBefore;
    return out;
  }
  if (!generation || markers->source != sourceVersion) return out;
  auto projection = musicReconciliationProjectionHashTx(ctx, snap);
  if (!projection) return projection.error();
  // The marker carries the prefix and the computed hash does not, so it is added before comparing.
  if (markers->projection != std::string(kMusicDerivedProjectionPrefix) + *projection) return out;
  auto drift = ReadMusicTrackProjectionDrift(ctx, snap, options.resolve);
  if (!drift) return drift.error();
  // Matching digests are not enough: the track projection must be current too, or the verdict
  // stays kRun.
  if (drift->Current) out.verdict = Check::kProved;
  return out;
}

}  // namespace dr_detail
}  // namespace

base::Result<MusicDerivedReconcileResult> reconcileMusicLibraryDerived(
    const base::Context& ctx, Store& store, MetadataWriteBatcher* writes,
    const MusicApplyOptions& options) {
  MusicDerivedReconcileResult out;
  // Without a writer pool there is nothing to read or write, so the answer is the empty result and
  // no error.
  if (!store.HasWriterPool()) return out;
  dr_detail::Checked checked;
  base::Error err =
      readOnLongSnapshot(ctx, store, [&](const base::Context& c, base::sqlite::Executor& snap) {
        auto got = dr_detail::check(c, snap, options);
        if (!got) return got.error();
        checked = std::move(*got);
        return base::Error();
      });
  if (err) return err;
  out.SourceVersion = checked.sourceVersion;
  switch (checked.verdict) {
    case dr_detail::Check::kCurrent:
      return out;
    case dr_detail::Check::kProved:
    case dr_detail::Check::kFailedBefore: {
      // The revision is stored only while it is still the snapshot's.
      err = runWriteTask(
          ctx, store, writes, {}, [&](const base::Context& c, base::sqlite::Tx& tx) -> base::Error {
            auto now = musicGraphRevisionTx(c, tx);
            if (!now) return now.error();
            // A write may land between the snapshot and this task. Storing the old verdict at the
            // new revision would hide that change, so the task does nothing and a later check
            // decides again.
            if (*now != checked.revision) return base::Error();
            return storeMusicDerivedRevisionTx(c, tx, checked.revision,
                                               checked.verdict == dr_detail::Check::kFailedBefore
                                                   ? std::string_view(checked.sourceVersion)
                                                   : std::string_view());
          });
      if (err) return err;
      return out;
    }
    case dr_detail::Check::kRun:
      break;
  }

  MusicApplyRun run = applyMusicLibraryReconciliation(ctx, store, writes, options);
  if (run.preview) out.Preview = *run.preview;
  out.Applied = run.report;
  if (run.err) return run.err;
  // Set after the error check, so true means the run went through.
  out.Ran = true;
  // Replaces the version seen by the check, since the run works on its own reading of the
  // catalogue.
  out.SourceVersion = run.sourceVersion;
  return out;
}

}  // namespace orvane::graph

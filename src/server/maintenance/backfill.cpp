// The library backfill and the import queuing hooks it hands the modes.
#include "server/maintenance/backfill.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/artwork/artwork_hashes.h"
#include "storage/resolver.h"

namespace orvane::server::maintenance {

namespace {

// Callers get here only after their enqueue call returned without error, so the job is handed to
// the queue before any worker is told to look. Either function may be empty, and calling an empty
// std::function throws, hence the two tests.
void wakeAndPublish(const ImportQueueHooks& q, const base::Context& ctx) {
  if (q.wakeWorkers) q.wakeWorkers();
  if (q.publishProgress) q.publishProgress(ctx);
}

// Keeps the latest progress record of one library's scan and hands a copy
// to the caller's callback; modes report from several workers at once.
class progressRecorder {
 public:
  explicit progressRecorder(const BackfillProgress& forward) : forward_(forward) {}

  // The lock stays held during the callback, so callbacks of one scan never overlap, and the
  // record forwarded last is also the one last() returns. A callback that led back into this
  // recorder would block on its own mutex.
  void record(const core::ScanProgress& p) {
    std::lock_guard lock(mu_);
    last_ = p;
    if (forward_) {
      const core::ScanProgress copy = p;
      forward_(copy);
    }
  }
  // Empty when the mode reported nothing; the report's counts then keep their 0.
  std::optional<core::ScanProgress> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  // A reference, not a copy: the caller's callback must outlive the recorder.
  const BackfillProgress& forward_;
  std::mutex mu_;
  std::optional<core::ScanProgress> last_;  // guarded by mu_
};

}  // namespace

base::Error analyzeOnImport(const ImportQueueHooks& q, const base::Context& ctx,
                            const core::ScanAnalysisRequest& req) {
  // Tested first, so an ended context gives its error even for a request that would otherwise be
  // skipped.
  if (ctx.Done()) return ctx.Err();
  if (req.fileId.empty() || q.store == nullptr) return base::Error();
  // An error converts to true. On failure nobody is woken and no progress is published.
  if (base::Error err = q.store->fileQueues().EnqueueAnalysisJob(ctx, req)) return err;
  wakeAndPublish(q, ctx);
  return base::Error();
}

base::Error enqueueEnrichJob(const ImportQueueHooks& q, const base::Context& ctx,
                             const std::string& entityId, bool force) {
  if (ctx.Done()) return ctx.Err();
  if (entityId.empty() || q.store == nullptr) return base::Error();
  if (base::Error err = q.store->enrichQueues().EnqueueEnrichJobs(ctx, {entityId}, force)) {
    return err;
  }
  wakeAndPublish(q, ctx);
  return base::Error();
}

base::Error enrichOnImport(const ImportQueueHooks& q, const base::Context& ctx,
                           const std::string& entityId) {
  return enqueueEnrichJob(q, ctx, entityId, false);
}

base::JsonObject artistRepairEventFields(const ArtistRepairCounts& c) {
  return base::JsonObject{
      {"polluted_artists", c.PollutedArtists},
      {"collabs", c.CollaborationArtists},
      {"duplicates", c.DuplicateArtists},
      {"deleted", c.DeletedArtists},
      {"created", c.CreatedArtists},
      {"created_composers", c.CreatedComposers},
      {"relationships_added", c.RelationshipsAdded},
      {"collab_edges", c.CollaboratorEdges},
      {"track_titles", c.PollutedTrackTitles},
      {"album_titles", c.PollutedAlbumTitles},
      {"loose_single_albums", c.LooseSingleAlbums},
      {"duplicate_tracks", c.DuplicateTracks},
      {"duplicate_albums", c.DuplicateAlbums},
      {"composer_collabs", c.CollaborationComposers},
  };
}

base::Error backfillLibraries(const base::Context& ctx, const BackfillServices& s,
                              const std::string& filter, const BackfillProgress& progress,
                              std::vector<BackfillReport>& reports) {
  auto listed = s.listLibraries(ctx);
  if (!listed) return listed.error();
  std::vector<core::Library> libraries;
  for (auto& library : *listed) {
    // Only the id is compared: "tunes" selects a library, its name "Tunes" does not.
    if (filter.empty() || library.id == filter) libraries.push_back(std::move(library));
  }
  if (!filter.empty() && libraries.empty()) return base::errorf("library not found: {}", filter);

  for (const core::Library& library : libraries) {
    // Looked up library by library, so a missing mode stops the run only after the earlier
    // libraries were scanned and reported.
    std::shared_ptr<core::ServerMode> mode = s.mode(library.modeId);
    if (!mode) {
      return base::errorf("library {} mode not installed: {}", library.id, library.modeId);
    }
    const auto started = std::chrono::steady_clock::now();
    // A new recorder for each library, so one library's counts can't show up in the next one's
    // report.
    progressRecorder recorder(progress);
    const bool music = library.modeId == "music";

    core::ScanContext scan;
    scan.library = library;
    scan.storage = s.storage;
    scan.sink = s.sink;
    // Holds the recorder by reference; the mode must not report through it after this iteration
    // ends.
    scan.progress = [&recorder](const core::ScanProgress& p) { recorder.record(p); };
    scan.analyze = s.analyze;
    // A music library's entities are queued for enrichment only by the
    // library-wide step below.
    if (!music) scan.enrich = s.enrich;
    if (base::Error err = mode->Scan(ctx, scan)) return err;

    ArtistRepairCounts repair;
    // Repairing before the enrichment is queued lets that step see the repaired catalogue. Other
    // modes keep fourteen zeros.
    if (music) {
      auto repaired = s.repairMusicArtists(ctx);
      if (!repaired) return repaired.error();
      repair = *repaired;
    }
    if (base::Error err = s.enqueueLibraryEnrichment(ctx, library)) return err;
    graph::ImportQueueStats stats;
    // A failed read doesn't end the run; the report then carries default queue figures.
    if (auto read = s.queueStats(ctx)) stats = std::move(*read);

    BackfillReport report;
    report.LibraryID = library.id;
    report.Name = library.name;
    report.ModeID = library.modeId;
    // The last record counts, not a sum: 3/0 followed by 3/2 gives Found 3 and Processed 2.
    if (std::optional<core::ScanProgress> last = recorder.last()) {
      report.Found = last->found;
      report.Processed = last->processed;
    }
    report.Duration = std::chrono::steady_clock::now() - started;
    report.AnalysisQueue = std::move(stats.analysis);
    report.EnrichQueue = std::move(stats.enrich);
    report.ArtistRepair = repair;
    reports.push_back(std::move(report));
  }

  if (reports.empty()) return base::Error();
  auto handled = s.backfillArtworkHashes(ctx);
  if (!handled) return handled.error();
  // The total covers the whole run and isn't split: with 7 entities handled, two reports show 7
  // each.
  for (auto& report : reports) report.ArtworkRows = *handled;
  if (progress) {
    core::ScanProgress done;
    done.libraryId = filter;
    done.phase = "artwork";
    done.found = *handled;
    done.processed = *handled;
    progress(done);
  }
  return base::Error();
}

}  // namespace orvane::server::maintenance

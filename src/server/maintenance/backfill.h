// The library backfill: every library (or one) re-imported through its mode
// straight into the catalogue, outside the scan hub, with each file the
// mode reports queued for analysis and, except for music, each entity for
// enrichment; then the music artist repair, the library's enrichment and,
// after the last library, the artwork hash backfill. MaintenanceService::
// Backfill runs it over the server's catalogue; the algorithm itself
// takes its steps as hooks so that tests can give fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/progress.h"
#include "graph/queues.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::maintenance {

// The fourteen counts of the music artist repair.
struct ArtistRepairCounts {
  int64_t PollutedArtists = 0;
  int64_t CollaborationArtists = 0;
  int64_t DuplicateArtists = 0;
  int64_t DeletedArtists = 0;
  int64_t CreatedArtists = 0;
  int64_t CreatedComposers = 0;
  int64_t RelationshipsAdded = 0;
  int64_t CollaboratorEdges = 0;
  int64_t PollutedTrackTitles = 0;
  int64_t PollutedAlbumTitles = 0;
  int64_t LooseSingleAlbums = 0;
  int64_t DuplicateTracks = 0;
  int64_t DuplicateAlbums = 0;
  int64_t CollaborationComposers = 0;
};
// One library's outcome of a backfill.
struct BackfillReport {
  std::string LibraryID;
  std::string Name;
  std::string ModeID;
  int64_t Found = 0;
  int64_t Processed = 0;
  base::Duration Duration{};
  core::QueueProgress AnalysisQueue;
  core::QueueProgress EnrichQueue;
  ArtistRepairCounts ArtistRepair;
  int64_t ArtworkRows = 0;
};
using BackfillProgress = std::function<void(const core::ScanProgress&)>;

// What the import queuing hooks use. store is borrowed (may be null: the
// hooks then do nothing); the functions may be empty.
struct ImportQueueHooks {
  graph::Store* store = nullptr;
  std::function<void()> wakeWorkers;
  std::function<void(const base::Context& ctx)> publishProgress;
};

// Queues req on the analysis queue as a file job, then wakes the import
// workers and publishes the queue progress. ctx's error when it has ended;
// nothing for a request without file id or without a catalogue; the
// queue's error.
base::Error analyzeOnImport(const ImportQueueHooks& q, const base::Context& ctx,
                            const core::ScanAnalysisRequest& req);
// Queues one entity for enrichment (force as given), then wakes the
// workers and publishes the queue progress; the same checks on the entity
// id as analyzeOnImport on the file id.
base::Error enqueueEnrichJob(const ImportQueueHooks& q, const base::Context& ctx,
                             const std::string& entityId, bool force);
// enqueueEnrichJob without force: the enrichment hook of a re-import.
base::Error enrichOnImport(const ImportQueueHooks& q, const base::Context& ctx,
                           const std::string& entityId);

// The 14 counts of a music artist repair under the names of the console
// job's success event, in report order: polluted_artists, collabs,
// duplicates, deleted, created, created_composers, relationships_added,
// collab_edges, track_titles, album_titles, loose_single_albums,
// duplicate_tracks, duplicate_albums, composer_collabs.
base::JsonObject artistRepairEventFields(const ArtistRepairCounts& counts);

// The steps of a backfill. Every member must be set except analyze and
// enrich, which a scan context may go without. The scan hooks and the sink
// are called from the mode's import workers at once.
struct BackfillServices {
  // Every library, ordered by name.
  std::function<base::Result<std::vector<core::Library>>(const base::Context& ctx)> listLibraries;
  // The installed mode of that id, or null.
  std::function<std::shared_ptr<core::ServerMode>(const std::string& modeId)> mode;
  core::StorageLookup storage;
  // The catalogue as a scan sink (no scan transaction); borrowed.
  core::ScanSink* sink = nullptr;
  core::ScanAnalyzeFunc analyze;  // analyzeOnImport
  core::ScanEnrichFunc enrich;    // enrichOnImport; never given to a music library
  // The music artist repair, after a music library's scan.
  std::function<base::Result<ArtistRepairCounts>(const base::Context& ctx)> repairMusicArtists;
  // Queues the library's enrichment without resetting earlier jobs.
  std::function<base::Error(const base::Context& ctx, const core::Library& library)>
      enqueueLibraryEnrichment;
  std::function<base::Result<graph::ImportQueueStats>(const base::Context& ctx)> queueStats;
  // The artwork hash backfill: the number of entities handled.
  std::function<base::Result<int64_t>(const base::Context& ctx)> backfillArtworkHashes;
};

// Runs the backfill of the library whose id is filter (exactly), or of
// every library when filter is empty, appending one report per library to
// reports as it is made, so that the reports of the libraries done before a
// failure stay there. progress (may be empty) gets every progress record
// the modes report and, when a library was processed, one last record of
// phase "artwork". Errors: the library list's, "library not found: %s",
// "library %s mode not installed: %s", and the first error of a mode's scan,
// the artist repair, the enrichment queuing or the artwork hash backfill;
// ctx goes to every step, so the step that stops on it returns its error.
base::Error backfillLibraries(const base::Context& ctx, const BackfillServices& s,
                              const std::string& filter, const BackfillProgress& progress,
                              std::vector<BackfillReport>& reports);

}  // namespace orvane::server::maintenance

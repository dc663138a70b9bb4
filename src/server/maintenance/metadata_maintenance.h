// Metadata maintenance: the passes that keep the catalogue's metadata
// complete and fresh. A pass looks over the catalogue once and queues
// bounded work (fingerprint jobs for music files without a content hash, a
// page of the materialised artwork audit, and enrichment or refresh jobs for
// entities that lack identity, artwork, a description or a rating, or whose
// metadata is old); other workers do the queued work later. Passes come
// from the scheduled task "metadata_enrichment", from the owner's endpoint
// and from the provider presentation rebuild. A saved provider credential
// queues every incomplete entity at once (enqueueMissingMetadataNow), on a
// task of its own after the settings answer.
//
// This file also holds the maintenance window's arithmetic (hours of the
// wall clock of an injected zone) and the owner's view of maintenance.
//
// Thread safety: every call is safe from any thread at once.
// metadataMaintenanceMu_ guards the run state only; a second pass asked for
// while one runs is refused with kErrMetadataMaintenanceRunning, never
// queued. Catalogue writes go through the import's batch writer (one writer
// lock take per pass step) or, without one, one transaction of the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "server/maintenance/console_jobs.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/scan/scan_retry.h"
#include "server/schedule/maintenance_config.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}  // namespace orvane::graph
namespace orvane::enrich {
class Registry;
}

namespace orvane::server::artwork {
class ArtworkStore;
}

namespace orvane::server::maintenance {

// --- the window ---

// Whether t's hour on the zone's clock lies in the window: start ≤ hour <
// end when start is below end; otherwise (the window wraps midnight) hour ≥
// start or hour < end.
bool metadataMaintenanceInWindow(base::Time t, int64_t startHour, int64_t endHour,
                                 const base::Zone& zone);
// The window t belongs to, as the date "YYYY-MM-DD" on the zone's clock; for
// a window that wraps midnight, an hour below the end belongs to the window
// that began the evening before.
std::string metadataMaintenanceWindowKey(base::Time t, int64_t startHour, int64_t endHour,
                                         const base::Zone& zone);
// Whether the last run (RFC 3339 text, trimmed; empty or unreadable: never)
// belongs to now's window.
bool ranMetadataMaintenanceWindow(std::string_view lastRun, base::Time now, int64_t startHour,
                                  int64_t endHour, const base::Zone& zone);
// The next pass of the scheduled mode, shown in the zone: now when now lies
// in the window and no pass ran in it; else today's start hour when now is
// before it; else tomorrow's. A start hour the clock skips (spring forward)
// moves forward by the gap.
base::Time nextMetadataMaintenanceWindow(base::Time now, int64_t startHour, int64_t endHour,
                                         std::string_view lastRun, const base::Zone& zone);

// --- records ---

// One pass as the owner sees it. Times are UTC RFC 3339 with the fraction's
// trailing zeros dropped.
struct MetadataMaintenanceRun {
  std::string trigger{};
  std::string startedAt{};
  std::string completedAt{};
  int64_t queued = 0;
  int64_t musicFingerprints = 0;
  int64_t missingIdentity = 0;
  int64_t missingArtwork = 0;
  int64_t missingDescription = 0;
  int64_t missingRating = 0;
  int64_t providerRetriesDue = 0;
  int64_t artworkCacheChecked = 0;
  int64_t artworkCacheRepaired = 0;
  int64_t batchSize = 0;
};
void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceRun& r);

// A pass and the error that ended it (the record holds what was reached).
struct [[nodiscard]] MetadataMaintenancePass {
  MetadataMaintenanceRun run{};
  base::Error err{};
};

// A scheduled attempt: whether a pass ran without error, and whether it
// queued its whole batch.
struct [[nodiscard]] ScheduledMetadataMaintenance {
  bool ran = false;
  bool fullBatch = false;
  base::Error err{};
};

// The entities queued by enqueueMissingMetadataNow, with the error that
// ended it.
struct [[nodiscard]] MissingMetadataQueued {
  int64_t queued = 0;
  base::Error err{};
};

// Something that limits what maintenance can fill.
struct MetadataMaintenanceBlocker {
  std::string code{};
  std::string title{};
  std::string detail{};  // left out when empty
  std::string action{};  // left out when empty
};
void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceBlocker& b);

// The owner's view of maintenance, in its member order. Empty texts and
// lists marked so are left out.
struct MetadataMaintenanceView {
  schedule::MaintenanceConfig config{};  // mode, fillMissingOnly, enabled, hours, limits
  bool running = false;
  std::string lastStartedAt{};    // left out when empty
  std::string lastCompletedAt{};  // left out when empty
  std::string lastRunAt{};        // the stored setting; left out when empty
  int64_t lastQueued = 0;
  int64_t lastMissingArtwork = 0;
  int64_t lastMissingDescription = 0;
  int64_t lastMissingRating = 0;
  int64_t pending = 0;
  int64_t queueRunning = 0;
  int64_t failed = 0;
  int64_t providerRetriesDue = 0;
  std::vector<MetadataMaintenanceBlocker> blockers{};  // left out when empty
  std::string lastError{};                             // left out when empty
  std::string nextRunAt{};                             // left out when empty
  std::vector<scheduledTaskView> tasks{};
};
void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceView& v);

// The one blocker: no TMDb key from the settings, the environment or the
// installation default.
MetadataMaintenanceBlocker tmdbNotConfiguredBlocker();

// --- the object ---

// What maintenance uses. Pointers are borrowed and must outlive the object;
// each may be null, an empty function is not called.
struct MetadataMaintenanceDeps {
  graph::Store* store = nullptr;  // null: nothing runs, the view has the defaults
  // The import's batch writer; null: each write is one transaction of the
  // store.
  graph::MetadataWriteBatcher* writes = nullptr;
  artwork::ArtworkStore* artworks = nullptr;  // null: no artwork audit
  // The current provider registry; empty or null: no mode has providers.
  std::function<std::shared_ptr<const enrich::Registry>()> registry;
  // The TMDb key of the environment and the installation default (only
  // their presence is looked at).
  std::string tmdbKeyEnv{};
  std::string tmdbKeyBundled{};
  std::function<bool()> scanActive;  // empty: no scan runs
  std::function<void()> invalidateMetadataFinalization;
  std::function<void()> wakeImportWorkers;
  std::function<void(std::string_view taskId)> wakeScheduledTask;  // never blocks
  std::function<void(const base::Context&)> publishProgress;       // the import-queue progress
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)> recordDiagEvent;
  // The scheduled tasks as the owner sees them at now.
  std::function<std::vector<scheduledTaskView>(const base::Context&, base::Time now)> taskViews;
  scan::ScanClock* clock = nullptr;  // null: the system clock
  const base::Zone* zone = nullptr;  // the window's clock; null: base::LocalZone()
};

// The entities queued at once when the owner saves a provider credential.
inline constexpr int64_t kCredentialBackfillLimit = 1000;
// What the owner's "ignore age" run queues at most besides the pass.
inline constexpr int64_t kIgnoreAgeBackfillLimit = 1'000'000;

class MetadataMaintenance {
 public:
  explicit MetadataMaintenance(MetadataMaintenanceDeps deps);
  ~MetadataMaintenance();  // stop
  MetadataMaintenance(const MetadataMaintenance&) = delete;
  MetadataMaintenance& operator=(const MetadataMaintenance&) = delete;

  // The configuration as stored; the defaults with the read's error when
  // the settings cannot be read (or without a store, the defaults alone).
  struct ConfigRead {
    schedule::MaintenanceConfig config{};
    base::Error err{};
  };
  ConfigRead metadataMaintenanceConfig(const base::Context& ctx);

  // One pass now (a zero now: the clock's). Refused with
  // kErrMetadataMaintenanceRunning ("metadata maintenance is already
  // running", presentation_rebuild.h) while another runs. Errors: the settings
  // read, the fingerprint backfill, the artwork audit, the candidate query,
  // the queue write; work queued by earlier steps stays queued. With a
  // missingLimit above 0, a pass without error then queues up to that many
  // other incomplete entities (enqueueMissingMetadataNow) before it ends,
  // counted in its queued. The record is also kept as the last run.
  MetadataMaintenancePass runMetadataMaintenanceAt(const base::Context& ctx,
                                                   std::string_view trigger, bool ignoreAge,
                                                   base::Time now, int64_t missingLimit = 0);
  // A scheduled pass at now unless maintenance is off, the scheduled mode is
  // outside its window, a scan runs, or a queue of file metadata,
  // enrichment, metadata refresh or online enrichment has a job running or
  // due (a job waiting for a later retry does not count; a failed check is
  // skipped). A pass refused because another runs did not run and is no
  // error. Errors: the settings read, the pass's.
  ScheduledMetadataMaintenance tryScheduledMetadataMaintenance(const base::Context& ctx,
                                                               base::Time now);
  // The body of "metadata_enrichment": kErrScheduledTaskNoWork when no pass
  // ran or the pass queued its whole batch (so the task loop tries again
  // and the window's receipt is the short pass); else the pass's error.
  base::Error runScheduledMetadataMaintenanceTask(const base::Context& ctx);
  // Queues up to limit incomplete entities of the modes that have
  // providers, age ignored, in chunks of at most 5000, without the window.
  // Nothing for a limit below 1 or without a store.
  MissingMetadataQueued enqueueMissingMetadataNow(const base::Context& ctx, int64_t limit);

  // The owner's view at now (shown in the view in UTC).
  MetadataMaintenanceView metadataMaintenanceView(const base::Context& ctx, base::Time now);

  // Queues up to kCredentialBackfillLimit incomplete entities on a task of
  // its own and records "metadata_credential_backfill" with queued (and
  // error when it failed); returns at once. Nothing after stop.
  void startCredentialBackfill();
  // Cancels and joins the credential backfills; later ones are refused.
  // Safe to call more than once.
  void stop();

  // The clock's now.
  base::Time now();

 private:
  struct runState {
    bool running = false;
    std::string lastStartedAt{};
    std::string lastCompletedAt{};
    int64_t lastQueued = 0;
    int64_t lastMissingArtwork = 0;
    int64_t lastMissingDescription = 0;
    int64_t lastMissingRating = 0;
    std::string lastError{};
  };
  // The steps of a pass once it is marked running.
  base::Error runPassSteps(const base::Context& ctx, bool ignoreAge, base::Time now,
                           MetadataMaintenanceRun& run);
  // fn in one transaction: a task of the batch writer, else the store's own.
  base::Error writeTx(
      const base::Context& ctx,
      const std::function<base::Error(const base::Context&, base::sqlite::Executor&)>& fn);
  // After work was queued: the finalisation marked stale and the workers
  // woken for enrichment and fingerprint jobs, the refresh task woken for
  // refresh jobs, the progress published for any.
  void afterQueued(const base::Context& ctx, bool importWork, bool refreshWork);
  void diag(std::string_view kind, bool urgent, base::JsonObject fields);

  const MetadataMaintenanceDeps d_;
  const std::unique_ptr<scan::ScanClock> systemClock_;
  scan::ScanClock& clock_;
  const base::Zone& zone_;

  std::mutex metadataMaintenanceMu_;
  runState state_;  // guarded by metadataMaintenanceMu_

  // The credential backfills' tasks.
  ConsoleJobs backfills_;
};

}  // namespace orvane::server::maintenance

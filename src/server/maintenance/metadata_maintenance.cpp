// Metadata maintenance (see metadata_maintenance.h): the window, the pass,
// the scheduled attempt, the queueing of every incomplete entity and the
// owner's view.
#include "server/maintenance/metadata_maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "server/artwork/artwork_store.h"
#include "server/enrich/enrich_registry.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/enrich/setting_values.h"

namespace orvane::server::maintenance {

using artwork::ArtworkStore;
using pipeline::kErrMetadataMaintenanceRunning;
using pipeline::keySourceWithBundled;
using scan::NewSystemScanClock;
using schedule::MaintenanceConfig;
using schedule::maintenanceConfigFrom;
using schedule::maintenanceWindowContains;
using schedule::scheduledTaskAllowsWindowedWork;

namespace {
namespace mm_detail {

// Settings keys written by runPassSteps with its last slice. The first holds the pass's start
// time, which metadataMaintenanceView hands to the next-run calculation.
constexpr std::string_view kLastRunKey = "metadata_maintenance_last_run_at";
// Where the next pass resumes the artwork audit. It is saved with the queued work, so a pass that
// fails earlier checks the same page again.
constexpr std::string_view kAuditCursorKey = "metadata_artwork_audit_cursor";
// Compared with run.trigger in runPassSteps: a pass with this trigger queues its work as
// scheduled, and its refresh requests respect the window.
constexpr std::string_view kTriggerScheduled = "scheduled";
constexpr std::string_view kRefreshTask = "metadata_refresh";
// Music files given a fingerprint job by one pass at most.
constexpr int64_t kFingerprintLimit = 500;
// Candidates asked for at once by enqueueMissingMetadataNow.
constexpr int64_t kMissingChunk = 5000;
// Multiplies the day counts in the config into durations, so a day here is a flat 24 hours
// whatever the zone's clock does.
constexpr base::Duration kDay = std::chrono::hours(24);

// The queues whose running or due jobs keep a scheduled pass back.
constexpr std::string_view kBusyQueues[] = {"metadata_queue", "enrich_queue",
                                            "metadata_refresh_queue", "online_enrich_queue"};

// The civil date of t on the zone's clock, days later (normalised).
std::string dateKey(base::Time t, int dayOffset, const base::Zone& zone) {
  // The zone is used just to pick the civil date. The shift below works on that date at midnight
  // without the zone, so a clock change cannot move the result to another day.
  base::Time::Civil c = base::InZone(t, zone).ToCivil();
  // The day may fall outside the month and is carried over: 2024-03-01 with an offset of -1
  // becomes day 0 of March, which is 2024-02-29.
  const base::Time::Civil day =
      base::Time::FromCivil({c.year, c.month, c.day + dayOffset, 0, 0, 0}).ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", day.year, day.month, day.day);
}

// The candidates sorted into enrichment jobs (missing identity) and refresh
// requests.
struct SortedCandidates {
  // A candidate goes into exactly one of the two lists. A missing identity wins, so an entity that
  // also lacks artwork is enriched here and not refreshed as well.
  std::vector<std::string> enrich;
  std::vector<graph::MetadataRefreshRequest> refresh;
  bool empty() const { return enrich.empty() && refresh.empty(); }
  // Jobs of both kinds together; queueInSlices measures a slice with it and the callers add it to
  // their queued counts.
  int64_t size() const { return static_cast<int64_t>(enrich.size() + refresh.size()); }
};

// fullRefresh: whether a request refreshes everything, given the candidate.
SortedCandidates sortCandidates(
    const std::vector<graph::MetadataRefreshCandidate>& candidates,
    const std::function<bool(const graph::MetadataRefreshCandidate&)>& fullRefresh,
    bool respectWindow) {
  SortedCandidates out;
  for (const auto& c : candidates) {
    if (c.missingIdentity) {
      out.enrich.push_back(c.entityId);
    } else {
      out.refresh.push_back({c.entityId, fullRefresh(c), respectWindow});
    }
  }
  return out;
}

// Jobs queued per writer-lock take: on a large catalogue each job (a queue
// row and its triggers) holds the lock some 50 µs, so a slice of 250 (a
// default batch) holds it about 13 ms however large the batch.
constexpr std::size_t kQueueSlice = 250;

// work in slices of at most kQueueSlice jobs, enrichment jobs first, each
// through write (last: whether it is the final slice); the first error
// ends it, the slices before it staying queued.
base::Error queueInSlices(
    const SortedCandidates& work,
    const std::function<base::Error(const SortedCandidates& slice, bool last)>& write) {
  // Positions in the two lists, kept across slices. With 300 enrichment jobs and 100 refreshes,
  // the first slice takes 250 enrichments and the second takes the other 50 plus the 100
  // refreshes.
  std::size_t e = 0;
  std::size_t r = 0;
  // The body runs once even for empty work. The pass depends on this: its settings travel with the
  // last slice, so a pass that found no candidates still records its run and audit cursor.
  do {
    SortedCandidates slice;
    while (e < work.enrich.size() && slice.enrich.size() < kQueueSlice) {
      slice.enrich.push_back(work.enrich[e++]);
    }
    // Refreshes fill the room the enrichment jobs left, because size() counts both kinds.
    while (r < work.refresh.size() && slice.size() < static_cast<int64_t>(kQueueSlice)) {
      slice.refresh.push_back(work.refresh[r++]);
    }
    // Worked out after the slice is filled, so exactly 250 jobs make one slice that is also the
    // last, with no empty one after it.
    const bool last = e == work.enrich.size() && r == work.refresh.size();
    if (base::Error err = write(slice, last)) return err;
  } while (e < work.enrich.size() || r < work.refresh.size());
  return base::Error();
}

}  // namespace mm_detail
}  // namespace

// --- the window ---

bool metadataMaintenanceInWindow(base::Time t, int64_t startHour, int64_t endHour,
                                 const base::Zone& zone) {
  return maintenanceWindowContains(startHour, endHour, base::InZone(t, zone).ToCivil().hour);
}

// Names a window by the date on which it opened, so both sides of midnight share one key. For 22
// to 6, 23:00 on 4 March and 02:00 on 5 March both give 4 March. Hours from endHour on take their
// own date.
std::string metadataMaintenanceWindowKey(base::Time t, int64_t startHour, int64_t endHour,
                                         const base::Zone& zone) {
  // Equal hours count as wrapping too: with 3 and 3, 02:00 belongs to the previous day's key and
  // 03:00 to the current day's.
  const bool wraps = !(startHour < endHour);
  const int hour = base::InZone(t, zone).ToCivil().hour;
  return mm_detail::dateKey(t, wraps && hour < endHour ? -1 : 0, zone);
}

// Compares window keys and not elapsed time, so a run at 23:00 still counts at 02:00 in a window
// that wraps. An empty or unparsable lastRun counts as not having run.
bool ranMetadataMaintenanceWindow(std::string_view lastRun, base::Time now, int64_t startHour,
                                  int64_t endHour, const base::Zone& zone) {
  const std::string_view text = base::TrimSpace(lastRun);
  if (text.empty()) return false;
  auto last = base::ParseRFC3339(text);
  if (!last) return false;
  return metadataMaintenanceWindowKey(*last, startHour, endHour, zone) ==
         metadataMaintenanceWindowKey(now, startHour, endHour, zone);
}

// Gives now itself while a window is open and unused, otherwise the next opening. For 22 to 6 at
// 02:00 on the 5th with a run at 23:00 on the 4th, the window is used up and the answer is 22:00
// on the 5th.
base::Time nextMetadataMaintenanceWindow(base::Time now, int64_t startHour, int64_t endHour,
                                         std::string_view lastRun, const base::Zone& zone) {
  const base::Time::Civil c = base::InZone(now, zone).ToCivil();
  // Built from civil fields in the zone, so the start stays at the configured wall-clock hour on
  // days when the clock changes.
  const base::Time todayStart =
      base::CivilInZone({c.year, c.month, c.day, static_cast<int>(startHour), 0, 0}, zone);
  if (metadataMaintenanceInWindow(now, startHour, endHour, zone) &&
      !ranMetadataMaintenanceWindow(lastRun, now, startHour, endHour, zone)) {
    return base::InZone(now, zone);
  }
  if (now.Before(todayStart)) return todayStart;
  // Today's start has passed, so the next one is tomorrow's. On the last day of a month c.day + 1
  // is past its end and CivilInZone has to carry it over.
  return base::CivilInZone({c.year, c.month, c.day + 1, static_cast<int>(startHour), 0, 0}, zone);
}

// --- records ---

void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceRun& r) {
  w.BeginObject();
  w.Member("trigger", r.trigger);
  w.Member("startedAt", r.startedAt);
  w.Member("completedAt", r.completedAt);
  w.Member("queued", r.queued);
  w.Member("musicFingerprints", r.musicFingerprints);
  w.Member("missingIdentity", r.missingIdentity);
  w.Member("missingArtwork", r.missingArtwork);
  w.Member("missingDescription", r.missingDescription);
  w.Member("missingRating", r.missingRating);
  w.Member("providerRetriesDue", r.providerRetriesDue);
  w.Member("artworkCacheChecked", r.artworkCacheChecked);
  w.Member("artworkCacheRepaired", r.artworkCacheRepaired);
  w.Member("batchSize", r.batchSize);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceBlocker& b) {
  w.BeginObject();
  w.Member("code", b.code);
  w.Member("title", b.title);
  w.MemberOmitEmpty("detail", b.detail);
  w.MemberOmitEmpty("action", b.action);
  w.EndObject();
}

// Flattens the config and the state into one object. Optional texts are left out when empty, while
// the counts are written even at zero.
void WriteJSON(base::JsonWriter& w, const MetadataMaintenanceView& v) {
  const MaintenanceConfig& c = v.config;
  w.BeginObject();
  w.Member("mode", c.mode);
  w.Member("fillMissingOnly", c.fillMissingOnly);
  // Derived from the mode and not stored: a mode other than these two shows as disabled.
  w.Member("enabled", c.mode == "continuous" || c.mode == "scheduled");
  w.Member("startHour", c.startHour);
  w.Member("endHour", c.endHour);
  w.Member("batchSize", c.batchSize);
  w.Member("refreshDays", c.refreshDays);
  w.Member("missingArtworkRetryDays", c.missingArtworkRetryDays);
  w.Member("running", v.running);
  w.MemberOmitEmpty("lastStartedAt", v.lastStartedAt);
  w.MemberOmitEmpty("lastCompletedAt", v.lastCompletedAt);
  w.MemberOmitEmpty("lastRunAt", v.lastRunAt);
  w.Member("lastQueued", v.lastQueued);
  w.Member("lastMissingArtwork", v.lastMissingArtwork);
  w.Member("lastMissingDescription", v.lastMissingDescription);
  w.Member("lastMissingRating", v.lastMissingRating);
  w.Member("pending", v.pending);
  w.Member("queueRunning", v.queueRunning);
  w.Member("failed", v.failed);
  w.Member("providerRetriesDue", v.providerRetriesDue);
  // Left out when there is nothing to report, unlike tasks below, which is written even as an
  // empty array.
  if (!v.blockers.empty()) w.MemberArray("blockers", v.blockers);
  w.MemberOmitEmpty("lastError", v.lastError);
  w.MemberOmitEmpty("nextRunAt", v.nextRunAt);
  w.MemberArray("tasks", v.tasks);
  w.EndObject();
}

MetadataMaintenanceBlocker tmdbNotConfiguredBlocker() {
  return {.code = "tmdb_not_configured",
          .title = "Episode descriptions and stills are limited",
          .detail =
              "Configure TMDb to fill episode plots, still images, and richer movie and TV "
              "metadata.",
          .action = "#/settings/integrations"};
}

// --- the object ---

MetadataMaintenance::MetadataMaintenance(MetadataMaintenanceDeps deps)
    : d_(std::move(deps)),
      systemClock_(d_.clock != nullptr ? nullptr : NewSystemScanClock()),
      clock_(d_.clock != nullptr ? *d_.clock : *systemClock_),
      zone_(d_.zone != nullptr ? *d_.zone : base::LocalZone()) {}

// The credential backfill captures this, so it has to be stopped before the members it uses are
// destroyed.
MetadataMaintenance::~MetadataMaintenance() { stop(); }

base::Time MetadataMaintenance::now() { return clock_.Now(); }

void MetadataMaintenance::stop() { backfills_.stop(); }

// Does nothing when no recorder was supplied, so callers need no check of their own.
void MetadataMaintenance::diag(std::string_view kind, bool urgent, base::JsonObject fields) {
  if (d_.recordDiagEvent) d_.recordDiagEvent(kind, urgent, std::move(fields));
}

// Without a store this is a default config and no error. A failed read also carries a default
// config, so callers must look at err before using the values.
MetadataMaintenance::ConfigRead MetadataMaintenance::metadataMaintenanceConfig(
    const base::Context& ctx) {
  if (d_.store == nullptr) return {};
  auto settings = d_.store->settings().GetSettingsSkippingUnopened(ctx);
  if (!settings) return {MaintenanceConfig{}, settings.error()};
  return {maintenanceConfigFrom(settings->values), base::Error()};
}

// Runs fn in one write transaction, through the shared writer when there is one and directly on
// the store otherwise. The direct path needs a store, which the callers check first. fn must use
// the context and executor it is given, since the shared writer passes its own.
base::Error MetadataMaintenance::writeTx(
    const base::Context& ctx,
    const std::function<base::Error(const base::Context&, base::sqlite::Executor&)>& fn) {
  if (d_.writes == nullptr) {
    return d_.store->RunExclusiveWriteTx(ctx, [&](base::sqlite::Tx& tx) { return fn(ctx, tx); });
  }
  return d_.writes->Apply(ctx, [&fn](const base::Context& c, graph::ScanWriter& w) -> base::Error {
    return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) { return fn(c, tx); });
  });
}

// Call this after the transaction has committed, so that the workers it wakes can see the new
// jobs. Each hook is optional, and with both flags false nothing happens.
void MetadataMaintenance::afterQueued(const base::Context& ctx, bool importWork, bool refreshWork) {
  if (importWork) {
    if (d_.invalidateMetadataFinalization) d_.invalidateMetadataFinalization();
    if (d_.wakeImportWorkers) d_.wakeImportWorkers();
  }
  if (refreshWork && d_.wakeScheduledTask) d_.wakeScheduledTask(mm_detail::kRefreshTask);
  if ((importWork || refreshWork) && d_.publishProgress) d_.publishProgress(ctx);
}

MetadataMaintenancePass MetadataMaintenance::runMetadataMaintenanceAt(const base::Context& ctx,
                                                                      std::string_view trigger,
                                                                      bool ignoreAge,
                                                                      base::Time now,
                                                                      int64_t missingLimit) {
  // A zero time means the present. The parameter hides the method of the same name, hence the
  // this->.
  if (now.IsZero()) now = this->now();
  MetadataMaintenancePass pass;
  pass.run.trigger = std::string(trigger);
  pass.run.startedAt = base::FormatTrimmedTime(now);
  {
    // The test and the claim share one lock, so two callers cannot both start. The refused one
    // returns before touching state_, leaving the running pass's start time and error as they are.
    std::lock_guard lock(metadataMaintenanceMu_);
    if (state_.running) {
      pass.err = kErrMetadataMaintenanceRunning;
      return pass;
    }
    state_.running = true;
    state_.lastStartedAt = pass.run.startedAt;
    state_.lastError.clear();
  }
  // Runs without the mutex, so metadataMaintenanceView can read the state while a long pass is
  // under way.
  pass.err = runPassSteps(ctx, ignoreAge, now, pass.run);
  // The extra queueing follows a successful pass only. What it queued is added even if it then
  // fails part-way, because those slices are committed.
  if (!pass.err && missingLimit > 0) {
    MissingMetadataQueued missing = enqueueMissingMetadataNow(ctx, missingLimit);
    pass.run.queued += missing.queued;
    pass.err = missing.err;
  }
  {
    // Reached after failure as well as success, so lastCompletedAt tells when the pass ended and
    // lastError whether it worked. Leaving running set would refuse every later pass.
    std::lock_guard lock(metadataMaintenanceMu_);
    state_.running = false;
    state_.lastCompletedAt = base::FormatTrimmedTime(this->now());
    state_.lastQueued = pass.run.queued;
    state_.lastMissingArtwork = pass.run.missingArtwork;
    state_.lastMissingDescription = pass.run.missingDescription;
    state_.lastMissingRating = pass.run.missingRating;
    if (pass.err) state_.lastError = pass.err.message();
  }
  return pass;
}

// The steps commit separately: fingerprint jobs, one audit page, then the candidates. An error
// ends the pass but keeps what was committed before it. Without a store it succeeds with zero
// counts.
base::Error MetadataMaintenance::runPassSteps(const base::Context& ctx, bool ignoreAge,
                                              base::Time now, MetadataMaintenanceRun& run) {
  if (d_.store == nullptr) return base::Error();
  graph::Store& store = *d_.store;
  ConfigRead read = metadataMaintenanceConfig(ctx);
  if (read.err) return read.err;
  const MaintenanceConfig& config = read.config;
  run.batchSize = config.batchSize;
  const bool scheduled = run.trigger == mm_detail::kTriggerScheduled;

  // Fingerprint jobs for music files without a content hash.
  const std::vector<std::string>& extensions = mode::music::AudioExtensions();
  // One request covers all the extensions, so it carries the highest version among them.
  int64_t version = 0;
  for (const std::string& ext : extensions) {
    version = std::max(version, mode::music::MetadataPipelineVersion(ext));
  }
  // The smaller of the batch size and the fixed limit: a batch of 250 asks for 250 files, one of
  // 2000 asks for 500.
  auto hashRequests = store.fileQueues().MusicContentHashBackfillRequests(
      ctx, extensions, version, std::min(config.batchSize, mm_detail::kFingerprintLimit));
  if (!hashRequests) return hashRequests.error();
  if (!hashRequests->empty()) {
    if (base::Error err = writeTx(ctx, [&](const base::Context& c, base::sqlite::Executor& tx) {
          return store.fileQueues().enqueueMetadataJobsTx(c, tx, *hashRequests);
        })) {
      return err;
    }
    run.musicFingerprints = static_cast<int64_t>(hashRequests->size());
    // Announced now and not at the end, so these jobs get their workers even if a later step
    // fails.
    afterQueued(ctx, true, false);
  }

  // One page of the artwork cache audit.
  std::string cursor;
  // A cursor that cannot be read does not fail the pass; the audit is then given an empty one.
  if (auto stored = store.settings().GetSetting(ctx, mm_detail::kAuditCursorKey)) cursor = *stored;
  // Starts as the old cursor, so a pass without an artwork store writes back the position it
  // found.
  std::string nextCursor = cursor;
  if (d_.artworks != nullptr) {
    ArtworkStore::ReconcileResult audit =
        d_.artworks->reconcileMaterializedArtworkCache(ctx, cursor, config.batchSize);
    if (audit.err) return audit.err;
    run.artworkCacheChecked = audit.examined;
    run.artworkCacheRepaired = audit.reset;
    nextCursor = audit.next;
  }

  // The candidates of the modes that have providers.
  const std::shared_ptr<const enrich::Registry> registry =
      d_.registry ? d_.registry() : std::shared_ptr<const enrich::Registry>();
  const std::vector<std::string> providers = activeMetadataProviderIDs(registry.get());
  const std::vector<std::string> modes = modesWithProviders(registry.get());
  // The age rule is dropped when ignoreAge is set, and fillMissingOnly is passed inverted.
  // batchSize bounds this list separately from the fingerprint jobs above.
  auto candidates = store.enrichQueues().MetadataRefreshCandidatesForProviders(
      ctx, now, config.refreshDays * mm_detail::kDay,
      config.missingArtworkRetryDays * mm_detail::kDay, ignoreAge, !config.fillMissingOnly,
      providers, modes, config.batchSize);
  if (!candidates) return candidates.error();
  // One candidate can raise several of these counts, so they need not add up to the number queued.
  for (const auto& c : *candidates) {
    run.missingIdentity += c.missingIdentity ? 1 : 0;
    run.missingArtwork += c.missingArtwork ? 1 : 0;
    run.missingDescription += c.missingDescription ? 1 : 0;
    run.missingRating += c.missingRating ? 1 : 0;
    run.providerRetriesDue += c.providerRetryDue ? 1 : 0;
  }
  const mm_detail::SortedCandidates work = mm_detail::sortCandidates(
      *candidates,
      [ignoreAge](const graph::MetadataRefreshCandidate& c) {
        // A candidate with nothing missing came up for another reason, such as its age, and is
        // refreshed in full. With ignoreAge off, one lacking only artwork gets a partial refresh,
        // and one lacking a rating a full one.
        const bool nothingMissing = !c.missingArtwork && !c.missingDescription && !c.missingRating;
        return c.missingRating || ignoreAge || nothingMissing;
      },
      scheduled);

  // The queued work in slices, the pass's settings with the last one.
  const std::map<std::string, std::string> settings = {
      {std::string(mm_detail::kLastRunKey), run.startedAt},
      {std::string(mm_detail::kAuditCursorKey), nextCursor}};
  // Taken once before slicing, so every job of this pass carries the same stamp however many
  // transactions it takes.
  const std::string queuedAt = base::FormatNineTime(store.fileQueues().queueNow());
  // What the committed slices queued is counted and announced even when a
  // later slice fails.
  int64_t queued = 0;
  bool enrichQueued = false;
  bool refreshQueued = false;
  // The settings share the last slice's transaction, so the last-run time and the cursor are saved
  // only if all the work was queued. After a failed slice both keep their old values.
  const base::Error err =
      mm_detail::queueInSlices(work, [&](const mm_detail::SortedCandidates& slice, bool last) {
        base::Error werr = writeTx(ctx, [&](const base::Context& c, base::sqlite::Executor& tx) {
          return graph::EnrichQueues::enqueueMetadataMaintenanceWorkTx(
              c, tx, slice.enrich, scheduled,
              last ? settings : std::map<std::string, std::string>{}, slice.refresh, queuedAt);
        });
        // Counted after writeTx returns and not inside it, so a slice that was rolled back adds
        // nothing.
        if (!werr) {
          queued += slice.size();
          enrichQueued = enrichQueued || !slice.enrich.empty();
          refreshQueued = refreshQueued || !slice.refresh.empty();
        }
        return werr;
      });
  // Fingerprint jobs count too, which matters to the full-batch test in
  // tryScheduledMetadataMaintenance.
  run.queued = queued + run.musicFingerprints;
  afterQueued(ctx, enrichQueued, refreshQueued);
  // Returned after the announcement above. A failed pass therefore keeps an empty completedAt and
  // records no diagnostic event.
  if (err) return err;

  run.completedAt = base::FormatTrimmedTime(this->now());
  diag("metadata_maintenance", false,
       {{"trigger", run.trigger},
        {"queued", run.queued},
        {"missing_artwork", run.missingArtwork},
        {"missing_description", run.missingDescription},
        {"artwork_cache_checked", run.artworkCacheChecked},
        {"missing_rating", run.missingRating},
        {"artwork_cache_repaired", run.artworkCacheRepaired},
        {"music_fingerprints", run.musicFingerprints},
        {"provider_retries_due", run.providerRetriesDue},
        {"batch_size", run.batchSize},
        {"ignore_age", ignoreAge}});
  return base::Error();
}

// Every "not now" answer is the same empty result, with neither ran nor err set. Config and scan
// checks come before the queue reads, which go to the store.
ScheduledMetadataMaintenance MetadataMaintenance::tryScheduledMetadataMaintenance(
    const base::Context& ctx, base::Time now) {
  ScheduledMetadataMaintenance out;
  ConfigRead read = metadataMaintenanceConfig(ctx);
  if (read.err) {
    out.err = read.err;
    return out;
  }
  const MaintenanceConfig& config = read.config;
  if (config.mode == "off") return out;
  // The hours bind the scheduled mode alone; continuous mode goes straight on to the other checks.
  if (config.mode == "scheduled" &&
      !metadataMaintenanceInWindow(now, config.startHour, config.endHour, zone_)) {
    return out;
  }
  if (d_.scanActive && d_.scanActive()) return out;
  if (d_.store != nullptr) {
    const bool inWindow =
        scheduledTaskAllowsWindowedWork(ctx, d_.store, "metadata_enrichment", now, zone_);
    for (std::string_view table : mm_detail::kBusyQueues) {
      auto busy = d_.store->fileQueues().queueWorkDue(ctx, table, inWindow);
      if (!busy) break;  // the check is skipped
      if (*busy) return out;
    }
  }
  MetadataMaintenancePass pass =
      runMetadataMaintenanceAt(ctx, mm_detail::kTriggerScheduled, false, now);
  // Another pass (the owner's or a rebuild's) holds the running state: this
  // one did not run, and the task tries again later.
  if (pass.err.Is(kErrMetadataMaintenanceRunning)) return out;
  out.err = pass.err;
  out.ran = !pass.err;
  // At least a batch was queued, so more may be waiting. Fingerprints count here: with a batch of
  // 250, 200 candidates and 50 fingerprints make it full.
  out.fullBatch = !pass.err && pass.run.queued >= pass.run.batchSize;
  return out;
}

base::Error MetadataMaintenance::runScheduledMetadataMaintenanceTask(const base::Context& ctx) {
  ScheduledMetadataMaintenance attempt = tryScheduledMetadataMaintenance(ctx, now());
  // A full batch is answered like an attempt that did not run, so the task comes back for the
  // rest. A pass that ran with a smaller batch returns success, and a failed one its error.
  if ((!attempt.ran && !attempt.err) || attempt.fullBatch) return kErrScheduledTaskNoWork;
  return attempt.err;
}

// Works in chunks up to limit: 12000 asks for 5000, 5000 and then 2000. It neither checks nor sets
// state_.running, so it can be called from inside a pass. On an error, queued still holds what was
// committed.
MissingMetadataQueued MetadataMaintenance::enqueueMissingMetadataNow(const base::Context& ctx,
                                                                     int64_t limit) {
  MissingMetadataQueued out;
  if (limit < 1 || d_.store == nullptr) return out;
  graph::Store& store = *d_.store;
  ConfigRead read = metadataMaintenanceConfig(ctx);
  if (read.err) {
    out.err = read.err;
    return out;
  }
  const MaintenanceConfig& config = read.config;
  const std::shared_ptr<const enrich::Registry> registry =
      d_.registry ? d_.registry() : std::shared_ptr<const enrich::Registry>();
  const std::vector<std::string> providers = activeMetadataProviderIDs(registry.get());
  const std::vector<std::string> modes = modesWithProviders(registry.get());

  while (out.queued < limit) {
    const int64_t chunk = std::min(limit - out.queued, mm_detail::kMissingChunk);
    // The literal true and false stand where the pass gives ignoreAge and the inverted
    // fillMissingOnly: age is disregarded and entities are taken as in fill-missing mode, whatever
    // the config says.
    auto candidates = store.enrichQueues().MetadataRefreshCandidatesForProviders(
        ctx, now(), config.refreshDays * mm_detail::kDay,
        config.missingArtworkRetryDays * mm_detail::kDay, true, false, providers, modes, chunk);
    if (!candidates) {
      out.err = candidates.error();
      break;
    }
    // No request asks for a full refresh or waits for the window.
    const mm_detail::SortedCandidates work = mm_detail::sortCandidates(
        *candidates, [](const graph::MetadataRefreshCandidate&) { return false; }, false);
    // queueInSlices would write one empty slice for empty work, so the loop ends before it.
    if (work.empty()) break;
    // One stamp for the chunk, whatever its slices.
    const std::string queuedAt = base::FormatNineTime(store.fileQueues().queueNow());
    base::Error err =
        mm_detail::queueInSlices(work, [&](const mm_detail::SortedCandidates& slice, bool) {
          base::Error werr = writeTx(ctx, [&](const base::Context& c, base::sqlite::Executor& tx) {
            return graph::EnrichQueues::enqueueMetadataMaintenanceWorkTx(
                c, tx, slice.enrich, false, {}, slice.refresh, queuedAt);
          });
          if (!werr) out.queued += slice.size();
          return werr;
        });
    if (err) {
      out.err = err;
      break;
    }
    // Fewer candidates than asked for means the list is exhausted, which saves a further query.
    if (static_cast<int64_t>(candidates->size()) < chunk) break;
  }
  // Runs after an error too, since earlier slices may be committed. Both kinds of worker are woken
  // without tracking which kind was queued.
  if (out.queued > 0) afterQueued(ctx, true, true);
  return out;
}

// Gathers the view as far as it can: a setting or count that cannot be read keeps its default, and
// no error is reported for it.
MetadataMaintenanceView MetadataMaintenance::metadataMaintenanceView(const base::Context& ctx,
                                                                     base::Time now) {
  MetadataMaintenanceView v;
  std::map<std::string, std::string> settings;
  if (d_.store != nullptr) {
    if (auto read = d_.store->settings().GetSettingsSkippingUnopened(ctx)) {
      settings = std::move(read->values);
      v.config = maintenanceConfigFrom(settings);
    }
  }
  auto setting = [&settings](std::string_view key) {
    auto it = settings.find(std::string(key));
    return it == settings.end() ? std::string() : it->second;
  };
  v.lastRunAt = setting(mm_detail::kLastRunKey);
  {
    // Copied under one lock, so the fields belong to the same moment of a pass. The store reads
    // and the taskViews hook stay outside it.
    std::lock_guard lock(metadataMaintenanceMu_);
    v.running = state_.running;
    v.lastStartedAt = state_.lastStartedAt;
    v.lastCompletedAt = state_.lastCompletedAt;
    v.lastQueued = state_.lastQueued;
    v.lastMissingArtwork = state_.lastMissingArtwork;
    v.lastMissingDescription = state_.lastMissingDescription;
    v.lastMissingRating = state_.lastMissingRating;
    v.lastError = state_.lastError;
  }
  if (d_.store != nullptr) {
    if (auto p = d_.store->fileQueues().queueProgress(ctx, "metadata_refresh_queue")) {
      v.pending = p->pending;
      v.queueRunning = p->running;
      v.failed = p->failed;
    }
    const std::shared_ptr<const enrich::Registry> registry =
        d_.registry ? d_.registry() : std::shared_ptr<const enrich::Registry>();
    if (auto due = d_.store->enrichQueues().DueProviderEnrichErrorCount(
            ctx, now, activeMetadataProviderIDs(registry.get()))) {
      v.providerRetriesDue = *due;
    }
  }
  // The stored setting, the environment key and the bundled key are all considered; the blocker
  // appears when none of them yields a key.
  if (!keySourceWithBundled(setting("tmdb_api_key"), d_.tmdbKeyEnv, d_.tmdbKeyBundled).first) {
    v.blockers.push_back(tmdbNotConfiguredBlocker());
  }
  // Continuous mode has no opening hour to wait for, so nextRunAt stays empty there and is left
  // out of the JSON.
  if (v.config.mode == "scheduled") {
    v.nextRunAt = base::FormatTrimmedTime(nextMetadataMaintenanceWindow(
        now, v.config.startHour, v.config.endHour, v.lastRunAt, zone_));
  }
  if (d_.taskViews) v.tasks = d_.taskViews(ctx, now);
  return v;
}

// Queues in the background and returns at once. The result of start is dropped, so a refused start
// goes unreported, and an error from the queueing shows up in the diagnostic event alone.
void MetadataMaintenance::startCredentialBackfill() {
  (void)backfills_.start([this](const base::Context& ctx) {
    MissingMetadataQueued q = enqueueMissingMetadataNow(ctx, kCredentialBackfillLimit);
    base::JsonObject fields;
    fields["queued"] = q.queued;
    if (q.err) fields["error"] = std::string(q.err.message());
    diag("metadata_credential_backfill", false, std::move(fields));
  });
}

}  // namespace orvane::server::maintenance

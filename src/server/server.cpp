// Construction, background start-up and ordered shutdown of the Server.
#include "server/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/libraries/libraries.h"
#include "graph/playstate/playstate.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "modes/registry.h"
#include "server/enrich_registry.h"
#include "storage/smb_mounts.h"

namespace orvane::server {
namespace {

constexpr int64_t kMaxImportWorkers = 32;
constexpr int64_t kMaxAnalysisWorkers = 8;
constexpr auto kJobShutdownWait = std::chrono::seconds(15);

// The variable's value trimmed as a positive integer, or nothing.
std::optional<int64_t> envPositiveInt(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v <= 0) {
    return std::nullopt;
  }
  return v;
}

// One step of the background start-up task. A step without run belongs to a
// subsystem that is not built yet and does nothing until then.
struct StartupStep {
  const char* name;
  std::function<void(Server&, const base::Context&, base::Time start)> run;
};

// The start-up steps in their fixed order. The task checks for cancellation
// after the first step only: once the workers start, the rest follows.
std::vector<StartupStep> startupSteps() {
  return {
      {"pre-scan repair of canonical SMB file identities",
       [](Server& s, const base::Context& ctx, base::Time) {
         s.maintenance().runPreScanStartupMaintenance(ctx);
       }},
      {"import workers",
       [](Server& s, const base::Context& ctx, base::Time) { s.startImportWorkers(ctx); }},
      // The task "startup_catalog_maintenance" is among them.
      {"scheduled tasks",
       [](Server& s, const base::Context& ctx, base::Time start) {
         s.maintenance().startScheduledTasks(ctx, start);
       }},
      {"library scan scheduler",
       [](Server& s, const base::Context& ctx, base::Time) { s.startLibraryScanScheduler(ctx); }},
      // 2 s later, the search index's start-up refresh.
      {"library search-index refresh", [](Server& s, const base::Context&,
                                          base::Time) { s.scheduleLibrarySearchIndexRefresh(); }},
      // 30 s later, when no scan runs, the music metadata finalisation.
      {"delayed music finalisation", [](Server& s, const base::Context& ctx,
                                        base::Time) { s.startDelayedMusicFinalization(ctx); }},
      // Merges movies that share an "imdb" or "tmdb" identifier.
      {"duplicate film identity merge",
       [](Server& s, const base::Context&, base::Time) {
         s.maintenance().startDuplicateFilmIdentityMerge();
       }},
      {"resume interrupted scans",
       [](Server& s, const base::Context& ctx, base::Time) { s.resumeInterruptedScans(ctx); }},
  };
}

}  // namespace

// --- environment and setting helpers ---

int64_t configuredImportWorkerCount(std::string_view env) {
  auto v = envPositiveInt(env);
  return v ? std::min(*v, kMaxImportWorkers) : kMaxImportWorkers;
}

int64_t configuredAnalysisWorkerCount(int64_t importWorkers, std::string_view env) {
  if (importWorkers <= 0) return 0;
  int64_t n = envPositiveInt(env).value_or(1);
  return std::min({n, kMaxAnalysisWorkers, importWorkers});
}

int64_t normalizeImportWorkerCount(int64_t requested, std::string_view env) {
  if (requested < 0) return 0;
  if (requested > 0) return std::min(requested, kMaxImportWorkers);
  return configuredImportWorkerCount(env);
}

bool remoteAccessSettingDisabled(std::string_view text) {
  std::string v = base::AsciiLower(base::TrimSpace(text));
  return v == "0" || v == "off" || v == "false" || v == "disabled";
}

void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state) {
  if (state == "ready") {
    base::Logf("{} dataset index ready ({})", name, indexPath);
    return;
  }
  base::Logf("{} dataset index {} ({}); run `orvaned datasets prepare {}`", name, state, indexPath,
             name);
}

// --- construction ---

std::unique_ptr<Server> NewWithOptions(graph::Store* store, modes::Registry* registry,
                                       const storage::Resolver* storage,
                                       std::shared_ptr<const WebFiles> web, std::string version,
                                       ServerOptions opts) {
  std::unique_ptr<Server> s(
      new Server(store, registry, storage, std::move(web), std::move(version), opts));

  // The start time is a wall-clock reading (the scheduled tasks count from it).
  base::Time start = base::Time::Now();
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard<std::mutex> lock(s->scanRetryMu_);
    ctx = s->scanRetryCtx_;
  }
  if (opts.AsyncStart) {
    s->startupWG_.Add(1);
    Server* srv = s.get();
    s->startupThread_ = std::thread([srv, ctx, start] {
      srv->runStartupTask(ctx, start);
      srv->startupWG_.Done();
    });
  } else {
    s->runStartupTask(ctx, start);
  }
  return s;
}

std::unique_ptr<Server> New(graph::Store* store, modes::Registry* registry,
                            const storage::Resolver* storage, std::shared_ptr<const WebFiles> web,
                            std::string version) {
  return NewWithOptions(store, registry, storage, std::move(web), std::move(version),
                        ServerOptions{});
}

Server::Server(graph::Store* store, modes::Registry* registry, const storage::Resolver* storage,
               std::shared_ptr<const WebFiles> web, std::string version, const ServerOptions& opts)
    : Store(store),
      Registry(registry),
      Storage(storage),
      WebFS(std::move(web)),
      Version(std::move(version)),
      FFmpeg(opts.FFmpeg),
      FFprobe(opts.FFprobe),
      FPcalc(opts.FPcalc),
      opts_(opts),
      healthNonce_(opts.HealthNonce) {  // kept as given, not trimmed
  // The live hub (hub_) is made with the members, before the route family
  // that borrows it; it keeps no playback zones yet.

  // Independent contexts from the process's root context.
  auto root = base::Context::Background();
  auto background = base::WithCancel(root);
  scanRetryCtx_ = background.ctx;
  scanRetryCancel_ = background.cancel;

  // Worker counts.
  importWorkers_ = normalizeImportWorkerCount(opts.ImportWorkers, opts.ImportWorkersEnv);
  analysisWorkers_ = configuredAnalysisWorkerCount(importWorkers_, opts.AnalysisWorkersEnv);

  // The scan hub, publishing through the live hub.
  scans_ = std::make_unique<ScanHub>(
      [this](std::string_view topic, const base::JsonValue& data) { live_->Publish(topic, data); });

  // The music finalisation and the search-index request, which the import
  // workers call; then the workers with the jobs they run (their wake-up
  // queue among them).
  // The one-second ticker that paces network-bound enrichment comes with the
  // enrichment pipeline.
  makeMetadataFinalizer();
  makeImportServices();

  // Remote access starts enabled unless the setting turns it off.
  readRemoteAccessSetting();

  // The access-audit writer, counted in maintenanceWG_.
  audit_.start(scanRetryCtx_, maintenanceWG_);

  // The finish hook of every scan.
  scans_->setOnFinish([this] { scanFinished(); });

  // The media cache is prepared (and its failure logged) with the members.
  // What ffmpeg offers the playback transcoders, learnt in the background
  // and ended by the shutdown; then the storage warm-up state file.
  playbackService_.Start();
  storageWarmCachePath_ = opts.StorageWarmCachePath;

  // Plug-ins (manager on the first non-blank of PluginDir,
  // QUORVEX_PLUGINS and "plugins", rescan, plug-in modes) come with the
  // plug-in host, and only when both Store and Registry are present.

  // Reference datasets (IMDb, Discogs, MusicBrainz), each reported
  // through logDatasetStatus, come with the dataset readers.

  // The enrichment provider registry.
  reloadEnrich();
}

void Server::reloadEnrich() {
  EnrichRegistryDeps deps{.mountedSMBPath = storage::MountedSMBPath};
  if (Store != nullptr) {
    graph::Store* store = Store;
    deps.libraryFolders = [store] {
      return store->libraries().AllFolderURIs(base::Context::Background());
    };
  }
  auto fresh = newEnrichRegistry(deps);
  std::lock_guard lock(enrichMu_);
  enrich_ = std::move(fresh);
}

std::shared_ptr<const enrich::Registry> Server::enrichRegistry() {
  std::lock_guard lock(enrichMu_);
  return enrich_;
}

Server::~Server() {
  Shutdown();
  if (startupThread_.joinable()) startupThread_.join();
  // Shutdown cancels the scans without waiting for them, but a cancelled run
  // still writes its end state and calls the finish hook, both of which use
  // members declared after the hub: wait for it while they are alive.
  scans_.reset();
}

void Server::endCallerConnections(const CallerMatch& match) {
  hub_->CloseCallers(match);
  openStreams_.End(match);
}

AuthRouteOptions Server::authRouteOptions() {
  AuthRouteOptions o;
  o.IsOwner = [this](const base::Context& ctx, std::string_view userId) {
    return access_.isEnabledOwner(ctx, userId);
  };
  o.RemoteAccessEnabled = [this](const base::Context&) { return RemoteAccessEnabled(); };
  o.EndConnections = [this](const CallerMatch& match) { endCallerConnections(match); };
  return o;
}

AuthMiddlewareOptions Server::authMiddlewareOptions() {
  AuthMiddlewareOptions o;
  o.RemoteAccessEnabled = [this](const base::Context&) { return RemoteAccessEnabled(); };
  o.ResolveAccountUser = [this](const base::Context& ctx, const AccountClaims& claims) {
    return ResolveAccountUser(ctx, claims);
  };
  return o;
}

void Server::readRemoteAccessSetting() {
  if (Store == nullptr) return;
  std::string value;
  auto err = Store->ReadDB().QueryRow(
      base::Context::Background(), "SELECT value FROM settings WHERE key = ?",
      {"access.remote_enabled"}, [&value](const base::sqlite::Row& row) {
        value = row.Text(0);
        return base::Error();
      });
  // A missing row reads as unset; any other failure leaves remote access on.
  if (err && !err.Is(base::sqlite::kErrNoRows)) return;
  if (remoteAccessSettingDisabled(value)) remoteAccessEnabled_.store(false);
}

// --- start-up task and finish hook ---

void Server::runStartupTask(const base::Context& ctx, base::Time start) {
  auto steps = startupSteps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].run) steps[i].run(*this, ctx, start);
    // Stopping during the pre-scan repair ends the task before any worker,
    // scheduler or scan starts.
    if (i == 0 && ctx.Done()) return;
  }
}

void Server::scanFinished() {
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard<std::mutex> lock(scanRetryMu_);
    ctx = scanRetryCtx_;
  }
  if (!ctx.Done() && Store != nullptr) {
    if (auto err = Store->playState().RebuildWatchedRollups(ctx); err && !ctx.Done()) {
      base::Logf("watched rollup rebuild after scan: {}", err);
    }
  }
  // Refreshing the living home data of the key "default" in the background
  // comes with the discovery rails; there is no living home data yet.

  wakeImportWorkers();
}

// --- shutdown ---

void Server::Shutdown() {
  shutdownOnce_.Do([this] {
    // Playback sessions first: each stopped with "server_shutdown", their
    // FFmpeg processes waited for (at most 15 s in all); then the media
    // jobs: refused from here on, cancelled and waited for (at most 15 s).
    playbackService_.stopPlayback();
    // Prewarm reads, which the shutdown ends as it ends playback.
    prewarm_.Stop();

    // The rest of playback: the capability probe of ffmpeg, if it still
    // runs.
    playbackService_.Stop();

    // Snapshot builds: closed, cancelled and waited for.
    hydrate_.Stop();
    // Discography cache writes of the reference views, likewise.
    reference_.Stop();

    // Scan retries: cancel the background context (every task that took
    // it winds down from here) and stop the retry, resumption and schedule
    // timers.
    stopLibraryScanRetries();

    // Console repair jobs use the scan services, the import workers and the
    // catalogue: cancelled and joined while all of them are still here.
    maintenanceService_.stopConsoleJobs();

    // The storage warm-up loop and the library list's background
    // reachability checks use the catalogue and the storage providers:
    // cancelled and joined here, long before either goes.
    storageWarm_.Stop();
    libraryHealth_.Stop();

    // The start-up task, then the search index's start-up refresh (already
    // cancelled with the scan retries) and every running index batch.
    startupWG_.Wait();
    if (startupThread_.joinable()) startupThread_.join();
    librarySearch_.stop();
    // Timer work that began before the stop (a scan request under way), so
    // that the hub's stop below sees what it requested.
    scanTimerWG_.Wait();

    // Scans: running ones cancelled, queued ones dropped; no wait.
    scans_->StopAll();

    // Import workers, when started: cancel, wake, wait, then their running
    // jobs back to pending; the trailing progress event is dropped.
    stopImportWorkers();

    // Long-lived background loops: the scheduled tasks and the identity
    // merge of the maintenance service, then the rest.
    maintenanceService_.Stop();
    maintenanceWG_.Wait();

    // Listing workers of music scans that a time-out or the cancellation
    // above left behind may still use the storage providers, which the
    // program tears down after the Server.
    if (Registry != nullptr) {
      auto music =
          std::dynamic_pointer_cast<mode::music::Mode>(Registry->Get(mode::music::kModeID));
      if (music && !music->WaitForAbandonedWorkers(kJobShutdownWait)) {
        base::LogLine("music listing worker shutdown timed out");
      }
    }

    // The enrichment pipeline and the one-second ticker of the import
    // workers stop here once they exist.

    // The temporary media cache.
    playbackService_.removeTemporaryMediaCache();

    // The spool of music-file copies, now that no worker can use it.
    if (SpoolCache* spool = spool_.current()) {
      if (auto err = spool->removeFolder()) base::Logf("spool cleanup: {}", err);
    }

    // Live-hub clients.
    hub_->CloseAll();
  });
}

}  // namespace orvane::server

namespace orvane::server {

// --- diagnostics ---

namespace {

// The status view of a reference dataset the Server has not opened.
base::JsonObject missingDatasetView(std::string_view name) {
  return base::JsonObject{
      {"name", name},
      {"state", "missing"},
      {"ready", false},
      {"stale", false},
      {"message", std::string(name) + " dataset index is missing"},
      {"prepareCommand", "orvaned datasets prepare " + std::string(name)}};
}

}  // namespace

DiagSources Server::diagSources() {
  return DiagSources{
      // No dataset reader is part of this build, so no dataset is ever
      // open.
      .datasets =
          [] {
            return base::JsonObject{{"discogs", missingDatasetView("discogs")},
                                    {"imdb", missingDatasetView("imdb")},
                                    {"musicbrainz", missingDatasetView("musicbrainz")}};
          },
      .session = [this]() -> std::optional<std::string> {
        if (Diag == nullptr) return std::nullopt;
        return Diag->Session();
      },
      .queues = [this](const base::Context& ctx) -> std::optional<base::RawJson> {
        if (Store == nullptr) return std::nullopt;
        auto stats = Store->fileQueues().ImportQueueStats(ctx);
        if (!stats) return std::nullopt;
        return base::RawJson{base::ToJSON(*stats)};
      },
      .scans = [this]() -> std::optional<base::RawJson> {
        if (scans_ == nullptr) return std::nullopt;
        return base::RawJson{base::ToJSON(scans_->snapshot())};
      }};
}

}  // namespace orvane::server

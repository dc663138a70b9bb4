// Services the Server holds on behalf of subsystems that are built later:
// each is a small interface, and where the Server must hold one from the
// start it gets an implementation that honestly does nothing (no clients,
// no scans). The owning subsystem replaces the implementation and adds the
// operations it needs; nothing here reports work it did not do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/evidence.h"
#include "core/mode.h"
#include "core/progress.h"
#include "dumpingest/refstore.h"
#include "server/http/http.h"

namespace orvane::enrich {
class Provider;
}
namespace orvane::httpclient {
class Client;
}

namespace orvane::graph {
class Store;
}
namespace orvane::supportdiag {
struct Collection;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server {

// The environment fallbacks of the provider credentials and endpoints that
// the settings view reports the source of (each the variable's value as the
// program found it; unset reads as empty).
struct ProviderKeyEnv {
  std::string TMDBAPIKey;           // TMDB_API_KEY
  std::string BundledTMDBAPIKey;    // QUORVEX_BUNDLED_TMDB_API_KEY
  std::string IGDBClientID;         // IGDB_CLIENT_ID
  std::string IGDBClientSecret;     // IGDB_CLIENT_SECRET
  std::string LastFMAPIKey;         // LASTFM_API_KEY
  std::string DiscogsToken;         // DISCOGS_TOKEN
  std::string BundledDiscogsToken;  // QUORVEX_BUNDLED_DISCOGS_TOKEN
  std::string FanartTVAPIKey;       // FANARTTV_API_KEY
  std::string SetlistFMAPIKey;      // SETLISTFM_API_KEY
  std::string LLMEndpoint;          // QUORVEX_LLM_ENDPOINT
  std::string LLMAPIKey;            // QUORVEX_LLM_API_KEY
  std::string LLMModel;             // QUORVEX_LLM_MODEL
  std::string EmbeddingEndpoint;    // QUORVEX_EMBEDDING_ENDPOINT
  std::string EmbeddingAPIKey;      // QUORVEX_EMBEDDING_API_KEY
  std::string EmbeddingModel;       // QUORVEX_EMBEDDING_MODEL
  std::string AcousticBrainzDump;   // ACOUSTICBRAINZ_DUMP
  std::string AcoustIDAPIKey;       // ACOUSTID_API_KEY
  std::string BundledAcoustIDKey;   // QUORVEX_BUNDLED_ACOUSTID_KEY
  std::string AllMusicEnabled;      // QUORVEX_ALLMUSIC_ENABLED
};

// The live event bus to connected clients (the WebSocket hub, Hub in
// live_hub.h). Safe from any thread.
class LiveHub {
 public:
  virtual ~LiveHub() = default;
  // Sends data on topic to every subscribed client; never waits for one.
  virtual void Publish(std::string_view topic, const base::JsonValue& data) = 0;
  // Closes every client and refuses new ones; later publications reach
  // nobody.
  virtual void CloseAll() = 0;
};

// The plug-in manager. Its operations are added with the plug-in subsystem;
// the Server holds none until then.
class PluginManager {
 public:
  virtual ~PluginManager() = default;
};

// One offline reference dataset (IMDb, Discogs, MusicBrainz) the Server
// opened. Safe from any thread.
class DatasetStore {
 public:
  virtual ~DatasetStore() = default;
  // What the dataset's index reports now (a copy).
  virtual dumpingest::Status Status() = 0;
};

// The diagnostic session log, set by the entry point when one is open.
class SessionLog {
 public:
  virtual ~SessionLog() = default;
  // The session's name ("session-" and the local start time).
  virtual std::string Session() const = 0;
  // Asks for a prompt upload of the log's tail without waiting; a raise
  // while one is pending is dropped.
  virtual void RaiseUrgent() = 0;
};

// The health reporter, set by the entry point when it starts.
class HealthReporter {
 public:
  virtual ~HealthReporter() = default;
};

// The runtime figures that the health checks measure.
struct RuntimeHealth {
  int64_t activeScans = 0;
  int64_t failedScans = 0;
  int64_t canceledScans = 0;
  int64_t playbackSessions = 0;
  int64_t directSessions = 0;
  int64_t remuxSessions = 0;
  int64_t transcodeSessions = 0;

  friend bool operator==(const RuntimeHealth&, const RuntimeHealth&) = default;
};

// --- settings, plug-ins, health report, support bundle, maintenance ---

// The error of an operation whose subsystem this build does not have yet.
// Callers show it as it is; it never stands for success.
extern const base::Error kErrNotAvailable;

// The health reporter's operations that the health-report endpoint uses.
// The reporter set in Server::HealthReports offers them when it is one of
// these; a reporter without them counts as no reporter.
struct HealthReportRunResult {
  base::RawJson report;  // the new report in the health report format
  bool uploaded = false;
  int64_t pending = 0;  // reports still waiting for upload
};
void WriteJSON(base::JsonWriter& w, const HealthReportRunResult& v);

// The busy error of Run: another run or upload holds the reporter.
extern const base::Error kErrHealthReportBusy;

class HealthReportService : public HealthReporter {
 public:
  // The latest stored report; an error when none is stored or unreadable.
  virtual base::Result<base::RawJson> Latest() = 0;
  // Every stored report, in the store's order.
  virtual base::Result<std::vector<base::RawJson>> History() = 0;
  // Runs every check now (trigger "manual" or "releaseVerification").
  virtual base::Result<HealthReportRunResult> Run(const base::Context& ctx,
                                                  std::string_view trigger, bool upload) = 0;
};

// The depth marker that a requested run hands to the health checks.
base::Context WithDeepChecks(const base::Context& ctx, bool deep);
// True when ctx carries the deep marker (false when it carries none).
bool DeepChecks(const base::Context& ctx);

// The plug-in manager's operations used by the plug-in routes, plug-in
// modes and processors. Server::Plugins offers them when it is one of
// these; a manager without them counts as no manager.
struct ClientPlugin {
  std::string id;
  std::string name;
  std::string version;
  std::string type;
  std::string js;                  // left out when empty
  std::string css;                 // left out when empty
  std::string assetsBase;          // left out when empty
  std::vector<std::string> modes;  // left out when empty
};
void WriteJSON(base::JsonWriter& w, const ClientPlugin& v);

struct PluginView {
  base::RawJson manifest;  // the plug-in's manifest object
  bool enabled = false;
  std::string status;                  // "error", "available" or "enabled"
  std::string error;                   // the load error; left out when empty
  std::optional<ClientPlugin> client;  // only for an enabled plug-in with one
};
void WriteJSON(base::JsonWriter& w, const PluginView& v);

// What one processor plug-in observed about one file.
struct ProcessorRun {
  std::string pluginId;
  std::vector<core::Observation> observations;
};

class PluginHost : public PluginManager {
 public:
  // A new discovery; keeps the old set when it fails.
  virtual base::Error Rescan(const base::Context& ctx) = 0;
  virtual std::vector<PluginView> Views() = 0;
  // One mode per mode declaration of each enabled plug-in without errors.
  virtual std::vector<std::shared_ptr<core::ServerMode>> ActiveModes() = 0;
  // One metadata provider per enabled "provider" plug-in without errors
  // whose provider can be built (the others are logged and left out). Their
  // requests go through client; null: each provider's own guarded client.
  virtual std::vector<std::shared_ptr<const enrich::Provider>> ActiveProviders(
      std::shared_ptr<httpclient::Client> client) = 0;
  // Sorted by id; nullopt when no enabled plug-in has a client entry.
  virtual std::optional<std::vector<ClientPlugin>> ActiveClientPlugins() = 0;
  // "plugin not found", "plugin has errors: ...", or the store's error.
  virtual base::Error SetEnabled(const base::Context& ctx, std::string_view id, bool enabled) = 0;
  // Serves one client asset or answers the plain-text 404 itself.
  virtual void ServeAsset(http::ResponseWriter& w, http::Request& r, std::string_view id,
                          std::string_view asset) = 0;
  // The successful runs of every enabled processor plug-in.
  virtual std::vector<ProcessorRun> RunProcessors(const base::Context& ctx,
                                                  const core::ScanAnalysisRequest& req) = 0;
};

// Where processor output is stored as evidence: one provenance record per
// run with the run's observations, together.
class ProcessorEvidence {
 public:
  virtual ~ProcessorEvidence() = default;
  struct Provenance {
    std::string source;      // "plugin.<id>"
    std::string sourceKind;  // "plugin_processor"
    std::string fileId;
    std::string analyzer;  // the plug-in id
  };
  // Stores the provenance record and the observations, each linked to it,
  // all or nothing; answers the record's identifier. Safe from any thread.
  virtual base::Result<std::string> StoreRun(const base::Context& ctx, const Provenance& p,
                                             std::vector<core::Observation> observations) = 0;
};

// The support diagnostics collector and archive builder behind the
// support-bundle download.
struct SupportBundleOptions {
  std::string DatabasePath;
  std::string Version;
  std::string DatabaseDetail = "support";
  bool RunScanner = false;
  bool DetailedMusicEvidence = false;
  bool ReconciliationPreview = false;
  bool FullIntegrityCheck = false;
  int64_t MaxSamples = 100;
  std::string SessionLogDir;
  std::optional<base::Time> Now;  // unset: the collector's own clock
};

struct SupportCollection {
  std::optional<base::Time> generatedAt;  // the report's generation time
  // The full collection, private detail and session-log tails included;
  // the archive holds only its redacted report, never the tails. Null for
  // a collector that builds its archive otherwise.
  std::shared_ptr<const supportdiag::Collection> collection;
};

class SupportDiagnostics {
 public:
  virtual ~SupportDiagnostics() = default;
  // Stops when ctx ends.
  virtual base::Result<SupportCollection> Collect(const base::Context& ctx, graph::Store* store,
                                                  modes::Registry* registry,
                                                  const storage::Resolver* resolver,
                                                  const SupportBundleOptions& opts) = 0;
  // The ZIP archive's bytes.
  virtual base::Result<std::string> BuildZIP(const SupportCollection& c) = 0;
};

// --- end of settings, plug-ins, health report, support bundle, maintenance ---

}  // namespace orvane::server

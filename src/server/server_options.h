// What a Server is built with: its options, what the entry point sets on it
// after construction, the subsystems that come later, and the worker-count
// and setting helpers the entry point shares with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/enrich/enrich_registry.h"
#include "server/http/bounded_open.h"
#include "server/kernel/services.h"
#include "server/routes/smb_shares.h"
#include "server/scan/scan_retry.h"

namespace orvane::auth {
class Auth;
}

namespace orvane::server {

// The options NewWithOptions takes. The maintenance subcommand passes only
// ImportWorkers and the tool paths.
struct ServerOptions {
  // Requested import workers: negative means none, 0 the environment
  // default (ImportWorkersEnv), positive is capped at 32.
  int64_t ImportWorkers = 0;
  std::string FFmpeg;   // path of ffmpeg; empty when not found
  std::string FFprobe;  // path of ffprobe; empty when not found
  std::string FPcalc;   // path of fpcalc; empty when not found
  std::string PluginDir;
  // The WebAssembly plug-in runner program (orvane-wasm-runner); empty:
  // plug-ins with a module are listed but do nothing.
  std::string WASMRunner;
  // Run the start-up task in the background; otherwise NewWithOptions runs
  // it before returning.
  bool AsyncStart = false;
  std::string IMDbIndexPath;     // empty: no IMDb dataset
  std::string DiscogsIndexPath;  // empty: no Discogs dataset
  std::string DiscogsDumpDir;
  std::string MusicBrainzIndexPath;  // empty: no MusicBrainz dataset
  std::string MusicBrainzDumpDir;
  std::string StorageWarmCachePath;
  // The pool of background storage opens (two at a time) when the program
  // shares it with the warm-up that runs before the Server exists; absent:
  // the Server makes its own.
  std::optional<http::OpenSlots> BatchOpenSlots;
  // The user's home folder, where the folder browser starts; empty: "/".
  std::string HomeDir;
  // Persistent media cache; empty means a temporary one removed at shutdown.
  std::string MediaCacheDir;
  // The folder of the catalogue database, where the import previews keep
  // their private manifests ("migration-manifests") and which a confirmed
  // import folder must not hold; empty: previews cannot be kept for apply.
  std::string DataDir;
  // Playback ffmpeg processes that may run at once ("playback.max_transcodes");
  // 0: half the processor cores, at least 1.
  int64_t MaxTranscodes = 0;
  // The enrichment worker counts as the command line gives them
  // (-enrich-local-concurrency, -enrich-online-concurrency); 0 or less takes
  // the default, and the pipeline caps them (ConfigureEnrichmentPipelines).
  int64_t EnrichLocalConcurrency = 0;
  int64_t EnrichOnlineConcurrency = 0;
  // The default local total: QUORVEX_ENRICH_LOCAL_CONCURRENCY when a
  // positive integer, else the processor count; 0: the processor count.
  int64_t EnrichLocalDefault = 0;

  // --- from the process environment, read by the program at start-up ---
  std::string ImportWorkersEnv;    // QUORVEX_IMPORT_WORKERS as set
  std::string AnalysisWorkersEnv;  // QUORVEX_ANALYSIS_WORKERS as set
  std::string HealthNonce;         // QUORVEX_HEALTH_NONCE, kept as given
  std::string VideoEncoderEnv;     // QUORVEX_VIDEO_ENCODER: the preferred video encoder
  // The artwork cache root before links are resolved: QUORVEX_ARTWORK_DIR,
  // else "artwork" beside the catalogue; empty: none.
  std::string ArtworkCacheDir;
  std::string ReleaseHealthTimeout;  // ORVANE_RELEASE_HEALTH_TIMEOUT as set
  // The origins the CORS layer and the cross-site check allow
  // (corsOriginConfig of the origin variables).
  std::vector<std::string> CORSOrigins;
  ProviderKeyEnv ProviderKeys;
  // The clock of the scan retries, the start-up resumption and the scan
  // schedule; borrowed, must outlive the Server. Null: the system clock.
  scan::ScanClock* Clock = nullptr;

  // Tests and benchmarks only, never set by the program: what
  // Server::setServiceEndpointsForTest sets, applied by the constructor
  // before anything runs, so that no job ever reaches the public services.
  struct TestServices {
    ServiceEndpoints endpoints;
    std::chrono::nanoseconds spacing{0};
    std::string extraCAFile;
    // With no spacing: every bucket's own spacing times this (zero: as is).
    double spacingScale = 0;
    // The artwork store's downloads: libcurl CONNECT_TO entries that send
    // the public picture hosts to a local server (loopback admitted,
    // extraCAFile trusted); empty: the store's own client.
    std::vector<std::string> artworkConnectTo;
  };
  std::optional<TestServices> ServicesForTest;
  // Tests only: the base of the import workers' retry delays
  // (import::importRetryDelay), so that a test whose bad file must fail
  // does not wait out the production backoff; absent: the production 2 s.
  std::optional<std::chrono::nanoseconds> ImportRetryBaseDelayForTest;
};

// What the entry point sets on a Server after construction, before
// serving; read at request time.
struct ServerHooks {
  SessionLog* Diag = nullptr;                  // borrowed; may be null
  HealthReporter* HealthReports = nullptr;     // borrowed; may be null
  std::function<void()> AccountAccessChanged;  // may be empty
  // The pairing service whose devices the owner lists and revokes;
  // borrowed, may be null (the device routes then answer 503).
  auth::Auth* Pairing = nullptr;
  // The SMB share settings and their secret store; borrowed, may be null
  // (the SMB share routes then answer 503).
  routes::SMBShares* SMB = nullptr;
};

// The subsystems that come later, each absent until it exists.
struct ServerExtensions {
  std::unique_ptr<PluginManager> Plugins;
  // Reference datasets. IMDb is the IMDb dataset (maintenance::IMDbDataset)
  // when ServerOptions::IMDbIndexPath names an index; DiscogsDS the Discogs
  // one (maintenance::DiscogsDataset) when DiscogsIndexPath names one;
  // MusicBrainzDS the MusicBrainz one (maintenance::MusicBrainzDataset)
  // when MusicBrainzIndexPath names one.
  std::unique_ptr<DatasetStore> IMDb;
  std::unique_ptr<DatasetStore> DiscogsDS;
  std::unique_ptr<DatasetStore> MusicBrainzDS;
  ProcessorEvidence* processorEvidence = nullptr;  // the catalogue's, once it has one
};

// env (QUORVEX_IMPORT_WORKERS, trimmed) when a positive integer, capped at
// 32; else 32.
int64_t configuredImportWorkerCount(std::string_view env);
// 0 when importWorkers <= 0; else env (QUORVEX_ANALYSIS_WORKERS, trimmed)
// when a positive integer, else 1, capped at 8 and at importWorkers.
int64_t configuredAnalysisWorkerCount(int64_t importWorkers, std::string_view env);
// The requested import worker count normalised: negative 0, positive at
// most 32, 0 the environment default (configuredImportWorkerCount of env).
int64_t normalizeImportWorkerCount(int64_t requested, std::string_view env);
// True when text, trimmed and lower-cased, is "0", "off", "false" or
// "disabled".
bool remoteAccessSettingDisabled(std::string_view text);
// Logs whether a reference dataset's index is ready, or how to prepare it.
void logDatasetStatus(std::string_view name, std::string_view indexPath, std::string_view state);

}  // namespace orvane::server

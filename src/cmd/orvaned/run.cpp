// The server run of orvaned and the dispatch of the command line. The
// wiring follows the dependencies in one fixed order and the shutdown takes
// everything down in the reverse sense: the server's own work first while
// the listener still answers, then the listener, then the catalogue.
#include "cmd/orvaned/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "accounts/accounts.h"
#include "auth/auth.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "cmd/orvaned/boot.h"
#include "cmd/orvaned/datasets.h"
#include "cmd/orvaned/environment.h"
#include "cmd/orvaned/health_reporter.h"
#include "cmd/orvaned/maintenance.h"
#include "cmd/orvaned/mcp.h"
#include "diag/session_log.h"
#include "diag/upload.h"  // [tunnel+diag]
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "healthreport/reporter.h"
#include "httpclient/httpclient.h"
#include "migration/command.h"
#include "mode/audiobooks/audiobooks.h"
#include "mode/comics/comics.h"
#include "mode/games/games.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "mode/podcasts/podcasts.h"
#include "mode/tv/tv.h"
#include "secrets/key_file.h"
#include "selfupdate/health.h"
#include "selfupdate/loop.h"
#include "selfupdate/selfupdate.h"
#include "server/access/auth_middleware.h"
#include "server/http/events.h"
#include "server/http/http_server.h"
#include "server/http/middleware.h"
#include "server/http/stats.h"
#include "server/plugins/wasm_host.h"
#include "server/routes/routes_auth.h"
#include "server/routes/routes_health.h"
#include "server/routes/smb_secret_store.h"
#include "server/routes/smb_shares.h"
#include "server/server.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"
#include "tunnel/tunnel.h"  // [tunnel+diag]

namespace orvane::orvaned {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotBuilt = "not available in this build";

// The write end of the signal pipe; -1 while no SignalContext listens. The
// handler may only make async-signal-safe calls, so it just writes a byte.
std::atomic<int> gSignalWriteFd{-1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  int fd = gSignalWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t n = ::write(fd, &b, 1);
    (void)n;  // a full pipe already holds a pending stop
  }
  errno = saved;
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

std::string baseOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  if (dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// A subcommand works on the catalogue it was pointed at (-db or QUORVEX_DB).
// Without one it takes the default catalogue only when that exists, so that
// no subcommand makes a catalogue, its folder or its key where nobody asked.
base::Error defaultCatalogueMissing(const CommandLine& cmd) {
  if (cmd.dbChosen) return {};
  struct stat st {};
  if (::stat(cmd.cfg.DBPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {};
  return base::errorf("no catalogue at {}; name the catalogue to use with -db", cmd.cfg.DBPath);
}

// The migrate subcommand with the arguments after its word, printing to
// standard output; PLEX_TOKEN gives the Plex token when no token file is
// named. It runs to its end: nothing cancels it.
int runMigrate(const std::vector<std::string>& args, const EnvLookup& env) {
  migration::CommandOptions opts;
  opts.envPlexToken = envValue(env, "PLEX_TOKEN");
  if (auto err = migration::RunCommand(base::Context::Background(), args, std::cout, opts)) {
    base::Logf("migration: {}", err);
    return 1;
  }
  return 0;
}

}  // namespace

std::string besideCatalogue(const std::string& dbPath, std::string_view name) {
  return joinPath(dirName(dbPath), name);
}

// The plug-in folder: the configured one trimmed ("plugins" when blank);
// a relative one lies beside the catalogue, not in the working folder.
std::string pluginFolder(const Config& cfg) {
  std::string dir(base::TrimSpace(cfg.PluginDir));
  if (dir.empty()) dir = "plugins";
  if (dir.front() == '/') return dir;
  return besideCatalogue(cfg.DBPath, dir);
}

// --- tool location ---

bool binaryFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> binaryFileNames(std::string_view name) {
  std::string last = baseOf(name);
  auto dot = last.rfind('.');
  if (dot != std::string::npos && base::AsciiLower(last.substr(dot)) == ".exe") {
    return {std::string(name)};
  }
  return {std::string(name) + ".exe", std::string(name)};
}

std::vector<std::string> bundledBinaryCandidates(std::string_view name, std::string_view exe) {
  name = base::TrimSpace(name);
  exe = base::TrimSpace(exe);
  std::vector<std::string> out;
  if (name.empty() || exe.empty()) return out;
  std::string d = dirName(exe);
  std::vector<std::string> folders;
  std::string parent = dirName(d);
  if (baseOf(d) == "MacOS" && baseOf(parent) == "Contents") {
    std::string resources = joinPath(parent, "Resources");
    folders.push_back(joinPath(resources, "bin"));
    folders.push_back(resources);
  }
  folders.push_back(d);
  folders.push_back(joinPath(d, "bin"));
  for (const auto& folder : folders) {
    for (const auto& file : binaryFileNames(name)) {
      std::string p = joinPath(folder, file);
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

std::string resolveBinaryFrom(std::string_view configured, std::string_view name,
                              std::string_view exe, const SearchPath& search,
                              const FileExists& exists) {
  std::string c(base::TrimSpace(configured));
  if (!c.empty()) {
    if (exists(c)) return c;
    return search(c).value_or("");
  }
  for (const auto& candidate : bundledBinaryCandidates(name, exe)) {
    if (exists(candidate)) return candidate;
  }
  return search(std::string(name)).value_or("");
}

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = joinPath(dir.empty() ? "." : dir, name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string resolveBinary(std::string_view configured, std::string_view name) {
  return resolveBinaryFrom(configured, name, executablePath(), lookPath, binaryFileExists);
}

// --- signals ---

SignalContext::SignalContext() : cc_(base::WithCancel(base::Context::Background())) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    // Without a pipe no signal can be turned into a stop; keep the default
    // handling, which ends the process.
    pipe_[0] = pipe_[1] = -1;
    released_ = true;
    return;
  }
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  int readFd = pipe_[0];
  auto cancel = cc_.cancel;
  watcher_ = std::thread([readFd, cancel] {
    char b = 0;
    while (true) {
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // released
      cancel();                      // later signals only repeat this
    }
  });
  gSignalWriteFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

SignalContext::~SignalContext() { Release(); }

void SignalContext::Release() {
  if (released_) return;
  released_ = true;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  gSignalWriteFd.store(-1);
  char stop = 0;
  while (::write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

// --- the run ---

std::unique_ptr<modes::Registry> builtInRegistry() {
  auto registry = std::make_unique<modes::Registry>();
  registry->Register(mode::music::NewMode());
  registry->Register(mode::movies::NewMode());
  registry->Register(mode::tv::NewMode());
  registry->Register(mode::games::NewMode());
  registry->Register(mode::comics::NewMode());
  registry->Register(mode::audiobooks::NewMode());
  registry->Register(mode::podcasts::NewMode());
  return registry;
}

void warnOfUnopenedSecrets(graph::Store& store, server::routes::SMBShares& shares,
                           const std::string& keyPath, bool keyCreated) {
  const base::Context ctx = base::Context::Background();
  std::vector<std::string> unopened;
  if (auto read = store.settings().GetSettingsSkippingUnopened(ctx)) unopened = read->unopened;
  if (auto listed = shares.ListSMBShares(ctx)) {
    for (const auto& s : *listed) {
      if (s.passwordProblem.empty()) continue;
      unopened.push_back("the SMB password of " + s.host + (s.share.empty() ? "" : "/" + s.share));
    }
  }
  if (unopened.empty()) return;
  const std::string what = fmt::format("{} stored secret(s) cannot be opened with it ({})",
                                       unopened.size(), fmt::join(unopened, ", "));
  if (keyCreated) {
    base::Logf(
        "secret key: WARNING: {} was missing and a new key was made, but the catalogue holds "
        "secrets sealed under its old key: {}; put the catalogue's own secret.key back and "
        "restart, or enter these secrets again",
        keyPath, what);
  } else {
    base::Logf(
        "secret key: WARNING: {} does not match the catalogue: {}; put the catalogue's own "
        "secret.key back and restart, or enter these secrets again",
        keyPath, what);
  }
}

namespace {

// The session log that -diag-dir opened, attached to the process logger
// beside standard error until it is closed.
struct SessionLogFile {
  std::unique_ptr<diag::Logger> log;
  bool attached = false;

  void attach(std::unique_ptr<diag::Logger> opened) {
    log = std::move(opened);
    base::SetLogHook([file = log.get()](std::string_view line) { (void)file->Write(line); });
    attached = true;
  }
  // Detaches the log from the process logger (no line is being written to
  // it once that returns), then closes the file. Lines logged later reach
  // standard error only.
  void close() {
    if (!attached) return;
    attached = false;
    base::SetLogHook({});
    (void)log->Close();  // nothing is left to report the close to
  }
  ~SessionLogFile() { close(); }
};

// What the server run holds from its open phase to its shutdown, declared
// in the order it is made: on an early return the members go in reverse,
// the same order the shutdown phase takes them down in.
struct ServerRun {
  // First, so that it goes last: what the other members log as they go
  // still reaches the session log.
  SessionLogFile sessionLogFile;
  EnrichFlags enrich;
  // open
  std::shared_ptr<const server::http::WebFiles> web;
  Clock::time_point bootStart;
  std::string healthNonce;
  std::optional<HandlerSlot> slot;
  std::unique_ptr<server::http::HTTPServer> http;
  std::unique_ptr<secrets::Sealer> sealer;  // borrowed by the store: declared before it
  std::unique_ptr<graph::Store> store;
  // The SMB share settings and the backend of their passwords; the SMB
  // provider and the SMB routes borrow them.
  std::unique_ptr<server::routes::SMBSecretStore> smbSecrets;
  std::unique_ptr<server::routes::SMBShares> smbShares;
  // build
  std::unique_ptr<modes::Registry> registry;
  std::unique_ptr<storage::SMBProvider> smb;
  std::unique_ptr<storage::LocalProvider> local;
  storage::Resolver resolver;
  // The storage warm-up from the state file, started as soon as the
  // resolver exists; cancelled and joined by the shutdown (or on an early
  // return, before the resolver goes).
  struct StartupWarmUp {
    base::CancelableContext stop = base::WithCancel(base::Context::Background());
    std::thread task;
    ~StartupWarmUp() { join(); }
    void join() {
      stop.cancel();
      if (task.joinable()) task.join();
    }
  };
  std::optional<server::http::OpenSlots> batchOpens;  // shared with the Server
  StartupWarmUp startupWarmUp;
  std::unique_ptr<server::Server> srv;
  // The pairing service: the middleware and the pairing routes borrow it
  // until the listener has stopped.
  std::unique_ptr<auth::Auth> pairing;
  std::optional<server::stats::Tracker> tracker;
  // [selfupdate] One empty self-update health record for the life of the
  // process, and the process-wide HTTP client (self-update, diagnostics).
  std::optional<selfupdate::SelfUpdateHealthState> selfUpdateHealth;
  std::optional<httpclient::Client> httpClient;
  // [/selfupdate]
  // The health reporter, when it could be built; the Server's hook borrows
  // it until the Server goes.
  std::unique_ptr<healthreport::Reporter> healthReports;
  std::shared_ptr<server::http::Router> mux;
  // The account service link, when configured; the middleware, its routes
  // and the Server's hook borrow it until the listener has stopped.
  std::unique_ptr<accounts::Client> accounts;
  std::optional<SignalContext> signals;
  // loops
  diag::SessionLog* sessionLog = nullptr;  // [tunnel+diag]
  std::optional<diag::Uploader> diagUploader;
  std::thread diagUploadTask;
  std::thread selfUpdateTask;
  std::unique_ptr<tunnel::Manager> tunnelManager;

  base::Duration sinceBoot() const { return Clock::now() - bootStart; }
};

// Prepares the data folder, answers with the boot handler on the listen
// address and opens the catalogue. False when the run cannot go on (logged).
bool openServer(const Config& cfg, const EnvLookup& env, ServerRun& run) {
  for (const auto& flag : UnsupportedFlagsSet(cfg)) {
    base::Logf("config: {} is not supported and ignored", flag);
  }

  if (auto err = ensurePrivateDataDirectory(cfg.DBPath)) {
    base::Logf("data dir: {}", err);
    return false;
  }
  if (!cfg.DiagDir.empty()) {
    if (auto opened = diag::Logger::Open(cfg.DiagDir)) {
      run.sessionLogFile.attach(std::move(*opened));
      run.sessionLog = run.sessionLogFile.log.get();
    } else {
      base::Logf("diag disabled: {}", opened.error());
    }
  }

  if (auto files = chooseWebFiles(cfg.WebDir)) {
    run.web = *files;
  } else {
    base::Logf("web: {}; serving no web files", files.error());
  }
  run.bootStart = Clock::now();

  run.healthNonce = envValue(env, "QUORVEX_HEALTH_NONCE");
  run.slot.emplace(bootHandler(run.web, run.healthNonce));

  server::http::HTTPServerOptions httpOpts;
  httpOpts.addr = cfg.Addr;
  httpOpts.headerTimeout = std::chrono::seconds(10);
  auto listener = server::http::HTTPServer::Listen(httpOpts, run.slot->AsHandler());
  if (!listener) {
    base::Logf("serve: {}", listener.error());
    return false;
  }
  run.http = std::move(*listener);

  // The catalogue.
  auto opened = graph::Store::Open(cfg.DBPath);
  if (!opened) {
    base::Logf("open db: {}", opened.error());
    return false;
  }
  run.store = std::move(*opened);
  // The key of the stored secrets, beside the catalogue. Without it secrets
  // would be written in the clear, so the run does not go on.
  const std::string keyPath = besideCatalogue(cfg.DBPath, "secret.key");
  bool keyCreated = false;
  auto sealer = secrets::OpenKeyFile(keyPath, &keyCreated);
  if (!sealer) {
    base::Logf("secret key: {}; not starting, since secrets would be stored unsealed",
               sealer.error());
    return false;
  }
  run.sealer = std::move(*sealer);
  run.store->BindSecretSealer(run.sealer.get());
  if (auto err = run.store->settings().SealPlainSecretSettings(base::Context::Background())) {
    base::Logf("secret settings: {}", err);  // retried at the next start
  }
  (void)tightenDataFilePermissions(cfg.DBPath);  // best effort by design
  // The readers open while the rest starts, before the first clients come.
  run.store->WarmReaders();
  base::Logf("boot: graph store open in {}", roundedMillis(run.sinceBoot()));

  // The SMB shares, before storage is built: the first load moves any
  // legacy plain-text passwords out of the setting into the catalogue's
  // sealed secrets.
  run.smbSecrets = std::make_unique<server::routes::CatalogueSMBSecretStore>(run.store->secrets());
  run.smbShares = std::make_unique<server::routes::SMBShares>(*run.store, *run.smbSecrets);
  if (auto err = run.smbShares->PrepareSMBShares(base::Context::Background())) {
    base::Logf("smb shares: {}", err);
  }
  warnOfUnopenedSecrets(*run.store, *run.smbShares, keyPath, keyCreated);
  return true;
}

// The origin announced to the account service: the tunnel's address, else
// the configured domain over https, else the listen address.
std::string accountPublicOrigin(const Config& cfg, std::string tunnelURL) {
  if (!tunnelURL.empty()) return tunnelURL;
  std::string_view domain = base::TrimSpace(cfg.Domain);
  if (!domain.empty()) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (domain.starts_with(scheme)) domain.remove_prefix(scheme.size());
    }
    return "https://" + std::string(domain);
  }
  auto hostPort = splitHostPort(cfg.Addr);
  if (!hostPort) return "http://127.0.0.1:8770";
  std::string host = hostPort->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    host = ::gethostname(name, sizeof(name) - 1) == 0 && name[0] != 0 ? name : "127.0.0.1";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hostPort->second;
}

// The machine's host name, trimmed; "" when unavailable.
std::string machineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return std::string(base::TrimSpace(std::string_view(name)));
}

// The account service link: the client, its access provider from the
// household, the Server's hook and the routes. A client that cannot be
// made disables the account features only; a route that cannot be
// registered ends the run.
base::Error startAccounts(const Config& cfg, ServerRun& run) {
  accounts::Options opts;
  opts.origin = cfg.AccountOrigin;
  opts.tokenPath = besideCatalogue(cfg.DBPath, "account.json");
  opts.serverName = std::string(base::TrimSpace(cfg.ServerName));
  if (opts.serverName.empty()) opts.serverName = machineName();
  opts.version = std::string(BuildVersion());
  auto client = accounts::Client::New(std::move(opts));
  if (!client) {
    base::Logf("orvane account integration disabled: {}", client.error());
    return {};
  }
  run.accounts = std::move(*client);
  run.accounts->ConfigureServerAccess([store = run.store.get()](const base::Context& ctx)
                                          -> base::Result<accounts::ServerAccessProjection> {
    accounts::ServerAccessProjection p;
    auto ids = store->household().ActiveMemberAccountIDs(ctx);
    if (!ids) return ids.error();
    p.accountIds = std::move(*ids);
    auto pending = store->household().ListInvitations(ctx, "pending");
    if (!pending) return pending.error();
    for (const auto& inv : *pending) {
      p.invitations.push_back({inv.hintEmail, inv.hintSteamId});
    }
    return p;
  });
  // The household routes hold a reference to this hook, so setting it now,
  // before serving, reaches them.
  run.srv->Hooks.AccountAccessChanged = [client = run.accounts.get()] {
    client->RefreshServerAccess();
  };
  accounts::RouteOptions routes;
  routes.IsOwner = [srv = run.srv.get()](const base::Context& ctx, std::string_view userId) {
    return srv->shared().access.isEnabledOwner(ctx, userId);
  };
  routes.AllowedOrigins = run.srv->Options().CORSOrigins;
  return accounts::RegisterRoutes(*run.mux, *run.accounts, std::move(routes));
}

// Builds the modes, storage, Server and outer multiplexer, then switches
// the listener from the boot handler to the real one. False when the run
// cannot go on (logged).
bool buildServer(const Config& cfg, const EnvLookup& env, ServerRun& run) {
  // Modes.
  run.registry = builtInRegistry();

  // Storage: local paths first, SMB shares behind them. The provider asks
  // for the stored shares on every credential lookup, so changes made
  // through the SMB routes reach it at once.
  run.smb = storage::NewSMB([shares = run.smbShares.get()] {
    return shares->LoadSMBShares(base::Context::Background());
  });
  run.local = storage::NewLocal(run.smb.get());
  run.resolver = storage::NewResolver({run.local.get(), run.smb.get()});

  // Warm the storage sessions of the libraries the last run saw, while the
  // rest starts; its opens count against the Server's background slots.
  const std::string warmCache = besideCatalogue(cfg.DBPath, "storage-warm.json");
  run.batchOpens.emplace(2);
  run.startupWarmUp.task = std::thread(
      [ctx = run.startupWarmUp.stop.ctx, resolver = &run.resolver, slots = *run.batchOpens,
       warmCache] { server::scan::WarmStorageSessionsFromCache(ctx, resolver, slots, warmCache); });

  // External tools.
  const std::string ffmpeg = resolveBinary(cfg.FFmpegBinary, "ffmpeg");
  const std::string ffprobe = resolveBinary(cfg.FFprobeBinary, "ffprobe");
  const std::string fpcalc = resolveBinary(cfg.FPcalcBinary, "fpcalc");

  // The Server.
  server::ServerOptions opts;
  opts.ImportWorkers = cfg.AnalysisWorkers;
  opts.FFmpeg = ffmpeg;
  opts.FFprobe = ffprobe;
  opts.FPcalc = fpcalc;
  opts.PluginDir = pluginFolder(cfg);
  // The runner is installed beside this program.
  if (std::string runner = server::plugins::wasmRunnerBeside(executablePath());
      binaryFileExists(runner)) {
    opts.WASMRunner = runner;
  }
  opts.AsyncStart = true;
  opts.IMDbIndexPath = besideCatalogue(cfg.DBPath, "imdb.db");
  opts.DiscogsIndexPath = besideCatalogue(cfg.DBPath, "discogs.db");
  opts.DiscogsDumpDir = besideCatalogue(cfg.DBPath, "discogs");
  opts.MusicBrainzIndexPath = besideCatalogue(cfg.DBPath, "musicbrainz.db");
  opts.MusicBrainzDumpDir = besideCatalogue(cfg.DBPath, "musicbrainz");
  opts.StorageWarmCachePath = warmCache;
  opts.BatchOpenSlots = *run.batchOpens;
  opts.HomeDir = envValue(env, "HOME");
  opts.MediaCacheDir = besideCatalogue(cfg.DBPath, "hls-cache");
  opts.DataDir = dirName(cfg.DBPath);
  opts.EnrichLocalConcurrency = run.enrich.local;
  opts.EnrichOnlineConcurrency = run.enrich.online;
  opts.EnrichLocalDefault =
      enrichConcurrencyDefault(env, "QUORVEX_ENRICH_LOCAL_CONCURRENCY",
                               static_cast<int64_t>(std::thread::hardware_concurrency()));
  if (auto cap = run.store->settings().GetSetting(base::Context::Background(),
                                                  "playback.max_transcodes")) {
    opts.MaxTranscodes = maxTranscodesSetting(*cap);
  }
  serverEnvironment(env, cfg.DBPath, opts);
  run.srv = server::NewWithOptions(run.store.get(), run.registry.get(), &run.resolver, run.web,
                                   std::string(BuildVersion()), opts);
  // A media cache folder that cannot be used safely stops the start.
  if (auto err = run.srv->playback().MediaCacheError()) {
    base::Logf("serve: {}", err);
    return false;
  }
  run.srv->Hooks.SMB = run.smbShares.get();
  // The shared services' urgent diagnostic events raise the session log.
  run.srv->Hooks.Diag = run.sessionLogFile.log.get();
  run.srv->shared().storageWarm.Start();

  // The tools found.
  if (!ffmpeg.empty()) base::Logf("transcoding enabled (ffmpeg: {})", ffmpeg);
  if (!ffprobe.empty()) base::Logf("local media probing enabled (ffprobe: {})", ffprobe);
  if (!fpcalc.empty()) base::Logf("acoustic fingerprinting enabled (fpcalc: {})", fpcalc);

  // Streaming-client statistics.
  run.tracker.emplace(std::chrono::seconds(cfg.ClientWindowSec), 4096, 65536);
  run.selfUpdateHealth.emplace();  // [selfupdate]
  run.httpClient.emplace();        // [selfupdate]

  // The outer multiplexer: status, heartbeat and client events beside the
  // Server's route table.
  run.mux = std::make_shared<server::http::Router>();
  server::routes::InfraDeps infra;
  infra.Tracker = &*run.tracker;
  // A client's playback report is a diagnostic event, urgent for an error.
  infra.RecordClientEvent = [srv = run.srv.get()](const base::JsonObject& event) {
    const base::JsonValue* kind = event.if_contains("event");
    const bool urgent = kind != nullptr && kind->is_string() && kind->get_string() == "error";
    srv->shared().recordDiag("playback_client", urgent, event);
  };
  infra.Version = std::string(BuildVersion());
  if (auto err = server::routes::RegisterInfra(*run.mux, std::move(infra))) {
    base::Logf("serve: {}", err);
    return false;
  }
  // Pairing and sessions, on the catalogue's own database.
  auto pairing = auth::Auth::New(&run.store->DB(), &run.store->ReadDB());
  if (!pairing) {
    base::Logf("auth: {}", pairing.error());
    return false;
  }
  run.pairing = std::move(*pairing);
  run.srv->Hooks.Pairing = run.pairing.get();
  if (auto err =
          server::routes::RegisterAuthRoutes(*run.mux, *run.pairing, run.srv->authRouteOptions())) {
    base::Logf("serve: {}", err);
    return false;
  }
  if (!std::string(base::TrimSpace(cfg.AccountOrigin)).empty()) {
    if (auto err = startAccounts(cfg, run)) {
      base::Logf("serve: {}", err);
      return false;
    }
  }
  if (auto err = run.mux->Handle("/", run.srv->Handler())) {
    base::Logf("serve: {}", err);
    return false;
  }

  // Who is calling, around everything.
  server::access::AuthMiddlewareOptions authOpts = run.srv->authMiddlewareOptions();
  authOpts.TrustLoopback = true;
  authOpts.TrustedProxies = splitCSV(cfg.TrustedProxies);
  authOpts.AllowedOrigins = run.srv->Options().CORSOrigins;
  // Account tokens are accepted only with the account service.
  if (run.accounts) authOpts.Account = run.accounts.get();
  server::http::Handler real = server::access::AuthMiddleware(
      [mux = run.mux](server::http::ResponseWriter& w, server::http::Request& r) {
        mux->Serve(w, r);
      },
      *run.pairing, std::move(authOpts));

  // From here a stop signal starts the ordered shutdown.
  run.signals.emplace();

  // Health reports: scheduled under the signal context, 15 s after start
  // and then every six hours.
  if (auto reporter = newHealthReporter(*run.store, *run.srv, &*run.tracker, run.web,
                                        &*run.selfUpdateHealth, cfg, env)) {
    run.healthReports = std::move(*reporter);
    run.srv->Hooks.HealthReports = run.healthReports.get();
    run.healthReports->Start(run.signals->ctx(), std::chrono::seconds(15), std::chrono::hours(6));
  } else {
    base::Logf("health reporting unavailable: {}", reporter.error());
  }

  // Switch to the real handler.
  run.slot->Store(std::move(real));
  // The bound address, so that a start on port 0 tells its callers the port.
  base::LogLine(readyLine(BuildVersion(), run.http->Addr(), run.sinceBoot(), cfg.DBPath,
                          run.registry->IDs()));
  return true;
}

// Starts the background loops of the process: the diagnostics upload, the
// self-update check and the tunnel supervisor. All end with the signal
// context.
void startLoops(const Config& cfg, const EnvLookup& env, ServerRun& run) {
  const base::Context& ctx = run.signals->ctx();
  // [tunnel+diag] The diagnostics upload loop, when a session log is open,
  // a broker base is set and telemetry is not switched off.
  run.diagUploader.emplace(
      diag::Uploader{*run.httpClient, *run.store, run.sessionLog, diagUploadEnvironment(env)});
  if (diag::uploadEnabled(run.sessionLog, cfg.BrokerBase, run.diagUploader->options)) {
    run.diagUploadTask = std::thread(
        [ctx, &cfg, &up = *run.diagUploader] { diag::diagUploadLoop(ctx, cfg.BrokerBase, up); });
  }
  // [/tunnel+diag]

  // Self-update and the tunnel.
  // [selfupdate] Started on every run; the loop decides itself whether it is
  // disabled, idle or checking (and says so once when this build has no
  // release public key).
  selfupdate::LoopConfig selfUpdateCfg;
  selfUpdateCfg.manifestURL = cfg.UpdateManifest;
  selfUpdateCfg.noSelfUpdate = cfg.NoSelfUpdate;
  selfUpdateCfg.dataDir = dirName(cfg.DBPath);
  selfUpdateCfg.publicKey = selfupdate::ReleasePublicKey();
  selfUpdateCfg.client = &*run.httpClient;
  selfUpdateCfg.healthNonce = run.healthNonce;
  run.selfUpdateTask =
      std::thread([ctx, cfg = std::move(selfUpdateCfg), &health = *run.selfUpdateHealth] {
        selfupdate::selfUpdateLoop(ctx, BuildVersion(), health, cfg);
      });
  // [/selfupdate]
  // [tunnel+diag] The tunnel supervisor, only for a token or quick tunnels
  // (a hostname alone starts nothing).
  if (!cfg.TunnelToken.empty() || cfg.TunnelQuick) {
    tunnel::Config tunnelCfg;
    tunnelCfg.LocalAddr = cfg.Addr;
    tunnelCfg.Token = cfg.TunnelToken;
    tunnelCfg.Hostname = cfg.Domain;
    tunnelCfg.QuickTunnel = cfg.TunnelQuick;
    tunnelCfg.Binary = cfg.TunnelBinary;
    tunnelCfg.SearchPath = envValue(env, "PATH");
    run.tunnelManager = std::make_unique<tunnel::Manager>(std::move(tunnelCfg));
    run.tunnelManager->Start(ctx);
    if (std::string url = run.tunnelManager->PublicURL(); !url.empty()) {
      base::Logf("remote access ready: {} (pair a device from the local console to use it)", url);
    }
  }
  // [/tunnel+diag]
  // The account announce loop, with the public origin as it is at each
  // announce (a quick tunnel learns its address late).
  if (run.accounts) {
    run.accounts->StartAnnounceLoop(ctx, [&cfg, tunnel = run.tunnelManager.get()] {
      return accountPublicOrigin(cfg, tunnel ? tunnel->PublicURL() : std::string());
    });
    if (run.accounts->Linked()) {
      base::Logf("orvane account: linked to {} \u2014 announcing every 60s",
                 run.accounts->origin());
    } else {
      base::Logf(
          "orvane account: not linked; GET /api/account/link/start on the local console to link "
          "this server to {}",
          run.accounts->origin());
    }
  }
}

// Blocks until a stop signal arrives.
void waitForStop(const ServerRun& run) { run.signals->ctx().Wait(); }

// The ordered shutdown: the loops, the Server's own work while the listener
// still answers, then the listener, then the catalogue.
void shutDownServer(const Config& cfg, ServerRun& run) {
  base::LogLine("shutting down\u2026");
  run.selfUpdateTask.join();  // [selfupdate] ends with the signal context
  // [tunnel+diag] The last diagnostics upload after the loop has ended, then
  // the tunnel (the health-report flush belongs between the two).
  if (run.diagUploadTask.joinable()) run.diagUploadTask.join();
  if (diag::uploadEnabled(run.sessionLog, cfg.BrokerBase, run.diagUploader->options)) {
    base::CancelableContext last =
        base::WithTimeout(base::Context::Background(), diag::kAttemptTimeout);
    diag::diagUploadOnce(last.ctx, cfg.BrokerBase, *run.diagUploader);
    last.cancel();
  }
  // The health reports still queued, for at most 10 s.
  if (run.healthReports) {
    base::CancelableContext flush =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    (void)run.healthReports->Flush(flush.ctx);
    flush.cancel();
  }
  if (run.tunnelManager) run.tunnelManager->Stop();
  // [/tunnel+diag]
  // The announce loop and link polls read the catalogue: joined here.
  if (run.accounts) run.accounts->Stop();
  run.startupWarmUp.join();
  run.srv->Shutdown();
  (void)run.http->Shutdown(std::chrono::seconds(5));  // stragglers are cut off
  run.http.reset();
  run.signals->Release();
  run.srv->Hooks.AccountAccessChanged = nullptr;
  run.accounts.reset();
  // The reporter's checks read the Server and the catalogue: closed first.
  run.srv->Hooks.HealthReports = nullptr;
  if (run.healthReports) {
    if (auto err = run.healthReports->Close()) base::Logf("health reports: close: {}", err);
    run.healthReports.reset();
  }
  run.srv.reset();
  run.pairing.reset();
  (void)run.store->Close();    // nothing is left to report the close to
  run.sessionLogFile.close();  // last: every line of the run is in it
}

}  // namespace

int RunServer(const Config& cfg, const EnvLookup& env, EnrichFlags enrich) {
  ServerRun run;
  run.enrich = enrich;
  if (!openServer(cfg, env, run)) return 1;
  if (!buildServer(cfg, env, run)) return 1;
  startLoops(cfg, env, run);
  waitForStop(run);
  shutDownServer(cfg, run);
  return 0;
}

int Main(const std::vector<std::string>& args) {
  int64_t cpus = static_cast<int64_t>(std::thread::hardware_concurrency());
  const EnvLookup env = ProcessEnv();
  ParseOutcome parsed = ParseCommandLine(args, env, cpus);
  if (!parsed.cmd) {
    std::fputs(parsed.stderrText.c_str(), stderr);
    return parsed.exitCode;
  }
  const CommandLine& cmd = *parsed.cmd;
  const Action action = ChooseAction(cmd);
  if (action != Action::kMigrate && action != Action::kVersion && action != Action::kServe) {
    if (auto err = defaultCatalogueMissing(cmd)) {
      const std::string_view word = SubcommandWord(cmd.subcommand);
      base::Logf("{}: {}", word.empty() ? std::string_view("-prepare-datasets") : word, err);
      return 1;
    }
  }
  switch (action) {
    case Action::kMigrate:
      return runMigrate(cmd.args, env);
    case Action::kVersion:
      std::fputs((std::string(BuildVersion()) + "\n").c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case Action::kMcp:
      return runMCP(cmd.cfg);
    case Action::kPrepareDatasets:
      if (auto err = prepareDatasetsFromArgs(base::Context::Background(),
                                             splitCSV(cmd.prepareDatasets), cmd.cfg)) {
        base::Logf("datasets prepare: {}", err);
        return 1;
      }
      return 0;
    case Action::kDatasets:
      return runDatasets(cmd.args, cmd.cfg);
    case Action::kBackfill:
      return runBackfill(cmd.args.empty() ? std::string() : cmd.args[0], cmd.cfg);
    case Action::kRepairMusicArtists:
      return runRepairMusicArtists(cmd.cfg);
    case Action::kRefdata:
      return runRefData(cmd.args, cmd.cfg);
    case Action::kServe:
      break;
  }
  return RunServer(
      cmd.cfg, env,
      EnrichFlags{.local = cmd.enrichLocalConcurrency, .online = cmd.enrichOnlineConcurrency});
}

}  // namespace orvane::orvaned

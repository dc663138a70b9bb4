// Command-line parsing for orvaned: a small flag set with the usual rules
// (one or two hyphens, "-name=value" or "-name value", booleans by name
// alone or "-name=false", "--" ends the flags), whose defaults come from the
// environment when the flag is registered. Flags may stand before and after
// a subcommand word and its arguments.
#include "cmd/orvaned/config.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "cmd/orvaned/datasets.h"

#ifndef ORVANE_BUILD_VERSION
#define ORVANE_BUILD_VERSION "0.0.0"
#endif

namespace orvane::orvaned {

namespace {

constexpr std::string_view kProgramName = "orvaned";
constexpr std::string_view kDefaultAddr = "127.0.0.1:8770";
constexpr std::string_view kCommandUsage =
    "usage: orvaned [flags] [backfill [library] | repair-music-artists | mcp | "
    "datasets prepare <targets> | refdata <what> [args]] [flags]\n"
    "       orvaned migrate snapshot|dry-run|apply [options]";

// Decimal integer with an optional sign, nothing else; nullopt otherwise.
// "parse error" and "value out of range" are told apart for flag messages.
enum class IntParse { kOk, kSyntax, kRange };
IntParse parseDecimal(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return IntParse::kSyntax;
  for (char c : digits) {
    if (c < '0' || c > '9') return IntParse::kSyntax;
  }
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return IntParse::kRange;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return IntParse::kRange;
    v = -v;
  }
  out = v;
  return IntParse::kOk;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

enum class Kind { kText, kInt, kBool };

// One registered flag. set returns the error text for a value that does not
// parse ("" when it was stored).
struct Flag {
  std::string name;
  Kind kind;
  std::string help;
  std::function<std::string(std::string_view)> set;
  std::function<std::string()> defaultText;  // the value at registration, for usage
  std::string env;  // the environment variable the default comes from; "" when none
};

class FlagSet {
 public:
  void Text(std::string name, std::string* field, std::string help, std::string env = "") {
    flags_.push_back(Flag{std::move(name), Kind::kText, std::move(help),
                          [field](std::string_view v) {
                            *field = std::string(v);
                            return std::string();
                          },
                          [def = *field] { return base::Quote(def); }, std::move(env)});
  }
  void Int(std::string name, int64_t* field, std::string help, std::string env = "") {
    flags_.push_back(Flag{std::move(name), Kind::kInt, std::move(help),
                          [field](std::string_view v) {
                            int64_t n = 0;
                            switch (parseDecimal(v, n)) {
                              case IntParse::kOk:
                                *field = n;
                                return std::string();
                              case IntParse::kRange:
                                return std::string("value out of range");
                              case IntParse::kSyntax:
                                break;
                            }
                            return std::string("parse error");
                          },
                          [def = *field] { return std::to_string(def); }, std::move(env)});
  }
  void Bool(std::string name, bool* field, std::string help, std::string env = "") {
    flags_.push_back(Flag{std::move(name), Kind::kBool, std::move(help),
                          [field](std::string_view v) {
                            auto b = parseBool(v);
                            if (!b) return std::string("parse error");
                            *field = *b;
                            return std::string();
                          },
                          [def = *field] { return std::string(def ? "true" : "false"); },
                          std::move(env)});
  }

  const Flag* Find(std::string_view name) const {
    for (const auto& f : flags_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

  std::string Usage() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string out = fmt::format("Usage of {}:\n", kProgramName);
    for (const Flag* f : sorted) {
      out += "  -" + f->name;
      if (f->kind == Kind::kText) out += " string";
      if (f->kind == Kind::kInt) out += " int";
      out += "\n    \t" + f->help + " (default " + f->defaultText();
      if (!f->env.empty()) out += ", env " + f->env;
      out += ")\n";
    }
    return out;
  }

  // Parses the flags in args, wherever they stand; `rest` receives the
  // other arguments in order, and every argument after "--" (which is
  // dropped). The names of the flags given are added to `given`. The result
  // is nullopt on success, else {exit code, stderr text}.
  std::optional<std::pair<int, std::string>> Parse(const std::vector<std::string>& args,
                                                   std::vector<std::string>& rest,
                                                   std::vector<std::string>& given) const {
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i];
      if (s.size() < 2 || s[0] != '-') {
        rest.push_back(s);
        ++i;
        continue;
      }
      std::size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {  // "--" ends the flags and is dropped
          ++i;
          break;
        }
      }
      std::string name = s.substr(minuses);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return fail(fmt::format("bad flag syntax: {}", s));
      }
      ++i;
      bool hasValue = false;
      std::string value;
      if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        hasValue = true;
      }
      const Flag* f = Find(name);
      if (f == nullptr) {
        if (name == "help" || name == "h") {
          return std::make_pair(0, std::string(kCommandUsage) + "\n" + Usage());
        }
        return fail(fmt::format("flag provided but not defined: -{}", name));
      }
      given.push_back(name);
      if (f->kind == Kind::kBool) {
        if (!hasValue) value = "true";
        if (auto err = f->set(value); !err.empty()) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, err));
        }
        continue;
      }
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
      if (auto err = f->set(value); !err.empty()) {
        return fail(
            fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, err));
      }
    }
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return std::nullopt;
  }

  // A refused command line: the message, the usage line and the flags.
  std::pair<int, std::string> fail(const std::string& msg) const {
    return {2, msg + "\n" + std::string(kCommandUsage) + "\n" + Usage()};
  }

 private:
  std::vector<Flag> flags_;
};

// Registers the 39 flags on fs with their environment defaults; the fields
// of out receive the defaults now and the parsed values later.
void registerFlags(FlagSet& fs, CommandLine& out, const EnvLookup& env, int64_t logicalCPUs) {
  Config& c = out.cfg;
  auto text = [&](const char* name, std::string* field, const char* var, std::string builtin,
                  const char* help) {
    auto v = env(var);
    *field = v ? *v : std::move(builtin);
    fs.Text(name, field, help, var);
  };
  auto integer = [&](const char* name, int64_t* field, const char* var, int64_t builtin,
                     const char* help) {
    *field = envInt(env, var, builtin);
    fs.Int(name, field, help, var);
  };
  // Switches that only the exact value "1" turns on from the environment.
  auto switchOne = [&](const char* name, bool* field, const char* var, const char* help) {
    auto v = env(var);
    *field = v && *v == "1";
    fs.Bool(name, field, help, var);
  };

  std::string dbDefault;
  {
    auto dir = UserConfigDir(env);
    dbDefault = defaultDBPath(dir ? std::string_view(*dir) : std::string_view());
  }

  // The entry point's own flags.
  out.enrichLocalConcurrency =
      enrichConcurrencyDefault(env, "QUORVEX_ENRICH_LOCAL_CONCURRENCY", logicalCPUs);
  fs.Int("enrich-local-concurrency", &out.enrichLocalConcurrency,
         "parallel local enrichment workers for local datasets and sidecars",
         "QUORVEX_ENRICH_LOCAL_CONCURRENCY");
  out.enrichOnlineConcurrency =
      enrichConcurrencyDefault(env, "QUORVEX_ENRICH_ONLINE_CONCURRENCY", 8);
  fs.Int("enrich-online-concurrency", &out.enrichOnlineConcurrency,
         "background online enrichment workers", "QUORVEX_ENRICH_ONLINE_CONCURRENCY");
  out.prepareDatasets.clear();
  fs.Text("prepare-datasets", &out.prepareDatasets,
          "build/refresh reference dataset indexes and exit (imdb,discogs,musicbrainz,all)");

  text("addr", &c.Addr, "QUORVEX_ADDR", std::string(kDefaultAddr),
       "HTTP listen address (loopback by default; LAN/remote clients must pair)");
  text("db", &c.DBPath, "QUORVEX_DB", dbDefault, "sqlite database path (default: user config dir)");
  text("web", &c.WebDir, "QUORVEX_WEB", "", "serve web client from this dir (default: embedded)");
  text("plugins", &c.PluginDir, "QUORVEX_PLUGINS", "plugins",
       "drop-in plugin folder (a relative one lies beside the database)");
  integer("scan-concurrency", &c.ScanConcurrency, "QUORVEX_SCAN_CONCURRENCY", 4,
          "parallel file workers during a library scan");
  integer("analysis-workers", &c.AnalysisWorkers, "QUORVEX_ANALYSIS_WORKERS", 32,
          "bounded async metadata workers (heavy analysis and enrichment use smaller lanes)");
  integer("stream-chunk-kb", &c.StreamChunkKB, "QUORVEX_STREAM_CHUNK_KB", 256,
          "byte-Range chunk size for stream/artwork responses (KiB)");
  integer("artwork-cache-mb", &c.ArtworkCacheMB, "QUORVEX_ARTWORK_CACHE_MB", 128,
          "in-memory artwork cache ceiling (MiB)");
  text("ffmpeg", &c.FFmpegBinary, "QUORVEX_FFMPEG", "",
       "ffmpeg binary for on-the-fly transcoding (default: PATH lookup; empty+not-found "
       "disables it)");
  text("ffprobe", &c.FFprobeBinary, "QUORVEX_FFPROBE", "",
       "ffprobe binary for import-time metadata extraction (default: PATH lookup; "
       "empty+not-found disables it)");
  text("fpcalc", &c.FPcalcBinary, "QUORVEX_FPCALC", "",
       "fpcalc binary for optional Chromaprint fingerprints (default: PATH lookup; "
       "empty+not-found disables it)");
  integer("client-window", &c.ClientWindowSec, "QUORVEX_CLIENT_WINDOW", 30,
          "seconds a client heartbeat stays fresh before it is inactive");
  text("tunnel-token", &c.TunnelToken, "QUORVEX_TUNNEL_TOKEN", "",
       "Cloudflare named-tunnel token for remote access (no inbound ports)");
  switchOne("tunnel-quick", &c.TunnelQuick, "QUORVEX_TUNNEL_QUICK",
            "ephemeral trycloudflare.com quick tunnel (testing only, no account needed)");
  text("cloudflared", &c.TunnelBinary, "QUORVEX_CLOUDFLARED", "",
       "cloudflared binary path (default: PATH lookup)");
  text("domain", &c.Domain, "QUORVEX_DOMAIN", "",
       "public hostname for remote clients; empty = LAN only");
  text("trusted-proxies", &c.TrustedProxies, "QUORVEX_TRUSTED_PROXIES", "",
       "comma-separated proxy IPs whose X-Forwarded-For is honored");
  // The product's own online services have no built-in origin: they stay
  // off until the owner names one.
  text("account-origin", &c.AccountOrigin, "QUORVEX_ACCOUNT_ORIGIN", "",
       "account service origin (link/announce/token validation); empty = disabled");
  text("server-name", &c.ServerName, "QUORVEX_SERVER_NAME", "",
       "server name announced to the Orvane account registry (default: hostname)");
  switchOne("relay", &c.RelayEnabled, "QUORVEX_RELAY",
            "enable the outbound relay to the control-plane worker");
  text("cert", &c.CertFile, "QUORVEX_CERT", "", "TLS cert (fullchain); empty = self-signed / HTTP");
  text("key", &c.KeyFile, "QUORVEX_KEY", "", "TLS private key");
  text("content-base", &c.ContentBase, "QUORVEX_CONTENT_BASE", "",
       "OTA content root (manifest+subscribe); empty = embedded only");
  switchOne("activate", &c.Activate, "QUORVEX_ACTIVATE",
            "enable broker-backed stable public hostname activation");
  text("activate-broker", &c.ActivateBroker, "QUORVEX_ACTIVATE_BROKER", "",
       "activation broker origin");
  text("activate-token", &c.ActivateToken, "QUORVEX_ACTIVATE_TOKEN", "",
       "activation broker account bearer token");
  text("activate-target", &c.ActivateTarget, "QUORVEX_ACTIVATE_TARGET", "",
       "A/AAAA/CNAME target published for this server during activation");
  text("diag-dir", &c.DiagDir, "QUORVEX_DIAG_DIR", "",
       "session diagnostics directory; empty = disabled");
  text("broker", &c.BrokerBase, "QUORVEX_BROKER", "",
       "cloud broker base URL for diagnostics upload; empty = disabled");
  text("health-dir", &c.HealthDir, "QUORVEX_HEALTH_DIR", "",
       "private content-blind health report directory; empty = beside database");
  text("health-base", &c.HealthBase, "QUORVEX_HEALTH_BASE", "",
       "product relay for scoped health uploads; empty = local reports only");
  c.HealthUpload = envBool(env, "QUORVEX_HEALTH_UPLOAD", true);
  fs.Bool("health-upload", &c.HealthUpload,
          "upload content-blind health reports automatically; set false to keep reports local",
          "QUORVEX_HEALTH_UPLOAD");
  text("selfupdate-manifest", &c.UpdateManifest, "QUORVEX_UPDATE_MANIFEST", "",
       "release manifest URL for the daily payload self-update check; empty = disabled");
  switchOne("no-selfupdate", &c.NoSelfUpdate, "QUORVEX_NO_SELFUPDATE",
            "disable the daily payload self-update check");
  c.ShowVersion = false;
  fs.Bool("version", &c.ShowVersion, "print the build version and exit");
  c.DatasetForce = false;
  fs.Bool("force", &c.DatasetForce,
          "datasets prepare: install a new index even when it holds no rows, or 1 % or less of "
          "the rows of the one it replaces");
  c.DatasetOriginIMDb = env("QUORVEX_DATASET_ORIGIN_IMDB").value_or("");
  c.DatasetDownload = env("QUORVEX_DATASET_DOWNLOAD").value_or("");
  c.DatasetOriginDiscogs = env("QUORVEX_DATASET_ORIGIN_DISCOGS").value_or("");
  c.DatasetOriginMusicBrainz = env("QUORVEX_DATASET_ORIGIN_MUSICBRAINZ").value_or("");
}

// Whether a help request is about the datasets: the word "datasets"
// stands among the arguments before "--".
bool asksDatasetsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "datasets") return true;
  }
  return false;
}

}  // namespace

std::string_view BuildVersion() { return ORVANE_BUILD_VERSION; }

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string_view SubcommandWord(Subcommand s) {
  switch (s) {
    case Subcommand::kNone:
      return "";
    case Subcommand::kMigrate:
      return "migrate";
    case Subcommand::kBackfill:
      return "backfill";
    case Subcommand::kRepairMusicArtists:
      return "repair-music-artists";
    case Subcommand::kMcp:
      return "mcp";
    case Subcommand::kRefdata:
      return "refdata";
    case Subcommand::kDatasets:
      return "datasets";
  }
  return "";
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const EnvLookup& env,
                              int64_t logicalCPUs) {
  ParseOutcome outcome;
  CommandLine cmd;
  std::vector<std::string> rest = args;
  if (!rest.empty() && rest[0] == "migrate") {
    // The migration command parses its own arguments; none of ours apply.
    cmd.subcommand = Subcommand::kMigrate;
    cmd.args.assign(rest.begin() + 1, rest.end());
    outcome.cmd = std::move(cmd);
    return outcome;
  }
  FlagSet fs;
  registerFlags(fs, cmd, env, logicalCPUs);
  std::vector<std::string> given;
  auto refuse = [&](std::pair<int, std::string> end) {
    outcome.exitCode = end.first;
    outcome.stderrText = std::move(end.second);
    return outcome;
  };
  if (auto end = fs.Parse(rest, cmd.args, given)) {
    if (end->first == 0 && asksDatasetsHelp(rest)) end->second = datasetsHelpText(cmd.cfg.DBPath);
    return refuse(std::move(*end));
  }
  cmd.dbChosen =
      env("QUORVEX_DB").has_value() || std::find(given.begin(), given.end(), "db") != given.end();
  // The first argument that is not a flag chooses the subcommand, whether
  // flags stand before it or not.
  if (!cmd.args.empty()) {
    for (Subcommand s : {Subcommand::kBackfill, Subcommand::kRepairMusicArtists, Subcommand::kMcp,
                         Subcommand::kRefdata, Subcommand::kDatasets}) {
      if (cmd.args[0] == SubcommandWord(s)) {
        cmd.subcommand = s;
        cmd.args.erase(cmd.args.begin());
        break;
      }
    }
  }
  if (cmd.cfg.DatasetForce && cmd.subcommand != Subcommand::kDatasets &&
      cmd.prepareDatasets.empty()) {
    return refuse(fs.fail("-force is only for datasets prepare and -prepare-datasets"));
  }
  // Arguments that nothing takes are refused rather than ignored, so a
  // misplaced word never starts the server or runs on another catalogue.
  // -version prints the version whatever else is given.
  if (!cmd.cfg.ShowVersion) {
    std::size_t allowed = 0;
    switch (cmd.subcommand) {
      case Subcommand::kBackfill:
        allowed = 1;
        break;
      case Subcommand::kRefdata:
      case Subcommand::kDatasets:
        allowed = cmd.args.size();  // their own commands check them
        break;
      default:
        break;
    }
    if (cmd.args.size() > allowed) {
      const std::string& extra = cmd.args[allowed];
      if (cmd.subcommand == Subcommand::kNone) {
        return refuse(fs.fail(extra == "migrate"
                                  ? std::string("migrate must be the first argument")
                                  : fmt::format("unknown subcommand {}", base::Quote(extra))));
      }
      return refuse(fs.fail(fmt::format("{}: unexpected argument {}",
                                        SubcommandWord(cmd.subcommand), base::Quote(extra))));
    }
  }
  outcome.cmd = std::move(cmd);
  return outcome;
}

Action ChooseAction(const CommandLine& cmd) {
  if (cmd.subcommand == Subcommand::kMigrate) return Action::kMigrate;
  if (cmd.cfg.ShowVersion) return Action::kVersion;
  if (cmd.subcommand == Subcommand::kMcp) return Action::kMcp;
  // Chosen by the raw value: "," alone still asks for dataset preparation.
  if (!cmd.prepareDatasets.empty()) return Action::kPrepareDatasets;
  switch (cmd.subcommand) {
    case Subcommand::kDatasets:
      return Action::kDatasets;
    case Subcommand::kBackfill:
      return Action::kBackfill;
    case Subcommand::kRepairMusicArtists:
      return Action::kRepairMusicArtists;
    case Subcommand::kRefdata:
      return Action::kRefdata;
    default:
      return Action::kServe;
  }
}

std::string UsageText(const EnvLookup& env, int64_t logicalCPUs) {
  CommandLine cmd;
  FlagSet fs;
  registerFlags(fs, cmd, env, logicalCPUs);
  return fs.Usage();
}

std::string defaultDBPath(std::string_view configDir) {
  if (configDir.empty()) return "app.brellow/library.db";
  std::string dir(configDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return "/app.brellow/library.db";
  return dir + "/app.brellow/library.db";
}

base::Result<std::string> UserConfigDir(const EnvLookup& env) {
  auto xdg = env("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return base::Error::New("path in $XDG_CONFIG_HOME is relative");
    return *xdg;
  }
  auto home = env("HOME");
  if (!home || home->empty()) {
    return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return *home + "/.config";
}

int64_t envInt(const EnvLookup& env, const std::string& name, int64_t fallback) {
  auto v = env(name);
  if (!v) return fallback;
  int64_t n = 0;
  if (parseDecimal(*v, n) != IntParse::kOk) return fallback;
  return n;
}

bool envBool(const EnvLookup& env, const std::string& name, bool fallback) {
  auto v = env(name);
  if (!v) return fallback;
  return parseBool(*v).value_or(fallback);
}

int64_t enrichConcurrencyDefault(const EnvLookup& env, const std::string& name, int64_t fallback) {
  if (auto v = env(name)) {
    int64_t n = 0;
    if (parseDecimal(base::TrimSpace(*v), n) == IntParse::kOk && n > 0) return n;
  }
  return std::max<int64_t>(fallback, 1);
}

std::vector<std::string> splitCSV(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    std::string_view item = base::TrimSpace(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> UnsupportedFlagsSet(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.RelayEnabled) out.emplace_back("-relay");
  if (!cfg.CertFile.empty()) out.emplace_back("-cert");
  if (!cfg.KeyFile.empty()) out.emplace_back("-key");
  if (!cfg.ContentBase.empty()) out.emplace_back("-content-base");
  if (cfg.Activate) out.emplace_back("-activate");
  if (!cfg.ActivateBroker.empty()) out.emplace_back("-activate-broker");
  if (!cfg.ActivateToken.empty()) out.emplace_back("-activate-token");
  if (!cfg.ActivateTarget.empty()) out.emplace_back("-activate-target");
  return out;
}

}  // namespace orvane::orvaned

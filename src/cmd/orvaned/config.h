// The command line of orvaned: the first-word subcommand, the configuration
// record filled from flags with QUORVEX_ environment fallbacks, and the
// three flags of the entry point itself.
//
// Nothing here touches the disk or the process state; the environment is
// read through an injected lookup so the parser can be tested as a table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::orvaned {

// The build version: decimal numbers separated by points ("0.1.0").
std::string_view BuildVersion();

// Reads one environment variable; nullopt when it is absent (an empty value
// is present).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The lookup over the process environment.
EnvLookup ProcessEnv();

// Every server setting, filled once by Parse and never changed afterwards.
// The server run keeps one shared instance; subcommands take copies.
struct Config {
  std::string Addr;
  std::string DBPath;
  std::string WebDir;
  std::string PluginDir;
  int64_t ScanConcurrency = 0;
  int64_t AnalysisWorkers = 0;
  int64_t StreamChunkKB = 0;
  int64_t ArtworkCacheMB = 0;
  std::string FFmpegBinary;
  std::string FFprobeBinary;
  std::string FPcalcBinary;
  int64_t ClientWindowSec = 0;
  std::string TunnelToken;
  bool TunnelQuick = false;
  std::string TunnelBinary;
  std::string Domain;
  std::string TrustedProxies;
  std::string AccountOrigin;
  std::string ServerName;
  bool RelayEnabled = false;
  std::string CertFile;
  std::string KeyFile;
  std::string ContentBase;
  bool Activate = false;
  std::string ActivateBroker;
  std::string ActivateToken;
  std::string ActivateTarget;
  std::string DiagDir;
  std::string BrokerBase;
  std::string HealthDir;
  std::string HealthBase;
  bool HealthUpload = true;
  std::string UpdateManifest;
  bool NoSelfUpdate = false;
  bool ShowVersion = false;
  // Where the IMDb dataset files are downloaded from
  // (QUORVEX_DATASET_ORIGIN_IMDB, no flag); empty for the public origin.
  std::string DatasetOriginIMDb;
  // Non-empty: the Discogs and MusicBrainz preparations download the
  // newest dump set before building, and the IMDb one downloads the files
  // missing from its folder (QUORVEX_DATASET_DOWNLOAD, no flag); empty:
  // they build from the files already in the dump folders.
  std::string DatasetDownload;
  // -force: datasets prepare installs a new index even when it holds no
  // rows, or 1 % or less of the rows of the one it replaces.
  bool DatasetForce = false;
  // Where the Discogs dumps are downloaded from
  // (QUORVEX_DATASET_ORIGIN_DISCOGS, no flag); empty for the public origin.
  std::string DatasetOriginDiscogs;
  // Where the MusicBrainz JSON dumps are downloaded from
  // (QUORVEX_DATASET_ORIGIN_MUSICBRAINZ, no flag); empty for the public
  // origin.
  std::string DatasetOriginMusicBrainz;
};

// The subcommand chosen by the first command-line word.
enum class Subcommand {
  kNone,  // the server run (or -version / -prepare-datasets)
  kMigrate,
  kBackfill,
  kRepairMusicArtists,
  kMcp,
  kRefdata,
  kDatasets,
};

// The word of a subcommand ("migrate", "backfill", ...; "" for kNone).
std::string_view SubcommandWord(Subcommand s);

// What the command line asks for once it parsed.
struct CommandLine {
  Subcommand subcommand = Subcommand::kNone;
  Config cfg;
  int64_t enrichLocalConcurrency = 1;
  int64_t enrichOnlineConcurrency = 8;
  std::string prepareDatasets;  // raw value of -prepare-datasets
  // -db was given, or QUORVEX_DB is set: the catalogue was named rather than
  // defaulted.
  bool dbChosen = false;
  // The arguments that are not flags, after the subcommand word (the first
  // is the library filter of backfill), or every argument after "migrate".
  std::vector<std::string> args;
};

// Parsing either yields a command line or ends the process with exitCode,
// after printing stderrText (usage and error) to standard error.
struct ParseOutcome {
  std::optional<CommandLine> cmd;
  int exitCode = 0;  // 0 for -h/-help, 2 for a flag error
  std::string stderrText;
};

// Parses the arguments after the program name: the 39 flags in any order
// and anywhere, before or after the subcommand word, which is the first
// argument that is not a flag ("--" ends the flags). "migrate" is only
// taken as the first argument, and then takes every following argument as
// its own and parses no flag. Arguments that no mode takes (any for the
// server run, mcp and repair-music-artists; more than one for backfill) are
// refused with exit code 2 and the usage, unless -version is given; so is
// -force without datasets prepare or -prepare-datasets. -h or -help with
// the word "datasets" among the arguments answers the datasets help
// (datasetsHelpText) instead of the flags.
// logicalCPUs is the default of -enrich-local-concurrency when its
// variable gives none.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const EnvLookup& env,
                              int64_t logicalCPUs);

// What runs once the command line parsed, first match wins.
enum class Action {
  kMigrate,
  kVersion,
  kMcp,
  kPrepareDatasets,
  kDatasets,
  kBackfill,
  kRepairMusicArtists,
  kRefdata,
  kServe,
};
Action ChooseAction(const CommandLine& cmd);

// The usage text: every flag with its type, help text and default (the
// defaults as the environment made them).
std::string UsageText(const EnvLookup& env, int64_t logicalCPUs);

// The catalogue path when none is given: the configuration directory joined
// with "app.brellow" and "library.db"; relative when configDir is empty.
std::string defaultDBPath(std::string_view configDir);

// The user's configuration directory: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config; an error when neither is usable.
base::Result<std::string> UserConfigDir(const EnvLookup& env);

// The variable read as a decimal integer with an optional sign and no
// surrounding blanks; fallback when absent or not such an integer.
int64_t envInt(const EnvLookup& env, const std::string& name, int64_t fallback);
// The variable read as 1/t/T/TRUE/true/True or 0/f/F/FALSE/false/False;
// fallback when absent or anything else.
bool envBool(const EnvLookup& env, const std::string& name, bool fallback);
// The trimmed variable as a decimal integer when it is above 0; otherwise
// fallback raised to at least 1.
int64_t enrichConcurrencyDefault(const EnvLookup& env, const std::string& name, int64_t fallback);
// Splits at commas, trims each item, drops empty ones; order kept.
std::vector<std::string> splitCSV(std::string_view s);

// The names of the flags that are set (by flag or environment) although no
// part of the server supports them: "-cert", "-relay", ... in flag order.
std::vector<std::string> UnsupportedFlagsSet(const Config& cfg);

}  // namespace orvane::orvaned

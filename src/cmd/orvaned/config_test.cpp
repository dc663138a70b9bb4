/*
 * Runs whole command lines and made-up environments through ParseCommandLine and checks either the
 * CommandLine it yields or, when it yields none, the exit code and text for standard error. The
 * environment comes in as a function over a map, so expected values do not depend on the machine
 * and the tests share nothing but the constant kHome. Most tests are tables: a row holds the
 * arguments or variables and the expected outcome, and a loop runs the rows. The small helpers
 * behind the parser, for numbers, switches, comma lists and the default catalogue path, are tested
 * directly towards the end.
 */
#include "cmd/orvaned/config.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::orvaned {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

// The map is moved into the returned function, which therefore owns its data and may outlive the
// caller's map. A missing name gives nullopt while a variable set to nothing gives an empty
// string; the fallback tests need that difference, because an empty QUORVEX_ADDR replaces the
// default and an absent one does not.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Fixes the default catalogue at /home/ann/.config/app.brellow/library.db for tests that do not
// bring their own variables. An environment passed to mustParse replaces this one and is not
// merged with it, so a row without HOME gets a relative path.
const Env kHome = {{"HOME", "/home/ann"}};

// For command lines that must be accepted. A refusal is recorded with the parser's own message,
// and the caller goes on with a default CommandLine, since a fatal assertion cannot be used in a
// function that returns a value. The 6 is the local enrichment count that results show when
// neither flag nor variable sets one.
CommandLine mustParse(const std::vector<std::string>& args, const Env& env = kHome) {
  ParseOutcome out = ParseCommandLine(args, lookup(env), 6);
  EXPECT_TRUE(out.cmd.has_value()) << out.stderrText;
  return out.cmd.value_or(CommandLine{});
}

TEST(ConfigTest, BuiltInDefaults) {
  CommandLine cmd = mustParse({});
  const Config& c = cmd.cfg;
  EXPECT_EQ(c.Addr, "127.0.0.1:8770");
  EXPECT_EQ(c.DBPath, "/home/ann/.config/app.brellow/library.db");
  EXPECT_EQ(c.WebDir, "");
  EXPECT_EQ(c.PluginDir, "plugins");
  EXPECT_EQ(c.ScanConcurrency, 4);
  EXPECT_EQ(c.AnalysisWorkers, 32);
  EXPECT_EQ(c.StreamChunkKB, 256);
  EXPECT_EQ(c.ArtworkCacheMB, 128);
  EXPECT_EQ(c.ClientWindowSec, 30);
  EXPECT_FALSE(c.TunnelQuick);
  EXPECT_TRUE(c.HealthUpload);
  EXPECT_FALSE(c.NoSelfUpdate);
  EXPECT_FALSE(c.ShowVersion);
  // The product's online services stay off until the owner names them.
  EXPECT_EQ(c.AccountOrigin, "");
  EXPECT_EQ(c.HealthBase, "");
  EXPECT_EQ(c.UpdateManifest, "");
  // This 6 is the number mustParse hands in, not a constant of the parser; the 8 on the next line
  // is the parser's own default.
  EXPECT_EQ(cmd.enrichLocalConcurrency, 6);
  EXPECT_EQ(cmd.enrichOnlineConcurrency, 8);
  EXPECT_EQ(cmd.prepareDatasets, "");
  EXPECT_EQ(cmd.subcommand, Subcommand::kNone);
  EXPECT_THAT(cmd.args, IsEmpty());
  // With no subcommand, no -version and no -prepare-datasets, the action falls through to serving.
  EXPECT_EQ(ChooseAction(cmd), Action::kServe);
}

// One hyphen and two mean the same, and a text or integer value may follow "=" or be the next
// argument. When a flag is repeated the last one counts: -health-upload=0 followed by
// -health-upload=1 leaves it true.
TEST(ConfigTest, FlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    int64_t workers;
    bool quick;
    bool upload;
    std::vector<std::string> rest;
  };
  // A flag that needs a value takes the next argument whatever it looks like, so "-3" is a number
  // and "--version" becomes an address. A lone "-" is an ordinary argument and does not end the
  // flags, whereas "--" does and is itself dropped. The rows that leave arguments over begin with
  // backfill, because a stray word without a subcommand would be refused.
  const std::vector<Case> cases = {
      {{"-addr=0.0.0.0:1"}, "0.0.0.0:1", 32, false, true, {}},
      {{"--addr", "0.0.0.0:2"}, "0.0.0.0:2", 32, false, true, {}},
      {{"--addr=", "-analysis-workers", "-3"}, "", -3, false, true, {}},
      {{"-analysis-workers=+7"}, "127.0.0.1:8770", 7, false, true, {}},
      {{"-tunnel-quick"}, "127.0.0.1:8770", 32, true, true, {}},
      {{"--tunnel-quick=T", "-health-upload=false"}, "127.0.0.1:8770", 32, true, false, {}},
      {{"-health-upload=0", "-health-upload=1"}, "127.0.0.1:8770", 32, false, true, {}},
      // A boolean never takes the next argument: "false" is an argument
      // (backfill's library) and the flags after it are parsed too.
      {{"backfill", "-tunnel-quick", "false", "-addr=x"}, "x", 32, true, true, {"false"}},
      {{"backfill", "-addr", "a", "--", "-addr=b"}, "a", 32, false, true, {"-addr=b"}},
      {{"backfill", "-", "-addr=b"}, "b", 32, false, true, {"-"}},
      {{"-addr", "a=b"}, "a=b", 32, false, true, {}},
      {{"-addr", "--version"}, "--version", 32, false, true, {}},
  };
  for (const auto& tc : cases) {
    // Names the row in any failure below; the loop would otherwise report the same source line for
    // all rows.
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    CommandLine cmd = mustParse(tc.args);
    EXPECT_EQ(cmd.cfg.Addr, tc.addr);
    EXPECT_EQ(cmd.cfg.AnalysisWorkers, tc.workers);
    EXPECT_EQ(cmd.cfg.TunnelQuick, tc.quick);
    EXPECT_EQ(cmd.cfg.HealthUpload, tc.upload);
    EXPECT_EQ(cmd.args, tc.rest);
  }
}

// A refused command line gives no CommandLine, status 2, and the message followed by the usage
// text.
TEST(ConfigTest, FlagErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message writes the flag with one hyphen even when two were typed, as --bogus=1 shows.
  // Integers are plain decimal: a leading blank or a 0x prefix is a parse error, while
  // 99999999999999999999 is well formed but above the 64-bit limit of 9223372036854775807, and so
  // has a message of its own.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus\n"},
      {{"-addr"}, "flag needs an argument: -addr\n"},
      {{"-scan-concurrency", "four"},
       "invalid value \"four\" for flag -scan-concurrency: parse error\n"},
      {{"-scan-concurrency= 4"}, "invalid value \" 4\" for flag -scan-concurrency: parse error\n"},
      {{"-scan-concurrency=0x10"},
       "invalid value \"0x10\" for flag -scan-concurrency: parse error\n"},
      {{"-client-window=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -client-window: value out of range\n"},
      {{"-tunnel-quick=yes"}, "invalid boolean value \"yes\" for -tunnel-quick: parse error\n"},
      {{"---addr=x"}, "bad flag syntax: ---addr=x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      // Parse errors win over -version: flags are parsed before dispatch.
      {{"-version", "-nope"}, "flag provided but not defined: -nope\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ParseOutcome out = ParseCommandLine(tc.args, lookup(kHome), 4);
    EXPECT_FALSE(out.cmd.has_value());
    EXPECT_EQ(out.exitCode, 2);
    // Compares just the start, since the usage text follows. A text shorter than the message makes
    // substr return less and the comparison fail, without throwing.
    EXPECT_EQ(out.stderrText.substr(0, tc.message.size()), tc.message);
    EXPECT_THAT(out.stderrText, HasSubstr("Usage of orvaned:"));
  }
}

// Help asked with the datasets subcommand answers the datasets' help, not
// the server's flags; -force belongs to the preparation only.
TEST(ConfigTest, DatasetsHelpAndForce) {
  // The help flag counts wherever it stands after the subcommand, even behind "prepare" and a
  // dataset name. Asking for help is no error, hence status 0, though the text still travels in
  // stderrText.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"datasets", "--help"},
        std::vector<std::string>{"datasets", "prepare", "-h"},
        std::vector<std::string>{"-db", "/srv/media/library.db", "datasets", "prepare", "imdb",
                                 "-help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParseOutcome out = ParseCommandLine(args, lookup(kHome), 4);
    EXPECT_FALSE(out.cmd.has_value());
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_THAT(out.stderrText, HasSubstr("datasets prepare [-force]"));
    EXPECT_THAT(out.stderrText, HasSubstr("title.basics.tsv.gz (required)"));
    EXPECT_THAT(out.stderrText, Not(HasSubstr("Usage of orvaned:")));
  }
  // The folders in the help follow -db: the folder of /srv/media/library.db is /srv/media, so the
  // IMDb files are shown under /srv/media/imdb/.
  ParseOutcome out = ParseCommandLine({"-db", "/srv/media/library.db", "datasets", "--help"},
                                      lookup(kHome), 4);
  EXPECT_THAT(out.stderrText, HasSubstr("/srv/media/imdb/"));

  EXPECT_TRUE(mustParse({"datasets", "prepare", "-force", "imdb"}).cfg.DatasetForce);
  // The flag is taken out of the arguments although it stands between them. If it stayed, it would
  // reach the dataset code as a dataset name and be refused there as unknown.
  EXPECT_EQ(mustParse({"datasets", "prepare", "-force", "imdb"}).args,
            (std::vector<std::string>{"prepare", "imdb"}));
  // The flag form of the preparation accepts -force too, without the datasets subcommand.
  EXPECT_TRUE(mustParse({"-prepare-datasets", "imdb", "--force"}).cfg.DatasetForce);
  EXPECT_FALSE(mustParse({"datasets", "prepare", "imdb"}).cfg.DatasetForce);
  // Neither a plain server start nor refdata may carry -force. It is a known flag, so the refusal
  // rests on what it is combined with.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-force"}, std::vector<std::string>{"refdata", "all", "-force"}}) {
    ParseOutcome refused = ParseCommandLine(args, lookup(kHome), 4);
    EXPECT_FALSE(refused.cmd.has_value());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.stderrText,
                HasSubstr("-force is only for datasets prepare and -prepare-datasets"));
  }
}

// A value attached to the help flag is ignored, as "-help=whatever" shows, and flags parsed before
// it do not stop the help from being given.
TEST(ConfigTest, HelpExitsZeroWithEveryFlag) {
  for (std::string arg : {"-h", "--help", "-help=whatever"}) {
    SCOPED_TRACE(arg);
    ParseOutcome out = ParseCommandLine({"-addr=x", arg}, lookup(kHome), 4);
    EXPECT_FALSE(out.cmd.has_value());
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_THAT(out.stderrText, HasSubstr("Usage of orvaned:"));
    // The subcommands are named beside the flags.
    EXPECT_THAT(out.stderrText, HasSubstr("orvaned migrate snapshot|dry-run|apply [options]"));
  }
  // The variable replaces the built-in address in the text, so the help shows the default that
  // would really apply in this environment.
  std::string usage = UsageText(lookup({{"QUORVEX_ADDR", "10.0.0.1:9"}}), 4);
  // Defaults are shown as the environment made them.
  EXPECT_THAT(usage, HasSubstr("  -addr string\n    \tHTTP listen address (loopback by default; "
                               "LAN/remote clients must pair) (default \"10.0.0.1:9\", env "
                               "QUORVEX_ADDR)\n"));
  EXPECT_THAT(usage, HasSubstr("  -analysis-workers int\n"));
  EXPECT_THAT(usage, HasSubstr("  -health-upload\n"));
  EXPECT_THAT(usage, HasSubstr("(default true, env QUORVEX_HEALTH_UPLOAD)"));
  EXPECT_THAT(usage, HasSubstr("  -enrich-local-concurrency int\n"));
  EXPECT_THAT(usage, HasSubstr("  -prepare-datasets string\n"));
  // Counts the lines that start with two blanks and a hyphen. The help line under a flag starts
  // with four blanks and a tab and is not counted. Adding or removing a flag changes this number.
  std::size_t flags = 0;
  for (std::size_t p = usage.find("\n  -"); p != std::string::npos;
       p = usage.find("\n  -", p + 1)) {
    ++flags;
  }
  EXPECT_EQ(flags, 39u);
}

TEST(ConfigTest, HelpNamesEachFlagsEnvironmentFallback) {
  const std::string usage = UsageText(lookup(kHome), 4);
  // Each flag's entry is its name line and its help line.
  std::map<std::string, std::string> entries;
  // Cuts the text into one entry per flag. The loop has no step of its own: the body moves p to
  // the next match, and npos after the last one ends it.
  for (std::size_t p = usage.find("\n  -"); p != std::string::npos;) {
    const std::size_t next = usage.find("\n  -", p + 1);
    // The 4 skips the newline, two blanks and hyphen of the match. With matches at 10 and 50 the
    // entry starts at 14 and is 36 characters long, ending just before the next match. For the
    // last flag npos is passed as the length and takes the rest of the text.
    std::string entry = usage.substr(p + 4, next == std::string::npos ? next : next - p - 4);
    // The key ends at the first blank or newline, because a boolean flag has no type word after
    // its name: "addr string" gives "addr" and "health-upload" ends at its line break.
    entries[entry.substr(0, entry.find_first_of(" \n"))] = entry;
    p = next;
  }
  // The pairs are spelled out because a variable's name cannot be derived from its flag:
  // selfupdate-manifest reads QUORVEX_UPDATE_MANIFEST.
  const std::map<std::string, std::string> want = {
      {"addr", "QUORVEX_ADDR"},
      {"scan-concurrency", "QUORVEX_SCAN_CONCURRENCY"},
      {"tunnel-quick", "QUORVEX_TUNNEL_QUICK"},
      {"health-upload", "QUORVEX_HEALTH_UPLOAD"},
      {"enrich-local-concurrency", "QUORVEX_ENRICH_LOCAL_CONCURRENCY"},
      {"enrich-online-concurrency", "QUORVEX_ENRICH_ONLINE_CONCURRENCY"},
      {"selfupdate-manifest", "QUORVEX_UPDATE_MANIFEST"},
  };
  for (const auto& [flag, var] : want) {
    SCOPED_TRACE(flag);
    // Must be the fatal form. Indexing the map with a missing flag would insert an empty entry,
    // which the loop further down would then check as if the help had listed it.
    ASSERT_TRUE(entries.contains(flag));
    EXPECT_THAT(entries[flag], HasSubstr(", env " + var + ")"));
  }
  // Every flag but the three that only the command line sets names one.
  for (const auto& [flag, entry] : entries) {
    SCOPED_TRACE(flag);
    const bool none = flag == "version" || flag == "prepare-datasets" || flag == "force";
    // Tests both directions at once: the three exceptions must name no variable, and the remaining
    // flags must name one.
    EXPECT_EQ(entry.find(", env QUORVEX_") == std::string::npos, none) << entry;
  }
}

// Parses an empty command line under the variables of a row, so whatever differs from the built-in
// defaults came from the environment.
TEST(ConfigTest, EnvironmentFallbacks) {
  struct Case {
    std::string name;
    Env env;
    std::function<void(const CommandLine&)> check;
  };
  // A value that cannot be read is not an error here, unlike on the command line:
  // -tunnel-quick=yes ends with status 2, while QUORVEX_HEALTH_UPLOAD=yes keeps the default of
  // true. For the catalogue, an absolute XDG_CONFIG_HOME wins over HOME; a relative one is dropped
  // without going back to HOME, which leaves the relative path app.brellow/library.db.
  const std::vector<Case> cases = {
      {"empty text value replaces the default",
       {{"QUORVEX_ADDR", ""}},
       [](const CommandLine& c) { EXPECT_EQ(c.cfg.Addr, ""); }},
      {"text values are taken as they are",
       {{"QUORVEX_DB", " x.db "}, {"QUORVEX_ACCOUNT_ORIGIN", "https://acct.example"}},
       [](const CommandLine& c) {
         EXPECT_EQ(c.cfg.DBPath, " x.db ");
         EXPECT_EQ(c.cfg.AccountOrigin, "https://acct.example");
       }},
      {"dataset variables are taken as they are, without a flag",
       {{"QUORVEX_DATASET_DOWNLOAD", "0"},
        {"QUORVEX_DATASET_ORIGIN_DISCOGS", "http://127.0.0.1:8/"},
        {"QUORVEX_DATASET_ORIGIN_IMDB", "https://imdb.example"}},
       [](const CommandLine& c) {
         // Kept as text and not read as a boolean. The dataset code asks just whether the value is
         // empty, so "0" turns downloads on as "1" would.
         EXPECT_EQ(c.cfg.DatasetDownload, "0");
         EXPECT_EQ(c.cfg.DatasetOriginDiscogs, "http://127.0.0.1:8/");
         EXPECT_EQ(c.cfg.DatasetOriginIMDb, "https://imdb.example");
       }},
      {"no dataset download without the variable",
       {},
       [](const CommandLine& c) {
         EXPECT_EQ(c.cfg.DatasetDownload, "");
         EXPECT_EQ(c.cfg.DatasetOriginDiscogs, "");
       }},
      {"true is not 1 for the switches",
       {{"QUORVEX_TUNNEL_QUICK", "true"}, {"QUORVEX_RELAY", "1"}, {"QUORVEX_NO_SELFUPDATE", "01"}},
       [](const CommandLine& c) {
         // These switches turn on for exactly "1"; "true" and "01" both leave them off. Health
         // upload is read by other rules, as the next two rows show.
         EXPECT_FALSE(c.cfg.TunnelQuick);
         EXPECT_TRUE(c.cfg.RelayEnabled);
         EXPECT_FALSE(c.cfg.NoSelfUpdate);
       }},
      {"health upload reads the usual spellings",
       {{"QUORVEX_HEALTH_UPLOAD", "false"}},
       [](const CommandLine& c) { EXPECT_FALSE(c.cfg.HealthUpload); }},
      {"health upload keeps true for yes",
       {{"QUORVEX_HEALTH_UPLOAD", "yes"}},
       [](const CommandLine& c) { EXPECT_TRUE(c.cfg.HealthUpload); }},
      {"integers with a blank keep the default",
       {{"QUORVEX_ANALYSIS_WORKERS", " 12"}, {"QUORVEX_SCAN_CONCURRENCY", "-2"}},
       [](const CommandLine& c) {
         // The blank in " 12" makes the whole value unreadable, so the default of 32 stays. The -2
         // below is readable and passes through, as no range is applied to it.
         EXPECT_EQ(c.cfg.AnalysisWorkers, 32);
         EXPECT_EQ(c.cfg.ScanConcurrency, -2);
       }},
      {"enrichment counts are trimmed and must be positive",
       {{"QUORVEX_ENRICH_ONLINE_CONCURRENCY", " 12 "}, {"QUORVEX_ENRICH_LOCAL_CONCURRENCY", "0"}},
       [](const CommandLine& c) {
         // The same kind of blank is trimmed here, so " 12 " counts as 12. The 0 for the local
         // count is not positive and falls back to the 6 from mustParse.
         EXPECT_EQ(c.enrichOnlineConcurrency, 12);
         EXPECT_EQ(c.enrichLocalConcurrency, 6);
       }},
      {"zero online concurrency gives 8",
       {{"QUORVEX_ENRICH_ONLINE_CONCURRENCY", "0"}},
       [](const CommandLine& c) { EXPECT_EQ(c.enrichOnlineConcurrency, 8); }},
      {"XDG_CONFIG_HOME decides the default catalogue",
       {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/ann"}},
       [](const CommandLine& c) { EXPECT_EQ(c.cfg.DBPath, "/cfg/app.brellow/library.db"); }},
      {"a relative XDG_CONFIG_HOME leaves a relative default",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/ann"}},
       [](const CommandLine& c) { EXPECT_EQ(c.cfg.DBPath, "app.brellow/library.db"); }},
      {"no configuration directory at all",
       {},
       [](const CommandLine& c) { EXPECT_EQ(c.cfg.DBPath, "app.brellow/library.db"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(mustParse({}, tc.env));
  }
}

// The variables disagree with the flags in each pair, so a wrong precedence shows up in whichever
// field it affects. The switches are tried both ways: one is set by its variable and cleared by
// its flag, the other cleared by its variable and set by its flag.
TEST(ConfigTest, CommandLineWinsOverEnvironment) {
  CommandLine cmd = mustParse({"-addr=127.0.0.1:1", "-tunnel-quick=false", "-health-upload",
                               "-enrich-online-concurrency=3", "-analysis-workers=5"},
                              {{"QUORVEX_ADDR", "x"},
                               {"QUORVEX_TUNNEL_QUICK", "1"},
                               {"QUORVEX_HEALTH_UPLOAD", "0"},
                               {"QUORVEX_ENRICH_ONLINE_CONCURRENCY", "11"},
                               {"QUORVEX_ANALYSIS_WORKERS", "9"}});
  EXPECT_EQ(cmd.cfg.Addr, "127.0.0.1:1");
  EXPECT_FALSE(cmd.cfg.TunnelQuick);
  EXPECT_TRUE(cmd.cfg.HealthUpload);
  EXPECT_EQ(cmd.enrichOnlineConcurrency, 3);
  EXPECT_EQ(cmd.cfg.AnalysisWorkers, 5);
}

TEST(ConfigTest, SubcommandSelection) {
  struct Case {
    std::vector<std::string> args;
    Action want;
    std::vector<std::string> rest;
    std::string db;
  };
  const std::string kDefaultDB = "/home/ann/.config/app.brellow/library.db";
  // -version beats a subcommand on either side of it, except after migrate, whose arguments are
  // passed on unparsed: there even "-bogus" is no error. mcp beats -prepare-datasets, while
  // datasets gives way to it, even when the value " , " holds no name at all.
  const std::vector<Case> cases = {
      {{"mcp", "-version"}, Action::kVersion, {}, kDefaultDB},
      {{"-version", "migrate"}, Action::kVersion, {"migrate"}, kDefaultDB},
      {{"migrate", "-version", "-bogus"}, Action::kMigrate, {"-version", "-bogus"}, ""},
      {{"mcp"}, Action::kMcp, {}, kDefaultDB},
      {{"mcp", "-prepare-datasets=imdb"}, Action::kMcp, {}, kDefaultDB},
      {{"datasets", "-prepare-datasets", " , "}, Action::kPrepareDatasets, {}, kDefaultDB},
      {{"datasets", "prepare", "imdb"}, Action::kDatasets, {"prepare", "imdb"}, kDefaultDB},
      {{"refdata", "-db", "r.db"}, Action::kRefdata, {}, "r.db"},
      {{"repair-music-artists"}, Action::kRepairMusicArtists, {}, kDefaultDB},
      // Flags stand before or after the subcommand word and its arguments.
      {{"-db", "x.db", "mcp"}, Action::kMcp, {}, "x.db"},
      {{"backfill", "lib1", "-db", "x.db"}, Action::kBackfill, {"lib1"}, "x.db"},
      {{"backfill", "-db", "x.db", "lib1"}, Action::kBackfill, {"lib1"}, "x.db"},
      {{"-db", "x.db", "backfill", "lib1"}, Action::kBackfill, {"lib1"}, "x.db"},
      {{"-db=x.db", "repair-music-artists"}, Action::kRepairMusicArtists, {}, "x.db"},
      {{"datasets", "prepare", "-db", "d.db", "imdb"},
       Action::kDatasets,
       {"prepare", "imdb"},
       "d.db"},
      {{"refdata", "match", "A", "--db", "r.db", "T"},
       Action::kRefdata,
       {"match", "A", "T"},
       "r.db"},
      // "--" ends the flags: what follows is an argument even with a hyphen.
      {{"backfill", "-db", "x.db", "--", "-lib"}, Action::kBackfill, {"-lib"}, "x.db"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    CommandLine cmd = mustParse(tc.args);
    EXPECT_EQ(ChooseAction(cmd), tc.want);
    EXPECT_EQ(cmd.args, tc.rest);
    // The migrate row states no catalogue path, so its db is left empty and must not be compared.
    if (tc.want != Action::kMigrate) {
      EXPECT_EQ(cmd.cfg.DBPath, tc.db);
    }
  }
}

// Stray words are refused and not ignored, so a mistyped command cannot start the server by
// accident.
TEST(ConfigTest, ArgumentsNoModeTakesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Because a boolean flag never takes the next argument, "-tunnel-quick false" leaves "false"
  // standing as a subcommand word. backfill accepts one argument, so lib2 is the one named, and
  // the values of -db are consumed before the count. migrate is refused behind a flag even though
  // the word itself is known.
  const std::vector<Case> cases = {
      {{"serve", "backfill"}, "unknown subcommand \"serve\""},
      {{"-tunnel-quick", "false"}, "unknown subcommand \"false\""},
      {{"-db", "x.db", "lib1"}, "unknown subcommand \"lib1\""},
      {{"-db", "x.db", "migrate"}, "migrate must be the first argument"},
      {{"backfill", "lib1", "lib2"}, "backfill: unexpected argument \"lib2\""},
      {{"-db", "x.db", "backfill", "lib1", "-db", "y.db", "lib2"},
       "backfill: unexpected argument \"lib2\""},
      {{"mcp", "extra"}, "mcp: unexpected argument \"extra\""},
      {{"repair-music-artists", "lib1"}, "repair-music-artists: unexpected argument \"lib1\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ParseOutcome out = ParseCommandLine(tc.args, lookup(kHome), 6);
    EXPECT_FALSE(out.cmd.has_value());
    EXPECT_EQ(out.exitCode, 2);
    // Compares the whole first line. If there were no newline, find would give npos and substr the
    // full text.
    EXPECT_EQ(out.stderrText.substr(0, out.stderrText.find('\n')), tc.error);
    EXPECT_THAT(out.stderrText, HasSubstr("\nusage: orvaned [flags] "));
    EXPECT_THAT(out.stderrText, HasSubstr("Usage of orvaned:"));
  }
}

// dbChosen tells a catalogue the user named from the built-in default path, which DBPath alone
// cannot show. Either the flag or QUORVEX_DB counts as naming it. After "--" the word "-db" is an
// argument of backfill and chooses nothing.
TEST(ConfigTest, CatalogueChosenByFlagOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    bool chosen;
  };
  Env withDB = kHome;
  withDB["QUORVEX_DB"] = "/srv/library.db";
  const std::vector<Case> cases = {
      {{"backfill"}, kHome, false},
      {{"backfill", "-db", "x.db"}, kHome, true},
      {{"-db=x.db", "mcp"}, kHome, true},
      {{"refdata", "all"}, withDB, true},
      {{"backfill", "--", "-db"}, kHome, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    EXPECT_EQ(mustParse(tc.args, tc.env).dbChosen, tc.chosen);
  }
}

TEST(ConfigTest, EnvHelpers) {
  // BIG is one above the largest signed 64-bit number, so it must give the fallback and not a
  // wrapped or clipped value.
  Env env = {{"N", "42"},    {"NEG", "-7"}, {"BLANK", " 4"}, {"BIG", "9223372036854775808"},
             {"B1", "True"}, {"B2", "F"},   {"B3", "on"}};
  auto e = lookup(env);
  EXPECT_EQ(envInt(e, "N", 1), 42);
  EXPECT_EQ(envInt(e, "NEG", 1), -7);
  EXPECT_EQ(envInt(e, "BLANK", 1), 1);
  EXPECT_EQ(envInt(e, "BIG", 1), 1);
  EXPECT_EQ(envInt(e, "MISSING", 5), 5);
  // The fallbacks here are the opposite of the expected results, so the test cannot pass by the
  // value being ignored. "on" is not a known spelling, which is why B3 is asked with both
  // fallbacks and gives each one back.
  EXPECT_TRUE(envBool(e, "B1", false));
  EXPECT_FALSE(envBool(e, "B2", true));
  EXPECT_TRUE(envBool(e, "B3", true));
  EXPECT_FALSE(envBool(e, "B3", false));
  // The same " 4" that envInt rejects is trimmed and read as 4 here. In the next line -7 is not
  // positive and the fallback 0 is not usable either, so the result is raised to 1.
  EXPECT_EQ(enrichConcurrencyDefault(e, "BLANK", 2), 4);
  EXPECT_EQ(enrichConcurrencyDefault(e, "NEG", 0), 1);
}

// Items are trimmed and empty ones dropped, while order and duplicates are kept: imdb comes out
// twice. Removing duplicates is left to the caller.
TEST(ConfigTest, SplitCSV) {
  EXPECT_THAT(splitCSV(""), IsEmpty());
  EXPECT_THAT(splitCSV(" , ,"), IsEmpty());
  EXPECT_THAT(splitCSV(" imdb, ,discogs ,imdb"), ElementsAre("imdb", "discogs", "imdb"));
}

// An empty directory gives a relative path, not one at the root, and a trailing slash is not
// doubled.
TEST(ConfigTest, DefaultDBPath) {
  EXPECT_EQ(defaultDBPath(""), "app.brellow/library.db");
  EXPECT_EQ(defaultDBPath("/home/a/.config"), "/home/a/.config/app.brellow/library.db");
  EXPECT_EQ(defaultDBPath("/home/a/.config/"), "/home/a/.config/app.brellow/library.db");
}

TEST(ConfigTest, UnsupportedFlagsAreNamed) {
  CommandLine cmd = mustParse({"-cert=c.pem", "-relay", "-activate-token=t"},
                              {{"QUORVEX_CONTENT_BASE", "https://c"}, {"HOME", "/h"}});
  // ElementsAre also checks the order, which is not that of the command line: -cert was given
  // first but -relay is listed first. A value from the environment is reported under its flag's
  // name, as QUORVEX_CONTENT_BASE appears as -content-base.
  EXPECT_THAT(UnsupportedFlagsSet(cmd.cfg),
              ElementsAre("-relay", "-cert", "-content-base", "-activate-token"));
  EXPECT_THAT(UnsupportedFlagsSet(mustParse({}).cfg), IsEmpty());
}

}  // namespace
}  // namespace orvane::orvaned

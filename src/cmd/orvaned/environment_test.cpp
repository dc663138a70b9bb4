/*
 * Checks how environment values turn into server options, with a map standing in for the process
 * environment so that no test touches the real one. Table-driven cases cover the artwork folder
 * and the transcode cap directly. Another test runs the command-line parser first and feeds the
 * resulting catalogue path to serverEnvironment, the order the artwork folder depends on. The
 * remaining one checks which values are passed on untouched and which are split.
 */
#include "cmd/orvaned/environment.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/orvaned/config.h"

namespace orvane::orvaned {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace environment {

using Env = std::map<std::string, std::string>;

// The map is taken by value and moved into the closure, so the returned lookup owns its data and
// stays usable after a temporary Env is gone.
EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing name gives nullopt rather than "", so the fallback for unset variables is
    // exercised as well.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvironmentTest, ArtworkCacheDirBesideTheCatalogue) {
  struct Case {
    const char* name;
    Env env;
    std::string db;
    std::string want;
  };
  // The expected paths are already cleaned: "/data//a/./library.db" must yield "/data/a/artwork",
  // with the double slash and the dot step removed.
  const Case cases[] = {
      {"beside the catalogue", {{"HOME", "/h"}}, "/srv/orvane/library.db", "/srv/orvane/artwork"},
      {"the default catalogue",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/h/.config/app.brellow/library.db",
       "/h/.config/app.brellow/artwork"},
      {"a folder to clean", {}, "/data//a/./library.db", "/data/a/artwork"},
      {"at the root", {}, "/library.db", "/artwork"},
      {"a catalogue in the working folder", {}, "library.db", "artwork"},
      {"a relative folder", {}, "data/library.db", "data/artwork"},
      {"artwork variable",
       {{"QUORVEX_ARTWORK_DIR", " /srv/art "}},
       "/srv/orvane/library.db",
       "/srv/art"},
      {"blank artwork variable",
       {{"QUORVEX_ARTWORK_DIR", "  "}},
       "/srv/orvane/library.db",
       "/srv/orvane/artwork"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artworkCacheDir(lookup(c.env), c.db), c.want);
  }
}

// Two servers on two catalogues, chosen by -db or QUORVEX_DB, keep their
// artwork apart, each beside its own catalogue; neither uses the home
// folder.
TEST(EnvironmentTest, ServersOnOtherCataloguesGetOtherArtworkFolders) {
  const Env home = {{"HOME", "/home/ann"}};
  struct Run {
    std::vector<std::string> args;
    Env env;
    std::string want;
  };
  // Starts from the same home as the other runs, so only the added variable can account for the
  // different folder.
  Env byVariable = home;
  byVariable["QUORVEX_DB"] = "/srv/second/catalogue.db";
  const Run runs[] = {
      {{"-db", "/srv/first/library.db"}, home, "/srv/first/artwork"},
      {{}, byVariable, "/srv/second/artwork"},
      {{}, home, "/home/ann/.config/app.brellow/artwork"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.want);
    // Parser and serverEnvironment get lookups over the same map, so both see one consistent
    // environment.
    ParseOutcome parsed = ParseCommandLine(run.args, lookup(run.env), 2);
    // An ASSERT rather than an EXPECT, because the next lines dereference cmd.
    ASSERT_TRUE(parsed.cmd) << parsed.stderrText;
    server::ServerOptions opts;
    serverEnvironment(lookup(run.env), parsed.cmd->cfg.DBPath, opts);
    EXPECT_EQ(opts.ArtworkCacheDir, run.want);
  }
}

TEST(EnvironmentTest, ServerOptionsKeepValuesAsSet) {
  server::ServerOptions opts;
  serverEnvironment(lookup({{"QUORVEX_HEALTH_NONCE", " n "},
                            {"QUORVEX_IMPORT_WORKERS", " 7 "},
                            {"ORVANE_WEB_APP_ORIGIN", "https://a.example, http://b.example"},
                            {"LASTFM_API_KEY", "k"},
                            {"QUORVEX_VIDEO_ENCODER", "h264_nvenc"}}),
                    "/srv/orvane/library.db", opts);
  // The spaces must survive: trimming is not serverEnvironment's job for these fields.
  EXPECT_EQ(opts.HealthNonce, " n ");
  EXPECT_EQ(opts.VideoEncoderEnv, "h264_nvenc");
  EXPECT_EQ(opts.ImportWorkersEnv, " 7 ");
  EXPECT_EQ(opts.AnalysisWorkersEnv, "");
  // One variable may hold several origins; the comma-separated text becomes two entries without
  // the space after the comma.
  EXPECT_EQ(opts.CORSOrigins, (std::vector<std::string>{"https://a.example", "http://b.example"}));
  EXPECT_EQ(opts.ProviderKeys.LastFMAPIKey, "k");
  EXPECT_EQ(opts.ProviderKeys.TMDBAPIKey, "");
}

TEST(EnvironmentTest, MaxTranscodesSetting) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // Besides plain and padded numbers, the cases cover empty text, zero, a negative number,
  // trailing letters and no digits at all, which must each give 0.
  for (const auto& c : {Case{"4", 4}, Case{" 12 ", 12}, Case{"", 0}, Case{"0", 0}, Case{"-2", 0},
                        Case{"3x", 0}, Case{"many", 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(maxTranscodesSetting(c.value), c.want);
  }
}

}  // namespace environment
}  // namespace
}  // namespace orvane::orvaned

#include "cmd/orvaned/environment.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace orvane::orvaned {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnvironmentTest, ArtworkCacheDirFallbacks) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"artwork variable", {{"QUORVEX_ARTWORK_DIR", " /srv/art "}, {"HOME", "/h"}}, "/srv/art"},
      {"blank artwork variable", {{"QUORVEX_ARTWORK_DIR", "  "}, {"HOME", "/h"}},
       "/h/.config/quorvex/artwork"},
      {"config home", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}, "/cfg/quorvex/artwork"},
      {"home", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/cache"}}, "/h/.config/quorvex/artwork"},
      {"cache home without a home", {{"XDG_CACHE_HOME", "/cache"}}, "/cache/quorvex/artwork"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(artworkCacheDir(lookup(c.env)), c.want);
  }
}

TEST(EnvironmentTest, ServerOptionsKeepValuesAsSet) {
  server::ServerOptions opts;
  serverEnvironment(lookup({{"QUORVEX_HEALTH_NONCE", " n "},
                            {"QUORVEX_IMPORT_WORKERS", " 7 "},
                            {"ORVANE_WEB_APP_ORIGIN", "https://a.example, http://b.example"},
                            {"LASTFM_API_KEY", "k"},
                            {"QUORVEX_VIDEO_ENCODER", "h264_nvenc"}}),
                    opts);
  EXPECT_EQ(opts.HealthNonce, " n ");
  EXPECT_EQ(opts.VideoEncoderEnv, "h264_nvenc");
  EXPECT_EQ(opts.ImportWorkersEnv, " 7 ");
  EXPECT_EQ(opts.AnalysisWorkersEnv, "");
  EXPECT_EQ(opts.CORSOrigins, (std::vector<std::string>{"https://a.example", "http://b.example"}));
  EXPECT_EQ(opts.ProviderKeys.LastFMAPIKey, "k");
  EXPECT_EQ(opts.ProviderKeys.TMDBAPIKey, "");
}

TEST(EnvironmentTest, MaxTranscodesSetting) {
  struct Case {
    const char* value;
    int64_t want;
  };
  for (const auto& c : {Case{"4", 4}, Case{" 12 ", 12}, Case{"", 0}, Case{"0", 0},
                        Case{"-2", 0}, Case{"3x", 0}, Case{"many", 0}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(maxTranscodesSetting(c.value), c.want);
  }
}

}  // namespace
}  // namespace orvane::orvaned

// Reading the environment-only settings into the packages' options.
#include "cmd/orvaned/environment.h"

#include <charconv>

#include "base/path.h"
#include "base/text.h"
#include "server/http/middleware.h"

namespace orvane::orvaned {

std::string envValue(const EnvLookup& env, const std::string& name) {
  // A variable that is unset and one that is set to nothing both come out as "", so callers built
  // on this cannot tell the two apart.
  return env(name).value_or("");
}

std::string artworkCacheDir(const EnvLookup& env, const std::string& dbPath) {
  const std::string rawDir = envValue(env, "QUORVEX_ARTWORK_DIR");
  // Trimming comes before the emptiness test, so a variable holding only spaces counts as unset
  // and the catalogue's folder is used.
  std::string dir(base::TrimSpace(rawDir));
  if (!dir.empty()) return base::CleanSlashPath(dir);
  const size_t slash = dbPath.rfind('/');
  if (slash == std::string::npos) return "artwork";
  // The slash itself is kept in the prefix: "/library.db" gives "/" and so "/artwork", where
  // cutting before the slash would give a path relative to the working folder.
  return base::CleanSlashPath(dbPath.substr(0, slash + 1) + "artwork");
}

void serverEnvironment(const EnvLookup& env, const std::string& dbPath,
                       server::ServerOptions& opts) {
  auto get = [&env](const char* name) { return envValue(env, name); };
  // These values are stored exactly as set, spaces included; nothing is parsed or rejected here.
  opts.ImportWorkersEnv = get("QUORVEX_IMPORT_WORKERS");
  opts.AnalysisWorkersEnv = get("QUORVEX_ANALYSIS_WORKERS");
  opts.HealthNonce = get("QUORVEX_HEALTH_NONCE");
  opts.VideoEncoderEnv = get("QUORVEX_VIDEO_ENCODER");
  // The one field worked out from dbPath, so the catalogue's path must be settled before this
  // call.
  opts.ArtworkCacheDir = artworkCacheDir(env, dbPath);
  opts.ReleaseHealthTimeout = get("ORVANE_RELEASE_HEALTH_TIMEOUT");
  opts.CORSOrigins = server::http::corsOriginConfig(
      {get("QUORVEX_WEB_APP_ORIGIN"), get("ORVANE_WEB_APP_ORIGIN"), get("QUORVEX_CORS_ORIGINS")});

  server::ProviderKeyEnv& keys = opts.ProviderKeys;
  // Bundled keys go into fields of their own; no choice between them and the plain keys is made
  // here.
  keys.TMDBAPIKey = get("TMDB_API_KEY");
  keys.BundledTMDBAPIKey = get("QUORVEX_BUNDLED_TMDB_API_KEY");
  keys.IGDBClientID = get("IGDB_CLIENT_ID");
  keys.IGDBClientSecret = get("IGDB_CLIENT_SECRET");
  keys.LastFMAPIKey = get("LASTFM_API_KEY");
  keys.DiscogsToken = get("DISCOGS_TOKEN");
  keys.BundledDiscogsToken = get("QUORVEX_BUNDLED_DISCOGS_TOKEN");
  keys.FanartTVAPIKey = get("FANARTTV_API_KEY");
  keys.SetlistFMAPIKey = get("SETLISTFM_API_KEY");
  keys.LLMEndpoint = get("QUORVEX_LLM_ENDPOINT");
  keys.LLMAPIKey = get("QUORVEX_LLM_API_KEY");
  keys.LLMModel = get("QUORVEX_LLM_MODEL");
  keys.EmbeddingEndpoint = get("QUORVEX_EMBEDDING_ENDPOINT");
  keys.EmbeddingAPIKey = get("QUORVEX_EMBEDDING_API_KEY");
  keys.EmbeddingModel = get("QUORVEX_EMBEDDING_MODEL");
  keys.AcousticBrainzDump = get("ACOUSTICBRAINZ_DUMP");
  keys.AcoustIDAPIKey = get("ACOUSTID_API_KEY");
  keys.BundledAcoustIDKey = get("QUORVEX_BUNDLED_ACOUSTID_KEY");
  keys.AllMusicEnabled = get("QUORVEX_ALLMUSIC_ENABLED");
}

int64_t maxTranscodesSetting(std::string_view value) {
  value = base::TrimSpace(value);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The end test rejects trailing text: "3x" parses as 3 but stops at the x, giving 0. Empty text
  // and numbers too large for int64_t set ec and also give 0.
  if (ec != std::errc() || end != value.data() + value.size() || n <= 0) return 0;
  return n;
}

diag::UploadOptions diagUploadEnvironment(const EnvLookup& env) {
  diag::UploadOptions opts;
  opts.brokerId = envValue(env, "QUORVEX_BROKER_ID");
  opts.brokerSecret = envValue(env, "QUORVEX_BROKER_SECRET");
  opts.telemetry = envValue(env, "QUORVEX_TELEMETRY");
  return opts;
}

}  // namespace orvane::orvaned

// The settings the packages below take from the process environment alone
// (no flag): read once at start-up through an EnvLookup and handed down in
// the packages' option structs, so no package reads the environment itself.
#pragma once

#include <string>

#include "cmd/orvaned/config.h"
#include "diag/upload.h"
#include "server/server.h"

namespace orvane::orvaned {

// Fills the environment fields of opts: the worker counts, the health
// nonce, the preferred video encoder, the artwork cache folder, the release
// health-report limit, the CORS origins and the provider key fallbacks.
void serverEnvironment(const EnvLookup& env, server::ServerOptions& opts);

// The setting "playback.max_transcodes" as the Server takes it: a positive
// whole number (surrounding space allowed), else 0 (the default cap).
int64_t maxTranscodesSetting(std::string_view value);

// The artwork cache folder before links are resolved: QUORVEX_ARTWORK_DIR
// trimmed, else the user's directory ($XDG_CONFIG_HOME, else $HOME/.config,
// else $XDG_CACHE_HOME, else $HOME/.cache) joined with "quorvex/artwork";
// cleaned; "" when there is neither.
std::string artworkCacheDir(const EnvLookup& env);

// The broker credentials and the telemetry switch of the diagnostics upload.
diag::UploadOptions diagUploadEnvironment(const EnvLookup& env);

// The variable's value, "" when unset.
std::string envValue(const EnvLookup& env, const std::string& name);

}  // namespace orvane::orvaned

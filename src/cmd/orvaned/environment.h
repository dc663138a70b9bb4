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
// nonce, the preferred video encoder, the artwork cache folder (for the
// catalogue at dbPath), the release health-report limit, the CORS origins
// and the provider key fallbacks.
void serverEnvironment(const EnvLookup& env, const std::string& dbPath,
                       server::ServerOptions& opts);

// The setting "playback.max_transcodes" as the Server takes it: a positive
// whole number (surrounding space allowed), else 0 (the default cap).
int64_t maxTranscodesSetting(std::string_view value);

// The artwork cache folder of the catalogue at dbPath, before links are
// resolved: QUORVEX_ARTWORK_DIR trimmed when set, else "artwork" in the
// catalogue's folder, so that servers on other catalogues keep apart;
// cleaned.
std::string artworkCacheDir(const EnvLookup& env, const std::string& dbPath);

// The broker credentials and the telemetry switch of the diagnostics upload.
diag::UploadOptions diagUploadEnvironment(const EnvLookup& env);

// The variable's value, "" when unset.
std::string envValue(const EnvLookup& env, const std::string& name);

}  // namespace orvane::orvaned

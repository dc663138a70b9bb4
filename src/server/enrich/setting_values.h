// How a stored setting reads: the catalogue-setting notion of true and
// where a credential comes from.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace orvane::server::pipeline {

// The catalogue-setting notion of true: after trimming and lower-casing,
// exactly "1", "on", "yes", "true" or "enabled".
bool truthy(std::string_view text);
// Where a credential comes from: the first non-blank of the stored and the
// environment value gives (true, "settings") or (true, "env"); else
// (false, "none").
std::pair<bool, std::string> keySource(std::string_view stored, std::string_view env);
// keySource with an installation default as third candidate ("bundled").
std::pair<bool, std::string> keySourceWithBundled(std::string_view stored, std::string_view env,
                                                  std::string_view bundled);

}  // namespace orvane::server::pipeline

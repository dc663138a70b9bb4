// How a stored setting reads.
#include "server/enrich/setting_values.h"

#include "base/text.h"

namespace orvane::server::pipeline {

bool truthy(std::string_view text) {
  // The whole trimmed text has to match: " ON " reads as true, while "2", "y" and a blank value
  // read as false.
  std::string v = base::AsciiLower(base::TrimSpace(text));
  return v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled";
}

std::pair<bool, std::string> keySource(std::string_view stored, std::string_view env) {
  return keySourceWithBundled(stored, env, "");
}

std::pair<bool, std::string> keySourceWithBundled(std::string_view stored, std::string_view env,
                                                  std::string_view bundled) {
  // The order of the tests is the precedence: a stored "  " with an environment value "k" gives
  // (true, "env"). The credential itself is not returned.
  if (!base::TrimSpace(stored).empty()) return {true, "settings"};
  if (!base::TrimSpace(env).empty()) return {true, "env"};
  if (!base::TrimSpace(bundled).empty()) return {true, "bundled"};
  return {false, "none"};
}

}  // namespace orvane::server::pipeline

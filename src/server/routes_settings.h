// The settings routes: the owner's settings screen (GET and PUT
// /api/settings), and the setting helpers other routes share.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "server/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server {

class SettingsRoutes {
 public:
  // store is borrowed, may be null and must outlive this object.
  explicit SettingsRoutes(graph::Store* store) : Store(store) {}

  void getSettings(ResponseWriter& w, Request& r);
  void putSettings(ResponseWriter& w, Request& r);

 private:
  // Named as the Server's reference, so that the handlers read the same.
  graph::Store* const Store;
};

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
// The number of elements of the stored SMB share list (a JSON array); 0
// for an empty value or one that is not an array.
int64_t countSMBShares(std::string_view stored);

}  // namespace orvane::server

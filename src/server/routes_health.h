// The health routes: the liveness answer, the installed modes and whether
// remote access is on.
//
// Thread safety: holds no state of its own besides what it was given; every
// call is safe from any thread at once.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "server/http.h"

namespace orvane::modes {
class Registry;
}

namespace orvane::server {

class HealthRoutes {
 public:
  // registry is borrowed, may be null and must outlive this object. A
  // non-empty nonce is repeated in every health answer.
  HealthRoutes(modes::Registry* registry, std::string version, std::string healthNonce)
      : Registry(registry), Version(std::move(version)), healthNonce_(std::move(healthNonce)) {}

  // GET /api/health.
  void health(ResponseWriter& w, Request& r);
  // GET /api/modes.
  void getModes(ResponseWriter& w, Request& r);

 private:
  // Named as the Server's references, so that the handlers read the same.
  modes::Registry* const Registry;
  const std::string Version;
  const std::string healthNonce_;
};

}  // namespace orvane::server

// The home routes: the home page's cards and each mode's navigation
// entries.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::modes {
class Registry;
}

namespace orvane::server::routes {

class HomeRoutes {
 public:
  // registry (may be null) and access are borrowed and must outlive this
  // object.
  struct Services {
    modes::Registry* registry = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit HomeRoutes(Services s) : Registry(s.registry), access_(*s.access) {}

  // GET /api/home.
  void home(http::ResponseWriter& w, http::Request& r);
  // GET /api/mode/{id}/nav.
  void modeNav(http::ResponseWriter& w, http::Request& r);

 private:
  // Named as the Server's reference, so that the handlers read the same.
  modes::Registry* const Registry;
  const access::AccessControl& access_;
};

}  // namespace orvane::server::routes

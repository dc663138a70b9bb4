// The playback zone routes: the list of zones and the remote-control
// command sent to one of them over its live-hub connection.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::server::live {
class Hub;
}

namespace orvane::server::routes {

class ZoneRoutes {
 public:
  // hub may be null (the zone routes then have no registry); hub and
  // access are borrowed and must outlive this object.
  struct Services {
    live::Hub* hub = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit ZoneRoutes(Services s) : hub_(s.hub), access_(*s.access) {}

  // GET /api/zones: {"zones": [...], "count": n}; callers that do not see
  // every library get no zones.
  void listZones(http::ResponseWriter& w, http::Request& r);
  // POST /api/zones/{id}/command: sends one command to the zone's player.
  // 403 "access denied" to callers that do not see every library, 503
  // "zones disabled", 400 "zone id required", the body's decoding error or
  // "unsupported zone command", 404 "zone not found", 410 "zone
  // disconnected" (the owner's queue was full and the owner is dropped).
  void zoneCommand(http::ResponseWriter& w, http::Request& r);

 private:
  live::Hub* const hub_;
  const access::AccessControl& access_;
};

}  // namespace orvane::server::routes

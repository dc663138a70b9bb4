// The health routes: the liveness answer, the installed modes and whether
// remote access is on. The liveness answer also says whether the catalogue
// takes writes: while the store keeps a storage fault (graph::StorageHealth,
// a full disk, an I/O error, a read-only catalogue) it is "ok": false with
// the failing check named in "checks"; it reads what the writers noted and
// writes nothing itself.
//
// Thread safety: holds no state of its own besides what it was given; every
// call is safe from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "server/http/http.h"

namespace orvane::modes {
class Registry;
}

namespace orvane::graph {
class Store;
}

namespace orvane::server::stats {
class Tracker;
}

namespace orvane::server::routes {

class HealthRoutes {
 public:
  // registry and store are borrowed, may be null and must outlive this
  // object. A non-empty nonce is repeated in every health answer. offered
  // names the optional services the server offers at the moment of the
  // answer (empty: none).
  struct Services {
    modes::Registry* registry = nullptr;
    std::string version;
    std::string healthNonce;
    graph::Store* store = nullptr;
    std::function<std::vector<std::string>()> offered{};
  };
  explicit HealthRoutes(Services s)
      : Registry(s.registry),
        Version(std::move(s.version)),
        healthNonce_(std::move(s.healthNonce)),
        store_(s.store),
        offered_(std::move(s.offered)) {}

  // GET /api/health. Status 200 whatever the checks say (the supervisor
  // that started the server counts it up by that); with a storage fault
  // kept, "checks" lists {"message", "name": "catalogue_writes", "ok":
  // false, "since"} first and "ok" is false; without one the answer is as
  // it always was. "services" lists the optional services offered (see
  // OfferedServices), so that a client asks no route that would refuse.
  void health(http::ResponseWriter& w, http::Request& r);
  // GET /api/modes.
  void getModes(http::ResponseWriter& w, http::Request& r);

 private:
  // Named as the Server's references, so that the handlers read the same.
  modes::Registry* const Registry;
  const std::string Version;
  const std::string healthNonce_;
  graph::Store* const store_;
  const std::function<std::vector<std::string>()> offered_;
};

// --- routes of the entry point's outer multiplexer ---

// What the status, heartbeat and client-event routes use.
struct InfraDeps {
  // Absent: heartbeats and client events answer 503, the status omits the
  // streaming members. Borrowed; must outlive the multiplexer.
  stats::Tracker* Tracker = nullptr;
  // Receives every accepted client event (the eleven members client_key,
  // event, media_type, entity_id, track_id, session_id, play_method,
  // protocol, stage, code, message); called from many request threads at
  // once. Empty: events are only counted.
  std::function<void(const base::JsonObject& event)> RecordClientEvent;
  std::string Version;
  // Assumed bit rate of one stream in kbit/s; 0 or less means 320.
  int64_t StreamBitrateKbps = 0;
  // Whether streaming is live; empty means live.
  std::function<bool()> Live;
};

// Registers "GET /api/status", "POST /api/heartbeat" and
// "POST /api/client-events" on the outer multiplexer. They pass the access
// middleware but not CORS or the request log.
base::Error RegisterInfra(http::Router& mux, InfraDeps deps);

}  // namespace orvane::server::routes

// The home page's stations:
//   GET /api/stations              {stations: [{id, name, subtitle, hue, kind, heroEntityId?}]}
//   GET /api/stations/{id}/queue   {station, name, kind, tracks}
// The five stations of the station table (server/home/station_table.h), in
// its order. Their heroes and queues come from the Server's station pool
// (server/home/station_pool.h), drawn afresh at each request; until the
// pool's first build the queues come from the catalogue's own reads
// (graph::EntityReads) and the stations show no hero.
//
// Access: each handler asks requirePolicy first (500 with its message, 403
// "access denied"). A caller limited to some libraries loses a hero it may
// not see and keeps the queue's tracks it may see (drawn before the
// narrowing, so a queue may hold fewer than 60). An id that names no
// station answers 404 "unknown station \"<id>\"" (the id trimmed); without
// a catalogue store both routes answer 503 "store unavailable"; a store
// read's error answers 500 with its message.
//
// Thread safety: safe from any thread at once; each request draws with its
// own random engine.
#pragma once

#include <optional>

#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}
namespace orvane::server::home {
class StationPool;
}

namespace orvane::server::routes {

class StationRoutes {
 public:
  // store may be null (503); access and pool are the Server's and must
  // outlive this object; pool may be null (the catalogue's reads answer).
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const home::StationPool* pool = nullptr;
  };
  explicit StationRoutes(Services s) : store_(s.store), access_(*s.access), pool_(s.pool) {}
  StationRoutes(const StationRoutes&) = delete;
  StationRoutes& operator=(const StationRoutes&) = delete;

  void listStations(http::ResponseWriter& w, http::Request& r);
  void stationQueue(http::ResponseWriter& w, http::Request& r);

 private:
  std::optional<access::AccessPolicy> admit(http::ResponseWriter& w, const http::Request& r) const;

  graph::Store* const store_;
  const access::AccessControl& access_;
  const home::StationPool* const pool_;
};

}  // namespace orvane::server::routes

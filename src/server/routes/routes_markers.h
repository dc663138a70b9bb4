// GET /api/video/{entityId}/markers: where a film's or an episode's intro
// and closing credits lie, from the chapters stored for its file
// (playback::markersFromChapters).
//
// Thread safety: the handler holds no state of its own; the borrowed
// services are safe from any thread.
#pragma once

#include "server/routes/file_stream.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class MarkerRoutes {
 public:
  // store may be null (the route then answers 500 with the not-available
  // error); streams resolves the entity's file. Both are borrowed and must
  // outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    StreamRoutes* streams = nullptr;
  };
  explicit MarkerRoutes(Services s) : store_(s.store), streams_(*s.streams) {}

  // Behind the entity-view gate. 200 {"markers": [...]} (an empty list when
  // no chapter names an intro or the credits); the file resolution's
  // status and error; 404 "not a video stream"; 500 when the chapters
  // cannot be read. The duration that ends a last chapter without an end
  // comes from the stored streams (none readable: no duration); no probe
  // runs.
  void videoMarkers(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  StreamRoutes& streams_;
};

}  // namespace orvane::server::routes

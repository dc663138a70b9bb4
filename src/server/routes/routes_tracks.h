// GET /api/video/{entityId}/tracks: the audio and subtitle tracks of a film
// or an episode, embedded and sidecar, with the WebVTT address of each
// subtitle track.
//
// Thread safety: the handler holds no state of its own; the borrowed
// services are safe from any thread.
#pragma once

#include "playback/probe_for_file.h"
#include "server/routes/file_stream.h"
#include "server/http/http.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

class TrackRoutes {
 public:
  // streams resolves the entity's file, prober probes it; storage (may be
  // null: no sidecars) lists its folder. All are borrowed and must outlive
  // this object.
  struct Services {
    StreamRoutes* streams = nullptr;
    const playback::FileProber* prober = nullptr;
    const storage::Resolver* storage = nullptr;
  };
  explicit TrackRoutes(Services s);

  // Behind the entity-view gate. Query fileId (first value, trimmed)
  // chooses one of the entity's files. 200 with the track lists; the file
  // resolution's status and error; 404 "not a video stream".
  void videoTracks(http::ResponseWriter& w, http::Request& r);

 private:
  StreamRoutes& streams_;
  const playback::FileProber& prober_;
  const storage::Resolver* const storage_;
};

}  // namespace orvane::server::routes

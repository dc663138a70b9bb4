// The track listing route.
#include "server/routes/routes_tracks.h"

#include <map>
#include <string>

#include "base/text.h"
#include "media/vocabulary.h"
#include "playback/tracks.h"
#include "server/access/access_policy.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using access::policyFromContext;
using http::Request;
using http::ResponseWriter;

// Answers a track listing in stages, any of which may end the request with an error: the file is
// resolved, checked to be video and probed, and the probe then goes with the file's path into the
// JSON body. The constructor dereferences streams and prober, so both must be set, while storage
// stays a pointer that is handed on as it is.
TrackRoutes::TrackRoutes(Services s)
    : streams_(*s.streams), prober_(*s.prober), storage_(s.storage) {}

void TrackRoutes::videoTracks(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  const std::string rawFileId = r.QueryValue("fileId");
  const std::string fileId(base::TrimSpace(rawFileId));

  // The file lookup is limited to the libraries the caller may see.
  std::map<std::string, bool> allowedLibraries;
  const std::map<std::string, bool>* allowed = nullptr;
  const auto policy = policyFromContext(r.ctx);
  if (policy == nullptr) {  // the gate always leaves one; fail closed
    writeErr(w, 403, "access denied");
    return;
  }
  if (!policy->All) {
    for (const auto& [library, ok] : policy->allowed) allowedLibraries.emplace(library, ok);
    // A caller with no libraries passes an empty map here, not null; null is left to a policy with
    // All set, so the two cases stay apart.
    allowed = &allowedLibraries;
  }
  StreamRoutes::StreamTarget target =
      streams_.resolveStreamTargetFile(r.ctx, entityId, fileId, allowed);
  if (target.status != 0) {
    writeErr(w, target.status, target.error);
    return;
  }
  // The target may carry no entity, and then the check gets a null pointer beside the file.
  if (!media::isVideoStreamEntity(target.entity ? &*target.entity : nullptr, target.file)) {
    writeErr(w, 404, "not a video stream");
    return;
  }
  const playback::VideoProbe probe = prober_.videoProbeForFile(r.ctx, target.path, target.file);
  writeJSON(w, 200,
            playback::videoTracksForFile(r.ctx, storage_, entityId, target.file.id, target.path,
                                         probe));
}

}  // namespace orvane::server::routes

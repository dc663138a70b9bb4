// The chapter markers route.
#include "server/routes/routes_markers.h"

#include "base/json.h"
#include "graph/evidence/file_probes.h"
#include "graph/store.h"
#include "media/vocabulary.h"
#include "playback/markers.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/video_target.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

// Turns the chapters stored for a video's file into a JSON list of markers: the entity is resolved
// to a file, the file's chapters and streams are read from the store, and markersFromChapters
// combines them.
void MarkerRoutes::videoMarkers(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  auto target = resolveVideoTarget(streams_, w, r);
  // The resolver was handed w and has already written the error reply, so nothing more may be sent
  // here.
  if (!target) return;
  auto chapters = store_->fileProbes().FileChapters(r.ctx, target->file.id);
  if (!chapters) {
    writeErr(w, 500, chapters.error());
    return;
  }
  // A failed stream read only leaves the duration unknown.
  double durationSec = 0;
  if (auto streams = store_->fileProbes().FileStreams(r.ctx, target->file.id)) {
    durationSec = media::durationFromStreams(*streams);
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("markers", playback::markersFromChapters(*chapters, durationSec));
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes

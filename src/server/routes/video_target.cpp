// Resolution of the per-film routes' file.
#include "server/routes/video_target.h"

#include <map>
#include <string>

#include "media/vocabulary.h"
#include "server/access/access_policy.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using access::policyFromContext;
using http::Request;
using http::ResponseWriter;
using http::writeErr;

std::optional<StreamRoutes::StreamTarget> resolveVideoTarget(StreamRoutes& streams,
                                                             ResponseWriter& w, Request& r) {
  const auto policy = policyFromContext(r.ctx);
  if (policy == nullptr) {  // the gate always leaves one; fail closed
    writeErr(w, 403, "access denied");
    return std::nullopt;
  }
  std::map<std::string, bool> allowedLibraries;
  if (!policy->All) {
    for (const auto& [library, ok] : policy->allowed) allowedLibraries.emplace(library, ok);
  }
  StreamRoutes::StreamTarget target = streams.resolveStreamTarget(
      r.ctx, r.PathValue("entityId"), policy->All ? nullptr : &allowedLibraries);
  if (target.status != 0) {
    writeErr(w, target.status, target.error);
    return std::nullopt;
  }
  if (!media::isVideoStreamEntity(target.entity ? &*target.entity : nullptr, target.file)) {
    writeErr(w, 404, "not a video stream");
    return std::nullopt;
  }
  return target;
}

}  // namespace orvane::server::routes

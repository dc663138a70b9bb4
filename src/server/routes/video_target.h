// The first steps of the per-film routes under /api/video/{entityId}/: the
// entity's default file inside the libraries the caller may see, which must
// be a video stream.
#pragma once

#include <optional>

#include "server/routes/file_stream.h"
#include "server/http/http.h"

namespace orvane::server::routes {

// The path's entity resolved to its default file (StreamRoutes::
// resolveStreamTarget over the libraries of the request's access policy),
// or nullopt after answering: 403 "access denied" without a policy, the
// resolution's status and error, 404 "not a video stream" when the entity
// and its file are not a video (media::isVideoStreamEntity).
std::optional<StreamRoutes::StreamTarget> resolveVideoTarget(StreamRoutes& streams,
                                                             http::ResponseWriter& w,
                                                             http::Request& r);

}  // namespace orvane::server::routes

// Short technical labels of a film's or episode's file for its detail page
// (resolution, HDR, audio layout with codec, number of subtitle tracks) and
// the running time its streams give.
//
// Thread safety: pure over the streams; the store read is safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/evidence.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

struct VideoTechBadges {
  std::vector<std::string> badges;  // in the order added
  double runtimeSec = 0;            // 0 when the streams give none
};

// Walks the streams in order: a video stream met while no badge is given
// yet adds its resolution ("4K", "1080p", "720p", "SD") and "HDR" for a
// PQ (…2084) or HLG transfer; the first audio stream with a codec adds its
// layout ("7.1", "5.1", "Stereo") and the codec in upper case; at the end
// "N subs" when there are subtitle streams. The running time is the longest
// video stream, else the longest audio stream.
VideoTechBadges videoTechBadgesOfStreams(const std::vector<core::FileStream>& streams);

// The badges of the file's stored streams; a failed read or a file without
// streams gives no badges and 0. A null store gives the same.
VideoTechBadges videoTechBadges(const base::Context& ctx, graph::Store* store,
                                std::string_view fileId);

}  // namespace orvane::server::routes

// The artwork route: one picture of an entity, or a smaller rendition of a
// requested width, served from the artwork cache directory; with the
// materialisation of cached pictures and the thumbnails it renders.
//
// Thread safety: every call is safe from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "core/catalog.h"
#include "server/http/http.h"
#include "server/routes/artwork_thumbs.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::inline routes {

class StreamRoutes;

class ArtworkRoutes {
 public:
  // store is borrowed and may be null; the pictures are answered through
  // streams' byte server. Both must outlive this object.
  // artworkCacheDir is the configured artwork cache folder (empty: the
  // default place).
  ArtworkRoutes(graph::Store* store, StreamRoutes& streams, std::string artworkCacheDir)
      : Store(store), streams_(streams), artworkCacheDir_(std::move(artworkCacheDir)) {}
  ArtworkRoutes(const ArtworkRoutes&) = delete;
  ArtworkRoutes& operator=(const ArtworkRoutes&) = delete;

  // GET /artwork/{entityId}.
  void artwork(ResponseWriter& w, Request& r);

 private:
  // Makes sure the picture's bytes are in the artwork cache.
  bool materializeCachedArtworkCandidate(const base::Context& ctx, core::Artwork& artwork,
                                         const std::string& cacheRoot);

  // Named as the Server's reference, so that the handler reads the same.
  graph::Store* const Store;
  StreamRoutes& streams_;
  const std::string artworkCacheDir_;
  ArtworkThumbs thumbs_;  // the renditions of this server's cached pictures
};

}  // namespace orvane::server::routes

// The artwork route: one picture of an entity, or a smaller rendition of a
// requested width, served from the artwork cache directory; with the
// materialisation of cached pictures and the thumbnails it renders.
//
// Thread safety: every call is safe from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "artphash/decode_budget.h"
#include "base/context.h"
#include "core/catalog.h"
#include "server/http/http.h"
#include "server/routes/artwork_thumbs.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class StreamRoutes;

// What GET /artwork/{entityId} asks for beside the entity.
struct ArtworkQuery {
  std::string artworkId{};  // "artworkId", trimmed; empty: any of the entity's pictures
  // "i": how far to rotate the entity's pictures, so that the i-th comes
  // first; 1 to 9 digits, else 0.
  int64_t index = 0;
  // "w" rounded up to a rendition width (160, 320, 640; 640 for anything
  // wider); 0, the whole picture, for none or anything but 1 to 9 digits.
  int64_t width = 0;
};
ArtworkQuery artworkQuery(const http::Request& r);

class ArtworkRoutes {
 public:
  // store is borrowed and may be null; the pictures are answered through
  // streams' byte server. Both must outlive this object.
  // artworkCacheDir is the configured artwork cache folder (empty: the
  // default place). decodeBudget is the budget of the server's picture
  // decodes (null: one of the routes' own).
  struct Services {
    graph::Store* store = nullptr;
    StreamRoutes* streams = nullptr;
    std::string artworkCacheDir;
    std::shared_ptr<artphash::DecodeBudget> decodeBudget{};
  };
  explicit ArtworkRoutes(Services s);
  ArtworkRoutes(const ArtworkRoutes&) = delete;
  ArtworkRoutes& operator=(const ArtworkRoutes&) = delete;

  // GET /artwork/{entityId}: the entity's first picture that is in the
  // artwork cache and passes the picture check, whole or as a rendition
  // (ArtworkQuery); a picture the check refuses (unknown format, over a
  // bound of its header) is skipped, never served whole.
  void artwork(http::ResponseWriter& w, http::Request& r);
  // PUT /api/entities/{id}/artwork/selection: makes one of the entity's
  // pictures (a poster, cover, photo or thumbnail already in the artwork
  // cache) its primary picture, chosen by the user. Nothing is downloaded.
  void setArtworkSelection(http::ResponseWriter& w, http::Request& r);

 private:
  // Marks the row materialised (updating it in place) when its bytes are
  // already in the artwork cache: a remote picture's remote cache file, or
  // the row's URI or location inside the cache; nothing is fetched.
  bool materializeCachedArtworkCandidate(const base::Context& ctx, core::Artwork& artwork,
                                         const std::string& cacheRoot);

  // Named as the Server's reference, so that the handler reads the same.
  graph::Store* const Store;
  StreamRoutes& streams_;
  const std::string artworkCacheDir_;
  const std::shared_ptr<artphash::DecodeBudget> decodeBudget_;
  ArtworkThumbs thumbs_;  // the renditions of this server's cached pictures
};

}  // namespace orvane::server::routes

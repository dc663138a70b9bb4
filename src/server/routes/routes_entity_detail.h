// The entity detail endpoint, GET /api/entities/{id}: everything a client
// shows on the page of one catalogue entity. The entity with its free
// attributes (decorated with live content figures), its neighbours in both
// directions, artwork, external identifiers, relationships, the active
// profile's favourite mark, the preferred file and every linked file,
// chapters, version sets, the watched mark of films and series, technical
// badges of a film's or episode's file and a ready-made presentation block.
//
// The route table puts it behind the entity-view gate, which stores the
// caller's policy in the request context. Callers whose policy covers every
// library see the neighbours with alternate versions folded into their
// primaries (unless show_hidden_tracks_albums is on); everyone else sees
// only neighbours, files, chapters and version-set members of the libraries
// they may view, files without their uri and with the file name alone as
// path. Each neighbour list is cut at kMaxDetailNeighbours (the answer then
// says "truncated": true); relationships follow the neighbours kept.
//
// Errors: 404 "not found" for no entity, 500 with the cause for a failed
// detail, neighbour, file, version or version-set read, 503 without a
// catalogue. The watched, decoration and badge reads fail silently.
//
// Thread safety: holds borrowed services, its hooks and the kept content
// counts (EntityContentCounts, locked); every call is safe from any thread
// at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/catalog.h"
#include "genres/genres.h"
#include "server/http/http.h"
#include "server/routes/content_flags.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::access {
class ActiveProfiles;
}

namespace orvane::server::access {
class AccessControl;
}

namespace orvane::server::routes {

// The most entities of outgoing and of incoming one answer carries.
inline constexpr std::size_t kMaxDetailNeighbours = 2000;

// The wall clock, in the server's local zone; its calendar year bounds the
// years the presentation block accepts.
using DetailClock = std::function<base::Time()>;

class EntityDetailRoutes {
 public:
  // store may be null (the route then answers 503); access and profiles are
  // the Server's and, with store, must outlive this object. An empty clock
  // reads the system's time.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* profiles = nullptr;
    DetailClock now{};
    // The music genre taxonomy a detail's genre names are cleaned with;
    // empty: no music genre name survives.
    genres::GenreTaxonomy genreTaxonomy{};
  };
  explicit EntityDetailRoutes(Services s);

  // GET /api/entities/{id}: 200 with the detail object. Without a policy
  // in the context (no gate ran) it builds and checks the caller's policy
  // itself.
  void getEntity(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const access::AccessControl& access_;
  const access::ActiveProfiles& profiles_;
  // Whether alternate versions are shown (showHiddenTracksAndAlbums), read
  // once per write generation of the store: no setting changes without one.
  bool showsHiddenVersions(const base::Context& ctx);

  const DetailClock now_;
  const genres::GenreTaxonomy genreTaxonomy_;
  EntityContentCounts contentCounts_;
  // The flag as last read: (write generation + 1) << 1 | shown; 0 before
  // the first read.
  std::atomic<uint64_t> showHidden_{0};
};

}  // namespace orvane::server::routes

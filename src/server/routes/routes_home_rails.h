// The home page's played rails, recently played artists, listening
// statistics and artist recommendations:
//   GET /api/home/rails?limit=&mode=&all=       {recentPlays, onThisDay, mostPlayed}
//   GET /api/home/recent-artists?limit=         {items}
//   GET /api/home/listening?days=               {days, genres, artists, releases}
//   GET /api/home/recommended-artists?limit=    {items}
// Every list is an array, empty (never null) without items.
//
// The reads are library-wide (graph::EntityReads) and kept in the Server's
// RailCache (rail_cache.h) under the read's name and arguments: a request
// answers from the kept answer, up to a minute old or older than the last
// play or scan end while one background recompute runs, and then scopes
// its own copy to the caller. The played rails are kept after their
// artwork filter (items with artwork, or the whole rail when none has or
// the question fails; `all` with a value keeps the rail whole). Every item
// with an entity says whether it has artwork ("hasArt"), so the client asks
// for no picture where there is none.
//
// Access: each handler asks requirePolicy first (500 with its message, 403
// "access denied"). A caller limited to some libraries keeps the items it
// may see (one policyKeepSet lookup per list), gets no genres in the
// statistics and recommendations without reasons. Without a catalogue
// store every route answers 503 "store unavailable"; a store read's error
// answers 500 with its message.
//
// Thread safety: safe from any thread at once; the cache is the only state.
#pragma once

#include <functional>

#include "base/context.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"
#include "server/routes/rail_cache.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class HomeRailRoutes {
 public:
  // store may be null (503); access and rails are the Server's; background
  // gives the context the cached reads run on (also later, on the cache's
  // executor): never a request's. All must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    RailCache* rails = nullptr;
    std::function<base::Context()> background;
  };
  explicit HomeRailRoutes(Services s);
  HomeRailRoutes(const HomeRailRoutes&) = delete;
  HomeRailRoutes& operator=(const HomeRailRoutes&) = delete;

  void homeRails(http::ResponseWriter& w, http::Request& r);
  void recentArtists(http::ResponseWriter& w, http::Request& r);
  void listeningStats(http::ResponseWriter& w, http::Request& r);
  void recommendedArtists(http::ResponseWriter& w, http::Request& r);

 private:
  std::optional<access::AccessPolicy> admit(http::ResponseWriter& w, const http::Request& r) const;

  graph::Store* const store_;
  const access::AccessControl& access_;
  RailCache& rails_;
  const std::function<base::Context()> background_;
};

}  // namespace orvane::server::routes

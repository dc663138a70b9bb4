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
// statistics and recommendations without reasons. That scoped copy is kept
// beside the answer for the callers of the same viewable libraries, until
// the answer is recomputed (at most kScopedCopies copies, the oldest out). Without a catalogue
// store every route answers 503 "store unavailable"; a store read's error
// answers 500 with its message.
//
// Thread safety: safe from any thread at once; the cache and the scoped
// copies (under their own mutex) are the only state.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  // The copy of answer scope made for callers of policy's libraries,
  // kept under key (the answer's own key); answer itself for every
  // library. T is the answer's type; scope returns the copy or an error
  // (never kept).
  template <typename T, typename Scope>
  base::Result<std::shared_ptr<const T>> scopedCopy(const std::string& key,
                                                    std::shared_ptr<const T> answer,
                                                    const access::AccessPolicy& policy,
                                                    Scope scope);

  static constexpr std::size_t kScopedCopies = 256;
  struct ScopedCopy {
    std::shared_ptr<const void> answer;  // the answer it was made from
    std::shared_ptr<const void> copy;
  };

  graph::Store* const store_;
  const access::AccessControl& access_;
  RailCache& rails_;
  const std::function<base::Context()> background_;
  std::mutex copiesMu_;
  std::map<std::string, ScopedCopy> copies_;  // guarded by copiesMu_
  std::deque<std::string> copyOrder_;         // guarded by copiesMu_; oldest first
};

}  // namespace orvane::server::routes

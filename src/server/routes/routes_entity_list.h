// The entity list route, GET /api/entities: pages through the catalogue's
// entities of one type for the clients' mode views. By default it lists
// only entities the library holds playable content for; it orders, keeps a
// limited caller to its libraries, optionally keeps only entities with
// artwork, decorates track rows with audio figures and film and series rows
// with the active profile's watched state, and tells the total in the
// header X-Total-Count.
//
// The route carries no route gate: the handler asks the access policy
// itself (500 with its message, 403 "access denied"). A caller limited to
// some libraries sees only the entities of those libraries: its pages are
// read within them (so a page holds as many entities as the limit allows)
// and its total counts the entities it may see, never the catalogue.
//
// Thread safety: every handler is safe from any thread at once; the total
// cache has its own locks (ListTotalCache).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/catalog.h"
#include "graph/household/library_scope.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The totals of the entity list, one per query key, each kept while the
// generation it was counted at stands (the store's write generation, or
// the content revision for the totals that only it moves) and for at most
// a maximum age (kMaxAge unless told), so a total is counted once per
// change of the catalogue (and, under the write generation, at least every
// two seconds). A failed count is not kept.
//
// Thread safety: safe from any thread. mu_ guards the map; each key has
// its own lock, held while that key is counted, so concurrent requests
// for one key wait for one count while other keys go on.
class ListTotalCache {
 public:
  static constexpr base::Duration kMaxAge = std::chrono::seconds(2);
  // More keys than this and the kept totals are forgotten.
  static constexpr std::size_t kMaxKeys = 256;

  // The kept total of key when it was counted at generation and the count
  // ended less than maxAge before now() (a clock that went back does not
  // count as fresh); else count()'s answer, kept when it succeeds and
  // stamped with now() once it has ended, so that a count longer than
  // maxAge still serves the requests after it. Pass the generation read
  // before counting, so that a write during the count makes it stale.
  base::Result<int64_t> total(std::string_view key, uint64_t generation,
                              const std::function<base::Time()>& now,
                              const std::function<base::Result<int64_t>()>& count,
                              base::Duration maxAge = kMaxAge);

 private:
  struct Slot {
    std::mutex mu;  // held while the key is counted
    bool known = false;
    uint64_t generation = 0;  // guarded by mu
    base::Time countedAt;     // when the count ended; guarded by mu
    int64_t count = 0;        // guarded by mu
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
};

// Adds the answer-time audio figures (play counts, audio features) to the
// attributes of a page of track entities, in place. Empty until that
// decoration exists; the list then answers the stored attributes, whose
// playCount the play-event triggers keep.
using EntityAudioDecoration =
    std::function<void(const base::Context& ctx, std::vector<core::Entity>& entities)>;

class EntityListRoutes {
 public:
  // store may be null (the route then answers 500 with the not-available
  // error); access and active are the Server's; all must outlive this
  // object. now is the clock of the total cache; decorateAudio may be
  // empty.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* active = nullptr;
    std::function<base::Time()> now{};
    EntityAudioDecoration decorateAudio{};
  };
  explicit EntityListRoutes(Services s)
      : store_(s.store),
        access_(*s.access),
        active_(*s.active),
        now_(std::move(s.now)),
        decorateAudio_(std::move(s.decorateAudio)) {}
  EntityListRoutes(const EntityListRoutes&) = delete;
  EntityListRoutes& operator=(const EntityListRoutes&) = delete;

  // GET /api/entities?type=&limit=&offset=&orderBy=&inLibrary=&withArtwork=
  // 200 with the JSON list (never null) and X-Total-Count. limit and offset
  // that are not all digits read as 100 and 0 (the store takes a limit of
  // 1..500, else 100); inLibrary "0", "false" or "no" (trimmed, any case)
  // lists entities without content too; withArtwork exactly "1" keeps the
  // page's entities with artwork (the total stays). 400 "type required";
  // 500 with the message of a failed read.
  void listEntities(http::ResponseWriter& w, http::Request& r);

 private:
  // The store's total of the listing within scope, through the cache.
  base::Result<int64_t> storeTotal(const base::Context& ctx, const std::string& type,
                                   bool contentOnly, const graph::LibraryScope& scope);

  graph::Store* const store_;
  const access::AccessControl& access_;
  const access::ActiveProfiles& active_;
  const std::function<base::Time()> now_;
  const EntityAudioDecoration decorateAudio_;
  ListTotalCache totals_;
};

}  // namespace orvane::server::routes

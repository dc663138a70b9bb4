// The per-profile list routes: the active profile's favourites (list, add,
// remove), its continue list of films, episodes and games left part-way,
// and the manual watched mark of a film or episode; plus the watched
// decoration that the entity list puts on film and series rows. Every route
// acts for the request's active profile (ActiveProfiles).
//
// Access: the list routes carry no route gate and ask the access policy
// themselves (500 with its message, 403 "access denied"); a caller limited
// to some libraries sees only the entities of those libraries. The add,
// remove and watched routes sit behind the entity-view gate of the route
// table. Errors answer {"error": message}.
//
// Thread safety: holds only borrowed services; every handler is safe from
// any thread at once. The writes take the store's writer lock as
// interactive writers (graph::PlayState).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// A numeric list query value read the simple way: every character a digit
// 0 to 9, else (and when empty) fallback; no sign, no spaces. A number too
// large for 64 bits reads as the largest one, which every store bound
// refuses.
int64_t listQueryNumber(std::string_view text, int64_t fallback);

// Drops, keeping order and in one policyKeepSet lookup, the items whose
// entity (entityIdOf(item)) a limited policy hides; a policy over every
// library keeps them all. The lookup's error is returned and items stay.
template <typename T, typename IdOf>
base::Error dropHiddenItems(const access::AccessControl& access, const base::Context& ctx,
                            const access::AccessPolicy& policy, std::vector<T>& items,
                            IdOf entityIdOf) {
  if (policy.All) return base::Error();
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items) ids.emplace_back(entityIdOf(item));
  auto keep = access.policyKeepSet(ctx, &policy, ids);
  if (!keep) return keep.error();
  std::erase_if(items, [&](const T& item) { return !(*keep)(entityIdOf(item)); });
  return base::Error();
}

// Whether rows of this entity type carry a watched state: "movies.movie",
// "tv.episode", "tv.season" and "tv.show".
bool carriesWatchedState(std::string_view entityType);

// The JSON list of entities for an answer (never null: "[]" when empty).
// For the four watched types each entry is the entity's record followed by
// watched, watchedCount and watchTotal of the profile, read in one call
// (an entity without a state, or with an empty id, reads false, 0, 0); for
// any other type the plain entity records. With artwork given, every entry
// ends with hasArt: whether its id is in the set. The read's error is
// returned.
base::Result<std::string> watchedListPayload(graph::Store& store, const base::Context& ctx,
                                             std::string_view profileId,
                                             std::string_view entityType,
                                             const std::vector<core::Entity>& entities,
                                             const std::set<std::string>* artwork = nullptr);

class PlayStateRoutes {
 public:
  // store may be null (every route then answers 500 with the not-available
  // error); access and active are the Server's; all must outlive this
  // object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* active = nullptr;
  };
  explicit PlayStateRoutes(Services s) : store_(s.store), access_(*s.access), active_(*s.active) {}
  PlayStateRoutes(const PlayStateRoutes&) = delete;
  PlayStateRoutes& operator=(const PlayStateRoutes&) = delete;

  // GET /api/favorites: 200 {"ids": [...], "items": [...]}, newest
  // favourite first. items is never null; for a limited caller ids is null
  // when the profile has no favourites or the caller no library.
  void listFavorites(http::ResponseWriter& w, http::Request& r);
  // POST /api/favorites/{entityId}: 200 {"entityId", "favorite": true}; a
  // repeated add keeps the first place. 400 "entityId required", 404
  // "entity not found".
  void addFavorite(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/favorites/{entityId}: 200 {"entityId", "favorite": false},
  // also when it was no favourite. 400 "entityId required".
  void removeFavorite(http::ResponseWriter& w, http::Request& r);
  // GET /api/continue?limit=: 200 {"items": [...]}. No limit (or one that
  // is not all digits) means 12; the store takes 1..200, else 40.
  void listContinue(http::ResponseWriter& w, http::Request& r);
  // POST /api/entities/{id}/watched {"watched": bool}: 200 {"entityId",
  // "watched", "watchTotal", "watchedCount"} as read after the write. 400
  // "entity id required", the JSON reader's message, "watched required" or
  // "watched state is only supported for movies and TV episodes"; 404
  // "entity not found".
  void setWatched(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const access::AccessControl& access_;
  const access::ActiveProfiles& active_;
};

}  // namespace orvane::server::routes

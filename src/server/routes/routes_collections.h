// The collection routes: the household's saved collections (manual lists of
// entities and smart ones whose query runs on every read) and the one
// listen-later list, which exists as soon as anyone looks for it. The owner
// makes, fills, empties and deletes collections; every caller reads them,
// cut down to what the caller's libraries hold.
//
// Errors answer {"error": message}: 500 with the cause for a store failure
// or a policy that cannot be built, 403 "access denied" for a denied caller
// or an invisible entity, and the 400 and 404 texts of each handler.
//
// Thread safety: holds only borrowed services; every call is safe from any
// thread at once. A collection is read and resolved in several statements,
// so a concurrent change may show between them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/vocabulary.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The identifier of the listen-later collection.
inline constexpr std::string_view kListenLaterID = "listen-later";

class CollectionRoutes {
 public:
  // store is borrowed and may be null (every route then answers 500 with
  // kErrNotAvailable); access is the Server's. Both must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit CollectionRoutes(Services s) : store_(s.store), access_(*s.access) {}
  CollectionRoutes(const CollectionRoutes&) = delete;
  CollectionRoutes& operator=(const CollectionRoutes&) = delete;

  // GET /api/collections: the list of collections by name, listen later
  // among them. A caller over every library gets them as stored (without
  // items); a limited caller only those with a visible entity, each with
  // its visible items and without its query.
  void listCollections(http::ResponseWriter& w, http::Request& r);
  // POST /api/collections (owner only): 201 with the stored collection.
  void createCollection(http::ResponseWriter& w, http::Request& r);
  // GET /api/collections/{id}: {"collection", "items"} with the entities in
  // collection order (or the query's order); a limited caller who sees none
  // of them gets 403.
  void getCollection(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/collections/{id} (owner only): {"deleted": id}; 404
  // "collection not found" for an unknown id.
  void deleteCollection(http::ResponseWriter& w, http::Request& r);
  // POST /api/collections/{id}/items {"entityId"} (owner only):
  // {"collectionId", "added"}; an entity already there keeps its place.
  void addCollectionItem(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/collections/{id}/items/{entityId} (owner only):
  // {"removed": entityId}; when nothing was removed, 404 "collection not
  // found" for an unknown collection, else "collection item not found".
  void removeCollectionItem(http::ResponseWriter& w, http::Request& r);
  // GET /api/listen-later: as getCollection for listen later, but an empty
  // result is an empty list, never 403.
  void getListenLater(http::ResponseWriter& w, http::Request& r);
  // POST /api/listen-later/{entityId} (owner only, then entity view):
  // {"collectionId": "listen-later", "added"}.
  void addListenLater(http::ResponseWriter& w, http::Request& r);

 private:
  // Listen later as stored, made first when it does not exist.
  base::Result<core::Collection> ensureListenLaterCollection(const base::Context& ctx);
  // The entities of c: a smart collection with a query runs it (its items
  // stay as they are); any other reads its items in position order into
  // c.items and answers their entities, skipping those that are gone.
  base::Result<std::vector<core::Entity>> resolvedCollectionItems(const base::Context& ctx,
                                                                  core::Collection& c);
  // Whether the entity is visible to policy; false after answering 500 or
  // 403 "access denied".
  bool requireVisible(http::ResponseWriter& w, const base::Context& ctx,
                      const access::AccessPolicy& policy, std::string_view entityId) const;
  // Whether the entity exists; nullopt after answering 500.
  std::optional<bool> entityExists(http::ResponseWriter& w, const base::Context& ctx,
                                   std::string_view entityId) const;
  // getCollection and getListenLater after the collection was read.
  void answerCollection(http::ResponseWriter& w, const http::Request& r,
                        const access::AccessPolicy& policy, core::Collection c,
                        bool forbidIfNoneVisible);

  graph::Store* const store_;
  const access::AccessControl& access_;
};

}  // namespace orvane::server::routes

// The related view and the unmatched-file routes. The related view lists an
// entity's direct neighbours in the catalogue graph, one list per
// direction. The unmatched-file routes serve the owner's repair screen: the
// files a scan could not place (or placed on an entity awaiting a match
// review), the manual placement of such a file on an existing or new entity,
// and the removal of broken zero-byte files from disk and catalogue.
//
// Placing and deleting also require the local console: their route gate
// refuses a paired device or an account, even the owner's, with 403.
// Deleting touches only a local regular file of size 0,
// reached without following a link, that lies under a current folder of the
// file's own library; anything else is skipped with its reason.
//
// Errors answer {"error": message}: 500 with the cause for a store failure,
// the 400, 403 and 404 texts of each handler otherwise.
//
// Thread safety: both objects hold only borrowed services and an immutable
// hook; every call is safe from any thread at once.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "server/access/access_policy.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class RelatedRoutes {
 public:
  // store is borrowed and may be null (every call then answers 500 with
  // kErrNotAvailable); access is the Server's. Both must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
  };
  explicit RelatedRoutes(Services s) : store_(s.store), access_(*s.access) {}
  RelatedRoutes(const RelatedRoutes&) = delete;
  RelatedRoutes& operator=(const RelatedRoutes&) = delete;

  // GET /api/entities/{id}/related?type=&dir= (behind the entity-view
  // gate): {"entity", "outgoing", "incoming"}; type keeps one relationship
  // type, dir "in" or "out" one direction (the other list is empty). The
  // lists hold at most 500 entities each, by sort name, one per
  // relationship, reduced to the caller's libraries. 404 "not found".
  void getRelated(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const access::AccessControl& access_;
};

class UnmatchedRoutes {
 public:
  // Records one diagnostic event (kind, urgent, fields).
  using DiagFunc = std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>;

  // store is borrowed, may be null (every call then answers 500 with
  // kErrNotAvailable) and must outlive this object. recordDiagEvent
  // receives "unmatched_assigned" and "unmatched_broken_deleted"; it may be
  // empty.
  struct Services {
    graph::Store* store = nullptr;
    DiagFunc recordDiagEvent{};
  };
  explicit UnmatchedRoutes(Services s)
      : store_(s.store), recordDiagEvent_(std::move(s.recordDiagEvent)) {}
  UnmatchedRoutes(const UnmatchedRoutes&) = delete;
  UnmatchedRoutes& operator=(const UnmatchedRoutes&) = delete;

  // GET /api/unmatched?limit= (owner only): {"count", "items"} over every
  // library; count is the full number, items at most the limit (1..1000,
  // else 200) by path.
  void unmatchedAll(http::ResponseWriter& w, http::Request& r);
  // GET /api/libraries/{id}/unmatched?limit= (owner only): the same for one
  // library; an unknown library has none.
  void unmatchedForLibrary(http::ResponseWriter& w, http::Request& r);
  // POST /api/unmatched/{fileId}/assign (owner only, local console):
  // {"fileId", "entityId", "matched": true}. Every write of the placement
  // is one transaction: a refusal or failure leaves nothing of it behind.
  void assignUnmatched(http::ResponseWriter& w, http::Request& r);
  // POST /api/unmatched/delete-broken {"fileIds": [1 to 200 ids]} (owner
  // only, local console): {"results": [outcome per id, in order]}, each
  // "deleted" or "skipped" with its reason; never fails as a whole.
  void deleteBrokenUnmatched(http::ResponseWriter& w, http::Request& r);

 private:
  void writeUnmatched(http::ResponseWriter& w, http::Request& r, std::string_view libraryId);
  void diag(std::string_view kind, base::JsonObject fields) const;

  graph::Store* const store_;
  const DiagFunc recordDiagEvent_;
};

}  // namespace orvane::server::routes

// The version-set routes: the owner groups albums or tracks as alternate
// versions, takes a member out of a set and chooses a set's primary. The
// route table puts them behind the owner-only gate. The edits recompute the
// browse index's hidden-version flags themselves, so clients see the new
// state through their next snapshot; no route publishes an event.
//
// Every failure answers 400 {"error": message}: the JSON reader's message
// for a body that does not decode, the routes' own checks, and the store's
// message for a failed edit (its validation texts and database errors
// alike). A failed edit changes nothing.
//
// Thread safety: holds only the borrowed store; every call is safe from any
// thread at once.
#pragma once

#include "base/context.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

class VersionSetRoutes {
 public:
  // store is borrowed, may be null (every edit then answers the
  // not-available error) and must outlive this object.
  explicit VersionSetRoutes(graph::Store* store) : store_(store) {}

  // POST /api/version-sets/group {"members": [{entityId, fileId?}, ...]}:
  // two to a hundred references (counted as sent); 200 with the new set.
  void groupAlternateVersions(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/version-sets/{setId}/members/{memberId}: 200 {"ok": true}.
  void removeAlternateVersion(http::ResponseWriter& w, http::Request& r);
  // PUT /api/version-sets/{setId}/primary {"memberId": ...}: 200 {"ok": true}.
  void makePrimaryVersion(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
};

// Whether alternate versions are shown rather than folded into their
// primaries: the setting show_hidden_tracks_albums read as a flag (truthy).
// False without a store or when the setting cannot be read.
bool showHiddenTracksAndAlbums(graph::Store* store, const base::Context& ctx);

}  // namespace orvane::server::routes

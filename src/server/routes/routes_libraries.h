// The library routes: list, create, update and delete libraries, with the
// folder resolution that stores every folder in canonical form.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "server/access/access_policy.h"
#include "server/scan/library_health.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}
namespace orvane::modes {
class Registry;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::routes {

class LibraryRoutes {
 public:
  // store, registry and storage are borrowed, may be null and must outlive
  // this object. stopScans, when given, stops a library's scans and its
  // scan retry before the library is deleted.
  // access and health (the reachability cache of the list) are the
  // Server's and must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    modes::Registry* registry = nullptr;
    const storage::Resolver* storage = nullptr;
    const access::AccessControl* access = nullptr;
    scan::LibraryHealth* health = nullptr;
    std::function<void(const std::string& libraryId)> stopScans{};
  };
  explicit LibraryRoutes(Services s)
      : Store(s.store),
        Registry(s.registry),
        Storage(s.storage),
        access_(*s.access),
        health_(*s.health),
        stopScans_(std::move(s.stopScans)) {}

  // GET /api/libraries: the library views for a caller that sees every
  // library; a member gets its allowed libraries with every folder's uri
  // left empty.
  void listLibraries(http::ResponseWriter& w, http::Request& r);
  void createLibrary(http::ResponseWriter& w, http::Request& r);
  void updateLibrary(http::ResponseWriter& w, http::Request& r);
  void deleteLibrary(http::ResponseWriter& w, http::Request& r);

 private:
  // Folder resolution: canonical, distinct folders.
  base::Result<std::vector<core::LibraryFolder>> resolveLibraryFolders(
      const base::Context& ctx, const std::vector<std::string>& folders);
  base::Result<std::vector<core::LibraryFolder>> resolveUpdatedLibraryFolders(
      const base::Context& ctx, const std::vector<std::string>& folders,
      const core::Library& stored);

  // Named as the Server's references, so that the handlers read the same.
  graph::Store* const Store;
  modes::Registry* const Registry;
  const storage::Resolver* const Storage;
  const access::AccessControl& access_;
  scan::LibraryHealth& health_;
  const std::function<void(const std::string& libraryId)> stopScans_;
};

}  // namespace orvane::server::routes

// The entity a route's path names, read for the routes that act on it.
#pragma once

#include <optional>
#include <string_view>

#include "core/catalog.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The entity the path names, or nullopt after answering 500 (no store, a
// failed read) or 404 "entity not found".
std::optional<core::Entity> requireEntity(graph::Store* store, http::ResponseWriter& w,
                                          const Request& r, std::string_view entityId);

}  // namespace orvane::server::routes

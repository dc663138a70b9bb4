/*
 * Reads one entity for a handler and writes the error answer itself, so a caller that gets nullopt
 * must return without writing anything more.
 */
#include "server/routes/require_entity.h"

#include <utility>

#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using http::writeErr;

std::optional<core::Entity> requireEntity(graph::Store* store, ResponseWriter& w, const Request& r,
                                          std::string_view entityId) {
  if (store == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return std::nullopt;
  }
  auto entity = store->reads().Entity(r.ctx, entityId);
  if (!entity) {
    writeErr(w, 500, entity.error());
    return std::nullopt;
  }
  // A read that worked but found nothing leaves *entity empty, so the move below returns nullopt
  // after the 404.
  if (!*entity) writeErr(w, 404, "entity not found");
  return std::move(*entity);
}

}  // namespace orvane::server::routes

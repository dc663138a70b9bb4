/*
 * Two entries lead to one write: the unit form screens out blank identifiers and opens a task for
 * the entity, and the task form adds the row, then its claim, on that task's transaction. Callers
 * of the task form bypass the blank check.
 */
#include "server/enrich/apply_unit.h"

#include <vector>

#include "base/text.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/scan/scan_writer.h"

namespace orvane::server::pipeline {

base::Error addExternalIDTx(const base::Context& ctx, base::sqlite::Tx& tx,
                            graph::CatalogWriter& cw, const core::ExternalID& id) {
  auto claim = cw.AddExternalID(ctx, id, graph::CatalogWriter::OverriddenValue::kClaimed);
  if (!claim) return claim.error();
  if (!*claim) return base::Error();
  return graph::insertEvidenceBatchIdentityClaim(ctx, tx, **claim).err;
}

base::Error addExternalIDInUnit(const base::Context& ctx, graph::ScanWriter& w,
                                const core::ExternalID& id) {
  // The external id is tested after normalization, so a value that normalizes to nothing is also
  // skipped, as success.
  if (base::TrimSpace(id.provider).empty() || base::TrimSpace(id.entityId).empty() ||
      graph::Catalog::normalizeExternalIdentity(id.externalId).empty()) {
    return base::Error();
  }
  return w.RunInTask(ctx, std::vector<std::string>{id.entityId},
                     [&](base::sqlite::Tx& tx, graph::CatalogWriter& cw) {
                       return addExternalIDTx(ctx, tx, cw, id);
                     });
}

}  // namespace orvane::server::pipeline

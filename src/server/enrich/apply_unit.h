// What the parts of applying an enrichment result share: the hooks type of
// the diagnostic events, the artwork preparation of related entities, and
// the one rule by which a failed write inside the apply unit is told from
// the end of the unit itself.
//
// Thread safety: plain types and pure functions; addExternalIDInUnit runs
// on the writer it is given (inside a unit).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/provider.h"

namespace orvane::graph {
class CatalogWriter;
class ScanWriter;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// Records one diagnostic event: kind, urgent flag, fields.
using DiagEventFunc = std::function<void(std::string_view, bool, base::JsonObject)>;

// Turns an artwork candidate of an entity into the row to store, given the
// entity's id and the source name; nullopt when the candidate is not
// stored (the artwork store's prepareArtwork).
using PrepareArtworkFunc = std::function<std::optional<core::Artwork>(
    const base::Context&, std::string_view entityId, std::string_view source, const enrich::Art&)>;

// True when err (of one write inside the unit) means the unit cannot go
// on: its context ended, or its transaction is gone. Any other failure is
// the one write's, which is skipped.
inline bool applyUnitEnded(const base::Context& ctx, const base::Error& err) {
  return static_cast<bool>(ctx.Err()) || base::Is(err, base::sqlite::kErrTxDone);
}

// The error that ends the unit: the context's when it ended, else err.
inline base::Error applyUnitError(const base::Context& ctx, const base::Error& err) {
  if (base::Error c = ctx.Err()) return c;
  return err;
}

// Records the identifier id (its entity set) as ScanWriter::AddExternalID
// does, but its identity claim on the unit's own transaction: the claim
// stands or falls with the unit, and costs no writer-lock take of its own
// after the commit. Blank arguments write nothing. Errors: the writer's.
base::Error addExternalIDInUnit(const base::Context& ctx, graph::ScanWriter& w,
                                const core::ExternalID& id);
// The same inside a task the caller already runs (RunInTask's tx and
// catalogue statements).
base::Error addExternalIDTx(const base::Context& ctx, base::sqlite::Tx& tx,
                            graph::CatalogWriter& cw, const core::ExternalID& id);

// The source of the edges and entities the apply step writes.
inline constexpr std::string_view kEnrichEdgeSource = "enrich";

// An edge of the apply step: from, to, kind and confidence, source
// kEnrichEdgeSource, no role.
inline core::Relationship enrichEdge(std::string from, std::string to, std::string relType,
                                     double confidence) {
  core::Relationship r;
  r.fromEntityId = std::move(from);
  r.toEntityId = std::move(to);
  r.relType = std::move(relType);
  r.source = std::string(kEnrichEdgeSource);
  r.confidence = confidence;
  return r;
}

// Records the event when there is a recorder.
inline void recordApplyEvent(const DiagEventFunc& record, std::string_view kind,
                             base::JsonObject fields) {
  if (record) record(kind, false, std::move(fields));
}

}  // namespace orvane::server::pipeline

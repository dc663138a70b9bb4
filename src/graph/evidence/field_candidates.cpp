// The field candidate table: every writer of a field records its value as a
// candidate row, and the field's value is the candidate that comes first in
// one fixed order, so no writer overwrites another's choice.
#include <string>
#include <string_view>

#include "graph/evidence/evidence.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

bool isVersionChoiceField(std::string_view field) {
  return field.starts_with("version_set") || field.starts_with("version_primary:");
}

base::Result<std::optional<FieldCandidate>> electFieldCandidate(const base::Context& ctx,
                                                                sql::Executor& db,
                                                                std::string_view entityId,
                                                                std::string_view field) {
  static const std::string kQuery =
      "SELECT id,entity_id,field,source,source_revision,value_json,value_hash,priority,locked,"
      "selected_at FROM entity_field_candidates WHERE entity_id=? AND field=? ORDER BY " +
      std::string(kFieldCandidateElectionOrder) + " LIMIT 1";
  FieldCandidate c;
  Error err = db.QueryRow(ctx, kQuery, {entityId, field}, [&](const sql::Row& r) {
    c.id = r.Text(0);
    c.entityId = r.Text(1);
    c.field = r.Text(2);
    c.source = r.Text(3);
    c.sourceRevision = r.Text(4);
    c.valueJson = r.Text(5);
    c.valueHash = r.Text(6);
    c.priority = r.Int(7);
    c.locked = r.Int(8) != 0;
    c.selectedAt = r.Text(9);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return std::optional<FieldCandidate>();
  if (err) return err;
  return std::optional<FieldCandidate>(std::move(c));
}

base::Result<std::optional<FieldCandidate>> Evidence::ElectedFieldCandidate(
    const base::Context& ctx, std::string_view entityId, std::string_view field) {
  return electFieldCandidate(ctx, store_.readDB(), entityId, field);
}

}  // namespace orvane::graph

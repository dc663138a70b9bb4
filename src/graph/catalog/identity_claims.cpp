// Identity claims: who says that a catalogue entity is the thing an outside
// service knows under an identifier. Each new claim records the canonical
// entity elected for that identifier when it was made; at most one claim
// exists per provider, identifier, entity and source, which the look-up
// before each insert ensures under the writer lock (the table itself has no
// uniqueness constraint).
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Claims marked canonical first, then the highest confidence (claims without
// one after all others: SQLite sorts NULL last when descending), then the
// oldest.
constexpr std::string_view kElectCanonicalSQL =
    "SELECT COALESCE(canonical_entity_id,entity_id) FROM identity_claims "
    "WHERE provider=? AND external_id=? AND status IN ('canonical','active','accepted') "
    "ORDER BY (status='canonical') DESC, confidence DESC, created_at ASC LIMIT 1";

sql::Arg nullableFloat(double v) {
  if (v == 0) return sql::Arg();
  return sql::Arg(v);
}

}  // namespace

Catalog::IdentityClaimWrite Catalog::AddIdentityClaim(const base::Context& ctx,
                                                      const core::IdentityClaim& claim) {
  WriterHold hold = store_.HoldWriter();
  return addIdentityClaimLocked(hold, ctx, claim);
}

Catalog::IdentityClaimWrite Catalog::addIdentityClaimLocked(const WriterHold& hold,
                                                            const base::Context& ctx,
                                                            core::IdentityClaim claim) {
  claim.provider = std::string(base::TrimSpace(claim.provider));
  claim.entityId = std::string(base::TrimSpace(claim.entityId));
  claim.externalId = normalizeExternalIdentity(claim.externalId);
  if (claim.provider.empty() || claim.entityId.empty() || claim.externalId.empty()) return {};

  if (claim.createdAt.IsZero()) claim.createdAt = now();
  if (claim.updatedAt.IsZero()) claim.updatedAt = claim.createdAt;
  if (claim.status.empty()) claim.status = "active";
  if (claim.source.empty()) claim.source = "scan";
  claim.canonicalEntityId = std::string(base::TrimSpace(claim.canonicalEntityId));
  if (claim.canonicalEntityId.empty()) {
    claim.canonicalEntityId =
        electedCanonicalLocked(hold, ctx, claim.provider, claim.externalId, claim.entityId);
  }

  std::string existing;
  Error err = store_.DB().QueryRow(
      ctx,
      "SELECT id FROM identity_claims WHERE provider=? AND external_id=? "
      "AND entity_id=? AND source=? LIMIT 1",
      {claim.provider, claim.externalId, claim.entityId, claim.source}, [&](const sql::Row& row) {
        existing = row.Text(0);
        return Error();
      });
  if (!err) return {existing, Error()};
  if (!base::Is(err, sql::kErrNoRows)) return {"", err};

  std::string id(base::TrimSpace(claim.id));
  if (id.empty()) id = newID();
  auto ins = store_.DB().Exec(
      ctx,
      "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
      "source,confidence,status,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
      {id, claim.provider, claim.externalId, claim.entityId, claim.canonicalEntityId, claim.source,
       nullableFloat(claim.confidence), claim.status, base::FormatNineTime(claim.createdAt),
       base::FormatNineTime(claim.updatedAt)});
  return {id, ins ? Error() : ins.error()};
}

std::string Catalog::electedCanonicalLocked(const WriterHold& /*hold*/, const base::Context& ctx,
                                            std::string_view provider, std::string_view externalId,
                                            std::string_view entityId) {
  std::string elected;
  Error err = store_.DB().QueryRow(ctx, kElectCanonicalSQL, {provider, externalId},
                                   [&](const sql::Row& row) {
                                     elected = row.Text(0);
                                     return Error();
                                   });
  // Any failure falls back to the claiming entity: a claim is never lost for
  // want of an election.
  if (err || elected.empty()) return std::string(entityId);
  return elected;
}

}  // namespace orvane::graph

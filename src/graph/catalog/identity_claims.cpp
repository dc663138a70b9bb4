// Identity claims: who says that a catalogue entity is the thing an outside
// service knows under an identifier. Each new claim records the canonical
// entity elected for that identifier when it was made; at most one claim
// exists per provider, identifier, entity and source, which the look-up
// before each insert ensures under the writer lock (the table itself has no
// uniqueness constraint).
#include <functional>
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

namespace {

// The canonical entity for the identifier on db: the strongest electing
// claim's canonical entity (or its entity), else entityId when no claim
// elects one. Query failures other than "no row" are returned.
base::Result<std::string> electCanonicalOn(const base::Context& ctx, sql::Executor& db,
                                           std::string_view provider, std::string_view externalId,
                                           std::string_view entityId) {
  std::string elected;
  Error err =
      db.QueryRow(ctx, kElectCanonicalSQL, {provider, externalId}, [&](const sql::Row& row) {
        elected = row.Text(0);
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  if (elected.empty()) return std::string(entityId);
  return elected;
}

// Records the claim on db (the writer pool under the writer lock, or the
// writer's transaction). elect answers the canonical entity when the claim
// names none; its error ends the call before anything is written.
Catalog::IdentityClaimWrite recordIdentityClaim(
    const base::Context& ctx, sql::Executor& db, core::IdentityClaim claim,
    const std::function<base::Result<std::string>(const core::IdentityClaim&)>& elect) {
  claim.provider = std::string(base::TrimSpace(claim.provider));
  claim.entityId = std::string(base::TrimSpace(claim.entityId));
  claim.externalId = Catalog::normalizeExternalIdentity(claim.externalId);
  if (claim.provider.empty() || claim.entityId.empty() || claim.externalId.empty()) return {};

  if (claim.createdAt.IsZero()) claim.createdAt = now();
  if (claim.updatedAt.IsZero()) claim.updatedAt = claim.createdAt;
  if (claim.status.empty()) claim.status = "active";
  if (claim.source.empty()) claim.source = "scan";
  claim.canonicalEntityId = std::string(base::TrimSpace(claim.canonicalEntityId));
  if (claim.canonicalEntityId.empty()) {
    auto elected = elect(claim);
    if (!elected) return {"", elected.error()};
    claim.canonicalEntityId = std::move(*elected);
  }

  std::string existing;
  Error err = db.QueryRow(ctx,
                          "SELECT id FROM identity_claims WHERE provider=? AND external_id=? "
                          "AND entity_id=? AND source=? LIMIT 1",
                          {claim.provider, claim.externalId, claim.entityId, claim.source},
                          [&](const sql::Row& row) {
                            existing = row.Text(0);
                            return Error();
                          });
  if (!err) return {existing, Error()};
  if (!base::Is(err, sql::kErrNoRows)) return {"", err};

  std::string id(base::TrimSpace(claim.id));
  if (id.empty()) id = newID();
  auto ins =
      db.Exec(ctx,
              "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
              "source,confidence,status,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)",
              {id, claim.provider, claim.externalId, claim.entityId, claim.canonicalEntityId,
               claim.source, nullableFloat(claim.confidence), claim.status,
               base::FormatNineTime(claim.createdAt), base::FormatNineTime(claim.updatedAt)});
  return {id, ins ? Error() : ins.error()};
}

}  // namespace

Catalog::IdentityClaimWrite Catalog::addIdentityClaimLocked(const WriterHold& hold,
                                                            const base::Context& ctx,
                                                            core::IdentityClaim claim) {
  return recordIdentityClaim(ctx, store_.DB(), std::move(claim), [&](const core::IdentityClaim& c) {
    return electedCanonicalLocked(hold, ctx, c.provider, c.externalId, c.entityId);
  });
}

base::Result<std::string> Catalog::electedCanonicalLocked(const WriterHold& /*hold*/,
                                                          const base::Context& ctx,
                                                          std::string_view provider,
                                                          std::string_view externalId,
                                                          std::string_view entityId) {
  // A failed election is the caller's error, never a fallback to the
  // claiming entity: stored claims are not elected again, so one busy
  // moment would fix a wrong canonical entity for good.
  return electCanonicalOn(ctx, store_.DB(), provider, externalId, entityId);
}

base::Result<std::string> electEvidenceBatchCanonical(const base::Context& ctx, sql::Executor& tx,
                                                      std::string_view provider,
                                                      std::string_view externalId,
                                                      std::string_view entityId) {
  return electCanonicalOn(ctx, tx, provider, externalId, entityId);
}

Catalog::IdentityClaimWrite insertEvidenceBatchIdentityClaim(const base::Context& ctx,
                                                             sql::Executor& tx,
                                                             const core::IdentityClaim& claim) {
  // Inside a transaction a failed election must end the caller's work: the
  // claim would otherwise be recorded against a guess.
  return recordIdentityClaim(ctx, tx, claim, [&](const core::IdentityClaim& c) {
    return electEvidenceBatchCanonical(ctx, tx, c.provider, c.externalId, c.entityId);
  });
}

}  // namespace orvane::graph

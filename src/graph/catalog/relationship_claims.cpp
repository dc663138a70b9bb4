// Relationship claims and the election of an edge's source and confidence
// from them, plus the clearing of the claims a library scan made.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/claims.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

const Error kErrGraphStoreUnavailable = Error::Sentinel("graph store unavailable");
const Error kErrRelationshipEndpointsRequired =
    Error::Sentinel("relationship endpoints and type are required");
const Error kErrSelfRelationship = Error::Sentinel("self relationships are not allowed");
const Error kErrRelationshipPredicateRequired = Error::Sentinel("relationship predicate required");

namespace {

// Only these statuses take part in the election; other claims are kept but
// never decide an edge's source.
constexpr std::string_view kElectableStatuses = "('accepted','active','manual','locked')";

Error execError(const base::Result<sql::ExecResult>& r) { return r ? Error() : r.error(); }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

namespace {

// The owner's words, which outrank every other source: only as whole words
// of the source, so that "owner-lock" counts and "blocklist" does not.
bool namesTheOwner(std::string_view lowered) {
  std::string word;
  bool found = false;
  auto endWord = [&] {
    if (word == "manual" || word == "lock") found = true;
    word.clear();
  };
  base::ForEachRune(lowered, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (base::IsLetter(cp) || base::IsNumber(cp)) {
      word.append(lowered.substr(at, len));
    } else {
      endWord();
    }
  });
  endWord();
  return found;
}

int64_t derivedSourcePriority(const std::string& s) {
  auto contains = [&](std::string_view part) { return s.find(part) != std::string::npos; };
  if (namesTheOwner(s)) return 100;
  if (s == "nfo" || s == "sidecar" || s == "embedded") return 90;
  if (contains("plex") || contains("roon")) return 80;
  if (s == "scan" || s == "local") return 50;
  if (s == "crossmedia" || contains("inferred")) return 20;
  return 60;
}

// A plugin names its sources itself, so a plugin source never ranks above
// an ordinary one.
constexpr std::string_view kPluginSourcePrefix = "plugin.";
constexpr int64_t kPluginSourcePriorityCap = 60;

}  // namespace

int64_t relationshipSourcePriority(std::string_view source) {
  const std::string s = base::ToLowerSimple(base::TrimSpace(source));
  const int64_t priority = derivedSourcePriority(s);
  if (s.starts_with(kPluginSourcePrefix)) return std::min(priority, kPluginSourcePriorityCap);
  return priority;
}

base::Result<RelationshipAssertion> assertRelationshipTx(const base::Context& ctx, sql::Tx& tx,
                                                         core::RelationshipClaim claim) {
  claim.fromEntityId = trimmed(claim.fromEntityId);
  claim.toEntityId = trimmed(claim.toEntityId);
  claim.relationshipType = trimmed(claim.relationshipType);
  claim.source = trimmed(claim.source);
  if (claim.source.empty()) claim.source = "unknown";
  claim.status = trimmed(claim.status);
  if (claim.status.empty()) claim.status = "accepted";
  claim.evidenceCode = trimmed(claim.evidenceCode);

  if (claim.fromEntityId.empty() || claim.toEntityId.empty() || claim.relationshipType.empty()) {
    return kErrRelationshipEndpointsRequired;
  }
  if (claim.fromEntityId == claim.toEntityId) return kErrSelfRelationship;
  // Written so that NaN is refused too: it is no confidence in 0..1, and
  // SQLite would store it as NULL.
  if (!(claim.confidence >= 0 && claim.confidence <= 1)) {
    return base::errorf("relationship confidence {:.3f} outside 0..1", claim.confidence);
  }

  if (claim.priority == 0) claim.priority = relationshipSourcePriority(claim.source);
  const base::Time stamp = now();
  if (claim.createdAt.IsZero()) claim.createdAt = stamp;
  if (claim.updatedAt.IsZero()) claim.updatedAt = stamp;
  const std::string createdAt = base::FormatNineTime(claim.createdAt);
  const std::string updatedAt = base::FormatNineTime(claim.updatedAt);
  const sql::Arg confidence = claim.confidence == 0 ? sql::Arg() : sql::Arg(claim.confidence);
  const std::string provenance = trimmed(claim.provenanceId);

  RelationshipAssertion out;
  Error err =
      tx.QueryRow(ctx,
                  "SELECT id FROM relationships WHERE from_entity_id=? AND "
                  "to_entity_id=? AND rel_type=? AND COALESCE(role,'')=?",
                  {claim.fromEntityId, claim.toEntityId, claim.relationshipType, claim.role},
                  [&](const sql::Row& row) {
                    out.relationshipId = row.Text(0);
                    return Error();
                  });
  if (base::Is(err, sql::kErrNoRows)) {
    out.relationshipId = newID();
    out.created = true;
    err = execError(
        tx.Exec(ctx,
                "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,"
                "role,source,confidence,created_at) VALUES(?,?,?,?,?,?,?,?)",
                {out.relationshipId, claim.fromEntityId, claim.toEntityId, claim.relationshipType,
                 claim.role, claim.source, claim.confidence, createdAt}));
  }
  if (err) return err;

  std::string claimId = trimmed(claim.id);
  if (claimId.empty()) claimId = newID();
  // On a conflict of the claim key the stored claim keeps its id and
  // creation time; the values that rank it move only with a priority at
  // least its own. Every SET expression reads the stored row as it was.
  err = tx.QueryRow(
      ctx,
      "INSERT INTO relationship_claims(id,relationship_id,from_entity_id,to_entity_id,rel_type,"
      "role,source,confidence,priority,status,evidence_code,provenance_id,created_at,updated_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(from_entity_id,to_entity_id,rel_type,role,source,evidence_code) DO UPDATE SET "
      "relationship_id=excluded.relationship_id,"
      "confidence=CASE WHEN excluded.priority>=relationship_claims.priority "
      "THEN excluded.confidence ELSE relationship_claims.confidence END,"
      "status=CASE WHEN excluded.priority>=relationship_claims.priority "
      "THEN excluded.status ELSE relationship_claims.status END,"
      "provenance_id=CASE WHEN excluded.priority>=relationship_claims.priority "
      "THEN COALESCE(excluded.provenance_id,relationship_claims.provenance_id) "
      "ELSE relationship_claims.provenance_id END,"
      "priority=MAX(relationship_claims.priority,excluded.priority),"
      "updated_at=excluded.updated_at "
      "RETURNING id",
      {claimId, out.relationshipId, claim.fromEntityId, claim.toEntityId, claim.relationshipType,
       claim.role, claim.source, confidence, claim.priority, claim.status, claim.evidenceCode,
       provenance.empty() ? sql::Arg() : sql::Arg(provenance), createdAt, updatedAt},
      [&](const sql::Row& row) {
        out.claimId = row.Text(0);
        return Error();
      });
  if (err) return err;

  std::string source;
  std::optional<double> electedConfidence;
  err = tx.QueryRow(ctx,
                    "SELECT source,confidence FROM relationship_claims WHERE relationship_id=? "
                    "AND status IN " +
                        std::string(kElectableStatuses) +
                        " ORDER BY priority DESC,COALESCE(confidence,0) DESC,updated_at DESC,id "
                        "LIMIT 1",
                    {out.relationshipId}, [&](const sql::Row& row) {
                      source = row.Text(0);
                      electedConfidence = row.OptDouble(1);
                      return Error();
                    });
  if (err) return err;
  err = execError(tx.Exec(ctx, "UPDATE relationships SET source=?,confidence=? WHERE id=?",
                          {source, electedConfidence, out.relationshipId}));
  if (err) return err;
  return out;
}

base::Result<int64_t> clearScanRelationshipClaimsTx(const base::Context& ctx, sql::Tx& tx,
                                                    std::string_view predicate,
                                                    const sql::Args& args) {
  const std::string p(base::TrimSpace(predicate));
  if (p.empty()) return kErrRelationshipPredicateRequired;
  // The predicate is the only source of placeholders in each statement, so
  // the same argument list binds every one of them. The unary plus on the
  // claim source keeps the planner on the per-edge claim index: the source
  // index would walk every scan claim of the catalogue.
  const std::string matching = "SELECT r.id FROM relationships r WHERE (" + p + ")";

  int64_t count = 0;
  Error err = tx.QueryRow(
      ctx,
      "SELECT COUNT(*) FROM relationships r WHERE (" + p +
          ") AND (EXISTS(SELECT 1 FROM relationship_claims c WHERE c.relationship_id=r.id AND "
          "+c.source='scan') OR (r.source='scan' AND NOT EXISTS(SELECT 1 FROM relationship_claims "
          "c "
          "WHERE c.relationship_id=r.id)))",
      args, [&](const sql::Row& row) {
        count = row.Int(0);
        return Error();
      });
  if (err) return err;

  err = execError(
      tx.Exec(ctx,
              "DELETE FROM relationship_claims WHERE +source='scan' AND relationship_id IN (" +
                  matching + ")",
              args));
  if (err) return err;

  const std::string electable =
      "SELECT 1 FROM relationship_claims c WHERE c.relationship_id=relationships.id AND "
      "c.status IN " +
      std::string(kElectableStatuses);
  err = execError(tx.Exec(
      ctx,
      "UPDATE relationships SET (source,confidence)=(SELECT c.source,c.confidence FROM "
      "relationship_claims c WHERE c.relationship_id=relationships.id AND c.status IN " +
          std::string(kElectableStatuses) +
          " ORDER BY c.priority DESC,COALESCE(c.confidence,0) DESC,c.updated_at DESC,c.id LIMIT 1) "
          "WHERE id IN (" +
          matching + ") AND EXISTS(" + electable + ")",
      args));
  if (err) return err;

  err = execError(tx.Exec(ctx,
                          "DELETE FROM relationships WHERE id IN (" + matching +
                              ") AND source='scan' AND NOT EXISTS(SELECT 1 FROM "
                              "relationship_claims c WHERE c.relationship_id=relationships.id)",
                          args));
  if (err) return err;
  return count;
}

base::Result<RelationshipAssertion> Catalog::AssertRelationship(
    const base::Context& ctx, const core::RelationshipClaim& claim) {
  if (!store_.HasWriterPool()) return kErrGraphStoreUnavailable;
  WriterHold hold = store_.HoldWriter();
  // Immediate: the transaction reads before it writes, and a deferred one
  // could not wait for the few writers that run without the lock.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto out = assertRelationshipTx(ctx, *tx, claim);
  if (!out) {
    (void)tx->Rollback();
    return out.error();
  }
  if (Error err = tx->Commit()) {
    (void)tx->Rollback();
    return err;
  }
  return out;
}

}  // namespace orvane::graph

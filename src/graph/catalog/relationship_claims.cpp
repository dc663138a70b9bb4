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
#include "graph/sql_helpers.h"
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

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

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

namespace {

// A claim's place in the election order, its update time aside.
struct claimRank {
  std::string id;
  int64_t priority = 0;
  double confidence = 0;  // COALESCE(confidence,0)
};

// The rank read from three columns from col on: id, priority and
// COALESCE(confidence,0).
claimRank claimRankAt(const sql::Row& row, int col) {
  return claimRank{row.Text(col), row.Int(col + 1), row.Double(col + 2)};
}

// True when the claim cannot overtake the elected claim, whatever its
// updated_at: not electable, the elected claim itself, or below it by
// priority and then confidence.
bool repeatKeepsElection(bool electable, const claimRank& claim, const claimRank& winner) {
  if (!electable || claim.id == winner.id) return true;
  return winner.priority > claim.priority ||
         (winner.priority == claim.priority && winner.confidence > claim.confidence);
}

// An electable claim as the edge takes it from the election: its rank, its
// update time (the third key of the order) and the values the edge mirrors.
struct electedClaim {
  claimRank rank;
  std::string updatedAt;
  std::string source;
  std::optional<double> confidence;
};

// The claim read from six columns from col on: id, priority,
// COALESCE(confidence,0), updated_at, source and confidence.
electedClaim electedClaimAt(const sql::Row& row, int col) {
  return electedClaim{claimRankAt(row, col), row.Text(col + 3), row.Text(col + 4),
                      row.OptDouble(col + 5)};
}

// True when a comes before b in the election order: priority, then
// COALESCE(confidence,0), then the later update time (compared as the stored
// text is), then the smaller id.
bool electedBefore(const electedClaim& a, const electedClaim& b) {
  if (a.rank.priority != b.rank.priority) return a.rank.priority > b.rank.priority;
  if (a.rank.confidence != b.rank.confidence) return a.rank.confidence > b.rank.confidence;
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.rank.id < b.rank.id;
}

bool electableStatus(std::string_view status) {
  return status == "accepted" || status == "active" || status == "manual" || status == "locked";
}

// What the combined lookup of an assertion found: the edge, the stored claim
// of the same key and the edge's elected claim.
struct storedAssertion {
  bool edge = false;
  std::string relationshipId;
  // What the edge row carries.
  std::optional<std::string> edgeSource;
  std::optional<double> edgeConfidence;
  // Set when the claim's key is stored, for the edge found.
  bool claim = false;
  claimRank stored;
  // The stored confidence, status and provenance are the ones given.
  bool claimValuesSame = false;
  bool claimElectable = false;
  // Set when the edge has an electable claim.
  bool winner = false;
  electedClaim elected;
  // The edge's source and confidence are the elected claim's.
  bool edgeElected = false;
};

// The edge's election after one of its claims was upserted, worked out from
// the election before it and the upserted claim alone where that decides it:
// a claim that is not the former winner wins exactly when it ranks above
// it; the former winner keeps its place when it is still electable and
// ranks no lower than before. Empty when only a full election can tell
// (the former winner fell, or no claim of the edge is electable).
std::optional<electedClaim> electionAfterUpsert(const storedAssertion& before, bool createdEdge,
                                                const electedClaim& upserted,
                                                bool upsertedElectable) {
  // A new edge has no claim but the one just written.
  if (createdEdge) return upsertedElectable ? std::optional(upserted) : std::nullopt;
  if (!before.winner) return upsertedElectable ? std::optional(upserted) : std::nullopt;
  if (before.elected.rank.id == upserted.rank.id) {
    if (upsertedElectable && !electedBefore(before.elected, upserted)) return upserted;
    return std::nullopt;
  }
  if (upsertedElectable && electedBefore(upserted, before.elected)) return upserted;
  return before.elected;
}

}  // namespace

void RelationshipAssertionMemo::Clear() {
  edges_.clear();
  byTarget_.clear();
}

void RelationshipAssertionMemo::ForgetEntity(std::string_view entityId) {
  const std::string id(entityId);
  for (auto it = edges_.lower_bound(edgeKey{id, "", "", ""});
       it != edges_.end() && it->first.from == id;) {
    const edgeKey& e = it->first;
    byTarget_.erase(edgeKey{e.to, e.from, e.type, e.role});
    it = edges_.erase(it);
  }
  for (auto it = byTarget_.lower_bound(edgeKey{id, "", "", ""});
       it != byTarget_.end() && it->from == id;) {
    edges_.erase(edgeKey{it->to, it->from, it->type, it->role});
    it = byTarget_.erase(it);
  }
}

const RelationshipAssertion* RelationshipAssertionMemo::find(
    const core::RelationshipClaim& c) const {
  auto it = edges_.find(edgeKey{c.fromEntityId, c.toEntityId, c.relationshipType, c.role});
  if (it == edges_.end()) return nullptr;
  for (const remembered& r : it->second) {
    // Confidence compared exactly: the stored value is the one given.
    if (r.source == c.source && r.evidenceCode == c.evidenceCode && r.status == c.status &&
        r.provenanceId == c.provenanceId && r.confidence == c.confidence &&
        r.priority == c.priority) {
      return &r.answer;
    }
  }
  return nullptr;
}

void RelationshipAssertionMemo::remember(const core::RelationshipClaim& c,
                                         const RelationshipAssertion& answer) {
  edgeKey e{c.fromEntityId, c.toEntityId, c.relationshipType, c.role};
  byTarget_.insert(edgeKey{e.to, e.from, e.type, e.role});
  RelationshipAssertion a = answer;
  a.created = false;  // a repetition finds the edge
  edges_[std::move(e)].push_back(remembered{c.source, c.evidenceCode, c.status, c.provenanceId,
                                            c.confidence, c.priority, std::move(a)});
}

void RelationshipAssertionMemo::forgetEdge(const edgeKey& e) {
  edges_.erase(e);
  byTarget_.erase(edgeKey{e.to, e.from, e.type, e.role});
}

base::Result<RelationshipAssertion> assertRelationshipTx(const base::Context& ctx, sql::Tx& tx,
                                                         core::RelationshipClaim claim,
                                                         RelationshipAssertionMemo* memo) {
  claim.fromEntityId = trimmedText(claim.fromEntityId);
  claim.toEntityId = trimmedText(claim.toEntityId);
  claim.relationshipType = trimmedText(claim.relationshipType);
  claim.source = trimmedText(claim.source);
  if (claim.source.empty()) claim.source = "unknown";
  claim.status = trimmedText(claim.status);
  if (claim.status.empty()) claim.status = "accepted";
  claim.evidenceCode = trimmedText(claim.evidenceCode);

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
  claim.provenanceId = trimmedText(claim.provenanceId);
  // Only a claim stamped now may be left unwritten: a given update time is
  // a value the caller means to store.
  const bool stampedNow = claim.updatedAt.IsZero();
  if (stampedNow && memo != nullptr) {
    if (const RelationshipAssertion* known = memo->find(claim)) return *known;
  }
  const base::Time stamp = now();
  if (claim.createdAt.IsZero()) claim.createdAt = stamp;
  if (stampedNow) claim.updatedAt = stamp;
  const std::string createdAt = base::FormatNineTime(claim.createdAt);
  const std::string updatedAt = base::FormatNineTime(claim.updatedAt);
  const sql::Arg confidence = claim.confidence == 0 ? sql::Arg() : sql::Arg(claim.confidence);
  const std::string& provenance = claim.provenanceId;
  const sql::Arg provenanceArg = provenance.empty() ? sql::Arg() : sql::Arg(provenance);
  const std::string electable(kElectableStatuses);

  // The edge, the stored claim of the same key and the edge's elected
  // claim in one read. The edge is the outer table of the left joins, so
  // its rows come as a plain lookup of the edge would give them.
  storedAssertion found;
  Error err = tx.QueryRow(
      ctx,
      "SELECT r.id,c.id,c.priority,COALESCE(c.confidence,0),"
      "c.confidence IS ?7 AND c.status=?8 AND (?9 IS NULL OR c.provenance_id IS ?9),"
      "c.status IN " +
          electable +
          ",w.id,w.priority,COALESCE(w.confidence,0),w.updated_at,w.source,w.confidence,"
          "r.source IS w.source AND r.confidence IS w.confidence,r.source,r.confidence "
          "FROM relationships r "
          "LEFT JOIN relationship_claims c ON c.from_entity_id=?1 AND c.to_entity_id=?2 AND "
          "c.rel_type=?3 AND c.role=?4 AND c.source=?5 AND c.evidence_code=?6 AND "
          "c.relationship_id=r.id "
          "LEFT JOIN relationship_claims w ON w.id=(SELECT e.id FROM relationship_claims e WHERE "
          "e.relationship_id=r.id AND e.status IN " +
          electable +
          " ORDER BY e.priority DESC,COALESCE(e.confidence,0) DESC,e.updated_at DESC,e.id LIMIT 1) "
          "WHERE r.from_entity_id=?1 AND r.to_entity_id=?2 AND r.rel_type=?3 AND "
          "COALESCE(r.role,'')=?4",
      {claim.fromEntityId, claim.toEntityId, claim.relationshipType, claim.role, claim.source,
       claim.evidenceCode, confidence, claim.status, provenanceArg},
      [&](const sql::Row& row) {
        found.edge = true;
        found.relationshipId = row.Text(0);
        found.claim = !row.IsNull(1);
        found.stored = claimRankAt(row, 1);
        found.claimValuesSame = row.Bool(4);
        found.claimElectable = row.Bool(5);
        found.winner = !row.IsNull(6);
        found.elected = electedClaimAt(row, 6);
        found.edgeElected = row.Bool(12);
        found.edgeSource = row.OptText(13);
        found.edgeConfidence = row.OptDouble(14);
        return Error();
      });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;

  RelationshipAssertion out;
  out.relationshipId = found.relationshipId;
  const RelationshipAssertionMemo::edgeKey edge{claim.fromEntityId, claim.toEntityId,
                                                claim.relationshipType, claim.role};
  // The upsert below would store exactly what is stored: a lower priority
  // keeps the stored values, an equal one writes the same ones.
  const bool claimUnchanged =
      found.claim && (claim.priority < found.stored.priority ||
                      (claim.priority == found.stored.priority && found.claimValuesSame));
  if (stampedNow && claimUnchanged && found.winner && found.edgeElected &&
      repeatKeepsElection(found.claimElectable, found.stored, found.elected.rank)) {
    out.claimId = found.stored.id;
    // Nothing changed: what the memo holds of the edge stays true.
    if (memo != nullptr) memo->remember(claim, out);
    return out;
  }

  if (!found.edge) {
    out.relationshipId = newID();
    out.created = true;
    // A new edge carries its one claim's values from the start, as its
    // election will find them, so that it is written once.
    found.edgeSource = claim.source;
    found.edgeConfidence = claim.confidence == 0 && electableStatus(claim.status)
                               ? std::nullopt
                               : std::optional<double>(claim.confidence);
    err = execError(
        tx.Exec(ctx,
                "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,"
                "role,source,confidence,created_at) VALUES(?,?,?,?,?,?,?,?)",
                {out.relationshipId, claim.fromEntityId, claim.toEntityId, claim.relationshipType,
                 claim.role, claim.source, found.edgeConfidence, createdAt}));
    if (err) return err;
  }
  if (memo != nullptr) memo->forgetEdge(edge);

  std::string claimId = trimmedText(claim.id);
  if (claimId.empty()) claimId = newID();
  electedClaim stored;
  bool storedElectable = false;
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
      "RETURNING id,priority,COALESCE(confidence,0),updated_at,source,confidence,status IN " +
          electable,
      {claimId, out.relationshipId, claim.fromEntityId, claim.toEntityId, claim.relationshipType,
       claim.role, claim.source, confidence, claim.priority, claim.status, claim.evidenceCode,
       provenanceArg, createdAt, updatedAt},
      [&](const sql::Row& row) {
        stored = electedClaimAt(row, 0);
        storedElectable = row.Bool(6);
        return Error();
      });
  if (err) return err;
  out.claimId = stored.rank.id;

  std::optional<electedClaim> elected =
      electionAfterUpsert(found, out.created, stored, storedElectable);
  if (!elected) {
    elected.emplace();
    err = tx.QueryRow(ctx,
                      "SELECT id,priority,COALESCE(confidence,0),updated_at,source,confidence FROM "
                      "relationship_claims WHERE relationship_id=? AND status IN " +
                          electable +
                          " ORDER BY priority DESC,COALESCE(confidence,0) DESC,updated_at DESC,id "
                          "LIMIT 1",
                      {out.relationshipId}, [&](const sql::Row& row) {
                        *elected = electedClaimAt(row, 0);
                        return Error();
                      });
    if (err) return err;
  }
  // An edge that already mirrors its election is not written again.
  if (found.edgeSource != elected->source || found.edgeConfidence != elected->confidence) {
    err = execError(tx.Exec(ctx, "UPDATE relationships SET source=?,confidence=? WHERE id=?",
                            {elected->source, elected->confidence, out.relationshipId}));
    if (err) return err;
  }
  if (memo != nullptr && stampedNow &&
      repeatKeepsElection(storedElectable, stored.rank, elected->rank)) {
    memo->remember(claim, out);
  }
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

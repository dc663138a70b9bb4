// Relationship claims: every assertion that one entity is related to another
// is kept as a claim of its own (one per source and evidence code), and the
// relationships row of the edge mirrors the source and confidence of its best
// electable claim. The functions here run inside a caller's transaction and
// take no lock; the caller holds the store's writer lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/evidence.h"

namespace orvane::graph {

// "graph store unavailable": the store has no database.
extern const base::Error kErrGraphStoreUnavailable;
// "relationship endpoints and type are required".
extern const base::Error kErrRelationshipEndpointsRequired;
// "self relationships are not allowed".
extern const base::Error kErrSelfRelationship;
// "relationship predicate required".
extern const base::Error kErrRelationshipPredicateRequired;
// A confidence outside 0..1 is refused with a fresh error
// "relationship confidence %.3f outside 0..1" (not a sentinel: the text
// carries the value).

// What an assertion wrote: the edge and the claim, and whether the edge row
// was created by this assertion (a scan refreshes browse rows for new edges).
struct RelationshipAssertion {
  std::string relationshipId{};
  std::string claimId{};
  bool created = false;
};

// The priority a claim of this source gets when it names none: the source
// trimmed and lower-cased; has "manual" or "lock" as a whole word (words
// split at every character that is not a letter or number): 100; is "nfo",
// "sidecar" or "embedded": 90; contains "plex" or "roon": 80; is "scan" or
// "local": 50; is "crossmedia" or contains "inferred": 20; else 60. A source
// beginning "plugin." gets at most 60.
int64_t relationshipSourcePriority(std::string_view source);

class RelationshipAssertionMemo;

// Records the claim inside tx and re-elects its edge: endpoints, type,
// source, status and evidence code trimmed (role kept verbatim), source
// defaulting to "unknown" and status to "accepted", a zero priority derived
// from the source, zero times set to now. Finds or creates the one edge of
// the endpoints, type and role (a NULL role reads as ""), upserts the claim
// by its key (a re-assertion with a lower priority keeps the stored
// confidence, status and provenance and the higher priority, and advances
// updated_at), then writes the best electable claim's source and confidence
// onto the edge. Refuses a missing endpoint or type, a self edge and a
// confidence outside 0..1 before touching the database. When no claim of
// the edge is electable afterwards, answers base::sqlite::kErrNoRows.
//
// A claim that names no update time and would change nothing is not
// written: when its stored claim already has the values the upsert would
// give it, and the edge already carries its election's result, which moving
// that claim's updated_at cannot change (the claim is not electable, is the
// elected one, or ranks below the elected one by priority and confidence),
// the claim and the edge are left as they are, updated_at included, and the
// answer is the same (the stored claim's id, created false).
//
// memo, when given, belongs to the caller's window: a claim it remembers is
// answered without a statement, and what this call learnt is remembered.
base::Result<RelationshipAssertion> assertRelationshipTx(const base::Context& ctx,
                                                         base::sqlite::Tx& tx,
                                                         core::RelationshipClaim claim,
                                                         RelationshipAssertionMemo* memo = nullptr);

// The claims one writer's window asserted whose repetition would change
// nothing (see assertRelationshipTx), with what each assertion answered.
// A remembered claim holds only while nothing else changes its edge's
// claims: assertRelationshipTx forgets an edge whenever it writes one of its
// claims, and the owner calls ForgetEntity or Clear after any other write
// that may touch claims or edges (clearing an entity's edges, deleting
// entities, rolling back, or letting other writers commit between windows).
// Not thread-safe: guarded by its owner.
class RelationshipAssertionMemo {
 public:
  // Forgets every remembered claim.
  void Clear();
  // Forgets the claims of every edge with the entity at either end.
  void ForgetEntity(std::string_view entityId);

 private:
  friend base::Result<RelationshipAssertion> assertRelationshipTx(const base::Context&,
                                                                  base::sqlite::Tx&,
                                                                  core::RelationshipClaim,
                                                                  RelationshipAssertionMemo*);

  // An edge by its endpoints, type and role.
  struct edgeKey {
    std::string from, to, type, role;
    auto operator<=>(const edgeKey&) const = default;
  };
  // A normalised claim of the edge and the assertion's answer.
  struct remembered {
    std::string source, evidenceCode, status, provenanceId;
    double confidence = 0;
    int64_t priority = 0;
    RelationshipAssertion answer;
  };

  const RelationshipAssertion* find(const core::RelationshipClaim& claim) const;
  void remember(const core::RelationshipClaim& claim, const RelationshipAssertion& answer);
  void forgetEdge(const edgeKey& edge);

  std::map<edgeKey, std::vector<remembered>> edges_;
  // The same edges keyed by their target first (to, from, type, role).
  std::set<edgeKey> byTarget_;
};

// Removes a scan's evidence from the edges that match predicate, an SQL
// filter over relationships under the alias r written by the calling code
// (outside values only as its args, which must be its only placeholders).
// Answers the number of matching edges that carried scan evidence (a "scan"
// claim, or no claim and source "scan"), counted before any change; then
// deletes their "scan" claims, re-elects every matching edge that still has
// an electable claim, and deletes matching edges of source "scan" left
// without claims. A blank predicate is refused. The caller commits.
base::Result<int64_t> clearScanRelationshipClaimsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    std::string_view predicate,
                                                    const base::sqlite::Args& args);

}  // namespace orvane::graph

// Relationship claims: every assertion that one entity is related to another
// is kept as a claim of its own (one per source and evidence code), and the
// relationships row of the edge mirrors the source and confidence of its best
// electable claim. The functions here run inside a caller's transaction and
// take no lock; the caller holds the store's writer lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Records the claim inside tx and re-elects its edge: endpoints, type,
// source, status and evidence code trimmed (role kept verbatim), source
// defaulting to "unknown" and status to "accepted", a zero priority derived
// from the source, zero times set to now. Finds or creates the one edge of
// the endpoints, type and role (a NULL role reads as ""), upserts the claim
// by its key (a re-assertion with a lower priority keeps the stored
// confidence, status and provenance and the higher priority, and always
// advances updated_at), then writes the best electable claim's source and
// confidence onto the edge. Refuses a missing endpoint or type, a self edge
// and a confidence outside 0..1 before touching the database. When no claim
// of the edge is electable afterwards, answers base::sqlite::kErrNoRows.
base::Result<RelationshipAssertion> assertRelationshipTx(const base::Context& ctx,
                                                         base::sqlite::Tx& tx,
                                                         core::RelationshipClaim claim);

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

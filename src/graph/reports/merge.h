// The one entity merge: folds a duplicate entity (the loser) into the entity
// that stays (the survivor), moving everything that names the loser with a
// fixed conflict rule per table so that the survivor's own data wins (per
// profile, playback progress goes to the newer row) and no duplicate edge,
// identifier, picture, per-profile row or version-set member appears.
// Also the claim-preserving relationship helpers the merge uses and that the
// music repairs share.
//
// Every function runs inside a write transaction the caller opened under the
// store's writer lock; none commits, rolls back or locks. On an error the
// caller must roll the whole transaction back: a failed merge leaves
// partial changes in it. Database errors are returned unwrapped. The only
// log line is the attribute step's, for attribute text that is not a JSON
// object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/evidence.h"

namespace orvane::graph {

// The whole merge, in this order: attributes, relationships, file links,
// external identifiers, artwork, side tables, then the loser row is deleted.
// Equal identifiers do nothing.
base::Error mergeEntityTx(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view loser,
                          std::string_view survivor);

// The steps of the merge, each usable on its own.
// The survivor keeps its description unless empty and its attributes win in
// a JSON merge patch over the loser's; updated_at becomes now. Attribute
// text of either entity that is not a JSON object (invalid JSON, an array,
// a number) is read as {} and logged with both ids ("entity merge: attrs of
// loser|survivor <id> are not a JSON object, read as {} (merging <loser>
// into <survivor>)"); NULL or blank text is {} without a log line.
base::Error mergeEntityAttrsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                               std::string_view loser, std::string_view survivor);
base::Error moveRelationshipsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                std::string_view loser, std::string_view survivor);
base::Error moveFileEntitiesTx(const base::Context& ctx, base::sqlite::Tx& tx,
                               std::string_view loser, std::string_view survivor);
// Per provider the survivor's identifier wins; the loser's others move.
base::Error moveExternalIDsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                              std::string_view loser, std::string_view survivor);
// The loser's pictures move unless the survivor has the same picture (the
// better copy stays in the survivor's row). Both entities' choices are read
// first (artworkSelectionTx): the survivor's own choice wins; without one,
// the loser's choice follows its picture to the survivor.
base::Error moveArtworkTx(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view loser,
                          std::string_view survivor);
// Claims, play events, lyrics, evidence, enrichment state, the three entity
// queues, collection items, favourites, playback progress, waveforms,
// identity locks, version-set memberships and imported user state. Per key
// the survivor's row wins, except playback progress, where per profile the
// newer row by updated_at wins (the survivor's on a tie). A loser's
// version-set member moves with its id unless the survivor already holds a
// membership for the same file (an entity has one per file); a set whose
// primary member is dropped gets the survivor's member, else its lowest
// member id, as primary. Rows of tables not named here that name the loser
// cascade away with it.
base::Error moveEntitySideTablesTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                   std::string_view loser, std::string_view survivor);

// Runs stmt with (loser), (survivor, loser) or (survivor, survivor, loser)
// by its number of "?" placeholders; any other count fails with
// "unexpected placeholder count in %q".
base::Error execMoveStmt(const base::Context& ctx, base::sqlite::Tx& tx, std::string_view stmt,
                         std::string_view loser, std::string_view survivor);

// --- relationship helpers ---

// One relationship row: NULL role and source read as "".
struct relRow {
  std::string id{};
  std::string fromId{};
  std::string toId{};
  std::string relType{};
  std::string role{};
  std::string source{};
  std::optional<double> confidence{};
  std::string createdAt{};  // as stored
};

// Every relationship with the entity at either end, in no particular order.
base::Result<std::vector<relRow>> relationshipRowsForEntityTx(const base::Context& ctx,
                                                              base::sqlite::Tx& tx,
                                                              std::string_view entityId);
// The first relationship with these endpoints and type whose role (NULL as
// "") equals role; nullopt when none.
base::Result<std::optional<std::string>> findRelationshipTx(
    const base::Context& ctx, base::sqlite::Tx& tx, std::string_view from, std::string_view to,
    std::string_view relType, std::string_view role);
// The repair claim of the row re-aimed at (from, to): its type, role, source
// and confidence, status "accepted", evidence code "graph_repair".
core::RelationshipClaim relationshipClaimFromRow(std::string_view from, std::string_view to,
                                                 const relRow& row);
// Re-asserts every claim of the row's relationship on (from, to) (the
// repair claim when it has none); true when an assertion created an edge.
base::Result<bool> copyRelationshipClaimsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                            std::string_view from, std::string_view to,
                                            const relRow& row);
// Moves every attribute of one relationship to another; an attribute whose
// key and source the target has keeps the target's value.
base::Error moveRelationshipAttrsTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                    std::string_view sourceRel, std::string_view targetRel);
// Asserts a repair claim; false and no write for an empty or self edge.
base::Result<bool> insertRelationshipTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                        std::string_view from, std::string_view to,
                                        std::string_view relType, std::string_view role,
                                        std::string_view source, double confidence,
                                        bool hasConfidence, std::string_view createdAt);
// Asserts an authoritative projection claim (source "scan", priority 70,
// evidence "authoritative_projection"); no write for an empty or self edge.
base::Error upsertAuthoritativeScanRelationshipTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                  std::string_view from, std::string_view to,
                                                  std::string_view relType, std::string_view role,
                                                  double confidence, bool hasConfidence,
                                                  std::string_view createdAt);

}  // namespace orvane::graph

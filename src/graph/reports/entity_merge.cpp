// The entity merge and the relationship transfer it runs. Every step reads
// the rows that need a decision completely before it writes, and every
// conflict is settled in the survivor's favour: the survivor's identifier
// per provider, its picture unless the loser's copy is better, its queue
// job (with the loser's urgency folded in), its per-profile rows, its
// lock and version-set places; only playback progress goes to the newer
// row.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/catalog/claims.h"
#include "graph/reports/merge.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

namespace merge_detail {

// Whether the attribute text of the column is a JSON object; json_type
// runs only on valid text, where it cannot fail. (Macros, so that the
// statements below stay single constants; undefined after them.)
#define ORVANE_MERGE_IS_OBJECT(col) \
  "(CASE WHEN json_valid(" col ") THEN json_type(" col ")='object' ELSE 0 END)"
// A NULL column also ends up as '{}': json_valid(NULL) is NULL, so the inner CASE takes its ELSE 0
// and the outer one its ELSE.
#define ORVANE_MERGE_OBJECT_OR_EMPTY(col) \
  "(CASE WHEN " ORVANE_MERGE_IS_OBJECT(col) " THEN " col " ELSE '{}' END)"

// The ids among (loser, survivor) whose attrs are neither NULL, blank nor
// a JSON object: the ones the merge reads as {} with a log line.
#define ORVANE_MERGE_NOT_BLANK(col) \
  "TRIM(COALESCE(" col ",''),' '||char(9)||char(10)||char(13))<>''"
// Serves the log alone. An attrs text of [1,2] or abc is listed; NULL, '' and a lone newline are
// not, although the merge reads those as {} too.
constexpr std::string_view kInvalidAttrsSQL =
    "SELECT id FROM entities WHERE id IN (?,?) AND " ORVANE_MERGE_NOT_BLANK(
        "attrs") " AND NOT " ORVANE_MERGE_IS_OBJECT("attrs") " ORDER BY id";
// The loser keeps no attrs that are not an object (blank text included):
// the play-count triggers that run when its play events move edit them as
// JSON, and fail on text that is not JSON. The row is deleted at the end of
// the merge.
constexpr std::string_view kClearInvalidLoserAttrsSQL =
    "UPDATE entities SET attrs=NULL WHERE id=? AND attrs IS NOT NULL "
    "AND NOT " ORVANE_MERGE_IS_OBJECT("attrs");

// Binds loser, loser, time, survivor. The description is taken from the loser when the survivor's
// is NULL or empty. With loser attrs {"a":1,"b":2} and survivor attrs {"b":3,"c":null} the result
// is {"a":1,"b":3}. Nested objects are patched member by member in the same way, while arrays are
// replaced whole. The outer COALESCE covers a loser id that has no row.
constexpr std::string_view kMergeAttrsSQL =
    "UPDATE entities SET "
    "description=CASE WHEN COALESCE(description,'')='' "
    "THEN (SELECT l.description FROM entities l WHERE l.id=?) ELSE description END,"
    "attrs=json_patch(COALESCE((SELECT " ORVANE_MERGE_OBJECT_OR_EMPTY(
        "l.attrs") " FROM entities l WHERE l.id=?),'{}')," ORVANE_MERGE_OBJECT_OR_EMPTY("attrs") "),"
    "updated_at=? WHERE id=?";

#undef ORVANE_MERGE_NOT_BLANK
#undef ORVANE_MERGE_OBJECT_OR_EMPTY
#undef ORVANE_MERGE_IS_OBJECT

}  // namespace merge_detail

// --- queues ---

// The per-table part of the queue rule: how the survivor's job (S) takes the
// flags of the loser's job (L), read by a subquery.
struct QueueMerge {
  // Table and flag names are spliced into the SQL text, not bound, so they have to be constants
  // like the ones below.
  std::string_view table;
  // An empty entry is an unused slot and adds nothing to the statement.
  std::array<std::string_view, 2> maxFlags;  // the larger of S and L (L missing: 0)
  std::string_view minFlag;                  // the smaller (L missing: S's own)
};

// A queue table listed here needs the columns entity_id, status, rerun_requested, attempts,
// last_error, locked_at and updated_at besides its flags, because moveQueueJobTx writes them by
// name for each entry.
constexpr QueueMerge kQueueMerges[] = {
    {"enrich_queue", {"force", ""}, "respect_window"},
    {"online_enrich_queue", {"priority", "force"}, ""},
    {"metadata_refresh_queue", {"refresh_all", ""}, "respect_window"},
};

// Leaves at most the survivor's job in the table. Without a survivor job the loser's row is
// renamed as it stands; otherwise the loser's flags and urgency are folded into the survivor's row
// and the loser's row is deleted.
Error moveQueueJobTx(const base::Context& ctx, sql::Tx& tx, const QueueMerge& q,
                     std::string_view loser, std::string_view survivor) {
  const std::string table(q.table);
  bool survivorHas = false;
  Error err = tx.QueryRow(ctx, "SELECT 1 FROM " + table + " WHERE entity_id=?",
                          {std::string(survivor)}, [&](const sql::Row&) {
                            survivorHas = true;
                            return Error();
                          });
  // No row is the answer "no job" here, not a failure; other errors stop the merge.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  // The loser's job keeps its status, attempts and lock. If the loser has no job either, the
  // update matches no row and that is fine.
  if (!survivorHas) {
    return execError(tx.Exec(ctx, "UPDATE " + table + " SET entity_id=? WHERE entity_id=?",
                             {std::string(survivor), std::string(loser)}));
  }

  // Live means that work is still owed for the loser. A job in another status, or no job at all,
  // leaves this false, and the survivor's status, attempts and last error then stay as they are.
  bool loserLive = false;
  err = tx.QueryRow(ctx, "SELECT status FROM " + table + " WHERE entity_id=?", {std::string(loser)},
                    [&](const sql::Row& row) {
                      loserLive = row.TextView(0) == "pending" || row.TextView(0) == "running";
                      return Error();
                    });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;

  // Every SET expression reads S as it was before the update.
  std::string stmt = "UPDATE " + table + " SET ";
  sql::Args args;
  // With force 0 on S and 1 on L the result is 1; with L missing the subquery is NULL, COALESCE
  // makes it 0 and S keeps its own value. Each flag adds one placeholder, so its argument has to
  // be appended in the same pass to keep text and arguments in step.
  for (std::string_view flag : q.maxFlags) {
    if (flag.empty()) continue;
    const std::string f(flag);
    stmt +=
        f + "=MAX(" + f + ",COALESCE((SELECT " + f + " FROM " + table + " WHERE entity_id=?),0)),";
    args.emplace_back(std::string(loser));
  }
  // The smaller value wins: respect_window 1 on S and 0 on L gives 0. A missing L must not count
  // as 0 here, so COALESCE falls back to S's own column and MIN(1,1) leaves 1.
  if (!q.minFlag.empty()) {
    const std::string f(q.minFlag);
    stmt += f + "=MIN(" + f + ",COALESCE((SELECT " + f + " FROM " + table + " WHERE entity_id=?)," +
            f + ")),";
    args.emplace_back(std::string(loser));
  }
  // A running S is not reset, since its work is under way: it keeps status, attempts and lock, and
  // a live L sets rerun_requested to 1 instead. If S is not running, a live L makes it pending
  // with attempts 0 and no last error. So S running with L pending gives running plus a rerun,
  // while S pending after 3 attempts with L pending gives pending with 0 attempts.
  stmt +=
      "status=CASE WHEN status='running' THEN status WHEN ? THEN 'pending' ELSE status END,"
      "rerun_requested=CASE WHEN status='running' THEN (CASE WHEN ? THEN 1 ELSE rerun_requested "
      "END) ELSE 0 END,"
      "attempts=CASE WHEN status<>'running' AND ? THEN 0 ELSE attempts END,"
      "last_error=CASE WHEN status<>'running' AND ? THEN NULL ELSE last_error END,"
      "locked_at=CASE WHEN status='running' THEN locked_at ELSE NULL END,"
      "updated_at=? WHERE entity_id=?";
  // One value for each of the four conditions above, in the order status, rerun_requested,
  // attempts, last_error. Another condition in the text needs another round here, or the time and
  // the id shift onto the wrong placeholders.
  for (int i = 0; i < 4; ++i) args.emplace_back(loserLive);
  args.emplace_back(base::FormatNineTime(now()));
  args.emplace_back(std::string(survivor));
  if (Error e = execError(tx.Exec(ctx, stmt, args))) return e;
  // Deleted after the update, because the flag subqueries above read the loser's row.
  return execError(
      tx.Exec(ctx, "DELETE FROM " + table + " WHERE entity_id=?", {std::string(loser)}));
}

// --- artwork ---

struct ArtworkRow {
  core::Artwork art;
  std::string identityHash;  // NULL as ""
};

// The survivor's row that duplicates the loser's: by identity hash when the
// loser has one, else (or when none matches) by kind and uri.
base::Result<std::optional<ArtworkRow>> artworkRowForMergeTx(const base::Context& ctx, sql::Tx& tx,
                                                             std::string_view survivor,
                                                             const ArtworkRow& loserRow) {
  const std::string cols = artworkRowColumns() + ",COALESCE(identity_hash,'')";
  std::optional<ArtworkRow> found;
  auto scan = [&](const sql::Row& row) {
    // Column 16 is the hash because cols appends it after the columns of artworkRowColumns(),
    // which have to be the 16 numbered 0 to 15. A change to that list has to be followed here and
    // in moveArtworkTx.
    found = ArtworkRow{scanArtworkRow(row), row.Text(16)};
    return Error();
  };
  // A blank hash identifies nothing, so two rows that merely both lack one must not be paired by
  // it; they can still match by kind and uri.
  if (!base::TrimSpace(loserRow.identityHash).empty()) {
    Error err = tx.QueryRow(ctx,
                            "SELECT " + cols +
                                " FROM artwork WHERE entity_id=? AND "
                                "identity_hash=? LIMIT 1",
                            {std::string(survivor), loserRow.identityHash}, scan);
    if (err && !base::Is(err, sql::kErrNoRows)) return err;
    // A hash match ends the search, even if another survivor row has the same kind and uri.
    if (found) return found;
  }
  Error err = tx.QueryRow(ctx,
                          "SELECT " + cols +
                              " FROM artwork WHERE entity_id=? AND kind=? AND "
                              "uri=? LIMIT 1",
                          {std::string(survivor), loserRow.art.kind, loserRow.art.uri}, scan);
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return found;
}

}  // namespace

// Binds a move statement by counting its question marks: one takes the loser, two take survivor
// then loser, three take survivor twice then loser. The loser's placeholder therefore has to come
// last. Numbered placeholders do not fit: a text with ?1 twice and ?2 once counts as three
// although it takes two values, which is why the version-set statements are bound by hand.
Error execMoveStmt(const base::Context& ctx, sql::Tx& tx, std::string_view stmt,
                   std::string_view loser, std::string_view survivor) {
  const auto n = std::count(stmt.begin(), stmt.end(), '?');
  const std::string l(loser), s(survivor);
  sql::Args args;
  switch (n) {
    case 1:
      args = {l};
      break;
    case 2:
      args = {s, l};
      break;
    case 3:
      args = {s, s, l};
      break;
    default:
      // Refuses the statement before it runs, so a new one with another shape shows up as an error
      // and not as a wrong binding.
      return base::errorf("unexpected placeholder count in \"{}\"", stmt);
  }
  return execError(tx.Exec(ctx, stmt, args));
}

// Moves everything that hangs on the loser to the survivor and then deletes the loser. It neither
// commits nor rolls back: an error can leave earlier steps written in tx, so the caller has to
// roll back for the merge to be all or nothing.
Error mergeEntityTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                    std::string_view survivor) {
  // Merging an entity into itself is a no-op. Without this check the steps would treat its own
  // rows as duplicates and the last one would delete the entity.
  if (loser == survivor) return Error();
  // Runs first because it also clears loser attrs that are not an object, which has to be done
  // before moveEntitySideTablesTx moves the play events and their triggers edit those attrs.
  if (Error e = mergeEntityAttrsTx(ctx, tx, loser, survivor)) return e;
  if (Error e = moveRelationshipsTx(ctx, tx, loser, survivor)) return e;
  if (Error e = moveFileEntitiesTx(ctx, tx, loser, survivor)) return e;
  if (Error e = moveExternalIDsTx(ctx, tx, loser, survivor)) return e;
  if (Error e = moveArtworkTx(ctx, tx, loser, survivor)) return e;
  if (Error e = moveEntitySideTablesTx(ctx, tx, loser, survivor)) return e;
  // Comes last, so that the steps above still find the loser's rows and nothing is lost that a
  // cascade would take with the entity.
  return execError(tx.Exec(ctx, "DELETE FROM entities WHERE id=?", {std::string(loser)}));
}

Error mergeEntityAttrsTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                         std::string_view survivor) {
  // Attribute text that is not a JSON object would fail json_patch and so
  // the whole merge; it is read as {} instead, and said so. NULL or blank
  // text is {} without a word.
  std::vector<std::string> invalid;
  // Asked before the update below, which overwrites the survivor's text and would hide that it was
  // not an object.
  Error err = tx.Query(ctx, merge_detail::kInvalidAttrsSQL,
                       {std::string(loser), std::string(survivor)}, [&](const sql::Row& row) {
                         invalid.push_back(row.Text(0));
                         return Error();
                       });
  if (err) return err;
  for (const std::string& id : invalid) {
    base::Logf(
        "entity merge: attrs of {} {} are not a JSON object, read as {{}} (merging {} into {})",
        id == loser ? "loser" : "survivor", id, loser, survivor);
  }
  // json_patch(loser, survivor): the survivor's members win, the loser's
  // other members stay, and survivor members that are null are dropped.
  if (Error e = execError(tx.Exec(ctx, merge_detail::kMergeAttrsSQL,
                                  {std::string(loser), std::string(loser),
                                   base::FormatSecondsTime(now()), std::string(survivor)}))) {
    return e;
  }
  // Only now, after the text has been reported: clearing it earlier would keep the loser out of
  // the log.
  return execError(tx.Exec(ctx, merge_detail::kClearInvalidLoserAttrsSQL, {std::string(loser)}));
}

// --- relationships ---

base::Result<std::vector<relRow>> relationshipRowsForEntityTx(const base::Context& ctx, sql::Tx& tx,
                                                              std::string_view entityId) {
  // Collected in full because moveRelationshipsTx updates and deletes in the same table while it
  // walks the result. A relationship from the entity to itself matches both conditions but appears
  // once. A NULL role or source arrives as ''; a NULL confidence stays absent.
  std::vector<relRow> rows;
  Error err =
      tx.Query(ctx,
               "SELECT id,from_entity_id,to_entity_id,rel_type,COALESCE(role,''),"
               "COALESCE(source,''),confidence,created_at FROM relationships "
               "WHERE from_entity_id=? OR to_entity_id=?",
               {std::string(entityId), std::string(entityId)}, [&](const sql::Row& row) {
                 rows.push_back(relRow{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                       row.Text(4), row.Text(5), row.OptDouble(6), row.Text(7)});
                 return Error();
               });
  if (err) return err;
  return rows;
}

// Finds the relationship with this exact direction, type and role. A NULL role and an empty one
// count as the same, matching how relationshipRowsForEntityTx reads roles. An empty optional means
// that there is none; an error is reserved for a failed query.
base::Result<std::optional<std::string>> findRelationshipTx(const base::Context& ctx, sql::Tx& tx,
                                                            std::string_view from,
                                                            std::string_view to,
                                                            std::string_view relType,
                                                            std::string_view role) {
  std::optional<std::string> id;
  Error err =
      tx.QueryRow(ctx,
                  "SELECT id FROM relationships WHERE from_entity_id=? AND to_entity_id=? "
                  "AND rel_type=? AND COALESCE(role,'')=? LIMIT 1",
                  {std::string(from), std::string(to), std::string(relType), std::string(role)},
                  [&](const sql::Row& row) {
                    id = row.Text(0);
                    return Error();
                  });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return id;
}

// Builds an accepted claim from the relationship's own columns, for relationships that have no
// claims to copy and for insertRelationshipTx. The ends are passed separately because the row may
// still name the loser; row.fromId, row.toId and row.id are not read.
core::RelationshipClaim relationshipClaimFromRow(std::string_view from, std::string_view to,
                                                 const relRow& row) {
  core::RelationshipClaim c;
  c.fromEntityId = std::string(from);
  c.toEntityId = std::string(to);
  c.relationshipType = row.relType;
  c.role = row.role;
  c.source = row.source;
  // Left unset when the row has none, so that an unknown confidence does not turn into 0.
  if (row.confidence) c.confidence = *row.confidence;
  c.status = "accepted";
  c.evidenceCode = "graph_repair";
  c.createdAt = parseGraphTime(row.createdAt);
  return c;
}

base::Result<bool> copyRelationshipClaimsTx(const base::Context& ctx, sql::Tx& tx,
                                            std::string_view from, std::string_view to,
                                            const relRow& row) {
  // Read completely before the first assertion, so that assertRelationshipTx does not run inside
  // the open query.
  std::vector<core::RelationshipClaim> claims;
  Error err =
      tx.Query(ctx,
               "SELECT source,confidence,priority,status,evidence_code,COALESCE(provenance_id,''),"
               "created_at,updated_at FROM relationship_claims WHERE relationship_id=? "
               "ORDER BY priority DESC,COALESCE(confidence,0) DESC,updated_at DESC,id",
               {row.id}, [&](const sql::Row& r) {
                 core::RelationshipClaim c;
                 c.fromEntityId = std::string(from);
                 c.toEntityId = std::string(to);
                 c.relationshipType = row.relType;
                 c.role = row.role;
                 c.source = r.Text(0);
                 // NULL and 0 sort alike in the query above but stay different in the claim.
                 if (!r.IsNull(1)) c.confidence = r.Double(1);
                 c.priority = r.Int(2);
                 c.status = r.Text(3);
                 c.evidenceCode = r.Text(4);
                 c.provenanceId = r.Text(5);
                 c.createdAt = parseGraphTime(r.TextView(6));
                 c.updatedAt = parseGraphTime(r.TextView(7));
                 claims.push_back(std::move(c));
                 return Error();
               });
  if (err) return err;
  // A relationship without claims still has its source and confidence in its own row; one claim
  // made from them keeps these from being lost when the row is deleted.
  if (claims.empty()) claims.push_back(relationshipClaimFromRow(from, to, row));
  bool created = false;
  for (const core::RelationshipClaim& c : claims) {
    auto res = assertRelationshipTx(ctx, tx, c);
    if (!res) return res.error();
    // True as soon as one assertion created a relationship. moveRelationshipsTx checks for an
    // error and ignores this value.
    created = created || res->created;
  }
  return created;
}

// Gives the attributes of one relationship to another under new ids and removes them from the
// first. Where a unique key clashes, OR IGNORE keeps the target's attribute and the source's is
// dropped by the delete at the end.
Error moveRelationshipAttrsTx(const base::Context& ctx, sql::Tx& tx, std::string_view sourceRel,
                              std::string_view targetRel) {
  std::vector<sql::Args> attrs;
  Error err =
      tx.Query(ctx,
               "SELECT key,value_type,num_value,text_value,json_value,source,"
               "provenance_id FROM relationship_attrs WHERE relationship_id=?",
               {std::string(sourceRel)}, [&](const sql::Row& row) {
                 // The seven values stand in the order of the SELECT, and the INSERT names its
                 // columns in that order too. The optional reads keep NULL as NULL, so an unused
                 // value column does not become 0 or ''.
                 attrs.push_back({row.Text(0), row.OptText(1), row.OptDouble(2), row.OptText(3),
                                  row.OptText(4), row.Text(5), row.OptText(6)});
                 return Error();
               });
  if (err) return err;
  for (sql::Args& a : attrs) {
    // Puts the new id and the target in front, which makes nine arguments for the nine
    // placeholders.
    a.insert(a.begin(), {newID(), std::string(targetRel)});
    if (Error e = execError(tx.Exec(ctx,
                                    "INSERT OR IGNORE INTO relationship_attrs(id,relationship_id,"
                                    "key,value_type,num_value,text_value,json_value,source,"
                                    "provenance_id) VALUES(?,?,?,?,?,?,?,?,?)",
                                    a))) {
      return e;
    }
  }
  return execError(tx.Exec(ctx, "DELETE FROM relationship_attrs WHERE relationship_id=?",
                           {std::string(sourceRel)}));
}

// Rewrites the loser to the survivor at either end of each relationship. A row then meets one of
// three cases: both ends are now the same and it is dropped, the survivor already has the
// relationship and the row is folded into it, or the place is free and the row is moved with its
// id. It needs loser and survivor to differ, as mergeEntityTx ensures.
Error moveRelationshipsTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                          std::string_view survivor) {
  auto rows = relationshipRowsForEntityTx(ctx, tx, loser);
  if (!rows) return rows.error();
  for (const relRow& row : *rows) {
    const std::string from = row.fromId == loser ? std::string(survivor) : row.fromId;
    const std::string to = row.toId == loser ? std::string(survivor) : row.toId;
    // A relationship between loser and survivor would now join the survivor to itself. For loser L
    // and survivor S, the row L to S becomes S to S and goes; so does L to L.
    if (from == to) {
      if (Error e = execError(tx.Exec(ctx, "DELETE FROM relationships WHERE id=?", {row.id}))) {
        return e;
      }
      continue;
    }
    // Looked up row by row, so rows moved earlier in this loop count as well: two loser rows that
    // differ only in a NULL and an empty role end as one. The row cannot find itself, since it
    // still names the loser in the table.
    auto existing = findRelationshipTx(ctx, tx, from, to, row.relType, row.role);
    if (!existing) return existing.error();
    if (*existing) {
      // Claims and attributes are read by row.id, so both have to be carried over before the
      // delete below.
      auto copied = copyRelationshipClaimsTx(ctx, tx, from, to, row);
      if (!copied) return copied.error();
      if (Error e = moveRelationshipAttrsTx(ctx, tx, row.id, **existing)) return e;
      if (Error e = execError(tx.Exec(ctx, "DELETE FROM relationships WHERE id=?", {row.id}))) {
        return e;
      }
      continue;
    }
    if (Error e = execError(
            tx.Exec(ctx, "UPDATE relationships SET from_entity_id=?,to_entity_id=? WHERE id=?",
                    {from, to, row.id}))) {
      return e;
    }
    // Claims store both ends themselves and have to follow the relationship, or they would go on
    // naming the loser.
    auto moved = tx.Exec(ctx,
                         "UPDATE relationship_claims SET from_entity_id=?,to_entity_id=?,"
                         "updated_at=? WHERE relationship_id=?",
                         {from, to, base::FormatNineTime(now()), row.id});
    if (!moved) return moved.error();
    // No claim was there to update, so one is asserted from the row; a moved relationship thus
    // does not stay without a claim.
    if (moved->rowsAffected == 0) {
      auto res = assertRelationshipTx(ctx, tx, relationshipClaimFromRow(from, to, row));
      if (!res) return res.error();
    }
  }
  return Error();
}

// Asserts one relationship as an accepted claim with the evidence code of relationshipClaimFromRow
// and reports whether it was new. An empty end or two equal ends are skipped and give false, the
// same answer as for a relationship that already existed, so false does not tell the two apart.
base::Result<bool> insertRelationshipTx(const base::Context& ctx, sql::Tx& tx,
                                        std::string_view from, std::string_view to,
                                        std::string_view relType, std::string_view role,
                                        std::string_view source, double confidence,
                                        bool hasConfidence, std::string_view createdAt) {
  if (from.empty() || to.empty() || from == to) return false;
  relRow row{.relType = std::string(relType),
             .role = std::string(role),
             .source = std::string(source),
             .createdAt = std::string(createdAt)};
  // The flag separates an unknown confidence from a real 0.
  if (hasConfidence) row.confidence = confidence;
  auto res = assertRelationshipTx(ctx, tx, relationshipClaimFromRow(from, to, row));
  if (!res) return res.error();
  return res->created;
}

// Like insertRelationshipTx, but with the source, priority and evidence code fixed here, so it
// fills the claim itself. It returns the error alone: a skipped pair and a successful assertion
// both look like success to the caller.
Error upsertAuthoritativeScanRelationshipTx(const base::Context& ctx, sql::Tx& tx,
                                            std::string_view from, std::string_view to,
                                            std::string_view relType, std::string_view role,
                                            double confidence, bool hasConfidence,
                                            std::string_view createdAt) {
  if (from.empty() || to.empty() || from == to) return Error();
  core::RelationshipClaim c;
  c.fromEntityId = std::string(from);
  c.toEntityId = std::string(to);
  c.relationshipType = std::string(relType);
  c.role = std::string(role);
  c.source = "scan";
  if (hasConfidence) c.confidence = confidence;
  // Set explicitly because relationshipClaimFromRow leaves priority at its default; claims are
  // read back with the highest priority first when a relationship is folded into another.
  c.priority = 70;
  c.status = "accepted";
  c.evidenceCode = "authoritative_projection";
  c.createdAt = parseGraphTime(createdAt);
  auto res = assertRelationshipTx(ctx, tx, c);
  return res ? Error() : res.error();
}

// --- file links, identifiers, artwork ---

Error moveFileEntitiesTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                         std::string_view survivor) {
  // The NOT EXISTS also catches a NULL role, which the primary key does not
  // treat as equal to another NULL.
  const std::string l(loser), s(survivor);
  // Bound as survivor, loser, survivor: the new owner, the rows to copy, and the owner to check
  // against. IS is needed for the role, as = between two NULLs is not true and would let a second
  // link in.
  if (Error e = execError(
          tx.Exec(ctx,
                  "INSERT OR IGNORE INTO file_entities(file_id,entity_id,role) "
                  "SELECT fe.file_id,?,fe.role FROM file_entities fe WHERE fe.entity_id=? "
                  "AND NOT EXISTS (SELECT 1 FROM file_entities k WHERE k.file_id=fe.file_id "
                  "AND k.entity_id=? AND k.role IS fe.role)",
                  {s, l, s}))) {
    return e;
  }
  // Removes the loser's originals, both the copied links and those the survivor already had.
  return execError(tx.Exec(ctx, "DELETE FROM file_entities WHERE entity_id=?", {l}));
}

// Keeps one identifier per provider on the survivor. If it has one, the loser's is deleted even
// when the two values differ; if not, the loser's row changes owner and keeps its id.
Error moveExternalIDsTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                        std::string_view survivor) {
  struct Row {
    std::string id, provider;
  };
  std::vector<Row> rows;
  Error err = tx.Query(ctx, "SELECT id,provider FROM external_ids WHERE entity_id=?",
                       {std::string(loser)}, [&](const sql::Row& r) {
                         rows.push_back({r.Text(0), r.Text(1)});
                         return Error();
                       });
  if (err) return err;
  for (const Row& row : rows) {
    // Asked again for each row, so the moves made in this loop count. If the loser has two
    // identifiers of a provider that the survivor lacks, the first one read moves and the second
    // is deleted.
    bool survivorHas = false;
    err = tx.QueryRow(ctx, "SELECT 1 FROM external_ids WHERE entity_id=? AND provider=?",
                      {std::string(survivor), row.provider}, [&](const sql::Row&) {
                        survivorHas = true;
                        return Error();
                      });
    if (err && !base::Is(err, sql::kErrNoRows)) return err;
    auto res = survivorHas ? tx.Exec(ctx, "DELETE FROM external_ids WHERE id=?", {row.id})
                           : tx.Exec(ctx, "UPDATE external_ids SET entity_id=? WHERE id=?",
                                     {std::string(survivor), row.id});
    if (!res) return res.error();
  }
  return Error();
}

// Moves the loser's pictures one by one, folding each into the survivor's duplicate if there is
// one, and then settles which picture is selected.
Error moveArtworkTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                    std::string_view survivor) {
  // Both selections are read before the first write: the loser's names an artwork id that may be
  // deleted below, and its selection row goes as well.
  auto loserSel = artworkSelectionTx(ctx, tx, loser);
  if (!loserSel) return loserSel.error();
  auto survivorSel = artworkSelectionTx(ctx, tx, survivor);
  if (!survivorSel) return survivorSel.error();

  std::vector<ArtworkRow> rows;
  Error err = tx.Query(ctx,
                       "SELECT " + artworkRowColumns() +
                           ",COALESCE(identity_hash,'') FROM artwork WHERE entity_id=?",
                       {std::string(loser)}, [&](const sql::Row& row) {
                         rows.push_back(ArtworkRow{scanArtworkRow(row), row.Text(16)});
                         return Error();
                       });
  if (err) return err;

  // The id under which the loser's selected picture lives on at the survivor. It stays empty if
  // the loser had no selection or selected an artwork that is not among its rows.
  std::string remembered;
  for (ArtworkRow& row : rows) {
    // Right as it stands for a picture that moves, as the row keeps its id; a duplicate replaces
    // it below.
    std::string survivorSideId = row.art.id;
    // Searches the survivor's rows as they are now, including pictures moved earlier in this loop,
    // so duplicates among the loser's own pictures are folded together too.
    auto dup = artworkRowForMergeTx(ctx, tx, survivor, row);
    if (!dup) return dup.error();
    if (*dup) {
      core::Artwork candidate = row.art;
      core::Artwork existing = (*dup)->art;
      // Both sides get the same owner, so the comparison is between the pictures, and a winning
      // candidate is handed on as the survivor's.
      candidate.entityId = existing.entityId = std::string(survivor);
      if (artworkBetter(candidate, existing)) {
        // The better picture goes into the survivor's existing row, whose id stays in use for a
        // selection that names it. A blank hash from the loser does not displace the hash already
        // there.
        const std::string identity =
            base::TrimSpace(row.identityHash).empty() ? (*dup)->identityHash : row.identityHash;
        if (Error e = replaceArtworkCandidate(ctx, tx, existing.id, identity, candidate)) return e;
      }
      // Goes whether its content won or not: either it was handed to the existing row above or
      // that row was at least as good.
      if (Error e = execError(tx.Exec(ctx, "DELETE FROM artwork WHERE id=?", {row.art.id}))) {
        return e;
      }
      survivorSideId = existing.id;
    } else if (Error e = execError(tx.Exec(ctx, "UPDATE artwork SET entity_id=? WHERE id=?",
                                           {std::string(survivor), row.art.id}))) {
      return e;
    }
    // If the loser had selected picture 7 and 7 was folded into the survivor's 3, the remembered
    // id is 3; had 7 simply moved, it would be 7.
    if (*loserSel && (*loserSel)->artworkId == row.art.id) remembered = survivorSideId;
  }

  if (Error e = execError(
          tx.Exec(ctx, "DELETE FROM artwork_selections WHERE entity_id=?", {std::string(loser)}))) {
    return e;
  }
  // The survivor's own selection stays untouched. The loser's is taken over only when the survivor
  // had none, with its source kept and the time renewed. Reading loserSel needs no further check,
  // since remembered is filled only when that selection exists.
  if (!*survivorSel && !remembered.empty()) {
    return execError(tx.Exec(
        ctx,
        "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,"
        "updated_at) VALUES(?,'primary',?,?,?)",
        {std::string(survivor), remembered, (*loserSel)->source, base::FormatNineTime(now())}));
  }
  return Error();
}

// --- side tables ---

namespace {

// The set-based moves of the side tables; execMoveStmt binds them by their
// placeholder count. Each update-or-ignore is followed by the delete of the
// loser's rows it left because the survivor holds the same key.
constexpr std::string_view kSideTableMoves[] = {
    "UPDATE identity_claims SET entity_id=?,canonical_entity_id=? WHERE entity_id=?",
    "UPDATE identity_claims SET canonical_entity_id=? WHERE canonical_entity_id=?",
    "UPDATE play_events SET entity_id=? WHERE entity_id=?",
    "UPDATE lyrics SET entity_id=? WHERE entity_id=?",
    "UPDATE OR IGNORE observations SET subject_id=? WHERE subject_id=?",
    "DELETE FROM observations WHERE subject_id=?",
    "UPDATE OR IGNORE media_tags SET subject_id=? WHERE subject_id=?",
    "DELETE FROM media_tags WHERE subject_id=?",
    "UPDATE OR IGNORE feature_vectors SET subject_id=? WHERE subject_id=?",
    "DELETE FROM feature_vectors WHERE subject_id=?",
};

// A source that the survivor already has keeps the survivor's row, attempts and last error
// included, however recent the loser's is. The delete has to follow the copy, which reads the same
// rows.
constexpr std::string_view kMoveEntityEnrich[] = {
    "INSERT OR IGNORE INTO entity_enrich(entity_id,source,fetched_at,status,attempts,last_error) "
    "SELECT ?,source,fetched_at,status,attempts,last_error FROM entity_enrich WHERE entity_id=?",
    "DELETE FROM entity_enrich WHERE entity_id=?",
};

// On a clash the loser's row supplies its values only when it was attempted
// strictly later; attempted_at becomes the later of the two.
constexpr std::string_view kMoveProviderState[] = {
    "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
    "capabilities,result_payload_id,attempted_at,next_attempt_at,attempts,last_error) "
    "SELECT ?,provider,input_hash,provider_version,status,capabilities,result_payload_id,"
    "attempted_at,next_attempt_at,attempts,last_error FROM enrich_provider_state "
    "WHERE entity_id=? "
    "ON CONFLICT(entity_id,provider) DO UPDATE SET "
    "input_hash=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.input_hash ELSE enrich_provider_state.input_hash END,"
    "provider_version=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.provider_version ELSE enrich_provider_state.provider_version END,"
    "status=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.status ELSE enrich_provider_state.status END,"
    "capabilities=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.capabilities ELSE enrich_provider_state.capabilities END,"
    "result_payload_id=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.result_payload_id ELSE enrich_provider_state.result_payload_id END,"
    "next_attempt_at=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.next_attempt_at ELSE enrich_provider_state.next_attempt_at END,"
    "attempts=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.attempts ELSE enrich_provider_state.attempts END,"
    "last_error=CASE WHEN excluded.attempted_at>enrich_provider_state.attempted_at "
    "THEN excluded.last_error ELSE enrich_provider_state.last_error END,"
    "attempted_at=MAX(excluded.attempted_at,enrich_provider_state.attempted_at)",
    "DELETE FROM enrich_provider_state WHERE entity_id=?",
};

// The survivor takes over the loser's position in each collection. In a collection that already
// holds the survivor its own position stays, and the loser's place is dropped.
constexpr std::string_view kMoveCollectionItems[] = {
    "INSERT OR IGNORE INTO collection_items(collection_id,entity_id,position) "
    "SELECT collection_id,?,position FROM collection_items WHERE entity_id=?",
    "DELETE FROM collection_items WHERE entity_id=?",
};

// A profile that marked both entities keeps one favorite with the survivor's created_at.
constexpr std::string_view kMoveFavorites[] = {
    "INSERT OR IGNORE INTO favorites(entity_id,profile_id,created_at) "
    "SELECT ?,profile_id,created_at FROM favorites WHERE entity_id=?",
    "DELETE FROM favorites WHERE entity_id=?",
};

namespace merge_detail {

// Per key the survivor's row wins: the lock (one per entity) and the
// imported state (keyed by source and profile, not by entity, so it only
// moves).
constexpr std::string_view kMoveIdentityLocks[] = {
    "INSERT OR IGNORE INTO identity_locks(entity_id,source,locked_at) "
    "SELECT ?,source,locked_at FROM identity_locks WHERE entity_id=?",
    "DELETE FROM identity_locks WHERE entity_id=?",
};

// An array of one, so that runMoves takes it like the other moves.
constexpr std::string_view kMoveImportUserState[] = {
    "UPDATE import_user_state SET entity_id=? WHERE entity_id=?",
};

// A loser member moves with its id (a set's primary_member_id names it)
// unless the survivor already holds a membership for the same file (or,
// for a set without files, without one): an entity has at most one
// membership per file, and a track set names its track once per file.
constexpr std::string_view kMoveVersionSetMembersSQL =
    "UPDATE version_set_members SET entity_id=?1 "
    "WHERE entity_id=?2 AND NOT EXISTS(SELECT 1 FROM version_set_members t "
    "WHERE t.entity_id=?1 AND COALESCE(t.file_id,'')=COALESCE(version_set_members.file_id,''))";
// A set whose primary is a loser member left behind gets another member as
// primary: the survivor's in the set, else the lowest id. A set left with
// no other member keeps its primary, as when the loser row cascades away.
constexpr std::string_view kRepointVersionSetPrimarySQL =
    "UPDATE version_sets SET primary_member_id=(SELECT m.id FROM version_set_members m "
    "WHERE m.set_id=version_sets.id AND m.entity_id<>?1 ORDER BY m.entity_id=?2 DESC,m.id "
    "LIMIT 1),updated_at=?3 "
    "WHERE id IN (SELECT set_id FROM version_set_members WHERE entity_id=?1) "
    "AND primary_member_id IN (SELECT id FROM version_set_members WHERE entity_id=?1) "
    "AND EXISTS(SELECT 1 FROM version_set_members m WHERE m.set_id=version_sets.id "
    "AND m.entity_id<>?1)";
constexpr std::string_view kDeleteVersionSetMembersSQL =
    "DELETE FROM version_set_members WHERE entity_id=?";

// The order matters. After the first statement the memberships still under the loser are the ones
// that could not move; the second uses them to find sets whose primary is about to vanish, and the
// third deletes them. Suppose the loser is the primary of set A for file f and the survivor is
// already in set B for f: the loser's membership stays behind, and another member of A becomes
// primary before it is deleted.
Error moveVersionSetMembersTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                              std::string_view survivor) {
  const std::string l(loser), s(survivor);
  // Here ?1 is the survivor and ?2 the loser; in the next statement it is the other way round.
  if (Error e = execError(tx.Exec(ctx, kMoveVersionSetMembersSQL, {s, l}))) return e;
  if (Error e = execError(
          tx.Exec(ctx, kRepointVersionSetPrimarySQL, {l, s, base::FormatNineTime(now())}))) {
    return e;
  }
  return execError(tx.Exec(ctx, kDeleteVersionSetMembersSQL, {l}));
}

// Per profile the newer progress wins (the survivor's on a tie or when a
// time does not parse on the loser's side); the winner is written into the
// survivor's row, which keeps its id, or into a new row.
constexpr std::string_view kLoserProgressSQL =
    "SELECT profile_id,position_sec,duration_sec,completed,updated_at FROM playback_progress "
    "WHERE entity_id=? ORDER BY profile_id";
constexpr std::string_view kSurvivorProgressTimesSQL =
    "SELECT profile_id,updated_at FROM playback_progress WHERE entity_id=?";
// The id is absent from the update list, so on a conflict the survivor's row keeps its own and the
// freshly made one goes unused.
constexpr std::string_view kUpsertProgressSQL =
    "INSERT INTO playback_progress(id,entity_id,profile_id,position_sec,duration_sec,completed,"
    "updated_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(entity_id,profile_id) DO UPDATE SET "
    "position_sec=excluded.position_sec,duration_sec=excluded.duration_sec,"
    "completed=excluded.completed,updated_at=excluded.updated_at";

// Decides per profile which progress the survivor keeps, comparing parsed times but storing the
// original values of the winner. It reads both sides first and writes afterwards.
Error movePlaybackProgressTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                             std::string_view survivor) {
  struct Row {
    std::string profileId;
    sql::Args values;  // position, duration, completed, updated_at as stored
    base::Time updatedAt;
  };
  std::vector<Row> rows;
  Error err = tx.Query(ctx, kLoserProgressSQL, {std::string(loser)}, [&](const sql::Row& r) {
    // NULL means that no duration is stored and must not become 0, so an absent value is passed on
    // as an empty argument.
    const std::optional<double> duration = r.OptDouble(2);
    rows.push_back({r.Text(0),
                    {r.Double(1), duration ? sql::Arg(*duration) : sql::Arg(), r.Int(3), r.Text(4)},
                    parseGraphTime(r.TextView(4))});
    return Error();
  });
  if (err) return err;
  if (rows.empty()) return Error();
  std::map<std::string, base::Time> survivorTimes;
  err = tx.Query(ctx, kSurvivorProgressTimesSQL, {std::string(survivor)}, [&](const sql::Row& r) {
    survivorTimes.emplace(r.Text(0), parseGraphTime(r.TextView(1)));
    return Error();
  });
  if (err) return err;
  for (Row& row : rows) {
    auto it = survivorTimes.find(row.profileId);
    // The loser has to be strictly newer: 12:05 against the survivor's 12:00 replaces it, 12:00
    // against 12:00 does not. A profile without a survivor row skips this test and gets a new row.
    if (it != survivorTimes.end() && !row.updatedAt.After(it->second)) continue;
    // Three values here and four from the row make up the seven placeholders of the upsert.
    sql::Args args{newID(), std::string(survivor), row.profileId};
    args.insert(args.end(), row.values.begin(), row.values.end());
    if (Error e = execError(tx.Exec(ctx, kUpsertProgressSQL, args))) return e;
  }
  // Also removes the loser's rows that lost above.
  return execError(
      tx.Exec(ctx, "DELETE FROM playback_progress WHERE entity_id=?", {std::string(loser)}));
}

}  // namespace merge_detail

// Runs the statements in array order and stops at the first error. The order is part of each
// array's meaning, since a delete placed before its copy or update would discard rows that still
// had to move.
template <size_t N>
Error runMoves(const base::Context& ctx, sql::Tx& tx, const std::string_view (&stmts)[N],
               std::string_view loser, std::string_view survivor) {
  for (std::string_view stmt : stmts) {
    if (Error e = execMoveStmt(ctx, tx, stmt, loser, survivor)) return e;
  }
  return Error();
}

// Copies each of the loser's rows with a new id onto the survivor
// (insert-or-ignore keeps the survivor's own rows), then deletes the
// loser's rows. columns excludes id and entity_id; kinds has one letter per
// column: t text, i integer, r real, b blob (NULL kept as NULL).
Error copyRowsWithNewIDs(const base::Context& ctx, sql::Tx& tx, std::string_view table,
                         std::string_view columns, std::string_view kinds, std::string_view loser,
                         std::string_view survivor) {
  const std::string t(table), c(columns);
  // kinds needs exactly one letter per name in columns: its length decides how many columns are
  // read and how many placeholders the insert gets.
  const int n = static_cast<int>(kinds.size());
  std::vector<sql::Args> rows;
  Error err = tx.Query(ctx, "SELECT " + c + " FROM " + t + " WHERE entity_id=?",
                       {std::string(loser)}, [&](const sql::Row& row) {
                         // Each row gets its id here, before it is known whether the insert will
                         // be ignored; an id made for an ignored row is simply not used.
                         sql::Args a{newID(), std::string(survivor)};
                         for (int i = 0; i < n; ++i) {
                           // Tested before the typed reads, so that a NULL number does not arrive
                           // as 0 or a NULL text as ''.
                           if (row.IsNull(i)) {
                             a.emplace_back();
                             continue;
                           }
                           switch (kinds[i]) {
                             case 'i':
                               a.emplace_back(row.Int(i));
                               break;
                             case 'r':
                               a.emplace_back(row.Double(i));
                               break;
                             case 'b':
                               a.emplace_back(sql::Blob{row.BlobBytes(i)});
                               break;
                             default:
                               // Letter t, and also a letter not listed above, which is read as
                               // text without an error.
                               a.emplace_back(row.Text(i));
                           }
                         }
                         rows.push_back(std::move(a));
                         return Error();
                       });
  if (err) return err;
  // The two extra placeholders are for id and entity_id; the nine waveform columns below give
  // eleven in all.
  const std::string insert =
      "INSERT OR IGNORE INTO " + t + "(id,entity_id," + c + ") VALUES(" + placeholders(n + 2) + ")";
  for (const sql::Args& a : rows) {
    if (Error e = execError(tx.Exec(ctx, insert, a))) return e;
  }
  // Drops the originals, including rows whose copy was ignored in favour of the survivor's.
  return execError(tx.Exec(ctx, "DELETE FROM " + t + " WHERE entity_id=?", {std::string(loser)}));
}

}  // namespace

// Handles the remaining tables that refer to the entity, each group by its own conflict rule, and
// stops at the first error. It expects mergeEntityAttrsTx to have run already, because the first
// group moves the play events. A new table that refers to entities needs a step here, or its rows
// are still on the loser when mergeEntityTx deletes it.
Error moveEntitySideTablesTx(const base::Context& ctx, sql::Tx& tx, std::string_view loser,
                             std::string_view survivor) {
  if (Error e = runMoves(ctx, tx, kSideTableMoves, loser, survivor)) return e;
  if (Error e = runMoves(ctx, tx, kMoveEntityEnrich, loser, survivor)) return e;
  if (Error e = runMoves(ctx, tx, kMoveProviderState, loser, survivor)) return e;
  for (const QueueMerge& q : kQueueMerges) {
    if (Error e = moveQueueJobTx(ctx, tx, q, loser, survivor)) return e;
  }
  if (Error e = runMoves(ctx, tx, kMoveCollectionItems, loser, survivor)) return e;
  if (Error e = runMoves(ctx, tx, kMoveFavorites, loser, survivor)) return e;
  if (Error e = merge_detail::movePlaybackProgressTx(ctx, tx, loser, survivor)) return e;
  // The letters pair up with the columns in order: file_id is text, the next four are integers,
  // format is text, blob is a blob, and the last two are text.
  if (Error e = copyRowsWithNewIDs(ctx, tx, "waveform_peaks",
                                   "file_id,resolution,channels,sample_count,duration_ms,format,"
                                   "blob,analyzer_version,provenance_id",
                                   "tiiiitbtt", loser, survivor)) {
    return e;
  }
  if (Error e = runMoves(ctx, tx, merge_detail::kMoveIdentityLocks, loser, survivor)) return e;
  if (Error e = merge_detail::moveVersionSetMembersTx(ctx, tx, loser, survivor)) return e;
  return runMoves(ctx, tx, merge_detail::kMoveImportUserState, loser, survivor);
}

}  // namespace orvane::graph

// Bounded path queries over the entity graph: from a few start entities,
// one to three relationship steps, each filtered by relationship type,
// direction, the type or catalogue role of the entity reached and a minimum
// confidence. One statement per step covers the whole frontier in both
// directions; the per-step path counter bounds work and memory.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "core/catalog.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Counted after trimming and dropping repeats, so 21 ids of which two are equal still pass.
constexpr size_t kMaxStartIDs = 20;
constexpr size_t kMaxSteps = 3;
// Applied separately to a step's relationship types and to its entity types, on the lists as
// given: 25 copies of one type are refused.
constexpr size_t kMaxStepTypes = 24;
constexpr size_t kMaxStepRoles = 6;
// Used when the caller's limit is zero or negative. A limit above the maximum is lowered to it
// rather than refused.
constexpr int64_t kDefaultPathLimit = 100;
constexpr int64_t kMaxPathLimit = 500;

// One candidate extension of the paths that end at parentId.
struct traversalEdge {
  std::string parentId;
  // Keeps the stored from and to ids even when the edge is walked backwards; the direction field
  // tells which way it was taken.
  core::Relationship relationship;
  std::string direction;
  core::Entity entity;
};

// The args must stay in the order of the question marks in sql, since the two are extended
// together and bound by position.
struct edgeSelect {
  std::string sql;
  sql::Args args;
};

// The select of one direction over the frontier. Of the step's filters
// only the relationship types and the minimum confidence enter the SQL; the
// type and role filters are applied to the entities read.
edgeSelect traversalEdgeSelect(std::string_view direction, const std::vector<std::string>& frontier,
                               const core::GraphStep& step) {
  // Anything other than outgoing is treated as incoming here, so the caller has to check the
  // direction first.
  const bool outgoing = direction == core::kGraphDirectionOutgoing;
  // The parent is the end already in the frontier and the joined end is the entity being reached.
  // For an edge from an album to its artist, the outgoing select has the album as parent and reads
  // the artist; the incoming one has the artist as parent and reads the album.
  const std::string_view parent = outgoing ? "r.from_entity_id" : "r.to_entity_id";
  const std::string_view joined = outgoing ? "r.to_entity_id" : "r.from_entity_id";
  edgeSelect out;
  // The column order is a contract with the row reader in traversalEdges, which reads by position,
  // and both directions need the same columns for the union. Only fixed column names and the
  // direction word are formatted into the text; ids are bound.
  out.sql = fmt::format(
      "SELECT {0} AS parent_id, r.id, r.from_entity_id, r.to_entity_id, r.rel_type, r.role, "
      "r.source, r.confidence, r.created_at, e.id AS entity_id, e.type, e.canonical_name, "
      "e.sort_name, e.description, e.mode_id, e.attrs, e.created_at, e.updated_at, "
      "'{1}' AS direction FROM relationships r JOIN entities e ON e.id={2} WHERE {0} IN ({3})",
      parent, outgoing ? "outgoing" : "incoming", joined,
      placeholders(static_cast<int>(frontier.size())));
  out.args.assign(frontier.begin(), frontier.end());
  // A list holding nothing but blank strings ends up empty and then filters nothing, the same as
  // no list.
  std::vector<std::string> types = uniqueNonEmptyStrings(step.relationshipTypes);
  if (!types.empty()) {
    out.sql += " AND r.rel_type IN (" + placeholders(static_cast<int>(types.size())) + ")";
    out.args.insert(out.args.end(), types.begin(), types.end());
  }
  // A relationship without a confidence counts as 0, so it passes a step with minimum 0 and fails
  // any higher minimum.
  if (step.minConfidence > 0) {
    out.sql += " AND COALESCE(r.confidence,0)>=?";
    out.args.emplace_back(step.minConfidence);
  }
  return out;
}

// One statement for one step over the whole frontier, ordered by parent,
// relationship type, sort name and entity id.
base::Result<std::vector<traversalEdge>> traversalEdges(const base::Context& ctx, sql::Executor& db,
                                                        const std::vector<std::string>& frontier,
                                                        const core::GraphStep& step) {
  std::vector<traversalEdge> edges;
  // Returns before the direction is looked at, so a bad direction goes unreported when there is
  // nothing left to extend.
  if (frontier.empty()) return edges;
  std::string_view direction = step.direction;
  if (direction.empty()) direction = core::kGraphDirectionEither;
  const bool either = direction == core::kGraphDirectionEither;
  if (!either && direction != core::kGraphDirectionOutgoing &&
      direction != core::kGraphDirectionIncoming) {
    return Error::New("traversal direction must be outgoing, incoming, or either");
  }
  std::string q;
  sql::Args args;
  // Appends one direction's select and its args in step, which keeps the binding positions right
  // across the union. UNION ALL merges nothing, so an edge between two frontier entities can come
  // back once for each end.
  auto add = [&](std::string_view dir) {
    edgeSelect s = traversalEdgeSelect(dir, frontier, step);
    if (!q.empty()) q += " UNION ALL ";
    q += s.sql;
    args.insert(args.end(), std::make_move_iterator(s.args.begin()),
                std::make_move_iterator(s.args.end()));
  };
  if (either || direction == core::kGraphDirectionOutgoing) add(core::kGraphDirectionOutgoing);
  if (either || direction == core::kGraphDirectionIncoming) add(core::kGraphDirectionIncoming);
  // This order also decides which edges are used when Traverse reaches its limit, so changing it
  // changes results and not just their sequence.
  q += " ORDER BY parent_id,rel_type,sort_name,entity_id";

  Error err = db.Query(ctx, q, args, [&](const sql::Row& row) {
    traversalEdge e;
    e.parentId = row.Text(0);
    e.relationship.id = row.Text(1);
    e.relationship.fromEntityId = row.Text(2);
    e.relationship.toEntityId = row.Text(3);
    e.relationship.relType = row.Text(4);
    e.relationship.role = row.Text(5);
    e.relationship.source = row.Text(6);
    e.relationship.confidence = row.Double(7);
    e.relationship.createdAt = parseGraphTime(row.TextView(8));
    // The entity's columns start at position 9, with its two times at 16 and 17 and the direction
    // last at 18. Inserting a column in the select shifts all of these.
    e.entity = scanEntityRow(row, 9);
    e.entity.createdAt = parseGraphTime(row.TextView(16));
    e.entity.updatedAt = parseGraphTime(row.TextView(17));
    e.direction = row.Text(18);
    edges.push_back(std::move(e));
    return Error();
  });
  if (err) return err;
  return edges;
}

// Both filters must pass, and an empty list lets everything through. The role is worked out from
// the entity type alone: a "music.album" passes a step that asks for "release".
bool traversalEntityAllowed(const core::Entity& entity, const core::GraphStep& step) {
  if (!step.entityTypes.empty() && std::find(step.entityTypes.begin(), step.entityTypes.end(),
                                             entity.type) == step.entityTypes.end()) {
    return false;
  }
  if (!step.catalogRoles.empty()) {
    const core::CatalogRole role = core::InferCatalogRole(entity.type, false);
    if (std::find(step.catalogRoles.begin(), step.catalogRoles.end(), role) ==
        step.catalogRoles.end()) {
      return false;
    }
  }
  return true;
}

// Checks everything about a step except its direction, which traversalEdges checks when the step
// is run.
Error validateStep(const core::GraphStep& step) {
  if (step.relationshipTypes.size() > kMaxStepTypes || step.entityTypes.size() > kMaxStepTypes ||
      step.catalogRoles.size() > kMaxStepRoles) {
    return Error::New("traversal step exceeds type or role limits");
  }
  // Written so that NaN is refused as well.
  if (!(step.minConfidence >= 0 && step.minConfidence <= 1)) {
    return Error::New("traversal confidence must be between 0 and 1");
  }
  for (const auto& role : step.catalogRoles) {
    if (!core::Valid(role)) return base::errorf("invalid catalog role {}", base::Quote(role));
  }
  return Error();
}

// The zero byte between ids keeps different paths apart: "ab","c" and "a","bc" would otherwise
// give the same key.
std::string joinedPathKey(const core::GraphPath& p) {
  std::string key;
  for (size_t i = 0; i < p.entityIds.size(); ++i) {
    if (i) key.push_back('\0');
    key += p.entityIds[i];
  }
  return key;
}

}  // namespace

// Works breadth first: each round replaces the frontier with the paths one step longer, so only
// paths that complete all steps are returned. A path that finds no further edge is dropped.
base::Result<std::vector<core::GraphPath>> EntityReads::Traverse(
    const base::Context& ctx, const std::vector<std::string>& startIds,
    const std::vector<core::GraphStep>& steps, int64_t limit) {
  const std::vector<std::string> starts = uniqueNonEmptyStrings(startIds);
  // Comes before the step checks, so a call with only blank starts succeeds with no paths even if
  // its steps are invalid.
  if (starts.empty()) return std::vector<core::GraphPath>{};
  if (starts.size() > kMaxStartIDs) {
    return base::errorf("at most {} traversal start IDs are allowed", kMaxStartIDs);
  }
  if (steps.empty() || steps.size() > kMaxSteps) {
    return base::errorf("traversal requires 1..{} steps", kMaxSteps);
  }
  // All steps are checked before the first read, so a bad third step fails the call even if the
  // second would have led nowhere.
  for (const auto& step : steps) {
    if (Error err = validateStep(step)) return err;
  }
  if (limit <= 0) limit = kDefaultPathLimit;
  if (limit > kMaxPathLimit) limit = kMaxPathLimit;

  // Paths by the id of their last entity.
  std::map<std::string, std::vector<core::GraphPath>> frontier;
  for (const auto& id : starts) {
    auto found = Entity(ctx, id);
    if (!found) return found.error();
    // An unknown start id is skipped without an error; if none is found, the frontier is empty and
    // the first step ends the call with no paths.
    if (!found->has_value()) continue;
    core::GraphPath path;
    path.entityIds.push_back(id);
    path.entity = std::move(**found);
    frontier[id].push_back(std::move(path));
  }

  sql::Pool& db = store_.readDB();
  for (const auto& step : steps) {
    std::vector<std::string> keys;
    // A step adds at most 500 paths, so there are at most 500 keys. With both directions, 24 types
    // and a confidence, one statement binds at most 2 * (500 + 24 + 1) = 1050 values.
    keys.reserve(frontier.size());
    for (const auto& [id, paths] : frontier) keys.push_back(id);
    auto edges = traversalEdges(ctx, db, keys, step);
    if (!edges) return edges.error();

    std::map<std::string, std::vector<core::GraphPath>> next;
    // Counted afresh for each step, so the limit caps the intermediate frontiers as well as the
    // result. Paths cut off in an early step take their continuations with them.
    int64_t added = 0;
    for (const auto& edge : *edges) {
      if (added >= limit) break;
      // Filtered before counting, so edges to unwanted entities do not use up the limit.
      if (!traversalEntityAllowed(edge.entity, step)) continue;
      auto it = frontier.find(edge.parentId);
      if (it == frontier.end()) continue;
      // One edge extends every path that ends at its parent: two paths ending at an artist with
      // three albums give up to six new ones.
      for (const auto& path : it->second) {
        // No entity occurs twice in one path.
        if (std::find(path.entityIds.begin(), path.entityIds.end(), edge.entity.id) !=
            path.entityIds.end()) {
          continue;
        }
        // A copy, because later edges from the same parent extend the same path again.
        core::GraphPath extended = path;
        extended.entityIds.push_back(edge.entity.id);
        extended.relationships.push_back(edge.relationship);
        extended.directions.push_back(edge.direction);
        extended.entity = edge.entity;
        next[edge.entity.id].push_back(std::move(extended));
        // Leaves only the loop over paths; the check at the top of the edge loop then ends the
        // step.
        if (++added >= limit) break;
      }
    }
    if (next.empty()) return std::vector<core::GraphPath>{};
    frontier = std::move(next);
  }

  std::vector<core::GraphPath> out;
  for (auto& [id, paths] : frontier) {
    for (auto& p : paths) out.push_back(std::move(p));
  }
  // Sort stably by the last entity's sort name, ties by the path's ids.
  std::vector<std::string> joined;
  // Sorting works on indexes, so the keys stay lined up with out while nothing moves. The paths
  // may be moved only after the sort, as the comparison still reads their sort names.
  joined.reserve(out.size());
  for (const auto& p : out) joined.push_back(joinedPathKey(p));
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Two parallel relationships between the same entities give paths with equal ids and equal keys;
  // stability keeps those in the order they were read.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::string& sa = out[a].entity.sortName;
    const std::string& sb = out[b].entity.sortName;
    if (sa != sb) return sa < sb;
    return joined[a] < joined[b];
  });
  std::vector<core::GraphPath> sorted;
  // The limit lies between 1 and 500 by now, so the cast cannot wrap a negative value.
  const size_t n = std::min(order.size(), static_cast<size_t>(limit));
  sorted.reserve(n);
  for (size_t i = 0; i < n; ++i) sorted.push_back(std::move(out[order[i]]));
  return sorted;
}

}  // namespace orvane::graph

// When an entity "has content": it reaches at least one live file. Two SQL
// text builders answer that for the rest of the catalogue:
//
// - directContentPredicate: a hand-written boolean expression per entity
//   type over the tested row of `entities`;
// - libraryContentTargetsCTE: the content-target closure, a pair of common
//   table expressions that list, for any set of root entities, every entity
//   through which a root reaches files, across all modes.
//
// Both are pure text built only from our own constants (and the caller's
// own root query); they touch no database and hold no state. Every value the
// caller needs is bound through placeholders.
#pragma once

#include <string>
#include <string_view>

namespace orvane::graph {

// A live file: a files row f whose status is neither missing nor error.
inline constexpr std::string_view kLiveFileSQL = "f.scan_status NOT IN ('missing','error')";

// The direct content predicate of one entity type. found is false (and sql
// empty) for a type without one; callers then use the closure.
struct ContentPredicate {
  std::string sql{};
  bool found = false;
};

// The predicate refers to the tested row only as "entities." (id, attrs,
// canonical_name) and contains that text nowhere else, so a caller whose
// outer table has another alias may replace every "entities." by its own.
// It is meant to stand in "WHERE entities.type=? AND (" ... ")".
//
// Two-hop joins are written as CROSS JOIN: the hop next to the tested row
// stays the outer loop, so the planner cannot start from the far hop and
// scan every edge of that type for each tested row.
ContentPredicate directContentPredicate(std::string_view entityType);

// "WITH root(id) AS (<rootQuery>),\ntarget_tracks(root_id,id) AS (...)":
// for each root the entities it reaches files through. rootQuery yields one
// column of entity ids; its placeholders come first in the statement. The
// caller appends further common table expressions and its final SELECT.
std::string libraryContentTargetsCTE(std::string_view rootQuery);
// The same closure with a row for every path from a root to a target
// (UNION ALL: a target reached twice comes twice), for a caller that
// counts distinct files behind the targets and so needs no temporary table
// of pairs.
std::string libraryContentTargetPathsCTE(std::string_view rootQuery);

// The content roots, to append after libraryContentTargetsCTE (after a
// comma): "content_entities(id)", the roots with a live target. The targets
// stay the outer loop (CROSS JOIN): without statistics SQLite would rather
// scan every file link and probe the targets.
inline constexpr std::string_view kContentEntitiesCTE =
    "content_entities(id) AS (SELECT DISTINCT tt.root_id FROM target_tracks tt "
    "CROSS JOIN file_entities fe ON fe.entity_id=tt.id CROSS JOIN files f ON f.id=fe.file_id "
    "WHERE f.scan_status NOT IN ('missing','error'))";

// libraryContentTargetsCTE(rootQuery), a comma and kContentEntitiesCTE.
std::string libraryContentRootsCTE(std::string_view rootQuery);

// The closure's content-root test of one root, as a boolean expression over
// rootExpr (an id column of the outer query): true exactly when
// libraryContentRootsCTE would list that root. Each branch is an EXISTS
// that stops at the first live file, so a caller testing a few rows pays
// for those rows, not for every root's targets.
std::string libraryContentRootTest(std::string_view rootExpr);

// The Various Artists test of an artist row over alias (true when the row
// is not "Various Artists" by its name attribute, else canonical name).
std::string notVariousArtistsSQL(std::string_view alias);

// True when the album alias.id is merged into a different album.
std::string mergedAwayAlbumSQL(std::string_view albumExpr);

}  // namespace orvane::graph

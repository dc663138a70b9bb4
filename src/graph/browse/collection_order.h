// ORDER BY compilation for rule-based collections and entity lists. Only a
// fixed set of keys, columns and attribute names ever reaches the SQL text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// The SQL expression for an attribute name: one of the entity columns
// type, canonical_name, sort_name, mode_id, description, or "attrs.<key>"
// with a key of letters, digits and underscores, read with json_extract.
// Errors: "collections: empty attr", "collections: invalid attr key %q",
// "collections: attr %q is not a column or attrs.<key>".
base::Result<std::string> compileAttr(std::string_view attr);

// The "known_for" score of an entity row: its attribute popularity plus 3
// per counted play (attrs.playCount, which the play-event triggers keep).
// The expression indexes of migrateKnownForOrder hold exactly this text, so
// that the ordered, limited collection query walks an index.
extern const std::string_view kKnownForScoreSQL;

// Creates the "known_for" indexes when the catalogue lacks them: by type
// then score (the collection query of one type), and by score alone. A
// migration step; a catalogue that has them passes unchanged.
base::Error migrateKnownForOrder(base::sqlite::Pool& db);

// ORDER BY text (without the keyword) for an order key: "", "updated",
// "recent", "known_for", "shuffle…" or an attribute name with an optional
// leading "-" for descending. Unknown keys order by sort_name. Never fails.
std::string orderExpr(std::string_view key);

// A repeatable shuffle: the identifier column rotated left by a number of
// characters derived from the key's seed, then the identifier itself.
std::string stableShuffleOrderExpr(std::string_view key, std::string_view idColumn);

// ORDER BY text (without the keyword) for pages of entities, over columns
// qualified with "entities.": "" (sort name ignoring case, then id),
// "recent", "updated", "known_for" and "shuffle…" (one leading "-" has no
// effect on these), else the collection order of the key with its "-".
// Never fails.
std::string entityListOrderExpr(std::string_view orderKey);

}  // namespace orvane::graph

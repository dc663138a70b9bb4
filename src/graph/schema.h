// The catalogue's schema script: every table, index and trigger of the
// catalogue database and its one seeded row, as one text of statements.
// The core of it is here; a facet that owns tables or triggers of its own
// keeps their text beside its code and hands it over as a SchemaPart, and
// the registration list (graph/open/catalogue_schema.h) gathers the parts,
// so the schema includes no facet.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// Where a facet's part stands in the script: after the core's statements
// up to the named ones.
enum class SchemaPlace {
  kAfterRelationships,    // the relationships table and its indexes
  kAfterMatchReviews,     // the match reviews table and its index
  kAfterVersionTriggers,  // the triggers of the version-set inputs
  kLast,                  // the content revision's triggers, the script's end
};

// A facet's statements and their place. The text is a compile-time
// constant with static storage.
struct SchemaPart {
  SchemaPlace place;
  std::string_view text;
};

// The whole script, statements ended by semicolons, to run in one
// multi-statement execution at every open: the core, each place's parts in
// the order of parts. Every statement is guarded (CREATE ... IF NOT
// EXISTS, INSERT OR IGNORE), so running it against an existing catalogue
// changes nothing that exists; columns and indexes an older catalogue lacks
// are added by the migration steps that follow it.
std::string schemaScriptWith(std::span<const SchemaPart> parts);

// The list order of albums and tracks with content and its counts
// (entity_list_rows, entity_list_counts): the tables and indexes, then the
// triggers that keep them, each a guarded script like the one above. They
// follow the browse index, so they run after its migration.
std::string_view entityListTablesScript();
std::string_view entityListTriggersScript();

// Fills a table its triggers keep, for a catalogue the triggers did not
// keep from the start: runs statements in one transaction, unless the meta
// key marker says they ran, and then sets it. A migration step.
base::Error fillOnce(base::sqlite::Pool& db, std::string_view marker,
                     std::initializer_list<std::string_view> statements);

}  // namespace orvane::graph

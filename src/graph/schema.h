// The catalogue's schema script: every table, index and trigger of the
// catalogue database and its one seeded row, as one text of statements.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// The whole script, statements ended by semicolons, to run in one
// multi-statement execution at every open. Every statement is guarded
// (CREATE ... IF NOT EXISTS, INSERT OR IGNORE), so running it against an
// existing catalogue changes nothing that exists; columns and indexes an
// older catalogue lacks are added by the migration steps that follow it.
// The text is a compile-time constant with static storage.
std::string_view schemaScript();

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

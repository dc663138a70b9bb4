// The attribute browse's member table (attribute_members): one
// row per attribute, member relation type and member, with the member's
// connection count and year, kept by triggers on relationships and
// entities in the transaction of every write, so that a browse reads a
// page of members from an index instead of every member.
#pragma once

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/schema.h"

// The year of the entity row aliased e, as SQL: its attribute "year" when
// the attributes are valid JSON and it is a number that fits 64 bits (a
// real one cut to its integer part), else 0, which is how the browse reads
// it. A string literal, so that the schema script can hold it.
#define ORVANE_ATTRIBUTE_MEMBER_YEAR_SQL                                                       \
  "COALESCE((SELECT CASE t WHEN 'integer' THEN CASE WHEN typeof(v)='integer' THEN v ELSE 0 END " \
  "WHEN 'real' THEN CASE WHEN v > -9.2e18 AND v < 9.2e18 THEN CAST(v AS INTEGER) ELSE 0 END "    \
  "ELSE 0 END FROM (SELECT json_extract(e.attrs,'$.year') AS v, "                                \
  "json_type(e.attrs,'$.year') AS t WHERE json_valid(e.attrs))), 0)"

namespace orvane::graph {

// Fills attribute_members from the relationships once, for a catalogue the
// triggers did not keep from the start (marked in meta by
// "attribute_members_filled"). Runs at open, in the migration.
base::Error migrateAttributeMembers(base::sqlite::Pool& db);

// The attribute browse's share of the schema script: the member relation
// types and the member table with its indexes, after the relationships;
// the triggers that keep the table, after the version-set triggers.
SchemaPart attributeMembersSchemaTables();
SchemaPart attributeMembersSchemaTriggers();

}  // namespace orvane::graph

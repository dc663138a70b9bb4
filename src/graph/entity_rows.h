// The rows of entities that several facets read or write: the entity row
// (its columns, its reader, an entity by identifier), the playable-link rule
// of a file link and the value hash of a field candidate. Each is our own
// constant text or plain code; callers bind every value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::graph {

// The nine entity columns every entity read selects, in reader order.
inline constexpr std::string_view kEntityRowColumns =
    "id, type, canonical_name, sort_name, description, mode_id, attrs, created_at, updated_at";
// The same columns qualified by a table alias: "e.id, e.type, ...".
std::string entityRowColumns(std::string_view alias);

// Reads the nine entity columns starting at column first. NULL sort name,
// description and mode read as ""; attributes that are absent, empty or not
// a JSON object leave attrs empty; a time that does not parse as RFC 3339
// reads as the zero time. Never fails.
core::Entity scanEntityRow(const base::sqlite::Row& row, int first = 0);

// Runs query on db and reads every row with scanEntityRow, in result order.
// A statement error (or ctx ending) answers that error and no list.
base::Result<std::vector<core::Entity>> scanEntities(const base::Context& ctx,
                                                     base::sqlite::Executor& db,
                                                     std::string_view query,
                                                     const base::sqlite::Args& args);

// The entity with the identifier on db (every column, read with
// scanEntityRow); nullopt when there is none.
base::Result<std::optional<core::Entity>> entityByID(const base::Context& ctx,
                                                    base::sqlite::Executor& db,
                                                    std::string_view id);

// A stored entity time: RFC 3339, else the zero time. Never fails.
base::Time parseEntityTime(std::string_view text);

// True (as an SQL condition) when the link file_entities fe of files f is
// playable: the file is neither missing nor failed (any letter case) and the
// link's role does not begin with "extra".
inline constexpr std::string_view kPlayableLinkSQL =
    "lower(COALESCE(f.scan_status,'')) NOT IN ('missing','error') AND "
    "lower(trim(COALESCE(fe.role,''))) NOT LIKE 'extra%'";

// The value_hash of a candidate: SHA-256 of valueJson as 64 lower-case
// hexadecimal characters.
std::string fieldCandidateValueHash(std::string_view valueJson);


}  // namespace orvane::graph

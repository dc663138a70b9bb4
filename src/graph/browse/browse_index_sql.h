// SQL text of the browse index (hydrate_index): the indexable-entity
// predicate, the refresh, maintain and prune statements every row write is
// made from, the trigger statements and the hidden-version test. Everything
// here is text built from our own constants once per process; entity
// identifiers always travel as bound arguments.
//
// Internal to the graph package.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// The value of the meta markers hydrate_index_ready_version and
// hydrate_index_trigger_version for the current row and trigger logic.
inline constexpr std::string_view kHydrateIndexVersion = "12";
inline constexpr std::string_view kHydrateIndexReadyKey = "hydrate_index_ready_version";
inline constexpr std::string_view kHydrateIndexTriggerVersionKey = "hydrate_index_trigger_version";
inline constexpr std::string_view kHydrateIndexSuspendedKey = "hydrate_index_triggers_suspended";

// updated_at expressions: the entity's own time, else now; and now.
inline constexpr std::string_view kHydrateUpdatedAtEntity =
    "COALESCE(NULLIF(e.updated_at,''), strftime('%Y-%m-%dT%H:%M:%fZ','now'))";
inline constexpr std::string_view kHydrateUpdatedAtNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

// The entity types whole-catalogue snapshots carry, in their fixed order.
inline constexpr std::array<std::string_view, 9> kHydrateSnapshotTypes = {
    "music.album", "music.artist",  "music.track",     "movies.movie",     "tv.show",
    "games.game",  "comics.series", "audiobooks.book", "podcasts.podcast",
};
// The same types as quoted SQL literals joined by commas.
const std::string& hydrateSnapshotTypesSQL();

// The indexable-entity predicate over the entity alias e (built once).
const std::string& hydrateIndexableEntitySQL();
// Builds the predicate; stops the program when a listed type lacks its
// content predicate.
std::string buildHydrateIndexableEntitySQL();
// One type's content predicate over the alias e; "" for an unlisted type.
std::string hydrateIndexContentPredicateSQL(std::string_view type);

// The refresh statement: inserts or updates the rows of every indexable
// entity that satisfies where (empty: all), writing updatedAt (empty: the
// entity's own time, else now) into updated_at. Rows whose data columns
// are unchanged are not written.
std::string hydrateIndexRefreshWhereSQL(std::string_view where, std::string_view updatedAt);
// The prune statement: deletes the rows of entities that satisfy where but
// are not indexable.
std::string hydrateIndexPruneWhereSQL(std::string_view where);
// The refresh statement, ";\n" and the prune statement (trigger bodies only).
std::string hydrateIndexMaintainWhereSQL(std::string_view where, std::string_view updatedAt);

// A JSON array of the identifiers, for a row source "SELECT value FROM
// json_each(?)": quotes, backslashes and control bytes are escaped, every
// other byte is kept as it is, so each identifier reads back unchanged.
std::string hydrateIndexIDArrayJSON(const std::vector<std::string>& ids);

// The where of the scan impact refresh: every entity the subjects and the
// music track, music album and TV season roots among them affect. Each
// argument is a row source of identifiers (e.g. "SELECT value FROM
// json_each(?1)").
std::string hydrateScanImpactWhereSQL(std::string_view subjects, std::string_view trackRoots,
                                      std::string_view albumRoots, std::string_view seasonRoots);

// True (1) when the entity whose identifier is the SQL expression idExpr is
// a version-set member whose set's primary member is another entity.
std::string hydrateHiddenVersionSQL(std::string_view idExpr);
// hidden_version for the row whose identifier is idExpr, given an SQL
// expression that is true when hidden versions are shown.
std::string hydrateHiddenVersionValueSQL(std::string_view idExpr, std::string_view shownExpr);
// True when the stored setting show_hidden_tracks_albums is on (lower-cased,
// not trimmed; absent counts as off).
std::string_view hydrateShowHiddenSettingSQL();

// The twenty index triggers: names and guarded CREATE statements, in
// creation order.
const std::vector<std::string>& hydrateIndexTriggerNames();
const std::vector<std::string>& hydrateIndexTriggerStatements();
// Adds the suspension guard to a CREATE TRIGGER statement.
std::string guardHydrateIndexTriggerStatement(std::string_view statement);

}  // namespace orvane::graph

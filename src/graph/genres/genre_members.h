// The kept members of each genre (genre_members): one row per "music.genre"
// edge that starts at an album or an artist, with the genre, the member's
// type and id, whether the member has artwork, and its sort and canonical
// names. Triggers keep it in the transaction of every write: the edge's
// insert, update and delete, the member's renames and type changes, and
// its artwork rows coming, going or moving; rows go with their genre or
// member. The genre page counts and lists a genre's albums and artists
// from its page index, and the genre cards count every genre's albums from
// it, instead of reading every entity with a genre edge (tracks included).
#pragma once

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

// Creates the table, its indexes and its triggers when missing, and fills
// the table once from the catalogue's genre edges for a catalogue the
// triggers did not keep from the start (marked in meta by
// "genre_members_filled"). A migration step; runs at every open.
base::Error migrateGenreMembers(base::sqlite::Pool& db);

}  // namespace orvane::graph

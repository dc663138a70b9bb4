// Favourites: a set of entities per profile, each with the time it was
// added.
#include <string>
#include <string_view>
#include <vector>

#include "graph/playstate/playstate.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/reads/reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;
using playstate_internal::profileOrDefault;

// The row is keyed by entity and profile together, so one entity can be a favourite of several
// profiles. Each method here maps the profile through profileOrDefault; a method that skipped it
// could miss rows the others wrote.
base::Error PlayState::AddFavorite(const base::Context& ctx, std::string_view profileId,
                                   std::string_view entityId) {
  // A repeated add keeps the first time; only the key conflict is ignored,
  // so an unknown entity or profile still fails on its foreign key.
  return store_.RunInteractiveWrite(ctx, [&](const base::Context& c, const WriterHold&,
                                             sql::Executor& q) {
    // The time is read when the write runs, not when the call is made. Both lists sort on this
    // stored text, so its format must order as the times do.
    return execError(q.Exec(c,
                            "INSERT INTO favorites(entity_id,profile_id,created_at) VALUES(?,?,?) "
                            "ON CONFLICT(entity_id,profile_id) DO NOTHING",
                            {entityId, profileOrDefault(profileId), base::FormatNineTime(now())}));
  });
}

// Removing an entity that is no favourite matches no row, which SQL does not treat as an error.
// Adding it again later stores a new time, so it moves to the front of the lists.
base::Error PlayState::RemoveFavorite(const base::Context& ctx, std::string_view profileId,
                                      std::string_view entityId) {
  return store_.RunInteractiveWrite(
      ctx, [&](const base::Context& c, const WriterHold&, sql::Executor& q) {
        return execError(q.Exec(c, "DELETE FROM favorites WHERE entity_id=? AND profile_id=?",
                                {entityId, profileOrDefault(profileId)}));
      });
}

// Newest first, read from favorites alone; equal times fall back to the id, descending.
base::Result<std::vector<std::string>> PlayState::FavoriteIDs(const base::Context& ctx,
                                                              std::string_view profileId) {
  std::vector<std::string> out;
  Error err = store_.DB().Query(ctx,
                                "SELECT entity_id FROM favorites WHERE profile_id=? "
                                "ORDER BY created_at DESC, entity_id DESC",
                                {profileOrDefault(profileId)}, [&](const sql::Row& row) {
                                  // An empty error lets the scan go on to the next row.
                                  out.push_back(row.Text(0));
                                  return Error();
                                });
  // A read that fails midway returns the error alone; the ids gathered so far are dropped.
  if (err) return err;
  return out;
}

base::Result<std::vector<core::Entity>> PlayState::Favorites(const base::Context& ctx,
                                                             std::string_view profileId) {
  // Equal times are ordered by sort name here, so the two lists must not be paired by position:
  // with x named Abe and y named Zed added at the same time, this gives x, y and FavoriteIDs gives
  // y, x. A NULL sort name comes first within its tie.
  return scanEntities(ctx, store_.DB(),
                      "SELECT " + entityRowColumns("e") +
                          " FROM favorites f JOIN entities e ON e.id=f.entity_id "
                          "WHERE f.profile_id=? ORDER BY f.created_at DESC, e.sort_name ASC",
                      {profileOrDefault(profileId)});
}

}  // namespace orvane::graph

// The kept genre members and the triggers that keep them.
#include "graph/genres/genre_members.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "graph/schema.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The member types the table keeps.
constexpr std::string_view kMemberTypes = "('music.album','music.artist')";

constexpr std::string_view kMemberColumns =
    "genre_members(rel_id, genre_id, member_type, entity_id, has_art, sort_name, "
    "canonical_name)";

// Whether the entity at idExpr has an artwork row.
std::string hasArt(std::string_view idExpr) {
  return fmt::format("EXISTS (SELECT 1 FROM artwork a WHERE a.entity_id={})", idExpr);
}

// The member row of the edge r (NEW), when its source is an album or an
// artist.
std::string memberOfEdge(std::string_view r) {
  return fmt::format(
      "  INSERT OR REPLACE INTO {0}\n"
      "  SELECT {1}.id, {1}.to_entity_id, e.type, e.id, {2}, e.sort_name, e.canonical_name\n"
      "    FROM entities e WHERE e.id={1}.from_entity_id AND e.type IN {3};\n",
      kMemberColumns, r, hasArt("e.id"), kMemberTypes);
}

// The artwork flag of the rows of the member at idExpr, recounted.
std::string recountArt(std::string_view idExpr) {
  return fmt::format(
      "  UPDATE genre_members SET has_art={1} WHERE entity_id={0} AND has_art IS NOT {1};\n",
      idExpr, hasArt(idExpr));
}

std::string membersScript() {
  std::string s =
      "CREATE TABLE IF NOT EXISTS genre_members (\n"
      "  rel_id TEXT PRIMARY KEY,\n"
      "  genre_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,\n"
      "  member_type TEXT NOT NULL,\n"
      "  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,\n"
      "  has_art INTEGER NOT NULL,\n"
      "  sort_name TEXT,\n"
      "  canonical_name TEXT NOT NULL\n"
      ") WITHOUT ROWID;\n"
      // The page's order: those with artwork first, then by names and id.
      "CREATE INDEX IF NOT EXISTS idx_genre_members_page\n"
      "  ON genre_members(genre_id, member_type, has_art DESC, sort_name, canonical_name,"
      " entity_id);\n"
      // The cards' passes over every genre's albums or artists.
      "CREATE INDEX IF NOT EXISTS idx_genre_members_type\n"
      "  ON genre_members(member_type, genre_id, has_art, entity_id);\n"
      // A member's rename, artwork and deletion find its rows by this one.
      "CREATE INDEX IF NOT EXISTS idx_genre_members_entity ON genre_members(entity_id);\n";
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_edge_insert\n"
       "AFTER INSERT ON relationships FOR EACH ROW WHEN NEW.rel_type='music.genre'\n"
       "BEGIN\n" +
       memberOfEdge("NEW") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_edge_delete\n"
       "AFTER DELETE ON relationships FOR EACH ROW WHEN OLD.rel_type='music.genre'\n"
       "BEGIN\n"
       "  DELETE FROM genre_members WHERE rel_id=OLD.id;\n"
       "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_edge_update\n"
       "AFTER UPDATE OF id, from_entity_id, to_entity_id, rel_type ON relationships FOR EACH ROW\n"
       "WHEN OLD.rel_type='music.genre' OR NEW.rel_type='music.genre'\n"
       "BEGIN\n"
       "  DELETE FROM genre_members WHERE rel_id=OLD.id;\n" +
       fmt::format(
           "  INSERT OR REPLACE INTO {0}\n"
           "  SELECT NEW.id, NEW.to_entity_id, e.type, e.id, {1}, e.sort_name, e.canonical_name\n"
           "    FROM entities e WHERE e.id=NEW.from_entity_id AND e.type IN {2}\n"
           "     AND NEW.rel_type='music.genre';\n",
           kMemberColumns, hasArt("e.id"), kMemberTypes) +
       "END;\n";
  // A member renamed keeps its rows in order; one whose type changes
  // leaves the table or joins it with its genre edges.
  s += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS genre_members_entity_update\n"
      "AFTER UPDATE OF type, sort_name, canonical_name ON entities FOR EACH ROW\n"
      "WHEN OLD.type IS NOT NEW.type OR OLD.sort_name IS NOT NEW.sort_name\n"
      "  OR OLD.canonical_name IS NOT NEW.canonical_name\n"
      "BEGIN\n"
      "  DELETE FROM genre_members WHERE entity_id=NEW.id AND NEW.type NOT IN {0};\n"
      "  UPDATE genre_members SET member_type=NEW.type, sort_name=NEW.sort_name,\n"
      "    canonical_name=NEW.canonical_name WHERE entity_id=NEW.id;\n"
      "  INSERT OR REPLACE INTO {1}\n"
      "  SELECT r.id, r.to_entity_id, NEW.type, NEW.id, {2}, NEW.sort_name, NEW.canonical_name\n"
      "    FROM relationships r WHERE r.from_entity_id=NEW.id AND r.rel_type='music.genre'\n"
      "     AND NEW.type IN {0} AND OLD.type NOT IN {0};\n"
      "END;\n",
      kMemberTypes, kMemberColumns, hasArt("NEW.id"));
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_artwork_insert\n"
       "AFTER INSERT ON artwork FOR EACH ROW\n"
       "BEGIN\n"
       "  UPDATE genre_members SET has_art=1 WHERE entity_id=NEW.entity_id AND has_art=0;\n"
       "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_artwork_delete\n"
       "AFTER DELETE ON artwork FOR EACH ROW\n"
       "BEGIN\n" +
       recountArt("OLD.entity_id") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS genre_members_artwork_move\n"
       "AFTER UPDATE OF entity_id ON artwork FOR EACH ROW\n"
       "WHEN OLD.entity_id IS NOT NEW.entity_id\n"
       "BEGIN\n" +
       recountArt("OLD.entity_id") + recountArt("NEW.entity_id") + "END;\n";
  return s;
}

}  // namespace

Error migrateGenreMembers(sql::Pool& db) {
  static const std::string kScript = membersScript();
  const base::Context ctx = base::Context::Background();
  {
    auto conn = db.Acquire(ctx);
    if (!conn) return conn.error();
    if (Error err = conn->conn().ExecScript(ctx, kScript)) return err;
  }
  // From the albums and artists, each through its own genre edges.
  static const std::string kFill = fmt::format(
      "INSERT OR REPLACE INTO {0} SELECT r.id, r.to_entity_id, e.type, e.id, {1}, e.sort_name, "
      "e.canonical_name FROM entities e CROSS JOIN relationships r ON r.from_entity_id=e.id AND "
      "r.rel_type='music.genre' WHERE e.type IN {2}",
      kMemberColumns, hasArt("e.id"), kMemberTypes);
  return fillOnce(db, "genre_members_filled", {"DELETE FROM genre_members", kFill});
}

}  // namespace orvane::graph

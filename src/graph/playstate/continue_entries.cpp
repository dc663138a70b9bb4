// The continue list's kept table and the triggers that keep it.
#include "graph/playstate/continue_entries.h"

#include <string>
#include <string_view>

#include "graph/schema.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The event kinds that decide whether an entity is under way, and the
// entity types the continue list holds.
constexpr std::string_view kKinds =
    "('start','play','progress','complete','skip','repeat','unwatched')";
constexpr std::string_view kTypes = "('movies.movie','tv.episode','games.game')";

// Whether an event leaves its entity under way: a start, play or progress
// of a game, or of a film or episode strictly between 3 % and 95 % of the
// event's positive duration.
std::string underWay(std::string_view kind, std::string_view type, std::string_view pos,
                     std::string_view dur) {
  return "(" + std::string(kind) + " IN ('start','play','progress') AND (" + std::string(type) +
         "='games.game' OR (" + std::string(dur) + ">0 AND " + std::string(pos) + ">0.03*" +
         std::string(dur) + " AND " + std::string(pos) + "<0.95*" + std::string(dur) + ")))";
}

constexpr std::string_view kColumns =
    "continue_entries(entity_id,profile_id,event_id,event_type,position_sec,duration_sec,"
    "created_at,under_way)";

// The latest counted event of each entity and profile among the play
// events that match where (over pe), as rows of the table.
std::string latestRows(std::string_view where) {
  return "SELECT entity_id, profile_id, id, event_type, pos, dur, created_at, under_way FROM ("
         " SELECT pe.entity_id, pe.profile_id, pe.id, pe.event_type,"
         "  COALESCE(pe.position_sec,0) AS pos, COALESCE(pe.duration_sec,0) AS dur,"
         "  pe.created_at, " +
         underWay("pe.event_type", "e.type", "COALESCE(pe.position_sec,0)",
                  "COALESCE(pe.duration_sec,0)") +
         " AS under_way,"
         "  ROW_NUMBER() OVER (PARTITION BY pe.entity_id, pe.profile_id"
         "   ORDER BY pe.created_at DESC, pe.id DESC) AS rn"
         " FROM play_events pe JOIN entities e ON e.id=pe.entity_id"
         " WHERE " +
         std::string(where) + " AND pe.event_type IN " + std::string(kKinds) + " AND e.type IN " +
         std::string(kTypes) + ") WHERE rn=1";
}

// The statements that make the row of the entity and profile of row (OLD
// or NEW) again from the history.
std::string recompute(std::string_view row) {
  const std::string r(row);
  return "DELETE FROM continue_entries WHERE entity_id=" + r + ".entity_id AND profile_id=" + r +
         ".profile_id;\n"
         "INSERT INTO " +
         std::string(kColumns) + " " +
         latestRows("pe.entity_id=" + r + ".entity_id AND pe.profile_id=" + r + ".profile_id") +
         ";\n";
}

std::string script() {
  const std::string kinds(kKinds);
  const std::string types(kTypes);
  std::string s =
      "CREATE TABLE IF NOT EXISTS continue_entries (\n"
      "  entity_id TEXT NOT NULL,\n"
      "  profile_id TEXT NOT NULL,\n"
      "  event_id TEXT NOT NULL,\n"
      "  event_type TEXT NOT NULL,\n"
      "  position_sec REAL NOT NULL,\n"
      "  duration_sec REAL NOT NULL,\n"
      "  created_at TEXT NOT NULL,\n"
      "  under_way INTEGER NOT NULL,\n"
      "  PRIMARY KEY(entity_id, profile_id)\n"
      ") WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS idx_continue_entries_under_way\n"
      "  ON continue_entries(profile_id, created_at DESC, entity_id DESC) WHERE under_way=1;\n";
  // A new event replaces the kept one when it is newer (ties by the
  // greater event id).
  s += "CREATE TRIGGER IF NOT EXISTS continue_entries_event_insert\n"
       "AFTER INSERT ON play_events FOR EACH ROW WHEN NEW.event_type IN " +
       kinds +
       "\nBEGIN\n"
       "  INSERT INTO " +
       std::string(kColumns) +
       " SELECT NEW.entity_id, NEW.profile_id, NEW.id, NEW.event_type,"
       " COALESCE(NEW.position_sec,0), COALESCE(NEW.duration_sec,0), NEW.created_at, " +
       underWay("NEW.event_type", "e.type", "COALESCE(NEW.position_sec,0)",
                "COALESCE(NEW.duration_sec,0)") +
       " FROM entities e WHERE e.id=NEW.entity_id AND e.type IN " + types +
       "\n  ON CONFLICT(entity_id, profile_id) DO UPDATE SET event_id=excluded.event_id,"
       " event_type=excluded.event_type, position_sec=excluded.position_sec,"
       " duration_sec=excluded.duration_sec, created_at=excluded.created_at,"
       " under_way=excluded.under_way"
       " WHERE (excluded.created_at, excluded.event_id) >"
       " (continue_entries.created_at, continue_entries.event_id);\n"
       "END;\n";
  // Deleting the kept event brings back the next newest.
  s += "CREATE TRIGGER IF NOT EXISTS continue_entries_event_delete\n"
       "AFTER DELETE ON play_events FOR EACH ROW WHEN OLD.event_type IN " +
       kinds +
       " AND EXISTS (SELECT 1 FROM continue_entries c WHERE c.entity_id=OLD.entity_id"
       " AND c.profile_id=OLD.profile_id AND c.event_id=OLD.id)\n"
       "BEGIN\n" +
       recompute("OLD") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS continue_entries_event_update\n"
       "AFTER UPDATE OF id, entity_id, profile_id, event_type, position_sec, duration_sec,"
       " created_at ON play_events FOR EACH ROW\n"
       "BEGIN\n" +
       recompute("OLD") + recompute("NEW") + "END;\n";
  // An entity that changes its type (or id) enters or leaves the list with
  // its history; a deleted one leaves it.
  s += "CREATE TRIGGER IF NOT EXISTS continue_entries_entity_update\n"
       "AFTER UPDATE OF id, type ON entities FOR EACH ROW\n"
       "WHEN (OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type) AND (OLD.type IN " +
       types + " OR NEW.type IN " + types +
       ")\n"
       "BEGIN\n"
       "  DELETE FROM continue_entries WHERE entity_id=OLD.id;\n"
       "  INSERT INTO " +
       std::string(kColumns) + " " + latestRows("pe.entity_id=NEW.id") +
       ";\n"
       "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS continue_entries_entity_delete\n"
       "AFTER DELETE ON entities FOR EACH ROW WHEN OLD.type IN " +
       types +
       "\n"
       "BEGIN\n"
       "  DELETE FROM continue_entries WHERE entity_id=OLD.id;\n"
       "END;\n";
  return s;
}

}  // namespace

Error migrateContinueEntries(sql::Pool& db) {
  static const std::string kScript = script();
  const base::Context ctx = base::Context::Background();
  {
    auto conn = db.Acquire(ctx);
    if (!conn) return conn.error();
    if (Error err = conn->conn().ExecScript(ctx, kScript)) return err;
  }
  static const std::string kFill = "INSERT INTO " + std::string(kColumns) + " " + latestRows("1");
  return fillOnce(db, "continue_entries_filled", {"DELETE FROM continue_entries", kFill});
}

}  // namespace orvane::graph

// The play-history chart's kept totals and the triggers that keep them.
#include "graph/playstate/play_chart_totals.h"

#include <string>
#include <string_view>

#include "graph/schema.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The event kinds the chart counts.
constexpr std::string_view kTotalsKinds = "('start','play','progress','complete','skip','repeat')";

constexpr std::string_view kTotalsColumns =
    "play_chart_totals(profile_id,entity_id,plays,starts,completes,repeats,skips,progress,"
    "seconds,last_played)";

// The listened seconds of the event r (an alias, OLD or NEW): the duration
// of a "complete", the position of a "play" or "progress", when positive.
std::string listenedSeconds(std::string_view r) {
  const std::string e(r);
  return "CASE WHEN " + e + ".event_type='complete' AND " + e + ".duration_sec>0 THEN " + e +
         ".duration_sec WHEN " + e + ".event_type IN ('play','progress') AND " + e +
         ".position_sec>0 THEN " + e + ".position_sec ELSE 0 END";
}

// The totals of each profile and entity among the counted events that
// match where (over pe, read through index when one is named), as rows of
// the table.
std::string totalsRows(std::string_view where, std::string_view index = "") {
  return "SELECT pe.profile_id, pe.entity_id,"
         " SUM(pe.event_type IN ('start','play','complete','repeat')),"
         " SUM(pe.event_type='start'), SUM(pe.event_type='complete'),"
         " SUM(pe.event_type='repeat'), SUM(pe.event_type='skip'),"
         " SUM(pe.event_type='progress'), COALESCE(SUM(" +
         listenedSeconds("pe") +
         "),0), MAX(pe.created_at)"
         " FROM play_events pe" +
         (index.empty() ? std::string() : " INDEXED BY " + std::string(index)) + " WHERE " +
         std::string(where) + " AND pe.event_type IN " + std::string(kTotalsKinds) +
         " GROUP BY pe.profile_id, pe.entity_id";
}

// The statements that make the row of the profile and entity of row (OLD
// or NEW) again from the history, from the pair's own events (without
// the index named, a planner without statistics reads the profile's whole
// history through the windowed chart's covering index); none while the
// entity or the profile is being deleted (their own deletion takes the
// row).
std::string recomputeTotals(std::string_view row) {
  const std::string r(row);
  return "DELETE FROM play_chart_totals WHERE profile_id=" + r + ".profile_id AND entity_id=" +
         r + ".entity_id;\n"
         "INSERT INTO " +
         std::string(kTotalsColumns) + " " +
         totalsRows("pe.profile_id=" + r + ".profile_id AND pe.entity_id=" + r +
                    ".entity_id AND EXISTS (SELECT 1 FROM entities WHERE id=" + r +
                    ".entity_id) AND EXISTS (SELECT 1 FROM profiles WHERE id=" + r +
                    ".profile_id)",
                    "idx_play_events_profile_entity_type_created") +
         ";\n";
}

std::string totalsScript() {
  const std::string kinds(kTotalsKinds);
  std::string s =
      "CREATE TABLE IF NOT EXISTS play_chart_totals (\n"
      "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
      "  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,\n"
      "  plays INTEGER NOT NULL,\n"
      "  starts INTEGER NOT NULL,\n"
      "  completes INTEGER NOT NULL,\n"
      "  repeats INTEGER NOT NULL,\n"
      "  skips INTEGER NOT NULL,\n"
      "  progress INTEGER NOT NULL,\n"
      "  seconds REAL NOT NULL,\n"
      "  last_played TEXT NOT NULL,\n"
      "  score REAL GENERATED ALWAYS AS (plays+0.5*completes+0.5*repeats-0.25*skips) VIRTUAL,\n"
      "  PRIMARY KEY(profile_id, entity_id)\n"
      ") WITHOUT ROWID;\n"
      "CREATE INDEX IF NOT EXISTS idx_play_chart_totals_rank\n"
      "  ON play_chart_totals(profile_id, score DESC, last_played DESC)\n"
      "  WHERE plays>0 OR progress>0;\n"
      // The entity's deletion finds its rows by this one.
      "CREATE INDEX IF NOT EXISTS idx_play_chart_totals_entity ON play_chart_totals(entity_id);\n"
      // The windowed chart's stream: covering, so no event row is read.
      "CREATE INDEX IF NOT EXISTS idx_play_events_profile_type_created_listened\n"
      "  ON play_events(profile_id, event_type, created_at, entity_id, position_sec,"
      " duration_sec);\n";
  // A new counted event adds to its row.
  s += "CREATE TRIGGER IF NOT EXISTS play_chart_totals_event_insert\n"
       "AFTER INSERT ON play_events FOR EACH ROW WHEN NEW.event_type IN " +
       kinds +
       "\nBEGIN\n"
       "  INSERT INTO " +
       std::string(kTotalsColumns) +
       " VALUES(NEW.profile_id, NEW.entity_id,"
       " NEW.event_type IN ('start','play','complete','repeat'), NEW.event_type='start',"
       " NEW.event_type='complete', NEW.event_type='repeat', NEW.event_type='skip',"
       " NEW.event_type='progress', " +
       listenedSeconds("NEW") +
       ", NEW.created_at)\n"
       "  ON CONFLICT(profile_id, entity_id) DO UPDATE SET plays=plays+excluded.plays,"
       " starts=starts+excluded.starts, completes=completes+excluded.completes,"
       " repeats=repeats+excluded.repeats, skips=skips+excluded.skips,"
       " progress=progress+excluded.progress, seconds=seconds+excluded.seconds,"
       " last_played=MAX(last_played, excluded.last_played);\n"
       "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS play_chart_totals_event_delete\n"
       "AFTER DELETE ON play_events FOR EACH ROW WHEN OLD.event_type IN " +
       kinds +
       "\nBEGIN\n" + recomputeTotals("OLD") + "END;\n";
  s += "CREATE TRIGGER IF NOT EXISTS play_chart_totals_event_update\n"
       "AFTER UPDATE OF entity_id, event_type, created_at, position_sec, duration_sec,"
       " profile_id ON play_events FOR EACH ROW\n"
       "WHEN OLD.event_type IN " +
       kinds + " OR NEW.event_type IN " + kinds +
       "\nBEGIN\n" + recomputeTotals("OLD") + recomputeTotals("NEW") + "END;\n";
  return s;
}

}  // namespace

Error migratePlayChartTotals(sql::Pool& db) {
  static const std::string kScript = totalsScript();
  const base::Context ctx = base::Context::Background();
  {
    auto conn = db.Acquire(ctx);
    if (!conn) return conn.error();
    if (Error err = conn->conn().ExecScript(ctx, kScript)) return err;
  }
  // Only the events whose entity and profile exist: a catalogue once
  // written without foreign keys may hold others, which the chart never
  // lists.
  static const std::string kFill =
      "INSERT INTO " + std::string(kTotalsColumns) + " " +
      totalsRows("EXISTS (SELECT 1 FROM entities e WHERE e.id=pe.entity_id) AND EXISTS"
                 " (SELECT 1 FROM profiles p WHERE p.id=pe.profile_id)");
  return fillOnce(db, "play_chart_totals_filled", {"DELETE FROM play_chart_totals", kFill});
}

}  // namespace orvane::graph

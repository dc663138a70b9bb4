// The play-history chart: the window texts and the one grouped read.
#include "graph/playstate/play_chart.h"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "graph/entity_rows.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

const Error kErrUnsupportedHistoryWindow = Error::Sentinel("unsupported history window");

namespace {

constexpr int64_t kWindowMaxDays = 3650;
constexpr int64_t kWindowMaxHours = 8760;
constexpr int64_t kChartDefaultLimit = 50;
constexpr int64_t kChartMaxLimit = 500;

Error unsupportedWindow(std::string_view lowered) {
  return Error::Wrapped(kErrUnsupportedHistoryWindow,
                        "unsupported history window " + base::Quote(lowered));
}

// A number of days ("30d", 1 to 3650) or hours ("48h", 1 to 8760) as a
// span: the text without its last letter read as a decimal integer, with
// an optional sign and any leading zeros.
base::Result<base::Duration> parseWindowDuration(std::string_view lowered) {
  if (lowered.size() < 2) return unsupportedWindow(lowered);
  const char unit = lowered.back();
  if (unit != 'd' && unit != 'h') return unsupportedWindow(lowered);
  std::string_view digits = lowered.substr(0, lowered.size() - 1);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return unsupportedWindow(lowered);
  }
  if (negative) n = -n;
  const int64_t max = unit == 'd' ? kWindowMaxDays : kWindowMaxHours;
  if (n < 1 || n > max) return unsupportedWindow(lowered);
  return unit == 'd' ? base::Duration(std::chrono::hours(24 * n))
                     : base::Duration(std::chrono::hours(n));
}

// The kinds of event the chart reads.
constexpr std::string_view kChartKinds = "('start','play','progress','complete','skip','repeat')";

}  // namespace

// The ranked page: the profile's events of the chart's kinds in the
// window grouped per entity (bound: profile[, start]), the groups of
// existing entities ranked and cut to the page (bound: limit), then per row
// of the page the entity and the newest event of any kind of the profile
// for it in the window (bound: profile[, start]); the outer order repeats
// the page's. With a window the grouping term is written +pe.entity_id so
// that the planner seeks the window of each kind in
// idx_play_events_profile_type_created rather than read the profile's
// whole history in entity order through
// idx_play_events_profile_entity_type_created to spare the grouping sort;
// without one that order is the way (the whole history is read anyway).
std::string playHistoryChartSQL(bool windowed) {
  const std::string since = windowed ? " AND pe.created_at >= ?" : "";
  const std::string lastSince = windowed ? " AND l.created_at >= ?" : "";
  const std::string groupBy = windowed ? " GROUP BY +pe.entity_id" : " GROUP BY pe.entity_id";
  return "WITH a AS ("
         " SELECT pe.entity_id AS entity_id,"
         "  SUM(pe.event_type IN ('start','play','complete','repeat')) AS plays,"
         "  SUM(pe.event_type='start') AS starts,"
         "  SUM(pe.event_type='complete') AS completes,"
         "  SUM(pe.event_type='repeat') AS repeats,"
         "  SUM(pe.event_type='skip') AS skips,"
         "  SUM(pe.event_type='progress') AS progress,"
         "  COALESCE(SUM(CASE"
         "   WHEN pe.event_type='complete' AND pe.duration_sec>0 THEN pe.duration_sec"
         "   WHEN pe.event_type IN ('play','progress') AND pe.position_sec>0 THEN pe.position_sec"
         "   ELSE 0 END),0) AS seconds,"
         "  MAX(pe.created_at) AS last_played"
         " FROM play_events pe WHERE pe.profile_id=? AND pe.event_type IN " +
         std::string(kChartKinds) + since + groupBy +
         " HAVING plays>0 OR progress>0),"
         " g AS ("
         " SELECT a.*, a.plays+0.5*a.completes+0.5*a.repeats-0.25*a.skips AS score,"
         "  COALESCE(e.sort_name, e.canonical_name) AS sort_key"
         " FROM a JOIN entities e ON e.id=a.entity_id"
         " ORDER BY score DESC, a.last_played DESC, sort_key ASC, a.entity_id ASC LIMIT ?)"
         " SELECT g.plays, g.starts, g.completes, g.repeats, g.skips, g.progress, g.seconds,"
         "  g.score, g.last_played,"
         "  (SELECT l.event_type FROM play_events l WHERE l.profile_id=? AND"
         "   l.entity_id=g.entity_id" +
         lastSince +
         "   ORDER BY l.created_at DESC, l.id DESC LIMIT 1), " +
         entityRowColumns("e") +
         " FROM g JOIN entities e ON e.id=g.entity_id"
         " ORDER BY g.score DESC, g.last_played DESC, g.sort_key ASC, g.entity_id ASC";
}

base::Result<HistoryWindow> historyWindow(std::string_view text, base::Time now) {
  std::string lowered = base::ToLowerSimple(base::TrimSpace(text));
  if (lowered.empty()) lowered = "7d";
  HistoryWindow w;
  w.end = now.UTC();
  if (lowered == "all") {
    w.label = "all";
    return w;
  }
  struct Named {
    std::string_view text, label;
    int64_t days;
  };
  static constexpr Named kNamed[] = {
      {"1d", "1d", 1},     {"24h", "1d", 1},     {"day", "1d", 1},      {"7d", "7d", 7},
      {"week", "7d", 7},   {"30d", "30d", 30},   {"month", "30d", 30},  {"90d", "90d", 90},
      {"quarter", "90d", 90}, {"365d", "365d", 365}, {"year", "365d", 365},
  };
  for (const Named& n : kNamed) {
    if (lowered == n.text) {
      w.label = std::string(n.label);
      w.start = w.end.Add(-base::Duration(std::chrono::hours(24 * n.days)));
      return w;
    }
  }
  auto span = parseWindowDuration(lowered);
  if (!span) return span.error();
  w.label = lowered;
  w.start = w.end.Add(-*span);
  return w;
}

base::Result<PlayHistoryChart> PlayEvents::PlayHistoryChartForProfile(const base::Context& ctx,
                                                                      std::string_view profileId,
                                                                      base::Time at,
                                                                      std::string_view window,
                                                                      int64_t limit) {
  if (at.IsZero()) at = now();
  const std::string profile(playstate_internal::profileOrDefault(profileId));
  if (limit < 1 || limit > kChartMaxLimit) limit = kChartDefaultLimit;
  auto w = historyWindow(window, at);
  if (!w) return w.error();

  sql::Args args{profile};
  std::string since;
  if (w->start) {
    since = base::FormatNineTime(*w->start);
    args.emplace_back(since);
  }
  args.emplace_back(limit);
  args.emplace_back(profile);
  if (w->start) args.emplace_back(since);

  PlayHistoryChart chart;
  chart.profileId = profile;
  chart.window = w->label;
  chart.startAt = w->start;
  chart.endAt = w->end;
  Error err = store_.readDB().Query(
      ctx, playHistoryChartSQL(w->start.has_value()), args, [&](const sql::Row& row) {
        PlayChartItem item;
        item.plays = row.Int(0);
        item.starts = row.Int(1);
        item.completes = row.Int(2);
        item.repeats = row.Int(3);
        item.skips = row.Int(4);
        item.progress = row.Int(5);
        item.seconds = row.Double(6);
        item.score = row.Double(7);
        item.lastPlayedAt = parseGraphTime(row.TextView(8));
        item.lastEventType = row.Text(9);
        item.entity = scanEntityRow(row, 10);
        chart.items.push_back(std::move(item));
        return Error();
      });
  if (err) return err;
  return chart;
}

void WriteJSON(base::JsonWriter& w, const PlayChartItem& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.Member("plays", v.plays);
  w.MemberOmitEmpty("starts", v.starts);
  w.MemberOmitEmpty("completes", v.completes);
  w.MemberOmitEmpty("repeats", v.repeats);
  w.MemberOmitEmpty("skips", v.skips);
  w.MemberOmitEmpty("progress", v.progress);
  w.MemberOmitEmpty("seconds", v.seconds);
  w.Member("score", v.score);
  w.Member("lastPlayedAt", v.lastPlayedAt);
  w.MemberOmitEmpty("lastEventType", v.lastEventType);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const PlayHistoryChart& v) {
  w.BeginObject();
  w.Member("profileId", v.profileId);
  w.Member("window", v.window);
  w.MemberOmitEmpty("startAt", v.startAt);
  w.Member("endAt", v.endAt);
  w.MemberArray("items", v.items);
  w.EndObject();
}

}  // namespace orvane::graph

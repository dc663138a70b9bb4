// The play-history chart: the window texts and the reads. A window's
// counted events are streamed from their covering index and counted per
// entity in memory; all time (or a window that holds the profile's whole
// history) is read from the kept totals' rank index, which stops after the
// page. Either way only the groups that can reach the page (the best by
// score and newest play, and every group tied with the last of them) have
// their sort keys read, and only the page's entities are loaded.
#include "graph/playstate/play_chart.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The newest event of the profile (?1) for the entity of the row e, of any
// kind, from the start (?2) on when windowed: the entity's events newest
// first until the profile's, whose ties on time the id orders. (The
// planner without statistics would read the profile's events newest first
// until the entity's, a whole window's worth per row.)
std::string lastEventTerm(bool windowed) {
  return std::string("(SELECT l.event_type FROM play_events l INDEXED BY idx_play_events_entity"
                     " WHERE l.profile_id=?1 AND l.entity_id=e.id") +
         (windowed ? " AND l.created_at>=?2" : "") +
         " ORDER BY l.created_at DESC, l.id DESC LIMIT 1)";
}

// The totals or the list of ids drive their joins to entities (CROSS JOIN
// keeps them outer): a planner with statistics would otherwise read every
// entity against a list of a few.
PlayChartStatements buildStatements() {
  PlayChartStatements s;
  s.earliest = "SELECT MIN(created_at) FROM play_events WHERE profile_id=?";
  s.window =
      "SELECT entity_id, event_type, position_sec, duration_sec, created_at FROM play_events"
      " WHERE profile_id=? AND event_type IN " +
      std::string(kChartKinds) + " AND created_at>=?";
  s.totals =
      "SELECT t.entity_id, t.plays, t.starts, t.completes, t.repeats, t.skips, t.progress,"
      " t.seconds, t.score, t.last_played, COALESCE(e.sort_name, e.canonical_name)"
      " FROM play_chart_totals t CROSS JOIN entities e ON e.id=t.entity_id"
      " WHERE t.profile_id=? AND (t.plays>0 OR t.progress>0)"
      " ORDER BY t.score DESC, t.last_played DESC";
  s.sortKeys =
      "SELECT j.key, COALESCE(e.sort_name, e.canonical_name) FROM json_each(?) j"
      " CROSS JOIN entities e ON e.id=j.value";
  const auto page = [](bool windowed) {
    return "SELECT j.key, " + lastEventTerm(windowed) + ", " + entityRowColumns("e") +
           " FROM json_each(?" + (windowed ? "3" : "2") + ") j CROSS JOIN entities e ON e.id=j.value";
  };
  s.windowedPage = page(true);
  s.allTimePage = page(false);
  return s;
}

// One entity's counts in the window, as the chart ranks them.
struct ChartGroup {
  std::string entityId;
  int64_t plays = 0, starts = 0, completes = 0, repeats = 0, skips = 0, progress = 0;
  double seconds = 0;
  std::string lastPlayed;  // the newest counted event's stored time text
  std::optional<std::string> sortKey;  // read for the groups that may reach the page

  double score() const {
    return static_cast<double>(plays) + 0.5 * static_cast<double>(completes) +
           0.5 * static_cast<double>(repeats) - 0.25 * static_cast<double>(skips);
  }
  bool listed() const { return plays > 0 || progress > 0; }
};

// The chart's order up to the sort key: score, then newest play, both
// descending.
bool rankedBefore(const ChartGroup& a, const ChartGroup& b) {
  const double sa = a.score(), sb = b.score();
  if (sa != sb) return sa > sb;
  return a.lastPlayed > b.lastPlayed;
}
bool sameRank(const ChartGroup& a, const ChartGroup& b) {
  return a.score() == b.score() && a.lastPlayed == b.lastPlayed;
}
// The whole order: then the sort key ascending (SQL's NULL first), then
// the entity id ascending.
bool chartBefore(const ChartGroup& a, const ChartGroup& b) {
  if (!sameRank(a, b)) return rankedBefore(a, b);
  if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
  return a.entityId < b.entityId;
}

std::string idsJSON(const std::vector<ChartGroup>& groups, size_t n) {
  std::vector<std::string_view> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(groups[i].entityId);
  return base::ToJSON(ids);
}

// Reads the events of one window into its listed groups, in no order.
struct GroupMap {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ChartGroup, Hash, std::equal_to<>> byEntity;

  void add(const sql::Row& row) {
    const std::string_view entity = row.TextView(0);
    auto it = byEntity.find(entity);
    if (it == byEntity.end()) {
      it = byEntity.emplace(std::string(entity), ChartGroup{}).first;
      it->second.entityId = it->first;
    }
    ChartGroup& g = it->second;
    const std::string_view kind = row.TextView(1);
    if (kind == "start") {
      ++g.plays;
      ++g.starts;
    } else if (kind == "play") {
      ++g.plays;
      if (const double pos = row.Double(2); pos > 0) g.seconds += pos;
    } else if (kind == "complete") {
      ++g.plays;
      ++g.completes;
      if (const double dur = row.Double(3); dur > 0) g.seconds += dur;
    } else if (kind == "repeat") {
      ++g.plays;
      ++g.repeats;
    } else if (kind == "skip") {
      ++g.skips;
    } else if (kind == "progress") {
      ++g.progress;
      if (const double pos = row.Double(2); pos > 0) g.seconds += pos;
    }
    const std::string_view at = row.TextView(4);
    if (at > g.lastPlayed) g.lastPlayed = std::string(at);
  }
};

const Error kErrPageFull = Error::Sentinel("play chart page full");

}  // namespace

const PlayChartStatements& playChartStatements() {
  static const PlayChartStatements s = buildStatements();
  return s;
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
  const PlayChartStatements& q = playChartStatements();
  // One snapshot for the few statements, so that they count the same events.
  auto snapshot = store_.readDB().Begin(ctx);
  if (!snapshot) return snapshot.error();
  sql::Tx& db = *snapshot;

  // A window that starts at or before the profile's oldest event holds its
  // whole history: the kept totals answer it.
  std::string since;
  bool windowed = w->start.has_value();
  if (windowed) {
    since = base::FormatNineTime(*w->start);
    std::optional<std::string> earliest;
    if (Error err = db.QueryRow(ctx, q.earliest, {profile}, [&](const sql::Row& row) {
          earliest = row.OptText(0);
          return Error();
        })) {
      return err;
    }
    if (!earliest || since <= *earliest) windowed = false;
  }

  const auto page = static_cast<size_t>(limit);
  std::vector<ChartGroup> ranked;  // the groups that may reach the page, sort keys read
  if (!windowed) {
    // The kept totals best first; read on while the rows tie the page's
    // last one on score and newest play, whose sort key then decides.
    Error err = db.Query(ctx, q.totals, {profile}, [&](const sql::Row& row) {
      ChartGroup g;
      g.entityId = row.Text(0);
      g.plays = row.Int(1);
      g.starts = row.Int(2);
      g.completes = row.Int(3);
      g.repeats = row.Int(4);
      g.skips = row.Int(5);
      g.progress = row.Int(6);
      g.seconds = row.Double(7);
      g.lastPlayed = row.Text(9);
      g.sortKey = row.OptText(10);
      if (ranked.size() >= page && !sameRank(g, ranked[page - 1])) return kErrPageFull;
      ranked.push_back(std::move(g));
      return Error();
    });
    if (err && !err.Is(kErrPageFull)) return err;
  } else {
    GroupMap groups;
    if (Error err = db.Query(ctx, q.window, {profile, since},
                             [&](const sql::Row& row) {
                               groups.add(row);
                               return Error();
                             })) {
      return err;
    }
    std::vector<ChartGroup> all;
    all.reserve(groups.byEntity.size());
    for (auto& [id, g] : groups.byEntity) {
      if (g.listed()) all.push_back(std::move(g));
    }
    // The page's best groups by score and newest play and every group that
    // ties the last of them; their sort keys then order them. A group whose
    // entity is gone drops out and the next ones are taken.
    for (;;) {
      const size_t n = std::min(page, all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                        rankedBefore);
      auto end = all.begin() + static_cast<std::ptrdiff_t>(n);
      if (n > 0) {
        const ChartGroup& cut = all[n - 1];
        end = std::partition(end, all.end(), [&](const ChartGroup& g) { return sameRank(g, cut); });
      }
      const auto m = static_cast<size_t>(end - all.begin());
      std::vector<bool> found(m, false);
      if (Error err = db.Query(ctx, q.sortKeys, {idsJSON(all, m)}, [&](const sql::Row& row) {
            const auto i = static_cast<size_t>(row.Int(0));
            all[i].sortKey = row.OptText(1);
            found[i] = true;
            return Error();
          })) {
        return err;
      }
      size_t kept = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        if (i < m && !found[i]) continue;
        if (kept != i) all[kept] = std::move(all[i]);
        ++kept;
      }
      const bool gone = kept != all.size();
      all.resize(kept);
      if (!gone) {
        all.resize(m);
        break;
      }
    }
    ranked = std::move(all);
  }
  std::sort(ranked.begin(), ranked.end(), chartBefore);
  if (ranked.size() > page) ranked.resize(page);

  PlayHistoryChart chart;
  chart.profileId = profile;
  chart.window = w->label;
  chart.startAt = w->start;
  chart.endAt = w->end;
  if (ranked.empty()) return chart;

  // The page's entities and newest events; an entity gone since leaves
  // its row out.
  std::vector<std::optional<PlayChartItem>> items(ranked.size());
  sql::Args args{profile};
  if (windowed) args.emplace_back(since);
  args.emplace_back(idsJSON(ranked, ranked.size()));
  Error err = db.Query(ctx, windowed ? q.windowedPage : q.allTimePage, args,
                       [&](const sql::Row& row) {
                         const auto i = static_cast<size_t>(row.Int(0));
                         const ChartGroup& g = ranked[i];
                         PlayChartItem item;
                         item.plays = g.plays;
                         item.starts = g.starts;
                         item.completes = g.completes;
                         item.repeats = g.repeats;
                         item.skips = g.skips;
                         item.progress = g.progress;
                         item.seconds = g.seconds;
                         item.score = g.score();
                         item.lastPlayedAt = parseGraphTime(g.lastPlayed);
                         item.lastEventType = row.Text(1);
                         item.entity = scanEntityRow(row, 2);
                         items[i] = std::move(item);
                         return Error();
                       });
  if (err) return err;
  for (auto& item : items) {
    if (item) chart.items.push_back(std::move(*item));
  }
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

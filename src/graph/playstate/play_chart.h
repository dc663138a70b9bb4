// The play-history chart: what one listening profile played over a history
// window, of every kind of media, ranked by a score of its play events.
//
// The window is a short text: "all", a named period ("day", "week",
// "month", "quarter", "year"), a number of days ("30d", 1 to 3650) or of
// hours ("48h", 1 to 8760); blank means "7d". Anything else fails with
// kErrUnsupportedHistoryWindow before any query.
//
// A window's events are counted per request from a covering index; all
// time is read from the totals kept per profile and entity
// (play_chart_totals.h). The answer equals the one grouped read of the
// events, ranked by score, newest play, sort name and id.
//
// Thread safety: a read (PlayEvents::PlayHistoryChartForProfile) on the
// store's read pool, its few statements in one read transaction; it takes
// no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::graph {

// "unsupported history window": the identity of every window error, whose
// message is "unsupported history window " and the quoted, trimmed and
// lower-cased text (`"fortnight"`).
extern const base::Error kErrUnsupportedHistoryWindow;

// One ranked entity of the chart. JSON: entity, plays, starts, completes,
// repeats, skips, progress, seconds (each of these six left out when 0),
// score, lastPlayedAt, lastEventType (left out when empty).
struct PlayChartItem {
  core::Entity entity{};
  int64_t plays = 0;  // "start", "play", "complete" and "repeat" events
  int64_t starts = 0;
  int64_t completes = 0;
  int64_t repeats = 0;
  int64_t skips = 0;
  int64_t progress = 0;
  double seconds = 0;  // listened seconds
  double score = 0;    // plays + 0.5 completes + 0.5 repeats - 0.25 skips
  base::Time lastPlayedAt{};   // the newest counted event in the window
  std::string lastEventType{};  // the newest event of any type in the window

  friend bool operator==(const PlayChartItem&, const PlayChartItem&) = default;
};
void WriteJSON(base::JsonWriter& w, const PlayChartItem& v);

// JSON: profileId, window, startAt (left out for "all"), endAt, items
// ([] when nothing was played).
struct PlayHistoryChart {
  std::string profileId{};
  std::string window{};  // the window's label: "7d", "48h", "all"...
  std::optional<base::Time> startAt{};
  base::Time endAt{};  // the time of the request, in UTC
  std::vector<PlayChartItem> items{};

  friend bool operator==(const PlayHistoryChart&, const PlayHistoryChart&) = default;
};
void WriteJSON(base::JsonWriter& w, const PlayHistoryChart& v);

// A resolved history window.
struct HistoryWindow {
  std::string label{};
  std::optional<base::Time> start{};  // none for "all"
  base::Time end{};                   // the given time in UTC
};

// The window of text at now (see the file comment for the texts).
base::Result<HistoryWindow> historyWindow(std::string_view text, base::Time now);

// The chart's statements, for the test of their plans. Every list of ids
// is bound as one JSON array text.
struct PlayChartStatements {
  // The oldest event of the profile of any kind (bound: profile): a window
  // that starts at or before it holds the whole history.
  std::string earliest;
  // The profile's counted events from the window's start on, with entity,
  // kind, position, duration and time (bound: profile, start).
  std::string window;
  // The profile's kept all-time totals of existing entities that are
  // listed, best first by score and newest play, with each one's sort key
  // (bound: profile).
  std::string totals;
  // The sort keys of the entities of a list (bound: ids); a missing entity
  // has no row. Each row is the id's place in the list and its key.
  std::string sortKeys;
  // The entities of the page with the type of each one's newest event of
  // the profile in the window (bound: profile[, start], ids). Each row is
  // the id's place in the list, the type and the entity's columns.
  std::string windowedPage;
  std::string allTimePage;
};
const PlayChartStatements& playChartStatements();

}  // namespace orvane::graph

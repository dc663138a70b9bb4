// What the home benchmarks over a catalogue copy share (home_rails_bench
// and living_home_bench): the figures kept by label across rounds, the
// move of the play events so that the newest is now, many client threads
// asking at once, and a player's paced progress reports beside other work.
//
// Thread safety: RoundFigures is used from one thread; ConcurrentTimes and
// PacedReportP99 start and join their own threads before they return.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue_copy_store.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "progress_report.h"
#include "scan_load.h"

namespace orvane::bench {

// Figures by label across the rounds, printed in the order first seen.
class RoundFigures {
 public:
  void add(const std::string& label, double v) {
    if (!values_.contains(label)) order_.push_back(label);
    values_[label].push_back(v);
  }
  const std::vector<std::string>& labels() const { return order_; }
  const std::vector<double>& of(const std::string& label) const { return values_.at(label); }
  // "<median> ms  [<each round>]".
  std::string medianOf(const std::string& label, int digits = 0) const {
    std::string each;
    for (double v : of(label))
      each += fmt::format("{}{:.{}f}", each.empty() ? "" : ", ", v, digits);
    return fmt::format("{:.{}f} ms  [{}]", median(of(label)), digits, each);
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> values_;
};

// Moves every play event by one number of seconds so that the newest is
// now, when the newest is a day old or more (as after an earlier run it is
// not: the move rewrites every event and its indexes, minutes at the bench
// size); then prints the events of the last 7 and 30 days.
inline base::Error ShiftEventsToNow(graph::Store& store) {
  namespace sql = base::sqlite;
  using Clock = std::chrono::steady_clock;
  const base::Context bg = base::Context::Background();
  const int64_t shift =
      CountOf(store, bg,
              "SELECT CAST(strftime('%s','now') AS INTEGER) - "
              "CAST(strftime('%s', MAX(created_at)) AS INTEGER) FROM play_events");
  if (shift >= 86400) {
    const auto start = Clock::now();
    int64_t moved = 0;
    base::Error err = store.RunExclusiveWriteTx(bg, [&](sql::Tx& tx) -> base::Error {
      // Every page of the events and their indexes changes: with the
      // store's small cache the update spills and rereads them (still
      // running after 12 minutes); with room for them all (2.3 GB at the
      // bench size) it writes each once.
      if (auto grown = tx.Exec(bg, "PRAGMA cache_size=-3000000"); !grown) return grown.error();
      // created_at is "YYYY-MM-DDTHH:MM:SS.<nanoseconds>Z": the seconds
      // move, the fraction stays.
      auto res = tx.Exec(bg,
                         "UPDATE play_events SET created_at = strftime('%Y-%m-%dT%H:%M:%S', "
                         "created_at, ?1) || substr(created_at, 20)",
                         {fmt::format("+{} seconds", shift)});
      if (!res) return res.error();
      moved = res->rowsAffected;
      if (auto shrunk = tx.Exec(bg, "PRAGMA cache_size=-16384"); !shrunk) return shrunk.error();
      return base::Error();
    });
    if (err) return err;
    noted("play events moved forward",
          fmt::format("{} by {:.1f} days in {:.1f} s", moved, static_cast<double>(shift) / 86400,
                      millis(Clock::now() - start) / 1000));
  } else {
    noted("play events left in place", fmt::format("the newest is {} s old", shift));
  }
  for (int days : {7, 30}) {
    noted(fmt::format("play events of the last {} days", days),
          fmt::format("{}", CountOf(store, bg,
                                    fmt::format("SELECT COUNT(*) FROM play_events WHERE "
                                                "created_at >= strftime('%Y-%m-%dT%H:%M:%SZ',"
                                                "'now','-{} days')",
                                                days))));
  }
  return base::Error();
}

// clients threads started at once, each calling call(client, i) for i in
// 0..requests-1: every call's time in ms, or empty once a call answered a
// negative time (a failure it printed).
inline std::vector<double> ConcurrentTimes(int clients, int requests,
                                           const std::function<double(int client, int i)>& call) {
  std::vector<std::vector<double>> each(static_cast<std::size_t>(clients));
  std::atomic<bool> failed{false};
  std::latch start(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double>& mine = each[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(requests));
      start.arrive_and_wait();
      for (int i = 0; i < requests && !failed.load(); ++i) {
        const double ms = call(c, i);
        if (ms < 0) failed.store(true);
        mine.push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed.load()) return {};
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// A player's reports, paced as a household's.
inline constexpr int kPacedReports = 200;
inline constexpr auto kReportPace = std::chrono::milliseconds(20);

// The p99 of kPacedReports PUT /api/progress reports on entityId at
// kReportPace, while another thread calls cycle() back to back (none when
// cycle is empty); cycles, when given, gets how many cycles ended. -1
// after a failed report or cycle (printed by them).
inline double PacedReportP99(ProgressService& progress, const std::string& entityId,
                             const std::function<bool()>& cycle, int* cycles = nullptr) {
  std::vector<double> puts;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> ended{0};
  std::thread busy;
  if (cycle) {
    busy = std::thread([&] {
      while (!stop.load()) {
        if (!cycle()) failed.store(true);
        ended.fetch_add(1);
      }
    });
  }
  base::Error err = RunPaced(kPacedReports, kReportPace, [&](int k) {
    const double ms = PutProgressReport(progress, entityId, k);
    if (ms < 0) return false;
    puts.push_back(ms);
    return true;
  });
  stop.store(true);
  if (busy.joinable()) busy.join();
  if (cycles != nullptr) *cycles = ended.load();
  if (err) {
    std::fprintf(stderr, "reports: %s\n", err.message().c_str());
    return -1;
  }
  if (failed.load()) return -1;
  return Percentile(puts, 0.99);
}

}  // namespace orvane::bench

/*
 * Drives the tracker through heartbeats and detail updates on a hand-moved clock, then checks
 * verdicts, latency figures, roster and JSON text. Time passes only through advance, so the age
 * limits are tested at exact seconds without sleeping. Tests that need small limits or a fresh
 * state per case build their own tracker on the same clock.
 */
#include "server/http/stats.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::server::stats {
namespace {

using std::chrono::seconds;

// A tracker on a clock the test moves by hand.
class TrackerTest : public ::testing::Test {
 protected:
  // The lambda reads now_ through this at each call, so advance takes effect at once. Declaring
  // now_ after tracker_ works because the constructor only stores the clock function and does not
  // call it.
  Tracker tracker_{seconds(30), 4096, 65536, [this] { return now_; }};
  Clock::time_point now_{seconds(1000)};

  void advance(Clock::duration d) { now_ += d; }
};

TEST_F(TrackerTest, HealthVerdicts) {
  struct Case {
    const char* name;
    int clients;
    int stalled;
    bool live;
    const char* want;
  };
  // The "not live" row expects idle although all three clients stall: live is judged first, yet
  // the counts are still reported.
  const Case cases[] = {
      {"no clients", 0, 0, true, "idle"},       {"not live", 3, 3, false, "idle"},
      {"nobody stalls", 3, 0, true, "good"},    {"one of three", 3, 1, true, "strain"},
      {"two of four", 4, 2, true, "congested"}, {"all", 2, 2, true, "congested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each row, because the clock stands still here and the clients of earlier
    // rows would remain active.
    Tracker t(seconds(30), 4096, 65536, [this] { return now_; });
    for (int i = 0; i < c.clients; ++i) {
      t.Heartbeat("k" + std::to_string(i), i < c.stalled, false, false, "web", 0);
    }
    auto h = t.Health(c.live, 320);
    EXPECT_EQ(h.status, c.want);
    EXPECT_EQ(h.clients, c.clients);
    EXPECT_EQ(h.struggling, c.stalled);
  }
}

TEST_F(TrackerTest, BandwidthEstimate) {
  for (const char* k : {"a", "b", "c"}) tracker_.Heartbeat(k, false, false, false, "", 0);
  // 320 kbps times 3 clients is 960 kbps, or 0.96 Mbps.
  EXPECT_DOUBLE_EQ(tracker_.Health(true, 320).mbps, 0.96);
}

TEST_F(TrackerTest, StallCountsForLessThanTwelveSeconds) {
  tracker_.Heartbeat("a", true, false, false, "", 0);
  advance(seconds(11));
  tracker_.Heartbeat("a", false, false, false, "", 0);  // a report without a stall keeps it
  EXPECT_TRUE(tracker_.Roster().at(0).stalled);
  EXPECT_EQ(tracker_.Health(true, 320).struggling, 1);
  // The stall is now exactly 12 s old and the limit is strict, so it no longer counts. The client
  // itself reported 1 s ago and stays active, hence "good" rather than "idle".
  advance(seconds(1));
  EXPECT_FALSE(tracker_.Roster().at(0).stalled);
  EXPECT_EQ(tracker_.Health(true, 320).status, "good");
}

TEST_F(TrackerTest, LatencySpread) {
  // Out of order on purpose: the median 25 is the mean of 20 and 30, the middle pair only after
  // sorting.
  const double lats[] = {10, 30, 20, 50};
  for (int i = 0; i < 4; ++i)
    tracker_.Heartbeat("k" + std::to_string(i), false, false, true, "", lats[i]);
  auto s = tracker_.LatencySpread();
  EXPECT_EQ(s.count, 4);
  EXPECT_DOUBLE_EQ(s.minMs, 10);
  EXPECT_DOUBLE_EQ(s.medMs, 25);
  EXPECT_DOUBLE_EQ(s.maxMs, 50);
  EXPECT_DOUBLE_EQ(s.spreadMs, 40);

  tracker_.Heartbeat("k4", false, false, true, "", 5);
  EXPECT_DOUBLE_EQ(tracker_.LatencySpread().medMs, 20);  // odd count: the middle value
}

TEST_F(TrackerTest, EmptyLatencySpreadIsAllZero) {
  // The client is active but has no latency, so this covers the empty list with a client present.
  tracker_.Heartbeat("a", false, false, false, "", 0);
  auto s = tracker_.LatencySpread();
  EXPECT_EQ(base::ToJSON(s), R"({"count":0,"minMs":0,"medMs":0,"maxMs":0,"spreadMs":0})");
}

TEST_F(TrackerTest, HeartbeatWithoutLatencyKeepsTheLastValue) {
  tracker_.Heartbeat("a", false, false, true, "", 80);
  tracker_.Heartbeat("a", false, false, false, "", 0);
  auto roster = tracker_.Roster();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_DOUBLE_EQ(roster[0].latencyMs, 80);
  EXPECT_FALSE(roster[0].hasLatency);
  EXPECT_EQ(tracker_.LatencySpread().count, 0);
}

TEST_F(TrackerTest, InactiveClientsLeaveTheRosterAtOnceButAreRemovedByHealth) {
  // Room for two records only, so a third key shows whether inactive ones still take up space.
  Tracker small(seconds(30), 2, 65536, [this] { return now_; });
  small.Heartbeat("a", false, false, false, "", 0);
  small.Heartbeat("b", false, false, false, "", 0);
  advance(seconds(30));
  EXPECT_EQ(small.Roster().size(), 2u);  // exactly the window old: still active
  advance(seconds(1));
  EXPECT_TRUE(small.Roster().empty());
  // a and b are 31 s old and hidden from the roster, but Roster erased nothing, so both places are
  // taken. The dropped key is not added to the distinct keys either.
  small.Heartbeat("c", false, false, false, "", 0);  // records full: dropped
  EXPECT_EQ(small.TotalUnique(), 2);
  // This call is also the step that frees the places; without it the next heartbeat of c would be
  // dropped again.
  EXPECT_EQ(small.Health(true, 320).clients, 0);
  small.Heartbeat("c", false, false, false, "", 0);  // room again after the removal
  EXPECT_EQ(small.TotalUnique(), 3);
  EXPECT_EQ(small.Roster().size(), 1u);
}

TEST_F(TrackerTest, DistinctKeysAreCappedButClientsStillTracked) {
  // The limits differ, 10 records against 2 distinct keys, to show that a full key set does not
  // turn clients away.
  Tracker t(seconds(30), 10, 2, [this] { return now_; });
  for (const char* k : {"a", "b", "c"}) t.Heartbeat(k, false, false, false, "", 0);
  EXPECT_EQ(t.TotalUnique(), 2);
  EXPECT_EQ(t.Roster().size(), 3u);
}

TEST_F(TrackerTest, RosterOrderAndDetails) {
  tracker_.Heartbeat("second", false, true, false, "ios", 0);
  advance(seconds(1));
  tracker_.Heartbeat("third", false, false, false, "web", 0);
  // Refreshing a client does not move it.
  tracker_.Heartbeat("second", false, false, true, "", 12.5);
  tracker_.Debug("second", "hls", 1.5, 8);
  // The zeros do replace 1.5 and 8, which is why rate and bufS are missing from the expected JSON.
  tracker_.Debug("second", "", 0, 0);  // empty delivery keeps the old one
  tracker_.Meta("second", "[::1]", "Den");
  tracker_.Meta("second", "", "");
  tracker_.Debug("unknown", "hls", 1, 1);
  tracker_.Meta("unknown", "1.2.3.4", "x");
  tracker_.Heartbeat("", true, true, true, "x", 1);

  auto roster = tracker_.Roster();
  ASSERT_EQ(roster.size(), 2u);
  // Compares whole text, so member order and omitted members are checked as well as values.
  EXPECT_EQ(base::ToJSON(roster[0]),
            R"({"platform":"ios","delivery":"hls","name":"Den","ip":"[::1]","latencyMs":12.5,)"
            R"("hasLatency":true,"stalled":false,"paused":false})");
  EXPECT_EQ(
      base::ToJSON(roster[1]),
      R"({"platform":"web","latencyMs":0,"hasLatency":false,"stalled":false,"paused":false})");
  EXPECT_EQ(tracker_.TotalUnique(), 2);
}

TEST_F(TrackerTest, ReturningKeyGetsANewRecord) {
  tracker_.Heartbeat("a", false, false, false, "web", 0);
  tracker_.Heartbeat("b", false, false, false, "web", 0);
  advance(seconds(31));
  // b is past the window too, but its record has not been erased, so this report revives it with
  // its old firstSeen and platform.
  tracker_.Heartbeat("b", false, false, false, "", 0);
  EXPECT_EQ(tracker_.Health(true, 320).clients, 1);  // removes a
  tracker_.Heartbeat("a", false, false, false, "", 0);
  auto roster = tracker_.Roster();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_EQ(roster[0].platform, "web");  // b, the older record
  EXPECT_EQ(roster[1].platform, "");     // a starts afresh
  // Erasing a's record left its key among the distinct ones, so its return is not counted twice.
  EXPECT_EQ(tracker_.TotalUnique(), 2);
}

}  // namespace
}  // namespace orvane::server::stats

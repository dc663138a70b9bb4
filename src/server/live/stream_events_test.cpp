/*
 * Exercises two bounded event rings, one for diagnostic and one for stream events, that number
 * their entries separately and write a log line for each event. The fixture feeds them a fixed
 * clock, a hub that records frames and a session log pointer that starts out null. Stream events
 * also reach the hub, and urgent events of both kinds raise the session log when there is one.
 */
#include "server/live/stream_events.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"

namespace orvane::server {

using live::StreamEvents;

namespace {

using testing::LogCapture;

// Keeps each frame as topic and JSON text, so that tests can compare the exact wire form, member
// order included.
class RecordingHub final : public LiveHub {
 public:
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    // The topic arrives as a view, so it is copied into a string that outlives the call.
    frames.emplace_back(std::string(topic), base::ToJSON(data));
  }
  void CloseAll() override {}
  std::vector<std::pair<std::string, std::string>> frames;
};

class CountingSessionLog final : public SessionLog {
 public:
  std::string Session() const override { return "session-20260101-120000"; }
  void RaiseUrgent() override { ++raised; }
  int raised = 0;
};

class StreamEventsTest : public ::testing::Test {
 protected:
  // A constant time lets the tests spell out whole JSON texts, "time" member included.
  static base::Time now() {
    return base::Time::FromUnix(1767225601, 500000000);  // 2026-01-01T00:00:01.5Z
  }
  RecordingHub hub_;
  LiveHub* live_ = &hub_;
  // Declared before events_, which is built from it. A test may set it later and expects events_
  // to notice, so the variable itself matters, not its value at construction.
  SessionLog* diag_ = nullptr;
  StreamEvents events_{live_, diag_, [this] { return now(); }};
};

TEST_F(StreamEventsTest, RingsKeepTheNewestAndCountOn) {
  // The ring holds 500, so event 501 pushes out seq 1 and leaves 2 to 501. n equals seq here,
  // which shows that the fields moved along with their numbers.
  for (int i = 1; i <= 501; ++i) {
    events_.recordDiagEvent("scan_done", false, base::JsonObject{{"n", i}});
  }
  for (int i = 1; i <= 251; ++i) events_.recordStreamEvent("range", false, {});

  const auto diag = events_.diagEvents();
  ASSERT_EQ(diag.size(), 500u);
  EXPECT_EQ(diag.front().seq, 2u);
  EXPECT_EQ(diag.back().seq, 501u);
  EXPECT_EQ(diag.front().fields.at("n").as_int64(), 2);
  const auto stream = events_.streamEvents();
  ASSERT_EQ(stream.size(), 250u);
  EXPECT_EQ(stream.front().seq, 2u);
  EXPECT_EQ(stream.back().seq, 251u);

  // Numbering goes on from the last seq, not from the ring's size: 502 comes in and 2 drops out.
  events_.recordDiagEvent("scan_done", false, {});
  EXPECT_EQ(events_.diagEvents().back().seq, 502u);
  EXPECT_EQ(events_.diagEvents().front().seq, 3u);
}

TEST_F(StreamEventsTest, RingsNumberIndependently) {
  events_.recordStreamEvent("decision", false, {});
  events_.recordStreamEvent("range", false, {});
  events_.recordDiagEvent("scan_start", false, {});
  // This was the third event recorded, yet the first in its own ring, hence seq 1.
  EXPECT_EQ(events_.diagEvents().at(0).seq, 1u);
  EXPECT_EQ(events_.streamEvents().at(1).seq, 2u);
  const auto snap = events_.snapshot();
  EXPECT_EQ(snap.diag.size(), 1u);
  EXPECT_EQ(snap.stream.size(), 2u);
}

TEST_F(StreamEventsTest, LogLinesAndCallerFields) {
  LogCapture log;
  events_.recordDiagEvent("scan_error", true,
                          base::JsonObject{{"library", "lib1"},
                                           {"mode", "music"},
                                           {"duration_ms", 12},
                                           {"error", "share <gone> & away"}});
  // A caller's kind and seq give way in the line but stay in the ring.
  events_.recordDiagEvent("plugin_toggle", false,
                          base::JsonObject{{"kind", "mine"}, {"seq", "x"}});
  events_.recordDiagEvent("empty", false, {});
  events_.recordStreamEvent("complete", false, base::JsonObject{{"event", "custom"}});

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"({"duration_ms":12,"error":"share \u003cgone\u003e \u0026 away",)"
                          R"("event":"diag","kind":"scan_error","library":"lib1","mode":"music",)"
                          R"("seq":1})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"({"event":"diag","kind":"plugin_toggle","seq":2})"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"({"event":"diag","kind":"empty","seq":3})"), std::string::npos)
      << lines[2];
  // A caller's event member does replace the default in the line, unlike kind and seq.
  EXPECT_NE(lines[3].find(R"({"event":"custom","kind":"complete","seq":1})"), std::string::npos)
      << lines[3];

  const auto diag = events_.diagEvents();
  EXPECT_EQ(diag[1].fields.at("kind").as_string(), "mine");
  EXPECT_EQ(diag[1].fields.at("seq").as_string(), "x");
  EXPECT_EQ(base::ToJSON(diag[2]), R"({"seq":3,"time":"2026-01-01T00:00:01.5Z","kind":"empty"})");
}

TEST_F(StreamEventsTest, StreamEventsReachTheHubDiagnosticOnesDoNot) {
  events_.recordDiagEvent("scan_start", false, base::JsonObject{{"library", "lib1"}});
  events_.recordStreamEvent("playback_plan", false, base::JsonObject{{"entity", "e1"}});
  events_.recordStreamEvent("range", false, {});
  // Three events were recorded but only the two stream events became frames.
  ASSERT_EQ(hub_.frames.size(), 2u);
  EXPECT_EQ(hub_.frames[0].first, "stream");
  EXPECT_EQ(hub_.frames[0].second,
            R"({"fields":{"entity":"e1"},"kind":"playback_plan","seq":1,)"
            R"("time":"2026-01-01T00:00:01.5Z"})");
  // An event without fields leaves the member out instead of sending an empty object.
  EXPECT_EQ(hub_.frames[1].second.find("fields"), std::string::npos);
}

TEST_F(StreamEventsTest, UrgentEventsRaiseTheSessionLogWhenOpen) {
  events_.recordDiagEvent("scan_error", true, {});  // no session log: nothing to raise
  CountingSessionLog log;
  diag_ = &log;
  events_.recordDiagEvent("scan_error", true, {});
  events_.recordStreamEvent("playback_session_end", true, {});
  events_.recordStreamEvent("range", false, {});
  // Of the four events, the first had no log to raise and the last was not urgent.
  EXPECT_EQ(log.raised, 2);
  // log is a local and dies before the fixture's events_, so the pointer must not outlast it.
  diag_ = nullptr;
}

}  // namespace
}  // namespace orvane::server

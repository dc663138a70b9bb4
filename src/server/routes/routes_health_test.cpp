/*
 * Checks the health and modes routes through a whole Server, and the status, heartbeat and
 * client-event routes on a bare Router. The first group sends its requests through the console
 * wrapper and compares exact JSON text around the changing time. The second shares one tracker,
 * one hand-moved clock and one list of recorded events per test, so that a posted heartbeat or
 * event can be followed into the next status answer. Nothing opens a socket or sleeps.
 */
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/routes/routes_health.h"
#include "server/server.h"
#include "server/http/stats.h"
#include "server/testing/fake_mode.h"
#include "server/testing/console.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using http::Router;
using routes::InfraDeps;
using routes::RegisterInfra;

namespace {

using testing::FakeMode;
using testing::MakeRequest;
using testing::ResponseRecorder;

// A body that does not parse is recorded as a failure and gives a null value. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
base::JsonValue parse(const ResponseRecorder& w) {
  auto v = base::ParseJson(w.body());
  EXPECT_TRUE(v) << w.body();
  return v ? *v : base::JsonValue();
}

// Each test builds its own server in a local variable and hands it the address of registry_; as a
// fixture member the registry outlives that server.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration order differs from the sorted order on purpose.
    for (const char* id : {"music", "movies", "games", "comics", "audiobooks"}) {
      registry_.Register(std::make_shared<FakeMode>(id, std::string("Mode ") + id));
    }
  }
  ResponseRecorder get(Server& s, const char* target) {
    auto handler = testing::AsConsole(s.Handler());
    ResponseRecorder w;
    auto r = MakeRequest("GET", target);
    handler(w, r);
    return w;
  }

  modes::Registry registry_;
};

// Modes come back sorted although SetUp registers "music" first. The comparison stops where the
// time value begins and resumes after it, because that value differs on each run; the time is then
// parsed separately and must have offset 0, that is UTC.
TEST_F(HealthTest, WithoutNonce) {
  auto s = New(nullptr, &registry_, nullptr, nullptr, "1.4.0");
  auto w = get(*s, "/api/health");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/json");
  const std::string prefix =
      R"({"modes":["audiobooks","comics","games","movies","music"],"ok":true,"services":["agent","import"],"time":")";
  ASSERT_EQ(w.body().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(w.body().ends_with("\",\"version\":\"1.4.0\"}\n")) << w.body();
  auto v = parse(w).as_object();
  EXPECT_FALSE(v.contains("nonce"));
  auto t = base::ParseRFC3339(std::string(v.at("time").as_string()));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 0);
}

// The spaces at both ends of the nonce are part of the test: trimming it anywhere on the way would
// fail the comparison. Changing opts after construction shows that the server does not look at the
// caller's options again.
TEST_F(HealthTest, NonceIsEchoedByteForByte) {
  ServerOptions opts;
  opts.HealthNonce = " 0123456789abcdef0123456789abcdef ";
  auto s = NewWithOptions(nullptr, &registry_, nullptr, nullptr, "1.4.0", opts);
  opts.HealthNonce = "changed-later";  // read once, at construction
  auto w = get(*s, "/api/health");
  EXPECT_NE(w.body().find(R"("nonce":" 0123456789abcdef0123456789abcdef ","ok":true)"),
            std::string::npos)
      << w.body();
}

// Without a registry both routes must still give an empty array, not null or an error.
TEST_F(HealthTest, WithoutRegistry) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "dev");
  auto v = parse(get(*s, "/api/health")).as_object();
  EXPECT_TRUE(v.at("modes").as_array().empty());
  EXPECT_EQ(get(*s, "/api/modes").body(), "[]\n");
}

// Unlike the health answer, this list keeps the order of registration: "music" stays first and
// "podcasts", added last, comes last.
TEST_F(HealthTest, ModesInRegistrationOrder) {
  registry_.Register(std::make_shared<FakeMode>(
      "podcasts", "Podcasts",
      std::vector<core::EntityTypeDef>{{"podcasts.show", "Show", "Shows", false, {}}},
      std::vector<core::NavSection>{{"shows", "Shows", "/podcasts", "mic"}}));
  auto s = New(nullptr, &registry_, nullptr, nullptr, "dev");
  auto w = get(*s, "/api/modes");
  auto modes = parse(w).as_array();
  std::vector<std::string> ids;
  for (const auto& m : modes) ids.emplace_back(m.as_object().at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"music", "movies", "games", "comics", "audiobooks",
                                           "podcasts"}));
  // The false and the empty list given to the entity type have no members in the expected text, so
  // a serializer that starts writing them breaks this comparison.
  EXPECT_NE(
      w.body().find(
          R"({"id":"podcasts","name":"Podcasts","entityTypes":[{"id":"podcasts.show","name":"Show","plural":"Shows"}],"nav":[{"id":"shows","label":"Shows","route":"/podcasts","icon":"mic"}]})"),
      std::string::npos)
      << w.body();
}

// --- outer routes ---

class InfraTest : public ::testing::Test {
 protected:
  void SetUp() override { mount(&tracker_); }

  // Starts from a fresh Router, so that a test can mount again with other dependencies after SetUp
  // has already registered the same routes.
  void mount(stats::Tracker* tracker) {
    mux_ = Router();
    InfraDeps deps;
    deps.Tracker = tracker;
    deps.Version = "2.0.0";
    // The lock follows the contract of RecordClientEvent, which may be called from many threads.
    // The tests read events_ without it because they post from their own thread and look only
    // after Serve has returned.
    deps.RecordClientEvent = [this](const base::JsonObject& ev) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(ev);
    };
    ASSERT_FALSE(RegisterInfra(mux_, std::move(deps)));
  }

  // The default remote address carries a port, which must not show up in the roster's "ip".
  ResponseRecorder post(const char* target, std::string body,
                        std::string remote = "192.168.1.9:5000") {
    auto r = MakeRequest("POST", target, std::move(body));
    r.remoteAddr = std::move(remote);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }

  base::JsonObject status() {
    auto r = MakeRequest("GET", "/api/status");
    ResponseRecorder w;
    mux_.Serve(w, r);
    EXPECT_EQ(w.code(), 200);
    return parse(w).as_object();
  }

  static std::string errorOf(const ResponseRecorder& w) {
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object() || !v->get_object().contains("error")) return "<none>";
    return std::string(v->get_object().at("error").as_string());
  }

  // Must stay declared before tracker_: members are initialised in this order, and the tracker's
  // clock function reads now_.
  stats::Clock::time_point now_{std::chrono::seconds(500)};
  // Time reaches the tracker through the lambda, so a test moves it by adding to now_.
  stats::Tracker tracker_{std::chrono::seconds(30), 4096, 65536, [this] { return now_; }};
  Router mux_;
  std::mutex mu_;
  std::vector<base::JsonObject> events_;
};

// With one client the smallest, middle and largest latency are all 40 and the spread is 0. The
// 0.32 mbps come from the default bit rate: StreamBitrateKbps is left at 0, which means 320
// kbit/s, times one client.
TEST_F(InfraTest, StatusWithTracker) {
  auto w = post(
      "/api/heartbeat",
      R"({"key":"a","latMs":40,"hasLat":true,"platform":"web","delivery":"hls","rate":1.5,"bufS":12,"name":"Den"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");

  auto r = MakeRequest("GET", "/api/status");
  ResponseRecorder sw;
  mux_.Serve(sw, r);
  const std::string& body = sw.body();
  // A find result of 0 ties the text to the start of the body; the closing members are looked for
  // separately because the time stands between them.
  EXPECT_EQ(body.find(R"({"health":{"status":"good","clients":1,"struggling":0,"mbps":0.32},)"
                      R"("latency":{"count":1,"minMs":40,"medMs":40,"maxMs":40,"spreadMs":0},)"
                      R"("ok":true,"roster":[{"platform":"web","delivery":"hls","name":"Den",)"
                      R"("ip":"192.168.1.9","latencyMs":40,"hasLatency":true,"rate":1.5,)"
                      R"("bufS":12,"stalled":false,"paused":false}],"time":")"),
            0u)
      << body;
  EXPECT_NE(body.find(R"(","totalUnique":1,"version":"2.0.0"})"), std::string::npos) << body;
}

// The status still answers 200 but keeps only three members: health, latency, roster and
// totalUnique all need the tracker.
TEST_F(InfraTest, WithoutTracker) {
  mount(nullptr);
  auto s = status();
  std::vector<std::string> keys;
  for (const auto& m : s) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "time", "version"}));
  for (const char* target : {"/api/heartbeat", "/api/client-events"}) {
    SCOPED_TRACE(target);
    auto w = post(target, R"({"key":"a","event":"play"})");
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(errorOf(w), "stats disabled");
  }
}

// A misspelt or mistyped member refuses the whole heartbeat and is not ignored. A null key counts
// as a missing one, which has its own message.
TEST_F(InfraTest, HeartbeatRefusals) {
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"misspelt member", R"({"key":"a","latms":3})", "bad request body"},
      {"wrong kind", R"({"key":"a","stalled":"yes"})", "bad request body"},
      {"not json", "key=a", "bad request body"},
      {"empty body", "", "bad request body"},
      {"array", "[1]", "bad request body"},
      {"too large", R"({"key":"a","name":")" + std::string(9000, 'x') + R"("})",
       "bad request body"},
      {"no key", R"({"platform":"web"})", "missing key"},
      {"null key", R"({"key":null})", "missing key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post("/api/heartbeat", c.body);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), c.want);
  }
  // No refused heartbeat may leave a client behind, not even those that carried a valid key beside
  // the bad member.
  EXPECT_EQ(tracker_.TotalUnique(), 0);
}

// The port has to be split off after the closing bracket; cutting at the first colon would leave
// only "[2001".
TEST_F(InfraTest, HeartbeatKeepsIPv6Brackets) {
  EXPECT_EQ(post("/api/heartbeat", R"({"key":"a"})", "[2001:db8::1]:5000").code(), 200);
  auto roster = tracker_.Roster();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].ip, "[2001:db8::1]");
}

TEST_F(InfraTest, ClientEventValidation) {
  // Builds a member with a leading comma and a value of n letters, to be appended to an object
  // whose closing brace is still to come.
  auto field = [](const char* name, std::size_t n) {
    return std::string(R"(,")") + name + R"(":")" + std::string(n, 'm') + "\"";
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* want;
  };
  // The too-long cases sit one character above their limit: 513 for message, 129 for key, 33 for
  // event, 17 for protocol and 65 for stage. Two cases fix the order of the checks: a missing key
  // is reported before a message of 600 letters, and a stage that is too long before a missing
  // event.
  const Case cases[] = {
      {"message at its limit", R"({"key":"a","event":"play")" + field("message", 512) + "}", 200,
       nullptr},
      {"message too long", R"({"key":"a","event":"play")" + field("message", 513) + "}", 400,
       "event field too long"},
      {"key too long", R"({"key":")" + std::string(129, 'k') + R"(","event":"play"})", 400,
       "event field too long"},
      {"event too long", R"({"key":"a","event":")" + std::string(33, 'e') + R"("})", 400,
       "event field too long"},
      {"protocol too long", R"({"key":"a","event":"x")" + field("protocol", 17) + "}", 400,
       "event field too long"},
      {"missing key wins", R"({"event":"play")" + field("message", 600) + "}", 400, "missing key"},
      {"too long before missing event", R"({"key":"a")" + field("stage", 65) + "}", 400,
       "event field too long"},
      {"missing event", R"({"key":"a"})", 400, "missing event"},
      {"unknown member", R"({"key":"a","event":"play","extra":"1"})", 400, "bad request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = post("/api/client-events", c.body);
    EXPECT_EQ(w.code(), c.status);
    if (c.want) {
      EXPECT_EQ(errorOf(w), c.want);
    }
  }
  // Only the first case is accepted, so a second entry would mean that a refused event was
  // recorded.
  EXPECT_EQ(events_.size(), 1u);
}

// The heartbeat first makes the client paused with a known latency, so that the stall has
// something to overturn: afterwards it is stalled, no longer paused and without a latency.
TEST_F(InfraTest, ClientEventRecordAndStall) {
  post("/api/heartbeat", R"({"key":"a","paused":true,"hasLat":true,"latMs":9})");
  auto w = post("/api/client-events",
                R"({"key":"a","event":"stall","mediaType":"audio","entityId":"e1","code":"E1"})");
  ASSERT_EQ(w.code(), 200);
  ASSERT_EQ(events_.size(), 1u);
  // The record always has its eleven members under snake_case names; those the client did not
  // send, such as "stage", are empty strings and not left out.
  EXPECT_EQ(
      base::ToJSON(events_[0]),
      R"({"client_key":"a","code":"E1","entity_id":"e1","event":"stall","media_type":"audio",)"
      R"("message":"","play_method":"","protocol":"","session_id":"","stage":"","track_id":""})");
  auto s = status();
  EXPECT_EQ(s.at("health").as_object().at("status"), "congested");  // one of one struggles
  auto client = s.at("roster").as_array().at(0).as_object();
  EXPECT_EQ(client.at("stalled"), true);
  EXPECT_EQ(client.at("paused"), false);
  EXPECT_EQ(client.at("hasLatency"), false);

  // Any other event only refreshes the client.
  now_ += std::chrono::seconds(12);
  // The good status belongs to both steps together, 12 seconds gone by and a play event received,
  // so changing either one changes what is tested.
  post("/api/client-events", R"({"key":"a","event":"play"})");
  EXPECT_EQ(status().at("health").as_object().at("status"), "good");
}

}  // namespace
}  // namespace orvane::server

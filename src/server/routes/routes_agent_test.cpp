// The agent routes through their real handlers over a small catalogue:
// who may call them, body decoding and size limits, the limit query
// values, members' visibility, the player routes' scopes, the playback
// command on the live hub, and the active profile over the body's.
#include "server/routes/routes_agent.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "server/http/http_server.h"
#include "server/live/live_hub.h"
#include "server/routes/library_search.h"
#include "server/routes/routes_playstate_test_fixture.h"
#include "server/testing/ws_client.h"

namespace orvane::server {

using http::Request;
using routes::AgentRoutes;
using routes::AgentServices;
using namespace std::chrono_literals;

// Helpers named after the file: the unity build puts its neighbours' own
// helpers in the same compiler run.
namespace agent_routes_test {

using testing::ResponseRecorder;
using testing::WSClient;
using Handler = void (AgentRoutes::*)(http::ResponseWriter&, http::Request&);

// Runs the real handlers over the list fixture's store, access control and active profile, with a
// recorder in place of a connection. Most checks are tables of handler pointers and requests, so
// one loop can try the same rule on many routes. The playback test alone opens a socket: serveHub
// puts the hub behind a server, client connects to it, and the observer counts hub events so that
// the test waits for an event and not for a fixed time. The hub is shared by the agent services
// and that server, so a command sent through a handler reaches the connected clients.
class AgentRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the pointers taken below are to its store_, access_ and
    // active_.
    ListRoutesTest::SetUp();
    // No search index is given, so name searches here use the store's own; the test of the index
    // builds a second set of services.
    agents_ = std::make_unique<AgentServices>(AgentServices::Services{
        .store = store_.get(), .access = access_.get(), .active = active_.get(), .hub = &hub_});
    // The routes keep a reference to the services, so agents_ has to exist before this.
    routes_ = std::make_unique<AgentRoutes>(AgentRoutes::Services{.agents = agents_.get(),
                                                                  .store = store_.get(),
                                                                  .access = access_.get()});
    // t1 and t2 in the member's libA, h1 in libB; t1 is related to both.
    owned("t1", "music.track", "libA");
    owned("t2", "music.track", "libA");
    owned("h1", "music.track", "libB");
    rel("t1", "t2", "similar_to");
    rel("t1", "h1", "similar_to");
    // Gives the entity route something to answer for include=artwork.
    artwork("t1");
  }
  void TearDown() override {
    // srv_ is set only by serveHub, so in most tests there is nothing to stop. Where it runs, its
    // handler uses hub_ and the observer uses mu_, so it has to end before the members are
    // destroyed.
    if (srv_) EXPECT_FALSE(srv_->Shutdown(60s));
    ListRoutesTest::TearDown();
  }

  // Takes the request by value, as a handler wants one it may change. The handler is called
  // directly with no routing, so the target's path decides nothing here; its query still counts.
  ResponseRecorder call(Handler h, Request r) {
    ResponseRecorder w;
    ((*routes_).*h)(w, r);
    return w;
  }
  ResponseRecorder callWithID(Handler h, Request r, std::string id) {
    // The handlers read the id from pathValues, which nothing fills from the target here. A test
    // therefore names the id twice, in the target for the reader and here for the handler.
    r.pathValues["id"] = std::move(id);
    return call(h, std::move(r));
  }
  // A paired device of the owner holding the scope text.
  static Request deviceWith(std::string_view scope, std::string_view method,
                            std::string_view target, std::string body = "") {
    auto r = testing::MakeRequest(method, target, std::move(body));
    // The user is the owner, who has access to every library, so the scope text alone decides
    // whether a player route admits this caller.
    r.ctx = http::WithSession(
        r.ctx, auth::Session{.id = "s-dev", .userId = "owner", .scope = std::string(scope)});
    return r;
  }
  // With an empty member the list's items carry the id themselves; otherwise it is read from that
  // member of each item. The order of the list is kept.
  static std::vector<std::string> ids(const base::JsonValue& list, std::string_view member) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) {
      const auto& item = member.empty() ? v : v.at(member);
      out.emplace_back(item.at("id").as_string());
    }
    return out;
  }

  // The live hub served over a real socket, for the playback commands.
  void serveHub() {
    // Counts the hub's events by name under mu_, because they may come from another thread than
    // the one that waits, and wakes the waiter to look at the count again.
    hub_.setObserverForTest([this](std::string_view event) {
      std::lock_guard lk(mu_);
      ++events_[std::string(event)];
      cv_.notify_all();
    });
    http::HTTPServerOptions o;
    // Port 0 has the system pick a free port; client asks the server for the address it got.
    o.addr = "127.0.0.1:0";
    auto srv = http::HTTPServer::Listen(o, [this](http::ResponseWriter& w, Request& r) {
      hub_.HandlerFiltered(w, r, nullptr, true);
    });
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
  }
  bool waitEvents(const std::string& event, int n) {
    std::unique_lock lk(mu_);
    // Waits for a total and not for the next event, so one that came before this call still
    // counts. The 60 seconds are only the bound after which the answer is false.
    return cv_.wait_for(lk, 60s, [&] { return events_[event] >= n; });
  }
  // A client of the hub that sent one message and had it applied.
  std::unique_ptr<WSClient> client(std::string_view message) {
    int before;
    {
      std::lock_guard lk(mu_);
      // Read before the client connects. With one message counted so far, before is 1 and the wait
      // is for 2; read after sending, it might already include the new message, and the wait would
      // run out.
      before = events_["message"];
    }
    auto c = std::make_unique<WSClient>(srv_->Addr());
    EXPECT_EQ(c->Upgrade("/ws", "localhost").status, 101);
    c->SendText(message);
    EXPECT_TRUE(waitEvents("message", before + 1));
    return c;
  }

  live::Hub hub_;  // outlives the server, which is shut down first
  std::unique_ptr<AgentServices> agents_;
  // Refers to agents_ and is declared after it, so it is destroyed first.
  std::unique_ptr<AgentRoutes> routes_;
  std::unique_ptr<http::HTTPServer> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> events_;  // guarded by mu_
};

// One row of a table: the handler, and the request to call it with. The name only labels a
// failure.
struct RouteCase {
  std::string name;
  Handler handler;
  std::string method;
  std::string target;
  std::string body;
};

// Every route with a body or query that it would answer for the console.
std::vector<RouteCase> everyRoute() {
  // The tests for denied callers and for broken bodies both walk this table, so a new route is
  // covered by them once it has a row. The playback row names no ids, so the check of visible ids
  // has nothing to refuse.
  return {
      {"query", &AgentRoutes::postQuery, "POST", "/api/query", R"({"candidateIds":["t1"]})"},
      {"plan", &AgentRoutes::postQueryPlan, "POST", "/api/agent/plan", R"({"version":1})"},
      {"ask", &AgentRoutes::postAsk, "POST", "/api/ask", R"({"q":"t1"})"},
      {"search", &AgentRoutes::agentSearch, "GET", "/api/agent/search?q=t1", ""},
      {"semantic", &AgentRoutes::agentSemantic, "POST", "/api/agent/semantic", R"({"ids":["t1"]})"},
      {"similar", &AgentRoutes::agentSimilar, "POST", "/api/agent/similar", R"({"seedId":"t1"})"},
      {"facets", &AgentRoutes::agentFacets, "GET", "/api/agent/facets?facet=type", ""},
      {"entity", &AgentRoutes::agentEntity, "GET", "/api/agent/entity/t1", ""},
      {"features", &AgentRoutes::agentFeatures, "GET", "/api/agent/features/t1", ""},
      {"playlist", &AgentRoutes::agentPlaylist, "POST", "/api/agent/playlist", R"({"intent":"x"})"},
      {"playback", &AgentRoutes::agentPlayback, "POST", "/api/agent/playback",
       R"({"action":"transport","cmd":"pause"})"},
      {"players", &AgentRoutes::agentPlayers, "GET", "/api/agent/players", ""},
  };
}

TEST_F(AgentRoutesTest, ADeniedCallerGetsNothingFromAnyRoute) {
  // "ghost" is no household user: the policy denies everything.
  for (const RouteCase& c : everyRoute()) {
    SCOPED_TRACE(c.name);
    // The id is set for all the routes; those without one in their path do not read it. The bodies
    // are good ones, so a 403 can come only from the policy.
    auto w = callWithID(c.handler, memberOf("ghost", c.method, c.target, c.body), "t1");
    EXPECT_EQ(w.code(), 403) << w.body();
    EXPECT_EQ(errorOf(w), "access denied");
  }
}

TEST_F(AgentRoutesTest, BodiesThatDoNotDecodeAnswer400) {
  // Bodies no record reads: empty, not JSON, cut inside the value, not an
  // object.
  for (const RouteCase& c : everyRoute()) {
    // The GET handlers read no body, so a broken one would not make them fail.
    if (c.method != "POST") continue;
    // The third body stops inside its value, as one cut at the limit does. The last is sound JSON
    // and gets through the parser, failing only when it is read into the record.
    for (std::string body : {"", "not json", R"({"ids":["t1")", "[1]"}) {
      SCOPED_TRACE(c.name + " " + body);
      auto w = call(c.handler, console("POST", c.target, body));
      EXPECT_EQ(w.code(), 400) << w.body();
      // Checks that there is a message but not its wording, which is the decoder's and differs
      // from body to body.
      EXPECT_FALSE(errorOf(w).empty());
    }
  }
  // A member of the wrong kind.
  const std::vector<RouteCase> typed = {
      {"similar", &AgentRoutes::agentSimilar, "POST", "/", R"({"seedId":5})"},
      {"semantic", &AgentRoutes::agentSemantic, "POST", "/", R"({"ids":"t1"})"},
      {"query", &AgentRoutes::postQuery, "POST", "/", R"({"probe":"t1"})"},
      {"playlist", &AgentRoutes::agentPlaylist, "POST", "/", R"({"limit":"many"})"},
      {"playback", &AgentRoutes::agentPlayback, "POST", "/", R"({"ids":"t1"})"},
      {"ask", &AgentRoutes::postAsk, "POST", "/", R"({"q":["t1"]})"},
  };
  // These bodies are complete objects with known members, so the failure has to come from the kind
  // of one value, such as a number for seedId or a text for ids.
  for (const RouteCase& c : typed) {
    SCOPED_TRACE(c.name);
    auto w = call(c.handler, console("POST", c.target, c.body));
    EXPECT_EQ(w.code(), 400) << w.body();
  }
}

TEST_F(AgentRoutesTest, OnlyTheFirstJSONValueIsRead) {
  // The words after the closing brace are not JSON, so a parser that insisted on reading to the
  // end would answer 400 here.
  auto w = call(&AgentRoutes::agentSimilar,
                console("POST", "/api/agent/similar", R"({"seedId":"t1"} and then {"x")"));
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_TRUE(json(w).as_object().contains("results"));
}

TEST_F(AgentRoutesTest, ABodyCutAtItsLimitFailsToDecode) {
  struct Case {
    std::string name;
    Handler handler;
    std::string target;
    std::string head;  // the body before the padding, which closes it
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {"similar", &AgentRoutes::agentSimilar, "/api/agent/similar", R"({"seedId":"t1",)",
       routes::kAgentBodyLimit},
      {"playback", &AgentRoutes::agentPlayback, "/api/agent/playback",
       R"({"action":"transport","cmd":"pause",)", routes::kAgentPlaybackBodyLimit},
  };
  for (const Case& c : cases) {
    // Tries both sides of the boundary: the longest body that is read whole, and one byte more.
    for (std::size_t size : {c.limit, c.limit + 1}) {
      SCOPED_TRACE(c.name + " " + std::to_string(size));
      const std::string tail = R"("k":1})";
      // Spaces between head and tail bring the body to its exact size and leave the closing brace
      // as the last byte. For playback the limit is 65536: a body of that size decodes, while at
      // 65537 the brace is cut off, the object stays open and the answer is 400.
      std::string body = c.head + std::string(size - c.head.size() - tail.size(), ' ') + tail;
      ASSERT_EQ(body.size(), size);
      auto w = call(c.handler, console("POST", c.target, body));
      EXPECT_EQ(w.code(), size <= c.limit ? 200 : 400) << w.body().substr(0, 200);
    }
  }
}

TEST_F(AgentRoutesTest, LimitsReadDigitsOnlyAndTheServiceClamps) {
  // 210 tracks over 70 years.
  for (int i = 0; i < 210; ++i) {
    // i % 70 gives the years 1900 to 1969, three tracks in each. That is more tracks than the
    // search ever lists and more years than the facets' default of 50, so each limit shows in the
    // counts.
    entity("n" + std::to_string(1000 + i), "music.track", "",
           R"({"year":")" + std::to_string(1900 + i % 70) + "\"}");
  }
  struct Case {
    std::string limit;
    std::size_t search;
    std::size_t facets;
  };
  // Whatever is not digits only, and 0 as well, counts as no limit: 20 items and 50 buckets. 500
  // and 9999 are cut to 200 items by the service, while the facets stop at 70 because there are no
  // more years.
  const std::vector<Case> cases = {
      {"", 20, 50},   {"5", 5, 5},      {"0", 20, 50},   {"5x", 20, 50},   {"-5", 20, 50},
      {"+5", 20, 50}, {"%205", 20, 50}, {"5.0", 20, 50}, {"500", 200, 70}, {"9999", 200, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit=" + c.limit);
    auto s = call(&AgentRoutes::agentSearch,
                  console("GET", "/api/agent/search?type=music.track&limit=" + c.limit));
    ASSERT_EQ(s.code(), 200) << s.body();
    auto listed = json(s);
    EXPECT_EQ(listed.at("items").as_array().size(), c.search);
    // The handler reads no parameter named filter, so filter=x must not change the buckets.
    auto f = call(&AgentRoutes::agentFacets,
                  console("GET", "/api/agent/facets?facet=year&filter=x&limit=" + c.limit));
    ASSERT_EQ(f.code(), 200) << f.body();
    EXPECT_EQ(json(f).at("buckets").as_array().size(), c.facets);
  }
}

TEST_F(AgentRoutesTest, ServiceErrorsAnswer400WithTheirMessage) {
  struct Case {
    Handler handler;
    Request r;
    std::string id;
    std::string error;
  };
  std::vector<Case> cases;
  // An empty object decodes without error, so the missing seed is reported by the service and not
  // by the decoder.
  cases.push_back({&AgentRoutes::agentSimilar, console("POST", "/", "{}"), "", "seedId required"});
  cases.push_back({&AgentRoutes::agentSimilar, console("POST", "/", R"({"seedId":"nope"})"), "",
                   "seed entity not found"});
  cases.push_back(
      {&AgentRoutes::agentFacets, console("GET", "/api/agent/facets"), "", "facet required"});
  // The console may see every library, so an unknown id passes the access check and fails in the
  // service: 400 and not 403.
  cases.push_back({&AgentRoutes::agentEntity, console("GET", "/"), "nope", "entity not found"});
  cases.push_back({&AgentRoutes::postQueryPlan, console("POST", "/", R"({"version":2})"), "",
                   "unsupported query plan version 2"});
  // Without ids the command passes the visibility check, so its action is what the service
  // refuses.
  cases.push_back({&AgentRoutes::agentPlayback, console("POST", "/", R"({"action":"dance"})"), "",
                   "unsupported playback action"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Moves the request out of its row, so a row can be used once.
    auto w = callWithID(c.handler, std::move(c.r), c.id);
    EXPECT_EQ(w.code(), 400) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
  }
}

TEST_F(AgentRoutesTest, QueryPlansAnswerOnTheirRoute) {
  // The plan picks two entities by id into a set named s and returns that set. Only the presence
  // of the members is checked, not what the plan found.
  auto w =
      call(&AgentRoutes::postQueryPlan,
           console("POST", "/api/query-plan",
                   R"({"version":1,"selectors":[{"id":"s","ids":["t1","h1"]}],"return":"s"})"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = json(w);
  for (const char* member : {"plan", "sets", "results", "return"}) {
    EXPECT_TRUE(v.as_object().contains(member)) << member;
  }
}

TEST_F(AgentRoutesTest, AMemberSeesOnlyItsLibraries) {
  // The entity and features routes refuse an entity of another library.
  for (Handler h : {&AgentRoutes::agentEntity, &AgentRoutes::agentFeatures}) {
    auto w = callWithID(h, member("GET", "/"), "h1");
    EXPECT_EQ(w.code(), 403) << w.body();
    EXPECT_EQ(errorOf(w), "access denied");
  }

  // A member never gets the relationship list, however it is spelled.
  auto m =
      callWithID(&AgentRoutes::agentEntity,
                 member("GET", "/api/agent/entity/t1?include=%20Relationships%20,,artwork,"), "t1");
  ASSERT_EQ(m.code(), 200) << m.body();
  auto got = json(m).as_object();
  EXPECT_EQ(got.at("entity").at("id").as_string(), "t1");
  // Shows that removing one name leaves the rest of the include list working, even with the empty
  // items around it.
  EXPECT_TRUE(got.contains("artwork"));
  EXPECT_FALSE(got.contains("relationships"));
  // The console does, with both neighbours.
  auto c = callWithID(&AgentRoutes::agentEntity,
                      console("GET", "/api/agent/entity/t1?include=relationships"), "t1");
  ASSERT_EQ(c.code(), 200) << c.body();
  // t1 is related to t2 and to h1; the console also sees libB, so both are listed.
  EXPECT_EQ(json(c).at("relationships").as_array().size(), 2u);

  // A listing holds only the member's entities.
  auto s = call(&AgentRoutes::agentSearch, member("GET", "/api/agent/search?type=music.track"));
  ASSERT_EQ(s.code(), 200) << s.body();
  auto listed = ids(json(s).at("items"), "");
  // Sorted because this test is about which entities are listed, not about their order. h1 must be
  // missing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(AgentRoutesTest, TheAudioSummaryNeedsSummaryExactlyAudio) {
  // A single stored value is enough for the audio summary to count as available.
  exec(
      "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,num_value,"
      "source,created_at) VALUES('o1','entity','t1','local.audio','bpm','number',120,"
      "'local.audio','2024-01-01T00:00:00Z')");
  auto audio = callWithID(&AgentRoutes::agentFeatures,
                          console("GET", "/api/agent/features/t1?summary=audio"), "t1");
  ASSERT_EQ(audio.code(), 200) << audio.body();
  // Compared as parsed values, so spacing plays no part. An expected text that failed to parse
  // would become an empty value and not match the answer.
  EXPECT_EQ(json(audio), base::ParseJson(R"({"id":"t1","available":true,"features":{"bpm":120}})")
                             .value_or(base::JsonValue()));

  auto none = callWithID(&AgentRoutes::agentFeatures,
                         console("GET", "/api/agent/features/t2?summary=audio"), "t2");
  ASSERT_EQ(none.code(), 200) << none.body();
  // t2 exists but has no stored audio values: that is a 200 with null features, not an error.
  EXPECT_EQ(json(none), base::ParseJson(R"({"id":"t2","available":false,"features":null})")
                            .value_or(base::JsonValue()));

  // Any other spelling answers the full features record.
  for (std::string summary : {"Audio", "", "vector"}) {
    SCOPED_TRACE(summary);
    auto full = callWithID(&AgentRoutes::agentFeatures,
                           console("GET", "/api/agent/features/t1?summary=" + summary), "t1");
    ASSERT_EQ(full.code(), 200) << full.body();
    // The audio summary has no member named vector, so finding one shows that the full record was
    // answered.
    EXPECT_TRUE(json(full).as_object().contains("vector")) << full.body();
  }
}

TEST_F(AgentRoutesTest, PlayerRoutesNeedEveryLibraryAndThePlaybackScope) {
  struct Case {
    std::string name;
    // Builds a request from a method, a target and a body, so that the same caller can be tried on
    // both player routes.
    std::function<Request(std::string_view, std::string_view, std::string)> caller;
    int status;
    std::string error;
  };
  // The console has no scope set and so passes. A scope text may hold several scopes parted by a
  // space, and "read playback" contains the one needed. The owner's account passes the library
  // check and stops at the scope, while ana stops at the library check, which the differing
  // messages prove.
  const std::vector<Case> cases = {
      {"console", console, 200, ""},
      {"device read playback",
       [](auto m, auto t, auto b) { return deviceWith("read playback", m, t, std::move(b)); }, 200,
       ""},
      {"device READ", [](auto m, auto t, auto b) { return deviceWith("READ", m, t, std::move(b)); },
       403, "missing playback scope"},
      {"owner account without scopes",
       [](auto m, auto t, auto b) { return account(m, t, "owner", "acct-1", std::move(b)); }, 403,
       "missing playback scope"},
      // A member is refused before its scopes are looked at.
      {"member account",
       [](auto m, auto t, auto b) { return account(m, t, "ana", "acct-2", std::move(b)); }, 403,
       "access denied"},
      {"nobody", [](auto m, auto t, auto b) { return testing::MakeRequest(m, t, std::move(b)); },
       403, "access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto players = call(&AgentRoutes::agentPlayers, c.caller("GET", "/api/agent/players", ""));
    EXPECT_EQ(players.code(), c.status) << players.body();
    // A command without ids, so that only the checks of admitPlayer can refuse it.
    auto playback =
        call(&AgentRoutes::agentPlayback,
             c.caller("POST", "/api/agent/playback", R"({"action":"transport","cmd":"pause"})"));
    EXPECT_EQ(playback.code(), c.status) << playback.body();
    if (c.status != 200) {
      EXPECT_EQ(errorOf(players), c.error);
      EXPECT_EQ(errorOf(playback), c.error);
    }
  }
}

TEST_F(AgentRoutesTest, PlaybackCommandsArePublishedWithOrWithoutZones) {
  // The server has to run before a client can connect, and the listener has to be subscribed
  // before the first command, or it would miss the frame it reads below.
  serveHub();
  auto listener = client(R"({"subscribe":["nowplaying"]})");

  // No zone yet: published all the same, nobody counted.
  auto first = call(&AgentRoutes::agentPlayback,
                    console("POST", "/api/agent/playback",
                            R"({"action":"play_now","ids":["t1"],"source":"   "})"));
  ASSERT_EQ(first.code(), 200) << first.body();
  // The listener has subscribed but announced no zone, so it is not counted as a player and
  // delivered is false, although the frame does reach it.
  EXPECT_EQ(json(first),
            base::ParseJson(R"({"ok":true,"players":0,"delivered":false})").value_or(nullptr));
  auto frame = listener->ReadText();
  ASSERT_TRUE(frame);
  auto got = base::ParseJson(*frame).value_or(nullptr);
  ASSERT_TRUE(got.is_object()) << *frame;
  EXPECT_EQ(got.at("topic").as_string(), "nowplaying");
  auto data = got.at("data").as_object();
  // The time differs from run to run, so it is checked for its form alone and then taken out,
  // which lets the rest of the data be compared as a whole.
  const std::string issuedAt(data.at("issuedAt").as_string());
  EXPECT_TRUE(base::ParseRFC3339(issuedAt)) << issuedAt;
  EXPECT_TRUE(issuedAt.ends_with("Z")) << issuedAt;
  data.erase("issuedAt");
  // The source sent was three blanks and comes out as "agent"; the cmd that was not sent comes out
  // as an empty text.
  EXPECT_EQ(
      base::JsonValue(data),
      base::ParseJson(
          R"({"type":"playback_command","action":"play_now","ids":["t1"],"cmd":"","source":"agent"})")
          .value_or(nullptr));

  // One zone: counted and listed.
  auto den = client(R"({"zone":{"id":"den","name":"Den","capabilities":["seek"]}})");
  // The zone is known by now, since client returns only after its message was applied. Without
  // that wait the count could still be 0.
  auto second = call(&AgentRoutes::agentPlayback,
                     console("POST", "/api/agent/playback",
                             R"({"action":"transport","cmd":"pause","source":" phone "})"));
  ASSERT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(json(second),
            base::ParseJson(R"({"ok":true,"players":1,"delivered":true})").value_or(nullptr));
  frame = listener->ReadText();
  ASSERT_TRUE(frame);
  got = base::ParseJson(*frame).value_or(nullptr);
  // This command named no ids, which the frame shows as null and not as an empty list. Its source,
  // sent as " phone ", arrives trimmed.
  EXPECT_TRUE(got.at("data").at("ids").is_null()) << *frame;
  EXPECT_EQ(got.at("data").at("cmd").as_string(), "pause");
  EXPECT_EQ(got.at("data").at("source").as_string(), "phone");

  auto players = call(&AgentRoutes::agentPlayers, console("GET", "/api/agent/players"));
  ASSERT_EQ(players.code(), 200) << players.body();
  auto listed = json(players);
  EXPECT_EQ(listed.at("players").as_int64(), 1);
  // Two clients are connected, but only the one that announced a zone is listed, with its
  // capabilities as it sent them.
  EXPECT_EQ(ids(listed.at("items"), ""), (std::vector<std::string>{"den"}));
  EXPECT_EQ(listed.at("items").at(0).at("capabilities"),
            base::ParseJson(R"(["seek"])").value_or(nullptr));
}

TEST_F(AgentRoutesTest, TheActiveProfileWinsOverTheBodys) {
  exec("INSERT INTO profiles(id,user_id,name,created_at) VALUES('p2','owner','Two','2024-01-01')");
  // p2 likes t1.
  access::AccessPolicy all;
  // The test calls agentService itself, without a handler to ask for the policy, so it makes one
  // that allows every library.
  all.All = true;
  // The thumb is stored for p2 by naming that profile in the request, while the handlers called
  // below take the profile from the caller. The default profile gets no feedback, so the two can
  // be told apart.
  auto feedback =
      agents_->agentService(console("POST", "/"), &all)
          ->service.RecordFeedback(bg, {.entityId = "t1", .thumb = "up", .profileId = "p2"});
  ASSERT_TRUE(feedback) << feedback.error().message();

  struct Case {
    std::string name;
    Handler handler;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"semantic", &AgentRoutes::agentSemantic,
       R"({"ids":["t1","t2"],"text":"t","profileId":"p2"})"},
      {"query", &AgentRoutes::postQuery,
       R"({"candidateIds":["t1","t2"],"probe":{"text":"t"},"profileId":"p2"})"},
  };
  // The feedback the ranking gave t1.
  const auto likedT1 = [](const ResponseRecorder& w) {
    const base::JsonValue answer = json(w);
    for (const auto& res : answer.at("results").as_array()) {
      if (res.at("id").as_string() == "t1") return res.as_object().contains("feedback");
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body's profile is ignored: the console acts as "default".
    auto plain = call(c.handler, console("POST", "/", c.body));
    ASSERT_EQ(plain.code(), 200) << plain.body();
    EXPECT_FALSE(likedT1(plain)) << plain.body();
    // Acting as p2, the thumb counts.
    Request asP2 = console("POST", "/", c.body);
    // The body is the same as before, so this header alone makes the difference between the two
    // answers.
    asP2.headers.Set("X-Profile-Id", "p2");
    auto p2 = call(c.handler, std::move(asP2));
    ASSERT_EQ(p2.code(), 200) << p2.body();
    EXPECT_TRUE(likedT1(p2)) << p2.body();
  }
}

TEST_F(AgentRoutesTest, AQueryRanksWithoutTheProbeKindAndTheRankWeights) {
  auto plain = call(
      &AgentRoutes::postQuery,
      console("POST", "/api/query", R"({"candidateIds":["t1","t2","h1"],"probe":{"text":"t1"}})"));
  // Adds to the first query just the members that postQuery does not copy: the probe's kind, space
  // and weight, and the rank's weights and diversify. The rank's intent, which is copied, is left
  // out of both.
  auto extra = call(
      &AgentRoutes::postQuery,
      console(
          "POST", "/api/query",
          R"({"candidateIds":["t1","t2","h1"],"probe":{"kind":"near_id","text":"t1","space":"audio","weight":3},"rank":{"similarity":1,"novelty":1,"diversify":true}})"));
  ASSERT_EQ(plain.code(), 200) << plain.body();
  EXPECT_EQ(extra.code(), 200);
  // Compares the whole texts, so the ids, their order and everything else in the two answers have
  // to agree. A copied weight that changed the ranking would show here.
  EXPECT_EQ(extra.body(), plain.body());
}

TEST_F(AgentRoutesTest, AskNeedsText) {
  // Three ways to have no text: members of blanks and a tab, members that are missing, and a null,
  // which the decoder accepts as an empty body. All must get past decoding and fail on the text.
  for (std::string body : {R"({"q":"  ","request":" \t"})", "{}", "null"}) {
    SCOPED_TRACE(body);
    auto w = call(&AgentRoutes::postAsk, console("POST", "/api/ask", body));
    EXPECT_EQ(w.code(), 400) << w.body();
    EXPECT_EQ(errorOf(w), "q required");
  }

  // A blank q gives way to request, trimmed; a long request is answered.
  const std::string huge(1'000'000, 'a');
  for (std::string body :
       {std::string(R"({"q":"  ","request":"  tracks like t1 "})"), R"({"q":")" + huge + R"("})"}) {
    SCOPED_TRACE(body.substr(0, 60));
    auto w = call(&AgentRoutes::postAsk, console("POST", "/api/ask", body));
    ASSERT_EQ(w.code(), 200) << w.body().substr(0, 200);
    auto got = json(w).as_object();
    for (const char* member : {"plan", "basis", "results", "sets", "paths"}) {
      EXPECT_TRUE(got.contains(member)) << member;
    }
  }
}

TEST_F(AgentRoutesTest, ANameSearchThroughTheIndexKeepsToTheCallersLibraries) {
  // Only the index reads aliases: it alone finds al1 as "Trackmaster".
  owned("al1", "music.artist", "libA", "", R"({"aka":["Trackmaster"]})");
  routes::LibrarySearch index(routes::LibrarySearchServices{.store = store_.get()});
  ASSERT_TRUE(index.librarySearch(bg, "warm", 20));  // makes the index
  // Comes after al1 and the fixture's tracks are stored and before the searches, which count on
  // finding them in the index.
  ASSERT_TRUE(index.refreshLibrarySearchIndexBatch(bg, 300));
  // A second set of services that differs by its search index. It gets no hub, as this test calls
  // no player route.
  AgentServices agents(AgentServices::Services{
      .store = store_.get(), .access = access_.get(), .active = active_.get(), .search = &index});
  AgentRoutes routes(AgentRoutes::Services{
      .agents = &agents, .store = store_.get(), .access = access_.get()});
  // Gathers the ids of all groups into one list, in the order answered. No groups at all gives an
  // empty list.
  const auto found = [&](Request r) {
    ResponseRecorder w;
    routes.agentSearch(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> out;
    const base::JsonValue answer = json(w);
    // A search with a q answers groups of results, where a listing by type alone answers items.
    for (const auto& g : answer.at("groups").as_array()) {
      for (const auto& res : g.at("results").as_array()) out.emplace_back(res.at("id").as_string());
    }
    return out;
  };
  EXPECT_EQ(found(console("GET", "/api/agent/search?q=h1")), (std::vector<std::string>{"h1"}));
  // The same search as the console's, which found h1: for the member it is a 200 with nothing in
  // it, not a refusal, so the answer does not tell that h1 exists.
  EXPECT_TRUE(found(member("GET", "/api/agent/search?q=h1")).empty());
  EXPECT_EQ(found(member("GET", "/api/agent/search?q=t2")), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(found(member("GET", "/api/agent/search?q=Trackmaster")),
            (std::vector<std::string>{"al1"}));
  // Without the index the store's name search misses it.
  auto plain = call(&AgentRoutes::agentSearch, member("GET", "/api/agent/search?q=Trackmaster"));
  // The fixture's routes ask for the same name as the same member, so the index is the one thing
  // that differs from the search above.
  EXPECT_TRUE(json(plain).at("groups").as_array().empty()) << plain.body();
  index.stop();
}

}  // namespace agent_routes_test
}  // namespace orvane::server

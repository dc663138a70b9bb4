// The zone registry, the zone members of hub messages over a real
// WebSocket, and the zone routes.
#include "server/live/zones.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/access/access_test_fixture.h"
#include "server/http/http_server.h"
#include "server/http/session_context.h"
#include "server/live/live_hub.h"
#include "server/routes/routes_zones.h"
#include "server/testing/recorder.h"
#include "server/testing/ws_client.h"

namespace orvane::server {

using access::AccessControl;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Request;
using http::ResponseWriter;
using live::Hub;
using live::normalizeStrings;
using live::Zone;
using live::ZoneClient;
using live::ZoneRegistry;
using routes::ZoneRoutes;

namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;
using testing::WSClient;

// --- the registry ---

class Owner final : public ZoneClient {};

// Drives the registry directly, with a clock that moves on each time it is read, so that any two
// registrations or updates get different times.
class ZoneRegistryTest : public ::testing::Test {
 protected:
  // Steps before it returns: the first reading is 12:00:01, the second 12:00:02.
  base::Time tick() {
    now_ = now_.Add(1s);
    return now_;
  }
  // Lets a test name only the arguments it cares about; the rest are empty.
  base::Result<Zone> reg(const std::shared_ptr<ZoneClient>& c, std::string_view id,
                         std::string_view name = "", std::vector<std::string> caps = {},
                         base::JsonObject nowPlaying = {}) {
    return zones_.Register(c, id, name, caps, nowPlaying);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& z : zones_.list()) out.push_back(z.id);
    return out;
  }

  base::Time now_ = base::Time::FromCivil({2025, 3, 14, 12, 0, 0});
  ZoneRegistry zones_{[this] { return tick(); }};
  // The registry holds its owners weakly, so the fixture must keep these two alive for target to
  // find them.
  std::shared_ptr<ZoneClient> a_ = std::make_shared<Owner>();
  std::shared_ptr<ZoneClient> b_ = std::make_shared<Owner>();
};

TEST_F(ZoneRegistryTest, AnotherConnectionTakesAZoneOverAndKeepsItsConnectedAt) {
  auto first = reg(a_, "living-room", "Living room");
  ASSERT_TRUE(first) << first.error().message();
  // The spaces are trimmed before the lookup, so this names the same zone and not a second one.
  auto taken = reg(b_, " living-room ");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->connectedAt, first->connectedAt);
  // With the stepping clock the first registration is at 12:00:01 and the takeover at 12:00:02.
  // connectedAt stays at the former while updatedAt moves to the latter.
  EXPECT_TRUE(taken->updatedAt.After(first->updatedAt));
  EXPECT_EQ(taken->name, "living-room");  // a new registration without a name
  auto target = zones_.target("living-room");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->client, b_);

  // A owns nothing now: its now-playing finds no zone and its end leaves
  // B's zone alone.
  EXPECT_FALSE(zones_.UpdateNowPlaying(a_.get(), {{"title", "x"}}));
  // Had the takeover left A's mapping in place, this call would erase the zone that B now owns.
  zones_.unregisterClient(a_.get());
  EXPECT_EQ(ids(), std::vector<std::string>{"living-room"});
  zones_.unregisterClient(b_.get());
  EXPECT_EQ(zones_.count(), 0u);
}

TEST_F(ZoneRegistryTest, RegisteringAnotherIDRemovesTheFirst) {
  ASSERT_TRUE(reg(a_, "one"));
  ASSERT_TRUE(reg(a_, "two"));
  // A client owns at most one zone, so registering "two" erased "one".
  EXPECT_EQ(ids(), std::vector<std::string>{"two"});
  // The same ID again is a re-registration: the zone keeps its start.
  auto again = reg(a_, "two", "Two");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connectedAt, zones_.list()[0].connectedAt);
  // Re-registering replaces the name: it was "two", taken from the ID, until a real one was given.
  EXPECT_EQ(zones_.list()[0].name, "Two");
}

TEST_F(ZoneRegistryTest, IDsNamesCapabilitiesAndNowPlaying) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Covers both sides of the 128-byte limit, then a space, a two-byte UTF-8 letter and a slash,
  // none of them allowed, and one ID that uses all four permitted punctuation marks.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"a b", false},
      {"caf\xc3\xa9", false},        {"host:player.1_x-2", true},    {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto z = reg(std::make_shared<Owner>(), c.id);
    EXPECT_EQ(z.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(z.error().message(), "invalid zone id");
    }
  }
  // Measured here instead of assumed, so the check below holds whatever the loop left registered.
  const std::size_t before = zones_.count();
  EXPECT_EQ(reg(nullptr, "x").error().message(), "client required");
  EXPECT_EQ(zones_.count(), before);

  // A name of spaces trims to nothing and falls back to the ID. " seek " and "seek" become one
  // capability, while "Seek" differs in case and stays.
  auto z = reg(a_, "kitchen", "   ", {" seek ", "seek", "", "Seek"}, {{"title", "Song"}});
  ASSERT_TRUE(z);
  EXPECT_EQ(base::ToJSON(*z), R"({"id":"kitchen","name":"kitchen","capabilities":["seek","Seek"],)"
                              R"("nowPlaying":{"title":"Song"},"connectedAt":")" +
                                  z->connectedAt.FormatRFC3339Nano() + R"(","updatedAt":")" +
                                  z->updatedAt.FormatRFC3339Nano() + R"("})");
  // An empty now-playing object clears it.
  auto cleared = zones_.UpdateNowPlaying(a_.get(), {});
  ASSERT_TRUE(cleared);
  // Cleared means that the member is absent from the JSON, not present as an empty object.
  EXPECT_EQ(base::ToJSON(*cleared).find("nowPlaying"), std::string::npos);

  // A generated ID: "zone-" and 16 lower-case hexadecimal characters.
  auto generated = reg(b_, "  ");
  ASSERT_TRUE(generated);
  // "zone-" takes 5 characters and 8 random bytes give 16 more, 21 in all. The search below starts
  // at 5 to skip the prefix, whose letters are not all hexadecimal.
  ASSERT_EQ(generated->id.size(), 21u);
  EXPECT_EQ(generated->id.substr(0, 5), "zone-");
  EXPECT_EQ(generated->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(generated->name, generated->id);
}

TEST_F(ZoneRegistryTest, ListsByNameWithoutRegardToCaseThenByID) {
  ASSERT_TRUE(reg(a_, "z2", "b"));
  ASSERT_TRUE(reg(b_, "z1", "A"));
  // Its owner is gone once the statement ends, yet the zone is still listed, because list does not
  // ask for a live owner.
  ASSERT_TRUE(reg(std::make_shared<Owner>(), "z0", "a"));
  // "a" and "A" count as equal, so z0 and z1 are ordered by ID, and "b" comes last although it was
  // registered first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"z0", "z1", "z2"}));
}

TEST(ZoneNormalizeStrings, TrimsDropsEmptiesAndExactDuplicates) {
  // " a" gives "a", which makes the third text a duplicate; "A" differs in case and is kept; the
  // empty and blank texts vanish.
  EXPECT_EQ(normalizeStrings({" a", "b ", "a", "", "A", "  "}),
            (std::vector<std::string>{"a", "b", "A"}));
}

// --- zones over the hub and the zone routes ---

// A hub behind the real HTTP stack: "/ws" serves its caller with every
// right, "/member" as a member (no zones); the zone routes are called
// directly.
class ZoneHubTest : public testing::AccessTest {
 protected:
  // Builds the parts in order: the base fixture first, because access_ needs its store_, then the
  // routes, then the observer, and the server last, so that no connection arrives before the hub
  // is being observed.
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), noHook_);
    routes_ =
        std::make_unique<ZoneRoutes>(ZoneRoutes::Services{.hub = &hub_, .access = access_.get()});
    // Counts hub events by name and wakes the waiters. The hub may report from another thread than
    // the test's, hence mu_.
    hub_.setObserverForTest([this](std::string_view event) {
      std::lock_guard lk(mu_);
      ++events_[std::string(event)];
      cv_.notify_all();
    });
    HTTPServerOptions o;
    // Port 0 lets the system choose a free one; clients ask the server for the real address.
    o.addr = "127.0.0.1:0";
    auto srv = HTTPServer::Listen(o, [this](ResponseWriter& w, Request& r) {
      // The last argument decides whether a connection may register zones; only the path "/member"
      // is refused.
      hub_.HandlerFiltered(w, r, nullptr, r.path != "/member");
    });
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    // srv_ is null when listening failed in SetUp. Shutdown returns an error value, so false means
    // that it stopped cleanly.
    if (srv_) {
      EXPECT_FALSE(srv_->Shutdown(60s));
    }
    AccessTest::TearDown();
  }

  // Waits for at least n events, for up to 60 seconds. The counts only grow, so an event that came
  // before the call still satisfies it.
  bool waitEvents(const std::string& event, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return events_[event] >= n; });
  }
  int events(const std::string& event) {
    std::lock_guard lk(mu_);
    return events_[event];
  }
  // Returns only once the hub has reported the connection, so a test can rely on it being
  // registered.
  std::unique_ptr<WSClient> open(const std::string& path = "/ws", int rcvBuf = 0) {
    // Read before connecting; read afterwards, the count might already include this connection and
    // the wait would run out.
    const int before = events("registered");
    auto c = std::make_unique<WSClient>(srv_->Addr(), rcvBuf);
    EXPECT_EQ(c->Upgrade(path, "localhost").status, 101);
    EXPECT_TRUE(waitEvents("registered", before + 1));
    return c;
  }
  // Waits until the hub reports the message, so the test can look at its effect at once. The count
  // is read before sending for the same reason as in open.
  void send(WSClient& c, std::string_view text) {
    const int before = events("message");
    c.SendText(text);
    EXPECT_TRUE(waitEvents("message", before + 1));
  }

  ResponseRecorder list(Request r) {
    ResponseRecorder w;
    routes_->listZones(w, r);
    return w;
  }
  ResponseRecorder command(Request r, std::string id) {
    // There is no router in this direct call, so the path value is filled in by hand.
    r.pathValues["id"] = std::move(id);
    ResponseRecorder w;
    routes_->zoneCommand(w, r);
    return w;
  }
  ResponseRecorder command(std::string id, std::string body) {
    // The "x" in the path does not matter: the zone comes from the path value that the other
    // overload sets.
    return command(console("POST", "/api/zones/x/command", std::move(body)), std::move(id));
  }
  // Also checks on each call that the answer's count matches the length of its list.
  std::vector<std::string> listedIDs() {
    auto w = list(console("GET", "/api/zones"));
    EXPECT_EQ(w.code(), 200);
    std::vector<std::string> out;
    auto v = json(w);
    for (const auto& z : v.at("zones").as_array()) out.emplace_back(z.at("id").as_string());
    EXPECT_EQ(v.at("count").as_int64(), static_cast<int64_t>(out.size()));
    return out;
  }

  const std::function<void()> noHook_;
  // Members are destroyed in reverse order, so declaring the hub above srv_ lets it live longer
  // than the server that calls it.
  Hub hub_;  // outlives the server, which is shut down first
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<ZoneRoutes> routes_;
  std::unique_ptr<HTTPServer> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> events_;  // guarded by mu_
};

TEST_F(ZoneHubTest, AZoneRegisteredOverTheSocketGetsItsCommandsAndGoesWithTheConnection) {
  auto player = open();
  send(*player, R"({"zone":{"id":"den","name":"Den","capabilities":["seek"]}})");
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"den"});

  // The request is untidy on purpose: the action needs trimming and lower-casing, the ids hold a
  // duplicate and an empty text, and the position is zero.
  auto w = command("den", R"({"action":"  PLAY ","ids":[" e1","e1",""],"positionSec":0,
                              "payload":{"k":1}})");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto answer = json(w);
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("delivered"), true);
  EXPECT_EQ(answer.at("zone").at("name"), "Den");
  const auto& cmd = answer.at("command").as_object();
  EXPECT_EQ(cmd.at("action"), "play");
  EXPECT_EQ(cmd.at("source"), "api");
  EXPECT_EQ(cmd.at("zoneId"), "den");
  EXPECT_EQ(cmd.at("ids"), base::ParseJson(R"(["e1"])").value());
  // Zero was given and is kept, whereas volume and queue were not given and are left out.
  EXPECT_EQ(cmd.at("positionSec"), 0);
  EXPECT_FALSE(cmd.contains("volume"));
  EXPECT_FALSE(cmd.contains("queue"));
  const std::string id(cmd.at("id").as_string());
  EXPECT_EQ(id.substr(0, 4), "cmd-");
  // "cmd-" takes 4 characters and the 8 random bytes give 16.
  EXPECT_EQ(id.size(), 20u);

  // The frame reaches the owner although it subscribed to nothing.
  auto frame = player->ReadText();
  ASSERT_TRUE(frame);
  auto got = base::ParseJson(*frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("topic"), "zone.command");
  // The caller's answer and the player's frame carry the same command, down to its ID and issue
  // time.
  EXPECT_EQ(got->at("data"), answer.at("command"));

  const int evicted = events("evicted");
  player->Close();
  // Closing is asynchronous; the zone is certain to be gone only after the hub reports the
  // eviction.
  ASSERT_TRUE(waitEvents("evicted", evicted + 1));
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(command("den", R"({"action":"pause"})").code(), 404);
}

TEST_F(ZoneHubTest, NowPlayingAloneMakesAZoneAndTakeOversFollowTheRegistry) {
  auto a = open();
  // The connection owns no zone yet, so the hub registers one with a generated ID to hold the
  // object.
  send(*a, R"({"nowPlaying":{"title":"Song"}})");
  auto listed = listedIDs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].substr(0, 5), "zone-");
  // A registers a named zone (its generated one goes), B takes it over.
  send(*a, R"({"registerZone":{"id":"hall"}})");
  EXPECT_EQ(listedIDs(), std::vector<std::string>{"hall"});
  auto b = open();
  // Zone and now-playing come in one message, and both apply to "hall".
  send(*b, R"({"zone":{"id":"hall"},"nowPlaying":{"title":"B"}})");
  // A's next now-playing gives it a new generated zone; B's stays B's.
  send(*a, R"({"nowPlaying":{}})");
  listed = listedIDs();
  // These are "hall", now B's, and the new zone of A. Even an empty now-playing object is enough
  // to create one.
  ASSERT_EQ(listed.size(), 2u);
  auto target = hub_.zones().target("hall");
  ASSERT_TRUE(target);
  // A's later message must not have touched the zone that it lost.
  EXPECT_EQ(target->zone.nowPlaying.at("title"), "B");

  // Invalid IDs and wrongly typed zone members change nothing.
  send(*a, R"({"zone":{"id":"bad id"}})");
  // The previous ID fails validation for its space; this one is a number and already fails while
  // the member is read.
  send(*a, R"({"zone":{"id":7}})");
  EXPECT_EQ(listedIDs().size(), 2u);

  // Members cannot register zones.
  auto member = open("/member");
  // Tries all three members that can create a zone on a full connection.
  send(*member, R"({"zone":{"id":"m"},"registerZone":{"id":"m2"},"nowPlaying":{"x":1}})");
  EXPECT_EQ(listedIDs().size(), 2u);
}

TEST_F(ZoneHubTest, CommandRefusals) {
  auto player = open();
  send(*player, R"({"zone":{"id":"den"}})");
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;
  };
  // Each row fails for one reason: blank ID, unknown action, no action, wrong type, cut-off JSON,
  // wrongly typed payload, oversized body, unknown zone. Only the last gives 404.
  const std::vector<Case> cases = {
      {"  ", R"({"action":"play"})", 400, "zone id required"},
      {"den", R"({"action":"stop"})", 400, "unsupported zone command"},
      {"den", R"({})", 400, "unsupported zone command"},
      {"den", R"({"action":3})", 400, "json: member action is not a string"},
      {"den", R"({"action":"play")", 400, "unexpected end of input"},
      {"den", R"({"action":"play","payload":"x"})", 400, "json: member payload is not an object"},
      {"den", R"({"action":"play","x":")" + std::string(65536, 'x') + R"("})", 400,
       "http: request body too large"},
      {"nowhere", R"({"action":"play"})", 404, "zone not found"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the oversized body does not flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto w = command(c.id, c.body);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }

  // A member sees no zones and may not command one; the owner's paired
  // device may.
  addLibrary("lib");
  addUser("kid");
  // The grant covers a library only; it gives no right to zones.
  setGrants("kid", {grant("lib", true)});
  auto memberList = list(account("GET", "/api/zones", "kid"));
  EXPECT_EQ(memberList.code(), 200);
  // Listing answers a member with 200 and an empty list, while commanding a zone is refused with
  // 403.
  EXPECT_EQ(memberList.body(), "{\"zones\":[],\"count\":0}\n");
  auto refused = command(
      account("POST", "/api/zones/den/command", "kid", "acct-1", R"({"action":"play"})"), "den");
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(errorOf(refused), "access denied");
  auto byDevice = command(device("POST", "/api/zones/den/command", R"({"action":"next"})"), "den");
  EXPECT_EQ(byDevice.code(), 200) << byDevice.body();

  ZoneRoutes noHub({.hub = nullptr, .access = access_.get()});
  ResponseRecorder w;
  auto r = console("POST", "/api/zones/den/command", R"({"action":"play"})");
  // This call bypasses the command helper, so the path value has to be set here.
  r.pathValues["id"] = "den";
  noHub.zoneCommand(w, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(errorOf(w), "zones disabled");
}

TEST_F(ZoneHubTest, ACommandToAnOwnerWithAFullQueueDropsItWith410) {
  // The player never reads; its small receive buffer fills at once, then
  // 64 commands wait for it and the next one finds the queue full.
  auto player = open("/ws", /*rcvBuf=*/4096);
  send(*player, R"({"zone":{"id":"slow"}})");
  // The padding makes each frame large enough to fill the socket buffers soon, while 60 KiB plus
  // the rest stays below the body size refused in CommandRefusals.
  const std::string body =
      R"({"action":"seek","payload":{"pad":")" + std::string(60 * 1024, 'p') + R"("}})";
  int status = 200;
  int sent = 0;
  // Stops at the first answer other than 200. How many commands the system's buffers absorb
  // varies, so the loop has a generous limit instead of an exact number.
  for (; sent < 5000 && status == 200; ++sent) status = command("slow", body).code();
  ASSERT_EQ(status, 410) << "after " << sent << " commands";
  // The full queue cost the player its connection as well as the command: zone and client are both
  // gone, so the same command now finds no zone and gets 404 instead of 410.
  EXPECT_TRUE(listedIDs().empty());
  EXPECT_EQ(hub_.ClientCount(), 0u);
  EXPECT_EQ(command("slow", body).code(), 404);
}

}  // namespace
}  // namespace orvane::server

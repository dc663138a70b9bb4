/*
 * Drives the hub through a real HTTP server on a loopback port with real WebSocket clients, and
 * checks the member filter and the writer that cannot upgrade by direct calls. The fixture counts
 * the hub's observer events under its own lock, and its helpers wait on those counts, so a test
 * goes on once the hub has registered a client, applied a message or evicted a connection instead
 * of sleeping. To show that a frame was not sent, tests publish a later frame on the same
 * connection and check what arrived before it. The server has to stop before the hub and the
 * fixture's counters are destroyed.
 */
#include "server/live/live_hub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/http/http_server.h"
#include "server/http/middleware.h"
#include "server/routes/routes_ws.h"
#include "server/testing/recorder.h"
#include "server/testing/ws_client.h"

namespace orvane::server {

using access::AccessControl;
using access::MemberFrameAccess;
using http::Handler;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Request;
using http::ResponseWriter;
using http::WithConsole;
using live::Hub;
using live::memberWSFrameAllowed;
using routes::WebSocketRoutes;

namespace {

using namespace std::chrono_literals;
using testing::WSClient;

// A parse failure is recorded with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value; the test then goes on with a default JSON value.
base::JsonValue parse(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::JsonValue();
}

// A hub behind the real HTTP stack on port 0: "/ws" is the route as the
// server binds it (behind the console mark), "/raw" serves every caller
// unfiltered and "/member" with a member filter over access.
class LiveHubTest : public ::testing::Test {
 protected:
  // The observer is set before Listen, because the hub reads it without a lock once connections
  // arrive.
  void SetUp() override {
    hub_.setObserverForTest([this](std::string_view event) {
      // Events come from the server's threads as well as the test's, so the count changes under
      // mu_ and waiters are woken to check their predicate again.
      std::lock_guard lk(mu_);
      ++events_[std::string(event)];
      cv_.notify_all();
    });
    Handler routes = [this](ResponseWriter& w, Request& r) {
      if (r.path == "/ws") {
        routes_.webSocket(w, r);
      } else if (r.path == "/member") {
        // The lambda reads memberAccess_ at each request, not at SetUp, so a test can install its
        // fake later, as long as it does so before opening "/member".
        hub_.HandlerFiltered(w, r, Hub::MemberFilter(memberAccess_, "u1"), false);
      } else {
        // No filter is given, so these connections count as unfiltered, and the last argument lets
        // their zone members be obeyed.
        hub_.HandlerFiltered(w, r, nullptr, true);
      }
    };
    HTTPServerOptions o;
    o.addr = "127.0.0.1:0";
    // Local requests are the console, as the authentication middleware would
    // mark them; the rest stay unidentified.
    auto srv = HTTPServer::Listen(o, [routes](ResponseWriter& w, Request& r) {
      // Both conditions must hold: "localhost:8770" matches by its prefix, while a forwarding
      // header takes the mark away even from a localhost request.
      if (r.host.starts_with("localhost") && r.headers.Get("X-Forwarded-For").empty()) {
        r.ctx = WithConsole(r.ctx);
      }
      routes(w, r);
    });
    // ASSERT leaves SetUp here on failure with srv_ still null, which is why TearDown tests the
    // pointer before it shuts anything down.
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(*srv);
  }
  void TearDown() override {
    if (srv_) {
      // Shutdown has to happen here and not in the destructors: mu_, cv_ and events_ are declared
      // after srv_, so they are destroyed before it, while the observer needs them as long as
      // connections can report events.
      EXPECT_FALSE(srv_->Shutdown(60s));
    }
  }

  // Waits until event has happened n times in all; false after 10 s.
  bool waitEvents(const std::string& event, int n) {
    std::unique_lock lk(mu_);
    // The counts are totals since SetUp and are compared with >=, so an event that came before the
    // wait began still satisfies it. A name not seen yet is inserted with the count 0.
    return cv_.wait_for(lk, 60s, [&] { return events_[event] >= n; });
  }
  int events(const std::string& event) {
    std::lock_guard lk(mu_);
    return events_[event];
  }

  // A registered client of path (the test fails when it is not).
  std::unique_ptr<WSClient> open(const std::string& path = "/raw", int rcvBuf = 0) {
    // Read before the upgrade so that a fast registration cannot be missed: with 3 registered so
    // far the wait is for 4. This ties the event to this client only while a test opens one
    // connection at a time.
    const int before = events("registered");
    auto c = std::make_unique<WSClient>(srv_->Addr(), rcvBuf);
    // The Host "localhost" gives the connection the console mark, even on "/raw".
    EXPECT_EQ(c->Upgrade(path, "localhost").status, 101);
    EXPECT_TRUE(waitEvents("registered", before + 1));
    return c;
  }
  // Sends a message and waits until the hub has applied it.
  void send(WSClient& c, std::string_view text) {
    // The same counting as in open(): taken before the send, so the answer is found however soon
    // the hub applies the message. Messages the hub ignores are counted too, or the malformed ones
    // below would time out.
    const int before = events("message");
    c.SendText(text);
    EXPECT_TRUE(waitEvents("message", before + 1));
  }
  // The text messages a client received before the frame of topic "end",
  // which the test publishes last (frames reach one client in order).
  static std::vector<std::string> framesUntilEnd(WSClient& c) {
    std::vector<std::string> out;
    while (auto text = c.ReadText()) {
      if (text->find("\"topic\":\"end\"") != std::string::npos) return out;
      out.push_back(*text);
    }
    // A connection that ends before the marker leaves this entry in the result, so a test that
    // expects no frames fails instead of mistaking a lost connection for silence.
    out.push_back("<connection ended>");
    return out;
  }

  Hub hub_;  // outlives the server, which is shut down first
  const std::function<void()> noHook_;
  // Members are built in the order they are declared, so noHook_ has to stand before access_, and
  // hub_ and access_ before routes_, which takes their addresses.
  AccessControl access_{nullptr, noHook_};  // the console needs no catalogue
  WebSocketRoutes routes_{{.hub = &hub_, .access = &access_}};
  // Null until a test sets it; a member filter made from null refuses every frame.
  MemberFrameAccess* memberAccess_ = nullptr;
  std::unique_ptr<HTTPServer> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> events_;  // guarded by mu_
};

TEST_F(LiveHubTest, SubscribersGetFramesOfTheirExactTopicsAndMalformedMessagesAreIgnored) {
  auto scan = open();
  // The empty topic name and the zone with nothing but an id must not spoil the valid "scan" in
  // the same message; the publication on "" further down must not reach this client either.
  send(*scan, R"({"subscribe":["scan",""],"zone":{"id":"z"}})");
  auto capital = open();
  send(*capital, R"({"subscribe":["Scan"]})");
  auto both = open();
  // Naming a topic in both lists leaves the client unsubscribed, so the "queue" frame must not
  // arrive.
  send(*both, R"({"subscribe":["queue"],"unsubscribe":["queue"]})");
  auto wrongTypes = open();
  // One member of the wrong type voids the whole message: the next three messages each name "scan"
  // correctly, or beside a number, and still must not subscribe the client to it.
  send(*wrongTypes, R"({"subscribe":"scan"})");
  send(*wrongTypes, R"({"subscribe":["scan"],"unsubscribe":"queue"})");
  send(*wrongTypes, R"({"subscribe":["scan", 3]})");
  send(*wrongTypes, R"({"subscribe":["scan"],"nowPlaying":"x"})");
  send(*wrongTypes, "not json");
  send(*wrongTypes, R"(["scan"])");
  // Sent without waiting for a "message" event, which is reported for text messages. The "end"
  // subscription that follows on the same connection is applied after it, so a wrongly obeyed
  // binary frame would still show up.
  wrongTypes->SendFrame(WSClient::kBinary, R"({"subscribe":["scan"]})");
  for (auto* c : {scan.get(), capital.get(), both.get(), wrongTypes.get()}) {
    send(*c, R"({"subscribe":["end"],"unknown":1})");
  }

  hub_.Publish("scan", parse(R"({"libraryId":"lib1","phase":"walk","found":3})"));
  hub_.Publish("queue", parse(R"({"metadata":{"pending":1}})"));
  hub_.Publish("", parse("1"));
  // Published last on purpose: frames reach a client in order, so whatever it was due from the
  // three publications above is read before this one.
  hub_.Publish("end", parse("null"));

  // The frame holds exactly topic and data; data keeps its member order.
  EXPECT_EQ(framesUntilEnd(*scan),
            std::vector<std::string>{
                R"({"topic":"scan","data":{"libraryId":"lib1","phase":"walk","found":3}})"});
  EXPECT_TRUE(framesUntilEnd(*capital).empty());
  EXPECT_TRUE(framesUntilEnd(*both).empty());
  EXPECT_TRUE(framesUntilEnd(*wrongTypes).empty());

  // Unsubscribing later stops the frames; the connections stay open.
  send(*scan, R"({"unsubscribe":["scan"]})");
  // send() has already waited for the unsubscription to be applied, so this frame cannot overtake
  // it. The new "end" frame closes the second reading.
  hub_.Publish("scan", parse(R"({"libraryId":"lib1"})"));
  hub_.Publish("end", parse("null"));
  EXPECT_TRUE(framesUntilEnd(*scan).empty());
  EXPECT_EQ(hub_.ClientCount(), 4u);
}

TEST_F(LiveHubTest, The257thClientIsClosedWith1013UntilOneLeaves) {
  std::vector<std::unique_ptr<WSClient>> clients;
  // All 256 connections come from one caller, which works because open() marks them as the
  // console, and the cap of 8 connections per session does not bind the console.
  for (std::size_t i = 0; i < Hub::kMaxClients; ++i) clients.push_back(open());
  ASSERT_EQ(hub_.ClientCount(), 256u);

  WSClient extra(srv_->Addr());
  EXPECT_EQ(extra.Upgrade("/raw", "localhost").status, 101);  // accepted, then closed
  // ReadText gives nothing once the close frame arrives; the code and reason are then found in
  // lastClose().
  EXPECT_EQ(extra.ReadText(), std::nullopt);
  ASSERT_TRUE(extra.lastClose());
  EXPECT_EQ(extra.lastClose()->closeCode(), 1013);
  EXPECT_EQ(extra.lastClose()->closeReason(), "server at capacity");
  extra.SendClose(1013);
  extra.Close();
  EXPECT_EQ(events("refused"), 1);

  clients.front()->Close();
  // The hub notices the closed socket on a server thread. Without this wait the next open() could
  // still find 256 clients registered and be refused.
  ASSERT_TRUE(waitEvents("evicted", 1));
  clients.push_back(open());
  EXPECT_EQ(hub_.ClientCount(), 256u);
}

TEST_F(LiveHubTest, ASlowClientIsDroppedAndOthersKeepReceiving) {
  // The slow client never reads; its small receive buffer fills at once.
  auto slow = open("/raw", /*rcvBuf=*/4096);
  send(*slow, R"({"subscribe":["scan"]})");
  auto fast = open();
  send(*fast, R"({"subscribe":["scan"]})");

  // At 32 KiB a frame the socket buffers fill quickly. The limit of 5000 frames, about 156 MiB,
  // ends the loop if the slow client is never dropped.
  const std::string pad(32 * 1024, 'p');
  int published = 0;
  // Each frame is published once the fast client has the one before, so
  // only the slow client falls behind. Once its socket is full, 64 frames
  // wait for it and the next one drops it.
  for (; published < 5000 && events("evicted") == 0; ++published) {
    base::JsonObject data;
    data["n"] = published;
    data["pad"] = pad;
    hub_.Publish("scan", data);
    // Reading here paces the publisher, so the fast client's own queue of 64 frames cannot fill
    // up, and the number checked below shows that it missed no frame.
    auto got = fast->ReadText();
    ASSERT_TRUE(got) << "frame " << published;
    ASSERT_EQ(parse(*got).at("data").at("n").as_int64(), published);
  }
  // Exactly one eviction, together with one client left, means the slow connection went and the
  // fast one stayed.
  ASSERT_EQ(events("evicted"), 1) << "after " << published << " frames";
  EXPECT_EQ(hub_.ClientCount(), 1u);

  hub_.Publish("scan", parse(R"({"n":"after"})"));
  auto after = fast->ReadText();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, R"({"topic":"scan","data":{"n":"after"}})");
  // Dropped without a closing handshake.
  EXPECT_TRUE(slow->EndsWithoutCloseFrame());
}

TEST_F(LiveHubTest, AMessageOverTheReadLimitClosesWith1009) {
  auto c = open();
  // A message of exactly the limit is still applied.
  std::string exact = R"({"subscribe":["scan"],"pad":")";
  // The opening text is 29 bytes and the closing quote and brace are 2, so the padding is 65536 -
  // 29 - 2 = 65505 bytes. The size is read before anything is appended.
  exact += std::string(Hub::kReadLimitBytes - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), Hub::kReadLimitBytes);
  send(*c, exact);
  hub_.Publish("scan", parse("1"));
  EXPECT_EQ(c->ReadText(), R"({"topic":"scan","data":1})");

  // One byte over the limit. Blanks are no valid message anyway, but a malformed text is merely
  // ignored, so the close with 1009 can come from the size alone.
  c->SendText(std::string(Hub::kReadLimitBytes + 1, ' '));
  EXPECT_EQ(c->ReadText(), std::nullopt);
  ASSERT_TRUE(c->lastClose());
  EXPECT_EQ(c->lastClose()->closeCode(), 1009);
  EXPECT_EQ(c->lastClose()->closeReason(), "read limited at 65537 bytes");
  c->SendClose(1009);
  c->Close();
  // The count is read only after the eviction was reported, since the hub removes the client on
  // another thread.
  EXPECT_TRUE(waitEvents("evicted", 1));
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(LiveHubTest, TheUpgradeTakesOnlyTheRequestsOwnOrigin) {
  struct Case {
    std::string name;
    std::string headers;
    int want;
  };
  // This host does not get the console mark, and "/raw" asks for none, so the Origin check alone
  // decides between 101 and 403. The port belongs to the comparison: an Origin without one means
  // 80 for http, which differs from 8770.
  const std::string host = "media.example:8770";
  const std::vector<Case> cases = {
      {"no Origin", "", 101},
      {"same origin", "Origin: http://media.example:8770\r\n", 101},
      {"same origin, other case", "Origin: http://MEDIA.example:8770\r\n", 101},
      {"same origin behind TLS",
       "Origin: https://media.example:8770\r\nX-Forwarded-Proto: https\r\n", 101},
      {"other host", "Origin: http://evil.example:8770\r\n", 403},
      {"other port", "Origin: http://media.example:8771\r\n", 403},
      {"default port", "Origin: http://media.example\r\n", 403},
      {"other scheme", "Origin: https://media.example:8770\r\n", 403},
      {"plain page behind TLS", "Origin: http://media.example:8770\r\nX-Forwarded-Proto: https\r\n",
       403},
      {"null", "Origin: null\r\n", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a connection of its own, because after a 101 the socket speaks WebSocket and
    // takes no further HTTP request.
    WSClient c(srv_->Addr());
    auto a = c.Upgrade("/raw", host, tc.headers);
    EXPECT_EQ(a.status, tc.want);
  }
  WSClient c(srv_->Addr());
  auto a = c.Upgrade("/raw", host, "Origin: http://evil.example\r\n");
  // The refusal quotes the Origin and the Host as sent and is plain text, unlike the JSON error of
  // the "/ws" route.
  EXPECT_EQ(a.body,
            "request Origin \"http://evil.example\" is not authorized for Host "
            "\"media.example:8770\"\n");
  EXPECT_EQ(a.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(LiveHubTest, OnlyTheLocalConsoleOpensTheRoute) {
  {
    WSClient c(srv_->Addr());
    EXPECT_EQ(c.Upgrade("/ws", "localhost:8770").status, 101);
  }
  // Each pair breaks one half of the console condition: the first has another host, the second has
  // the right host but came through a proxy.
  for (const auto& [host, headers] : std::vector<std::pair<std::string, std::string>>{
           {"media.example", ""}, {"localhost", "X-Forwarded-For: 203.0.113.9\r\n"}}) {
    SCOPED_TRACE(host + " " + headers);
    WSClient c(srv_->Addr());
    auto a = c.Upgrade("/ws", host, headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "{\"error\":\"access denied\"}\n");
  }
}

TEST_F(LiveHubTest, CloseAllDropsEveryClientAndRefusesNewOnes) {
  auto a = open();
  auto b = open();
  send(*a, R"({"subscribe":["scan"]})");
  hub_.CloseAll();
  EXPECT_EQ(hub_.ClientCount(), 0u);
  EXPECT_TRUE(a->EndsWithoutCloseFrame());
  EXPECT_TRUE(b->EndsWithoutCloseFrame());
  hub_.Publish("scan", parse("1"));  // reaches nobody

  WSClient late(srv_->Addr());
  // A closed hub still answers the upgrade, because a WebSocket close code can be sent only on an
  // open WebSocket; the client learns of the refusal from the 1013.
  EXPECT_EQ(late.Upgrade("/raw", "localhost").status, 101);
  EXPECT_EQ(late.ReadText(), std::nullopt);
  ASSERT_TRUE(late.lastClose());
  EXPECT_EQ(late.lastClose()->closeCode(), 1013);
  EXPECT_EQ(late.lastClose()->closeReason(), "server at capacity");
  late.SendClose(1013);
  late.Close();
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(LiveHubTest, AValueThatCannotBeEncodedIsLoggedAndSentToNobody) {
  testing::LogCapture logs;
  auto c = open();
  send(*c, R"({"subscribe":["scan","end"]})");
  base::JsonObject data;
  data["progress"] = std::numeric_limits<double>::quiet_NaN();
  hub_.Publish("scan", data);
  // The bad number sits in an array here and in an object above: encoding has to fail for the
  // whole frame wherever the value is nested.
  hub_.Publish("scan", base::JsonArray{std::numeric_limits<double>::infinity()});
  // Arrives as the first frame if neither value was sent, and shows that the failed encodings left
  // the connection usable.
  hub_.Publish("end", parse("null"));
  EXPECT_TRUE(framesUntilEnd(*c).empty());
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ws: marshal frame topic=scan: json: unsupported value: NaN"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ws: marshal frame topic=scan: json: unsupported value: +Inf"),
            lines.end());
  EXPECT_EQ(hub_.ClientCount(), 1u);  // the connection stays
}

// The access layer as the member filter sees it: user "u1" owns profile
// "p1", "u2" owns "p2"; entity "hidden" is not visible to u1.
class FakeMemberAccess final : public MemberFrameAccess {
 public:
  // The answer is the same for every user; tests steer it through reach and policyFails.
  base::Result<Reach> PolicyReach(const base::Context&, std::string_view) override {
    if (policyFails) return base::Error::New("policy lookup failed");
    return reach;
  }
  base::Result<std::optional<std::string>> ProfileOwner(const base::Context&,
                                                        std::string_view profileId) override {
    // Keeps the id as the filter passed it, so that a test can check it was trimmed before the
    // lookup.
    profiles.emplace_back(profileId);
    if (profileId == "broken") return base::Error::New("profile lookup failed");
    if (profileId == "p1") return std::optional<std::string>("u1");
    if (profileId == "p2") return std::optional<std::string>("u2");
    // An unknown profile is a successful lookup without an owner, a different path from the error
    // for "broken"; the filter must refuse both.
    return std::optional<std::string>();
  }
  base::Result<bool> EntityVisible(const base::Context&, std::string_view,
                                   std::string_view entityId) override {
    entities.emplace_back(entityId);
    if (entityId == "broken") return base::Error::New("visibility lookup failed");
    return entityId != "hidden";
  }

  // The one reach under which a member's frames can pass, so the cases below fail or pass by their
  // topic and data.
  Reach reach = Reach::kSome;
  bool policyFails = false;
  std::vector<std::string> profiles;
  std::vector<std::string> entities;
};

TEST(MemberFrameFilterTest, PassesOnlyProgressOfTheMembersProfilesAndVisibleEntities) {
  struct Case {
    std::string name;
    std::string topic;
    std::string data;
    bool want;
  };
  const std::vector<Case> cases = {
      {"own profile, visible entity", "progress", R"({"entityId":"e1","profileId":"p1"})", true},
      {"texts are trimmed", "progress", R"({"entityId":" e1 ","profileId":"\tp1\n"})", true},
      {"other topic", "scan", R"({"entityId":"e1","profileId":"p1"})", false},
      {"no profileId", "progress", R"({"entityId":"e1"})", false},
      {"blank profileId", "progress", R"({"entityId":"e1","profileId":"  "})", false},
      {"profileId not a text", "progress", R"({"entityId":"e1","profileId":7})", false},
      {"no entityId", "progress", R"({"profileId":"p1"})", false},
      {"data not an object", "progress", R"(["e1","p1"])", false},
      {"another user's profile", "progress", R"({"entityId":"e1","profileId":"p2"})", false},
      {"unknown profile", "progress", R"({"entityId":"e1","profileId":"p9"})", false},
      {"profile lookup fails", "progress", R"({"entityId":"e1","profileId":"broken"})", false},
      {"hidden entity", "progress", R"({"entityId":"hidden","profileId":"p1"})", false},
      {"visibility lookup fails", "progress", R"({"entityId":"broken","profileId":"p1"})", false},
  };
  const auto ctx = base::Context::Background();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new fake for each case keeps the recorded lookups and settings of one case out of the
    // next.
    FakeMemberAccess access;
    EXPECT_EQ(memberWSFrameAllowed(ctx, &access, "u1", tc.topic, parse(tc.data)), tc.want);
  }
  FakeMemberAccess trimmed;
  ASSERT_TRUE(memberWSFrameAllowed(ctx, &trimmed, "u1", "progress",
                                   parse(R"({"entityId":" e1 ","profileId":" p1 "})")));
  // The padded texts would pass this fake's visibility check even untrimmed, so the recorded ids
  // are compared as well.
  EXPECT_EQ(trimmed.profiles, std::vector<std::string>{"p1"});
  EXPECT_EQ(trimmed.entities, std::vector<std::string>{"e1"});

  // The policy is read afresh for every frame: a member who now reaches
  // every library, none, or whose policy cannot be read gets nothing more
  // on this connection.
  const auto own = parse(R"({"entityId":"e1","profileId":"p1"})");
  for (auto reach : {MemberFrameAccess::Reach::kAll, MemberFrameAccess::Reach::kDenied}) {
    FakeMemberAccess access;
    access.reach = reach;
    EXPECT_FALSE(memberWSFrameAllowed(ctx, &access, "u1", "progress", own));
  }
  FakeMemberAccess failing;
  failing.policyFails = true;
  EXPECT_FALSE(memberWSFrameAllowed(ctx, &failing, "u1", "progress", own));
  // Without the access layer nothing passes.
  EXPECT_FALSE(memberWSFrameAllowed(ctx, nullptr, "u1", "progress", own));
}

TEST_F(LiveHubTest, AMemberConnectionGetsOnlyItsOwnProgressFrames) {
  FakeMemberAccess access;
  // Must be set before open(), since the filter is bound to this pointer when the request is
  // served.
  memberAccess_ = &access;
  auto member = open("/member");
  // Subscribes to all three topics, so a frame that stays away was held back by the filter and not
  // by a missing subscription.
  send(*member, R"({"subscribe":["progress","scan","activity"],"nowPlaying":{}})");
  hub_.Publish("scan", parse(R"({"libraryId":"lib1"})"));
  hub_.Publish("activity", parse(R"({"sessions":[]})"));
  // Frame "a" names no profile, "b" names another user's and "c" a hidden entity, so "d" is the
  // first one that may pass.
  hub_.Publish("progress", parse(R"({"id":"a","entityId":"e1","positionSec":3})"));
  hub_.Publish("progress", parse(R"({"id":"b","entityId":"e1","profileId":"p2"})"));
  hub_.Publish("progress", parse(R"({"id":"c","entityId":"hidden","profileId":"p1"})"));
  hub_.Publish("progress", parse(R"({"id":"d","entityId":"e1","profileId":"p1"})"));
  hub_.Publish("progress", parse(R"({"id":"last","entityId":"e2","profileId":"p1"})"));
  // An "end" marker would be filtered out on this connection, so order serves instead: if "d"
  // comes first, the five frames before it were refused, and "last" right after it shows that
  // nothing came between.
  auto first = member->ReadText();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"topic":"progress","data":{"id":"d","entityId":"e1","profileId":"p1"}})");
  auto second = member->ReadText();
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("\"id\":\"last\""), std::string::npos) << *second;
}

TEST(WebSocketRoutesTest, AWriterThatCannotUpgradeAnswers500) {
  Hub hub;
  const std::function<void()> noHook;
  AccessControl access(nullptr, noHook);
  WebSocketRoutes routes({.hub = &hub, .access = &access});
  testing::ResponseRecorder w;
  Request r = testing::MakeRequest("GET", "/ws");
  // No middleware runs in front of this direct call, so the console mark is set by hand; without
  // it the route would answer 403 before trying the upgrade.
  r.ctx = WithConsole(r.ctx);
  routes.webSocket(w, r);
  EXPECT_EQ(w.code(), 500);
  // The failed upgrade must leave no client behind that would take up a place in the hub.
  EXPECT_EQ(hub.ClientCount(), 0u);
}

}  // namespace
}  // namespace orvane::server

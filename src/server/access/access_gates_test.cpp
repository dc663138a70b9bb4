// Every route pattern of the server behind the real authentication
// middleware, walked with the four kinds of caller: the local console, a
// paired device (the owner), a household member signed in with an account
// token, and an anonymous caller. Each route's gate is checked against the
// table below, which is written from what each route must require, not read
// from the route table.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/context.h"
#include "base/json.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/access/auth_middleware.h"
#include "server/routes/routes_auth.h"
#include "server/routes/route_table.h"
#include "server/server.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AccountClaims;
using access::AccountVerifier;
using access::AuthMiddleware;
using access::AuthMiddlewareOptions;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Router;
using routes::AuthRouteOptions;
using routes::RegisterAuthRoutes;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// What a refused caller must see on a route. A pattern missing from the table below counts as
// kNone, and kOwnerThenView stacks two checks of which the owner check must answer first.
enum class Gate { kNone, kOwner, kView, kPlay, kOwnerThenView, kConsole };

// The routes that must be gated, and how.
const std::map<std::string, Gate>& expectedGates() {
  // Built once, on the first call, and handed out by reference, so the find() and end() that the
  // test compares come from the same map.
  static const std::map<std::string, Gate> gates = [] {
    std::map<std::string, Gate> g;
    // The keys are compared with the router's patterns as whole strings, so the method, the single
    // space and the wildcard names must match exactly.
    for (const char* p : {"POST /api/libraries/{id}/scan",
                          "DELETE /api/libraries/{id}/scan",
                          "POST /api/libraries/{id}/enrich",
                          "POST /api/enrich/backfill",
                          "GET /api/scans",
                          "GET /api/import-queue",
                          "GET /api/metadata-maintenance",
                          "POST /api/metadata-maintenance",
                          "GET /api/metadata/coverage",
                          "POST /api/version-sets/group",
                          "DELETE /api/version-sets/{setId}/members/{memberId}",
                          "PUT /api/version-sets/{setId}/primary",
                          "GET /api/unmatched",
                          "GET /api/libraries/{id}/unmatched",
                          "POST /api/unmatched/{fileId}/assign",
                          "POST /api/unmatched/delete-broken",
                          "POST /api/collections",
                          "DELETE /api/collections/{id}",
                          "POST /api/collections/{id}/items",
                          "DELETE /api/collections/{id}/items/{entityId}",
                          "GET /api/remote-access",
                          "PUT /api/remote-access",
                          "GET /api/access/audit",
                          "GET /api/health-report",
                          "POST /api/health-report",
                          "GET /api/admin/activity",
                          "GET /api/diag",
                          "GET /api/diag/streams",
                          "GET /api/devices",
                          "DELETE /api/devices/{id}"}) {
      g[p] = Gate::kOwner;
    }
    // Each of these names one entity. The test fills in one that the member has no library for, so
    // the refusal comes from visibility and not from the owner check.
    for (const char* p :
         {"GET /api/entities/{id}", "POST /api/entities/{id}/watched",
          "GET /api/entities/{id}/related", "GET /api/entities/{id}/franchise-titles",
          "POST /api/favorites/{entityId}", "DELETE /api/favorites/{entityId}",
          "GET /api/video/{entityId}/tracks", "GET /api/video/{entityId}/trickplay.vtt",
          "GET /api/video/{entityId}/markers", "GET /api/entities/{id}/waveform",
          "GET /api/progress/{entityId}", "PUT /api/progress/{entityId}",
          "DELETE /api/progress/{entityId}", "POST /api/play-events/{entityId}",
          "GET /artwork/{entityId}"}) {
      g[p] = Gate::kView;
    }
    // GET and HEAD of the same path are separate patterns and need an entry each. The trickplay
    // image belongs here although its .vtt index needs only the view gate.
    for (const char* p :
         {"POST /api/items/{entityId}/playback-info", "POST /api/playback/prewarm/{entityId}",
          "GET /api/play-sessions/{entityId}/{sessionId}",
          "POST /api/play-sessions/{entityId}/{sessionId}/heartbeat",
          "DELETE /api/play-sessions/{entityId}/{sessionId}", "GET /subtitles/{entityId}/{track}",
          "GET /api/video/{entityId}/trickplay.jpg", "GET /playback/{entityId}/{sessionId}/{asset}",
          "HEAD /playback/{entityId}/{sessionId}/{asset}"}) {
      g[p] = Gate::kPlay;
    }
    // The entity is hidden from the member here too, so an "access denied" answer would mean that
    // the view check ran before the owner check.
    g["POST /api/listen-later/{entityId}"] = Gate::kOwnerThenView;
    g["PUT /api/entities/{id}/artwork/selection"] = Gate::kOwnerThenView;
    for (const char* p :
         {"GET /debug/pprof/", "GET /debug/pprof/profile", "GET /debug/pprof/trace"}) {
      g[p] = Gate::kConsole;
    }
    return g;
  }();
  return gates;
}

// Paths the middleware lets through without a caller.
bool publicPath(std::string_view path) {
  // These must be matched before the prefixes, since "/api/" would otherwise claim all three and
  // report them as closed.
  if (path == "/api/health" || path == "/api/pair" || path == "/api/pair/claim") return true;
  // Neither path ends in a slash, so the prefix list would miss them: "/mcp/" covers only what
  // lies below it.
  if (path == "/ws" || path == "/mcp") return false;
  for (std::string_view prefix :
       {"/mcp/", "/api/", "/playback/", "/subtitles/", "/stream/", "/artwork/"}) {
    if (path.starts_with(prefix)) return false;
  }
  // Whatever is left counts as open to the middleware, "/debug/pprof/" included, where the route's
  // own gate does the refusing.
  return true;
}

// A member's account token, as the account service would vouch for it.
class FakeAccounts final : public AccountVerifier {
 public:
  std::optional<AccountClaims> ValidateAccountToken(const base::Context&,
                                                    std::string_view token) override {
    // Only this token is vouched for. The account id must equal the one seedCatalogue gives the
    // member, because ResolveAccountUser then finds the user by that link and returns before it
    // looks at the email.
    if (token != "brw_member") return std::nullopt;
    return AccountClaims{.active = true, .accountId = "acct-member", .email = "m@example.com"};
  }
};

enum class Who { kConsole, kDevice, kMember, kAnonymous };

const char* name(Who who) {
  switch (who) {
    case Who::kConsole:
      return "console";
    case Who::kDevice:
      return "owner device";
    case Who::kMember:
      return "member";
    case Who::kAnonymous:
      return "anonymous";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new caller kind lacks a case.
  return "?";
}

// Gives an empty string when the body is not a JSON object or has no text under "error". Checks
// that forbid a message therefore pass on a picture or a stream, while checks that require one
// fail.
std::string errorOf(const ResponseRecorder& w) {
  auto v = base::ParseJson(w.body());
  if (!v || !v->is_object()) return "";
  const auto* e = v->as_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->as_string()) : "";
}

// Each test gets a fresh fixture with its own database. A request goes through handler_, which is
// the middleware, then outer_, and from there to the pairing routes or to the server.
class AccessGatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "catalogue.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The server gets a plain pointer and store_ keeps the ownership, so the store has to outlive
    // the server.
    server_ = New(store_.get(), nullptr, nullptr, nullptr, "test");
    auto pairing = auth::Auth::New(&store_->DB(), &store_->ReadDB());
    ASSERT_TRUE(pairing) << pairing.error().message();
    pairing_ = std::move(*pairing);
    // The hook, the pairing routes and the middleware all use this one object, so a token claimed
    // from it is known to each of them.
    server_->Hooks.Pairing = pairing_.get();

    AuthRouteOptions routeOpts;
    // The lambda holds the raw server pointer, so no request may be served once TearDown has reset
    // server_.
    routeOpts.IsOwner = [srv = server_.get()](const base::Context& ctx, std::string_view id) {
      return srv->shared().access.isEnabledOwner(ctx, id);
    };
    // Both calls return an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(RegisterAuthRoutes(outer_, *pairing_, std::move(routeOpts)));
    ASSERT_FALSE(outer_.Handle("/", server_->Handler()));
    AuthMiddlewareOptions opts;
    opts.Account = &accounts_;
    // The token check is faked but the mapping is not: the member's claims go through the real
    // resolver and the seeded household tables.
    opts.ResolveAccountUser = [srv = server_.get()](const base::Context& ctx,
                                                    const AccountClaims& claims) {
      return srv->shared().access.ResolveAccountUser(ctx, claims);
    };
    opts.RemoteAccessEnabled = [srv = server_.get()](const base::Context&) {
      return srv->RemoteAccessEnabled();
    };
    handler_ = AuthMiddleware([this](ResponseWriter& w, Request& r) { outer_.Serve(w, r); },
                              *pairing_, std::move(opts));

    // Users and grants have to be in place before the first request, as each policy is read from
    // them.
    seedCatalogue();
    // The code is made from the loopback address and claimed from the address that as() later
    // gives the device.
    auto code = pairing_->NewPairingCode("127.0.0.1", "tablet");
    ASSERT_TRUE(code) << code.error().message();
    auto claimed =
        pairing_->Claim(base::Context::Background(), "192.168.1.20", code->code, "tablet", "web");
    ASSERT_TRUE(claimed) << claimed.error().message();
    deviceToken_ = claimed->token;
  }

  void TearDown() override {
    // The server goes before pairing_ because its hook points there. The null check covers a SetUp
    // that stopped before the server was made.
    if (server_) server_->Shutdown();
    server_.reset();
    pairing_.reset();
  }

  // Two libraries with one entity each; the member is granted only the
  // first.
  void seedCatalogue() {
    const base::Context ctx = base::Context::Background();
    // The fatal checks of GoogleTest return without a value, so this lambda must stay void.
    auto exec = [&](std::string_view sql) {
      auto res = store_->DB().Exec(ctx, sql);
      ASSERT_TRUE(res) << sql << ": " << res.error().message();
    };
    // The link rows come last because they name the ids inserted before them. An entity belongs to
    // a library only through a file: e-hidden leads to f-private and so to lib-private.
    for (const char* sql : {
             "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
             " ('lib-shared','Shared','music','music','t','t'),"
             " ('lib-private','Private','music','music','t','t')",
             "INSERT INTO files(id,library_id,uri,path,scan_status) VALUES"
             " ('f-shared','lib-shared','file:///m/a.flac','/m/a.flac','completed'),"
             " ('f-private','lib-private','file:///p/b.flac','/p/b.flac','completed')",
             "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES"
             " ('e-visible','music.track','A','t','t'), ('e-hidden','music.track','B','t','t')",
             "INSERT INTO file_entities(file_id,entity_id,role) VALUES"
             " ('f-shared','e-visible','track'), ('f-private','e-hidden','track')",
         }) {
      exec(sql);
    }
    auto member = store_->household().CreateUser(
        ctx, core::User{.id = "member", .accountId = "acct-member", .displayName = "M"});
    ASSERT_TRUE(member) << member.error().message();
    // canPlay is needed as well as canView, or the playback request for e-visible in the second
    // test would be refused.
    auto grants = store_->household().ReplaceLibraryGrants(
        ctx, "member",
        {core::LibraryGrant{.libraryId = "lib-shared", .canView = true, .canPlay = true}});
    ASSERT_TRUE(grants) << grants.error().message();
  }

  // Every caller starts on the home network, and only the console moves to loopback. It needs the
  // local Host too, since the address alone does not make a caller the console.
  Request as(Who who, Request r) const {
    r.remoteAddr = "192.168.1.20:50000";
    r.host = "nas.local:8770";
    switch (who) {
      case Who::kConsole:
        r.remoteAddr = "127.0.0.1:50000";
        r.host = "localhost:8770";
        break;
      case Who::kDevice:
        r.headers.Set("Authorization", "Bearer " + deviceToken_);
        break;
      case Who::kMember:
        r.headers.Set("Authorization", "Bearer brw_member");
        break;
      case Who::kAnonymous:
        break;
    }
    // Set after the switch so that the header carries the same host as the field, also for the
    // console.
    r.headers.Set("Host", r.host);
    return r;
  }

  ResponseRecorder serve(Request r) {
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Members are destroyed in reverse order, so the store closes its database before tmp_, declared
  // first, is destroyed.
  TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<auth::Auth> pairing_;
  FakeAccounts accounts_;
  Router outer_;
  Handler handler_;
  std::string deviceToken_;
};

// A concrete request for a pattern: wildcards filled with the hidden
// entity (or a plain value), bodies empty.
Request requestFor(std::string_view pattern, std::string_view entity) {
  // A pattern without a method is requested with GET.
  std::string method = "GET";
  std::string path(pattern);
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    method = std::string(pattern.substr(0, space));
    path = std::string(pattern.substr(space + 1));
  }
  std::string out;
  // With "e-hidden", "/api/play-sessions/{entityId}/{sessionId}" becomes
  // "/api/play-sessions/e-hidden/x". An {id} gets the entity id even where it names a library or a
  // device.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    // Every opening brace must have its closing one. Setting i to the closing brace lets the
    // loop's increment step past it.
    auto end = path.find('}', i);
    std::string_view wildcard(path.data() + i + 1, end - i - 1);
    out += (wildcard == "entityId" || wildcard == "id") ? std::string(entity) : "x";
    i = end;
  }
  if (out == "/debug/pprof/profile") out += "?seconds=1";  // not the default half minute
  return MakeRequest(method, out);
}

TEST_F(AccessGatesTest, EveryRouteGatesEveryKindOfCaller) {
  // These are the patterns of the server's own router. The pairing routes registered on outer_ are
  // not among them.
  const auto patterns = server_->routes().BuildRouter().Patterns();
  ASSERT_FALSE(patterns.empty());
  // The walk below starts from the router, so without this loop an entry whose route was renamed
  // or removed would go unnoticed.
  for (const auto& [pattern, gate] : expectedGates()) {
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), pattern), patterns.end())
        << "no route " << pattern;
  }
  for (const std::string& pattern : patterns) {
    const auto it = expectedGates().find(pattern);
    // A route that needs a gate must be entered in the table by hand. Left out, it is held only to
    // the rules for kNone, which expect nothing particular of a member.
    const Gate gate = it == expectedGates().end() ? Gate::kNone : it->second;
    for (Who who : {Who::kConsole, Who::kDevice, Who::kMember, Who::kAnonymous}) {
      Request r = as(who, requestFor(pattern, "e-hidden"));
      const std::string path = r.path;
      // The live hub would upgrade a real connection; the recorder cannot.
      if (path == "/ws" && who != Who::kAnonymous) continue;
      // The MCP event stream lasts until its client goes: its client has
      // gone already, so the stream answers its first event and ends.
      base::CancelableContext gone = base::WithCancel(r.ctx);
      if (pattern == "GET /mcp") {
        gone.cancel();
        r.ctx = gone.ctx;
      }
      auto w = serve(r);
      const std::string err = errorOf(w);
      // The trace is attached to each failure in the rest of this round, so the checks below need
      // no message of their own.
      SCOPED_TRACE(pattern + " as " + name(who) + ": " + std::to_string(w.code()) + " " + err);

      // This comes before the anonymous case because these paths pass the middleware: the refusal
      // is a 403 from the gate and not a 401. The owner's device is refused as well.
      if (gate == Gate::kConsole) {
        if (who == Who::kConsole) {
          // Only the refusal is ruled out, since the handler may fail for reasons of its own.
          EXPECT_NE(err, "forbidden");
        } else {
          EXPECT_EQ(w.code(), 403);
          EXPECT_EQ(err, "forbidden");
        }
        continue;
      }
      if (who == Who::kAnonymous) {
        if (publicPath(path)) {
          EXPECT_NE(w.code(), 401);
        } else {
          EXPECT_EQ(w.code(), 401);
          EXPECT_EQ(err, "authentication required");
        }
        continue;
      }
      // Everyone below got through the middleware.
      EXPECT_NE(err, "authentication required");
      // This would mean that the device or member token was sent but not accepted.
      EXPECT_NE(err, "invalid or revoked session");
      // The console and the owner's device pass every gate.
      if (who == Who::kConsole || who == Who::kDevice) {
        // The status is not compared, because a made-up id such as "x" may well end in an error
        // from the handler itself.
        if (gate != Gate::kNone) {
          EXPECT_NE(err, "owner access is required");
          EXPECT_NE(err, "access denied");
        }
        continue;
      }
      // The member.
      switch (gate) {
        case Gate::kOwner:
        case Gate::kOwnerThenView:
          EXPECT_EQ(w.code(), 403);
          EXPECT_EQ(err, "owner access is required");
          break;
        case Gate::kView:
        case Gate::kPlay:
          // Both refusals of a member are 403, so only the text shows which gate answered.
          EXPECT_EQ(w.code(), 403);
          EXPECT_EQ(err, "access denied");
          break;
        // kConsole was dealt with above and is listed to keep the switch complete. An ungated
        // route may answer a member as it likes.
        case Gate::kNone:
        case Gate::kConsole:
          break;
      }
    }
  }
}

// The counterpart of the walk above: the same member and the same kinds of gate, but an entity it
// was granted, which shows that the refusals depend on the entity.
TEST_F(AccessGatesTest, AMemberPassesTheEntityGatesOfItsOwnLibrary) {
  for (const char* pattern : {"GET /api/entities/{id}", "POST /api/items/{entityId}/playback-info",
                              "GET /artwork/{entityId}"}) {
    auto w = serve(as(Who::kMember, requestFor(pattern, "e-visible")));
    const std::string err = errorOf(w);
    // Other failures are accepted, since the seeded file paths are only rows in the database.
    EXPECT_NE(w.code(), 403) << pattern << ": " << err;
    EXPECT_NE(w.code(), 401) << pattern << ": " << err;
  }
}

// The hole this closes: a loopback caller that is not the console, by its
// Host or a forwarding header, reached the settings.
TEST_F(AccessGatesTest, LoopbackCallersThatAreNotTheConsoleNeedAToken) {
  struct Case {
    const char* name;
    const char* host;
    const char* forwarded;
  };
  // Each row departs from the console's request in one point: the first changes the Host, the
  // second keeps it and adds the forwarding header.
  const Case cases[] = {
      {"foreign host", "example.com", nullptr},
      {"forwarded", "localhost:8770", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "PUT"}) {
      // Built without as(), which would set a matching host. No Authorization header is sent, so
      // the middleware has nothing but the address and headers to go by.
      Request r = MakeRequest(method, "/api/settings");
      r.remoteAddr = "127.0.0.1:50000";
      r.host = c.host;
      r.headers.Set("Host", c.host);
      if (c.forwarded != nullptr) r.headers.Set("X-Forwarded-For", c.forwarded);
      if (std::string_view(method) == "PUT") r.body = "{}";
      auto w = serve(r);
      EXPECT_EQ(w.code(), 401) << c.name << " " << method;
      EXPECT_EQ(errorOf(w), "authentication required") << c.name << " " << method;
    }
  }
}

}  // namespace
}  // namespace orvane::server

/*
 * Checks a whole server's HTTP surface: which services it offers, the exact list of route
 * patterns, who is let in, what unmatched paths answer, and what gets logged. Most tests call the
 * handler in memory, wrapped so that a request counts as the local console; two also call it
 * unwrapped to see the refusal. The last test instead puts the server behind the authentication
 * middleware on a loopback socket and talks plain HTTP to it. The fixture's server is built
 * without a database, so the routes tried here are ones that answer without it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/json.h"
#include "modes/registry.h"
#include "server/access/auth_middleware.h"
#include "server/http/http_server.h"
#include "server/http/middleware.h"
#include "server/routes/route_table.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/pairing_db.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::AuthMiddleware;
using access::AuthMiddlewareOptions;
using http::corsOriginConfig;
using http::EmbeddedWebFiles;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Request;
using http::ResponseWriter;
using http::Router;
using routes::Admits;
using routes::InfraDeps;
using routes::OfferedServices;
using routes::RegisterInfra;
using routes::Route;

namespace {

using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Gives each test a fresh server and its handler wrapped as the console. A test that needs other
// options replaces server_ and then has to rebuild handler_ too, because the wrapped handler
// belongs to the server it was taken from.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument is the store; null means that no catalogue is behind the routes.
    server_ = New(nullptr, &registry_, nullptr, EmbeddedWebFiles(), "1.2.3");
    handler_ = testing::AsConsole(server_->Handler());
  }

  // Serves r as the local console.
  ResponseRecorder serve(Request r) {
    // The request comes in by value, so a test can pass a temporary although the handler takes a
    // mutable reference, and changes made while serving do not reach the caller's copy.
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Gets the "error" text out of a JSON answer. A body that is not a JSON object or has no such
  // key yields a marker holding the whole body, so a failed comparison shows what was really
  // answered.
  static std::string errorOf(const ResponseRecorder& w) {
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object() || !v->get_object().contains("error"))
      return "<no error: " + w.body() + ">";
    return std::string(v->get_object().at("error").as_string());
  }

  // Declared before server_, which is given its address: members are destroyed in reverse order,
  // so the registry outlives the server.
  modes::Registry registry_;
  std::unique_ptr<Server> server_;
  server::http::Handler handler_;
};

// A service is offered when every route of it has a handler and it has at
// least one; the health report besides needs a reporter.
TEST(OfferedServicesTest, EveryRouteOfAServiceMustBeBuilt) {
  // Only its presence matters: a row with this handler counts as built, while a row with {} holds
  // an empty handler and counts as unbuilt.
  const server::http::Handler built = [](ResponseWriter&, Request&) {};
  struct Case {
    const char* name;
    std::vector<Route> rows;
    bool reporter;
    std::vector<std::string> want;
  };
  // In "all built", five rows give four names, since /api/ask belongs to no offered service. In
  // "one agent route unbuilt", one empty handler out of two is enough to drop "agent". The
  // import-queue row guards against matching on the bare prefix "/api/import", and "no reporter"
  // shows that two built health-report rows are not enough by themselves.
  const std::vector<Case> cases = {
      {"no rows", {}, true, {}},
      {"all built",
       {{"POST /api/agent/semantic", Admits::kSignedIn, "a", built},
        {"POST /api/ask", Admits::kSignedIn, "b", built},
        {"GET /api/health-report", Admits::kOwner, "c", built},
        {"GET /api/import/status", Admits::kSignedIn, "d", built},
        {"GET /api/account/steam/friends", Admits::kSignedIn, "e", built}},
       true,
       {"agent", "healthReport", "import", "steamFriends"}},
      {"one agent route unbuilt",
       {{"POST /api/agent/semantic", Admits::kSignedIn, "a", built},
        {"GET /api/agent/features/{id}", Admits::kSignedIn, "b", {}}},
       true,
       {}},
      {"the import queue is not the import service",
       {{"GET /api/import-queue", Admits::kOwner, "a", built}},
       true,
       {}},
      {"no reporter",
       {{"GET /api/health-report", Admits::kOwner, "a", built},
        {"POST /api/health-report", Admits::kOwner, "a", built}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OfferedServices(c.rows, c.reporter), c.want) << c.name;
  }
}

// This build has no Steam friends handlers, and the server has no health
// reporter until the entry point sets one: the health answer offers only
// the agent and import routes.
TEST_F(RoutesTest, HealthAnswerOffersNoUnbuiltService) {
  auto w = serve(MakeRequest("GET", "/api/health"));
  ASSERT_EQ(w.code(), 200);
  auto v = base::ParseJson(w.body());
  ASSERT_TRUE(v && v->is_object()) << w.body();
  // Comparing the serialized array checks the order of the names as well as their presence.
  EXPECT_EQ(base::SerializeJson(v->as_object().at("services")), R"(["agent","import"])")
      << w.body();
}

// The list is compared as a whole, position by position, so a route that is added, dropped or
// moved fails this test until the list is changed to match. The health-report routes stand here
// although the health answer does not offer that service: registration does not depend on the
// reporter. Two patterns, the support bundle and the final "/", carry no method.
TEST_F(RoutesTest, RegistersTheWholeRouteTable) {
  const std::vector<std::string> want = {
      "GET /debug/pprof/",
      "GET /debug/pprof/profile",
      "GET /debug/pprof/trace",
      "GET /api/health",
      "GET /api/hydrate",
      "GET /api/hydrate/status",
      "GET /api/datasets",
      "GET /api/modes",
      "GET /api/libraries",
      "POST /api/libraries",
      "PUT /api/libraries/{id}",
      "DELETE /api/libraries/{id}",
      "POST /api/libraries/{id}/scan",
      "DELETE /api/libraries/{id}/scan",
      "POST /api/libraries/{id}/enrich",
      "POST /api/enrich/backfill",
      "GET /api/scans",
      "GET /api/import-queue",
      "GET /api/metadata-maintenance",
      "POST /api/metadata-maintenance",
      "GET /api/metadata/coverage",
      "GET /api/unmatched",
      "GET /api/libraries/{id}/unmatched",
      "POST /api/unmatched/{fileId}/assign",
      "POST /api/unmatched/delete-broken",
      "GET /api/entities",
      "GET /api/entities/{id}",
      "PUT /api/entities/{id}/artwork/selection",
      "POST /api/version-sets/group",
      "DELETE /api/version-sets/{setId}/members/{memberId}",
      "PUT /api/version-sets/{setId}/primary",
      "POST /api/entities/{id}/watched",
      "GET /api/entities/{id}/related",
      "GET /api/entities/{id}/franchise-titles",
      "GET /api/titles/{tconst}/similar",
      "GET /api/people/{nconst}/known-for",
      "GET /api/people/{nconst}/filmography",
      "GET /api/music/genre-cards",
      "GET /api/artists/{name}/discography",
      "GET /api/labels/{name}/roster",
      "GET /api/browse/{kind}/{name}",
      "GET /api/favorites",
      "POST /api/favorites/{entityId}",
      "DELETE /api/favorites/{entityId}",
      "GET /api/listen-later",
      "POST /api/listen-later/{entityId}",
      "GET /api/progress",
      "GET /api/progress/{entityId}",
      "PUT /api/progress/{entityId}",
      "DELETE /api/progress/{entityId}",
      "GET /api/continue",
      "POST /api/play-events/{entityId}",
      "GET /api/home",
      "GET /api/mode/{id}/nav",
      "GET /api/home/rails",
      "GET /api/home/recent-artists",
      "GET /api/home/listening",
      "GET /api/home/recommended-artists",
      "GET /api/entities/{id}/waveform",
      "GET /api/stations",
      "GET /api/stations/{id}/queue",
      "GET /api/mixes",
      "GET /api/mixes/history",
      "POST /api/items/{entityId}/playback-info",
      "GET /api/play-sessions/{entityId}/{sessionId}",
      "POST /api/play-sessions/{entityId}/{sessionId}/heartbeat",
      "DELETE /api/play-sessions/{entityId}/{sessionId}",
      "POST /api/playback/prewarm/{entityId}",
      "GET /api/video/{entityId}/tracks",
      "GET /api/video/{entityId}/trickplay.vtt",
      "GET /api/video/{entityId}/trickplay.jpg",
      "GET /api/video/{entityId}/markers",
      "GET /stream/{entityId}",
      "HEAD /stream/{entityId}",
      "GET /subtitles/{entityId}/{track}",
      "GET /playback/{entityId}/{sessionId}/{asset}",
      "HEAD /playback/{entityId}/{sessionId}/{asset}",
      "GET /artwork/{entityId}",
      "GET /api/search",
      "POST /api/query",
      "POST /api/query-plan",
      "POST /api/agent/plan",
      "POST /api/ask",
      "GET /api/agent/search",
      "POST /api/agent/semantic",
      "POST /api/agent/similar",
      "GET /api/agent/facets",
      "GET /api/agent/entity/{id}",
      "GET /api/agent/features/{id}",
      "POST /api/agent/playlist",
      "POST /api/agent/playback",
      "GET /api/agent/players",
      "GET /api/zones",
      "POST /api/zones/{id}/command",
      "POST /mcp",
      "GET /mcp",
      "GET /api/collections",
      "POST /api/collections",
      "GET /api/collections/{id}",
      "DELETE /api/collections/{id}",
      "POST /api/collections/{id}/items",
      "DELETE /api/collections/{id}/items/{entityId}",
      "GET /api/profiles",
      "POST /api/profiles",
      "DELETE /api/profiles/{id}",
      "POST /api/profiles/{id}/activate",
      "GET /api/users",
      "GET /api/sharing",
      "POST /api/users",
      "PATCH /api/users/{id}",
      "DELETE /api/users/{id}",
      "GET /api/users/{id}/identities",
      "POST /api/users/{id}/identities",
      "DELETE /api/users/{id}/identities/{bindingId}",
      "GET /api/users/{id}/grants",
      "PUT /api/users/{id}/grants",
      "GET /api/invitations",
      "POST /api/invitations",
      "POST /api/invitations/claim",
      "POST /api/invitations/{id}/revoke",
      "GET /api/remote-access",
      "PUT /api/remote-access",
      "GET /api/access/audit",
      "GET /api/devices",
      "DELETE /api/devices/{id}",
      "GET /api/admin/activity",
      "POST /api/import/plex/validate",
      "POST /api/import/plex/preview",
      "POST /api/import/roon/validate",
      "POST /api/import/roon/preview",
      "POST /api/import/apply",
      "POST /api/import/resume",
      "GET /api/import/status",
      "POST /api/import/libraries/confirm",
      "GET /api/settings",
      "PUT /api/settings",
      "GET /api/health-report",
      "POST /api/health-report",
      "/api/support-bundle",
      "GET /api/plugins",
      "POST /api/plugins/rescan",
      "POST /api/plugins/{id}/enable",
      "POST /api/plugins/{id}/disable",
      "POST /api/console/repair-music-artists",
      "POST /api/console/backfill-artwork-hashes",
      "POST /api/console/reindex",
      "GET /api/diag",
      "GET /api/diag/streams",
      "GET /api/smb/shares",
      "POST /api/smb/shares",
      "DELETE /api/smb/shares",
      "GET /api/smb/browse",
      "GET /api/fs/browse",
      "GET /ws",
      "GET /api/favicon",
      "GET /plugins/{id}/{asset...}",
      "HEAD /plugins/{id}/{asset...}",
      "/",
  };
  EXPECT_EQ(server_->routes().BuildRouter().Patterns(), want);
}

TEST_F(RoutesTest, UnmarkedRequestIsNotTheConsole) {
  // The same local-looking request, without the console middleware in front.
  auto handler = server_->Handler();
  // The same path answers normally through serve(), so the 403 comes from the missing console mark
  // and not from the route.
  ResponseRecorder w;
  auto r = MakeRequest("GET", "/api/remote-access");
  handler(w, r);
  EXPECT_EQ(w.code(), 403);
}

TEST_F(RoutesTest, RemoteAccessAnswer) {
  auto w = serve(MakeRequest("GET", "/api/remote-access"));
  EXPECT_EQ(w.body(), "{\"enabled\":true}\n");
}

TEST_F(RoutesTest, UnknownAPIPathsAnswerJSONNotFound) {
  // An unknown name, an unknown tail below a known route, the bare prefix, and a known route with
  // a trailing slash: none of them may fall through to the web client's page, which a caller
  // expecting JSON could not read.
  for (const char* target : {"/api/nope", "/api/entities/e1/nope", "/api/", "/api/health/"}) {
    SCOPED_TRACE(target);
    auto w = serve(MakeRequest("GET", target));
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(errorOf(w), "not found");
  }
  // A known path with a method it has no route for gets the same 404, not a 405.
  auto w = serve(MakeRequest("POST", "/api/health"));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(errorOf(w), "not found");
}

TEST_F(RoutesTest, OtherPathsServeTheWebClient) {
  // "/ws/" and "/mcp/x" only resemble the registered "/ws" and "/mcp". Routes match exactly, so
  // these land on the "/" pattern like any client-side path and get the HTML page.
  for (const char* target : {"/", "/index.html", "/library/music/albums", "/ws/", "/mcp/x"}) {
    SCOPED_TRACE(target);
    auto w = serve(MakeRequest("GET", target));
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(w.body().find("<div id=\"app\">"), std::string::npos);
    EXPECT_NE(w.sent().Get("Content-Security-Policy"), "");
  }
}

TEST_F(RoutesTest, ProfilingIndex) {
  auto w = serve(MakeRequest("GET", "/debug/pprof/"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("profile"), std::string::npos);
  // No route is registered for this name, so the console gets a 404.
  w = serve(MakeRequest("GET", "/debug/pprof/heap"));
  EXPECT_EQ(w.code(), 404);
  // A request nobody marked as the console.
  auto handler = server_->Handler();
  // The same unknown path gives 403 here and 404 above: the access check comes before the
  // not-found answer.
  ResponseRecorder lan;
  auto r = MakeRequest("GET", "/debug/pprof/heap");
  handler(lan, r);
  EXPECT_EQ(lan.code(), 403);
}

TEST_F(RoutesTest, CPUProfile) {
  // Asks for a one-second profile to keep the test short.
  auto w = serve(MakeRequest("GET", "/debug/pprof/profile?seconds=1"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(w.body().empty());
  // The declared length must equal the bytes sent, so a client can tell a truncated profile from a
  // whole one.
  EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
}

TEST_F(RoutesTest, RequestsAreLoggedButPreflightsAreNot) {
  ServerOptions opts;
  opts.CORSOrigins = corsOriginConfig({"http://app.example", "", ""});  // QUORVEX_WEB_APP_ORIGIN
  // The old server goes first; handler_ still refers to it until it is reassigned below, so
  // nothing may be served in between.
  server_.reset();
  server_ = NewWithOptions(nullptr, &registry_, nullptr, EmbeddedWebFiles(), "1.2.3", opts);
  handler_ = testing::AsConsole(server_->Handler());
  // Starts after the server is built, so that anything logged during construction stays out of the
  // counts below.
  LogCapture log;
  auto pre = MakeRequest("OPTIONS", "/api/health");
  // Matches the configured origin, which makes this a preflight that the CORS layer answers itself
  // with 204.
  pre.headers.Set("Origin", "http://app.example");
  EXPECT_EQ(serve(pre).code(), 204);
  EXPECT_TRUE(log.lines().empty());

  auto w = serve(MakeRequest("GET", "/api/health"));
  // The header is present even when the count is zero.
  EXPECT_EQ(w.sent().Get("X-DB-Queries"), "0");
  auto lines = log.lines();
  // Exactly one line for two requests: the preflight added none. It is an ASSERT because lines[0]
  // is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"request\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"path\":\"/api/health\""), std::string::npos);
}

// One request over a real socket; the whole answer as text.
std::string roundTrip(const std::string& addr, const std::string& request) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // Returned as text, so the caller's status comparison fails and prints it.
    return "<connect failed>";
  }
  (void)::send(fd, request.data(), request.size(), 0);
  // Reads until the peer closes the connection or an error occurs. Requests therefore have to
  // carry "Connection: close"; on a connection kept alive, the loop would go on waiting after the
  // answer.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(RoutesTest, OverTheWire) {
  LogCapture log;
  // Declared before the pairing database made in it, so the folder is removed only after the
  // database object is gone.
  testing::TempDir tmp;
  testing::PairingDB pairing(tmp.path());
  // Two layers: the infrastructure routes sit directly on the outer router, and "/" hands
  // everything else to the server's own handler.
  Router outer;
  ASSERT_FALSE(RegisterInfra(outer, InfraDeps{}));
  ASSERT_FALSE(outer.Handle("/", server_->Handler()));
  // The lambda below holds this pointer, so copies of the handler share one router and keep it
  // alive.
  auto shared = std::make_shared<Router>(std::move(outer));
  HTTPServerOptions opts;
  // Port 0 lets the system pick a free port; Addr() then tells which one, so parallel test runs do
  // not collide.
  opts.addr = "127.0.0.1:0";
  auto listening = HTTPServer::Listen(
      opts, AuthMiddleware([shared](ResponseWriter& w, Request& r) { shared->Serve(w, r); },
                           pairing.pairing(), AuthMiddlewareOptions{}));
  // Has to stop the test on failure, because the next line dereferences both the result and the
  // pointer in it.
  ASSERT_TRUE(listening) << listening.error().message();
  auto& http = **listening;

  std::string local =
      roundTrip(http.Addr(),
                "GET /api/remote-access HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, so this compares the version and status code and leaves
  // out the reason phrase.
  EXPECT_EQ(local.substr(0, 12), "HTTP/1.1 200") << local;
  EXPECT_NE(local.find("X-DB-Queries: 0\r\n"), std::string::npos) << local;
  EXPECT_NE(local.find("{\"enabled\":true}"), std::string::npos) << local;

  // Also comes over loopback; only the Host header differs from the request above. A local peer
  // address alone is thus not enough to be treated as the console.
  std::string foreign = roundTrip(
      http.Addr(),
      "GET /api/remote-access HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.substr(0, 12), "HTTP/1.1 401") << foreign;

  // The outer routes pass neither CORS nor the request log.
  std::string status = roundTrip(
      http.Addr(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status.substr(0, 12), "HTTP/1.1 200") << status;
  // The server's own answers carry this header, even with a count of 0, so its absence shows that
  // the outer router answered.
  EXPECT_EQ(status.find("X-DB-Queries"), std::string::npos) << status;
  // Shutdown returns an error value that is false on success: the server must wind down within
  // five seconds.
  EXPECT_FALSE(http.Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvane::server

/*
 * Drives the request middleware without a network: the tests build requests or header values, run
 * the code under test, often over a recording writer, and look at the returned value, the recorded
 * answer or the captured log lines. Tables cover the console check and the cross-site rules. The
 * CORS and cross-site tests share a fixture that turns three named settings into the allowed
 * origins, with nothing read from the process environment. The request log tests check status,
 * byte and query counts, including what is counted after the status has gone out.
 */
#include "server/http/middleware.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/access/auth_middleware.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::isLocalConsole;
using http::addVary;
using http::CORSMiddleware;
using http::corsOriginAllowed;
using http::corsOriginConfig;
using http::CountingResponseWriter;
using http::Headers;
using http::isConsole;
using http::isCrossSiteWrite;
using http::isForeignOrigin;
using http::normalizeCORSOrigin;
using http::Request;
using http::RequestLogMiddleware;
using http::ResponseWriter;
using http::WithConsole;
using http::WithSession;

namespace {

using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;

// --- console mark ---

TEST(ConsoleTest, Cases) {
  struct Case {
    const char* name;
    const char* remote;
    const char* host;
    const char* header;  // an extra header name, or nullptr
    bool want;
  };
  // A local console needs a loopback peer, a loopback host and no forwarding header. Each false
  // row breaks just one of the three, so a failing row points at the rule concerned.
  const Case cases[] = {
      {"localhost", "127.0.0.1:50000", "localhost", nullptr, true},
      {"localhost with port", "127.0.0.1:50000", "localhost:8770", nullptr, true},
      {"ipv4 host", "127.0.0.1:50000", "127.0.0.1:8770", nullptr, true},
      {"ipv6", "[::1]:50000", "[::1]:8770", nullptr, true},
      {"ipv6 without port", "[::1]:50000", "[::1]", nullptr, true},
      {"host case", "127.0.0.1:50000", "LocalHost", nullptr, true},
      {"other loopback peer", "127.0.0.2:50000", "localhost", nullptr, true},
      {"mapped loopback peer", "[::ffff:127.0.0.1]:50000", "localhost", nullptr, true},
      {"foreign host from loopback", "127.0.0.1:50000", "example.com", nullptr, false},
      {"lookalike host", "127.0.0.1:50000", "localhost.example.com", nullptr, false},
      {"any loopback host", "127.0.0.1:50000", "127.0.0.2", nullptr, true},
      {"no host", "127.0.0.1:50000", "", nullptr, false},
      {"lan peer", "192.168.1.20:50000", "localhost", nullptr, false},
      {"mapped lan peer", "[::ffff:192.168.1.20]:50000", "localhost", nullptr, false},
      {"no peer", "", "localhost", nullptr, false},
      {"x-forwarded-for", "127.0.0.1:50000", "localhost", "X-Forwarded-For", false},
      {"x-forwarded-host", "127.0.0.1:50000", "localhost", "x-forwarded-host", false},
      {"forwarded", "127.0.0.1:50000", "localhost", "Forwarded", false},
      {"x-real-ip", "127.0.0.1:50000", "localhost", "X-Real-IP", false},
      {"tunnel", "127.0.0.1:50000", "localhost", "Cf-Connecting-Ip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest("GET", "/api/libraries");
    r.remoteAddr = c.remote;
    r.host = c.host;
    if (c.header) r.headers.Set(c.header, "203.0.113.9");
    EXPECT_EQ(isLocalConsole(r, {}), c.want);
  }
  // A trusted proxy's own address is never the console, whatever it
  // forwards.
  auto r = MakeRequest("GET", "/api/libraries");
  r.remoteAddr = "127.0.0.1:50000";
  r.host = "localhost";
  // The same peer and host pass in the table above with an empty proxy list, so the listed proxy
  // alone turns the answer.
  EXPECT_FALSE(isLocalConsole(r, {"127.0.0.1"}));
}

TEST(ConsoleTest, OnlyTheConsoleMarkCounts) {
  auto r = MakeRequest("GET", "/");
  EXPECT_FALSE(isConsole(r));  // a local-looking request that no middleware marked
  r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
  EXPECT_FALSE(isConsole(r));
  // The new context starts from Background, so the session is gone and the mark alone is tested.
  r.ctx = WithConsole(base::Context::Background());
  EXPECT_TRUE(isConsole(r));
}

// --- CORS ---

// Holds the values of the three origin variables as a test sets them; the
// layers get the origins the program would configure from them.
class CORSTest : public ::testing::Test {
 protected:
  // The order is the order of priority: origins() passes the values on in this sequence and
  // corsOriginConfig takes the first that is not blank.
  static constexpr const char* kVars[] = {"QUORVEX_WEB_APP_ORIGIN", "ORVANE_WEB_APP_ORIGIN",
                                          "QUORVEX_CORS_ORIGINS"};
  void set(const char* name, const char* value) { values_[name] = value; }
  void unset(const char* name) { values_.erase(name); }
  std::vector<std::string> origins() const {
    std::vector<std::string> values;
    for (const char* v : kVars) {
      auto it = values_.find(v);
      values.push_back(it == values_.end() ? std::string() : it->second);
    }
    return corsOriginConfig(values);
  }

  // Runs a request through the CORS layer; reached tells whether the next
  // handler ran.
  ResponseRecorder serve(Request r, bool& reached) {
    // Cleared here, so one variable can serve several calls in a test. r is taken by value, which
    // leaves the caller's request as it was for the next call.
    reached = false;
    ResponseRecorder w;
    CORSMiddleware(
        [&reached](ResponseWriter& w, Request&) {
          reached = true;
          w.WriteHeader(200);
        },
        origins())(w, r);
    return w;
  }

  // googletest builds a new fixture for each test, so the map starts empty and no setting carries
  // over.
  std::map<std::string, std::string> values_;
};

TEST_F(CORSTest, NormalizeOrigin) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Path, query, fragment, user name and outer blanks fall away, while an explicit port stays.
  // "localhost:3000" is refused because it has no http or https scheme.
  const Case cases[] = {
      {"  HTTP://App.Example.COM:8443/path?q#f ", "http://app.example.com:8443"},
      {"https://example.com", "https://example.com"},
      {"http://[::1]:8770", "http://[::1]:8770"},
      {"http://user@example.com", "http://example.com"},
      {"ftp://example.com", ""},
      {"example.com", ""},
      {"localhost:3000", ""},
      {"http://", ""},
      {"*", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeCORSOrigin(c.in), c.want);
  }
}

TEST_F(CORSTest, FirstNonEmptyVariableDecides) {
  set("QUORVEX_WEB_APP_ORIGIN", "   ");
  set("ORVANE_WEB_APP_ORIGIN", " https://a.example , ,http://b.example:81 ");
  set("QUORVEX_CORS_ORIGINS", "https://c.example");
  // The blank first variable is passed over and the second decides alone; the third is not merged
  // in, though it holds a valid origin.
  EXPECT_EQ(origins(), (std::vector<std::string>{"https://a.example", "http://b.example:81"}));
  EXPECT_TRUE(corsOriginAllowed("http://b.example:81", origins()));
  EXPECT_FALSE(corsOriginAllowed("https://c.example", origins()));

  unset("ORVANE_WEB_APP_ORIGIN");
  EXPECT_TRUE(corsOriginAllowed("https://c.example", origins()));  // the next variable decides
}

TEST_F(CORSTest, StarAndEmptyConfigurationAllowNothing) {
  EXPECT_FALSE(corsOriginAllowed("https://a.example", origins()));
  set("QUORVEX_CORS_ORIGINS", "*");
  EXPECT_FALSE(corsOriginAllowed("https://a.example", origins()));
  // Both sides would normalise to "", and corsOriginAllowed returns false for an empty origin
  // before it compares.
  EXPECT_FALSE(corsOriginAllowed("*", origins()));
}

TEST_F(CORSTest, NoOriginGetsNoCORSHeaders) {
  set("QUORVEX_WEB_APP_ORIGIN", "http://localhost:5173");
  bool reached = false;
  // An OPTIONS request without Origin is no preflight, so it goes on to the handler.
  auto w = serve(MakeRequest("OPTIONS", "/api/health"), reached);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(w.sent().Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(w.sent().Has("Vary"));
}

TEST_F(CORSTest, AllowedPreflightIsAnsweredHere) {
  set("QUORVEX_WEB_APP_ORIGIN", "http://app.example:8443");
  auto r = MakeRequest("OPTIONS", "/api/settings");
  r.headers.Set("Origin", " HTTP://APP.Example:8443/ ");
  bool reached = false;
  auto w = serve(r, reached);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.code(), 204);
  EXPECT_EQ(w.body(), "");
  const Headers& h = w.sent();
  // The answer repeats the header trimmed but otherwise as sent, not in the normalised form used
  // for the comparison.
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "HTTP://APP.Example:8443/");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "GET, HEAD, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Range, X-Requested-With");
  EXPECT_EQ(h.Get("Access-Control-Expose-Headers"),
            "Accept-Ranges, Content-Length, Content-Range, Location, X-Total-Count, "
            "X-Subtitle-Burn-In-Required, X-DB-Queries");
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                        "Access-Control-Request-Headers"}));
}

TEST_F(CORSTest, AllowedRequestIsHandedOnWithHeaders) {
  set("QUORVEX_WEB_APP_ORIGIN", "http://app.example:8443");
  auto r = MakeRequest("GET", "/api/health");
  r.headers.Set("Origin", "http://app.example:8443");
  bool reached = false;
  auto w = serve(r, reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(w.sent().Get("Access-Control-Allow-Origin"), "http://app.example:8443");
}

TEST_F(CORSTest, RefusedOrigin) {
  set("QUORVEX_WEB_APP_ORIGIN", "http://app.example:8443");
  auto r = MakeRequest("OPTIONS", "/api/settings");
  r.headers.Set("Origin", "http://app.example:9000");
  bool reached = false;
  auto w = serve(r, reached);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.code(), 403);
  // The layer passes the text without a line end; the plain error reply adds it.
  EXPECT_EQ(w.body(), "CORS origin not allowed\n");
  EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");

  // For a method other than OPTIONS the refusal only leaves out the CORS headers; the handler
  // still runs.
  r.method = "GET";
  w = serve(r, reached);
  EXPECT_TRUE(reached);
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(w.sent().Has("Access-Control-Allow-Origin"));
}

// --- cross-site writes ---

// Uses CORSTest for its clean origin configuration.
using CrossSiteTest = CORSTest;

TEST_F(CrossSiteTest, WritesFromOtherSitesAreRefusedOnEveryPath) {
  set("QUORVEX_CORS_ORIGINS", "http://app.example:5173");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    const char* site;    // Sec-Fetch-Site, or nullptr
    const char* origin;  // Origin, or nullptr
    const char* proto;   // X-Forwarded-Proto, or nullptr
    bool refused;
  };
  // Sec-Fetch-Site is judged first, then Origin. With host "media.lan:80" and an http origin that
  // names media.lan without a port, both keys end in ":80" and match. With no host the own key is
  // empty and matches nothing. The last row is refused although its origin is allowed, since
  // "cross-site" already decides.
  const Case cases[] = {
      {"cross-site post", "POST", "/api/libraries", "localhost:8770", "cross-site", nullptr,
       nullptr, true},
      {"cross-site on a public path", "POST", "/api/pair", "localhost:8770", "cross-site", nullptr,
       nullptr, true},
      {"cross-site on a web file", "PUT", "/index.html", "localhost:8770", "cross-site", nullptr,
       nullptr, true},
      {"method not exactly GET", "get", "/api/libraries", "localhost:8770", "cross-site", nullptr,
       nullptr, true},
      {"cross-site get", "GET", "/api/libraries", "localhost:8770", "cross-site", nullptr, nullptr,
       false},
      {"cross-site head", "HEAD", "/stream/1", "localhost:8770", "cross-site", nullptr, nullptr,
       false},
      {"cross-site options", "OPTIONS", "/api/libraries", "localhost:8770", "cross-site", nullptr,
       nullptr, false},
      {"site not exactly cross-site", "POST", "/api/libraries", "localhost:8770", "Cross-Site",
       nullptr, nullptr, false},
      {"same-site without origin", "POST", "/api/libraries", "localhost:8770", "same-site", nullptr,
       nullptr, false},
      {"no browser headers (curl)", "POST", "/api/libraries", "localhost:8770", nullptr, nullptr,
       nullptr, false},
      {"foreign origin", "POST", "/api/libraries", "localhost:8770", nullptr, "http://evil.example",
       nullptr, true},
      {"foreign origin, same-origin claimed", "DELETE", "/api/libraries/1", "localhost:8770",
       "same-origin", "http://evil.example", nullptr, true},
      {"foreign origin on a get", "GET", "/api/libraries", "localhost:8770", nullptr,
       "http://evil.example", nullptr, false},
      {"null origin", "POST", "/api/libraries", "localhost:8770", nullptr, "null", nullptr, true},
      {"empty origin", "POST", "/api/libraries", "localhost:8770", nullptr, "", nullptr, true},
      {"own origin", "POST", "/api/libraries", "localhost:8770", "same-origin",
       "http://localhost:8770", nullptr, false},
      {"own origin in other case with slash", "POST", "/api/libraries", "LocalHost:8770", nullptr,
       "HTTP://localhost:8770/", nullptr, false},
      {"own origin by default port", "POST", "/api/libraries", "media.lan:80", nullptr,
       "http://media.lan", nullptr, false},
      {"own host, other port", "POST", "/api/libraries", "localhost:8770", nullptr,
       "http://localhost:8771", nullptr, true},
      {"own host, other scheme", "POST", "/api/libraries", "localhost:8770", nullptr,
       "https://localhost:8770", nullptr, true},
      {"https behind a tls front", "POST", "/api/libraries", "media.example", nullptr,
       "https://media.example", "https", false},
      {"http origin behind a tls front", "POST", "/api/libraries", "media.example", nullptr,
       "http://media.example", "https", true},
      {"own origin with a path", "POST", "/api/libraries", "localhost:8770", nullptr,
       "http://localhost:8770/app", nullptr, true},
      {"no host to compare with", "POST", "/api/libraries", "", nullptr, "http://localhost",
       nullptr, true},
      {"origin the cors setting allows", "POST", "/api/libraries", "localhost:8770", "same-site",
       "http://app.example:5173", nullptr, false},
      {"cors-allowed origin sent cross-site", "POST", "/api/libraries", "localhost:8770",
       "cross-site", "http://app.example:5173", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest(c.method, c.path);
    r.host = c.host;
    r.headers.Set("Host", c.host);
    r.headers.Set("Content-Type", "text/plain");
    // nullptr leaves a header out, while "" sends it empty. The difference matters for Origin:
    // without the header the POST passes, with an empty value it is refused.
    if (c.site) r.headers.Set("Sec-Fetch-Site", c.site);
    if (c.origin) r.headers.Set("Origin", c.origin);
    if (c.proto) r.headers.Set("X-Forwarded-Proto", c.proto);
    // The path takes no part in the result; the varied paths show that no route is exempt.
    EXPECT_EQ(isCrossSiteWrite(r, origins()), c.refused);
  }
}

TEST_F(CrossSiteTest, ForeignOrigin) {
  set("QUORVEX_CORS_ORIGINS", "https://app.example");
  struct Case {
    std::vector<const char*> origins;
    bool foreign;
  };
  // The rows count on MakeRequest giving the host "localhost". A user name makes originKey return
  // "", and the CORS form, which drops the user, is not on the allowed list, so that row is
  // foreign.
  const Case cases[] = {
      {{}, false},
      {{"http://localhost"}, false},
      {{"https://app.example"}, false},
      {{"http://localhost", "http://evil.example"}, true},  // every value must pass
      {{"file://"}, true},
      {{"not a url"}, true},
      {{"http://user@localhost"}, true},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const char* o : c.origins) name += std::string(o) + " ";
    SCOPED_TRACE(name);
    auto r = MakeRequest("GET", "/ws");  // the method plays no part here
    // Add, not Set, because Set would leave only the last of several Origin values.
    for (const char* o : c.origins) r.headers.Add("Origin", o);
    EXPECT_EQ(isForeignOrigin(r, origins()), c.foreign);
  }
}

TEST(AddVary, KeepsNamesAlreadyListed) {
  Headers h;
  h.Add("Vary", "Accept-Encoding, origin");
  // Found as the second item of the existing value in another case, so nothing is added.
  addVary(h, "Origin");
  addVary(h, "Access-Control-Request-Method");
  addVary(h, "access-control-request-method");
  EXPECT_EQ(h.Values("Vary"),
            (std::vector<std::string>{"Accept-Encoding, origin", "Access-Control-Request-Method"}));
}

// --- request log ---

// The JSON object of the one "request" line among lines.
std::optional<base::JsonObject> requestEvent(const std::vector<std::string>& lines) {
  std::optional<base::JsonObject> out;
  for (const auto& line : lines) {
    auto v = base::ParseJson(line);
    // contains comes first because at fails on a missing key; log lines without an event name are
    // passed over.
    if (v && v->is_object() && v->get_object().contains("event") &&
        v->get_object().at("event") == "request") {
      // EXPECT and not ASSERT: an ASSERT returns without a value, which this function cannot do.
      EXPECT_FALSE(out.has_value()) << "more than one request line";
      out = v->get_object();
    }
  }
  return out;
}

TEST(RequestLog, LineForAHandlerThatWritesNothing) {
  LogCapture log;
  auto r = MakeRequest("POST", "/api/x?y=1");
  r.remoteAddr = "[2001:db8::7]:4242";
  ResponseRecorder w;
  // The handler sets no status and writes nothing, so the line must fall back to status 200 and 0
  // bytes.
  RequestLogMiddleware([](ResponseWriter&, Request&) {})(w, r);

  // The line is there at once only because the recorder has run its WhenSent callback by the time
  // the middleware returns.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto ev = requestEvent(lines);
  ASSERT_TRUE(ev);
  std::vector<std::string> keys;
  for (const auto& m : *ev) keys.emplace_back(m.key());
  // The event name joins the seven fields the middleware sets. The comparison is exact, so a new
  // field has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "db_queries", "duration_ms", "event", "method",
                                            "path", "remote", "status"}));
  EXPECT_EQ(ev->at("bytes"), 0);
  EXPECT_EQ(ev->at("db_queries"), 0);
  EXPECT_EQ(ev->at("method"), "POST");
  // The query string is not logged, and the remote address loses its brackets and port.
  EXPECT_EQ(ev->at("path"), "/api/x");
  EXPECT_EQ(ev->at("remote"), "2001:db8::7");
  EXPECT_EQ(ev->at("status"), 200);
  EXPECT_TRUE(ev->at("duration_ms").is_int64());
}

TEST(RequestLog, CountsStatusAndBytes) {
  LogCapture log;
  auto r = MakeRequest("GET", "/api/entities");
  ResponseRecorder w;
  // Inside the handler w is the counting writer, outside it is the recorder. The first write
  // implies status 200, so the 500 is swallowed, and the bytes add up to 6 + 5 = 11.
  RequestLogMiddleware([](ResponseWriter& w, Request&) {
    (void)w.Write("hello ");
    w.WriteHeader(500);  // too late: the first status stays
    (void)w.Write("world");
  })(w, r);
  auto ev = requestEvent(log.lines());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("status"), 200);
  EXPECT_EQ(ev->at("bytes"), 11);
  EXPECT_EQ(w.code(), 200);
}

TEST(RequestLog, SecondStatusIsSwallowed) {
  ResponseRecorder inner;
  int before = 0;
  // The wrapper is used directly here, with a hook that counts its own runs: two status calls must
  // give one run and one call to the inner writer.
  CountingResponseWriter w(inner, [&before] { ++before; });
  w.WriteHeader(201);
  w.WriteHeader(500);
  (void)w.Write("ok");
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.bytesWritten(), 2);
  EXPECT_EQ(inner.writeHeaderCalls(), 1);
  EXPECT_EQ(inner.code(), 201);
  EXPECT_EQ(before, 1);
}

TEST(RequestLog, ArtworkIsNotLogged) {
  LogCapture log;
  auto r = MakeRequest("GET", "/artwork/abc");
  ResponseRecorder w;
  RequestLogMiddleware([](ResponseWriter& w, Request&) { w.WriteHeader(404); })(w, r);
  // The log stays empty but the header is set, because the path is tested only after the handler
  // has run.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(w.sent().Get("X-DB-Queries"), "0");
}

TEST(RequestLog, DBQueriesHeaderCountsStatementsBeforeTheStatus) {
  // Declared before the store, so it is destroyed after it and the directory outlives the open
  // database.
  testing::TempDir dir;
  auto opened = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& store = **opened;
  // ASSERT needs a function that returns nothing; on failure it leaves the lambda, not the test. A
  // false error value means the statement ran.
  auto query = [&store](const Request& r) {
    ASSERT_FALSE(
        store.ReadDB().QueryRow(r.ctx, "SELECT 1", {}, [](const auto&) { return base::Error(); }));
  };

  LogCapture log;
  auto r = MakeRequest("GET", "/api/libraries");
  ResponseRecorder w;
  // Two statements run before the status and one after. The header is fixed when the status goes
  // out and reads 2; the log takes its count once the handler has returned and reads 3.
  RequestLogMiddleware([&](ResponseWriter& w, Request& r) {
    query(r);
    query(r);
    w.WriteHeader(200);
    query(r);
  })(w, r);
  EXPECT_EQ(w.sent().Get("X-DB-Queries"), "2");
  auto ev = requestEvent(log.lines());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("db_queries"), 3);

  // Statements of another request's context are not counted here.
  ResponseRecorder w2;
  auto r2 = MakeRequest("GET", "/api/libraries");
  // No status is set, so the hook that writes the header runs through the implied 200 of Write.
  RequestLogMiddleware([](ResponseWriter& w, Request&) { (void)w.Write("{}"); })(w2, r2);
  EXPECT_EQ(w2.sent().Get("X-DB-Queries"), "0");
  EXPECT_FALSE(store.Close());
}

}  // namespace
}  // namespace orvane::server

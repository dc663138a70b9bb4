/*
 * Checks the router's choice of pattern, its path values, its 404 and 405 answers and the patterns
 * it refuses. Handlers built by buildRouter write their own pattern as the body, so a test can
 * tell from RecordingWriter which one ran. Requests are made by hand without a server, and Find
 * and Serve are both exercised on the same table. Matching is expected to depend on how specific a
 * pattern is and not on when it was registered, so the main table runs over several registration
 * orders.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/http.h"

namespace orvane::server {

using http::Headers;
using http::Request;
using http::ResponseWriter;
using http::Router;

namespace {

// Records what a handler or the router wrote.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  // The first status wins, as on a real connection where the status line can't be taken back. 0
  // means that nothing has been written yet, which headerWritten relies on.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // A body written without a status implies 200, so handlers that just call Write still report
    // one.
    if (status_ == 0) status_ = 200;
    body += data;
    return {};
  }
  base::Error Flush() override { return {}; }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return static_cast<int64_t>(body.size()); }
  bool headerWritten() const override { return status_ != 0; }

  std::string body;

 private:
  Headers header_;
  int status_ = 0;
};

// Both paths get the same undecoded text. The expected values, such as "Jazz Funk" for
// "Jazz%20Funk", therefore show that the router decodes rawPath itself.
Request makeRequest(std::string method, std::string rawPath) {
  Request r;
  r.method = std::move(method);
  r.rawPath = std::move(rawPath);
  r.path = r.rawPath;
  return r;
}

// A subset of the server's route table, with patterns that compete.
const std::vector<std::string> kPatterns = {
    "GET /api/entities",
    "GET /api/entities/{id}",
    "GET /api/entities/{id}/related",
    "GET /api/health",
    "POST /api/unmatched/{fileId}/assign",
    "POST /api/unmatched/delete-broken",
    "POST /api/invitations/claim",
    "POST /api/invitations/{id}/revoke",
    "GET /api/browse/{kind}/{name}",
    "/api/support-bundle",
    "GET /stream/{entityId}",
    "HEAD /stream/{entityId}",
    "GET /playback/{entityId}/{sessionId}/{asset...}",
    "HEAD /playback/{entityId}/{sessionId}/{asset...}",
    "GET /plugins/{id}/{asset...}",
    "/plugins/",
    "GET /debug/pprof/",
    "GET /debug/pprof/profile",
    "/",
};

Router buildRouter(const std::vector<std::string>& patterns) {
  Router router;
  for (const auto& p : patterns) {
    // The handler captures p by value because it outlives the loop and, where the caller passes a
    // temporary list, the list as well. Handle gives an empty error on success.
    auto err = router.Handle(p, [p](ResponseWriter& w, Request&) { (void)w.Write(p); });
    EXPECT_FALSE(err) << p << ": " << err.message();
  }
  return router;
}

// For each order and each row this checks the chosen pattern and the exact set of path values,
// first through Find and then through Serve.
TEST(RouterTest, MostSpecificPatternWinsWhateverTheOrder) {
  struct Case {
    std::string method;
    std::string path;
    std::string want;
    std::map<std::string, std::string> values;
  };
  // kPatterns ends with "/", which has no method and matches every path, so a wrong method such as
  // POST on /api/health lands there instead of answering 405. The 405 case needs a table without
  // it, as in OtherMethodsOnlyAnswer405WithAllow.
  const std::vector<Case> cases = {
      {"GET", "/api/entities", "GET /api/entities", {}},
      {"GET", "/api/entities/42", "GET /api/entities/{id}", {{"id", "42"}}},
      {"HEAD", "/api/entities/42", "GET /api/entities/{id}", {{"id", "42"}}},
      {"GET", "/api/entities/42/related", "GET /api/entities/{id}/related", {{"id", "42"}}},
      // Other methods, an empty segment and deeper paths fall to the catch-all.
      {"POST", "/api/entities/42", "/", {}},
      {"GET", "/api/entities/", "/", {}},
      {"GET", "/api/entities/42/related/x", "/", {}},
      {"GET", "/api/nothing-here", "/", {}},
      {"POST", "/api/health", "/", {}},
      {"GET", "/", "/", {}},
      // Literal segments beat wildcards at the same position.
      {"POST", "/api/unmatched/delete-broken", "POST /api/unmatched/delete-broken", {}},
      {"POST", "/api/unmatched/7/assign", "POST /api/unmatched/{fileId}/assign", {{"fileId", "7"}}},
      {"POST", "/api/invitations/claim", "POST /api/invitations/claim", {}},
      {"POST",
       "/api/invitations/claim/revoke",
       "POST /api/invitations/{id}/revoke",
       {{"id", "claim"}}},
      {"GET",
       "/api/browse/genre/Jazz%20Funk",
       "GET /api/browse/{kind}/{name}",
       {{"kind", "genre"}, {"name", "Jazz Funk"}}},
      // Method-less patterns match every method.
      {"DELETE", "/api/support-bundle", "/api/support-bundle", {}},
      {"GET", "/api/support-bundle", "/api/support-bundle", {}},
      // An explicit HEAD pattern beats GET's implied HEAD.
      {"HEAD", "/stream/9", "HEAD /stream/{entityId}", {{"entityId", "9"}}},
      {"GET", "/stream/9", "GET /stream/{entityId}", {{"entityId", "9"}}},
      {"GET",
       "/playback/e1/s1/seg/00001.ts",
       "GET /playback/{entityId}/{sessionId}/{asset...}",
       {{"entityId", "e1"}, {"sessionId", "s1"}, {"asset", "seg/00001.ts"}}},
      {"HEAD",
       "/playback/e1/s1/index.m3u8",
       "HEAD /playback/{entityId}/{sessionId}/{asset...}",
       {{"entityId", "e1"}, {"sessionId", "s1"}, {"asset", "index.m3u8"}}},
      {"GET",
       "/plugins/p1/js/app.js",
       "GET /plugins/{id}/{asset...}",
       {{"id", "p1"}, {"asset", "js/app.js"}}},
      {"GET", "/plugins/p1/", "GET /plugins/{id}/{asset...}", {{"id", "p1"}, {"asset", ""}}},
      // A rest wildcard needs the slash before it; the subtree takes the rest.
      {"GET", "/plugins/p1", "/plugins/", {}},
      {"POST", "/plugins/p1/js/app.js", "/plugins/", {}},
      {"GET", "/plugins/", "/plugins/", {}},
      {"GET", "/plugins", "/", {}},
      {"GET", "/debug/pprof/", "GET /debug/pprof/", {}},
      {"GET", "/debug/pprof/profile", "GET /debug/pprof/profile", {}},
      {"GET", "/debug/pprof/heap", "GET /debug/pprof/", {}},
      // Values are decoded per segment: an escaped slash stays inside one.
      {"GET", "/api/entities/a%2Fb/related", "GET /api/entities/{id}/related", {{"id", "a/b"}}},
      {"GET", "/api/entities/caf%C3%A9", "GET /api/entities/{id}", {{"id", "caf\xC3\xA9"}}},
      {"GET",
       "/playback/e1/s1/a%2Fb/c%20d",
       "GET /playback/{entityId}/{sessionId}/{asset...}",
       {{"entityId", "e1"}, {"sessionId", "s1"}, {"asset", "a/b/c d"}}},
  };

  std::vector<std::string> reversed(kPatterns.rbegin(), kPatterns.rend());
  std::vector<std::string> rotated = kPatterns;
  // The rotation starts at the eighth pattern, "POST /api/invitations/{id}/revoke", so this
  // wildcard is registered before the literal "POST /api/invitations/claim", while the catch-all
  // sits in the middle rather than at an end.
  std::rotate(rotated.begin(), rotated.begin() + 7, rotated.end());
  for (const std::vector<std::string>* order :
       std::vector<const std::vector<std::string>*>{&kPatterns, &reversed, &rotated}) {
    Router router = buildRouter(*order);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " (order starting " + order->front() + ")");
      Request r = makeRequest(c.method, c.path);
      auto m = router.Find(r);
      // An ASSERT, because m is dereferenced on the next line.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->pattern, c.want);
      // Copying into a map makes the comparison independent of the order in which values were
      // stored, and comparing whole maps also catches values that shouldn't be there.
      std::map<std::string, std::string> got(r.pathValues.begin(), r.pathValues.end());
      EXPECT_EQ(got, c.values);

      RecordingWriter w;
      // Find has already stored path values in r. A fresh request shows that Serve fills them in
      // by itself.
      Request served = makeRequest(c.method, c.path);
      router.Serve(w, served);
      EXPECT_EQ(w.body, c.want);
      for (const auto& [k, v] : c.values) EXPECT_EQ(served.PathValue(k), v);
    }
  }
}

// With rawPath empty the router falls back to path, which is already decoded: the space in "a b"
// is taken as it stands.
TEST(RouterTest, MatchesTheDecodedPathWhenNoRawPathIsGiven) {
  Router router = buildRouter(kPatterns);
  Request r;
  r.method = "GET";
  r.path = "/api/entities/a b";
  auto m = router.Find(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pattern, "GET /api/entities/{id}");
  EXPECT_EQ(r.PathValue("id"), "a b");
}

// Without a catch-all, a path known under other methods answers 405 and lists them, while a path
// that no pattern matches answers 404.
TEST(RouterTest, OtherMethodsOnlyAnswer405WithAllow) {
  Router router = buildRouter({
      "GET /api/health",
      "POST /api/libraries",
      "PUT /api/libraries/{id}",
      "DELETE /api/libraries/{id}",
      "POST /api/libraries/{id}/scan",
  });
  struct Case {
    std::string method;
    std::string path;
    int wantStatus;
    std::string wantAllow;
  };
  // Allow is sorted by name and not by registration: PUT is registered before DELETE, yet "DELETE,
  // PUT" is wanted. A GET pattern also contributes HEAD, which is why HEAD on /api/health is
  // served with 200.
  const std::vector<Case> cases = {
      {"POST", "/api/health", 405, "GET, HEAD"},   {"GET", "/api/libraries/3", 405, "DELETE, PUT"},
      {"GET", "/api/libraries", 405, "POST"},      {"GET", "/api/nowhere", 404, ""},
      {"GET", "/api/libraries/3/scan/x", 404, ""}, {"HEAD", "/api/health", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w;
    Request r = makeRequest(c.method, c.path);
    router.Serve(w, r);
    EXPECT_EQ(w.status(), c.wantStatus);
    // Checked on every row, so a 404 or a 200 that carried an Allow header would fail too.
    EXPECT_EQ(w.header().Get("Allow"), c.wantAllow);
    if (c.wantStatus == 405) {
      EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n");
    }
    if (c.wantStatus == 404) {
      EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n");
    }
  }
}

// Each row first registers the patterns in before, then expects pattern to be refused.
TEST(RouterTest, RefusesInvalidDuplicateAndConflictingPatterns) {
  struct Case {
    std::vector<std::string> before;
    std::string pattern;
  };
  // The rows with an empty before are malformed on their own. The others clash with an earlier
  // pattern: wildcard names don't tell patterns apart, "/a/" and "/a/{rest...}" cover the same
  // paths, and "/a/{x}/c" and "/a/b/{y}" both match /a/b/c with neither more specific.
  const std::vector<Case> cases = {
      {{}, ""},
      {{}, "api/x"},
      {{}, "GET"},
      {{}, "G(T /x"},
      {{}, "/a/{id"},
      {{}, "/a/x{id}"},
      {{}, "/a/{}"},
      {{}, "/a/{1x}"},
      {{}, "/a/{id...}/b"},
      {{}, "/a/{id}/{id}"},
      {{}, "/a//b"},
      {{"GET /a/{x}"}, "GET /a/{y}"},
      {{"/a/"}, "/a/{rest...}"},
      {{"GET /a"}, "GET /a"},
      // Neither is more specific: one has the method, the other the literal.
      {{"GET /a/{x}"}, "/a/b"},
      {{"/a/{x}/c"}, "/a/b/{y}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // A new router for each row keeps one row's patterns from clashing with the next.
    Router router;
    for (const auto& p : c.before) ASSERT_FALSE(router.Handle(p, [](ResponseWriter&, Request&) {}));
    // Handle reports a refusal by its returned error, so true here means refused.
    EXPECT_TRUE(router.Handle(c.pattern, [](ResponseWriter&, Request&) {}));
    // A refused pattern must leave no trace in the router.
    EXPECT_EQ(router.Patterns(), c.before);
  }
}

// Matching doesn't depend on the order, but the listing does keep it.
TEST(RouterTest, PatternsKeepRegistrationOrder) {
  Router router = buildRouter(kPatterns);
  EXPECT_EQ(router.Patterns(), kPatterns);
}

}  // namespace
}  // namespace orvane::server

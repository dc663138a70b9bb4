/*
 * Calls the two snapshot handlers directly, with no router or socket, and checks the status,
 * headers and body bytes a client would get. The fixture seeds a store for each test and sends
 * requests as the console owner or as an account with library grants. Background builds are made
 * observable by a gate that runs on the build's thread: a test installs it, sends the request that
 * starts a build, inspects the answers given meanwhile, then releases it. The gate has to be in
 * place before that request and released before the routes are destroyed, because destruction
 * waits for the build.
 */
#include "server/routes/routes_hydrate.h"

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/gzip.h"
#include "base/json.h"
#include "graph/browse/browse_index.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/store.h"
#include "server/access/access_test_fixture.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server::routes {

using access::AccessControl;
using http::Request;

// Uses the friendship declared in the routes class to reach the build hook, the build flag and the
// wait group, none of which the handlers expose.
class HydrateRoutesTestPeer {
 public:
  // The hook is a plain member that mu_ does not guard, and a build reads it on its own thread, so
  // set it only while no build can be running.
  static void beforeBuild(HydrateRoutes& r, std::function<void(const base::Context&)> fn) {
    r.beforeBuild_ = std::move(fn);
  }
  static bool building(HydrateRoutes& r) { return r.hydrateCacheBuildStatus().building; }
  // Waits for running builds without closing the cache, unlike Stop, so the same routes object can
  // serve the finished payload afterwards.
  static void waitBuilds(HydrateRoutes& r) { r.builds_.Wait(); }
};

namespace {

using graph::BrowseIndexTestPeer;
using testing::ResponseRecorder;

// Holds background builds at their start until released (or, with
// untilCancelled, until their context ends and then until released).
class BuildGate {
 public:
  // Runs on the build's thread as its first step. The arrival is counted and announced before any
  // waiting, so a test blocked in waitStarted wakes while the build is still held.
  void hold(const base::Context& ctx, bool untilCancelled) {
    std::unique_lock<std::mutex> lock(mu_);
    ++started_;
    cv_.notify_all();
    if (untilCancelled) {
      // The lock is dropped while waiting for the cancel; otherwise waitStarted, release and
      // started would block on mu_ until the context ended.
      lock.unlock();
      ctx.Wait();
      lock.lock();
      sawCancel_ = true;
      cv_.notify_all();
    }
    // The predicate covers a release that came before the build did: the build then passes
    // straight through. released_ is never set back, so one release also opens the gate for later
    // builds.
    cv_.wait(lock, [&] { return released_; });
    // Marks that the hook is about to return, not that the build is over; encoding and clearing
    // the build flag come later.
    finished_ = true;
  }
  // Has no timeout: if the request before it started no build, the test hangs here rather than
  // failing.
  void waitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_ > 0; });
  }
  void waitCancelSeen() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sawCancel_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Counts builds that reached the gate, not requests, which lets a test show that several
  // requests shared one build.
  int started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool sawCancel_ = false;
  bool released_ = false;
  bool finished_ = false;
};

class HydrateRoutesTest : public testing::AccessTest {
 protected:
  // The routes borrow both the store and the access control, so they are created last here and
  // destroyed first in TearDown.
  void SetUp() override {
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<HydrateRoutes>(
        HydrateRoutes::Services{.store = store_.get(), .access = access_.get()});
  }
  void TearDown() override {
    // The release has to come before the reset: destroying the routes waits for a running build,
    // and one still held at the gate, for example after a failed assertion ended the test early,
    // would never finish.
    if (gate_) gate_->release();
    routes_.reset();
    AccessTest::TearDown();
  }

  using Method = void (HydrateRoutes::*)(ResponseWriter&, Request&);
  // Takes the request by value because the handlers want a modifiable reference. The member
  // pointer selects the endpoint, so the path inside the request does not decide which handler
  // runs.
  ResponseRecorder call(Request r, Method m = &HydrateRoutes::hydrate) {
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }
  // The owner at the console, with request headers.
  ResponseRecorder owner(std::string target = "/api/hydrate",
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = console("GET", target);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    return call(std::move(r));
  }
  ResponseRecorder member(const std::string& userId, std::string target = "/api/hydrate",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = account("GET", target, userId);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    return call(std::move(r));
  }

  // A failed ASSERT_TRUE returns from this helper only; the calling test records the failure and
  // carries on.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(bg, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // n index rows of games named prefix1..prefixN, written straight into the
  // browse index.
  void indexRows(int n, const std::string& prefix) {
    // The arguments fill the recursion bound, the id prefix and the sort name prefix, in that
    // order. With 3 and "g" the ids are g1 to g3 and the sort names g000001 to g000003; the
    // padding keeps g000002 ahead of g000010. The first row is produced before the bound is
    // tested, so n must be at least 1, and a second call needs another prefix to get new ids.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
        "INSERT INTO hydrate_index(id,type,mode_id,title,sort_name,updated_at) "
        "SELECT ?||i,'games.game','games','Game '||i,?||printf('%06d',i),'t' FROM n",
        {n, prefix, prefix});
  }
  // Returns a value, so it cannot use an ASSERT macro; on an error the failure is recorded and the
  // test goes on with an empty status.
  graph::HydrateStatus status() {
    auto st = store_->browse().HydrateVersionStatus(bg);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : graph::HydrateStatus{};
  }
  // Builds wait at the gate from now on.
  BuildGate& gateBuilds(bool untilCancelled = false) {
    // Replaces any earlier gate, and the hook looks gate_ up when a build starts, so call this
    // only while no build is held. The returned reference lasts until the next call or the end of
    // the fixture.
    gate_ = std::make_unique<BuildGate>();
    HydrateRoutesTestPeer::beforeBuild(*routes_, [this, untilCancelled](const base::Context& ctx) {
      gate_->hold(ctx, untilCancelled);
    });
    return *gate_;
  }

  // Only the first 200 characters of a bad body are printed, since a snapshot here can hold
  // thousands of items.
  static base::JsonObject object(const std::string& body) {
    auto v = base::ParseJson(body);
    EXPECT_TRUE(v && v->is_object()) << body.substr(0, 200);
    return v && v->is_object() ? v->as_object() : base::JsonObject();
  }
  // Undoes gzip only when the header announces it, so compressed and plain answers can be compared
  // with the same expected text.
  static std::string plain(const ResponseRecorder& w) {
    if (w.sent().Get("Content-Encoding") != "gzip") return w.body();
    auto unpacked = base::Gunzip(w.body());
    EXPECT_TRUE(unpacked) << unpacked.error().message();
    return unpacked ? *unpacked : std::string();
  }
  // The tag as sent, with its double quotes, so it can go back unchanged as an If-None-Match
  // value.
  static std::string etag(const ResponseRecorder& w) { return w.sent().Get("ETag"); }
  // The body of an unchanged or pending answer, as the client reads it.
  static std::string shortAnswer(const std::string& version, int64_t count, bool ready) {
    // Spelled out by hand so that key order and the closing newline are checked too: version "v",
    // count 3 and ready give {"version":"v","count":3,"ready":true,"items":[]} and a newline.
    return R"({"version":")" + version + R"(","count":)" + std::to_string(count) + R"(,"ready":)" +
           (ready ? "true" : "false") + R"(,"items":[]})" + "\n";
  }
  // Keeps the order of the answer, so comparing the result with a list also checks how the items
  // are sorted.
  static std::vector<std::string> itemIDs(const base::JsonObject& snap) {
    std::vector<std::string> ids;
    for (const auto& item : snap.at("items").as_array()) {
      ids.emplace_back(item.at("id").as_string());
    }
    return ids;
  }

  std::function<void()> hook_ = [] {};
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<HydrateRoutes> routes_;
  // The build hook reaches this through the fixture, so it has to outlive every build; TearDown
  // destroys the routes, and thereby waits for builds, while it still exists.
  std::unique_ptr<BuildGate> gate_;
};

// The spaced case passes through each step: trimming leaves W/ "v", dropping the prefix leaves a
// space and "v", the second trim and the quote removal leave v. A lower-case w/ is not taken as
// the weak prefix, so that value loses just its last quote.
TEST(HydrateHelpersTest, UnquoteETag) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"3-c3-abc\"", "3-c3-abc"},
      {"W/\"3-c3-abc\"", "3-c3-abc"},
      {" W/ \"v\" ", "v"},
      {"\"\"v\"\"", "v"},
      {"v", "v"},
      {"", ""},
      {"w/\"v\"", "w/\"v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unquoteETag(c.in), c.want);
  }
}

// Every version here is made with the count 2, so the readable front part is the same and any
// difference comes from the digest. A library mapped to false has to leave the digest as it was.
TEST(HydrateHelpersTest, ScopeVersionNamesCountUserLibrariesAndSnapshot) {
  const graph::AllowedLibraries films{{"films", true}};
  const std::string base = hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", films);
  EXPECT_TRUE(RE2::FullMatch(base, R"(2-scope-[0-9a-f]{16})")) << base;
  struct Case {
    const char* label;
    std::string version;
    bool same;
  } cases[] = {
      {"same inputs", hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", films), true},
      {"a library without view counts for nothing",
       hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", {{"films", true}, {"docs", false}}),
       true},
      {"another user", hydrateScopeVersion(2, "5-c3-0011223344556677", "teen", films), false},
      {"another snapshot", hydrateScopeVersion(2, "6-c3-0011223344556677", "kid", films), false},
      {"another library", hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", {{"docs", true}}),
       false},
      {"one more library",
       hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", {{"films", true}, {"docs", true}}),
       false},
      // Each library ends in a zero byte.
      {"libraries run together",
       hydrateScopeVersion(2, "5-c3-0011223344556677", "kid", {{"fil", true}, {"ms", true}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.version == base, c.same) << c.version;
  }
}

// The routes without a store answer 503 even to the owner, while the fixture's routes, which have
// one, get as far as the policy and refuse an account that was never added.
TEST_F(HydrateRoutesTest, NoStoreAndRefusedCallers) {
  HydrateRoutes bare({.store = nullptr, .access = access_.get()});
  for (Method m : {&HydrateRoutes::hydrate, &HydrateRoutes::hydrateStatus}) {
    ResponseRecorder w;
    auto r = console("GET", "/api/hydrate");
    (bare.*m)(w, r);
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"graph store unavailable\"}\n");

    auto denied = call(account("GET", "/api/hydrate", "nobody"), m);
    EXPECT_EQ(denied.code(), 403);
    EXPECT_EQ(errorOf(denied), "access denied");
  }
}

// The first request encodes and caches the payload; the table then asks again with different tags,
// since values and encodings, and the catalogue stays unchanged throughout. Every answer must
// therefore carry the same tag, whatever its form.
TEST_F(HydrateRoutesTest, OwnerAnswersForTheVersionTheClientHolds) {
  indexRows(3, "g");
  const std::string v = status().version;
  auto first = owner();
  ASSERT_EQ(first.code(), 200) << first.body();
  const std::string identity = first.body();
  EXPECT_EQ(first.sent().Get("Content-Length"), std::to_string(identity.size()));
  EXPECT_EQ(etag(first), "\"" + v + "\"");
  EXPECT_EQ(first.sent().Get("Cache-Control"), "private, max-age=0");
  EXPECT_EQ(first.sent().Get("Content-Type"), "application/json");
  EXPECT_FALSE(first.sent().Has("Content-Encoding"));
  const auto snap = object(identity);
  EXPECT_EQ(snap.at("version").as_string(), v);
  EXPECT_EQ(snap.at("count").as_int64(), 3);
  EXPECT_TRUE(snap.at("ready").as_bool());

  const std::string unchanged = shortAnswer(v, 3, true);
  // In the gzip case the since value begins with an encoded space and the encoding is written
  // GZIP, so it also checks that the version is trimmed and the encoding name matched without
  // regard to case.
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // uncompressed
    bool gzip;
  } cases[] = {
      {"tag in quotes", "/api/hydrate", {{"If-None-Match", "\"" + v + "\""}}, 304, "", false},
      {"weak tag", "/api/hydrate", {{"If-None-Match", " W/\"" + v + "\" "}}, 304, "", false},
      {"another tag", "/api/hydrate", {{"If-None-Match", "\"0-c3-x\""}}, 200, identity, false},
      {"since the current version", "/api/hydrate?since=" + v, {}, 200, unchanged, false},
      {"since with gzip",
       "/api/hydrate?since=%20" + v,
       {{"Accept-Encoding", "deflate, GZIP"}},
       200,
       unchanged,
       true},
      {"since an older version", "/api/hydrate?since=1-c3-old", {}, 200, identity, false},
      {"payload with gzip", "/api/hydrate", {{"Accept-Encoding", "gzip"}}, 200, identity, true},
      {"other encodings only", "/api/hydrate", {{"Accept-Encoding", "br"}}, 200, identity, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = owner(c.target, c.headers);
    ASSERT_EQ(w.code(), c.status) << w.body();
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
      // The entity tag is the one header a 304 carries here; the count catches any content header
      // that slips in.
      ASSERT_EQ(w.sent().fields().size(), 1u);
      EXPECT_EQ(etag(w), "\"" + v + "\"");
      continue;
    }
    EXPECT_EQ(etag(w), "\"" + v + "\"");
    EXPECT_EQ(w.sent().Get("Content-Encoding") == "gzip", c.gzip);
    EXPECT_EQ(w.sent().Get("Vary") == "Accept-Encoding", c.gzip);
    EXPECT_EQ(plain(w), c.body);
    // Cached payloads carry their length, streamed answers do not.
    if (c.body == identity) {
      // The recorder holds the bytes as sent, so for a gzip answer this is the compressed length,
      // not that of the JSON.
      EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
    } else {
      EXPECT_FALSE(w.sent().Has("Content-Length"));
    }
  }
}

// Here the response has a Vary header before the handler runs, listing the encoding in lower case.
// Comparing the whole list of values shows that nothing was added to it and no second Vary field
// appeared.
TEST_F(HydrateRoutesTest, GzipKeepsAVaryThatListsTheEncodingAlready) {
  indexRows(2, "g");
  // The cached payload and a streamed answer.
  for (const std::string& target :
       {std::string("/api/hydrate"), "/api/hydrate?since=" + status().version}) {
    SCOPED_TRACE(target);
    ResponseRecorder w;
    w.header().Set("Vary", "Origin, accept-encoding");
    auto r = console("GET", target);
    r.headers.Set("Accept-Encoding", "gzip");
    routes_->hydrate(w, r);
    ASSERT_EQ(w.code(), 200);
    EXPECT_EQ(w.sent().Values("Vary"), std::vector<std::string>{"Origin, accept-encoding"});
    EXPECT_EQ(object(plain(w)).at("count").as_int64(), 2);
  }
}

TEST_F(HydrateRoutesTest, OwnerBeforeTheIndexIsReady) {
  indexRows(2, "g");
  addLibrary("films");
  addEntity("film-1", "films");
  addUser("kid");
  setGrants("kid", {grant("films", true)});
  // Readiness is recorded twice, as a row in meta and as a flag in memory, so both are cleared to
  // make the index count as not ready.
  exec("DELETE FROM meta WHERE key='hydrate_index_ready_version'");
  BrowseIndexTestPeer::ready(*store_).store(false);
  {
    // The writer lock keeps the backfill the requests start from finishing.
    graph::WriterHold hold = store_->HoldWriter();
    // The three rows, two written directly and one from film-1, show up in the front part of the
    // version, yet the item list stays empty until the index is ready.
    auto w = owner();
    ASSERT_EQ(w.code(), 200) << w.body();
    auto snap = object(w.body());
    const std::string partial(snap.at("version").as_string());
    EXPECT_TRUE(RE2::FullMatch(partial, R"(3-partial-[0-9a-f]{16})")) << partial;
    EXPECT_EQ(etag(w), "\"" + partial + "\"");
    EXPECT_FALSE(snap.at("ready").as_bool());
    EXPECT_EQ(snap.at("types").as_array().size(), 9u);
    EXPECT_TRUE(snap.at("items").as_array().empty());
    EXPECT_FALSE(w.sent().Has("Content-Length"));

    // Not ready: a matching tag gets the snapshot again, not 304.
    EXPECT_EQ(owner("/api/hydrate", {{"If-None-Match", "\"" + partial + "\""}}).code(), 200);
    auto same = owner("/api/hydrate?since=" + partial);
    ASSERT_EQ(same.code(), 200);
    // The tag has a suffix that the version in the body lacks, so the tag of this short answer
    // never equals the tag of a snapshot.
    EXPECT_EQ(etag(same), "\"" + partial + "-payload-pending\"");
    EXPECT_EQ(same.body(), shortAnswer(partial, 3, false));

    auto kid = member("kid");
    ASSERT_EQ(kid.code(), 200) << kid.body();
    auto scoped = object(kid.body());
    // Zero although film-1 is in a library kid may view: before the index is ready a member is
    // told of no items, so the version starts with 0 as well.
    EXPECT_EQ(scoped.at("count").as_int64(), 0);
    EXPECT_FALSE(scoped.at("ready").as_bool());
    EXPECT_TRUE(scoped.at("items").as_array().empty());
    EXPECT_TRUE(
        RE2::FullMatch(std::string(scoped.at("version").as_string()), R"(0-scope-[0-9a-f]{16})"));
    EXPECT_EQ(etag(kid), "\"" + std::string(scoped.at("version").as_string()) + "\"");

    auto st = call(console("GET", "/api/hydrate/status"), &HydrateRoutes::hydrateStatus);
    ASSERT_EQ(st.code(), 200);
    // For the owner rows already counts the three index rows, while total stays 0 until the index
    // is ready; for the member below both are 0.
    EXPECT_EQ(st.body(), R"({"building":true,"ready":false,"rows":3,"total":0})"
                         "\n");
    auto kidStatus =
        call(account("GET", "/api/hydrate/status", "kid"), &HydrateRoutes::hydrateStatus);
    EXPECT_EQ(kidStatus.body(), R"({"building":true,"ready":false,"rows":0,"total":0})"
                                "\n");
  }
  // The writer lock was given back at the end of the block above, so the backfill can now finish;
  // it runs on its own, hence the wait.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !BrowseIndexTestPeer::backfillActive(*store_).load(); }, std::chrono::seconds(300)))
      << "the backfill never ended";
  // Repeated as an ASSERT because the wait above only records a failure, and the counts below mean
  // nothing while the backfill still runs.
  ASSERT_FALSE(BrowseIndexTestPeer::backfillActive(*store_).load());
  // The backfill dropped the rows without an entity.
  auto st = call(console("GET", "/api/hydrate/status"), &HydrateRoutes::hydrateStatus);
  EXPECT_EQ(st.body(), R"({"building":false,"ready":true,"rows":1,"total":1})"
                       "\n");
}

// 4000 items are under the threshold of 5000, so the first request does the encoding itself and
// gets the complete payload instead of a pending answer.
TEST_F(HydrateRoutesTest, OwnerUpToTheThresholdBuildsInTheRequest) {
  indexRows(4000, "g");
  auto w = owner("/api/hydrate", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
  const auto snap = object(plain(w));
  EXPECT_EQ(snap.at("count").as_int64(), 4000);
  EXPECT_EQ(snap.at("items").as_array().size(), 4000u);
  EXPECT_FALSE(HydrateRoutesTestPeer::building(*routes_));
  // The same payload, plain, from the cache.
  auto again = owner();
  // The first answer was gzip and this one is plain; equal text shows that both forms hold the
  // same JSON.
  EXPECT_EQ(again.body(), plain(w));
}

// The first 4000 rows are encoded within a request and leave a cached payload. The next 2000 bring
// the total to 6000, above the threshold, so the new version needs a background build while the
// older payload is there to fall back on.
TEST_F(HydrateRoutesTest, OwnerAboveTheThresholdBuildsInTheBackground) {
  indexRows(4000, "a");
  auto older = owner();
  ASSERT_EQ(older.code(), 200);
  const std::string v1 = status().version;
  const std::string identity = older.body();

  indexRows(2000, "b");
  const std::string v2 = status().version;
  BuildGate& gate = gateBuilds();

  // The first request starts the build and answers the older payload,
  // marked not ready and never compressed.
  auto stale = owner("/api/hydrate", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(stale.code(), 200);
  EXPECT_FALSE(stale.sent().Has("Content-Encoding"));
  EXPECT_EQ(etag(stale), "\"" + v1 + "\"");
  // One byte more than the cached JSON, because "true" becomes "false" in the ready field.
  EXPECT_EQ(stale.sent().Get("Content-Length"), std::to_string(identity.size() + 1));
  std::string marked = identity;
  // 12 is the length of "ready":true with its quotes: seven characters for the name, one colon and
  // four for the value.
  marked.replace(marked.find("\"ready\":true"), 12, "\"ready\":false");
  EXPECT_EQ(stale.body(), marked);
  // The request may return before the build's thread reaches the gate; without this wait the count
  // of started builds checked below could still be 0.
  gate.waitStarted();
  EXPECT_TRUE(HydrateRoutesTestPeer::building(*routes_));

  const std::string pending = shortAnswer(v2 + "-payload-partial-pending", 6000, false);
  // Each short answer carries the count that belongs to its version: 6000 for the one being built,
  // 4000 for the cached one. A since value that matches neither falls through to the older
  // payload.
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string tag;
    std::string body;  // "" for the stale payload
  } cases[] = {
      {"holding the older payload: pending",
       "/api/hydrate",
       {{"If-None-Match", "\"" + v1 + "\""}},
       v2 + "-payload-partial-pending",
       pending},
      {"since the build's version",
       "/api/hydrate?since=" + v2,
       {},
       v2 + "-payload-pending",
       shortAnswer(v2, 6000, false)},
      {"since the older payload",
       "/api/hydrate?since=" + v1,
       {},
       v1 + "-payload-pending",
       shortAnswer(v1, 4000, false)},
      {"anything else: the stale payload", "/api/hydrate?since=x", {}, v1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = owner(c.target, c.headers);
    ASSERT_EQ(w.code(), 200);
    EXPECT_EQ(etag(w), "\"" + c.tag + "\"");
    EXPECT_EQ(w.body(), c.body.empty() ? marked : c.body);
  }
  // However many requests came, one build runs.
  EXPECT_EQ(gate.started(), 1);

  gate.release();
  // The build flag is read only after this wait, since release merely lets the build go on to
  // encode its 6000 items.
  HydrateRoutesTestPeer::waitBuilds(*routes_);
  EXPECT_FALSE(HydrateRoutesTestPeer::building(*routes_));
  auto fresh = owner();
  ASSERT_EQ(fresh.code(), 200);
  EXPECT_EQ(etag(fresh), "\"" + v2 + "\"");
  EXPECT_EQ(fresh.sent().Get("Content-Length"), std::to_string(fresh.body().size()));
  EXPECT_EQ(object(fresh.body()).at("count").as_int64(), 6000);
  EXPECT_TRUE(object(fresh.body()).at("ready").as_bool());
  // Still one: the finished payload matches the current version, so the last request was answered
  // from the cache and started no further build.
  EXPECT_EQ(gate.started(), 1);
}

// With no older payload to offer, the first request gets the pending answer, which is compressed
// on request, unlike the older payload marked not ready.
TEST_F(HydrateRoutesTest, OwnerAboveTheThresholdWithNothingCached) {
  indexRows(6000, "g");
  const std::string v = status().version;
  BuildGate& gate = gateBuilds();
  auto w = owner("/api/hydrate", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(etag(w), "\"" + v + "-payload-partial-pending\"");
  EXPECT_EQ(w.sent().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(plain(w), shortAnswer(v + "-payload-partial-pending", 6000, false));
  gate.release();
  HydrateRoutesTestPeer::waitBuilds(*routes_);
  auto served = owner();
  EXPECT_EQ(etag(served), "\"" + v + "\"");
  // Streamed answers have no length, so its presence shows that this one came from the cached
  // payload.
  EXPECT_EQ(served.sent().Get("Content-Length"), std::to_string(served.body().size()));
  EXPECT_EQ(gate.started(), 1);
}

TEST_F(HydrateRoutesTest, StopWaitsForARunningBuild) {
  indexRows(6000, "g");
  // In this mode the gate first waits for the build's context to end, so the test can tell that
  // Stop has cancelled it before letting the build go.
  BuildGate& gate = gateBuilds(/*untilCancelled=*/true);
  ASSERT_EQ(owner().code(), 200);
  gate.waitStarted();

  // A plain bool is enough: the stopper thread writes it, and this thread reads it only after the
  // join.
  bool finishedWhenStopped = false;
  // Stop blocks until the build ends, and the build ends only after the release below, so calling
  // Stop on this thread would deadlock.
  std::thread stopper([&] {
    routes_->Stop();
    // Read as soon as Stop returns; were Stop to return while the build was still held at the
    // gate, this would be false.
    finishedWhenStopped = gate.finished();
  });
  // Stop cancels the build's context; the build then finishes only when
  // released, and Stop must still be waiting for it.
  gate.waitCancelSeen();
  gate.release();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopped);
  EXPECT_FALSE(HydrateRoutesTestPeer::building(*routes_));

  // Closed: no build starts again, requests still answer.
  auto w = owner();
  EXPECT_EQ(w.code(), 200);
  EXPECT_FALSE(HydrateRoutesTestPeer::building(*routes_));
  // The index still has 6000 items and the request above would normally start a build; an
  // unchanged count shows that the closed cache refused it.
  EXPECT_EQ(gate.started(), 1);
}

// Adds two libraries with two items each and two members who both see just the films, so tests can
// tell what depends on the user from what depends on the items.
class HydrateMemberTest : public HydrateRoutesTest {
 protected:
  void SetUp() override {
    HydrateRoutesTest::SetUp();
    addLibrary("films");
    addLibrary("docs");
    addEntity("film-a", "films");
    addEntity("film-b", "films");
    addEntity("doc-a", "docs");
    addEntity("doc-b", "docs");
    // Parents across libraries.
    exec("UPDATE hydrate_index SET parent_ids='doc-a, film-b,missing' WHERE id='film-a'");
    addUser("kid");
    addUser("teen");
    // The docs grant has its first flag off, and kid receives no docs items through it; teen has
    // no docs grant at all.
    setGrants("kid", {grant("films", true), grant("docs", false, true)});
    setGrants("teen", {grant("films", true)});
  }
};

// Checks a member's items, version, conditional answers and status counts, and that all of them
// follow their libraries and not the whole catalogue.
TEST_F(HydrateMemberTest, MemberSeesTheirLibrariesUnderTheirOwnVersion) {
  auto w = member("kid");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto snap = object(w.body());
  EXPECT_EQ(snap.at("count").as_int64(), 2);
  EXPECT_TRUE(snap.at("ready").as_bool());
  EXPECT_EQ(snap.at("types").as_array().size(), 9u);
  ASSERT_EQ(itemIDs(snap), (std::vector<std::string>{"film-a", "film-b"}));
  // Of the stored list "doc-a, film-b,missing" only film-b remains, without its leading space: the
  // other two are not among the items kid receives, and naming them would reveal identifiers
  // outside the member's libraries.
  EXPECT_EQ(base::ToJSON(snap.at("items").as_array()[0].at("parentIds")), R"(["film-b"])");
  const std::string version(snap.at("version").as_string());
  EXPECT_TRUE(RE2::FullMatch(version, R"(2-scope-[0-9a-f]{16})")) << version;
  // Built from the version of the whole index and from films alone, so the docs grant without view
  // adds nothing to the digest.
  EXPECT_EQ(version, hydrateScopeVersion(2, status().version, "kid", {{"films", true}}));
  EXPECT_EQ(etag(w), "\"" + version + "\"");
  EXPECT_FALSE(w.sent().Has("Content-Length"));

  // The same items for another member, under another version.
  const std::string teen(object(member("teen").body()).at("version").as_string());
  EXPECT_NE(teen, version);

  // The full body is compared with the first answer byte for byte, so repeated reads of an
  // unchanged index must produce the same text, compressed or not.
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"tag", "/api/hydrate", {{"If-None-Match", "W/\"" + version + "\""}}, 304, ""},
      {"since", "/api/hydrate?since=" + version, {}, 200, shortAnswer(version, 2, true)},
      {"the owner's version is not theirs",
       "/api/hydrate",
       {{"If-None-Match", "\"" + status().version + "\""}},
       200,
       w.body()},
      {"gzip", "/api/hydrate", {{"Accept-Encoding", "gzip"}}, 200, w.body()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = member("kid", c.target, c.headers);
    ASSERT_EQ(got.code(), c.status) << got.body();
    EXPECT_EQ(etag(got), "\"" + version + "\"");
    EXPECT_EQ(plain(got), c.body);
    if (c.status == 304) EXPECT_EQ(got.sent().fields().size(), 1u);
  }

  // A change the member cannot see still moves their version.
  addEntity("doc-c", "docs");
  auto moved = member("kid", "/api/hydrate", {{"If-None-Match", "\"" + version + "\""}});
  ASSERT_EQ(moved.code(), 200);
  // The new item is in docs, so the count stays 2 and the front part is unchanged; the digest
  // moves because the version of the whole index goes into it.
  EXPECT_NE(etag(moved), "\"" + version + "\"");
  EXPECT_EQ(object(moved.body()).at("count").as_int64(), 2);

  auto st = call(account("GET", "/api/hydrate/status", "kid"), &HydrateRoutes::hydrateStatus);
  EXPECT_EQ(st.body(), R"({"building":false,"ready":true,"rows":2,"total":2})"
                       "\n");
  auto all = call(console("GET", "/api/hydrate/status"), &HydrateRoutes::hydrateStatus);
  // Five for the owner: the four items from SetUp and doc-c, against the two films counted for
  // kid.
  EXPECT_EQ(all.body(), R"({"building":false,"ready":true,"rows":5,"total":5})"
                        "\n");
}

// The user, the count and the index version are the same before and after, so only the library
// list in the digest can move the version. Without it the old tag would still match, and kid would
// get a 304 and go on showing the films.
TEST_F(HydrateMemberTest, GrantChangeThatKeepsTheCountMovesTheVersion) {
  auto before = member("kid");
  ASSERT_EQ(before.code(), 200);
  const std::string tag = etag(before);
  // films (two items) for docs (two items): same count, same catalogue.
  setGrants("kid", {grant("docs", true)});
  auto after = member("kid", "/api/hydrate", {{"If-None-Match", tag}});
  ASSERT_EQ(after.code(), 200) << "the member kept a library they lost";
  EXPECT_NE(etag(after), tag);
  auto snap = object(after.body());
  EXPECT_EQ(snap.at("count").as_int64(), 2);
  EXPECT_EQ(itemIDs(snap), (std::vector<std::string>{"doc-a", "doc-b"}));
  // An item without parents leaves the field out altogether instead of sending an empty list.
  EXPECT_FALSE(snap.at("items").as_array()[0].as_object().contains("parentIds"));
}

}  // namespace
}  // namespace orvane::server::routes

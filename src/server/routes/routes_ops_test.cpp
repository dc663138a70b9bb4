// The support-bundle, health-report and plug-in routes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/routes/route_table.h"
#include "server/server.h"
#include "server/testing/catalogue_rows.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using http::Request;
using http::ResponseWriter;
using http::WithSession;
using routes::ActivitySession;

namespace {

using testing::FakeMode;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;

// Sends one request through the server's whole handler as the local console and returns the
// recorded answer. The handler runs on the calling thread, so a POST that waits on a collector
// keeps its caller waiting too; a test that must act meanwhile has to call this from another
// thread.
ResponseRecorder console(Server& s, const char* method, const char* target, std::string body = "") {
  auto handler = testing::AsConsole(s.Handler());
  ResponseRecorder w;
  auto r = MakeRequest(method, target, std::move(body));
  handler(w, r);
  return w;
}

// Sends a request that carries a signed-in session but lacks the console wrapper. Tests compare
// its answer with the one from console() to show that a route is kept to the local console,
// session or not.
ResponseRecorder device(Server& s, const char* method, const char* target) {
  ResponseRecorder w;
  auto r = MakeRequest(method, target);
  r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
  s.Handler()(w, r);
  return w;
}

// Called on refusals as well as on successes, because an error answer has to carry the same two
// headers as the archive or the report.
void expectNoStore(const ResponseRecorder& w) {
  EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sent().Get("X-Content-Type-Options"), "nosniff");
}

// Builds the exact body of a JSON error, closing newline included: "forbidden" becomes
// {"error":"forbidden"} and a line end. Comparing whole bodies also shows that no further detail
// reached the client.
std::string errBody(std::string_view message) {
  return base::ToJSON(base::JsonObject{{"error", message}}) + "\n";
}

// --- support bundle ---

// A collector that holds each collection until released (or, when told,
// until its context ends).
class GatedCollector final : public SupportDiagnostics {
 public:
  // When false, Collect ignores the end of its context and leaves its loop after release() alone.
  // Collect reads this without a write under mu_, so set it before the first request.
  bool honourContext = true;

  base::Result<SupportCollection> Collect(const base::Context& ctx, graph::Store*, modes::Registry*,
                                          const storage::Resolver*,
                                          const SupportBundleOptions& opts) override {
    // The lock is held for the whole collection except inside wait_for, which lets go of it while
    // sleeping. Those gaps are what allow release(), waitEntered() and version() to get in.
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    version_ = opts.Version;
    // The end of a context does not notify cv_, so the loop wakes every 5 ms to look at it. The
    // release is tested first: a collection already released succeeds even if its deadline has
    // passed.
    while (!released_) {
      if (honourContext && ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    returned_ = true;
    cv_.notify_all();
    SupportCollection c;
    // The time is given as 09:30:05 at an offset of 3600 seconds, so UTC() makes it 08:30:05. The
    // archive's file name must then read 20250314T083005Z, which would differ if the offset were
    // lost.
    c.generatedAt = base::Time::FromCivil({2025, 3, 14, 9, 30, 5}, 0, 3600).UTC();
    return c;
  }
  // Ignores the collection and gives 13 fixed bytes: four of signature and nine of text. The z
  // after \x04 is no hex digit, so the escape ends where it should.
  base::Result<std::string> BuildZIP(const SupportCollection&) override {
    return std::string("PK\x03\x04zip-bytes");
  }
  // Blocks until n collections have entered Collect. There is no time limit, so a call for a
  // collection that never starts hangs the test.
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Works as a latch: nothing sets released_ back to false, so later collections with the same
  // collector pass straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Takes the lock because Collect writes version_ from the thread that runs the collection.
  std::string version() {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
  }

 private:
  // Guards the counters, flags and version below, which the test's thread and the collecting
  // thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  bool returned_ = false;
  std::string version_;
};

// Covers how noted sessions are sorted into the three counts, where the age limit falls, and the
// order of the snapshot.
TEST(RuntimeHealth, CountsLiveSessionsByDecision) {
  // Every note publishes a snapshot, which drops what has expired by the
  // server's clock: that clock stands still here.
  const base::Time now = base::Time::FromCivil({2025, 3, 14, 12, 0, 0});
  testing::FakeScanClock clock(now);
  ServerOptions opts;
  // The server keeps this pointer, so the clock is declared before the server and outlives it.
  opts.Clock = &clock;
  auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "2.0.0", opts);
  EXPECT_EQ(s->RuntimeHealthSnapshot(now), RuntimeHealth{});
  auto note = [&](std::string entity, std::string decision, base::Time at) {
    ActivitySession session;
    session.entityId = std::move(entity);
    // Giving the title the entity's id makes the tie-break visible: "a" and "b" start at the same
    // moment and can be told apart by title alone.
    session.title = session.entityId;
    session.decision = std::move(decision);
    session.startedAt = at;
    session.lastSeenAt = at;
    s->shared().activity.upsertActivity(std::move(session));
  };
  // "b" is noted before "a", so the order expected below cannot come from insertion. The two older
  // notes sit on either side of the age limit: 35 seconds is still live, 36 is stale.
  note("b", "transcode", now);
  note("a", "direct_stream", now);
  note("c", "", now.Add(-std::chrono::seconds(35)));
  note("stale", "direct_play", now.Add(-std::chrono::seconds(36)));
  RuntimeHealth want;
  // Three of the four notes remain: "c" counts as direct, "a" (direct_stream) as remux and "b" as
  // transcode.
  want.playbackSessions = 3;
  want.directSessions = 1;
  want.remuxSessions = 1;
  want.transcodeSessions = 1;
  EXPECT_EQ(s->RuntimeHealthSnapshot(now), want);
  // The stale session was dropped; the rest come back by start time, then
  // title, and a session noted without a decision counts as direct play.
  auto live = s->shared().activity.activitySnapshot(now);
  ASSERT_EQ(live.size(), 3u);
  // The notes set no id; the activity list made this one from "default" and the entity. "c" comes
  // first because it started 35 seconds before the others.
  EXPECT_EQ(live[0].id, "default|c");
  EXPECT_EQ(live[0].decision, "direct_play");
  EXPECT_EQ(live[1].id, "default|a");
  EXPECT_EQ(live[2].id, "default|b");
}

// The method is checked before the caller: a device's GET gets 405, although the same device would
// get 403 for a POST.
TEST(SupportBundle, MethodAndCallerChecks) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "2.0.0");
  auto w = device(*s, "GET", "/api/support-bundle");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.sent().Get("Allow"), "POST");
  expectNoStore(w);

  w = device(*s, "POST", "/api/support-bundle");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), errBody("forbidden"));
  expectNoStore(w);
}

TEST(SupportBundle, HonestWithoutACatalogue) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "2.0.0");
  auto w = console(*s, "POST", "/api/support-bundle");
  // Without a catalogue store the collection fails; its cause is not shown
  // to the client.
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), errBody("could not generate support bundle"));
  expectNoStore(w);
  // Once the failed collection's task has stopped, the next one may start
  // (until then a POST answers 409).
  int next = 409;
  // Each poll is a full POST. The first one not answered with 409 has run a collection of its own,
  // and its status is what stays in next for the check after the loop.
  EXPECT_TRUE(testing::WaitUntil([&] {
    next = console(*s, "POST", "/api/support-bundle").code();
    return next != 409;
  })) << "the failed collection's task never stopped";
  EXPECT_EQ(next, 500);
}

TEST(SupportBundle, OneAtATimeAndTheArchive) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "2.0.0");
  auto collector = std::make_shared<GatedCollector>();
  // Five minutes is far longer than the test needs, so the deadline cannot end the held collection
  // before release() does.
  s->routes().supportBundle().setSupportBundleCollectorForTest(collector, std::chrono::minutes(5));

  // The first POST needs a thread of its own, since console() returns only when the collector has
  // been released.
  auto first =
      std::async(std::launch::async, [&] { return console(*s, "POST", "/api/support-bundle"); });
  // Without this wait the second POST could arrive first, take the free slot and block the test's
  // own thread before it reaches release().
  collector->waitEntered(1);
  auto second = console(*s, "POST", "/api/support-bundle");
  EXPECT_EQ(second.code(), 409);
  EXPECT_EQ(second.body(), errBody("support bundle generation is already in progress"));
  collector->release();

  auto w = first.get();
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), std::string("PK\x03\x04zip-bytes"));
  EXPECT_EQ(w.sent().Get("Content-Type"), "application/zip");
  EXPECT_EQ(w.sent().Get("Content-Length"), std::to_string(w.body().size()));
  // The stamp in the name comes from the collection's generatedAt rather than from the time of the
  // request, which is why a fixed text can be expected.
  EXPECT_EQ(w.sent().Get("Content-Disposition"),
            "attachment; filename=\"orvane-support-20250314T083005Z.zip\"");
  expectNoStore(w);
  // The version given to the server's constructor reached the collector through the bundle
  // options.
  EXPECT_EQ(collector->version(), "2.0.0");
}

// A timeout answers the client but does not stop the work. The slot stays taken while the
// collector is still running, so two collections cannot overlap.
TEST(SupportBundle, TimeoutKeepsTheFlagUntilTheCollectorReturns) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "2.0.0");
  auto collector = std::make_shared<GatedCollector>();
  collector->honourContext = false;  // a collector slow to notice its deadline
  s->routes().supportBundle().setSupportBundleCollectorForTest(collector,
                                                               std::chrono::milliseconds(20));

  // Returns after about 20 ms with Collect still in its loop, which makes the 409 of the next POST
  // certain rather than a matter of timing.
  auto w = console(*s, "POST", "/api/support-bundle");
  EXPECT_EQ(w.code(), 504);
  EXPECT_EQ(w.body(), errBody("support bundle generation timed out"));
  EXPECT_EQ(console(*s, "POST", "/api/support-bundle").code(), 409);
  // Must come before the server is destroyed: this collector ignores its context, so joining its
  // task unreleased would never end.
  collector->release();
  s.reset();  // joins the background task
}

// --- health report ---

class FakeReporter final : public HealthReportService {
 public:
  // While empty, Latest() fails, which the route turns into its "no health report available"
  // answer.
  std::optional<std::string> latest;
  // A default error counts as none, so runs succeed until a test sets this.
  base::Error runErr;
  std::vector<std::string> history = {R"({"n":1})", R"({"n":2})"};

  // What one Run was given. The deadline is kept both as the time left on entry and as a point in
  // time, because the checks bound it from two sides.
  struct RunCall {
    std::string trigger;
    bool upload;
    bool deep;
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point deadline;  // max() without one
  };
  std::vector<RunCall> runs;

  base::Result<base::RawJson> Latest() override {
    if (!latest) return base::Error::New("no report");
    return base::RawJson{*latest};
  }
  base::Result<std::vector<base::RawJson>> History() override {
    std::vector<base::RawJson> out;
    for (const auto& h : history) out.push_back(base::RawJson{h});
    return out;
  }
  // Records the call before it looks at runErr, so a failing run is counted as well. The depth is
  // not a parameter: it travels in the context, where DeepChecks reads it.
  base::Result<HealthReportRunResult> Run(const base::Context& ctx, std::string_view trigger,
                                          bool upload) override {
    auto deadline = ctx.Deadline();
    runs.push_back({std::string(trigger), upload, DeepChecks(ctx),
                    deadline ? *deadline - std::chrono::steady_clock::now()
                             : std::chrono::steady_clock::duration::max(),
                    deadline ? *deadline : std::chrono::steady_clock::time_point::max()});
    if (runErr) return runErr;
    // Echoes upload as the uploaded flag and gives a fixed pending count of 3, so the answer's
    // body can be compared whole.
    return HealthReportRunResult{base::RawJson{R"({"schema":"health-report@1"})"}, upload, 3};
  }
};

class HealthReportTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(ServerOptions{}); }
  // Replaces the Server with one built with opts, answering with reporter_.
  void rebuild(const ServerOptions& opts) {
    // The old server is destroyed before its successor is built, and the hook is set again because
    // it belongs to the Server object.
    srv_.reset();
    srv_ = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "2.0.0", opts);
    srv_->Hooks.HealthReports = &reporter_;
  }

  // Declared before srv_ on purpose: members are destroyed in reverse order, so the server goes
  // first and its raw pointer to the reporter never dangles.
  FakeReporter reporter_;
  std::unique_ptr<Server> srv_;
};

TEST_F(HealthReportTest, WithoutReporter) {
  srv_->Hooks.HealthReports = nullptr;
  auto w = console(*srv_, "GET", "/api/health-report");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), errBody("health reporting unavailable"));
  expectNoStore(w);
}

// The health answer names the health report among the services offered
// only while a reporter is set, so that a client asks the route only then.
TEST_F(HealthReportTest, HealthAnswerOffersTheReportOnlyWithAReporter) {
  // Asks the health route afresh on each call, so the second call shows that clearing the hook
  // takes effect on a running server. The strings are copied out before the parsed document goes
  // away.
  const auto services = [&] {
    auto v = base::ParseJson(console(*srv_, "GET", "/api/health").body());
    EXPECT_TRUE(v && v->is_object());
    std::vector<std::string> out;
    for (const auto& s : v->as_object().at("services").as_array()) {
      out.emplace_back(s.as_string());
    }
    return out;
  };
  EXPECT_EQ(services(), (std::vector<std::string>{"agent", "healthReport", "import"}));
  srv_->Hooks.HealthReports = nullptr;
  EXPECT_EQ(services(), (std::vector<std::string>{"agent", "import"}));
}

TEST_F(HealthReportTest, LatestAndHistory) {
  EXPECT_EQ(console(*srv_, "GET", "/api/health-report").body(),
            errBody("no health report available"));
  reporter_.latest = R"({"schema":"health-report@1"})";
  // "true" does not switch the history on, while "1" does: the first answer has no history member
  // at all, not an empty one.
  EXPECT_EQ(console(*srv_, "GET", "/api/health-report?history=true").body(),
            "{\"latest\":{\"schema\":\"health-report@1\"}}\n");
  EXPECT_EQ(console(*srv_, "GET", "/api/health-report?history=1").body(),
            "{\"latest\":{\"schema\":\"health-report@1\"},\"history\":[{\"n\":1},{\"n\":2}]}\n");
}

TEST_F(HealthReportTest, RequestBodyRules) {
  using std::chrono::seconds;
  // The members after status have defaults, so a refused case lists its error and stops there.
  struct Case {
    const char* name;
    const char* env;  // ORVANE_RELEASE_HEALTH_TIMEOUT, nullptr for unset
    std::string body;
    int status = 0;
    std::string error{};
    std::string trigger{};
    bool upload = false;
    bool deep = false;
    seconds limit{};
  };
  // An empty body stands for a manual run with upload, at standard depth and 12 seconds. Deep runs
  // get 360 seconds unless the setting holds a positive number. The overlong body is 2112 bytes
  // (10 + 2100 + 2) and its depth is unknown too, yet the answer is the general request error: the
  // length is refused before the depth is judged.
  const std::vector<Case> cases = {
      {"empty body", nullptr, "", 200, "", "manual", true, false, seconds(12)},
      {"release verification is deep", nullptr, R"({"trigger":"releaseVerification"})", 200, "",
       "releaseVerification", true, true, seconds(360)},
      {"deep limit from the environment", "45", R"({"depth":"deep","upload":false})", 200, "",
       "manual", false, true, seconds(45)},
      {"zero limit falls back", "0", R"({"depth":"deep"})", 200, "", "manual", true, true,
       seconds(360)},
      {"negative limit falls back", "-5", R"({"depth":"deep"})", 200, "", "manual", true, true,
       seconds(360)},
      {"standard", nullptr, R"({"depth":"standard","trigger":"manual"})", 200, "", "manual", true,
       false, seconds(12)},
      {"unknown member", nullptr, R"({"depth":"deep","x":1})", 400,
       "invalid health report request"},
      {"two objects", nullptr, R"({} {})", 400, "invalid health report request"},
      {"too long", nullptr, R"({"depth":")" + std::string(2100, 's') + R"("})", 400,
       "invalid health report request"},
      {"not an object", nullptr, "[]", 400, "invalid health report request"},
      {"quick depth", nullptr, R"({"depth":"quick"})", 400, "invalid health report depth"},
      {"unknown trigger", nullptr, R"({"trigger":"cron"})", 400, "invalid health report trigger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    // An unset variable becomes an empty string, as a std::string cannot be built from a null
    // pointer.
    opts.ReleaseHealthTimeout = c.env ? c.env : "";
    rebuild(opts);
    // The reporter outlives each rebuilt server, so its calls are cleared here; otherwise the size
    // check below would count earlier cases.
    reporter_.runs.clear();
    // Taken before the request so that it is a lower bound for the moment the route sets its
    // deadline.
    const auto before = std::chrono::steady_clock::now();
    auto w = console(*srv_, "POST", "/api/health-report", c.body);
    ASSERT_EQ(w.code(), c.status) << w.body();
    expectNoStore(w);
    if (c.status != 200) {
      EXPECT_EQ(w.body(), errBody(c.error));
      // A refused body must not reach the reporter at all.
      EXPECT_TRUE(reporter_.runs.empty());
      continue;
    }
    ASSERT_EQ(reporter_.runs.size(), 1u);
    const auto& run = reporter_.runs[0];
    EXPECT_EQ(run.trigger, c.trigger);
    EXPECT_EQ(run.upload, c.upload);
    EXPECT_EQ(run.deep, c.deep);
    // The limit was set to c.limit during the request, before the run
    // started.
    EXPECT_LE(run.limit, c.limit);
    // Together with the check above this pins the limit without sleeping. Say the route sets 12 s
    // at 3 ms after before and the run begins 1 ms later: the time left is 11.999 s, not over 12,
    // and the deadline is before + 12.003 s, not under before + 12. A run without a deadline would
    // fail the first check, its limit being max().
    EXPECT_GE(run.deadline, before + c.limit);
    EXPECT_EQ(w.body(), "{\"report\":{\"schema\":\"health-report@1\"},\"uploaded\":" +
                            std::string(c.upload ? "true" : "false") + ",\"pending\":3}\n");
  }
}

TEST_F(HealthReportTest, RunFailures) {
  // The busy error comes wrapped, so the route has to look for it inside the chain; comparing the
  // outer message would give 500 instead of 409.
  reporter_.runErr = base::wrap(kErrHealthReportBusy, "reporter");
  auto w = console(*srv_, "POST", "/api/health-report");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), errBody("health report already running"));
  // Any cause other than busy gets a fixed text, and the exact body check proves that the
  // reporter's own words stay out of the answer.
  reporter_.runErr = base::Error::New("relay exploded: secret-detail");
  w = console(*srv_, "POST", "/api/health-report");
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), errBody("health report failed"));
  // HEAD reaches the handler through the GET pattern and is refused.
  w = console(*srv_, "HEAD", "/api/health-report");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.sent().Get("Allow"), "GET, POST");
}

// --- plug-ins ---

class FakePlugins final : public PluginHost {
 public:
  std::vector<std::string> enabledModes;  // mode ids of enabled plug-ins
  // Returned whatever the scan request says, so a test decides exactly what the processors
  // "found".
  std::vector<ProcessorRun> runs;

  base::Error Rescan(const base::Context&) override { return {}; }
  std::vector<PluginView> Views() override { return {}; }
  // Makes new modes on each call, named "Plug-in" so that a test can tell them from a built-in
  // mode with the same id.
  std::vector<std::shared_ptr<core::ServerMode>> ActiveModes() override {
    std::vector<std::shared_ptr<core::ServerMode>> out;
    for (const auto& id : enabledModes) out.push_back(std::make_shared<FakeMode>(id, "Plug-in"));
    return out;
  }
  std::vector<std::shared_ptr<const enrich::Provider>> ActiveProviders(
      std::shared_ptr<httpclient::Client>) override {
    return {};
  }
  // No value, as opposed to an empty list; the route shows it as null, where a server without a
  // plug-in host shows [].
  std::optional<std::vector<ClientPlugin>> ActiveClientPlugins() override { return std::nullopt; }
  // Enabling offers two modes: "zines", which is new, and "music", which collides with the
  // built-in of the modes test. Disabling withdraws both.
  base::Error SetEnabled(const base::Context&, std::string_view id, bool enabled) override {
    if (id != "zines-plugin") return base::Error::New("plugin not found");
    enabledModes =
        enabled ? std::vector<std::string>{"zines", "music"} : std::vector<std::string>{};
    return {};
  }
  // Status 204 marks that the request reached the host, since the route without a host answers
  // 404.
  void ServeAsset(ResponseWriter& w, Request&, std::string_view, std::string_view) override {
    w.WriteHeader(204);
  }
  std::vector<ProcessorRun> RunProcessors(const base::Context&,
                                          const core::ScanAnalysisRequest&) override {
    return runs;
  }
};

TEST(Plugins, WithoutManager) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "2.0.0");
  EXPECT_EQ(console(*s, "GET", "/api/plugins").body(),
            "{\"plugins\":[],\"activeClientPlugins\":[]}\n");
  for (const char* target :
       {"/api/plugins/rescan", "/api/plugins/a/enable", "/api/plugins/a/disable"}) {
    SCOPED_TRACE(target);
    auto w = console(*s, "POST", target);
    EXPECT_EQ(w.code(), 500);
    EXPECT_EQ(w.body(), errBody("plugins are not configured"));
  }
  // The caller is checked before the missing host: a device gets the console restriction, not
  // "plugins are not configured".
  auto w = device(*s, "POST", "/api/plugins/rescan");
  EXPECT_EQ(w.body(), errBody("plugin management is restricted to the local console"));
  w = console(*s, "GET", "/plugins/a/app.js");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Plugins, ModesFollowTheEnableState) {
  modes::Registry registry;
  // Registered before the plug-in is enabled, so the id "music" is already taken when the plug-in
  // offers it.
  registry.Register(std::make_shared<FakeMode>("music", "Music"));
  auto s = New(nullptr, &registry, nullptr, nullptr, "2.0.0");
  auto plugins = std::make_unique<FakePlugins>();
  s->setPluginsForTest(std::move(plugins));

  LogCapture log;
  auto w = console(*s, "POST", "/api/plugins/zines-plugin/enable");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"plugins\":[],\"activeClientPlugins\":null}\n");
  EXPECT_EQ(registry.IDs(), (std::vector<std::string>{"music", "zines"}));
  EXPECT_EQ(registry.Get("music")->Name(), "Music");  // the built-in keeps its id
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "plugins: registered mode zines"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "plugins: mode music from plugin skipped: id already registered"),
            lines.end());

  // Disabling takes away what the plug-in had registered and no more. Its "music" was skipped
  // earlier, so the built-in of that id must stay.
  EXPECT_EQ(console(*s, "POST", "/api/plugins/zines-plugin/disable").code(), 200);
  EXPECT_EQ(registry.IDs(), (std::vector<std::string>{"music"}));

  // The host's error message is passed on to the client as it stands, with 400.
  w = console(*s, "POST", "/api/plugins/nope/enable");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), errBody("plugin not found"));
  EXPECT_EQ(console(*s, "GET", "/plugins/zines-plugin/app.js").code(), 204);
}

// A run's observations and its one provenance record land in the
// catalogue through the import's batch writer, by default, with the
// plug-in's names forced, foreign subjects, long values and the excess
// left out.
TEST(Plugins, ProcessorRunsAreStoredThroughTheBatchWriter) {
  testing::TempDir dir;
  auto opened = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  const base::Context ctx = base::Context::Background();
  core::Library lib;
  lib.name = "Music";
  lib.modeId = "music";
  lib.type = "music";
  lib.folders.push_back(core::LibraryFolder{.uri = "file:///music"});
  auto created = store->libraries().CreateLibrary(ctx, lib);
  ASSERT_TRUE(created) << created.error().message();
  core::File file{.libraryId = created->id, .uri = "file:///music/a.flac", .path = "/music/a.flac"};
  auto fileId = store->catalog().UpsertFile(file);
  ASSERT_TRUE(fileId) << fileId.error().message();

  modes::Registry registry;
  auto s = New(store.get(), &registry, nullptr, nullptr, "2.0.0");
  auto plugins = std::make_unique<FakePlugins>();
  std::vector<core::Observation> observed;
  // Sets every name a plug-in might try to choose for itself and leaves the subject out. The
  // stored row must have a new id and the plug-in's names, and be about the scanned file.
  observed.push_back({.id = "own-id",
                      .namespace_ = "custom.ns",
                      .key = "bpm",
                      .numValue = 120,
                      .source = "custom",
                      .provenanceId = "own-prov",
                      .analyzerVersion = "9"});
  observed.push_back({.subjectType = "entity", .subjectId = "e1", .key = "mood"});
  // Neither this entity nor the file after it is named in the request, so both observations count
  // as being about other subjects.
  observed.push_back({.subjectType = "entity", .subjectId = "elsewhere", .key = "foreign"});
  observed.push_back({.subjectType = "file", .subjectId = "other-file", .key = "foreign"});
  // One byte over the limit of 65536; the "edge" value after it is exactly at the limit and must
  // be kept whole.
  observed.push_back({.key = "long", .textValue = std::string(65537, 'x')});
  observed.push_back({.key = "edge", .textValue = std::string(65536, 'x')});
  // Brings the list to 606. Two foreign ones and one too long leave 603, of which the first 500
  // are kept and 103 dropped. Filtering comes before the cap; the other way round, the dropped
  // ones would use up places.
  for (int i = 0; i < 600; ++i) observed.push_back({.key = "n" + std::to_string(i)});
  // "quiet" found nothing, yet its run must still leave a provenance record.
  plugins->runs = {ProcessorRun{"tempo", observed}, ProcessorRun{"quiet", {}}};
  s->setPluginsForTest(std::move(plugins));

  core::ScanAnalysisRequest req;
  req.fileId = *fileId;
  req.entityIds = {"e1"};
  graph::MetadataWriteBatcher* writes = s->metadataWritesForTest();
  ASSERT_NE(writes, nullptr);
  // Read before the run, since the writer may have counted batches already; the check below uses
  // the difference.
  const int64_t batches = writes->Batches();
  LogCapture log;
  ASSERT_FALSE(s->runPluginProcessors(ctx, req));
  // The runs went through the server's batch writer (one task each, as the
  // evidence store's own test counts; the server's background work may
  // open batches of its own meanwhile).
  EXPECT_GE(writes->Batches() - batches, 2);

  EXPECT_EQ(
      testing::firstRowLine(*store,
                            "SELECT COUNT(*),source,source_kind,file_id,analyzer FROM provenance "
                            "WHERE analyzer='tempo'"),
      "1|plugin.tempo|plugin_processor|" + *fileId + "|tempo");
  EXPECT_EQ(testing::firstRowLine(*store, "SELECT COUNT(*) FROM provenance WHERE analyzer='quiet'"),
            "1");
  // 600 numbered ones and "bpm", "mood", "edge": the first 500 of them.
  EXPECT_EQ(
      testing::firstRowLine(*store,
                            "SELECT COUNT(*),COUNT(DISTINCT o.provenance_id),MIN(o.namespace),"
                            "MAX(o.namespace),MIN(o.source),MAX(o.source),MIN(o.analyzer_version),"
                            "MAX(o.analyzer_version) FROM observations o JOIN provenance p "
                            "ON p.id=o.provenance_id WHERE p.analyzer='tempo'"),
      "500|1|plugin.tempo|plugin.tempo|plugin.tempo|plugin.tempo|plugin.tempo|plugin.tempo");
  // Every plug-in observation went under the plug-in's names.
  EXPECT_EQ(
      testing::firstRowLine(*store,
                            "SELECT COUNT(*) FROM observations WHERE namespace LIKE 'plugin.%' "
                            "OR source LIKE 'plugin.%' OR namespace='custom.ns'"),
      "500");
  // The observation named no subject, so it was put under the file of the request.
  EXPECT_EQ(testing::firstRowLine(
                *store, "SELECT subject_type,subject_id FROM observations WHERE key='bpm'"),
            "file|" + *fileId);
  // The 1 says that the stored id differs from the one the plug-in gave, while its number came
  // through unchanged.
  EXPECT_EQ(testing::firstRowLine(
                *store, "SELECT id<>'own-id',num_value FROM observations WHERE key='bpm'"),
            "1|120.0");
  EXPECT_EQ(testing::firstRowLine(
                *store, "SELECT subject_type,subject_id FROM observations WHERE key='mood'"),
            "entity|e1");
  EXPECT_EQ(testing::firstRowLine(
                *store, "SELECT COUNT(*) FROM observations WHERE key IN ('foreign','long')"),
            "0");
  EXPECT_EQ(
      testing::firstRowLine(*store, "SELECT LENGTH(text_value) FROM observations WHERE key='edge'"),
      "65536");
  // "bpm", "mood" and "edge" take three of the 500 places, leaving 497 for n0 to n496. Keys
  // compare as text, so n496 sorts after n49 and n5 is outside the pattern; a larger cap would
  // show n497 or above here.
  EXPECT_EQ(testing::firstRowLine(*store, "SELECT MAX(key) FROM observations WHERE key LIKE 'n4%'"),
            "n496");
  const auto lines = log.lines();
  for (const std::string want :
       {"plugins: processor tempo: 2 observation(s) about other subjects dropped",
        "plugins: processor tempo: 1 observation(s) with values over 65536 bytes dropped",
        "plugins: processor tempo: 103 observation(s) beyond the first 500 dropped"}) {
    // Exactly one line per reason and run: the drops are added up, not logged one by one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  }
  // The server uses the store through a plain pointer, also from background work, so it has to be
  // gone before the store is closed.
  s.reset();
  (void)store->Close();
}

// Fails the stores of one plug-in's runs.
class FailingEvidence final : public ProcessorEvidence {
 public:
  std::vector<std::string> stored;
  // Picks the run to fail by its analyzer name and records the others, so stored shows which runs
  // were still tried.
  base::Result<std::string> StoreRun(const base::Context&, const Provenance& p,
                                     std::vector<core::Observation>) override {
    if (p.analyzer == "broken") return base::Error::New("disk full");
    stored.push_back(p.analyzer);
    return "prov-" + p.analyzer;
  }
};

TEST(Plugins, ARunThatCannotBeStoredDoesNotStopTheOthers) {
  testing::TempDir dir;
  auto opened = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  modes::Registry registry;
  auto s = New(store.get(), &registry, nullptr, nullptr, "2.0.0");
  auto plugins = std::make_unique<FakePlugins>();
  // The failing run comes first; in the other order "fine" would be stored even if a failure
  // stopped the loop.
  plugins->runs = {ProcessorRun{"broken", {}}, ProcessorRun{"fine", {}}};
  s->setPluginsForTest(std::move(plugins));
  FailingEvidence evidence;
  s->setProcessorEvidenceForTest(&evidence);

  core::ScanAnalysisRequest req;
  req.fileId = "f1";
  // The failure is still reported to the caller after the remaining run has been stored.
  auto err = s->runPluginProcessors(base::Context::Background(), req);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(evidence.stored, std::vector<std::string>{"fine"});

  // Without an evidence store nothing runs.
  s->setProcessorEvidenceForTest(nullptr);
  EXPECT_TRUE(base::Is(s->runPluginProcessors(base::Context::Background(), req), kErrNotAvailable));
  // Ends the server before the store it points to is closed.
  s.reset();
  (void)store->Close();
}

}  // namespace
}  // namespace orvane::server

/*
 * Sends requests through the whole server handler, so routing and the owner gate are tested along
 * with the scan routes. Requested scans go to a recorder in place of the real starter, while
 * cancel, status and re-enrichment work on the server's own hub. Tests that need a busy hub put a
 * run into it that blocks on its context or on a promise. Each such run must be cancelled or
 * released, or it would hold the hub's single running place.
 */
#include "server/routes/routes_scans.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/scan/library_scan.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace routes_scans {

using http::Handler;
using scan::kErrLibraryNotFound;
using scan::ScanProgressFunc;

using namespace std::chrono_literals;
using testing::FakeScanClock;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::ScanRequest;
using testing::ScanRequests;

const base::Context bg = base::Context::Background();

// Builds a fresh store and server for each test, with a fake clock, so that scheduled retries move
// only when a test advances the time.
class ScanRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    ServerOptions opts;
    opts.Clock = &clock_;
    srv_ = NewWithOptions(store_.get(), &registry_, nullptr, nullptr, "dev", opts);
    // Replaced before any request is sent, so a scan route never starts a real scan here.
    srv_->scan().setScanStarterForTest(requests_.starter());
    handler_ = testing::AsConsole(srv_->Handler());
  }
  void TearDown() override {
    // The server works on a raw pointer to the store, so it has to be gone before the store
    // closes.
    srv_.reset();
    (void)store_->Close();
  }

  // Re-enrichment looks the library up in the store and answers 404 without a row. The scan route
  // leaves that check to the starter, so tests of it can use ids that were never added.
  void addLibrary(const std::string& id, const std::string& mode) {
    core::Library lib;
    lib.id = id;
    lib.name = id;
    lib.modeId = mode;
    core::LibraryFolder f;
    // The folder does not exist, so the library has no files to offer.
    f.uri = "file:///nonexistent/" + id;
    lib.folders.push_back(f);
    ASSERT_TRUE(store_->libraries().CreateLibrary(bg, lib));
  }

  // Passing false for console swaps in the address of another machine, which makes the owner gate
  // refuse the request.
  ResponseRecorder call(const char* method, const std::string& target, bool console = true) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target);
    if (!console) r.remoteAddr = "192.0.2.7:4000";
    handler_(w, r);
    return w;
  }

  // The answer's JSON text without the line end.
  static std::string body(const ResponseRecorder& w) {
    // Strips a single line end, so expected values can be written as bare JSON.
    std::string b = w.body();
    if (!b.empty() && b.back() == '\n') b.pop_back();
    return b;
  }

  // The process log's events of one kind.
  static std::vector<std::string> events(const LogCapture& log, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      // The closing quote is part of the search text, so a kind that merely begins with the wanted
      // name does not match.
      if (l.find(R"("kind":")" + kind + R"(")") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  // The server keeps a pointer to this clock, so the clock is declared ahead of it and outlives
  // it.
  FakeScanClock clock_{base::Time::Now()};
  ScanRequests requests_;
  std::unique_ptr<Server> srv_;
  Handler handler_;
};

TEST_F(ScanRoutesTest, StartAScan) {
  auto w = call("POST", "/api/libraries/lib-a/scan");
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(body(w), R"({"scanning":"lib-a"})");
  w = call("POST", "/api/libraries/lib-a/scan?path=%2Fmusic%2Fnew");
  EXPECT_EQ(w.code(), 202);
  // A request without a path passes on an empty one, meaning the whole library; %2Fmusic%2Fnew
  // arrives decoded as /music/new.
  EXPECT_EQ(requests_.got(),
            (std::vector<ScanRequest>{{"lib-a", "manual", ""}, {"lib-a", "manual", "/music/new"}}));

  // The key alone, or a blank value, asks for a folder without naming one.
  for (const char* query : {"?path=", "?path=%20%09", "?path"}) {
    SCOPED_TRACE(query);
    w = call("POST", std::string("/api/libraries/lib-a/scan") + query);
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(body(w), R"({"error":"path is required"})");
  }
  // Still the two requests from above: the blank ones were refused before the starter was called.
  EXPECT_EQ(requests_.got().size(), 2u);

  // Owner only.
  w = call("POST", "/api/libraries/lib-a/scan", false);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(requests_.got().size(), 2u);
}

TEST_F(ScanRoutesTest, StartErrors) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // The wrapped error must give the same 404 as the bare one, since the route tests for the cause
  // and not the text. Any other error becomes a 400 with its own message.
  const Case cases[] = {
      {kErrLibraryNotFound, 404, R"({"error":"library not found"})"},
      {base::wrap(kErrLibraryNotFound, "scan"), 404, R"({"error":"library not found"})"},
      {base::Error::New("library mode not installed"), 400,
       R"({"error":"library mode not installed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The error is captured by value, so the callback does not depend on the loop variable.
    requests_.onRequest([err = c.err](const ScanRequest&) { return err; });
    auto w = call("POST", "/api/libraries/lib-a/scan");
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(body(w), c.body);
  }
}

TEST_F(ScanRoutesTest, CancelAndStatus) {
  auto w = call("GET", "/api/scans");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
  EXPECT_EQ(body(w), "{}");

  // Nothing runs: the answer is the same and nothing changes.
  w = call("DELETE", "/api/libraries/lib-a/scan");
  // The route does not look at whether a scan was stopped, so 202 only says that the request was
  // passed on.
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(body(w), R"({"canceling":"lib-a"})");
  EXPECT_EQ(body(call("GET", "/api/scans")), "{}");

  // A running scan is cancelled and ends "canceled" in the status.
  std::promise<void> ended;
  auto& hub = srv_->scan().hub();
  hub.startKeyMode("lib-a", "lib-a", "music",
                   [&ended](const base::Context& ctx, const ScanProgressFunc& progress) {
                     core::ScanProgress p;
                     p.phase = "walk";
                     p.found = 3;
                     progress(p);
                     // Blocks until the context is cancelled, so the run cannot end by itself
                     // before the DELETE arrives.
                     ctx.Wait();
                     ended.set_value();
                     return ctx.Err();
                   });
  EXPECT_EQ(call("DELETE", "/api/libraries/lib-a/scan").code(), 202);
  // Returns only when the run has seen the cancellation; if the DELETE did not reach it, the test
  // would hang here.
  ended.get_future().wait();
}

TEST_F(ScanRoutesTest, StatusListsEveryLibrarysLastRecord) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto& hub = srv_->scan().hub();
  // This run occupies the hub until release is set, which keeps lib-b waiting behind it.
  hub.startKeyMode("lib-a", "lib-a", "music",
                   [released](const base::Context&, const ScanProgressFunc& progress) {
                     core::ScanProgress p;
                     p.phase = "import";
                     p.found = 4;
                     p.processed = 2;
                     progress(p);
                     released.wait();
                     return base::Error();
                   });
  hub.startKeyMode("lib-b", "lib-b", "tv",
                   [](const base::Context&, const ScanProgressFunc&) { return base::Error(); });
  auto w = call("GET", "/api/scans");
  // Released right after the snapshot and before the assertions, so a failed assertion cannot
  // leave the run blocked while the server shuts down.
  release.set_value();
  auto v = base::ParseJson(w.body());
  ASSERT_TRUE(v && v->is_object()) << w.body();
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 2u) << w.body();
  // Only the presence of lib-a is checked, as its run may or may not have reported its first
  // progress by now.
  EXPECT_TRUE(o.contains("lib-a"));
  // Runs go one at a time, so lib-b must still be waiting while lib-a blocks.
  EXPECT_EQ(o.at("lib-b").as_object().at("phase").as_string(), "queued");
  EXPECT_EQ(o.at("lib-b").as_object().at("libraryId").as_string(), "lib-b");
}

TEST_F(ScanRoutesTest, ReEnrichment) {
  addLibrary("lib-m", "music");
  LogCapture log;
  EXPECT_EQ(call("POST", "/api/libraries/nope/enrich").code(), 404);
  EXPECT_EQ(body(call("POST", "/api/libraries/nope/enrich")), R"({"error":"library not found"})");

  // Force only for exactly "1".
  struct Case {
    const char* query;
    bool force;
  };
  // The value is compared exactly and untrimmed, so "01" and " 1" do not force.
  const Case cases[] = {{"?force=1", true},     {"", false},           {"?force=01", false},
                        {"?force=true", false}, {"?force=yes", false}, {"?force= 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The log keeps the events of earlier cases, so each case checks for exactly one more and
    // reads the last.
    auto before = events(log, "reenrich_start").size();
    auto w = call("POST", std::string("/api/libraries/lib-m/enrich") + c.query);
    EXPECT_EQ(w.code(), 202);
    EXPECT_EQ(body(w), R"({"enriching":"lib-m"})");
    // The handler records the start event itself before it turns to the hub, so it is there as
    // soon as the answer is, even for a request the hub then drops.
    auto starts = events(log, "reenrich_start");
    ASSERT_EQ(starts.size(), before + 1);
    // Compared as a prefix that stops at "seq", whose value changes from event to event.
    EXPECT_TRUE(starts.back().starts_with(std::string(R"({"event":"diag","force":)") +
                                          (c.force ? "true" : "false") +
                                          R"(,"kind":"reenrich_start","library":"lib-m",)"
                                          R"("mode":"music","seq":)"))
        << starts.back();
  }
  // The runs end on their own (a shutdown would cancel the one running).
  ASSERT_TRUE(testing::WaitUntil([&] { return !srv_->scan().active(); }));
  srv_.reset();
  // The artwork clean-up and the queueing of an empty music library both
  // succeed (the album track counts are not rewritten in this build, which
  // never fails a run): every run that ran ends in "reenrich_done".
  EXPECT_TRUE(events(log, "reenrich_error").empty());
  // The number of finished runs is not fixed: a request made while another for the same library
  // waits or runs is dropped, so six requests may give fewer runs.
  EXPECT_FALSE(events(log, "reenrich_done").empty());
}

TEST_F(ScanRoutesTest, ReEnrichmentBesideAWholeLibraryScanIsDropped) {
  addLibrary("lib-m", "music");
  auto& hub = srv_->scan().hub();
  // Uses the library id as its key, the same key a re-enrichment takes, which is what makes the
  // two collide.
  hub.startKeyMode("lib-m", "lib-m", "music",
                   [](const base::Context& ctx, const ScanProgressFunc&) {
                     ctx.Wait();
                     return ctx.Err();
                   });
  LogCapture log;
  auto w = call("POST", "/api/libraries/lib-m/enrich");
  // The caller gets the same answer whether or not the hub takes the run; the drop shows only in
  // the hub's count below.
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(events(log, "reenrich_start").size(), 1u);
  EXPECT_EQ(hub.activeCount(), 1);  // the scan alone; nothing queued
  // The scan waits on its context, so it has to be stopped to end.
  hub.Stop("lib-m");
  srv_.reset();
  EXPECT_TRUE(events(log, "reenrich_error").empty());
}

TEST_F(ScanRoutesTest, DeletingALibraryStopsItsScanAndItsRetry) {
  addLibrary("lib-a", "music");
  std::promise<void> canceled;
  srv_->scan().hub().startKeyMode("lib-a", "lib-a", "music",
                                  [&canceled](const base::Context& ctx, const ScanProgressFunc&) {
                                    ctx.Wait();
                                    canceled.set_value();
                                    return ctx.Err();
                                  });
  // Due 60 seconds ahead on the fake clock, so it cannot fire before the test advances the time.
  srv_->scan().scheduleLibraryScanRetry("lib-a", 1, clock_.Now().Add(60s));
  auto w = call("DELETE", "/api/libraries/lib-a");
  EXPECT_EQ(w.code(), 200) << w.body();
  canceled.get_future().wait();
  // Ten minutes is well past the 60 seconds, so a retry that survived the deletion would fall due
  // now and show up as a recorded request.
  clock_.Advance(10min);
  EXPECT_TRUE(requests_.got().empty());
}

}  // namespace routes_scans
}  // namespace
}  // namespace orvane::server

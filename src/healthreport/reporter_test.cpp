/*
 * Drives the reporter through its public calls, each test over a store directory of its own, with
 * a fake relay standing in where uploads matter. The fixture builds working options, a test
 * changes what it is about, and make turns them into a reporter. Results are judged from outside
 * as well as from the returned values: a second store opened on the same directory, the requests
 * the relay recorded, and the msg lines of events.jsonl, which are read only after Close. Runs can
 * happen on the scheduler's thread, so state shared with checks, providers and relay handlers is
 * atomic or under a mutex.
 */
#include "healthreport/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "health/codec.h"
#include "health/testing/reports.h"
#include "httpclient/testing/fake_service.h"
#include "testsupport/wait_until.h"

namespace orvane::healthreport {
namespace reporter_test {

namespace fs = std::filesystem;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// What the checks saw of the runs they were part of.
struct CheckLog {
  // Needed because a scheduled run appends from the scheduler's thread, while the test reads from
  // its own.
  std::mutex mu;
  std::vector<bool> deep;  // DeepChecks of each run's context
};

// The check keeps the bare pointer, so log must outlive every reporter the check is registered
// with. It succeeds with one metric and adds one entry per run, so entry i of deep belongs to run
// i as long as it is the only source of entries.
health::Check recordingCheck(CheckLog* log) {
  return health::Check{.id = "orvane.probe",
                       .category = std::string(health::kCategoryReliability),
                       .run = [log](const base::Context& ctx) -> base::Result<health::Outcome> {
                         std::lock_guard<std::mutex> lk(log->mu);
                         log->deep.push_back(DeepChecks(ctx));
                         return health::Outcome{.metrics = {{"count", 1}}};
                       }};
}

// The check and the credential provider point back into the fixture. That holds because reporters
// are locals of the test body and are gone before the fixture is torn down.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new identifier in the name keeps tests that run side by side, or a folder left by an
    // aborted run, from sharing a store.
    dir_ = fs::temp_directory_path() / ("orvane-healthreport-" + base::NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Working options for a local-only reporter: Upload stays false and no relay is named. Tests
  // change one or two fields of the returned copy, so a differing result can be put down to that
  // change.
  Options options() {
    Options o;
    o.Dir = dir_.string();
    o.Identity = health::testing::ServerIdentity();
    o.Checks = {recordingCheck(&checks_)};
    return o;
  }

  // Options that upload to relay with the credentials id1/s1.
  Options uploading(const FakeService& relay) {
    Options o = options();
    o.Upload = true;
    o.RelayOrigin = relay.origin();
    // Requests go through the fake relay's own client instead of the plain client the reporter
    // would make for a null HTTPClient.
    o.HTTPClient = health::ClientDoer(relay.client({}));
    o.Credentials = [this](const base::Context&) -> base::Result<Credentials> {
      // Counting the calls lets a test show that credentials were not even asked for, which the
      // relay's request list alone could not tell.
      ++provided_;
      return Credentials{"id1", "s1"};
    };
    return o;
  }

  // A failed New is noted without ending the test, since a fatal assertion cannot be used in a
  // function that returns a value. Callers therefore check for null before they use the reporter.
  std::unique_ptr<Reporter> make(Options o) {
    auto r = New(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  // What the store at dir_ holds now, read as a second store would (a
  // listing that meets a reporter's write counts as nothing).
  std::size_t pendingCount() {
    auto store = health::NewStore(dir_.string(), 0, 0);
    auto pending =
        store ? (*store)->Pending() : base::Result<std::vector<health::Report>>(store.error());
    // A failed listing gives the largest size_t, which equals no expected count. Giving 0 would
    // let a poll that waits for an empty queue end on a read that failed.
    return pending ? pending->size() : std::size_t(-1);
  }
  std::vector<health::Report> history() {
    auto store = health::NewStore(dir_.string(), 0, 0);
    auto all =
        store ? (*store)->History() : base::Result<std::vector<health::Report>>(store.error());
    // Here a failure reads as no reports, so a poll waiting for a certain number of reports just
    // tries again.
    return all ? *all : std::vector<health::Report>{};
  }
  // Starts every case afresh.
  void reset() {
    // SetUp runs once per test, not once per table row, so loops whose rows need an empty store
    // call this first. The previous row's reporter must be gone by then, as its store and event
    // log live in this folder. The provided_ count carries on.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::lock_guard<std::mutex> lk(checks_.mu);
    checks_.deep.clear();
  }
  // The msg of every line of events.jsonl.
  std::vector<std::string> events() {
    // Lines that are not JSON objects with a msg are skipped, and a log that cannot be opened
    // gives an empty list.
    std::ifstream in(dir_ / "events.jsonl");
    std::vector<std::string> msgs;
    for (std::string line; std::getline(in, line);) {
      auto v = base::ParseJson(line);
      if (v && v->is_object() && v->as_object().contains("msg")) {
        msgs.emplace_back(v->as_object().at("msg").as_string());
      }
    }
    return msgs;
  }
  int count(const std::vector<std::string>& msgs, std::string_view msg) {
    return static_cast<int>(std::count(msgs.begin(), msgs.end(), msg));
  }

  fs::path dir_;
  CheckLog checks_;
  // Atomic because the provider is also called from the scheduler's thread when a scheduled report
  // or a retry uploads.
  std::atomic<int> provided_{0};
};

TEST_F(ReporterTest, UploadRelayIsCheckedOnlyWhenUploading) {
  struct Case {
    std::string name;
    bool upload;
    std::string origin;
    std::string wantError;  // empty: New succeeds
    bool wantEnabled;
  };
  // The first and third rows name the same origin, so only the Upload flag decides whether it is
  // refused. A blank relay with Upload set is no error but turns uploading off. A final slash is
  // accepted, a path is not. Nothing is sent here, so the addresses need not answer.
  const std::vector<Case> cases = {
      {"plaintext elsewhere", true, "http://relay.example",
       "healthreport: invalid upload relay: plaintext relay must be loopback", false},
      {"not an origin", true, "https://relay.example/api",
       "healthreport: invalid upload relay: relay must be an HTTP(S) origin", false},
      {"not uploading", false, "http://relay.example", "", false},
      {"no relay", true, "  ", "", false},
      {"https relay", true, "https://relay.example:8443/", "", true},
      {"loopback relay", true, "http://127.0.0.1:9", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    o.Upload = c.upload;
    o.RelayOrigin = c.origin;
    auto r = New(std::move(o));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->uploadEnabled(), c.wantEnabled);
  }
}

// Each row spoils one thing in otherwise working options, so the message can only come from that
// change. The texts are compared whole, which also shows that New passes the store's and the
// runner's errors on without a prefix of its own.
TEST_F(ReporterTest, NewRefusesWhatCannotMakeValidReports) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // The index in the duplicate message is that of the later check: options() registers one at 0
  // and the row appends the same id at 1. A folder name of blanks counts as empty.
  const std::vector<Case> cases = {
      {"a check registered twice",
       [this](Options& o) { o.Checks.push_back(recordingCheck(&checks_)); },
       "health: checks[1].id is duplicated"},
      {"an identity without app", [](Options& o) { o.Identity.app.clear(); },
       "health-report validation failed: app: must be a stable product slug"},
      {"no store folder", [](Options& o) { o.Dir = "  "; }, "health: store root is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    c.change(o);
    auto r = New(std::move(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ReporterTest, FailedRunGivesItsErrorAndRecordsNothing) {
  auto r = make(options());
  ASSERT_TRUE(r);
  auto out = r->RunReport(base::Context::Background(), "someday", true);
  EXPECT_EQ(out.error.message(), "health: unsupported report trigger");
  // The same failure through the service interface must not look like the busy error, because the
  // route answers that one with 409.
  auto viaService = r->Run(base::Context::Background(), "someday", false);
  ASSERT_FALSE(viaService);
  EXPECT_FALSE(viaService.error().Is(server::kErrHealthReportBusy));
  EXPECT_TRUE(history().empty());
  // The reporter stays usable.
  EXPECT_FALSE(r->RunReport(base::Context::Background(), health::kTriggerManual, true).error);
}

TEST_F(ReporterTest, EventLogIsPrivateAndAppendedTo) {
  const fs::path log = dir_ / "events.jsonl";
  { std::ofstream(log) << "{\"msg\":\"earlier\"}\n"; }
  // The file exists beforehand with a line in it and wider permissions, so the test covers both
  // appending to old content and tightening the mode of a file the reporter did not create.
  fs::permissions(log, fs::perms(0644));
  auto r = make(options());
  ASSERT_TRUE(r);
  struct stat st {};
  // Looked at before the first run: the mode must already be narrow once New returns, not only
  // after something is logged.
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(r->RunReport(base::Context::Background(), health::kTriggerManual, false).error);
  ASSERT_FALSE(r->Close());
  const auto msgs = events();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front(), "earlier");
  // One registered check and one run make exactly one such line. The total above is only a lower
  // bound, so the runner may log other lines too.
  EXPECT_EQ(count(msgs, "health check completed"), 1);

  // Every line names the service and the build.
  std::ifstream in(log);
  // The first read discards the line written beforehand; the second gets the first line the
  // reporter wrote itself.
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  auto v = base::ParseJson(line);
  ASSERT_TRUE(v && v->is_object()) << line;
  EXPECT_EQ(v->as_object().at("service").as_string(), "orvaned");
  EXPECT_EQ(v->as_object().at("app").as_string(), "orvane");
  EXPECT_EQ(v->as_object().at("build").as_string(), "224000");
}

TEST_F(ReporterTest, LocalOnlyReportsNeverStayQueued) {
  // Two reports queued while uploading was on.
  {
    // A 500 keeps both reports queued. The inner scope matters: the uploading reporter is
    // destroyed before a second one opens the same store.
    FakeService relay({{.path = std::string(kUploadPath), .status = 500}});
    auto up = make(uploading(relay));
    ASSERT_TRUE(up);
    for (int i = 0; i < 2; ++i) {
      auto out = up->RunReport(base::Context::Background(), health::kTriggerManual, true);
      ASSERT_FALSE(out.error) << out.error.message();
      EXPECT_FALSE(out.result.uploaded);
    }
  }
  ASSERT_EQ(pendingCount(), 2u);

  // Uploading switched off: New empties the queue, and a run that asks
  // for upload leaves nothing queued.
  auto local = make(options());
  ASSERT_TRUE(local);
  // Counted before any run, so the queue can only have been emptied by New.
  EXPECT_EQ(pendingCount(), 0u);
  auto out = local->RunReport(base::Context::Background(), health::kTriggerManual, true);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(out.result.uploaded);
  EXPECT_EQ(out.result.pending, 0);
  EXPECT_EQ(out.result.report.trigger, health::kTriggerManual);
  // Leaving the queue does not remove a report from the history: the two earlier ones and the new
  // one make 3.
  EXPECT_EQ(history().size(), 3u);
  // With uploading off the answer is false even though nothing is queued, whereas an uploading
  // reporter answers true for an empty queue.
  EXPECT_FALSE(local->Flush(base::Context::Background()));
}

TEST_F(ReporterTest, RunWithoutUploadLeavesTheQueueAndTheRelayAlone) {
  FakeService relay({{.path = std::string(kUploadPath)}});
  auto r = make(uploading(relay));
  ASSERT_TRUE(r);
  auto out = r->RunReport(base::Context::Background(), health::kTriggerManual, false);
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(out.result.uploaded);
  EXPECT_EQ(out.result.pending, 0);
  EXPECT_TRUE(relay.requests().empty());
  // The upload path is not entered at all: without a wish to upload, the provider is not called
  // either.
  EXPECT_EQ(provided_.load(), 0);
}

// How the relay answers and what the reporter makes of it.
TEST_F(ReporterTest, UploadsWithCredentialsAndOneRefresh) {
  struct Case {
    std::string name;
    // The relay's answer to the provider's secret s1, and below it the answer to the refresher's
    // s2.
    int statusForS1;
    int statusForS2;
    bool refresher;
    bool wantUploaded;
    std::size_t wantRequests;
    int wantRefreshes;
  };
  // Only 401 and 403 lead to a refresh, and only once: in "401 twice" the second refusal ends the
  // flush after 2 requests and 1 refresh. The rows without a refresher and with 500 would be
  // accepted with s2, so a needless second attempt would show as an upload and a second request.
  const std::vector<Case> cases = {
      {"accepted", 200, 200, true, true, 1, 0},
      {"204 accepted", 204, 204, true, true, 1, 0},
      {"401 then refreshed 200", 401, 200, true, true, 2, 1},
      {"403 then refreshed 201", 403, 201, true, true, 2, 1},
      {"401 twice", 401, 401, true, false, 2, 1},
      {"401 without refresher", 401, 200, false, false, 1, 0},
      {"500 is not a refusal", 500, 200, true, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    FakeService relay({{.path = std::string(kUploadPath),
                        .method = "POST",
                        .respond = [&c](const FakeRequest& req) {
                          // The status depends on the secret sent and not on the order of
                          // requests, so a retry that wrongly reused s1 would be refused again.
                          const bool fresh = req.header("Authorization") == "Bearer s2";
                          return FakeAnswer{.status = fresh ? c.statusForS2 : c.statusForS1};
                        }}});
    // Declared before the reporter, and so destroyed after it, because the refresher holds a
    // reference to it.
    std::vector<Credentials> rejected;
    Options o = uploading(relay);
    if (c.refresher) {
      o.RefreshCredentials = [&rejected](const base::Context&,
                                         const Credentials& old) -> base::Result<Credentials> {
        rejected.push_back(old);
        return Credentials{"id2", "s2"};
      };
    }
    auto r = make(std::move(o));
    ASSERT_TRUE(r);
    auto out = r->RunReport(base::Context::Background(), health::kTriggerManual, true);
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.result.uploaded, c.wantUploaded);
    // A refused or failed upload leaves the run's one report in the queue for a later flush.
    EXPECT_EQ(out.result.pending, c.wantUploaded ? 0 : 1);
    ASSERT_FALSE(r->Close());

    const auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), c.wantRequests);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer s1");
    EXPECT_EQ(reqs[0].header("X-Orvane-Install-ID"), "id1");
    // The body must be byte for byte the marshalled report that the run returned.
    EXPECT_EQ(reqs[0].body, *health::MarshalReport(out.result.report));
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].header("Authorization"), "Bearer s2");
      EXPECT_EQ(reqs[1].header("X-Orvane-Install-ID"), "id2");
    }
    // The refresher is handed the pair the relay refused, so that it can tell which credentials
    // are out of date.
    ASSERT_EQ(static_cast<int>(rejected.size()), c.wantRefreshes);
    if (!rejected.empty()) {
      EXPECT_EQ(rejected[0].installID, "id1");
      EXPECT_EQ(rejected[0].secret, "s1");
    }
    const auto msgs = events();
    EXPECT_EQ(count(msgs, kEventUploadSucceeded), c.wantUploaded ? 1 : 0);
    // A flush that succeeds after its refresh logs no deferral for the first refusal; the event
    // tells how the whole flush ended.
    EXPECT_EQ(count(msgs, kEventUploadDeferred), c.wantUploaded ? 0 : 1);
  }
}

TEST_F(ReporterTest, FlushSendsWhatEarlierRunsLeftQueued) {
  std::atomic<bool> relayUp{false};
  FakeService relay({{.path = std::string(kUploadPath), .respond = [&relayUp](const FakeRequest&) {
                        return FakeAnswer{.status = relayUp ? 200 : 503};
                      }}});
  auto r = make(uploading(relay));
  ASSERT_TRUE(r);
  for (int i = 0; i < 2; ++i) {
    auto out = r->RunReport(base::Context::Background(), health::kTriggerManual, true);
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_FALSE(out.result.uploaded);
    // The second run's flush also fails, so its report joins the first one: 1 pending, then 2.
    EXPECT_EQ(out.result.pending, i + 1);
  }
  EXPECT_FALSE(r->Flush(base::Context::Background()));
  EXPECT_EQ(pendingCount(), 2u);
  relayUp = true;
  EXPECT_TRUE(r->Flush(base::Context::Background()));
  EXPECT_EQ(pendingCount(), 0u);
  // An empty queue is an emptied queue.
  EXPECT_TRUE(r->Flush(base::Context::Background()));
  ASSERT_FALSE(r->Close());
  const auto reqs = relay.requests();
  // A flush stops at its first failure, so even with two reports queued a failing one costs a
  // single request: 1 + 1 + 1 while the relay is down, then 2 once it is up.
  ASSERT_EQ(reqs.size(), 5u);  // one per run and the first flush, then both reports
  const auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(reqs[3].body, *health::MarshalReport(h[0]));  // oldest first
  EXPECT_EQ(reqs[4].body, *health::MarshalReport(h[1]));
  const auto msgs = events();
  // One deferral per failed flush (two runs and the first Flush), not per report left behind,
  // which would give 1 + 2 + 2 = 5.
  EXPECT_EQ(count(msgs, kEventUploadDeferred), 3);
  EXPECT_EQ(count(msgs, kEventUploadSucceeded), 2);
}

TEST_F(ReporterTest, MissingOrBlankCredentialsDeferWithoutARequest) {
  struct Case {
    std::string name;
    CredentialProvider provider;
    CredentialRefresher refresher;
    // The relay's answer if it is reached at all. The check on the number of requests also uses
    // it, to pick out the one row in which the relay must be reached.
    int firstStatus;
  };
  // Makes a refresher with a fixed answer. It captures copies of both strings, as the returned
  // function outlives this call.
  auto fresh = [](std::string id, std::string secret) {
    return [=](const base::Context&, const Credentials&) -> base::Result<Credentials> {
      return Credentials{id, secret};
    };
  };
  const std::vector<Case> cases = {
      {"no provider", nullptr, nullptr, 200},
      {"provider fails",
       [](const base::Context&) -> base::Result<Credentials> {
         return base::Error::New("keychain locked");
       },
       nullptr, 200},
      {"blank secret",
       [](const base::Context&) -> base::Result<Credentials> {
         // A secret made only of whitespace counts as missing, just like the empty identifier in
         // the next row.
         return Credentials{"id1", " \t"};
       },
       nullptr, 200},
      {"blank identifier",
       [](const base::Context&) -> base::Result<Credentials> {
         return Credentials{"", "s1"};
       },
       nullptr, 200},
      // The refusal is answered, but the refresh gives nothing usable.
      {"blank refresh",
       [](const base::Context&) -> base::Result<Credentials> {
         return Credentials{"id1", "s1"};
       },
       fresh("id2", ""), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    FakeService relay({{.path = std::string(kUploadPath), .status = c.firstStatus}});
    Options o = uploading(relay);
    o.Credentials = c.provider;
    o.RefreshCredentials = c.refresher;
    auto r = make(std::move(o));
    ASSERT_TRUE(r);
    auto out = r->RunReport(base::Context::Background(), health::kTriggerManual, true);
    // Trouble with credentials, even an error from the provider, is not a failure of the run: the
    // report is made and stays queued.
    ASSERT_FALSE(out.error) << out.error.message();
    EXPECT_FALSE(out.result.uploaded);
    EXPECT_EQ(out.result.pending, 1);
    ASSERT_FALSE(r->Close());
    // In the 401 row the first request goes out with id1 and s1, and the blank refresh prevents a
    // second. In the other rows there is nothing to send with, so the relay hears nothing.
    EXPECT_EQ(relay.requests().size(), c.firstStatus == 401 ? 1u : 0u);
    EXPECT_EQ(count(events(), kEventUploadDeferred), 1);
  }
}

TEST_F(ReporterTest, OneRunOrFlushAtATime) {
  // Handshake with the check below: entered tells the test that the run is in progress, release
  // lets the run finish. Both flags are read and written under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  Options o = options();
  o.Checks = {health::Check{.id = "orvane.slow",
                            .category = std::string(health::kCategoryReliability),
                            .run = [&](const base::Context&) -> base::Result<health::Outcome> {
                              std::unique_lock<std::mutex> lk(mu);
                              entered = true;
                              cv.notify_all();
                              // Holds the run open, and with it the reporter's run lock. Waiting
                              // gives mu back, so the test can see entered and later set release.
                              cv.wait(lk, [&] { return release; });
                              return health::Outcome{};
                            }}};
  auto r = make(std::move(o));
  ASSERT_TRUE(r);
  RunOutcome first;
  std::thread runner(
      [&] { first = r->RunReport(base::Context::Background(), health::kTriggerManual, true); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Without this wait the second call could come before the first and take the lock itself.
    cv.wait(lk, [&] { return entered; });
  }
  auto busy = r->RunReport(base::Context::Background(), health::kTriggerManual, true);
  EXPECT_TRUE(busy.error.Is(kErrBusy));
  EXPECT_EQ(busy.error.message(), "health report is already running");
  auto viaService = r->Run(base::Context::Background(), health::kTriggerManual, true);
  ASSERT_FALSE(viaService);
  EXPECT_TRUE(viaService.error().Is(server::kErrHealthReportBusy));
  EXPECT_FALSE(r->Flush(base::Context::Background()));
  {
    std::lock_guard<std::mutex> lk(mu);
    // Set under the mutex so that the check cannot miss the change between testing the flag and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  // first is written by the other thread without a lock, so it may be read only after the join.
  runner.join();
  EXPECT_FALSE(first.error) << first.error.message();
  // The refused calls left nothing in the store; only the first run was recorded.
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(ReporterTest, ClosedReporterRefusesWork) {
  auto r = make(options());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Close());
  auto out = r->RunReport(base::Context::Background(), health::kTriggerManual, false);
  EXPECT_TRUE(out.error.Is(kErrClosed));
  EXPECT_EQ(out.error.message(), "health reporter is closed");
  EXPECT_FALSE(r->Flush(base::Context::Background()));
  // A negative delay would report at once if the scheduler started, so the empty history and check
  // log below show that it did not.
  r->Start(base::Context::Background(), std::chrono::seconds(-1), std::chrono::hours(6));
  // A repeated Close is no error: it gives the first closing's result again, here success.
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(checks_.deep.empty());
}

TEST_F(ReporterTest, ServiceGivesTheWireForm) {
  auto r = make(options());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Latest());
  auto none = r->LatestReport();
  ASSERT_FALSE(none);
  // An empty store has its own error value, so a caller can tell "no report yet" from a failure to
  // read.
  EXPECT_TRUE(none.error().Is(health::kErrNotExist));
  auto ran = r->Run(base::Context::Background(), health::kTriggerManual, true);
  ASSERT_TRUE(ran) << ran.error().message();
  auto again = r->RunReport(base::Context::Background(), health::kTriggerReleaseVerification, true);
  ASSERT_FALSE(again.error);
  const auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(ran->report.text, *health::MarshalReport(h[0]));
  // Upload was requested, but these options are local only, so the report is neither uploaded nor
  // left pending.
  EXPECT_FALSE(ran->uploaded);
  EXPECT_EQ(ran->pending, 0);
  auto latest = r->Latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->text, *health::MarshalReport(h[1]));
  auto all = r->History();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].text, ran->report.text);
  EXPECT_EQ((*all)[1].text, latest->text);
}

// The scheduler's first report says whether the build is new.
TEST_F(ReporterTest, FirstScheduledTriggerFollowsTheBuild) {
  struct Case {
    std::string name;
    std::string build;
    std::string_view wantTrigger;
    bool wantDeep;
  };
  // The rows build on each other and share one store, so their order matters. The first finds it
  // empty, the second finds a latest report with its own build 224000, and the third compares
  // 225000 with 224000 and counts as a new launch. Launch reports run deep checks, the boot beacon
  // standard ones.
  const std::vector<Case> cases = {
      {"first start", "224000", health::kTriggerVersionLaunch, true},
      {"restart of the same build", "224000", health::kTriggerBootBeacon, false},
      {"restart after an upgrade", "225000", health::kTriggerVersionLaunch, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Options o = options();
    o.Identity.build = c.build;
    auto r = make(std::move(o));
    ASSERT_TRUE(r);
    r->Start(base::Context::Background(), std::chrono::seconds(-5), std::chrono::hours(6));
    // The second Start must do nothing; another scheduler would add a first report of its own and
    // break the count below.
    r->Start(base::Context::Background(), std::chrono::seconds(-5), std::chrono::hours(6));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return history().size() == i + 1; }));
    // Close waits for a run in progress, so the history read after it is final.
    ASSERT_FALSE(r->Close());
    const auto h = history();
    ASSERT_EQ(h.size(), i + 1);  // one scheduler, one first report
    EXPECT_EQ(h.back().trigger, c.wantTrigger);
    EXPECT_EQ(h.back().build, c.build);
    std::lock_guard<std::mutex> lk(checks_.mu);
    ASSERT_EQ(checks_.deep.size(), i + 1);
    EXPECT_EQ(checks_.deep.back(), c.wantDeep);
  }
}

TEST_F(ReporterTest, PeriodicReportsAreDeep) {
  auto r = make(options());
  ASSERT_TRUE(r);
  // The launch report comes first, at once; the short period then brings a periodic one soon after
  // it.
  r->Start(base::Context::Background(), std::chrono::seconds(0), std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const auto h = history();
    return h.size() >= 2 && h[1].trigger == health::kTriggerPeriodic;
  }));
  ASSERT_FALSE(r->Close());
  std::lock_guard<std::mutex> lk(checks_.mu);
  // Index 1 matches h[1], the first periodic report. The last entry would not do, as more periods
  // may have passed before Close.
  EXPECT_TRUE(checks_.deep.at(1));
}

TEST_F(ReporterTest, RetryTimerResendsTheQueue) {
  std::atomic<int> answered{0};
  FakeService relay({{.path = std::string(kUploadPath), .respond = [&answered](const FakeRequest&) {
                        // The first two attempts fail, then the relay is back.
                        return FakeAnswer{.status = ++answered <= 2 ? 503 : 200};
                      }}});
  Options o = uploading(relay);
  // The back-off starts from this interval, so the retries come within milliseconds and not after
  // the default 5 minutes.
  o.RetryBase = std::chrono::milliseconds(1);
  auto r = make(std::move(o));
  ASSERT_TRUE(r);
  const base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  // The long period keeps a second report out of the test, so what is sent after the first attempt
  // comes from the retry timer.
  r->Start(ctx.ctx, std::chrono::seconds(0), std::chrono::hours(6));
  // An empty queue alone proves nothing, as it is empty before the first report too. The recorded
  // report and the third answer show that the queue was filled and then delivered.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return history().size() == 1 && pendingCount() == 0 && answered.load() >= 3; }));
  // Cancelling the start context ends the scheduler as Close would.
  ctx.cancel();
  ASSERT_FALSE(r->Close());
  const auto msgs = events();
  EXPECT_EQ(count(msgs, kEventUploadSucceeded), 1);
  EXPECT_EQ(count(msgs, kEventUploadDeferred), 2);
  // The run's own attempt and the first retry get 503, the second retry gets 200. Nothing more is
  // sent once the queue is empty.
  EXPECT_EQ(relay.requests().size(), 3u);
}

}  // namespace reporter_test
}  // namespace orvane::healthreport

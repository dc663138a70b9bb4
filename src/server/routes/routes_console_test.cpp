// The console repair routes and their jobs, with scripted work, a fixed
// clock and the diagnostic events recorded.
#include "server/routes/routes_console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/access/access_policy.h"
#include "server/http/session_context.h"
#include "server/kernel/services.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using access::consoleOnly;
using http::Request;
using http::ResponseWriter;
using http::WithConsole;
using http::WithSession;
using maintenance::ConsoleJobs;
using maintenance::ConsoleRepairs;
using routes::ConsoleDiagRecorder;
using routes::consoleJobName;
using routes::ConsoleRoutes;

namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// One call of the recorder, kept as an owned copy: kind arrives as a string_view, which need not
// outlive the call.
struct Event {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// Collects events from the job threads while the test thread reads them. The recorder captures
// this object by pointer, so jobs must have ended before the log goes; the tests call jobs.stop()
// for that as well as for its own effect.
class EventLog {
 public:
  ConsoleDiagRecorder recorder() {
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(kind), urgent, std::move(fields)});
      cv_.notify_all();
    };
  }
  // The events once there are n; the bound only keeps a broken job from
  // hanging the test.
  std::vector<Event> wait(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping too, so events recorded before this call count. On
    // a timeout EXPECT_TRUE marks the test failed but still returns what has arrived, which may be
    // fewer than n.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= n; }))
        << "only " << events_.size() << " events";
    // Returned as a copy made under the lock, so the caller can index it while jobs go on
    // recording. It may hold more than n events.
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
};

// 2024-03-05 07:08:09 at UTC+01:00; each reading moves it on by 250 ms.
class SteppingClock {
 public:
  // Copies of the returned function share one counter through this. A job that runs alone takes
  // three readings: the request names the job at 0 ms, the job starts at 250 ms and ends at 500
  // ms, so its duration_ms is 250.
  std::function<base::Time()> fn() {
    return [this] {
      const int64_t n = calls_++;
      return base::Time::FromCivil({2024, 3, 5, 7, 8, 9}, 0, 3600)
          .Add(std::chrono::milliseconds(250 * n));
    };
  }

 private:
  // Atomic because request threads and job threads read the clock at the same time.
  std::atomic<int64_t> calls_{0};
};

// A clock that stands still: jobs started under it share one timestamp and report a duration_ms of
// 0. The last argument is the UTC offset in seconds, 3600 for UTC+01:00.
base::Time fixedNow() { return base::Time::FromCivil({2024, 3, 5, 7, 8, 9}, 0, 3600); }

// A member that is absent or not a string reads as empty, so a comparison with the expected text
// fails instead of the lookup throwing.
std::string text(const base::JsonObject& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Calls the handler directly, without the console gate. The request dies when this returns, while
// the job it started may still be running, so a job can use only what the handler copied for it.
ResponseRecorder post(ConsoleRoutes& routes,
                      void (ConsoleRoutes::*handler)(ResponseWriter&, Request&), std::string target,
                      std::string body = "", bool device = false) {
  ResponseRecorder w;
  Request r = MakeRequest("POST", target, std::move(body));
  r.ctx = device ? WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"})
                 : WithConsole(r.ctx);
  (routes.*handler)(w, r);
  return w;
}

TEST(ConsoleJobName, LocalTime) {
  // Month, day and each time part are padded to two digits: March 5 at 7:08:09 gives
  // 20240305-070809.
  EXPECT_EQ(consoleJobName("reindex-", fixedNow()), "reindex-20240305-070809");
  EXPECT_EQ(consoleJobName("x-", base::Time::FromCivil({2023, 12, 31, 23, 59, 58})),
            "x-20231231-235958");
}

TEST(ConsoleRoutes, RemoteCallersAreRefused) {
  ConsoleJobs jobs;
  EventLog log;
  std::atomic<int> ran{0};
  // All three repairs are set, so a request that slipped past the gate would start a real job and
  // show up in ran and in the log.
  ConsoleRepairs work{
      .repairMusicArtists = [&](const base::Context&) -> base::Result<base::JsonObject> {
        ++ran;
        return base::JsonObject{};
      },
      .backfillArtworkHashes = [&](const base::Context&) -> base::Result<int64_t> {
        ++ran;
        return int64_t{0};
      },
      .reindex = [&](const base::Context&, const std::string&) -> base::Result<int64_t> {
        ++ran;
        return int64_t{0};
      }};
  ConsoleRoutes routes({.jobs = &jobs, .work = work, .diag = log.recorder(), .now = fixedNow});
  struct Case {
    void (ConsoleRoutes::*handler)(ResponseWriter&, Request&);
    std::string target, refusal;
  };
  const std::vector<Case> cases = {
      {&ConsoleRoutes::consoleRepairMusicArtists, "/api/console/repair-music-artists",
       "repair jobs are restricted to the local console"},
      {&ConsoleRoutes::consoleBackfillArtworkHashes, "/api/console/backfill-artwork-hashes",
       "repair jobs are restricted to the local console"},
      {&ConsoleRoutes::consoleReindex, "/api/console/reindex",
       "reindex jobs are restricted to the local console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Through the console gate the route table puts in front of each.
    ResponseRecorder w;
    Request r = MakeRequest("POST", c.target, "{}");
    r.ctx = WithSession(r.ctx, auth::Session{.id = "device-session", .userId = "owner"});
    // The gate is built with the case's refusal text and called at once. It must answer by itself,
    // since the handler inside would have answered 202.
    consoleOnly([&](ResponseWriter& w, Request& r) { (routes.*c.handler)(w, r); }, c.refusal)(w, r);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.refusal + "\"}\n");
  }
  // Stopping waits for running jobs, so a job started by mistake would have been counted before
  // the two checks below.
  jobs.stop();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(log.events().empty());
}

TEST(ConsoleRoutes, JobsReportStartResultAndFailure) {
  ConsoleJobs jobs;
  EventLog log;
  SteppingClock clock;
  std::vector<std::string> reindexed;
  std::mutex mu;
  // repairMusicArtists is left out on purpose: the empty function is what makes its route answer
  // 501 further down.
  ConsoleRepairs work{
      .backfillArtworkHashes = [](const base::Context&) -> base::Result<int64_t> {
        return int64_t{12};
      },
      .reindex = [&](const base::Context&, const std::string& id) -> base::Result<int64_t> {
        std::lock_guard lock(mu);
        reindexed.push_back(id);
        if (id == "broken") return base::Error::New("library broken mode not installed: x");
        return int64_t{3};
      }};
  ConsoleRoutes routes({.jobs = &jobs, .work = work, .diag = log.recorder(), .now = clock.fn()});

  // The artwork backfill: 202 at once, then start and done.
  auto w = post(routes, &ConsoleRoutes::consoleBackfillArtworkHashes,
                "/api/console/backfill-artwork-hashes");
  EXPECT_EQ(w.code(), 202);
  EXPECT_EQ(w.body(), "{\"job\":\"backfill-artwork-hashes-20240305-070809\",\"started\":true}\n");
  auto events = log.wait(2);
  EXPECT_EQ(events[0].kind, "backfill_artwork_hashes_start");
  // The whole object is compared, so the start event may carry nothing but the job name: this
  // route passes no fields of its own.
  EXPECT_EQ(events[0].fields,
            (base::JsonObject{{"job", "backfill-artwork-hashes-20240305-070809"}}));
  EXPECT_EQ(events[1].kind, "backfill_artwork_hashes_done");
  EXPECT_FALSE(events[1].urgent);
  // The end event is the start event's fields plus duration_ms plus the work's result. The count
  // 12 returned by the work becomes the member entities.
  EXPECT_EQ(events[1].fields, (base::JsonObject{{"job", "backfill-artwork-hashes-20240305-070809"},
                                                {"duration_ms", 250},
                                                {"entities", 12}}));

  // Without the repair's subsystem no job starts: 501 says why and no
  // event is recorded.
  w = post(routes, &ConsoleRoutes::consoleRepairMusicArtists, "/api/console/repair-music-artists");
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(w.body(), "{\"error\":\"not available in this build\"}\n");

  // Reindex bodies: the library id trimmed; anything that does not decode
  // means every library.
  struct Case {
    std::string body, wantId, wantLibrary;
  };
  // Text after the first JSON value is ignored, so lib-2 is still found. The lib-3 body, with 5000
  // bytes of padding, is longer than the 4096 bytes the handler reads; cut short it does not
  // decode, and its id is lost.
  const std::vector<Case> cases = {
      {"", "", "all"},
      {"not json", "", "all"},
      {"{\"libraryId\": 7}", "", "all"},
      {"[\"lib\"]", "", "all"},
      {"{\"libraryId\": \"  lib-1 \"}", "lib-1", "lib-1"},
      {"{\"libraryId\": \"lib-2\"} trailing", "lib-2", "lib-2"},
      {"{\"libraryId\": \"lib-3\", \"pad\": \"" + std::string(5000, 'x') + "\"}", "", "all"},
      {"{\"libraryId\": \"broken\"}", "broken", "broken"},
  };
  // The backfill left two events and the refused repair none, so the first reindex starts at index
  // 2. Each case then adds exactly a start and an end.
  std::size_t seen = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    w = post(routes, &ConsoleRoutes::consoleReindex, "/api/console/reindex", c.body);
    ASSERT_EQ(w.code(), 202);
    // Waiting for the end event also orders the cases: it is recorded only after the kind is free,
    // so the next post cannot meet a 409.
    events = log.wait(seen + 2);
    const Event& start = events[seen];
    const Event& end = events[seen + 1];
    seen += 2;
    EXPECT_EQ(start.kind, "reindex_start");
    EXPECT_EQ(text(start.fields, "library"), c.wantLibrary);
    EXPECT_EQ(text(end.fields, "library"), c.wantLibrary);
    {
      std::lock_guard lock(mu);
      // The work stores the id before it returns, so by the time the end event is seen the last
      // entry belongs to this case.
      EXPECT_EQ(reindexed.back(), c.wantId);
    }
    if (c.wantId == "broken") {
      EXPECT_EQ(end.kind, "reindex_error");
      // The work's own message is reported because the job's context is not canceled; a canceled
      // one would replace it.
      EXPECT_EQ(text(end.fields, "error"), "library broken mode not installed: x");
    } else {
      EXPECT_EQ(end.kind, "reindex_done");
      EXPECT_EQ(end.fields.at("libraries").as_int64(), 3);
    }
  }
  jobs.stop();
}

TEST(ConsoleRoutes, QuickRequestsStartJobsOfTheSameName) {
  ConsoleJobs jobs;
  EventLog log;
  std::atomic<int> ran{0};
  ConsoleRepairs work{
      .repairMusicArtists = [&](const base::Context&) -> base::Result<base::JsonObject> {
        ++ran;
        return base::JsonObject{{"polluted_artists", 1}};
      }};
  ConsoleRoutes routes({.jobs = &jobs, .work = work, .diag = log.recorder(), .now = fixedNow});
  auto first =
      post(routes, &ConsoleRoutes::consoleRepairMusicArtists, "/api/console/repair-music-artists");
  EXPECT_EQ(first.code(), 202);
  EXPECT_EQ(first.body(), "{\"job\":\"repair-music-artists-20240305-070809\",\"started\":true}\n");
  // Once the first job's end is reported, its kind is free: a second
  // request within the same second starts a job of the same name.
  log.wait(2);
  // Without the wait above, this request could find the first job still running and be answered
  // 409.
  auto second =
      post(routes, &ConsoleRoutes::consoleRepairMusicArtists, "/api/console/repair-music-artists");
  EXPECT_EQ(second.code(), 202);
  // Equal bodies mean equal names: the name has a resolution of one second and does not identify a
  // single run.
  EXPECT_EQ(second.body(), first.body());
  auto events = log.wait(4);
  jobs.stop();
  EXPECT_EQ(ran.load(), 2);
  int done = 0;
  for (const auto& e : events) {
    if (e.kind != "repair_music_artists_done") continue;
    ++done;
    EXPECT_EQ(e.fields.at("polluted_artists").as_int64(), 1);
    EXPECT_EQ(e.fields.at("duration_ms").as_int64(), 0);
  }
  EXPECT_EQ(done, 2);
}

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  // The predicate covers a gate opened before the job arrives. Nothing shuts it again, so later
  // jobs pass straight through.
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

TEST(ConsoleRoutes, TenConcurrentStartsOfEachKindRunOneJob) {
  Gate gate;
  ConsoleJobs jobs;
  // Opened before the jobs stop, whatever the test's end.
  struct OpenOnExit {
    // Locals are destroyed in reverse order: this guard opens the gate, then jobs is destroyed,
    // and the gate itself goes last. Without it, a failed ASSERT would leave jobs waiting at a
    // shut gate.
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } openOnExit{gate};
  EventLog log;
  SteppingClock clock;
  std::atomic<int> repairs{0}, backfills{0}, reindexes{0};
  ConsoleRepairs work{
      .repairMusicArtists = [&](const base::Context&) -> base::Result<base::JsonObject> {
        ++repairs;
        gate.pass();
        return base::JsonObject{};
      },
      .backfillArtworkHashes = [&](const base::Context&) -> base::Result<int64_t> {
        ++backfills;
        gate.pass();
        return int64_t{0};
      },
      .reindex = [&](const base::Context&, const std::string&) -> base::Result<int64_t> {
        ++reindexes;
        gate.pass();
        return int64_t{0};
      }};
  ConsoleRoutes routes({.jobs = &jobs, .work = work, .diag = log.recorder(), .now = clock.fn()});
  struct Case {
    void (ConsoleRoutes::*handler)(ResponseWriter&, Request&);
    std::string target, refusal, event;
    std::atomic<int>* ran;
  };
  const std::vector<Case> cases = {
      {&ConsoleRoutes::consoleRepairMusicArtists, "/api/console/repair-music-artists",
       "music artist repair is already running", "repair_music_artists", &repairs},
      {&ConsoleRoutes::consoleBackfillArtworkHashes, "/api/console/backfill-artwork-hashes",
       "artwork hash backfill is already running", "backfill_artwork_hashes", &backfills},
      {&ConsoleRoutes::consoleReindex, "/api/console/reindex", "reindex is already running",
       "reindex", &reindexes},
  };
  constexpr int kStarts = 10;

  // Every start of every kind at once, each naming a library of its own
  // (one reindex at a time, whatever library it names; the others read no
  // body); each kind's job waits at the gate, which stays shut until every
  // request has its answer.
  std::vector<std::vector<ResponseRecorder>> answers(cases.size(),
                                                     std::vector<ResponseRecorder>(kStarts));
  {
    // Counts 3 kinds times 10 starts, 30 threads. Each blocks until the last has arrived, so the
    // requests overlap instead of following the order of thread creation.
    std::latch ready(static_cast<std::ptrdiff_t>(cases.size()) * kStarts);
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      for (int i = 0; i < kStarts; ++i) {
        // k and i are captured by value because the loops change them while the threads run; the
        // rest is shared by reference and outlives the join.
        callers.emplace_back([&, k, i] {
          const std::string body = "{\"libraryId\": \"lib-" + std::to_string(i) + "\"}";
          ready.arrive_and_wait();
          // Every thread assigns to its own slot of vectors sized beforehand, so no lock is
          // needed; the join makes the answers visible to the test thread.
          answers[k][i] = post(routes, cases[k].handler, cases[k].target, body);
        });
      }
    }
    for (auto& t : callers) t.join();
  }
  std::vector<std::string> started(cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.target);
    int accepted = 0, refused = 0;
    // Two passes are needed: a refused answer may stand before the accepted one, and its expected
    // text depends on the accepted job's name.
    for (const ResponseRecorder& w : answers[k]) {
      if (w.code() != 202) continue;
      ++accepted;
      auto body = base::ParseJson(w.body());
      ASSERT_TRUE(body && body->is_object()) << w.body();
      started[k] = text(body->as_object(), "job");
    }
    ASSERT_EQ(accepted, 1);
    for (const ResponseRecorder& w : answers[k]) {
      if (w.code() == 202) continue;
      EXPECT_EQ(w.code(), 409) << w.body();
      // The refusal names the job that runs.
      EXPECT_EQ(w.body(),
                "{\"error\":\"" + c.refusal + "\",\"job\":\"" + started[k] + "\"}\n");
      ++refused;
    }
    EXPECT_EQ(refused, kStarts - 1);
  }

  gate.open();
  // Three kinds with a start and an end each make 6 events. Kinds interleave freely, so the checks
  // below search by kind and not by index.
  auto events = log.wait(2 * cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.target);
    // Read before this kind is posted again below, so it counts the first round alone: the nine
    // refused requests ran no work.
    EXPECT_EQ(c.ran->load(), 1);
    int ends = 0;
    for (const auto& e : events) {
      if (e.kind != c.event + "_done") continue;
      ++ends;
      EXPECT_EQ(text(e.fields, "job"), started[k]);
    }
    EXPECT_EQ(ends, 1);
    // Its end reported, the kind is free again.
    EXPECT_EQ(post(routes, c.handler, c.target, "").code(), 202);
  }
  // The second round adds 6 more events, 12 in all. Its jobs find the gate already open.
  log.wait(4 * cases.size());
  jobs.stop();
  for (const Case& c : cases) EXPECT_EQ(c.ran->load(), 2) << c.target;
}

TEST(ConsoleRoutes, StopCancelsAndWaitsForTheJobs) {
  ConsoleJobs jobs;
  EventLog log;
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  // Long jobs that only the cancellation ends.
  ConsoleRepairs work{
      .backfillArtworkHashes = [&](const base::Context& ctx) -> base::Result<int64_t> {
        ++waiting;
        ctx.Wait();
        ++ended;
        // Returns the context's error as a failed result, which turns the job's end into an error
        // event.
        return ctx.Err();
      },
      .reindex = [&](const base::Context& ctx, const std::string&) -> base::Result<int64_t> {
        ++waiting;
        ctx.Wait();
        ++ended;
        return ctx.Err();
      }};
  ConsoleRoutes routes({.jobs = &jobs, .work = work, .diag = log.recorder(), .now = fixedNow});
  ASSERT_EQ(post(routes, &ConsoleRoutes::consoleReindex, "/api/console/reindex").code(), 202);
  ASSERT_EQ(post(routes, &ConsoleRoutes::consoleBackfillArtworkHashes,
                 "/api/console/backfill-artwork-hashes")
                .code(),
            202);
  // A start event comes before the work is called, so a job may not be waiting yet when stop is
  // called. It still enters its work, and the wait ends at once on the canceled context.
  log.wait(2);  // both started

  jobs.stop();
  // Both jobs ended before stop returned, each with its failure event.
  EXPECT_EQ(ended.load(), 2);
  // Read without waiting: stop has already returned, so both end events must be there.
  auto events = log.events();
  int failures = 0;
  for (const auto& e : events) {
    if (e.kind != "reindex_error" && e.kind != "backfill_artwork_hashes_error") continue;
    ++failures;
    EXPECT_TRUE(e.urgent);
    // The text comes from the canceled context and not from the error the work returned.
    EXPECT_EQ(text(e.fields, "error"), "canceled");
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(waiting.load(), 2);

  // Once stopped no job starts.
  auto late = post(routes, &ConsoleRoutes::consoleReindex, "/api/console/reindex");
  EXPECT_EQ(late.code(), 503);
  // The refused start must leave no trace: the count is the same as before the request.
  EXPECT_EQ(log.events().size(), events.size());
  jobs.stop();  // again: nothing to do
}

}  // namespace
}  // namespace orvane::server

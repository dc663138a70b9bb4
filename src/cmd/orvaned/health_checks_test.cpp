/*
 * Runs the health checks one at a time against hand-built sources and compares the status and
 * metrics that come back. A test fills in only the fields its check reads, then runCheck builds
 * the list, picks the check by id and runs it; mustRun adds that an error is a test failure.
 * Checks that need a database share a fixture that opens a temporary catalogue and lends its
 * pointer to the sources. Clocks, runtime figures and queue figures are injected as functions, so
 * limits in time can be tested to the second. The last tests call the helpers directly.
 */
#include "cmd/orvaned/health_checks.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "graph/browse/browse_index.h"
#include "graph/store.h"
#include "httpclient/testing/fake_service.h"
#include "selfupdate/health.h"
#include "server/http/web_files.h"
#include "server/testing/recorder.h"
#include "server/testing/temp_catalogue.h"
#include "testsupport/wait_until.h"

namespace orvane::orvaned {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using Metrics = std::map<std::string, double>;

// A background context carries no deadline. The test of databaseIntegrityContext relies on that to
// see the default time-out being added.
base::Context checksCtx() { return base::Context::Background(); }

// The check of that id among checks, run once.
base::Result<health::Outcome> runCheck(const HealthCheckSources& s, std::string_view id,
                                       const base::Context& ctx = base::Context::Background()) {
  // The list is built anew on each call, and each check copies the sources. A test may therefore
  // change a field between two calls and the second run sees the new value.
  for (const health::Check& c : orvaneHealthChecks(s)) {
    if (c.id == id) return c.run(ctx);
  }
  // An id that no check carries becomes an error rather than an empty outcome, so a mistyped id
  // shows up as a failure in mustRun.
  return base::Error::New("no check " + std::string(id));
}

health::Outcome mustRun(const HealthCheckSources& s, std::string_view id,
                        const base::Context& ctx = base::Context::Background()) {
  auto got = runCheck(s, id, ctx);
  // EXPECT is used because ASSERT returns from a void function only, and this one returns a value.
  // The text after << is evaluated only when the expectation fails, so error() is not read on a
  // good result.
  EXPECT_TRUE(got) << id << ": " << got.error().message();
  // After an error the caller goes on with a default outcome. A later metrics.at() for a key it
  // lacks throws, which also ends that test as failed.
  return got ? *got : health::Outcome{};
}

TEST(HealthChecksTest, ThirteenChecksInRegistrationOrder) {
  std::vector<std::string> ids;
  std::vector<std::string> categories;
  // With all sources absent the list must still be complete. The loop only asks whether run holds
  // a function; it does not call it.
  for (const health::Check& c : orvaneHealthChecks({})) {
    ids.push_back(c.id);
    categories.push_back(c.category);
    EXPECT_TRUE(c.run) << c.id;
  }
  // Comparing whole vectors catches a missing, an extra and a reordered check alike. A new check
  // has to be entered here and, at the same position, in the categories below.
  EXPECT_EQ(ids, (std::vector<std::string>{"build.attestation", "orvane.server", "orvane.db.read",
                                           "orvane.db.integrity", "orvane.scan", "orvane.queues",
                                           "orvane.playback", "orvane.catalog",
                                           "orvane.media_tools", "orvane.modes", "orvane.web",
                                           "orvane.update", "orvane.runtime"}));
  // Categories pair with the ids by position: the third entry, "smoke", belongs to orvane.db.read,
  // and the fourth, "reliability", to orvane.db.integrity.
  EXPECT_EQ(categories,
            (std::vector<std::string>{"unit", "smoke", "smoke", "reliability", "reliability",
                                      "reliability", "reliability", "reliability", "smoke", "smoke",
                                      "smoke", "reliability", "reliability"}));
}

TEST(HealthChecksTest, AttestationFailsOnlyOnTheReleaseChannel) {
  struct Case {
    std::string channel;
    bool valid;
    std::string want;
    Metrics metrics;
  };
  // Without a valid attestation the channel decides: release fails, dev skips. With a valid one
  // both pass. The source offers 3 suites in all four cases, yet verified_suites is expected only
  // in the valid ones, and the comparison of the whole map would notice it elsewhere.
  const Case cases[] = {
      {"release", false, "fail", {{"release_build", 1}, {"valid", 0}}},
      {"dev", false, "skip", {{"release_build", 0}, {"valid", 0}}},
      {"release", true, "pass", {{"release_build", 1}, {"valid", 1}, {"verified_suites", 3}}},
      {"dev", true, "pass", {{"release_build", 0}, {"valid", 1}, {"verified_suites", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + (c.valid ? " valid" : " none"));
    HealthCheckSources s;
    s.identity.channel = c.channel;
    s.attestationValid = c.valid;
    s.verifiedSuites = 3;
    health::Outcome got = mustRun(s, "build.attestation");
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.metrics, c.metrics);
  }
}

TEST(HealthListenerURLTest, ProbesTheLoopbackOfTheListenAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {":8770", "http://127.0.0.1:8770/api/health"},
      {"0.0.0.0:8770", "http://127.0.0.1:8770/api/health"},
      {"[::]:8770", "http://[::1]:8770/api/health"},
      {"[::ffff:0.0.0.0]:8770", "http://127.0.0.1:8770/api/health"},
      {"192.168.1.4:80", "http://192.168.1.4:80/api/health"},
      {"[fe80::1]:9", "http://[fe80::1]:9/api/health"},
      {"media.local:8770", "http://media.local:8770/api/health"},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    auto got = healthListenerURL(addr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // The first two have no colon at all, the third has a colon with nothing after it, and the last
  // has colons only inside the brackets, which do not separate a port.
  for (std::string_view bad : {"", "8770", "127.0.0.1:", "[::1]"}) {
    SCOPED_TRACE(bad);
    auto got = healthListenerURL(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid listener");
  }
}

TEST(HealthChecksTest, ServerCheckJudgesItsOwnHealthAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;       // status, or "" for an error
    std::string wantError;  // when want is ""
    // Read only for cases that yield an outcome; the 0 in the error cases is a filler.
    double versionMatch;
  };
  // The first body carries an unknown member, "x", which must not disturb the parsing. The 503
  // case has a body that would pass with status 200, so the HTTP status alone makes it an error. A
  // wrong version or a false ok is a "fail" outcome, while an answer that cannot be judged is an
  // error.
  const Case cases[] = {
      {"healthy", 200, R"({"ok":true,"version":"0.224.0","modes":["music","tv"],"x":1})", "pass",
       "", 1},
      {"another version", 200, R"({"ok":true,"version":"0.223.0","modes":[]})", "fail", "", 0},
      {"not ok", 200, R"({"ok":false,"version":"0.224.0"})", "fail", "", 1},
      {"status 503", 503, R"({"ok":true,"version":"0.224.0"})", "", "unhealthy response", 0},
      {"not JSON", 200, "nope", "", "json:", 0},
      {"ok as text", 200, R"({"ok":"yes","version":"0.224.0"})", "", "ok is not a boolean", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService relay({FakeRoute{.path = "/api/health", .body = c.body, .status = c.status}});
    HealthCheckSources s;
    s.identity.version = "0.224.0";
    s.listenAddr = relay.origin().substr(std::string_view("http://").size());
    auto got = runCheck(s, "orvane.server");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Only part of the message is compared, since text such as "json:" is a prefix to further
      // detail.
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos)
          << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->metrics.at("version_match"), c.versionMatch);
    // Latency decides between pass and warning; a loaded machine may take
    // longer than the 500 ms, so a healthy answer may be either.
    if (c.want == "pass") {
      EXPECT_TRUE(got->status == "pass" || got->status == "warning") << got->status;
      EXPECT_EQ(got->metrics.at("mode_count"), 2);
    } else {
      EXPECT_EQ(got->status, c.want);
    }
    // Exactly one request is allowed, so a repeated probe would fail here. The error cases have
    // already left through continue and are not held to this.
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].method, "GET");
  }
}

TEST(HealthChecksTest, ServerCheckWithoutListenerFails) {
  HealthCheckSources s;
  // Without a colon there is no port, so the check must hand on the error of healthListenerURL
  // instead of reporting an outcome.
  s.listenAddr = "nowhere";
  auto got = runCheck(s, "orvane.server");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid listener");
}

// Gives each test a fresh temporary catalogue, with sources that point at it and leave everything
// else absent. Tests add the rows and the functions they need.
class HealthCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_.open();
    sources_.store = catalogue_.get();
  }
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but goes
  // on to its next statement.
  void exec(std::string_view sql, const base::sqlite::Args& args = {}) {
    auto res = catalogue_.get()->DB().Exec(checksCtx(), sql, args);
    ASSERT_TRUE(res) << res.error().message();
  }
  // Adds a library and its scan state. The library row goes in first because the state row refers
  // to it by library_id. The 'x' values only fill time columns; startedAt is the one time a caller
  // sets, and it may be empty.
  void addLibrary(const std::string& id, const std::string& status, const std::string& startedAt,
                  int64_t retries) {
    exec(
        "INSERT INTO libraries(id, name, mode_id, library_type, created_at, updated_at) "
        "VALUES(?, ?, 'music', 'music', 'x', 'x')",
        {id, "L" + id});
    exec(
        "INSERT INTO library_scan_state(library_id, status, requested_at, started_at, "
        "retry_count) VALUES(?, ?, 'x', ?, ?)",
        {id, status, startedAt, retries});
  }

  // Declared before sources_, so it is destroyed after it and the borrowed store pointer does not
  // outlive the catalogue within the fixture.
  server::testing::TempCatalogue catalogue_;
  HealthCheckSources sources_;
};

TEST_F(HealthCatalogueTest, IntegritySkipsWithoutDeepChecksOrDuringScans) {
  // The plain context does not ask for deep checks, so the check must skip and report only that it
  // checked nothing.
  health::Outcome shallow = mustRun(sources_, "orvane.db.integrity");
  EXPECT_EQ(shallow.status, "skip");
  EXPECT_EQ(shallow.metrics, (Metrics{{"checked", 0}}));

  const base::Context deep = server::WithDeepChecks(checksCtx(), true);
  // Deep checks are now asked for, but two running scans take precedence. The busy flag and the
  // scan count tell this skip apart from the first one.
  sources_.runtime = [] { return server::RuntimeHealth{.activeScans = 2}; };
  health::Outcome busy = mustRun(sources_, "orvane.db.integrity", deep);
  EXPECT_EQ(busy.status, "skip");
  EXPECT_EQ(busy.metrics, (Metrics{{"checked", 0}, {"busy", 1}, {"active_scans", 2}}));

  // Clearing the function brings back the all-zero runtime figures. With no active scan the same
  // deep context now leads to a real check.
  sources_.runtime = nullptr;
  health::Outcome checked = mustRun(sources_, "orvane.db.integrity", deep);
  EXPECT_EQ(checked.status, "pass");
  EXPECT_EQ(checked.metrics,
            (Metrics{{"checked", 1}, {"quick_check_ok", 1}, {"foreign_key_violations", 0}}));
}

TEST_F(HealthCatalogueTest, IntegrityCountsForeignKeyViolations) {
  // Enforcement has to be off before the insert, or SQLite would reject a scan state whose library
  // 'gone' does not exist.
  exec("PRAGMA foreign_keys=OFF");
  exec(
      "INSERT INTO library_scan_state(library_id, status, requested_at) VALUES('gone', "
      "'done', 'x')");
  health::Outcome got =
      mustRun(sources_, "orvane.db.integrity", server::WithDeepChecks(checksCtx(), true));
  EXPECT_EQ(got.status, "fail");
  EXPECT_EQ(got.metrics.at("foreign_key_violations"), 1);
  // SQLite's quick check does not look at foreign keys, so it still succeeds. The "fail" status
  // therefore comes from the one violation alone.
  EXPECT_EQ(got.metrics.at("quick_check_ok"), 1);
}

TEST_F(HealthCatalogueTest, ReadCheckMeasuresTheReadPool) {
  health::Outcome got = mustRun(sources_, "orvane.db.read");
  // Latency and waiting times depend on the machine, so only the presence of the keys is tested,
  // and the status is left open.
  for (const char* key : {"read_latency_ms", "open_connections", "in_use_connections", "wait_count",
                          "wait_duration_ms"}) {
    EXPECT_TRUE(got.metrics.contains(key)) << key;
  }
  EXPECT_GE(got.metrics.at("open_connections"), 1);
}

TEST_F(HealthCatalogueTest, ScanWarnsOfPartialFailedAndStaleLibraries) {
  // A fixed clock makes the age of a scan exact, whatever time the test takes.
  const base::Time now = base::Time::FromUnix(1785000000);
  sources_.now = [now] { return now; };
  sources_.runtime = [] {
    return server::RuntimeHealth{.activeScans = 1, .failedScans = 2, .canceledScans = 3};
  };
  addLibrary("a", "done", "", 0);
  addLibrary("b", "running", base::FormatSecondsTime(base::Time::FromUnix(now.Unix() - 60)), 4);
  // Library "b" has run for 60 seconds, which is not stale, and its 4 retries become the maximum.
  // active_scans comes from the runtime figures and running_libraries from the database. Two
  // failed and three cancelled scans are reported, yet they do not turn the status into a warning.
  health::Outcome calm = mustRun(sources_, "orvane.scan");
  EXPECT_EQ(calm.status, "pass");
  EXPECT_EQ(calm.metrics, (Metrics{{"active_scans", 1},
                                   {"running_libraries", 1},
                                   {"partial_libraries", 0},
                                   {"error_libraries", 0},
                                   {"stale_running_libraries", 0},
                                   {"max_retry_count", 4},
                                   {"terminal_errors", 2},
                                   {"terminal_canceled", 3}}));

  struct Case {
    std::string status;
    int64_t startedAgo;
    std::string metric;
  };
  // The running case started 21,601 seconds ago, one second past six hours, and must count as
  // stale. The other two warn through their status alone.
  const Case cases[] = {{"partial", 0, "partial_libraries"},
                        {"error", 0, "error_libraries"},
                        {"running", 6 * 3600 + 1, "stale_running_libraries"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    addLibrary("w" + std::to_string(n++), c.status,
               base::FormatSecondsTime(base::Time::FromUnix(now.Unix() - c.startedAgo)), 0);
    health::Outcome got = mustRun(sources_, "orvane.scan");
    EXPECT_EQ(got.status, "warning");
    EXPECT_EQ(got.metrics.at(c.metric), 1);
    // Takes away the library of this case and spares "a" and "b", so that each case adds its own
    // single library to the calm state.
    exec("DELETE FROM libraries WHERE id LIKE 'w%'");
  }
}

TEST_F(HealthCatalogueTest, CatalogCountsArtworkDuplicatesAndUnavailableFiles) {
  // The browse index readies itself in the background once asked.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto status = catalogue_.get()->browse().HydrateIndexStatus(checksCtx());
    return status && status->ready;
  }));
  struct Entity {
    std::string id, type, name;
  };
  // "Blue" and " blue " are the same album once case and outer spaces are ignored, and "T" and "t"
  // are the same track. That gives the two duplicate identities expected below.
  const Entity entities[] = {
      {"e1", "music.album", "Blue"},   {"e2", "music.album", " blue "},
      {"e3", "movies.movie", "Night"}, {"e4", "music.track", "T"},
      {"e5", "music.track", "t"},      {"e6", "movies.movie", "Unindexed"},
  };
  for (const Entity& e : entities) {
    exec(
        "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
        "VALUES(?, ?, ?, 'x', 'x')",
        {e.id, e.type, e.name});
    if (e.id == "e6") continue;  // not in the browse index: not counted
    exec("INSERT INTO hydrate_index(id, type, title, updated_at) VALUES(?, ?, ?, 'x')",
         {e.id, e.type, e.name});
  }
  // e1 has a materialised cover; e3's poster is not materialised; e2 has a
  // materialised picture of a kind the pages do not show.
  exec(
      "INSERT INTO artwork(id, entity_id, kind, uri, materialized) VALUES"
      "('a1', 'e1', 'cover', 'u1', 1), ('a2', 'e3', 'poster', 'u2', 0), "
      "('a3', 'e2', 'banner', 'u3', 1), ('a4', 'e6', 'poster', 'u4', 1)");
  // The files refer to this library, so it has to exist before they are inserted.
  addLibrary("lib", "done", "", 0);
  exec(
      "INSERT INTO files(id, library_id, uri, path, scan_status) VALUES"
      "('f1', 'lib', 'file:///1', '/1', 'missing'), ('f2', 'lib', 'file:///2', '/2', 'error'), "
      "('f3', 'lib', 'file:///3', '/3', 'done')");

  health::Outcome got = mustRun(sources_, "orvane.catalog");
  EXPECT_EQ(got.status, "pass");
  EXPECT_EQ(got.metrics.at("index_ready"), 1);
  EXPECT_EQ(got.metrics.at("indexed_entities"), 5);
  // The two albums and the indexed film are eligible; the tracks are not. Only e1 has a
  // materialised picture of a shown kind, so 2 of 3 are missing and the coverage is 100/3, about
  // 33.3 per cent.
  EXPECT_EQ(got.metrics.at("artwork_eligible"), 3);
  EXPECT_EQ(got.metrics.at("missing_artwork"), 2);
  EXPECT_EQ(got.metrics.at("duplicate_identities"), 2);
  // The 'missing' and the 'error' file count as unavailable and the 'done' one does not. Even so
  // the status above stays "pass", as it does with missing artwork and duplicates.
  EXPECT_EQ(got.metrics.at("unavailable_files"), 2);
  EXPECT_DOUBLE_EQ(got.metrics.at("artwork_coverage_pct"), 100.0 / 3);
}

TEST(HealthChecksTest, DatabaseChecksWithoutCatalogueFail) {
  // Default sources leave the store null. For these checks that must be an error, not an outcome
  // with zero figures.
  for (std::string_view id : {"orvane.db.read", "orvane.scan", "orvane.catalog"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(runCheck({}, id));
  }
}

TEST(HealthChecksTest, QueuesWarnOfStalledJobsAndFailuresOutsideMetadataRefresh) {
  struct Case {
    std::string name;
    std::function<void(graph::ImportQueueStats&)> set;
    std::string want;
  };
  // A failed metadata refresh is tolerated but a stalled one is not, while for enrichment a single
  // failure is enough to warn. Artwork figures must not change the status, even at 9 failed and 9
  // stalled.
  const Case cases[] = {
      {"idle", [](graph::ImportQueueStats&) {}, "pass"},
      {"a failed metadata refresh", [](auto& q) { q.metadataRefresh.failed = 1; }, "pass"},
      {"a stalled metadata refresh", [](auto& q) { q.metadataRefresh.stalled = 1; }, "warning"},
      {"a failed enrichment", [](auto& q) { q.enrich.failed = 1; }, "warning"},
      {"a stalled online job", [](auto& q) { q.online.stalled = 1; }, "warning"},
      {"artwork is not reported", [](auto& q) { q.artwork.failed = q.artwork.stalled = 9; },
       "pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::ImportQueueStats stats;
    c.set(stats);
    HealthCheckSources s;
    s.importQueues = [stats](const base::Context&) -> base::Result<graph::ImportQueueStats> {
      return stats;
    };
    health::Outcome got = mustRun(s, "orvane.queues");
    EXPECT_EQ(got.status, c.want);
    // The number of metrics is the same in every case, idle or not, so a queue with nothing to
    // report still has its keys.
    EXPECT_EQ(got.metrics.size(), 25u);
  }
  HealthCheckSources s;
  s.importQueues = [](const base::Context&) -> base::Result<graph::ImportQueueStats> {
    graph::ImportQueueStats q;
    // Distinct values in two different queues show that each figure lands under its own queue's
    // key and not under a neighbour's.
    q.enrich.failed = 7;
    q.metadata.runningMaxAgeSec = 42;
    return q;
  };
  health::Outcome got = mustRun(s, "orvane.queues");
  EXPECT_EQ(got.metrics.at("enrich_failed"), 7);
  EXPECT_EQ(got.metrics.at("metadata_max_running_age_s"), 42);
  // An error from the source must come out as an error of the check. Reporting zeros instead would
  // look like idle queues.
  s.importQueues = [](const base::Context&) -> base::Result<graph::ImportQueueStats> {
    return base::Error::New("queues: boom");
  };
  EXPECT_FALSE(runCheck(s, "orvane.queues"));
}

TEST(HealthChecksTest, PlaybackAsksTheTrackerAboutStreamingOnlyWithSessions) {
  for (int64_t sessions : {0, 2}) {
    SCOPED_TRACE(sessions);
    HealthCheckSources s;
    s.runtime = [sessions] {
      return server::RuntimeHealth{.playbackSessions = sessions,
                                   .directSessions = sessions / 2,
                                   .remuxSessions = 0,
                                   .transcodeSessions = sessions / 2};
    };
    // Stays empty until the callback runs, so the ASSERT below proves that the check asks for the
    // verdict even with no sessions. In that case it must pass false as the first argument.
    std::optional<std::pair<bool, int64_t>> asked;
    s.streaming = [&asked](bool streaming, int64_t kbps) {
      asked = {streaming, kbps};
      return server::stats::Health{.status = "strain", .clients = 3, .struggling = 1};
    };
    health::Outcome got = mustRun(s, "orvane.playback");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->first, sessions > 0);
    EXPECT_EQ(asked->second, 320);
    // The "strain" verdict leads to a warning in both rounds, also with 0 sessions, so the session
    // count does not override the streaming clients' verdict.
    EXPECT_EQ(got.status, "warning");
    EXPECT_EQ(got.metrics.at("active_sessions"), sessions);
    EXPECT_EQ(got.metrics.at("struggling_clients"), 1);
    EXPECT_EQ(got.metrics.at("active_clients"), 3);
  }
}

TEST(HealthChecksTest, MediaToolsNeedFFmpegAndFFprobeOnly) {
  server::testing::TempDir dir;
  const std::string tool = (dir.path() / "tool").string();
  // The temporary stream is destroyed at the end of the statement, which closes the file and
  // flushes its content before anything looks at it.
  std::ofstream(tool) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string folder = dir.path().string();
  struct Case {
    std::string name, ffmpeg, ffprobe, fpcalc, want;
  };
  // The spaces around the second path must be trimmed. An empty fpcalc path still passes, whereas
  // a missing ffprobe warns. A folder exists but is no program, so it counts as a missing tool.
  const Case cases[] = {
      {"all there", tool, " " + tool + " ", tool, "pass"},
      {"only fpcalc missing", tool, tool, "", "pass"},
      {"ffprobe missing", tool, "/no/such/ffprobe", tool, "warning"},
      {"ffmpeg a folder", folder, tool, tool, "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCheckSources s;
    s.ffmpeg = c.ffmpeg;
    s.ffprobe = c.ffprobe;
    s.fpcalc = c.fpcalc;
    EXPECT_EQ(mustRun(s, "orvane.media_tools").status, c.want);
  }
}

TEST(HealthChecksTest, ModesFailWhenABuiltInModeIsMissing) {
  HealthCheckSources s;
  std::vector<std::string> ids = {"music",  "movies",     "tv",       "games",
                                  "comics", "audiobooks", "podcasts", "extra"};
  // Captured by reference, so the erase further down is seen by the next run without setting the
  // source again.
  s.modes = [&ids] { return ids; };
  health::Outcome all = mustRun(s, "orvane.modes");
  EXPECT_EQ(all.status, "pass");
  // "extra" counts as installed but not as expected: 8 installed, 7 expected, none missing.
  EXPECT_EQ(all.metrics,
            (Metrics{{"installed_modes", 8}, {"expected_modes", 7}, {"missing_modes", 0}}));
  // Removes "tv". Seven modes are still installed, as many as are expected, but the check must
  // compare names and not totals, so one is missing.
  ids.erase(ids.begin() + 2);
  health::Outcome some = mustRun(s, "orvane.modes");
  EXPECT_EQ(some.status, "fail");
  EXPECT_EQ(some.metrics.at("missing_modes"), 1);
  // Without a registry function no mode is registered, and all seven expected ones are missing.
  EXPECT_EQ(mustRun({}, "orvane.modes").metrics.at("missing_modes"), 7);
}

// Builds web files from plain strings. The strings live in a shared map that is handed over
// together with the tree, so bytes that refer to them can stay valid after this function returns.
// The loop binds by reference for the same reason: a copy would be gone after each round.
std::shared_ptr<const server::http::WebFiles> webOf(std::map<std::string, std::string> files) {
  auto owned = std::make_shared<std::map<std::string, std::string>>(std::move(files));
  std::map<std::string, server::http::WebFile, std::less<>> tree;
  for (const auto& [name, bytes] : *owned) tree[name] = {"text/plain", bytes};
  return std::make_shared<server::http::WebFiles>(std::move(tree), "", owned);
}

TEST(HealthChecksTest, WebNeedsAValidEntryPageAndItsCriticalFiles) {
  // The upper-case DOCTYPE and ID must be accepted, so the check of the entry page ignores case
  // there. The page names both critical files.
  const std::string page = R"(<!DOCTYPE html><div ID="app"></div><script src="/app.js"></script>)"
                           R"(<link href="/styles.css">)";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want;  // status, or the error
    double available;  // -1: not reported
  };
  // The available metric is a flag and not a count: with app.js present and styles.css empty it is
  // 0, not 1. An entry page that names both files but has no app element fails without reporting
  // the flag. A missing or empty entry page is an error instead of an outcome.
  const Case cases[] = {
      {"complete", {{"index.html", page}, {"app.js", "x"}, {"styles.css", "yy"}}, "pass", 1},
      {"empty styles", {{"index.html", page}, {"app.js", "x"}, {"styles.css", ""}}, "fail", 0},
      {"no app", {{"index.html", page}, {"styles.css", "y"}}, "fail", 0},
      {"entry without app element",
       {{"index.html", "<!doctype html>/app.js /styles.css"}, {"app.js", "x"}, {"styles.css", "y"}},
       "fail",
       -1},
      {"no entry", {{"app.js", "x"}}, "web entry unavailable", -1},
      {"empty entry", {{"index.html", ""}}, "web entry unavailable", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCheckSources s;
    s.web = webOf(c.files);
    auto got = runCheck(s, "orvane.web");
    // Any other text in want is an expected error message.
    if (c.want != "pass" && c.want != "fail") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.want);
    EXPECT_EQ(got->metrics.at("critical_assets"), 2);
    if (c.available < 0) {
      EXPECT_FALSE(got->metrics.contains("critical_assets_available"));
    } else {
      EXPECT_EQ(got->metrics.at("critical_assets_available"), c.available);
    }
  }
  HealthCheckSources s;
  s.web = webOf({{"index.html", page}, {"app.js", "x"}, {"styles.css", "yy"}});
  health::Outcome ok = mustRun(s, "orvane.web");
  // One byte of app.js and two of styles.css make 3; the entry page is measured separately.
  EXPECT_EQ(ok.metrics.at("critical_asset_bytes"), 3);
  EXPECT_EQ(ok.metrics.at("entry_bytes"), static_cast<double>(page.size()));
  auto none = runCheck({}, "orvane.web");
  // No web files at all gives a different message from files without an entry page.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "web assets unavailable");
}

TEST(HealthChecksTest, UpdateFollowsTheSelfUpdateRecord) {
  const int64_t start = 1785000000;
  struct Case {
    std::string name;
    // Steps on the record, each at the time given (seconds after start).
    std::function<void(selfupdate::SelfUpdateHealthState&, int64_t& clock)> steps;
    int64_t checkedAt;  // seconds after start
    std::string want;
  };
  using State = selfupdate::SelfUpdateHealthState;
  // The steps follow the order of a real run: configure first, then record an attempt, then at
  // most one result. Leaving out the result leaves the attempt running.
  const auto enable = [](State& st, int64_t&) { st.Configure(true); };
  const auto attempt = [](State& st, int64_t&) {
    st.Configure(true);
    (void)st.Attempted();
  };
  const auto fail = [](State& st, int64_t&) {
    st.Configure(true);
    (void)st.Attempted();
    (void)st.Failed();
  };
  const auto cancel = [](State& st, int64_t&) {
    st.Configure(true);
    (void)st.Attempted();
    (void)st.Canceled();
  };
  const auto succeed = [](State& st, int64_t&) {
    st.Configure(true);
    (void)st.Attempted();
    (void)st.Completed(false);
  };
  // A success at 0, then an attempt from 60 s on that is still running.
  const auto succeedThenAttempt = [succeed](State& st, int64_t& clock) {
    // The success is recorded at 0 and the clock moves before the second attempt, so the two have
    // different times. At the check the success is at most 961 seconds old and still fresh, which
    // leaves the running attempt as the only cause of a warning.
    succeed(st, clock);
    clock = 60;
    (void)st.Attempted();
  };
  // Both limits are inclusive. A success 108,000 seconds old (30 hours) passes and one second more
  // warns. An attempt begun at 60 passes at 960, after exactly 15 minutes, and warns at 961. That
  // limit applies only after an earlier success: a first attempt still running after an hour is a
  // skip.
  const Case cases[] = {
      {"disabled", [](State& st, int64_t&) { st.Configure(false); }, 0, "skip"},
      {"before the first attempt", enable, 0, "skip"},
      {"first attempt running", attempt, 3600, "skip"},
      {"attempt failed", fail, 10, "warning"},
      {"attempt canceled without success", cancel, 10, "warning"},
      {"fresh success", succeed, 30 * 3600, "pass"},
      {"old success", succeed, 30 * 3600 + 1, "warning"},
      {"slow attempt after a success", succeedThenAttempt, 60 + 15 * 60 + 1, "warning"},
      {"short attempt after a success", succeedThenAttempt, 60 + 15 * 60, "pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t clock = 0;
    // The record reads clock by reference, so a step can move its time. The check has its own
    // clock, set to checkedAt, and the ages are the difference between the two.
    State state([&clock, start] { return base::Time::FromUnix(start + clock); });
    c.steps(state, clock);
    HealthCheckSources s;
    s.selfUpdate = &state;
    s.now = [&c, start] { return base::Time::FromUnix(start + c.checkedAt); };
    health::Outcome got = mustRun(s, "orvane.update");
    EXPECT_EQ(got.status, c.want);
    // The age of the last attempt is reported only once an attempt has been made; in the first two
    // cases there is none to measure.
    EXPECT_EQ(got.metrics.contains("last_attempt_age_s"),
              c.name != "disabled" && c.name != "before the first attempt");
  }
  // A missing record is a failure, unlike a record that says updates are disabled, which is a
  // skip.
  health::Outcome none = mustRun({}, "orvane.update");
  EXPECT_EQ(none.status, "fail");
  EXPECT_EQ(none.metrics, (Metrics{{"state_available", 0}}));
}

TEST(HealthChecksTest, RuntimeReportsThisProcess) {
  health::Outcome got = mustRun({}, "orvane.runtime");
  EXPECT_EQ(got.status, "pass");
  // The process running the test has at least one thread. A value of 0 would mean that
  // /proc/self/status could not be read.
  EXPECT_GE(got.metrics.at("threads"), 1);
  // A sanitizer's allocator reports no heap figures: only the bound holds.
  EXPECT_GE(got.metrics.at("heap_alloc_bytes"), 0);
  // The metric is present but stays 0, as a C++ program has no garbage collector.
  EXPECT_EQ(got.metrics.at("gc_cycles"), 0);
}

TEST(HealthHelpersTest, BoundsAndFlags) {
  EXPECT_EQ(boolMetric(true), 1);
  EXPECT_EQ(boolMetric(false), 0);
  EXPECT_EQ(boundedMetric(-5), 0);
  EXPECT_EQ(boundedMetric(42.5), 42.5);
  // The upper bound is 10^12, so twice that is cut to the bound and not rejected.
  EXPECT_EQ(boundedMetric(2e12), 1e12);
  EXPECT_FALSE(executableAvailable("   "));
  EXPECT_TRUE(executableAvailable("sh"));  // through $PATH
  // The root exists but is a folder, so existence alone is not enough.
  EXPECT_FALSE(executableAvailable("/"));
}

TEST(HealthHelpersTest, IntegrityContextKeepsARunsDeadline) {
  base::CancelableContext own = databaseIntegrityContext(checksCtx());
  ASSERT_TRUE(own.ctx.Deadline());
  // The added time-out is 5 minutes. Asking for more than 4 leaves a minute for a slow machine
  // between the two clock readings.
  EXPECT_GT(*own.ctx.Deadline(), base::Context::Clock::now() + std::chrono::minutes(4));
  own.cancel();
  base::CancelableContext run = base::WithTimeout(checksCtx(), std::chrono::seconds(12));
  base::CancelableContext kept = databaseIntegrityContext(run.ctx);
  // A deadline that is already set must come through unchanged: 12 seconds are neither extended to
  // the 5-minute default nor shortened.
  EXPECT_EQ(kept.ctx.Deadline(), run.ctx.Deadline());
  kept.cancel();
  run.cancel();
}

}  // namespace
}  // namespace orvane::orvaned

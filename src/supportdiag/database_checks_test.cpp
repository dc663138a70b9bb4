/*
 * Runs collectDatabase against a real store from the fixture, at support and at full detail, and
 * compares the report and the findings with exact expectations. Findings are flattened to one-line
 * strings, so one comparison covers severity, code, count, library and message, and a failing test
 * prints all of them. The statement hook on the context serves two ends: it makes chosen queries
 * fail, and it records the queries that run. Tests that need damaged or old data build it with raw
 * SQL before collecting.
 */
#include "supportdiag/database_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "graph/testing/query_plan.h"
#include "supportdiag/database_test_fixture.h"

namespace orvane::supportdiag {
namespace database_checks_test {

namespace sql = base::sqlite;

// Keeps the report's order, so comparing the names also checks the order of the census.
std::vector<std::string> countNames(const std::vector<NamedCount>& counts) {
  std::vector<std::string> out;
  for (const NamedCount& c : counts) out.push_back(c.name);
  return out;
}

// Joins severity, code, count, library id and message with single spaces. A finding without a
// library therefore shows two spaces in a row before its message, which the expected strings below
// repeat.
std::string describe(const Finding& f) {
  return f.severity + " " + f.code + " " + std::to_string(f.count) + " " + f.libraryId + " " +
         f.message;
}

std::vector<std::string> describeAll(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) out.push_back(describe(f));
  return out;
}

// A context whose statements beginning with prefix fail with message.
base::Context failing(const base::Context& ctx, std::string prefix, std::string message) {
  // The lambda captures copies, since the returned context is used after this function's
  // parameters are gone. Statements that don't start with the prefix get an empty error and run
  // normally.
  return sql::WithStatementFault(ctx, [prefix, message](std::string_view q) {
    return q.starts_with(prefix) ? base::Error::New(message) : base::Error();
  });
}

using DatabaseChecksTest = SupportDatabaseTest;

// An empty but healthy catalogue at support detail has to give the basic facts, the short census
// and no finding, and must leave the parts of the full detail untouched.
TEST_F(DatabaseChecksTest, SupportDetailReadsTheCheapFactsAndKeepsTheFileSizes) {
  CollectedDatabase c;
  // The three sizes belong to the caller. They are set beforehand to show that collectDatabase
  // does not overwrite them.
  c.report.bytes = 4096;
  c.report.walBytes = 12;
  c.report.shmBytes = 32768;
  Dependencies deps{store_.get()};
  Options opts = supportOptions();
  opts.DatabasePath = "/data/library.db";
  // Called directly rather than through collect, because the report has to hold values before the
  // call.
  collectDatabase(ctx_, deps, opts, c.report, c.findings);

  const DatabaseReport& r = c.report;
  EXPECT_EQ(r.detail, "support");
  EXPECT_EQ(r.path, "/data/library.db");
  EXPECT_EQ(r.bytes, 4096);
  EXPECT_EQ(r.walBytes, 12);
  EXPECT_EQ(r.shmBytes, 32768);
  EXPECT_FALSE(r.sqliteVersion.empty());
  EXPECT_EQ(r.journalMode, "wal");
  EXPECT_GT(r.pageCount, 0);
  EXPECT_GT(r.pageSize, 0);
  // The two flags tell a check that wasn't run from one that ran and found nothing.
  EXPECT_FALSE(r.integrityChecked);
  EXPECT_FALSE(r.foreignKeysChecked);
  EXPECT_TRUE(r.integrityCheck.empty());
  // All nine tables of the support list, in list order, since the fixture's schema has each of
  // them.
  EXPECT_EQ(countNames(r.tableCounts),
            (std::vector<std::string>{"libraries", "library_folders", "library_scan_state", "files",
                                      "entities", "hydrate_index", "metadata_queue",
                                      "analysis_queue", "enrich_queue"}));
  EXPECT_TRUE(r.integrityMetrics.empty());
  EXPECT_TRUE(r.assignmentMetrics.empty());
  EXPECT_FALSE(r.music.reconciliation.checked);
  EXPECT_FALSE(r.music.reconciliation.preview.has_value());
  EXPECT_TRUE(c.findings.empty()) << testing::PrintToString(describeAll(c.findings));
}

TEST_F(DatabaseChecksTest, FullDetailRunsTheChecksTheCensusAndTheMetrics) {
  CollectedDatabase c = collect(Options{});
  const DatabaseReport& r = c.report;
  EXPECT_EQ(r.detail, "full");
  EXPECT_TRUE(r.integrityChecked);
  EXPECT_EQ(r.integrityCheck, (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(r.foreignKeysChecked);
  EXPECT_TRUE(r.foreignKeyViolations.empty());
  // The full census lists the tables it found in its own order and never
  // the browse index.
  const std::vector<std::string> names = countNames(r.tableCounts);
  // Absent tables are skipped without a finding, so a lower bound is used instead of the list's
  // exact length of 35.
  ASSERT_GE(names.size(), 30u);
  EXPECT_EQ(names.front(), "libraries");
  // Index 5 holds the sixth table of the full list, which also shows that none of the five before
  // it was skipped.
  EXPECT_EQ(names[5], "entity_canonical_map");
  EXPECT_EQ(std::count(names.begin(), names.end(), "hydrate_index"), 0);
  // The metrics appear in the report even when there is nothing to complain about, so their number
  // doesn't depend on the data.
  EXPECT_EQ(r.integrityMetrics.size(), 16u);
  EXPECT_EQ(r.assignmentMetrics.size(), 5u);
  EXPECT_EQ(countNames(r.contentCounts),
            (std::vector<std::string>{"music.track", "music.album", "music.artist",
                                      "music.composer", "movies.movie", "tv.show", "tv.episode"}));
  for (const NamedCount& n : r.contentCounts) EXPECT_EQ(n.note, "") << n.name;
  EXPECT_TRUE(r.music.countsChecked);
  // Default options don't ask for the detailed music evidence, so the memberships stay unchecked
  // while the counts are done.
  EXPECT_FALSE(r.music.membershipsChecked);
  EXPECT_TRUE(c.findings.empty()) << testing::PrintToString(describeAll(c.findings));
}

// Default dependencies carry no store. Detail and path are still filled in, and the collection
// stops after its single error.
TEST_F(DatabaseChecksTest, WithoutAStoreOnlyTheUnavailableFindingIsAdded) {
  CollectedDatabase c;
  Options opts = supportOptions();
  opts.DatabasePath = "x.db";
  collectDatabase(ctx_, Dependencies{}, opts, c.report, c.findings);
  EXPECT_EQ(c.report.detail, "support");
  EXPECT_EQ(c.report.path, "x.db");
  EXPECT_TRUE(c.report.sqliteVersion.empty());
  EXPECT_EQ(describeAll(c.findings),
            (std::vector<std::string>{
                "error database.unavailable 0  The graph database handle is unavailable."}));
}

// Guards the promise that a collection doesn't disturb writers, by comparing the store's counters
// before and after a run at each detail.
TEST_F(DatabaseChecksTest, NeitherDetailTakesTheWriterLockNorWrites) {
  addLibrary("lib-1", "L", "music");
  addFile("f1", "lib-1", "/1", "scanned");
  for (bool support : {true, false}) {
    SCOPED_TRACE(support ? "support" : "full");
    // Read inside the loop, after the fixture's own inserts, so just the collection lies between
    // the two readings.
    const int64_t takes = store_->writerLockStats().takes;
    const uint64_t writes = store_->WriteGeneration();
    Options opts = support ? supportOptions() : Options{};
    // Full detail is run with the detailed music evidence, so that step is held to the same rule.
    opts.DetailedMusicEvidence = !support;
    CollectedDatabase c = collect(opts);
    // Shows that the collection did read the file; otherwise unchanged counters would prove
    // nothing.
    EXPECT_FALSE(c.report.fileCounts.empty());
    EXPECT_EQ(store_->writerLockStats().takes, takes);
    EXPECT_EQ(store_->WriteGeneration(), writes);
  }
}

// The support detail must stay cheap on a large catalogue: no statement
// it runs may sort the rows of a catalogue table to group them (a
// temporary tree held in memory, as large as the table); grouping the few
// rows of a subquery is fine.
TEST_F(DatabaseChecksTest, SupportDetailNeverSortsATablesRowsToGroupThem) {
  // Filled by the hook below, which returns no error for any statement and so works purely as a
  // recorder.
  std::vector<std::string> statements;
  const base::Context ctx = sql::WithStatementFault(ctx_, [&](std::string_view q) {
    if (q.starts_with("SELECT") || q.starts_with("WITH")) statements.emplace_back(q);
    return base::Error();
  });
  CollectedDatabase c = collect(supportOptions(), &ctx);
  // A failed step might have skipped its later statements, and their plans would then go
  // unchecked.
  ASSERT_TRUE(c.findings.empty()) << testing::PrintToString(describeAll(c.findings));
  // Keeps the loop below from passing on an empty or nearly empty list.
  ASSERT_GE(statements.size(), 10u);
  for (const std::string& q : statements) {
    SCOPED_TRACE(q);
    // Uses ctx_, not the recording context, so that asking for a plan can't add to the vector
    // being walked.
    auto plan = graph::QueryPlanUnbound(ctx_, store_->ReadDB(), q);
    ASSERT_TRUE(plan) << plan.error().message();
    std::istringstream lines(*plan);
    std::string line, previous;
    while (std::getline(lines, line)) {
      if (line.find("USE TEMP B-TREE FOR GROUP BY") != std::string::npos) {
        // The plan names the source of the rows on the line before the temporary tree. A scan of a
        // subquery there means already grouped rows, such as the outer grouping of the entity
        // counts, and is allowed.
        EXPECT_TRUE(previous.starts_with("SCAN (subquery")) << *plan;
      }
      previous = line;
    }
  }
}

// Covers the edges of the rule: mixed case passes, while no text, two good texts, other messages
// and a trailing space do not.
TEST(IntegrityCheckPassedTest, ExactlyOneOkInAnyLetterCase) {
  const struct {
    std::vector<std::string> texts;
    bool want;
  } cases[] = {
      {{"ok"}, true},        {{"OK"}, true},
      {{"Ok"}, true},        {{}, false},
      {{"ok", "ok"}, false}, {{"*** in database main ***", "row 3 missing from index idx"}, false},
      {{"ok "}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.texts));
    EXPECT_EQ(integrityCheckPassed(tc.texts), tc.want);
  }
}

// Produces a real failed check instead of a faked one, so the count in the finding comes from
// SQLite's own output rows.
TEST_F(DatabaseChecksTest, AQuickCheckWithTwoTextsIsNotOk) {
  // Two rows break a NOT NULL constraint that the schema gains after they
  // were written; the quick check reports each.
  exec("CREATE TABLE scratch(a TEXT)");
  // Both NULLs are accepted now, because the column has no constraint yet.
  exec("INSERT INTO scratch(a) VALUES (NULL), (NULL)");
  const std::string path = (dir_ / "library.db").string();
  // The store is closed first so that the schema can be edited over a separate connection and read
  // afresh on reopening. ASSERT_FALSE here means that Close returned no error.
  ASSERT_FALSE(store_->Close());
  store_.reset();
  {
    // The inner block limits the connection's life, so it is gone before the store opens the same
    // file again.
    auto conn = sql::Conn::Open(sql::ConnOptions{.filename = path});
    ASSERT_TRUE(conn) << conn.error().message();
    // Rewrites just the stored CREATE text. The rows stay as they are, which leaves two of them at
    // odds with the new NOT NULL constraint.
    ASSERT_FALSE(
        (*conn)->ExecScript(ctx_,
                            "PRAGMA writable_schema=ON;"
                            "UPDATE sqlite_schema SET sql='CREATE TABLE scratch(a TEXT NOT NULL)' "
                            "WHERE name='scratch';"
                            "PRAGMA writable_schema=OFF;"));
  }
  auto reopened = graph::Store::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  // Handed back to the fixture, whose collect helper works on this store.
  store_ = std::move(*reopened);

  CollectedDatabase c = collect(Options{});
  // One text per offending row. Neither is "ok", and the finding carries this number as its count.
  EXPECT_EQ(c.report.integrityCheck.size(), 2u);
  const auto f = c.withCode("database.integrity_not_ok");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(describe(f[0]),
            "error database.integrity_not_ok 2  SQLite integrity verification did not return "
            "exactly one 'ok' row.");
}

// Checks that broken references are listed one by one in the report but summed up in a single
// finding.
TEST_F(DatabaseChecksTest, ForeignKeyViolationsAreListedAndCounted) {
  addLibrary("lib-1", "Music", "music");
  addEntity("ent-1", "music.track", "Track");
  // The helper is needed because an ordinary insert with foreign keys enforced would be refused.
  // The entity exists and the two files don't, so each row breaks exactly one reference.
  execWithoutForeignKeys(
      "INSERT INTO file_entities(file_id, entity_id, role) VALUES ('gone-1','ent-1',NULL), "
      "('gone-2','ent-1','primary')");
  CollectedDatabase c = collect(Options{});
  ASSERT_EQ(c.report.foreignKeyViolations.size(), 2u);
  for (const ForeignKeyViolation& v : c.report.foreignKeyViolations) {
    EXPECT_EQ(v.table, "file_entities");
    EXPECT_EQ(v.parent, "files");
  }
  // Two different row ids show that both rows are listed, not one of them twice.
  EXPECT_NE(c.report.foreignKeyViolations[0].rowId, c.report.foreignKeyViolations[1].rowId);
  const auto fk = c.withCode("database.foreign_key_violations");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(describe(fk[0]),
            "error database.foreign_key_violations 2  Rows violate declared graph foreign keys.");
  // The same rows are the integrity metric's orphans.
  const auto orphans = c.withCode("integrity.orphan_file_entities_file");
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(describe(orphans[0]),
            "error integrity.orphan_file_entities_file 2  file_entities rows without a file.");
  // The support detail runs neither check.
  CollectedDatabase s = collect(supportOptions());
  EXPECT_TRUE(s.report.foreignKeyViolations.empty());
  EXPECT_TRUE(s.findings.empty()) << testing::PrintToString(describeAll(s.findings));
}

// Covers how extensions are folded, how files without one and entities without a mode are grouped,
// and the order of both lists.
TEST_F(DatabaseChecksTest, FileAndEntityCountsAreGroupedAndOrdered) {
  addLibrary("lib-m", "Music", "music");
  addLibrary("lib-v", "Films", "movies");
  // ".MP3" loses its dot and its capitals and so joins the plain "mp3" of the next file; "flac."
  // loses its trailing dot.
  addFile("f1", "lib-m", "/a.mp3", "scanned", ".MP3");
  addFile("f2", "lib-m", "/b.mp3", "scanned", "mp3");
  addFile("f3", "lib-m", "/c.flac", "scanned", "flac.");
  // No extension is given, so this file ends up in a group with an empty one.
  addFile("f4", "lib-m", "/d", "error");
  addFile("f5", "lib-v", "/e.mkv", "matched", "mkv");
  addEntity("e1", "music.track", "T1", "music");
  addEntity("e2", "music.track", "T2", "music");
  addEntity("e3", "music.album", "A1", "music");
  addEntity("e4", "music.artist", "N1");      // no mode
  addEntity("e5", "music.artist", "N2", "");  // empty mode: the same group
  addEntity("e6", "movies.movie", "M1", "movies");

  CollectedDatabase c = collect(supportOptions());
  std::vector<std::string> files;
  for (const FileCount& f : c.report.fileCounts) {
    files.push_back(f.mode + "|" + f.status + "|" + f.extension + "|" + std::to_string(f.count));
  }
  // movies comes before music and error before scanned. Within music and scanned, mp3 comes first
  // because it has 2 files against 1, although flac is earlier in the alphabet.
  EXPECT_EQ(files, (std::vector<std::string>{"movies|matched|mkv|1", "music|error||1",
                                             "music|scanned|mp3|2", "music|scanned|flac|1"}));
  std::vector<std::string> entities;
  for (const EntityCount& e : c.report.entityCounts) {
    entities.push_back(e.mode + "|" + e.type + "|" + std::to_string(e.count));
  }
  // The empty mode sorts first and holds both artists, the one without a mode and the one with an
  // empty mode.
  EXPECT_EQ(entities, (std::vector<std::string>{"|music.artist|2", "movies|movies.movie|1",
                                                "music|music.album|1", "music|music.track|2"}));
}

// Checks each aggregate of the state query with rows chosen so that its values come from different
// jobs.
TEST_F(DatabaseChecksTest, QueueStatesPerModeAndStatusAndTheirFailedJobs) {
  addLibrary("lib-m", "Music", "music");
  addLibrary("lib-t", "Shows", "tv");
  for (int i = 1; i <= 5; ++i) {
    // One file for each metadata job: the first four belong to the music library and the fifth to
    // the tv one.
    addFile("f" + std::to_string(i), i <= 4 ? "lib-m" : "lib-t", "/p" + std::to_string(i),
            "scanned");
  }
  addEntity("e1", "music.album", "A");
  const std::string cols =
      "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, attempts, "
      "revivals, last_error, created_at, updated_at) VALUES ";
  // The three failed music jobs have attempts 3, 5 and 1, revivals 2, 1 and 0, and the errors
  // boom, boom and other. Their group must show 5, 2 and 2 kinds, with its oldest update from j3
  // and its newest from j4. The pending job's empty error must not count as a kind.
  exec(cols +
       "('j1','f1','music','{}','completed',1,0,NULL,'c','2026-01-02T00:00:00Z'),"
       "('j2','f2','music','{}','failed',3,2,'boom','c','2026-01-03T00:00:00Z'),"
       "('j3','f3','music','{}','failed',5,1,'boom','c','2026-01-01T00:00:00Z'),"
       "('j4','f4','music','{}','failed',1,0,'other','c','2026-01-05T00:00:00Z'),"
       "('j5','f5','tv','{}','pending',0,0,'','c','2026-01-04T00:00:00Z')");
  exec(
      "INSERT INTO enrich_queue(id, entity_id, status, attempts, last_error, created_at, "
      "updated_at) VALUES ('q1','e1','failed',2,'x','c','2026-02-01T00:00:00Z')");

  CollectedDatabase c = collect(supportOptions());
  std::vector<std::string> states;
  for (const QueueState& q : c.report.queueStates) {
    states.push_back(q.queue + "|" + q.mode + "|" + q.status + "|" + std::to_string(q.count) + "|" +
                     q.oldestUpdated + "|" + q.newestUpdated + "|" + std::to_string(q.maxAttempts) +
                     "|" + std::to_string(q.maxRevivals) + "|" + std::to_string(q.errorKinds));
  }
  // analysis_queue has no jobs and so no row. The enrichment row shows an empty mode and 0
  // revivals, the constants its query selects.
  EXPECT_EQ(states,
            (std::vector<std::string>{
                "metadata_queue|music|completed|1|2026-01-02T00:00:00Z|2026-01-02T00:00:00Z|1|0|0",
                "metadata_queue|music|failed|3|2026-01-01T00:00:00Z|2026-01-05T00:00:00Z|5|2|2",
                "metadata_queue|tv|pending|1|2026-01-04T00:00:00Z|2026-01-04T00:00:00Z|0|0|0",
                "enrich_queue||failed|1|2026-02-01T00:00:00Z|2026-02-01T00:00:00Z|2|0|1",
            }));
  // The count is the number of jobs in the failed group, hence 3 for the metadata queue; completed
  // and pending jobs raise nothing.
  EXPECT_EQ(describeAll(c.withCode("queue.failed")),
            (std::vector<std::string>{
                "error queue.failed 3  metadata_queue contains failed jobs.",
                "error queue.failed 1  enrich_queue contains failed jobs.",
            }));
}

// Tests the age limit from both sides, and each reason a job can be passed over.
TEST_F(DatabaseChecksTest, RunningJobsLockedTenMinutesAgoOrEarlierAreStalledPerMode) {
  // A fixed clock, handed to the collection through the options below, makes the exact ten-minute
  // edge repeatable.
  const base::Time now = base::Time::FromUnix(1'800'000'000, 500);
  // Writes lock times in the form the check parses, with the full nine fractional digits.
  const auto lockedAgo = [&](base::Duration d) { return base::FormatNineTime(now.Add(-d)); };
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Of the six music jobs two should count, those locked 10 and 90 minutes ago. The others are too
  // recent, have a lock time that doesn't parse or is empty, or aren't running.
  const struct {
    std::string mode;
    std::string status;
    std::string lockedAt;
  } jobs[] = {
      {"music", "running", lockedAgo(minutes(10))},               // exactly ten minutes
      {"music", "running", lockedAgo(minutes(90))},               // long ago
      {"music", "running", lockedAgo(minutes(9) + seconds(59))},  // not yet
      {"music", "running", "2020-01-01T00:00:00.123Z"},           // three digits: ignored
      {"music", "running", ""},                                   // no lock time
      {"music", "pending", lockedAgo(minutes(30))},               // not running
      {"tv", "running", lockedAgo(minutes(11))},
  };
  addLibrary("lib-1", "L", "music");
  int i = 0;
  for (const auto& j : jobs) {
    const std::string file = "f" + std::to_string(++i);
    // Each job gets a file of its own, named after its position in the list.
    addFile(file, "lib-1", "/" + file, "scanned");
    exec(
        "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
        "updated_at, locked_at) VALUES (?, ?, ?, '{}', ?, 'c', 'u', ?)",
        {"job-" + file, file, j.mode, j.status, j.lockedAt});
  }
  addEntity("e1", "music.album", "A");
  // Locked twenty minutes before the fixed clock, well past the limit. This queue has no mode, so
  // its finding must name the bare table.
  exec(
      "INSERT INTO enrich_queue(id, entity_id, status, created_at, updated_at, locked_at) "
      "VALUES ('q1','e1','running','c','u',?)",
      {lockedAgo(minutes(20))});

  Options opts = supportOptions();
  opts.Now = [now] { return now; };
  CollectedDatabase c = collect(opts);
  // Findings follow the order of the queues and, within a queue, the byte order of the modes,
  // which puts music before tv.
  EXPECT_EQ(describeAll(c.withCode("queue.stalled")),
            (std::vector<std::string>{
                "warning queue.stalled 2  metadata_queue (music) contains stalled jobs.",
                "warning queue.stalled 1  metadata_queue (tv) contains stalled jobs.",
                "warning queue.stalled 1  enrich_queue contains stalled jobs.",
            }));
}

// A catalogue without the revivals column must lose that one queue and nothing else, and without a
// finding.
TEST_F(DatabaseChecksTest, AQueueFromBeforeRevivalsIsLeftOutSilently) {
  addLibrary("lib-1", "L", "music");
  addFile("f1", "lib-1", "/1", "scanned");
  addFile("f2", "lib-1", "/2", "scanned");
  // Running and locked long ago, so it would be reported as stalled if the queue's stalls were
  // still examined after the missing column.
  exec(
      "INSERT INTO metadata_queue(id, file_id, mode_id, request_json, status, created_at, "
      "updated_at, locked_at) VALUES ('j1','f1','music','{}','running','c','u',"
      "'2000-01-01T00:00:00.000000000Z')");
  // A failed job in the next queue shows that the loop goes on after skipping the first.
  exec(
      "INSERT INTO analysis_queue(id, file_id, mode_id, request_json, status, created_at, "
      "updated_at) VALUES ('a1','f2','music','{}','failed','c','u')");
  // Dropped after the inserts, so the state query fails on preparing with the missing column
  // before it yields a row.
  exec("ALTER TABLE metadata_queue DROP COLUMN revivals");

  CollectedDatabase c = collect(supportOptions());
  std::vector<std::string> queues;
  for (const QueueState& q : c.report.queueStates) queues.push_back(q.queue + "|" + q.status);
  EXPECT_EQ(queues, (std::vector<std::string>{"analysis_queue|failed"}));
  // The exact list rules out both a queue-state warning and a stalled finding for the skipped
  // queue.
  EXPECT_EQ(c.codes(), (std::vector<std::string>{"queue.failed"}));
}

// Covers which states raise a finding, their severity, and the failed-path count for valid, empty
// and malformed JSON.
TEST_F(DatabaseChecksTest, ScanStatesOtherThanDoneOrIdleRaiseFindings) {
  // Valid arrays give their length and malformed text gives -1. The idle library with malformed
  // text shows that a bad path list alone raises no finding.
  const struct {
    std::string id, name, mode, status, failedPaths;
    int64_t wantFailed;
    std::string wantFinding;  // empty: none
  } cases[] = {
      {"l1", "Zed", "music", "done", "[\"a\"]", 1, ""},
      {"l2", "Alpha", "music", "idle", "not json", -1, ""},
      {"l3", "Beta", "music", "running", "[]", 0,
       "warning scan.state.running 0 l3 Library Beta has scan state running."},
      {"l4", "Gamma", "movies", "failed", "[\"a\",\"b\"]", 2,
       "error scan.state.failed 2 l4 Library Gamma has scan state failed."},
      {"l5", "Delta", "movies", "error", "{broken", -1,
       "error scan.state.error -1 l5 Library Delta has scan state error."},
      {"l6", "Eps", "tv", "partial", "[\"x\",\"y\",\"z\"]", 3,
       "warning scan.state.partial 3 l6 Library Eps has scan state partial."},
  };
  for (const auto& tc : cases) {
    addLibrary(tc.id, tc.name, tc.mode);
    // l4 alone gets a start time, an error and retries; the other rows leave them NULL or 0.
    // finished_at is not set for any row.
    exec(
        "INSERT INTO library_scan_state(library_id, status, requested_at, started_at, "
        "last_error, failed_paths_json, retry_count, next_retry_at) "
        "VALUES (?, ?, '2026-01-01T00:00:00Z', ?, ?, ?, ?, NULL)",
        {tc.id, tc.status, tc.id == "l4" ? sql::Arg("2026-01-01T00:01:00Z") : sql::Arg(),
         tc.id == "l4" ? sql::Arg("walk failed") : sql::Arg(), tc.failedPaths,
         tc.id == "l4" ? 3 : 0});
  }
  CollectedDatabase c = collect(supportOptions());

  // Ordered by the library's mode, then its name.
  std::vector<std::string> rows;
  for (const LibraryScanState& s : c.report.scanStates) {
    rows.push_back(s.mode + "|" + s.name + "|" + s.status + "|" + std::to_string(s.failedPaths));
  }
  // The names were chosen so that the expected order differs from that of the ids: Delta (l5)
  // comes before Gamma (l4), and Zed (l1) is last within music.
  EXPECT_EQ(rows, (std::vector<std::string>{"movies|Delta|error|-1", "movies|Gamma|failed|2",
                                            "music|Alpha|idle|-1", "music|Beta|running|0",
                                            "music|Zed|done|1", "tv|Eps|partial|3"}));
  for (const LibraryScanState& s : c.report.scanStates) {
    // Checks the text fields on the one row that has them filled, including that a NULL finish or
    // retry time arrives as empty text.
    if (s.libraryId != "l4") continue;
    EXPECT_EQ(s.requestedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(s.startedAt, "2026-01-01T00:01:00Z");
    EXPECT_EQ(s.finishedAt, "");
    EXPECT_EQ(s.lastError, "walk failed");
    EXPECT_EQ(s.retryCount, 3);
    EXPECT_EQ(s.nextRetryAt, "");
  }
  // Findings are picked out by library id, so each case is compared with its own and none can hide
  // behind another's.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    std::vector<std::string> got;
    for (const Finding& f : c.findings) {
      if (f.libraryId == tc.id) got.push_back(describe(f));
    }
    EXPECT_EQ(got, tc.wantFinding.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{tc.wantFinding});
  }
}

// Breaks one statement at a time by its opening text and checks that the failure is reported under
// its own code while the collection carries on.
TEST_F(DatabaseChecksTest, EachFailingQueryBecomesItsFindingAndTheOthersStillRun) {
  // The prefix has to match the SQL literally, so rewording a query means changing its case here.
  // The queue-state prefix fits both file queues and so raises two findings, of which the case
  // names the first. Both queries behind the file counts report the same code.
  const struct {
    std::string prefix;
    bool support;
    std::string want;  // the finding, described
  } cases[] = {
      {"BEGIN", true, "warning database.snapshot_failed 0  disk gone"},
      {"SELECT sqlite_version()", true, "warning database.sqlite_version 0  disk gone"},
      {"PRAGMA journal_mode", true, "warning database.journal_mode 0  disk gone"},
      {"PRAGMA page_count", true, "warning database.page_count 0  disk gone"},
      {"PRAGMA page_size", true, "warning database.page_size 0  disk gone"},
      {"PRAGMA freelist_count", true, "warning database.freelist_count 0  disk gone"},
      {"PRAGMA quick_check", false, "error database.integrity_check_failed 0  disk gone"},
      {"PRAGMA foreign_key_check", false, "error database.foreign_key_check_failed 0  disk gone"},
      {"SELECT COUNT(*) FROM files", true,
       "warning database.table_count_failed 0  files: disk gone"},
      {"SELECT library_id, scan_status, extension FROM files", true,
       "error database.file_counts_failed 0  disk gone"},
      {"SELECT coalesce(mode_id,'') AS m, type", true,
       "error database.entity_counts_failed 0  disk gone"},
      {"SELECT id, mode_id FROM libraries", true, "error database.file_counts_failed 0  disk gone"},
      {"SELECT coalesce(mode_id,''), coalesce(status,''), COUNT(*)", true,
       "warning database.queue_state_failed 0  metadata_queue: disk gone"},
      {"SELECT coalesce(mode_id,''), locked_at FROM analysis_queue", true,
       "warning database.queue_state_failed 0  analysis_queue stalls: disk gone"},
      {"SELECT s.library_id", true, "warning database.scan_states_failed 0  disk gone"},
      {"SELECT type, SUM(n) FROM (SELECT type, COUNT(*) AS n FROM hydrate_index", true,
       "warning database.content_count_failed 0  disk gone"},
  };
  // A scan-state row shows that the steps after a failure still ran.
  addLibrary("lib-1", "L", "music");
  // The scan states are read late in the sequence, so finding this row in the report shows that
  // the earlier failure did not end the run.
  exec(
      "INSERT INTO library_scan_state(library_id, status, requested_at) "
      "VALUES ('lib-1', 'done', 'r')");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    const base::Context ctx = failing(ctx_, tc.prefix, "disk gone");
    CollectedDatabase c = collect(tc.support ? supportOptions() : Options{}, &ctx);
    const std::vector<std::string> got = describeAll(c.findings);
    // Looks for one exact finding instead of comparing the whole list, because one prefix can
    // break more than one statement.
    EXPECT_EQ(std::count(got.begin(), got.end(), tc.want), 1) << testing::PrintToString(got);
    // The rest of the collection still ran.
    EXPECT_FALSE(c.report.tableCounts.empty());
    // The scan states may be empty only in the case that breaks their own query.
    EXPECT_FALSE(c.report.scanStates.empty() && tc.prefix != "SELECT s.library_id");
  }
}

// A failing BEGIN must cost the consistent view but not the numbers.
TEST_F(DatabaseChecksTest, WithoutTheSnapshotTheQueriesReadThePoolDirectly) {
  addLibrary("lib-1", "L", "music");
  addEntity("e1", "music.track", "T", "music");
  // Matches every BEGIN issued under this context, including the one the music step tries by
  // itself.
  const base::Context ctx = failing(ctx_, "BEGIN", "no snapshot");
  Options opts;
  // Asks for the evidence that needs a snapshot, so that the music step's own failure can be seen.
  opts.DetailedMusicEvidence = true;
  CollectedDatabase c = collect(opts, &ctx);
  EXPECT_EQ(c.report.integrityCheck, (std::vector<std::string>{"ok"}));
  EXPECT_FALSE(c.report.entityCounts.empty());
  // The music step cannot begin its own snapshot either.
  EXPECT_TRUE(c.report.music.reconciliation.checked);
  const auto state = c.withCode("music.reconciliation_state_failed");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].message, "read-only database snapshot unavailable");
}

// The census has to pass over a missing table quietly, while a step that depends on the same table
// still reports its failure.
TEST_F(DatabaseChecksTest, ASupportCatalogueWithoutTheBrowseIndexSkipsItInTheCensus) {
  exec("DROP TABLE hydrate_index");
  CollectedDatabase c = collect(supportOptions());
  const std::vector<std::string> names = countNames(c.report.tableCounts);
  EXPECT_EQ(std::count(names.begin(), names.end(), "hydrate_index"), 0);
  // The nine support tables less the dropped one.
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(c.withCode("database.table_count_failed").empty());
  // The content counts read the index and fail.
  EXPECT_EQ(c.codes(), (std::vector<std::string>{"database.content_count_failed"}));
  EXPECT_FALSE(c.report.music.countsChecked);
  EXPECT_TRUE(c.report.contentCounts.empty());
}

}  // namespace database_checks_test
}  // namespace orvane::supportdiag

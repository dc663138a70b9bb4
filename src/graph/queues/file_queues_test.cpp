/*
 * Exercises the metadata and analysis job queues against a SQLite fixture database, and then the
 * rule that gives artwork rows their materialize jobs. A typical test adds a library and a file,
 * queues a request, claims the job, ends it in one of several ways and reads the row back. States
 * that would be awkward to reach through the queue calls are written by SQL between two calls.
 * Time comes from the fixture's clock, which moves when a test calls advance(), so stamps and due
 * times are compared for exact equality. In both file queues updated_at doubles as the moment a
 * pending job becomes due, which is why so many checks look at it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/artwork/artworks.h"
#include "graph/queue_test_fixture.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using namespace std::chrono_literals;
namespace sql = base::sqlite;

// Tests that loop over these names expect the same result from both queues, so a rule that holds
// for just one of them belongs in a test of its own.
constexpr std::string_view kTables[] = {kMetadataQueueTable, kAnalysisQueueTable};

using FileQueueTest = QueueTest;

// Three requests for two files must end as two rows. File a keeps the place of its first request,
// ahead of b, but carries the content of its last one.
TEST_F(FileQueueTest, EnqueueKeepsTheLastRequestAtTheFirstPosition) {
  std::string lib = addLibrary("movies");
  std::string a = addFile(lib), b = addFile(lib);
  auto first = request(a, "movies", "first");
  auto other = request(b, "movies", "other");
  auto later = request(a, "movies", "later");
  later.fileId = "  " + a + "\t";  // trimmed before it is stored
  // base::Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded. base::Result works the other way round: it is true on success, and error() gives
  // the failure otherwise.
  ASSERT_FALSE(store().fileQueues().EnqueueMetadataJobs(ctx(), {first, other, later}));

  std::vector<std::string> order;
  // Ordering by rowid shows the order of insertion. Without it SQLite may return the rows in the
  // order of whatever index it picks.
  ASSERT_FALSE(db().Query(ctx(), "SELECT file_id FROM metadata_queue ORDER BY rowid", {},
                          [&](const sql::Row& r) {
                            order.push_back(r.Text(0));
                            return base::Error();
                          }));
  EXPECT_EQ(order, (std::vector<std::string>{a, b}));
  auto stored = mustRow(kMetadataQueueTable, a).request();
  EXPECT_EQ(stored.reason, "later");
  EXPECT_EQ(stored.fileId, a);
  // Encoding the decoded request again must give the stored text exactly. As its file id was just
  // seen to be trimmed, the JSON and the file_id column name the same file.
  EXPECT_EQ(mustRow(kMetadataQueueTable, a).requestJSON, base::ToJSON(stored));
}

// A request whose file id is empty once trimmed is dropped without an error, and the other
// requests of its batch are still queued.
TEST_F(FileQueueTest, BlankFileIdsAreSkipped) {
  std::string lib = addLibrary();
  core::ScanAnalysisRequest blank;
  blank.modeId = "music";
  blank.fileId = " \t ";
  // Covers both forms of blank: an id made of whitespace and the empty id of a default request.
  ASSERT_FALSE(
      store().fileQueues().EnqueueMetadataJobs(ctx(), {blank, core::ScanAnalysisRequest{}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue"), 0);
  // An empty batch is a success that does nothing.
  ASSERT_FALSE(store().fileQueues().EnqueueMetadataJobs(ctx(), {}));

  std::string f = addFile(lib);
  ASSERT_FALSE(store().fileQueues().EnqueueAnalysisJobs(ctx(), {blank, request(f)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 1);
}

// A file id without a files row breaks its chunk (the foreign key); where
// it sits shows which files shared a transaction.
TEST_F(FileQueueTest, EnqueueCommitsChunksOf500) {
  // badAt is the zero-based index of the request that names a missing file, and wantRows is what
  // stays in the table after the call. For a bad index that is badAt / 500 * 500 in whole numbers,
  // so 999 leaves 500.
  struct Case {
    int badAt;  // -1: none
    int64_t wantRows;
  };
  // A failure rolls back its own chunk and ends the call, while chunks committed before it stay.
  // The 1001 requests form the chunks 0 to 499, 500 to 999 and 1000 alone. A bad 499 therefore
  // leaves nothing, 500 and 999 both spoil the second chunk and leave 500, and 1000 leaves two
  // full chunks.
  const Case cases[] = {{-1, 1001}, {499, 0}, {500, 500}, {999, 500}, {1000, 1000}};
  std::string lib = addLibrary("movies");
  std::vector<std::string> files;
  {
    // One transaction holds all 1001 inserts, so the setup costs a single commit instead of one
    // for each file.
    auto tx = db().Begin(ctx());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1001; ++i) {
      std::string id = base::NewID();
      ASSERT_TRUE(tx->Exec(ctx(),
                           "INSERT INTO files(id, library_id, uri, path, scan_status) "
                           "VALUES (?, ?, ?, ?, 'scanned')",
                           {id, lib, "file:///m/" + id, "/m/" + id}));
      files.push_back(id);
    }
    ASSERT_FALSE(tx->Commit());
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "bad at " << tc.badAt);
    // The same files are used in every case, so rows left by the case before would be counted
    // again and would take the update path instead of the insert path.
    exec("DELETE FROM analysis_queue");
    std::vector<core::ScanAnalysisRequest> reqs;
    for (int i = 0; i < 1001; ++i) {
      core::ScanAnalysisRequest req;
      req.modeId = "movies";
      // The bad id is not blank, because a blank one would be skipped and would never reach the
      // foreign key check.
      req.fileId = i == tc.badAt ? "no-such-file" : files[static_cast<std::size_t>(i)];
      reqs.push_back(req);
    }
    base::Error err = store().fileQueues().EnqueueAnalysisJobs(ctx(), reqs);
    EXPECT_EQ(static_cast<bool>(err), tc.badAt >= 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), tc.wantRows);
  }
}

TEST_F(FileQueueTest, EnqueueStopsOnACancelledContext) {
  std::string lib = addLibrary("movies");
  // The cancellation is made on a child of the fixture's context and passed to the enqueue call
  // alone. The error must still be recognisable as a cancellation to the caller, and no row may
  // have been written.
  auto cancel = base::WithCancel(ctx());
  cancel.cancel();
  base::Error err =
      store().fileQueues().EnqueueAnalysisJobs(cancel.ctx, {request(addFile(lib), "movies")});
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue"), 0);
}

TEST_F(FileQueueTest, FilePriorityIsTheModificationDay) {
  struct Case {
    std::optional<base::Time> modified;
    int64_t want;
  };
  // The priority is the number of whole days since 1 January 1970, and earlier dates or a missing
  // date count as 0. The last second of the first day is still day 0 and the next midnight is day
  // 1. For 1 March 2026 the sum is 56 * 365 + 14 leap days + 59 days of January and February =
  // 20513.
  const Case cases[] = {
      {std::nullopt, 0},
      {base::Time::FromCivil({1969, 12, 31, 12, 0, 0}), 0},
      {base::Time::FromCivil({1970, 1, 1, 23, 59, 59}), 0},
      {base::Time::FromCivil({1970, 1, 2, 0, 0, 0}), 1},
      {base::Time::FromCivil({2026, 3, 1, 0, 0, 0}), 20513},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    core::File f;
    f.modifiedAt = tc.modified;
    EXPECT_EQ(fileQueuePriority(f), tc.want);
  }

  std::string lib = addLibrary("movies");
  // The same rule seen through the queue: midnight of 2 January 1970 must arrive in the stored row
  // as priority 1.
  std::string f = addFile(lib, {.modifiedAt = "1970-01-02T00:00:00Z"});
  enqueue(kAnalysisQueueTable, request(f, "movies"));
  EXPECT_EQ(mustRow(kAnalysisQueueTable, f).priority, 1);
}

// The insert-or-update rules against every state a file's job can be in.
TEST_F(FileQueueTest, EnqueueUpdatesTheExistingJob) {
  struct Case {
    const char* name;
    const char* status;
    const char* lastError;  // nullptr: NULL
    const char* scanStatus;
    // When false, the second request has the reason \"rescan\" instead of \"import\". That one
    // field is enough to make it a different request.
    bool sameRequest;
    const char* wantStatus;
    // A new id is expected only where a changed request replaces a running job. The run in
    // progress still holds the old id, so what it reports later matches no row.
    bool wantNewId;
    int64_t wantAttempts;
    int64_t wantRevivals;
    // True only for a running job that gets the same request again. In the other cases the column
    // must end as NULL, even where it held an empty string.
    bool wantErrorKept;
    bool wantLockKept;
  };
  // Each row starts with 2 attempts and 1 revival, so 2, 1 means the counters were kept and 0, 0
  // that they were reset. A changed request always resets them, and the same request does so only
  // for a failed job. A completed job with the same request stays completed unless the file's scan
  // status is error or the job stored a non-empty error; an empty error text counts as none.
  const Case cases[] = {
      {"completed, same", "completed", nullptr, "scanned", true, "completed", false, 2, 1, false,
       false},
      {"completed, empty error", "completed", "", "scanned", true, "completed", false, 2, 1, false,
       false},
      {"completed, file in error", "completed", nullptr, "error", true, "pending", false, 2, 1,
       false, false},
      {"completed, stored error", "completed", "boom", "scanned", true, "pending", false, 2, 1,
       false, false},
      {"completed, changed", "completed", nullptr, "scanned", false, "pending", false, 0, 0, false,
       false},
      {"running, same", "running", "boom", "scanned", true, "running", false, 2, 1, true, true},
      {"running, changed", "running", "boom", "scanned", false, "pending", true, 0, 0, false,
       false},
      {"failed, same", "failed", "boom", "scanned", true, "pending", false, 0, 0, false, false},
      {"pending, same", "pending", "boom", "scanned", true, "pending", false, 2, 1, false, false},
      {"pending, changed", "pending", nullptr, "scanned", false, "pending", false, 0, 0, false,
       false},
  };
  std::string lib = addLibrary("movies");
  for (std::string_view table : kTables) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(testing::Message() << table << ": " << tc.name);
      std::string f = addFile(lib);
      auto req = request(f, "movies", "import");
      enqueue(table, req);
      const std::string created = nowText();
      // The lock is set a minute in the past, so a lock that was kept can be told from one that
      // was written anew.
      const std::string lockedAt = base::FormatNineTime(clock_.Add(-1min));
      // A pending row that waits for a retry an hour from now.
      const std::string due = base::FormatNineTime(clock_.Add(1h));
      // Both counters get values that a freshly queued job does not have, and the priority is set
      // above the boost. Only a running row gets a lock. The due time an hour ahead must be gone
      // after the second enqueue, which makes the job due at once.
      exec("UPDATE " + std::string(table) +
               " SET status = ?, attempts = 2, revivals = 1, last_error = ?, locked_at = ?, "
               "updated_at = ?, priority = ? WHERE file_id = ?",
           {tc.status, tc.lastError ? sql::Arg(tc.lastError) : sql::Arg(),
            std::string_view(tc.status) == "running" ? sql::Arg(lockedAt) : sql::Arg(), due,
            kQueueBoost + 5, f});
      // The scan status sits on the files row, not on the job, so the merge has to look at both
      // tables to decide whether a completed job may stay completed.
      exec("UPDATE files SET scan_status = ? WHERE id = ?", {tc.scanStatus, f});
      const QueueRow before = mustRow(table, f);

      advance(1s);
      auto next = req;
      if (!tc.sameRequest) next.reason = "rescan";
      enqueue(table, next);

      const QueueRow after = mustRow(table, f);
      EXPECT_EQ(after.status, tc.wantStatus);
      EXPECT_EQ(after.id != before.id, tc.wantNewId);
      EXPECT_EQ(after.attempts, tc.wantAttempts);
      EXPECT_EQ(after.revivals, tc.wantRevivals);
      EXPECT_EQ(after.lastError, tc.wantErrorKept ? before.lastError : std::nullopt);
      EXPECT_EQ(after.lockedAt, tc.wantLockKept ? before.lockedAt : std::nullopt);
      // Even a completed job that stays completed gets the new stamp here.
      // CompletedJobIsKeptByARequestItCovers, which sends embedded_tags requests to the metadata
      // queue, expects the old stamp to stay.
      EXPECT_EQ(after.updatedAt, nowText());
      // The creation time was taken before the clock moved, and it survives even when a running
      // job is replaced under a new id.
      EXPECT_EQ(after.createdAt, created);
      EXPECT_EQ(after.priority, kQueueBoost + 5) << "a boost is never lost";
      // The row holds the newest request in every case, also where status and counters were kept.
      EXPECT_EQ(after.request(), next);
    }
  }
}

// A tag request for a file whose metadata job completed cleanly at the same
// revision only repeats that job: the merge leaves the job as it is, and
// resets it only when the request asks for something the job did not do.
TEST_F(FileQueueTest, CompletedJobIsKeptByARequestItCovers) {
  struct Case {
    std::string name;
    // Turns a copy of the finished job's request into the next one, and may change the files row
    // as well. A null function leaves the request as it was.
    std::function<void(const std::string& fileId, core::ScanAnalysisRequest&)> change;
    const char* lastError;  // the completed job's; nullptr: NULL
    bool kept;
  };
  // The comparison is one-sided. A request that asks for less than the job did, such as no
  // fingerprint or no artwork, is covered by it. One that asks for more or for something else,
  // such as a content hash, a higher pipeline version or another reason, starts the job again. So
  // does an error stored on the job or on the file, however equal the requests are.
  const std::vector<Case> cases = {
      {"the same request", nullptr, nullptr, true},
      {"an empty stored error", nullptr, "", true},
      {"time differs below a second",
       [](const std::string&, core::ScanAnalysisRequest& r) {
         // A shift of 300 ms must not look like a new revision of the file. modifiedAt is optional
         // and is dereferenced here, so the request built by request() has to carry one.
         r.file.modifiedAt = r.file.modifiedAt->Add(300ms);
       },
       nullptr, true},
      {"without the fingerprint the job computed",
       [](const std::string&, core::ScanAnalysisRequest& r) { r.computeContentFingerprint = false; },
       nullptr, true},
      {"without the artwork the job was given",
       [](const std::string&, core::ScanAnalysisRequest& r) { r.artwork.clear(); }, nullptr, true},
      {"with the hash the job stored",
       [this](const std::string& f, core::ScanAnalysisRequest& r) {
         // The hash goes into the files row and into the request together, as if the finished job
         // had stored it and the next request merely read it back. That is not a new demand.
         exec("UPDATE files SET content_hash='abc' WHERE id=?", {f});
         r.file.contentHash = "abc";
       },
       nullptr, true},
      {"size changed",
       [this](const std::string& f, core::ScanAnalysisRequest& r) {
         // Row and request grow together, so the finished job's stored request is the one that
         // still has the old size. The job worked on another revision and cannot cover this one.
         exec("UPDATE files SET size=size+1 WHERE id=?", {f});
         r.file.size += 1;
       },
       nullptr, false},
      {"a newer pipeline",
       [](const std::string&, core::ScanAnalysisRequest& r) { r.pipelineVersion = 4; }, nullptr,
       false},
      {"a content hash asked for",
       [](const std::string&, core::ScanAnalysisRequest& r) { r.computeContentHash = true; },
       nullptr, false},
      {"new tags to write",
       [](const std::string&, core::ScanAnalysisRequest& r) {
         r.mediaTags.push_back(core::MediaTag{.container = "tag.raw", .key = "TITLE"});
       },
       nullptr, false},
      {"another reason",
       [](const std::string&, core::ScanAnalysisRequest& r) { r.reason = "content_hash_collision"; },
       nullptr, false},
      {"completed with an error", nullptr, "boom", false},
      {"the file in error",
       [this](const std::string& f, core::ScanAnalysisRequest&) {
         exec("UPDATE files SET scan_status='error' WHERE id=?", {f});
       },
       nullptr, false},
  };
  const std::string lib = addLibrary("music");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = addFile(lib);
    auto done = request(f, "music", "embedded_tags", 3);
    // The finished job includes a fingerprint and an artwork, so that the cases which leave one of
    // them out really ask for less than was done.
    done.computeContentFingerprint = true;
    done.artwork.push_back(core::Artwork{.kind = "cover", .uri = "file:///media/cover.jpg"});
    enqueue(kMetadataQueueTable, done);
    // Writing the end by SQL lets the case choose the stored error, and it queues no analysis job
    // as a real completion would.
    exec("UPDATE metadata_queue SET status='completed', attempts=1, last_error=? WHERE file_id=?",
         {c.lastError ? sql::Arg(c.lastError) : sql::Arg(), f});
    const QueueRow before = mustRow(kMetadataQueueTable, f);

    advance(1s);
    auto next = done;
    // The change runs after the snapshot was taken, and the std::function is tested first because
    // calling an empty one throws.
    if (c.change) c.change(f, next);
    enqueue(kMetadataQueueTable, next);

    const QueueRow after = mustRow(kMetadataQueueTable, f);
    if (c.kept) {
      EXPECT_EQ(after.status, "completed");
      // The narrower request is not stored. The row goes on describing the work that was done, for
      // example with the fingerprint flag still set after a request without it.
      EXPECT_EQ(after.requestJSON, before.requestJSON);
      EXPECT_EQ(after.updatedAt, before.updatedAt) << "the job is left untouched";
      EXPECT_EQ(after.attempts, 1);
    } else {
      EXPECT_EQ(after.status, "pending");
      EXPECT_EQ(after.updatedAt, nowText());
    }
  }
}

// Replacing a running job gives its row a new id while the old run still holds the first one.
// Completion finds its job by id, so the old run neither ends the replacement nor queues an
// analysis job.
TEST_F(FileQueueTest, ReplacedRunningJobIsNotCompletedByItsOldRun) {
  std::string lib = addLibrary("movies");
  std::string f = addFile(lib);
  auto req = request(f, "movies", "import");
  enqueue(kMetadataQueueTable, req);
  FileQueueJob job = claim(kMetadataQueueTable);
  EXPECT_EQ(job.attempts, 1);

  auto replaced = req;
  replaced.reason = "rescan";
  enqueue(kMetadataQueueTable, replaced);
  QueueRow now = mustRow(kMetadataQueueTable, f);
  EXPECT_NE(now.id, job.id);
  EXPECT_EQ(now.status, "pending");

  // The call succeeds although it matched no job. A run that has been overtaken is an ordinary
  // event, not an error.
  ASSERT_FALSE(store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx(), job.id, req));
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "pending");
  EXPECT_FALSE(row(kAnalysisQueueTable, f).has_value());
}

// The completion's transaction form tells whether it found the job, so a
// caller inside a larger transaction can refuse to go on without it; its
// writes go with that transaction.
TEST_F(FileQueueTest, CompletionInsideACallersTransaction) {
  std::string lib = addLibrary("music");
  std::string f = addFile(lib);
  auto req = request(f);
  enqueue(kMetadataQueueTable, req);
  FileQueueJob job = claim(kMetadataQueueTable);
  // Returning this error from the callback rolls the transaction back. It comes out again as the
  // result, so the test can tell the intended rollback from a real failure.
  const base::Error undo = base::Error::New("undo");
  std::vector<bool> found;
  base::Error err = store().RunExclusiveWriteTx(ctx(), [&](base::sqlite::Tx& tx) -> base::Error {
    // The two misses come first to show that an unknown or blank id yields false and leaves the
    // transaction usable for the job that exists.
    for (const std::string& id : {std::string("no-such-job"), std::string(" "), job.id}) {
      auto r = store().fileQueues().completeMetadataJobAndEnsureAnalysisTx(ctx(), tx, id, req);
      if (!r) return r.error();
      found.push_back(*r);
    }
    return undo;
  });
  EXPECT_TRUE(base::Is(err, undo));
  EXPECT_EQ(found, (std::vector<bool>{false, false, true}));
  // The third call found its job inside the transaction, so a row that still reads running and a
  // missing analysis row show that both writes were undone.
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "running");
  EXPECT_FALSE(row(kAnalysisQueueTable, f).has_value());
}

// Higher priority is claimed first, and among equals the job that became due earlier. The dates
// give each file its day as priority, and a boost outranks every date used here.
TEST_F(FileQueueTest, ClaimOrder) {
  std::string lib = addLibrary("movies");
  std::string older = addFile(lib, {.modifiedAt = "2020-01-01T00:00:00Z"});
  std::string newer = addFile(lib, {.modifiedAt = "2025-01-01T00:00:00Z"});
  // This file has the earliest date of all, so nothing but the boost can bring it to the front.
  std::string boosted = addFile(lib, {.modifiedAt = "2001-01-01T00:00:00Z"});
  // Five hours later on the same day gives the same day number as the file named older. The second
  // that passes between the two enqueues decides their order.
  std::string sameDayLater = addFile(lib, {.modifiedAt = "2020-01-01T05:00:00Z"});
  // Its date would place it directly after the boosted job, so only its due time can keep it out
  // of the first round.
  std::string future = addFile(lib, {.modifiedAt = "2030-01-01T00:00:00Z"});
  for (const auto& f : {older, newer, boosted}) enqueue(kAnalysisQueueTable, request(f, "movies"));
  advance(1s);
  enqueue(kAnalysisQueueTable, request(sameDayLater, "movies"));
  enqueue(kAnalysisQueueTable, request(future, "movies"));
  // The job was never claimed. The call is used here only to move the due time of a pending job an
  // hour ahead.
  ASSERT_FALSE(store().fileQueues().RetryAnalysisJobAfter(
      ctx(), mustRow(kAnalysisQueueTable, future).id, base::Error(), 1h));
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), {boosted}));

  std::vector<std::string> got;
  while (true) {
    // The arguments are an open window and empty lists of included and excluded modes, so no job
    // is ruled out by mode. A successful result without a value means nothing is claimable, which
    // ends the loop.
    auto job = store().fileQueues().ClaimAnalysisJobForWindowModes(ctx(), true, {}, {});
    ASSERT_TRUE(job) << job.error().message();
    if (!job->has_value()) break;
    got.push_back((*job)->request.fileId);
  }
  EXPECT_EQ(got, (std::vector<std::string>{boosted, newer, older, sameDayLater}))
      << "the job due in an hour is not claimed";

  QueueRow r = mustRow(kAnalysisQueueTable, older);
  EXPECT_EQ(r.status, "running");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.lockedAt, nowText());
  EXPECT_EQ(r.updatedAt, nowText());

  // The clock now stands exactly on the due time, so this also checks that a job is claimable at
  // that moment and not only after it.
  advance(1h);
  EXPECT_EQ(claim(kAnalysisQueueTable).request.fileId, future);
}

TEST_F(FileQueueTest, ClosedWindowClaimsOnlyBoostedJobs) {
  std::string lib = addLibrary("music");
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(addFile(lib));
    enqueue(kAnalysisQueueTable, request(files.back()));
  }
  // The mode is on the included list, yet a closed window keeps out jobs without a boost. Finding
  // none is a success with no value.
  auto none = store().fileQueues().ClaimAnalysisJobForWindowModes(ctx(), false, {"music"}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The boosted job is neither the first nor the last one queued, so plain queue order could not
  // pick it by accident.
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), {files[3]}));
  auto job = store().fileQueues().ClaimAnalysisJobForWindowModes(ctx(), false, {"music"}, {});
  ASSERT_TRUE(job && job->has_value());
  EXPECT_EQ((*job)->request.fileId, files[3]);
}

TEST_F(FileQueueTest, ClaimAppliesIncludedAndExcludedModes) {
  struct Case {
    const char* name;
    // Entries are trimmed before they are compared, and blank ones are ignored. An empty included
    // list sets no limit, and exclusion wins when a mode is on both lists.
    std::vector<std::string> included, excluded;
    std::vector<std::string> wantModes;  // in claim order
  };
  // The result follows the order in which the jobs were queued, not the order of the lists:
  // including tv and then music still gives music first.
  const Case cases[] = {
      {"no lists", {}, {}, {"music", "movies", "tv"}},
      {"only blanks excluded", {}, {" ", ""}, {"music", "movies", "tv"}},
      {"excluded", {}, {" music ", "tv"}, {"movies"}},
      // The modes left sit between, after and before the excluded ones.
      {"excluded around the middle", {}, {"tv", "movies"}, {"music"}},
      {"excluded below the last", {}, {"music", "movies"}, {"tv"}},
      {"every mode excluded", {}, {"tv", "music", "movies"}, {}},
      {"included", {"tv", "music"}, {}, {"music", "tv"}},
      {"both", {"tv", "music"}, {"music"}, {"tv"}},
  };
  const char* const modes[] = {"music", "movies", "tv"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    exec("DELETE FROM metadata_queue");
    for (const char* mode : modes) {
      enqueue(kMetadataQueueTable, request(addFile(addLibrary(mode)), mode, "import"));
      // A millisecond between the enqueues gives each job its own due time. Without it the order
      // of jobs with equal priority would be left open.
      advance(1ms);
    }
    std::vector<std::string> got;
    while (true) {
      auto job = store().fileQueues().claimFileQueueJobByModes(ctx(), kMetadataQueueTable, true,
                                                               tc.included, tc.excluded);
      ASSERT_TRUE(job) << job.error().message();
      if (!job->has_value()) break;
      got.push_back((*job)->request.modeId);
    }
    EXPECT_EQ(got, tc.wantModes);
  }

  exec("DELETE FROM metadata_queue");
  enqueue(kMetadataQueueTable, request(addFile(addLibrary("movies")), "movies", "import"));
  auto job = store().fileQueues().ClaimMetadataJobExcludingModes(ctx(), {"music"});
  ASSERT_TRUE(job && job->has_value());
  EXPECT_EQ((*job)->request.modeId, "movies");
}

TEST_F(FileQueueTest, UndecodableRequestFailsTheClaimedJob) {
  std::string f = addFile(addLibrary("movies"));
  enqueue(kMetadataQueueTable, request(f, "movies"));
  // The JSON breaks off before its closing brace, so decoding fails after the row has already been
  // picked for the claim.
  exec("UPDATE metadata_queue SET request_json = '{\"modeId\": 7' WHERE file_id = ?", {f});
  auto job = store().fileQueues().ClaimMetadataJobExcludingModes(ctx(), {});
  // The claim returns the decoding error instead of an empty result, but the job's failure is
  // saved all the same, with the attempt counted and the lock cleared.
  ASSERT_FALSE(job);
  QueueRow r = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.lastError, job.error().message());
  EXPECT_EQ(r.lockedAt, std::nullopt);

  // The failed row is out of the way, so a request that cannot be read does not hold up the queue
  // by being claimed again and again.
  auto next = store().fileQueues().ClaimMetadataJobExcludingModes(ctx(), {});
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

// The claim inside a caller's transaction claims in the same order as the
// plain one, sees the jobs it claimed earlier in that transaction as
// running, and stands or falls with it: a failed undecodable job commits
// with it, a rollback leaves every job pending as it was.
TEST_F(FileQueueTest, ClaimInsideACallersTransaction) {
  std::string lib = addLibrary("movies");
  std::vector<std::string> files;
  for (const char* day : {"2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z", "2023-01-01T00:00:00Z"}) {
    files.push_back(addFile(lib, {.modifiedAt = day}));
    enqueue(kMetadataQueueTable, request(files.back(), "movies"));
  }
  // Claim order is newest first: files[2], then the undecodable files[1].
  exec("UPDATE metadata_queue SET request_json = '{\"modeId\": 7' WHERE file_id = ?", {files[1]});
  FileQueues& queues = store().fileQueues();
  auto claimAll = [&](sql::Tx& tx, const std::vector<std::string>& excluded) {
    std::vector<FileQueueClaim> out;
    // The loop ends only because each claim changes its row within this transaction, so the next
    // claim no longer sees that row as pending.
    for (;;) {
      auto c = queues.claimMetadataJobExcludingModesTx(ctx(), tx, excluded);
      EXPECT_TRUE(c) << c.error().message();
      // A result with neither a job nor an error in undecodable means that nothing is left to
      // claim. An unreadable row comes back as a successful result with undecodable set, so the
      // caller can keep its transaction and go on.
      if (!c || (!c->job && !c->undecodable)) return out;
      out.push_back(std::move(*c));
    }
  };

  const base::Error undo = base::Error::New("undo");
  std::size_t claimed = 0;
  // The excluded mode is tried first, so its empty result is seen while three jobs are still
  // waiting. The second pass then takes them all.
  base::Error err = store().RunExclusiveWriteTx(ctx(), [&](sql::Tx& tx) -> base::Error {
    EXPECT_TRUE(claimAll(tx, {"movies"}).empty()) << "the excluded mode";
    claimed = claimAll(tx, {}).size();
    return undo;
  });
  EXPECT_TRUE(base::Is(err, undo));
  // The count of three includes the undecodable job, which also uses up a claim.
  EXPECT_EQ(claimed, 3u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    QueueRow r = mustRow(kMetadataQueueTable, f);
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.attempts, 0);
  }

  std::vector<FileQueueClaim> got;
  ASSERT_FALSE(store().RunExclusiveWriteTx(ctx(), [&](sql::Tx& tx) -> base::Error {
    got = claimAll(tx, {});
    // An empty base::Error stands for success and lets the transaction commit.
    return {};
  }));
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].job);
  EXPECT_EQ(got[0].job->request.fileId, files[2]);
  EXPECT_EQ(got[0].job->attempts, 1);
  EXPECT_FALSE(got[1].job);
  EXPECT_TRUE(got[1].undecodable);
  ASSERT_TRUE(got[2].job);
  EXPECT_EQ(got[2].job->request.fileId, files[0]);
  EXPECT_EQ(mustRow(kMetadataQueueTable, files[2]).status, "running");
  EXPECT_EQ(mustRow(kMetadataQueueTable, files[1]).status, "failed");
  EXPECT_EQ(mustRow(kMetadataQueueTable, files[1]).lastError, got[1].undecodable.message());
  EXPECT_EQ(mustRow(kMetadataQueueTable, files[0]).status, "running");
}

// Whether a claim would find a job is answered without the writer lock, and
// a claim that finds none does not take it either.
TEST_F(FileQueueTest, ClaimsThatFindNothingTakeNoLock) {
  FileQueues& queues = store().fileQueues();
  std::string f = addFile(addLibrary("music"));
  enqueue(kMetadataQueueTable, request(f));
  enqueue(kAnalysisQueueTable, request(f));
  advance(1ms);
  auto claimable = queues.MetadataJobClaimable(ctx(), {});
  ASSERT_TRUE(claimable);
  EXPECT_TRUE(*claimable);

  // The counter is read after the setup, whose own writes take the lock too, so later checks
  // compare against this value and not against zero.
  const int64_t before = store().writerLockStats().takes;
  struct Case {
    const char* name;
    // Reduces a claimable query or a claim to one answer, whether a job was found, and passes a
    // failure on as an error so that it is not taken for \"none\".
    std::function<base::Result<bool>()> found;
  };
  const std::vector<Case> cases = {
      {"metadata claimable outside its mode",
       [&] { return queues.MetadataJobClaimable(ctx(), {"music"}); }},
      {"metadata claim outside its mode",
       [&]() -> base::Result<bool> {
         auto j = queues.ClaimMetadataJobExcludingModes(ctx(), {"music"});
         if (!j) return j.error();
         return j->has_value();
       }},
      {"media probe claim while only music waits",
       [&]() -> base::Result<bool> {
         auto j = queues.ClaimAnalysisJobForWindowModes(ctx(), true, {}, {"music"});
         if (!j) return j.error();
         return j->has_value();
       }},
      {"closed window without boosted jobs",
       [&]() -> base::Result<bool> {
         auto j = queues.ClaimAnalysisJobForWindowModes(ctx(), false, {"music"}, {});
         if (!j) return j.error();
         return j->has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = c.found();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(store().writerLockStats().takes, before);
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "pending");

  EXPECT_EQ(claim(kMetadataQueueTable).request.fileId, f);
  // A claim that finds a job takes the writer lock exactly once, which also shows that the counter
  // does move.
  EXPECT_EQ(store().writerLockStats().takes, before + 1);
  claimable = queues.MetadataJobClaimable(ctx(), {});
  ASSERT_TRUE(claimable);
  EXPECT_FALSE(*claimable) << "the job is running now";
}

TEST_F(FileQueueTest, CompletedMetadataJobQueuesTheAnalysisJob) {
  std::string lib = addLibrary("music");
  // 11 January 1970 is day 10, the part of the expected priority that comes on top of the boost.
  std::string f = addFile(lib, {.modifiedAt = "1970-01-11T00:00:00Z"});
  enqueue(kMetadataQueueTable, request(f));
  // Only pending jobs can be boosted, so this has to come before the claim.
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), {f}));
  FileQueueJob job = claim(kMetadataQueueTable);

  auto analysis = job.request;
  analysis.reason = "metadata_complete";
  // The padded id must be trimmed before it is stored, otherwise the analysis row would refer to a
  // file that does not exist.
  analysis.fileId = " " + f + " ";
  // The analysis job is created at completion, so its creation stamp must be this later time and
  // not that of the metadata job.
  advance(1s);
  ASSERT_FALSE(store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx(), job.id, analysis));

  QueueRow m = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(m.status, "completed");
  EXPECT_EQ(m.lockedAt, std::nullopt);
  EXPECT_EQ(m.updatedAt, nowText());
  QueueRow a = mustRow(kAnalysisQueueTable, f);
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.attempts, 0);
  EXPECT_EQ(a.priority, kQueueBoost + 10) << "the analysis job inherits the boost";
  EXPECT_EQ(a.request().reason, "metadata_complete");
  EXPECT_EQ(a.request().fileId, f);
  EXPECT_EQ(a.createdAt, nowText());
}

// Completion only adds an analysis job where the file has none. An existing row is left alone in
// each of the four states, even a failed one, which a plain enqueue would have set back to
// pending.
TEST_F(FileQueueTest, CompletionKeepsAnExistingAnalysisJob) {
  std::string lib = addLibrary("music");
  for (const char* status : {"pending", "running", "completed", "failed"}) {
    SCOPED_TRACE(status);
    std::string f = addFile(lib);
    enqueue(kAnalysisQueueTable, request(f, "music", "earlier"));
    // The status is set directly, so the row has no lock or counted attempt to go with it. Only
    // its being left unchanged matters here.
    exec("UPDATE analysis_queue SET status = ? WHERE file_id = ?", {status, f});
    const QueueRow before = mustRow(kAnalysisQueueTable, f);
    enqueue(kMetadataQueueTable, request(f));
    FileQueueJob job = claim(kMetadataQueueTable);
    advance(1s);
    ASSERT_FALSE(
        store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx(), job.id, job.request));
    EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "completed");
    const QueueRow after = mustRow(kAnalysisQueueTable, f);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.status, status);
    EXPECT_EQ(after.requestJSON, before.requestJSON);
    EXPECT_EQ(after.updatedAt, before.updatedAt);
  }
}

// An analysis job that ran before the file's metadata job linked its tracks
// goes only while that metadata job is unfinished; its completion then
// queues a fresh one.
TEST_F(FileQueueTest, AnalysisJobIsDroppedOnlyWhileTheMetadataJobWaits) {
  struct Case {
    const char* name;
    const char* metadataStatus;  // nullptr: the file has no metadata job
    const char* analysisStatus;
    bool otherFile;  // the drop names another file
    bool wantDropped;
  };
  // A drop needs three things at once: the analysis job is running, it belongs to the named file,
  // and that file's metadata job is pending or running. Apart from the first two cases, each case
  // breaks one of them and expects the row to stay.
  const Case cases[] = {
      {"metadata pending", "pending", "running", false, true},
      {"metadata running", "running", "running", false, true},
      {"metadata completed", "completed", "running", false, false},
      {"metadata failed", "failed", "running", false, false},
      {"no metadata job", nullptr, "running", false, false},
      {"analysis pending", "running", "pending", false, false},
      {"analysis completed", "running", "completed", false, false},
      {"another file", "running", "running", true, false},
  };
  std::string lib = addLibrary("music");
  FileQueues& queues = store().fileQueues();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = addFile(lib);
    std::string other = addFile(lib);
    enqueue(kAnalysisQueueTable, request(f, "music", "import"));
    exec("UPDATE analysis_queue SET status = ? WHERE file_id = ?", {c.analysisStatus, f});
    if (c.metadataStatus != nullptr) {
      enqueue(kMetadataQueueTable, request(f, "music", "embedded_tags"));
      exec("UPDATE metadata_queue SET status = ? WHERE file_id = ?", {c.metadataStatus, f});
    }
    // The other file always has a metadata job that waits. In the last case the drop is therefore
    // refused because the analysis job belongs to a different file, and not because nothing is
    // waiting.
    enqueue(kMetadataQueueTable, request(other, "music", "embedded_tags"));
    const QueueRow before = mustRow(kAnalysisQueueTable, f);

    // This answer depends on the metadata job alone, so it can be true in cases where the drop is
    // still refused.
    auto waiting = queues.MetadataJobWaitingForFile(ctx(), f);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, c.metadataStatus != nullptr &&
                            (std::string_view(c.metadataStatus) == "pending" ||
                             std::string_view(c.metadataStatus) == "running"));

    auto dropped = queues.DropAnalysisJobWhileMetadataWaits(ctx(), before.id, c.otherFile ? other : f);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, c.wantDropped);
    auto after = row(kAnalysisQueueTable, f);
    if (c.wantDropped) {
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->id, before.id);
      EXPECT_EQ(after->status, c.analysisStatus);
    }
  }
  // Blank ids are answered with false and are not an error.
  auto blank = queues.DropAnalysisJobWhileMetadataWaits(ctx(), " ", "");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

// Follows the whole sequence: the analysis job starts too early, is dropped while the metadata job
// runs, and the completion then finds no analysis row and inserts one. Had the early row stayed,
// the completion would have kept it and its old request.
TEST_F(FileQueueTest, MetadataCompletionAfterADropQueuesAFreshAnalysisJob) {
  std::string lib = addLibrary("music");
  std::string f = addFile(lib);
  FileQueues& queues = store().fileQueues();
  enqueue(kMetadataQueueTable, request(f, "music", "embedded_tags"));
  enqueue(kAnalysisQueueTable, request(f, "music", "import"));
  FileQueueJob early = claim(kAnalysisQueueTable);
  FileQueueJob metadata = claim(kMetadataQueueTable);

  auto dropped = queues.DropAnalysisJobWhileMetadataWaits(ctx(), early.id, f);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(*dropped);
  auto analysis = metadata.request;
  analysis.reason = "metadata_complete";
  ASSERT_FALSE(queues.CompleteMetadataJobAndEnsureAnalysis(ctx(), metadata.id, analysis));

  QueueRow fresh = mustRow(kAnalysisQueueTable, f);
  EXPECT_NE(fresh.id, early.id);
  EXPECT_EQ(fresh.status, "pending");
  EXPECT_EQ(fresh.request().reason, "metadata_complete");
  // The metadata job has finished: a later drop of the fresh job, once
  // claimed, deletes nothing.
  FileQueueJob claimed = claim(kAnalysisQueueTable);
  // Asserts that the claimed job is the fresh one, so the refused drop below really tests that
  // job.
  ASSERT_EQ(claimed.id, fresh.id);
  dropped = queues.DropAnalysisJobWhileMetadataWaits(ctx(), claimed.id, f);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(mustRow(kAnalysisQueueTable, f).status, "running");
}

TEST_F(FileQueueTest, AnalysisRequeueRestartsTheRunningJob) {
  std::string lib = addLibrary("music");
  std::string f = addFile(lib, {.modifiedAt = "1970-01-04T00:00:00Z"});
  enqueue(kAnalysisQueueTable, request(f));
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), {f}));
  FileQueueJob job = claim(kAnalysisQueueTable);
  // Claiming set attempts to 1 but left these two columns alone. They get values here so that the
  // reset can be seen.
  exec("UPDATE analysis_queue SET revivals = 1, last_error = 'x' WHERE file_id = ?", {f});

  auto next = job.request;
  next.reason = "fingerprint";
  advance(1s);
  ASSERT_FALSE(store().fileQueues().CompleteAnalysisJobAndRequeue(ctx(), job.id, next));
  QueueRow r = mustRow(kAnalysisQueueTable, f);
  // The id stays the same, unlike when an enqueue replaces a running job: here the run itself asks
  // for the next round, so there is no older run to shut out.
  EXPECT_EQ(r.id, job.id);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.revivals, 0);
  EXPECT_EQ(r.lastError, std::nullopt);
  // The priority is worked out again from the file's date, and 4 January 1970 is day 3. A plain
  // enqueue would have kept the boost.
  EXPECT_EQ(r.priority, 3) << "the boost is dropped";
  EXPECT_EQ(r.request().reason, "fingerprint");
  EXPECT_EQ(r.updatedAt, nowText());

  // No longer running: nothing changes.
  auto again = next;
  again.reason = "other";
  // The first call left the job pending, so a second one with the same id succeeds without storing
  // its request.
  ASSERT_FALSE(store().fileQueues().CompleteAnalysisJobAndRequeue(ctx(), job.id, again));
  EXPECT_EQ(mustRow(kAnalysisQueueTable, f).request().reason, "fingerprint");
}

TEST_F(FileQueueTest, FailureTextIsTrimmedCutAndBlankIsNull) {
  struct Case {
    base::Error failure;
    std::optional<std::string> want;
  };
  const std::string longText(1500, 'x');
  // The text is trimmed, then cut to 1000 characters. A text of whitespace alone and an error
  // without any text both become NULL and not an empty string.
  const Case cases[] = {
      {base::Error::New("  probe failed \n"), "probe failed"},
      {base::Error::New(longText), std::string(1000, 'x')},
      {base::Error::New(" \t\n "), std::nullopt},
      {base::Error(), std::nullopt},
  };
  std::string lib = addLibrary("movies");
  for (const auto& tc : cases) {
    // The expected text is shortened for the trace, as one case would otherwise print 1000
    // characters.
    SCOPED_TRACE(tc.want.value_or("NULL").substr(0, 20));
    std::string f = addFile(lib);
    enqueue(kAnalysisQueueTable, request(f, "movies"));
    FileQueueJob job = claim(kAnalysisQueueTable);
    ASSERT_FALSE(store().fileQueues().FailAnalysisJob(ctx(), job.id, tc.failure));
    QueueRow r = mustRow(kAnalysisQueueTable, f);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.lastError, tc.want);
    // The attempt was counted by the claim, and failing the job does not count it again.
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.lockedAt, std::nullopt);
  }
  EXPECT_EQ(queueErrString(base::Error::New(longText)).size(), 1000u);
}

TEST_F(FileQueueTest, RetryAndDeferral) {
  std::string lib = addLibrary("movies");
  std::string f = addFile(lib);
  enqueue(kMetadataQueueTable, request(f, "movies"));

  FileQueueJob job = claim(kMetadataQueueTable);
  // A retry keeps the attempt that the claim counted, stores the error and puts the due time five
  // minutes ahead. A claim before then must find nothing.
  ASSERT_FALSE(
      store().fileQueues().RetryMetadataJobAfter(ctx(), job.id, base::Error::New("busy"), 5min));
  QueueRow r = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.lastError, "busy");
  EXPECT_EQ(r.updatedAt, base::FormatNineTime(clock_.Add(5min)));
  auto early = store().fileQueues().ClaimMetadataJobExcludingModes(ctx(), {});
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());

  advance(5min);
  job = claim(kMetadataQueueTable);
  EXPECT_EQ(job.attempts, 2);
  ASSERT_FALSE(store().fileQueues().DeferMetadataJobWithoutAttempt(ctx(), job.id, 10min));
  r = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(r.status, "pending");
  // The second claim raised attempts to 2 and the deferral takes that one back, so a run that was
  // only put off does not count.
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.lastError, std::string(kQueueDeferralText));
  EXPECT_EQ(r.updatedAt, base::FormatNineTime(clock_.Add(10min)));

  // No longer running: the deferral changes nothing.
  ASSERT_FALSE(store().fileQueues().DeferMetadataJobWithoutAttempt(ctx(), job.id, 1h));
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).updatedAt, r.updatedAt);

  // A negative delay counts as none, and a retry does not look at status.
  ASSERT_FALSE(store().fileQueues().RetryMetadataJobAfter(ctx(), job.id, base::Error(), -1h));
  r = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(r.updatedAt, nowText());
  // An error without text clears the column, so the note left by the deferral does not outlive the
  // retry.
  EXPECT_EQ(r.lastError, std::nullopt);

  // An attempt never goes below zero.
  exec("UPDATE metadata_queue SET status = 'running', attempts = 0 WHERE file_id = ?", {f});
  ASSERT_FALSE(store().fileQueues().DeferMetadataJobWithoutAttempt(ctx(), job.id, 1min));
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).attempts, 0);
}

// Claimed jobs whose writes failed are given back in both queues: each one
// still running is pending and due now with its attempt counted and the
// error kept, a job that ended meanwhile keeps its end, and the next claim
// takes the given-back job again as its next attempt. A table the queues
// do not have writes nothing.
TEST_F(FileQueueTest, ReleaseGivesClaimedJobsBackWithTheirAttemptCounted) {
  std::string lib = addLibrary("music");
  for (std::string_view table : kTables) {
    SCOPED_TRACE(table);
    std::string given = addFile(lib);
    std::string ended = addFile(lib);
    enqueue(table, request(given));
    enqueue(table, request(ended));
    FileQueueJob first = claim(table);
    FileQueueJob second = claim(table);
    // Both jobs were queued at the same moment, so the test does not rely on which one is claimed
    // first and sorts them by file id instead.
    const FileQueueJob& done = first.request.fileId == ended ? first : second;
    const FileQueueJob& back = first.request.fileId == ended ? second : first;
    // This job ends between its claim and the release, so the release has to leave it as it is.
    exec(fmt::format("UPDATE {} SET status = 'completed' WHERE id = ?", table), {done.id});
    advance(1min);

    // The blank id in the last entry is passed over without an error, and the entries before it
    // still take effect.
    const std::vector<FileJobRelease> releases = {
        {.table = table, .jobId = back.id, .error = "database or disk is full"},
        {.table = table, .jobId = done.id, .error = "database or disk is full"},
        {.table = table, .jobId = "  ", .error = "blank"}};
    ASSERT_FALSE(store().fileQueues().ReleaseClaimedFileJobs(ctx(), releases));
    QueueRow r = mustRow(table, given);
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.lastError, "database or disk is full");
    EXPECT_EQ(r.updatedAt, nowText());
    EXPECT_EQ(r.lockedAt, std::nullopt);
    QueueRow kept = mustRow(table, ended);
    EXPECT_EQ(kept.status, "completed");
    EXPECT_EQ(kept.lastError, std::nullopt);

    // The released job is due at once and can be claimed without moving the clock. It keeps its
    // id, and this claim makes its second attempt.
    FileQueueJob again = claim(table);
    EXPECT_EQ(again.id, back.id);
    EXPECT_EQ(again.attempts, 2);
  }

  std::string f = addFile(lib);
  enqueue(kMetadataQueueTable, request(f));
  FileQueueJob job = claim(kMetadataQueueTable);
  // The valid entry comes first, yet its job stays running: one unknown table refuses the whole
  // list, not just the entry that names it.
  base::Error err = store().fileQueues().ReleaseClaimedFileJobs(
      ctx(), {{.table = kMetadataQueueTable, .jobId = job.id, .error = "x"},
              {.table = "files", .jobId = job.id, .error = "x"}});
  EXPECT_TRUE(err);
  EXPECT_EQ(mustRow(kMetadataQueueTable, f).status, "running");
}

TEST_F(FileQueueTest, LibraryDeferralMovesOnlyDueJobsOfThatLibrary) {
  // Both libraries have the same mode, so only the library id can separate their jobs.
  std::string lib = addLibrary("movies"), other = addLibrary("movies");
  std::string due = addFile(lib), later = addFile(lib), running = addFile(lib),
              elsewhere = addFile(other), analysis = addFile(lib);
  for (const auto& f : {due, later, running, elsewhere}) {
    enqueue(kMetadataQueueTable, request(f, "movies"));
  }
  enqueue(kAnalysisQueueTable, request(analysis, "movies"));
  const std::string laterDue = base::FormatNineTime(clock_.Add(1h));
  // This job is already due later than the deferral would set, and it must keep its hour instead
  // of being pulled forward to ten minutes.
  exec("UPDATE metadata_queue SET updated_at = ? WHERE file_id = ?", {laterDue, later});
  exec("UPDATE metadata_queue SET status = 'running' WHERE file_id = ?", {running});

  QueueCount n = store().fileQueues().DeferPendingFileJobsForLibrary(ctx(), " " + lib + " ", 10min);
  ASSERT_FALSE(n.err) << n.err.message();
  // Two jobs move, one from each queue: the due metadata job and the analysis job. The padded
  // library id is trimmed before it is matched.
  EXPECT_EQ(n.count, 2);
  const std::string deferred = base::FormatNineTime(clock_.Add(10min));
  EXPECT_EQ(mustRow(kMetadataQueueTable, due).updatedAt, deferred);
  EXPECT_EQ(mustRow(kMetadataQueueTable, due).lastError, std::string(kQueueDeferralText));
  EXPECT_EQ(mustRow(kAnalysisQueueTable, analysis).updatedAt, deferred);
  EXPECT_EQ(mustRow(kMetadataQueueTable, later).updatedAt, laterDue);
  EXPECT_EQ(mustRow(kMetadataQueueTable, running).status, "running");
  // The clock has not moved since the enqueue, so the current time is also this job's original
  // stamp.
  EXPECT_EQ(mustRow(kMetadataQueueTable, elsewhere).updatedAt, nowText());

  // A blank library and a delay of zero are each a success that moves nothing.
  for (auto [library, delay] : {std::pair<std::string, base::Duration>{" ", 10min},
                                std::pair<std::string, base::Duration>{lib, 0s}}) {
    QueueCount none = store().fileQueues().DeferPendingFileJobsForLibrary(ctx(), library, delay);
    EXPECT_FALSE(none.err);
    EXPECT_EQ(none.count, 0);
  }
}

TEST_F(FileQueueTest, RevivalHappensOnceUntilTheFileIsQueuedAgain) {
  std::string f = addFile(addLibrary("movies"));
  auto req = request(f, "movies");
  enqueue(kAnalysisQueueTable, req);
  // An ASSERT that fails inside the lambda leaves only the lambda, not the test around it.
  auto fail = [&] {
    FileQueueJob job = claim(kAnalysisQueueTable);
    ASSERT_FALSE(store().fileQueues().FailAnalysisJob(ctx(), job.id, base::Error::New("bad")));
  };
  fail();

  // With 0 the call succeeds and revives nothing, so the failed job is still there for the next
  // call.
  auto revived = store().fileQueues().RetryFailedAnalysisJobs(ctx(), 0);
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, 0);
  EXPECT_EQ(mustRow(kAnalysisQueueTable, f).status, "failed");

  advance(1s);
  revived = store().fileQueues().RetryFailedAnalysisJobs(ctx(), 1);
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, 1);
  QueueRow r = mustRow(kAnalysisQueueTable, f);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.revivals, 1);
  // A revival keeps the old error readable while the job waits again, whereas an enqueue clears
  // it.
  EXPECT_EQ(r.lastError, "bad");
  EXPECT_EQ(r.updatedAt, nowText());

  fail();
  // The revival counter now stands at 1, so the same call that worked before passes the job over.
  revived = store().fileQueues().RetryFailedAnalysisJobs(ctx(), 1);
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, 0);

  enqueue(kAnalysisQueueTable, req);  // a failed job starts over
  r = mustRow(kAnalysisQueueTable, f);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.revivals, 0);
  EXPECT_EQ(r.attempts, 0);
  // The enqueue set the revival counter back to 0, so after one more failure the job may be
  // revived once again.
  fail();
  revived = store().fileQueues().RetryFailedAnalysisJobs(ctx(), 1);
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, 1);
}

// Covers five queues in one call. The two file queues get their running jobs by real claims, and
// the other three get theirs as plain rows.
TEST_F(FileQueueTest, ResetReturnsRunningJobsOfEveryImportQueue) {
  std::string f = addFile(addLibrary("movies"));
  enqueue(kMetadataQueueTable, request(f, "movies"));
  enqueue(kAnalysisQueueTable, request(f, "movies"));
  claim(kMetadataQueueTable);
  claim(kAnalysisQueueTable);
  const std::string stamp = nowText();
  // The enrichment jobs refer to this entity and the materialize job to an artwork row of it, so
  // these parent rows are inserted before the jobs.
  exec(
      "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
      "VALUES ('e1', 'movies.movie', 'Film', ?, ?)",
      {stamp, stamp});
  exec(
      "INSERT INTO enrich_queue(id, entity_id, rerun_requested, status, attempts, created_at, "
      "updated_at, locked_at) VALUES ('q1', 'e1', 1, 'running', 1, ?, ?, ?)",
      {stamp, stamp, stamp});
  exec(
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, rerun_requested, status, "
      "attempts, created_at, updated_at, locked_at) "
      "VALUES ('q2', 'e1', '{}', 1, 'running', 1, ?, ?, ?)",
      {stamp, stamp, stamp});
  exec(
      "INSERT INTO artwork(id, entity_id, kind, uri, source) "
      "VALUES ('a1', 'e1', 'poster', '/p.jpg', 'sidecar')");
  exec(
      "INSERT INTO artwork_materialize_queue(id, artwork_id, status, attempts, created_at, "
      "updated_at, locked_at) VALUES ('a1', 'a1', 'running', 1, ?, ?, ?)",
      {stamp, stamp, stamp});

  // The clock moves on, so a stamp equal to the current time proves that the reset wrote the row.
  advance(1min);
  ASSERT_FALSE(store().fileQueues().ResetRunningImportJobs(ctx()));
  for (const char* table : {"metadata_queue", "analysis_queue", "enrich_queue",
                            "online_enrich_queue", "artwork_materialize_queue"}) {
    SCOPED_TRACE(table);
    const std::string t(table);
    // Each table holds a single job, so a count of 1 means that it was reset. The attempt of the
    // interrupted run stays counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + t +
                        " WHERE status = 'pending' AND locked_at IS NULL AND attempts = 1 "
                        "AND updated_at = ?",
                    {nowText()}),
              1);
  }
  // Both rows were inserted with the flag set, and the reset clears it together with the lock.
  EXPECT_EQ(count("SELECT rerun_requested FROM enrich_queue"), 0);
  EXPECT_EQ(count("SELECT rerun_requested FROM online_enrich_queue"), 0);
}

TEST_F(FileQueueTest, BoostAppliesOnceToPendingJobsOnly) {
  std::string lib = addLibrary("movies");
  std::string pending = addFile(lib, {.modifiedAt = "1970-01-03T00:00:00Z"});
  std::string running = addFile(lib), completed = addFile(lib);
  for (const auto& f : {pending, running, completed}) {
    enqueue(kMetadataQueueTable, request(f, "movies"));
    enqueue(kAnalysisQueueTable, request(f, "movies"));
  }
  // Between them, the four updates leave these two files without a pending job in either queue, so
  // a boost that ignored the status would show up in both tables.
  exec("UPDATE metadata_queue SET status = 'running' WHERE file_id = ?", {running});
  exec("UPDATE analysis_queue SET status = 'completed' WHERE file_id = ?", {completed});
  exec("UPDATE metadata_queue SET status = 'completed' WHERE file_id = ?", {completed});
  exec("UPDATE analysis_queue SET status = 'completed' WHERE file_id = ?", {running});

  // The pending file is listed twice, once with a leading space, and the call is made twice. The
  // boost must still be added only once.
  const std::vector<std::string> ids{" " + pending, pending, "", running, completed};
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), ids));
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), ids));
  for (std::string_view table : kTables) {
    SCOPED_TRACE(table);
    // 3 January 1970 is day 2, so a boost counted twice would show up as a second kQueueBoost in
    // this sum.
    EXPECT_EQ(mustRow(table, pending).priority, kQueueBoost + 2);
    // A day number stays below the boost, so comparing with kQueueBoost is enough to tell whether
    // a job has been boosted.
    EXPECT_LT(mustRow(table, running).priority, kQueueBoost);
    EXPECT_LT(mustRow(table, completed).priority, kQueueBoost);
  }
  ASSERT_FALSE(store().fileQueues().BoostPendingJobsForFiles(ctx(), {" ", ""}));
}

TEST_F(FileQueueTest, BlankJobIdsChangeNothing) {
  std::string f = addFile(addLibrary("movies"));
  enqueue(kMetadataQueueTable, request(f, "movies"));
  FileQueueJob job = claim(kMetadataQueueTable);
  // The snapshot is taken after the claim and before the clock moves, so any write to the row
  // would show in its stamp.
  const QueueRow before = mustRow(kMetadataQueueTable, f);
  advance(1s);
  for (const char* id : {"", "  "}) {
    EXPECT_FALSE(store().fileQueues().FailMetadataJob(ctx(), id, base::Error::New("x")));
    EXPECT_FALSE(store().fileQueues().RetryMetadataJobAfter(ctx(), id, base::Error::New("x"), 1s));
    EXPECT_FALSE(store().fileQueues().DeferMetadataJobWithoutAttempt(ctx(), id, 1s));
    EXPECT_FALSE(store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx(), id, job.request));
    EXPECT_FALSE(store().fileQueues().CompleteAnalysisJob(ctx(), id));
    EXPECT_FALSE(store().fileQueues().CompleteAnalysisJobAndRequeue(ctx(), id, job.request));
  }
  // Unknown identifiers match nothing and are not errors either.
  EXPECT_FALSE(store().fileQueues().FailMetadataJob(ctx(), "gone", base::Error::New("x")));
  // The request names a real file, but without a matching job id no analysis job may be queued for
  // it.
  EXPECT_FALSE(
      store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx(), "gone", job.request));
  const QueueRow after = mustRow(kMetadataQueueTable, f);
  EXPECT_EQ(after.updatedAt, before.updatedAt);
  EXPECT_EQ(after.status, "running");
  EXPECT_FALSE(row(kAnalysisQueueTable, f).has_value());
}

// SQL cannot bind a table name as a parameter, so these methods take only the names of the two
// file queues. Tables that do exist, such as files and enrich_queue, are refused just like text
// that is no name at all.
TEST_F(FileQueueTest, UnknownTablesAreRefused) {
  EXPECT_TRUE(
      store().fileQueues().enqueueFileQueueJobs(ctx(), "files", {core::ScanAnalysisRequest{}}));
  // This call returns a Result, which is false when the name is refused. The calls around it
  // return an Error, which is then true.
  EXPECT_FALSE(
      store().fileQueues().claimFileQueueJobByModes(ctx(), "metadata_queue; --", true, {}, {}));
  EXPECT_TRUE(store().fileQueues().setQueueJobStatus(ctx(), "enrich_queue", "x", "failed", ""));
}

// --- The artwork queue's sync rule ---

class ArtworkSyncTest : public QueueTest {
 protected:
  // The base setup has to run first because exec() needs its database. The entity e1 is the parent
  // of every artwork row these tests add.
  void SetUp() override {
    QueueTest::SetUp();
    exec(
        "INSERT INTO entities(id, type, canonical_name, created_at, updated_at) "
        "VALUES ('e1', 'music.album', 'Album', ?, ?)",
        {nowText(), nowText()});
  }

  // A null source or sourceUri is stored as NULL, not as an empty string, so that cases can cover
  // both.
  void addArtwork(const std::string& id, const char* uri, const char* source,
                  const char* sourceUri = nullptr, bool materialized = false) {
    // The kind keeps rows with the same URI apart.
    exec(
        "INSERT INTO artwork(id, entity_id, kind, uri, source, source_uri, materialized) "
        "VALUES (?, 'e1', ?, ?, ?, ?, ?)",
        {id, "cover-" + id, uri, source ? sql::Arg(source) : sql::Arg(),
         sourceUri ? sql::Arg(sourceUri) : sql::Arg(), materialized});
  }

  // Returns the artwork's materialize job, or no value if it has none. Only the six selected
  // columns are filled in, and the other members of the row keep their defaults.
  std::optional<QueueRow> job(const std::string& artworkId) {
    std::optional<QueueRow> out;
    base::Error err =
        db().QueryRow(ctx(),
                      "SELECT id, status, attempts, last_error, updated_at, locked_at "
                      "FROM artwork_materialize_queue WHERE artwork_id = ?",
                      {artworkId}, [&](const sql::Row& r) {
                        QueueRow q;
                        q.id = r.Text(0);
                        q.status = r.Text(1);
                        q.attempts = r.Int(2);
                        q.lastError = r.OptText(3);
                        q.updatedAt = r.Text(4);
                        q.lockedAt = r.OptText(5);
                        out = q;
                        return base::Error();
                      });
    // Finding no row is a normal answer here. Any other error is recorded as a test failure, so it
    // cannot pass for a missing job.
    if (err && !base::Is(err, sql::kErrNoRows)) ADD_FAILURE() << err.message();
    return out;
  }

  // A failed ASSERT ends only this helper, and the calling test goes on.
  void sync(const std::string& id) {
    ASSERT_FALSE(syncArtworkMaterializeQueue(db(), id, nowText()));
  }
};

TEST_F(ArtworkSyncTest, LocalSourcesGetAJob) {
  struct Case {
    const char* uri;
    const char* source;
    const char* sourceUri;
    bool want;
  };
  // A source of sidecar or embedded is enough for a job, whatever its case or padding. Otherwise
  // the location decides: source_uri if it is not empty, else uri. A file or smb address and an
  // absolute path count as local. In the last case uri is a local cache path, but source_uri is
  // remote and takes precedence, so there is no job.
  const Case cases[] = {
      {"https://img.example/a.jpg", "Sidecar ", nullptr, true},
      {"https://img.example/a.jpg", "embedded", nullptr, true},
      {"https://img.example/a.jpg", "fanart.tv", nullptr, false},
      {"FILE:///music/a/cover.jpg", "fanart.tv", nullptr, true},
      {"smb://nas/music/cover.jpg", nullptr, nullptr, true},
      {"/music/a/cover.jpg", nullptr, nullptr, true},
      {"https://img.example/a.jpg", "fanart.tv", "", false},
      {"https://img.example/a.jpg", "fanart.tv", "/music/a/folder.jpg", true},
      {"/cache/artwork/ab.jpg", "fanart.tv", "https://img.example/a.jpg", false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.uri << " / " << (tc.source ? tc.source : "NULL"));
    std::string id = "art" + std::to_string(n++);
    addArtwork(id, tc.uri, tc.source, tc.sourceUri);
    sync(id);
    auto j = job(id);
    ASSERT_EQ(j.has_value(), tc.want);
    if (j) {
      // The job takes the artwork's own id as its id.
      EXPECT_EQ(j->id, id);
      EXPECT_EQ(j->status, "pending");
      EXPECT_EQ(j->updatedAt, nowText());
    }
  }
  // An empty id and an unknown one are both accepted without an error and create no job.
  sync("");
  sync("no-such-artwork");
  // The ids used in the cases begin with \"art\", so this pattern can match only the unknown id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork_materialize_queue WHERE artwork_id LIKE 'no%'"), 0);
}

TEST_F(ArtworkSyncTest, ExistingJobsFollowTheRow) {
  addArtwork("a", "/m/cover.jpg", "sidecar");
  sync("a");
  const std::string queued = nowText();

  // A pending or running job keeps its state; a running one its lock.
  exec(
      "UPDATE artwork_materialize_queue SET status = 'running', attempts = 2, "
      "last_error = 'slow', locked_at = ? WHERE artwork_id = 'a'",
      {queued});
  advance(1min);
  sync("a");
  auto j = job("a");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, "running");
  EXPECT_EQ(j->attempts, 2);
  EXPECT_EQ(j->lastError, "slow");
  // The stamp is still that of the first sync although a minute has passed, so the running job was
  // not written to at all.
  EXPECT_EQ(j->updatedAt, queued);
  EXPECT_EQ(j->lockedAt, queued);

  // A failed job is revived.
  exec(
      "UPDATE artwork_materialize_queue SET status = 'failed', locked_at = NULL "
      "WHERE artwork_id = 'a'");
  // The artwork is still local and not materialized, so its failed job starts over with no
  // attempts and no error.
  sync("a");
  j = job("a");
  EXPECT_EQ(j->status, "pending");
  EXPECT_EQ(j->attempts, 0);
  EXPECT_EQ(j->lastError, std::nullopt);
  EXPECT_EQ(j->updatedAt, nowText());

  // Materialised: completed, whatever the status.
  exec(
      "UPDATE artwork_materialize_queue SET status = 'running', locked_at = ?, "
      "last_error = 'x' WHERE artwork_id = 'a'",
      {nowText()});
  // Only the artwork row changes here. The job goes on reading running until the next sync
  // compares the two.
  exec("UPDATE artwork SET materialized = 1 WHERE id = 'a'");
  advance(1min);
  sync("a");
  j = job("a");
  EXPECT_EQ(j->status, "completed");
  EXPECT_EQ(j->lockedAt, std::nullopt);
  EXPECT_EQ(j->lastError, std::nullopt);
  EXPECT_EQ(j->updatedAt, nowText());

  // Not materialised any more: pending again.
  exec("UPDATE artwork SET materialized = 0 WHERE id = 'a'");
  advance(1min);
  sync("a");
  EXPECT_EQ(job("a")->status, "pending");

  // A remote row keeps whatever job it has.
  exec("UPDATE artwork SET source = 'fanart.tv', uri = 'https://x/y.jpg' WHERE id = 'a'");
  // A failed job is the telling state: for a local row the same sync would have set it back to
  // pending, as it did above.
  exec("UPDATE artwork_materialize_queue SET status = 'failed' WHERE artwork_id = 'a'");
  sync("a");
  EXPECT_EQ(job("a")->status, "failed");
}

}  // namespace
}  // namespace orvane::graph

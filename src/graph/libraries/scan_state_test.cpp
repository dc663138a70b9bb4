// Scan state on a real catalogue: begin and finish, the partial end with its
// failed paths and doubling retry delay, the clearing of the partial state
// and the two start-up reads.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "graph/browse_index_test_fixture.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Failure = ScanPathFailure;

// The delay is the base doubled once for each attempt after the first, held to the cap. With a
// base of 60 s, attempt 9 gives 60 * 256 = 15360 s (256 minutes), still under the 21600 s cap,
// while attempt 10 would give 30720 s and is cut to 6 hours. The row with attempt 1000000 demands
// that the doubling stop at the cap, since no 64-bit count could hold the uncapped value.
TEST(PartialScanRetryDelay, Table) {
  struct Case {
    int64_t attempt;
    base::Duration base, cap, want;
  };
  const Case cases[] = {
      {1, seconds(60), hours(6), seconds(60)},
      {2, seconds(60), hours(6), seconds(120)},
      {3, seconds(60), hours(6), seconds(240)},
      {9, seconds(60), hours(6), minutes(256)},
      {10, seconds(60), hours(6), hours(6)},
      {1000000, seconds(60), hours(6), hours(6)},
      // A cap below the base, or none, makes every delay the base.
      {5, seconds(60), seconds(30), seconds(60)},
      {5, seconds(60), seconds(0), seconds(60)},
      {5, seconds(60), seconds(-1), seconds(60)},
      // A negative base makes every delay 0.
      {1, seconds(-5), hours(6), seconds(0)},
      {7, seconds(-5), hours(6), seconds(0)},
      // A cap that is not a power-of-two multiple of the base.
      {3, seconds(60), seconds(200), seconds(200)},
      {2, seconds(60), seconds(100), seconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " base " << c.base.count()
                                    << " cap " << c.cap.count());
    EXPECT_EQ(Libraries::partialScanRetryDelay(c.attempt, c.base, c.cap), c.want);
  }
}

// Path and error are both trimmed, an entry with a blank path is dropped, and a blank error is
// kept. Duplicates are judged on the trimmed pair, so the two "x" entries of /a merge while "w"
// stays separate. The order is by path, then error, which is why the last input comes out first.
TEST(NormalizeScanPathFailures, TrimsDedupesAndSorts) {
  const std::vector<Failure> in = {
      {"/a", "  x  "}, {"/a", "x"}, {"   ", "y"}, {"/b", ""}, {" /a", "w"},
  };
  EXPECT_EQ(Libraries::normalizeScanPathFailures(in),
            (std::vector<Failure>{{"/a", "w"}, {"/a", "x"}, {"/b", ""}}));
  EXPECT_TRUE(Libraries::normalizeScanPathFailures({}).empty());
}

class ScanStateTest : public BrowseIndexFixture {
 protected:
  // The row's columns are joined by "|" and a null reads as "NULL", so one string comparison
  // checks the whole scan state of a library.
  std::string state(const std::string& lib = "lib1") {
    return one(
        "SELECT status,last_error,failed_paths_json,retry_count,next_retry_at FROM "
        "library_scan_state WHERE library_id=?",
        {lib});
  }
  // A limit of 0 sets no bound on attempts. The 60 s base and 6 h cap are fixed here, and the
  // delays expected in the tests below depend on them.
  ScanPartialResult partial(const std::vector<Failure>& f, int64_t limit = 0,
                            const std::string& lib = "lib1") {
    return store().libraries().FinishLibraryScanPartial(ctx(), lib, f, limit, seconds(60),
                                                        hours(6));
  }
  // Seconds from the stored finish time to the stored retry time.
  int64_t storedDelay(const std::string& lib = "lib1") {
    // Both times come from the row, so the result does not depend on when the test runs. A null
    // retry time makes std::stoll throw, which fails the test.
    return std::stoll(
        one("SELECT unixepoch(next_retry_at)-unixepoch(finished_at) FROM library_scan_state "
            "WHERE library_id=?",
            {lib}));
  }
};

TEST_F(ScanStateTest, BeginAndFinish) {
  ASSERT_FALSE(store().libraries().BeginLibraryScan(ctx(), "lib1"));
  EXPECT_EQ(state(), "running|NULL|[]|0|NULL");
  // This query names no library, so it relies on the table holding a single row; the lib2 row is
  // added only after the last such query.
  EXPECT_EQ(one("SELECT requested_at=started_at, finished_at IS NULL FROM library_scan_state"),
            "1|1");

  ASSERT_FALSE(store().libraries().FinishLibraryScan(ctx(), "lib1", "error", "boom"));
  EXPECT_EQ(state(), "error|boom|[]|0|NULL");
  // A blank status is stored as "done" and an all-blank error as null, which also wipes the
  // earlier "boom".
  ASSERT_FALSE(store().libraries().FinishLibraryScan(ctx(), "lib1", "", "   "));
  EXPECT_EQ(state(), "done|NULL|[]|0|NULL");
  EXPECT_EQ(one("SELECT finished_at IS NOT NULL FROM library_scan_state"), "1");

  // A finish without a begin creates the row.
  ASSERT_FALSE(store().libraries().FinishLibraryScan(ctx(), "lib2", "canceled", " late "));
  // An error with any text keeps its outer spaces; only an all-blank one turns into null.
  EXPECT_EQ(state("lib2"), "canceled| late |[]|0|NULL");
}

TEST_F(ScanStateTest, PartialEndsDoubleTheDelay) {
  // Nothing clears the row between rounds, so each partial end counts one attempt more than the
  // stored one.
  for (int64_t attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    auto res = partial({{"/x", "unreadable"}});
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.libraryId, "lib1");
    EXPECT_EQ(res.attempt, attempt);
    ASSERT_TRUE(res.retryAt.has_value());
    // The shift mirrors the doubling: attempt 1 wants 60, attempt 2 wants 120 and attempt 9 wants
    // 15360. From attempt 10 on the cap of 21600 s applies.
    const int64_t want = attempt >= 10 ? 6 * 3600 : 60LL << (attempt - 1);
    EXPECT_EQ(storedDelay(), want);
    EXPECT_EQ(one("SELECT retry_count,status FROM library_scan_state"),
              std::to_string(attempt) + "|partial");
    // The caller's retry time must equal the stored one to the second, or a timer set from the
    // result would disagree with a later read of the row.
    EXPECT_EQ(one("SELECT next_retry_at FROM library_scan_state"),
              base::FormatSecondsTime(*res.retryAt));
  }
}

TEST_F(ScanStateTest, PartialStoresCleanFailures) {
  // The padded library id is trimmed before use. Five failures go in, but the stored message
  // counts the three left after normalizing, and a blank error leaves its key out of the JSON.
  auto res =
      partial({{"/a", "  x  "}, {"/a", "x"}, {"  ", "y"}, {"/b", ""}, {"/a", "w"}}, 0, "  lib1 ");
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.libraryId, "lib1");
  EXPECT_EQ(one("SELECT failed_paths_json,last_error FROM library_scan_state"),
            R"([{"path":"/a","error":"w"},{"path":"/a","error":"x"},{"path":"/b"}]|)"
            "scan partial: 3 failed or unreadable path(s)");

  // An empty list still ends the scan as partial and replaces the earlier failures with [].
  res = partial({});
  ASSERT_FALSE(res.err);
  EXPECT_EQ(one("SELECT failed_paths_json,last_error FROM library_scan_state"),
            "[]|scan partial: 0 failed or unreadable path(s)");
}

TEST_F(ScanStateTest, PartialAtAttemptLimit) {
  exec(
      "INSERT INTO library_scan_state(library_id,status,requested_at,retry_count,next_retry_at)"
      " VALUES('lib1','partial','2024-01-01T00:00:00Z',3,'2024-01-01T01:00:00Z')");
  // Three attempts are already stored and the limit is 3, so the count stays at 3 and no retry is
  // planned. The new failures still replace the stored ones, and the old retry time becomes null.
  auto res = partial({{"/new", "gone"}}, 3);
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.attempt, 3);
  EXPECT_FALSE(res.retryAt.has_value());
  EXPECT_EQ(
      state(),
      R"(partial|scan partial: 1 failed or unreadable path(s)|[{"path":"/new","error":"gone"}]|3|NULL)");
  // The request time of the row stays.
  EXPECT_EQ(one("SELECT requested_at FROM library_scan_state"), "2024-01-01T00:00:00Z");
}

TEST_F(ScanStateTest, BlankIDs) {
  auto res = partial({{"/x", ""}}, 0, "   ");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.message(), "library id required");
  // Unlike the partial end, clearing accepts a blank id and does nothing.
  EXPECT_FALSE(store().libraries().ClearLibraryScanPartialState(ctx(), "  "));
  // Clearing a library without a row is no error.
  EXPECT_FALSE(store().libraries().ClearLibraryScanPartialState(ctx(), "lib2"));
  // Neither the refused partial end nor the two clears may leave a row behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM library_scan_state"), "0");
}

TEST_F(ScanStateTest, PartialStateSurvivesUntilCleared) {
  ASSERT_FALSE(partial({{"/x", "e"}}).err);
  // This snapshot leaves out status and last_error, which the next scan is free to change.
  const std::string afterPartial =
      one("SELECT failed_paths_json,retry_count,next_retry_at FROM library_scan_state");

  // A new scan, and a complete scan of one folder, keep the partial state.
  ASSERT_FALSE(store().libraries().BeginLibraryScan(ctx(), "lib1"));
  ASSERT_FALSE(store().libraries().FinishLibraryScan(ctx(), "lib1", "done", ""));
  EXPECT_EQ(one("SELECT failed_paths_json,retry_count,next_retry_at FROM library_scan_state"),
            afterPartial);

  // A complete scan of the whole library clears it; status stays.
  ASSERT_FALSE(store().libraries().ClearLibraryScanPartialState(ctx(), " lib1 "));
  EXPECT_EQ(state(), "done|NULL|[]|0|NULL");

  // The count starts again from 1.
  auto res = partial({{"/x", "e"}});
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.attempt, 1);
}

TEST_F(ScanStateTest, StartUpReads) {
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
      "('lib3','C','m','m','x','x'),('lib4','D','m','m','x','x'),('lib5','E','m','m','x','x')");
  exec(
      "INSERT INTO library_scan_state(library_id,status,requested_at,retry_count,next_retry_at)"
      " VALUES('lib1','partial','2024-01-03T00:00:00Z',2,'2024-02-01T00:00:00Z'),"
      "('lib2','done','2024-01-01T00:00:00Z',0,NULL),"
      "('lib3','error','2024-01-02T00:00:00Z',0,NULL),"
      "('lib4','canceled','2024-01-04T00:00:00Z',0,NULL),"
      "('lib5','partial','2024-01-01T00:00:00Z',1,'2024-01-15T00:00:00Z')");
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) VALUES"
      "('lib6','F','m','m','x','x')");
  exec(
      "INSERT INTO library_scan_state(library_id,status,requested_at) VALUES"
      "('lib6','running','2024-01-05T00:00:00Z')");

  // Every status but "done" counts as interrupted, oldest request first. lib2 shares lib5's
  // request time and is left out for its status alone.
  auto ids = store().libraries().InterruptedScanLibraryIDs(ctx());
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"lib5", "lib3", "lib1", "lib4", "lib6"}));

  // Only the rows with a retry time are returned, earliest retry first: lib5 on 15 January, then
  // lib1 on 1 February.
  auto retries = store().libraries().PendingPartialScanRetries(ctx());
  ASSERT_TRUE(retries) << retries.error().message();
  ASSERT_EQ(retries->size(), 2u);
  EXPECT_EQ((*retries)[0].libraryId, "lib5");
  EXPECT_EQ((*retries)[0].attempt, 1);
  EXPECT_EQ(base::FormatSecondsTime((*retries)[0].retryAt), "2024-01-15T00:00:00Z");
  EXPECT_EQ((*retries)[1].libraryId, "lib1");
  EXPECT_EQ((*retries)[1].attempt, 2);

  // One unreadable retry time fails the whole read, even though lib5's row is still good.
  exec("UPDATE library_scan_state SET next_retry_at='soon' WHERE library_id='lib1'");
  EXPECT_FALSE(store().libraries().PendingPartialScanRetries(ctx()));
}

}  // namespace
}  // namespace orvane::graph

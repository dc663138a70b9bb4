// The deferred search-index refresh over a fake index: only the last
// worker takes the request, a busy catalogue keeps it, a full batch asks
// again, failures ask again and come back as the lane's error.
#include "server/import/search_index_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::server {

using import::LibrarySearchIndex;
using import::SearchIndexRefresh;

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records each call before it returns, so a step that fails still shows up in calls and the tests
// can read off how far a pass got. A default Error means success, so by default all three steps
// succeed, with a batch that refreshed nothing.
class FakeSearchIndex final : public LibrarySearchIndex {
 public:
  bool ready = true;
  int64_t batch = 0;
  base::Error readyErr, schemaErr, batchErr;
  std::vector<std::string> calls;

  base::Result<bool> librarySearchIndexWriteReady(const base::Context&) override {
    calls.push_back("ready");
    // A set error wins over ready, which lets a test tell a failed check from a busy catalogue.
    if (readyErr) return readyErr;
    return ready;
  }
  base::Error ensureLibrarySearchSchema(const base::Context&) override {
    calls.push_back("schema");
    return schemaErr;
  }
  base::Result<int64_t> refreshLibrarySearchIndexBatch(const base::Context&,
                                                       int64_t limit) override {
    calls.push_back("batch " + std::to_string(limit));
    if (batchErr) return batchErr;
    return batch;
  }
};

class SearchIndexRefreshTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  FakeSearchIndex index_;
  // Worker 4 is the last one here. refresh_ keeps a pointer to index_, so index_ has to be
  // declared first.
  SearchIndexRefresh refresh_{true, 4, &index_};
};

TEST_F(SearchIndexRefreshTest, OnlyTheLastWorkerTakesTheRequest) {
  // 12 is below the batch size of 100, so the refresh at the end of the test doesn't ask for
  // another.
  index_.batch = 12;
  // Nothing requested: nothing asked.
  EXPECT_FALSE(refresh_.refreshLibrarySearchIndexAfterImport(ctx_, 4).worked);
  EXPECT_THAT(index_.calls, IsEmpty());

  refresh_.requestLibrarySearchIndexRefresh();
  // Covers the workers before the last, one past it, and zero and negative numbers. They are
  // turned away before the flag is looked at, which is why the request is still there for worker
  // 4.
  for (int64_t w : {0, 1, 2, 3, 5, -4}) {
    SCOPED_TRACE(w);
    LaneResult r = refresh_.refreshLibrarySearchIndexAfterImport(ctx_, w);
    EXPECT_FALSE(r.worked);
    EXPECT_FALSE(r.err);
  }
  EXPECT_THAT(index_.calls, IsEmpty());
  EXPECT_TRUE(refresh_.refreshRequested());

  LaneResult r = refresh_.refreshLibrarySearchIndexAfterImport(ctx_, 4);
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  // The order matters: readiness is checked before the schema step, which may itself write, and
  // the batch needs the schema.
  EXPECT_THAT(index_.calls, ElementsAre("ready", "schema", "batch 100"));
  EXPECT_FALSE(refresh_.refreshRequested());  // a partial batch left nothing
}

TEST_F(SearchIndexRefreshTest, BusyCatalogueKeepsTheRequestAndWritesNothing) {
  index_.ready = false;  // e.g. metadata jobs pending
  refresh_.requestLibrarySearchIndexRefresh();
  LaneResult r = refresh_.refreshLibrarySearchIndexAfterImport(ctx_, 4);
  EXPECT_FALSE(r.worked);
  EXPECT_FALSE(r.err);
  // The pass stops before the schema step, so a busy catalogue sees neither a migration nor a
  // batch.
  EXPECT_THAT(index_.calls, ElementsAre("ready"));
  EXPECT_TRUE(refresh_.refreshRequested());
}

// A batch of 100 reaches the limit and may have left entities behind, so it asks again. 37 is
// below the limit and ends the request, and 0 reports no work, so an idle index doesn't look busy
// to the caller.
TEST_F(SearchIndexRefreshTest, FullBatchAsksAgainAndEmptyBatchIsNoWork) {
  struct Case {
    int64_t batch;
    bool worked;
    bool requested;
  } cases[] = {{100, true, true}, {37, true, false}, {0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    // A new index and refresh for each case, because the full batch leaves its request set and
    // that would carry over into the next case.
    FakeSearchIndex index;
    index.batch = c.batch;
    SearchIndexRefresh refresh(true, 4, &index);
    refresh.requestLibrarySearchIndexRefresh();
    LaneResult r = refresh.refreshLibrarySearchIndexAfterImport(ctx_, 4);
    EXPECT_EQ(r.worked, c.worked);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(refresh.refreshRequested(), c.requested);
  }
}

// Each case fails one step. The calls must end at that step, and the request, already taken by
// then, must be set again or the refresh would be forgotten.
TEST_F(SearchIndexRefreshTest, FailuresAskAgainAndReturnTheError) {
  const base::Error boom = base::Error::New("search tables locked");
  struct Case {
    std::string name;
    // A pointer to member lets the table name which of the fake's errors to set.
    base::Error FakeSearchIndex::*member;
    std::vector<std::string> calls;
  } cases[] = {
      {"ready", &FakeSearchIndex::readyErr, {"ready"}},
      {"schema", &FakeSearchIndex::schemaErr, {"ready", "schema"}},
      {"batch", &FakeSearchIndex::batchErr, {"ready", "schema", "batch 100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSearchIndex index;
    index.*c.member = boom;
    SearchIndexRefresh refresh(true, 4, &index);
    refresh.requestLibrarySearchIndexRefresh();
    LaneResult r = refresh.refreshLibrarySearchIndexAfterImport(ctx_, 4);
    EXPECT_FALSE(r.worked);
    EXPECT_EQ(r.err, boom);
    EXPECT_EQ(index.calls, c.calls);
    EXPECT_TRUE(refresh.refreshRequested());
  }
}

// The context is cancelled before the pass begins, but the fake ignores it, so the batch of 5
// completes and only the pause notices. The pass therefore reports both the work done and the
// error.
TEST_F(SearchIndexRefreshTest, EndedContextDuringThePauseIsWorkWithItsError) {
  index_.batch = 5;
  auto run = base::WithCancel(ctx_);
  run.cancel();
  refresh_.requestLibrarySearchIndexRefresh();
  LaneResult r = refresh_.refreshLibrarySearchIndexAfterImport(run.ctx, 4);
  EXPECT_TRUE(r.worked);
  EXPECT_TRUE(base::Is(r.err, base::kErrCanceled));
}

// With N = 1, worker 1 is the last worker, so only the missing catalogue or index can hold the
// refresh back. The two differ in the flag: without a catalogue it is never set, without an index
// it stays set.
TEST(SearchIndexRefreshSetupTest, WithoutCatalogueOrIndexNothingIsTaken) {
  const base::Context ctx = base::Context::Background();
  FakeSearchIndex index;
  SearchIndexRefresh noCatalogue(false, 1, &index);
  noCatalogue.requestLibrarySearchIndexRefresh();
  EXPECT_FALSE(noCatalogue.refreshRequested());
  EXPECT_FALSE(noCatalogue.refreshLibrarySearchIndexAfterImport(ctx, 1).worked);

  SearchIndexRefresh noIndex(true, 1, nullptr);
  noIndex.requestLibrarySearchIndexRefresh();
  EXPECT_FALSE(noIndex.refreshLibrarySearchIndexAfterImport(ctx, 1).worked);
  EXPECT_TRUE(noIndex.refreshRequested());
  EXPECT_THAT(index.calls, IsEmpty());
}

}  // namespace
}  // namespace orvane::server

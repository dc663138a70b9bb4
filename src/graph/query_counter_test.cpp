/*
 * Checks that a statement is counted for the context it runs on and for no other. The first test
 * works on contexts alone; the second runs statements on the store's write and read pools and
 * follows the count of one request while a second counter has to stay at 0.
 */
#include "graph/query_counter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Context;

TEST(QueryCounter, AbsentCounterCountsZero) {
  EXPECT_EQ(Count(nullptr), 0);
  incrementQueryCount(Context::Background());  // no counter: nothing happens
  auto counted = WithQueryCounter(Context::Background());
  EXPECT_EQ(Count(counted.counter), 0);
  incrementQueryCount(counted.ctx);
  incrementQueryCount(counted.ctx);
  EXPECT_EQ(counted.counter->Count(), 2);
  // A child of the request's context shares the counter.
  auto child = base::WithCancel(counted.ctx);
  incrementQueryCount(child.ctx);
  EXPECT_EQ(counted.counter->Count(), 3);
}

class QueryCounterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id in the name keeps runs that share the temporary directory apart.
    dir_ = fs::temp_directory_path() / ("orvane-counter-" + base::NewID());
    fs::create_directories(dir_);
    auto s = OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store has to let go of its database before the files under it are removed.
    store_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(QueryCounterStoreTest, CountsTheRequestsStatementsOnBothPools) {
  // An empty Error means success, so Query and QueryRow are checked with ASSERT_FALSE, while Exec
  // returns a result that is true on success.
  auto noop = [](const sql::Row&) { return base::Error(); };

  auto idle = WithQueryCounter(Context::Background());
  EXPECT_EQ(idle.counter->Count(), 0);

  auto req = WithQueryCounter(Context::Background());
  {
    auto tx = store_->DB().Begin(req.ctx);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_FALSE(tx->Query(req.ctx, "SELECT key FROM meta", {}, noop));
    ASSERT_FALSE(tx->QueryRow(req.ctx, "SELECT COUNT(*) FROM meta", {}, noop));
    ASSERT_FALSE(tx->Query(req.ctx, "SELECT value FROM meta WHERE key = ?", {"x"}, noop));
    ASSERT_TRUE(tx->Exec(req.ctx, "INSERT INTO meta(key, value) VALUES ('counter_test', '1')"));
    ASSERT_FALSE(tx->Commit());
  }
  // Two Query calls, one QueryRow and one Exec make 4; Begin and Commit add nothing.
  EXPECT_EQ(req.counter->Count(), 4);

  // Work for the request on another context (a task it started with a
  // context of its own) is not counted.
  std::thread task([&] {
    ASSERT_TRUE(store_->DB().Exec(Context::Background(), "SELECT 1"));
    ASSERT_FALSE(store_->ReadDB().QueryRow(Context::Background(), "SELECT 1", {}, noop));
  });
  // Joining first makes sure the other statements have run before the count is read again.
  task.join();
  EXPECT_EQ(req.counter->Count(), 4);

  // The read pool counts too, and so does a statement that fails.
  ASSERT_FALSE(store_->ReadDB().QueryRow(req.ctx, "SELECT 1", {}, noop));
  // The read pool refuses the DELETE, yet it counts, because the counter goes up before the
  // statement runs: 4 + 1 + 1 = 6.
  EXPECT_FALSE(store_->ReadDB().Exec(req.ctx, "DELETE FROM meta"));
  EXPECT_EQ(req.counter->Count(), 6);
  EXPECT_EQ(idle.counter->Count(), 0);
}

}  // namespace
}  // namespace orvane::graph

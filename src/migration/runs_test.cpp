/*
 * These tests write import_runs rows into a real store on a temporary file and read them back
 * through ListRuns. The fixture opens a fresh store for each test, and its two helpers insert one
 * row and list the run identifiers. Together the tests cover order and limits, the decoding of
 * counts and times, the error of a row that cannot be decoded, and the JSON text. The last test
 * inserts nothing itself: it lets DryRun stage a run and checks that the listing agrees with the
 * report.
 */
#include "migration/runs.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "migration/dryrun.h"

namespace orvane::migration {
namespace {

namespace fs = std::filesystem;

// A real catalogue on a temporary file whose import_runs rows the tests
// write with plain SQL.
class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new identifier in the name keeps tests that run at the same time in separate folders.
    dir_ = fs::temp_directory_path() / ("orvane-runs-" + base::NewID());
    fs::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // store_ is null when SetUp failed before setting it, and TearDown still runs then. The store
    // is closed and released before its folder is removed.
    if (store_) (void)store_->Close();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Inserts one run, in state "previewed" whatever the identifier says. An empty updatedAt takes
  // the value of createdAt. A failed insert is a fatal failure but ends this helper alone, so the
  // test goes on after the call.
  void run(const std::string& id, const std::string& createdAt,
           const std::string& counts = R"({"items":1})", const std::string& updatedAt = "",
           const std::string& errorCode = "") {
    auto res = store_->DB().Exec(
        ctx_,
        "INSERT INTO import_runs(id,source_type,instance_id,snapshot_hash,adapter_version,"
        "normalizer_version,target_profile_id,graph_revision,state,counts_json,error_code,"
        "created_at,updated_at) VALUES(?,'plex','machine-1',?,'1','1','default',3,'previewed',?,"
        "?,?,?)",
        {id, "hash-" + id, counts, errorCode, createdAt,
         updatedAt.empty() ? createdAt : updatedAt});
    ASSERT_TRUE(res) << res.error().message();
  }

  std::vector<std::string> ids(int limit) {
    auto runs = ListRuns(ctx_, *store_, limit);
    // A failed listing is recorded without stopping, and the helper then returns an empty list,
    // which the callers' own checks on size or content also reject.
    EXPECT_TRUE(runs) << runs.error().message();
    std::vector<std::string> out;
    if (runs) {
      for (const auto& r : *runs) out.push_back(r.runId);
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<graph::Store> store_;
};

TEST_F(RunsTest, ListsNewestFirstWithinTheLimit) {
  // Thirty runs a minute apart ("r00" oldest), and two more that share the
  // newest time, written out of order.
  for (int i = 0; i < 30; ++i) {
    run(fmt::format("r{:02}", i), fmt::format("2024-05-01T10:{:02}:00.000000000Z", i));
  }
  // "tie-b" goes in first, so finding "tie-a" ahead of it shows that the identifier settles the
  // tie and not the order of insertion.
  run("tie-b", "2024-05-01T11:00:00.000000000Z");
  run("tie-a", "2024-05-01T11:00:00.000000000Z");

  // 100 is the largest limit accepted and more than the 32 rows, so this is the complete order
  // that the shorter pages are compared with.
  const std::vector<std::string> all = ids(100);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all[0], "tie-a");
  EXPECT_EQ(all[1], "tie-b");
  EXPECT_EQ(all[2], "r29");
  EXPECT_EQ(all.back(), "r00");

  struct Case {
    int limit;
    size_t want;
  };
  for (const Case& c :
       std::vector<Case>{{1, 1}, {7, 7}, {100, 32}, {0, 25}, {-3, 25}, {101, 25}, {500, 25}}) {
    SCOPED_TRACE(c.limit);
    const std::vector<std::string> got = ids(c.limit);
    // This has to be fatal: the comparison below walks all by the length of got, which must not
    // exceed 32.
    ASSERT_EQ(got.size(), c.want);
    // Every page is the head of the whole listing.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
  }
}

TEST_F(RunsTest, DecodesCountsAndTimes) {
  // Four members survive: 4, 2.0 as 2, 1.9 cut to 1, and -1. The string, boolean, object, list,
  // null and the number beyond int64 are left out without an error.
  run("applied", "2024-05-01T10:20:30Z",
      R"({"facts":4,"userState":2.0,"collections":1.9,"conflicts":-1,)"
      R"("runId":"abc","alreadyApplied":false,"extra":{"n":1},"list":[1],"none":null,)"
      R"("huge":1e300})",
      "2024-05-02T08:00:00.25+02:00", "E_FAIL");

  auto runs = ListRuns(ctx_, *store_, 10);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  const RunStatus& s = runs->front();
  EXPECT_EQ(s.counts, (std::map<std::string, int64_t>{
                          {"facts", 4}, {"userState", 2}, {"collections", 1}, {"conflicts", -1}}));
  EXPECT_TRUE(s.createdAt.Equal(base::Time::FromUnix(1714558830)));
  // 08:00:00.25 at +02:00 is 06:00:00.25 UTC on 2 May, so both the offset and the fraction must
  // survive the decoding.
  EXPECT_TRUE(s.updatedAt.Equal(base::Time::FromUnix(1714629600, 250'000'000)));
  EXPECT_EQ(s.errorCode, "E_FAIL");
  EXPECT_EQ(s.sourceType, "plex");
  EXPECT_EQ(s.instanceId, "machine-1");
  EXPECT_EQ(s.state, "previewed");
}

TEST_F(RunsTest, ARowThatCannotBeReadEndsTheListing) {
  struct Case {
    std::string name, counts, createdAt, want;
  };
  for (const Case& c : std::vector<Case>{
           {"counts not JSON", "{", "2024-05-01T10:00:00Z", "migration: run bad counts: json:"},
           {"counts a list", "[1]", "2024-05-01T10:00:00Z", "migration: run bad counts: json:"},
           {"time not RFC 3339", "{}", "2024-05-01 10:00:00", "migration: run bad created_at:"},
       }) {
    SCOPED_TRACE(c.name);
    // The cases reuse the identifiers "good" and "bad", so the table is emptied before each one.
    auto res = store_->DB().Exec(ctx_, "DELETE FROM import_runs");
    ASSERT_TRUE(res);
    // "good" is a month newer than "bad". A limit of 10 therefore reaches the bad row second,
    // while a limit of 1 stops before it.
    run("good", "2024-06-01T10:00:00Z");
    run("bad", c.createdAt, c.counts);
    auto runs = ListRuns(ctx_, *store_, 10);
    ASSERT_FALSE(runs);
    // rfind with position 0 is a prefix test: the message must begin with the text wanted, and
    // what follows it is left open.
    EXPECT_EQ(runs.error().message().rfind(c.want, 0), 0u) << runs.error().message();
    // A listing that does not reach the row is not hurt by it.
    EXPECT_EQ(ids(1), std::vector<std::string>{"good"});
  }
}

TEST_F(RunsTest, JSONForm) {
  // errorCode is not set, so the first text has no such member. The counts are given with "facts"
  // first but come out sorted, and the angle brackets in the identifier appear as escapes.
  RunStatus s{.runId = "r1",
              .sourceType = "plex",
              .instanceId = "m<1>",
              .state = "applied",
              .counts = {{"facts", 2}, {"conflicts", 0}},
              .createdAt = base::Time::FromUnix(1714558830, 500'000'000),
              .updatedAt = base::Time::FromUnix(1714558831)};
  EXPECT_EQ(base::ToJSON(s),
            R"({"runId":"r1","sourceType":"plex","instanceId":"m\u003c1\u003e",)"
            R"("state":"applied","counts":{"conflicts":0,"facts":2},)"
            R"("createdAt":"2024-05-01T10:20:30.5Z","updatedAt":"2024-05-01T10:20:31Z"})");
  // The same run with a code and no counts: errorCode now stands between counts and createdAt, and
  // counts stays as an empty object.
  s.errorCode = "E_X";
  s.counts.clear();
  EXPECT_EQ(base::ToJSON(s), R"({"runId":"r1","sourceType":"plex","instanceId":"m\u003c1\u003e",)"
                             R"("state":"applied","counts":{},"errorCode":"E_X",)"
                             R"("createdAt":"2024-05-01T10:20:30.5Z","updatedAt":)"
                             R"("2024-05-01T10:20:31Z"})");
}

// The run a real dry run leaves is listed with its counts and the time the
// preview was staged at.
TEST_F(RunsTest, ListsTheRunADryRunStaged) {
  Manifest m;
  m.source = {.type = "roon", .instanceId = "core-1"};
  m.snapshotAt = base::Time::FromUnix(1'700'000'000);
  m.items.push_back({.key = "al1", .type = "album", .title = "Kind of Blue"});
  ASSERT_FALSE(Seal(m));
  // A time with nanoseconds, so a loss of precision on the way through the stored text would fail
  // the comparisons at the end.
  const base::Time staged = base::Time::FromUnix(1'750'000'000, 123'456'789);
  auto report = DryRun(ctx_, *store_, {}, m, DryRunOptions{.clock = [&] { return staged; }});
  ASSERT_TRUE(report) << report.error().message();

  // Limit 0 is out of range and falls back to the default page, which has room for the single run.
  auto runs = ListRuns(ctx_, *store_, 0);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  const RunStatus& s = runs->front();
  EXPECT_EQ(s.runId, RunID(m));
  EXPECT_EQ(s.sourceType, "roon");
  EXPECT_EQ(s.instanceId, "core-1");
  EXPECT_EQ(s.state, "previewed");
  EXPECT_EQ(s.counts, report->counts);
  EXPECT_TRUE(s.createdAt.Equal(staged)) << s.createdAt.FormatRFC3339Nano();
  EXPECT_TRUE(s.updatedAt.Equal(staged));
}

}  // namespace
}  // namespace orvane::migration

/*
 * Exercises the on-disk SQLite reference index from outside, with real files in scratch
 * directories. Fixtures come either from writeIndex, which writes meta rows by hand to reach odd
 * states, or from BuildSpecs that buildOf and buildOfRows hand to Build. Results are then read
 * back through GetStatus, readX and generationOf. The number in t.x is a fingerprint: each build
 * stores its own value, so one read tells which file a store is serving. Hooks that run inside
 * Build and Rework let a test look at the index, or start a second build, while the first is still
 * under way.
 */
#include "dumpingest/refstore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dumpingest/testing/index_testing.h"

namespace orvane::dumpingest {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;

// Options other than the filename keep their defaults, and callers rely on those to create the
// file: writeIndex removes path first and then opens it.
base::Result<std::unique_ptr<base::sqlite::Conn>> openWritable(const std::string& path) {
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  return base::sqlite::Conn::Open(opts);
}

using testing::ExpectUnchangedAfterFailure;
using testing::ScratchDir;

// The first string is the prefix expected on error messages, as in "testds: build already
// running". "3" is the schema an index must carry to count as current, so fixtures with "2" or no
// schema come out stale. The list names the extra meta keys that fill sourceVersion and ingested.
IndexSpec testSpec() { return IndexSpec{"testds: ", "3", {"source_version", "ingested"}}; }

// Writes an index at path with the given meta rows and a table t(x) that
// holds x.
void writeIndex(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& meta, int64_t x = 1) {
  // Without this a second call on the same path would fail at CREATE TABLE. Removing a path that
  // does not exist is no error.
  fs::remove(path);
  auto db = openWritable(path);
  // A fatal assertion here leaves only this helper, not the test that called it, which then goes
  // on with whatever file exists.
  ASSERT_TRUE(db) << db.error().message();
  auto ctx = base::Context::Background();
  // ExecScript answers an Error, which is true on failure, while Exec below answers a Result,
  // which is true on success. That is why the two assertions point in opposite directions; the
  // same holds for Build and Rework, where ASSERT_FALSE means it worked.
  ASSERT_FALSE((*db)->ExecScript(
      ctx, "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL); CREATE TABLE t(x INT);"));
  ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO t(x) VALUES(?)", {x}));
  for (const auto& [k, v] : meta) {
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)", {k, v}));
  }
}

// The x of table t, or -1 when the store has no index or the read fails.
int64_t readX(RefIndex& idx) {
  // Fixtures must not store -1 in t, or a failed read would look like a good one.
  int64_t x = -1;
  idx.Read([&](sq::Pool& db) {
    (void)db.QueryRow(base::Context::Background(), "SELECT x FROM t", {}, [&](const sq::Row& r) {
      x = r.Int(0);
      return base::Error();
    });
  });
  return x;
}

// The same instant as the refreshed_at text in the fixtures. Change both together, since ages are
// counted from here.
const base::Time kBuilt = base::Time::FromUnix(1714543200);  // 2024-05-01T06:00:00Z

// A refresh time that is absent or empty decides first: the state is "missing" whatever the schema
// says. Otherwise the index is ready, and it is also stale when the schema differs or is absent,
// when the time cannot be read, or when its age reaches a week.
TEST(RefIndexStatus, FromMetaAndAge) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> meta;
    // Added to kBuilt to make the "now" given to GetStatus, so the test does not depend on the
    // real clock.
    int64_t ageSeconds;
    std::string state;
    bool ready;
    // Independent of ready: a stale index is still ready, and a missing one is neither.
    bool stale;
    bool hasLastBuilt;
    std::map<std::string, int64_t> counts;
  };
  const std::string at = "2024-05-01T06:00:00Z";
  // The age limit is 7 * 86400 = 604800 seconds and is inclusive: 604799 is still ready, 604800 is
  // stale.
  std::vector<Case> cases = {
      {"fresh", {{"refreshed_at", at}, {"schema", "3"}}, 0, "ready", true, false, true, {}},
      {"one second short of a week",
       {{"refreshed_at", at}, {"schema", "3"}},
       604799,
       "ready",
       true,
       false,
       true,
       {}},
      {"a week old",
       {{"refreshed_at", at}, {"schema", "3"}},
       604800,
       "stale",
       true,
       true,
       true,
       {}},
      {"older schema", {{"refreshed_at", at}, {"schema", "2"}}, 0, "stale", true, true, true, {}},
      {"no schema", {{"refreshed_at", at}}, 0, "stale", true, true, true, {}},
      {"refresh time unreadable",
       {{"refreshed_at", "last tuesday"}, {"schema", "3"}},
       0,
       "stale",
       true,
       true,
       false,
       {}},
      {"no refresh time", {{"schema", "3"}}, 0, "missing", false, false, false, {}},
      {"empty refresh time",
       {{"refreshed_at", ""}, {"schema", "3"}},
       0,
       "missing",
       false,
       false,
       false,
       {}},
      {"row counts, one unreadable",
       {{"refreshed_at", at},
        {"schema", "3"},
        {"row_count:titles", "12"},
        {"row_count:akas", "many"},
        {"row_count:people", "-3"},
        {"row_count:ratings", "7x"}},
       0,
       "ready",
       true,
       false,
       true,
       {{"titles", 12}, {"people", -3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.file("ref.db");
    writeIndex(path, c.meta);
    // The file has to be complete before this line, because the constructor is what installs it; a
    // file that appears later needs Reload.
    RefIndex idx(path, testSpec());
    Status st = idx.GetStatus(kBuilt.Add(std::chrono::seconds(c.ageSeconds)));
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.ready, c.ready);
    // The store's own Ready must agree with the status made from the same meta rows.
    EXPECT_EQ(idx.Ready(), c.ready);
    EXPECT_EQ(st.stale, c.stale);
    EXPECT_EQ(st.lastBuilt.has_value(), c.hasLastBuilt);
    if (c.hasLastBuilt) {
      EXPECT_EQ(st.lastBuilt->Unix(), kBuilt.Unix());
    }
    // A count is kept only if its whole text is a number: "many" and "7x" drop out without
    // spoiling the other rows, while "12" and "-3" are kept.
    EXPECT_EQ(st.rowCounts, c.counts);
    // Every installed index answers queries, stale or not ready.
    EXPECT_EQ(readX(idx), 1);
  }
}

// The extra keys named in testSpec reach the status: source_version as it stands, and ingested cut
// at its commas, so "artist,release-group" gives two entries and the hyphen does not split.
TEST(RefIndexStatus, ExtraMetaKeys) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  writeIndex(path, {{"refreshed_at", "2024-05-01T06:00:00Z"},
                    {"schema", "3"},
                    {"source_version", "20240501"},
                    {"ingested", "artist,release-group"}});
  RefIndex idx(path, testSpec());
  Status st = idx.GetStatus(kBuilt);
  EXPECT_EQ(st.sourceVersion, "20240501");
  EXPECT_EQ(st.ingested, (std::vector<std::string>{"artist", "release-group"}));
}

// Different ways to have no usable status must look alike: state "missing", no times, no counts.
// The last case shows that status and reading are separate, since a database without meta still
// answers queries.
TEST(RefIndexStatus, NoIndex) {
  ScratchDir dir;
  struct Case {
    std::string name;
    // Puts something, or nothing, at path before the store opens it.
    std::function<void(const std::string& path)> make;
    bool queries;  // an index is installed and answers
  };
  std::vector<Case> cases = {
      {"no file", [](const std::string&) {}, false},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, false},
      {"not a database",
       [](const std::string& p) { std::ofstream(p) << "this is not a database file at all"; },
       false},
      {"a database without meta",
       [](const std::string& p) {
         auto db = openWritable(p);
         ASSERT_TRUE(db);
         ASSERT_FALSE((*db)->ExecScript(base::Context::Background(),
                                        "CREATE TABLE t(x INT); INSERT INTO t VALUES(1);"));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the case name keeps their files apart.
    std::string path = dir.file(c.name + ".db");
    c.make(path);
    RefIndex idx(path, testSpec());
    Status st = idx.GetStatus(kBuilt);
    EXPECT_EQ(st.state, "missing");
    EXPECT_FALSE(st.ready);
    EXPECT_FALSE(st.stale);
    EXPECT_FALSE(st.lastBuilt);
    EXPECT_TRUE(st.rowCounts.empty());
    EXPECT_FALSE(idx.Ready());
    // With no index installed the callback of Read does not run, which leaves the -1 that readX
    // starts from.
    EXPECT_EQ(readX(idx), c.queries ? 1 : -1);
  }
}

// After Close the store behaves as if it had never had an index: not ready, "missing", and Read
// answers false without offering a pool. A second Close is allowed and reports no error.
TEST(RefIndex, CloseForgetsTheIndex) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  writeIndex(path, {{"refreshed_at", "2024-05-01T06:00:00Z"}, {"schema", "3"}});
  RefIndex idx(path, testSpec());
  ASSERT_TRUE(idx.Ready());
  EXPECT_FALSE(idx.Close());
  EXPECT_FALSE(idx.Ready());
  EXPECT_EQ(idx.GetStatus(kBuilt).state, "missing");
  EXPECT_FALSE(idx.Read([](sq::Pool&) {}));
  EXPECT_FALSE(idx.Close());
}

// A write through the pool that Read hands out must fail, so a lookup cannot change the installed
// file.
TEST(RefIndex, InstalledConnectionsAreQueryOnly) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  writeIndex(path, {{"refreshed_at", "2024-05-01T06:00:00Z"}, {"schema", "3"}});
  RefIndex idx(path, testSpec());
  // Carried out of the callback because Read itself only tells whether an index was there to read;
  // it answers true here even though the statement inside failed.
  base::Error err;
  ASSERT_TRUE(idx.Read([&](sq::Pool& db) {
    err = db.Exec(base::Context::Background(), "UPDATE t SET x = 2").error();
  }));
  EXPECT_TRUE(err);
  EXPECT_EQ(readX(idx), 1);
}

// The argument is the index path, and the function looks for that path plus ".tmp". A directory of
// that name does not count as an unfinished build.
TEST(TempIndexExists, FilesOnly) {
  ScratchDir dir;
  std::string file = dir.file("a.db");
  std::ofstream(file + ".tmp") << "x";
  std::string directory = dir.file("b.db");
  fs::create_directory(directory + ".tmp");
  EXPECT_TRUE(tempIndexExists(file));
  EXPECT_FALSE(tempIndexExists(directory));
  EXPECT_FALSE(tempIndexExists(dir.file("c.db")));
  // An empty path must answer false rather than look for a file called just ".tmp".
  EXPECT_FALSE(tempIndexExists(""));
}

// The trimmed key comes first. A key that starts with an article gains only its stripped form; any
// other key gains the three prefixed forms. Either way the words without the article need three
// bytes that are not spaces: "a b c" leaves "b c", which has two, so nothing is added, while "x y
// z" has three and gets its variants.
TEST(TitleNormVariants, Table) {
  struct Case {
    std::string key;
    // Compared as a vector, so the order of the variants is part of the contract.
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"matrix", {"matrix", "the matrix", "a matrix", "an matrix"}},
      {"the matrix", {"the matrix", "matrix"}},
      {"a beautiful mind", {"a beautiful mind", "beautiful mind"}},
      {"an american tail", {"an american tail", "american tail"}},
      // The rest after the article is too short for variants.
      {"an it", {"an it"}},
      {"the ab", {"the ab"}},
      {"up", {"up"}},
      // Spaces do not count towards the three bytes.
      {"a b c", {"a b c"}},
      {"x y z", {"x y z", "the x y z", "a x y z", "an x y z"}},
      // The bare article word strips nothing.
      {"the", {"the", "the the", "a the", "an the"}},
      {"  matrix  ", {"matrix", "the matrix", "a matrix", "an matrix"}},
      {"", {}},
      {"   ", {}},
      // Only lower-case articles are stripped.
      {"The matrix", {"The matrix", "the The matrix", "a The matrix", "an The matrix"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titleNormVariants(c.key), c.want) << "key '" << c.key << "'";
  }
}

// An article counts only when a space follows it, so "theatre", "andes" and the bare "the" stay
// whole. The run of spaces after it goes too: "a  team" becomes "team".
TEST(StripLeadingArticle, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"the matrix", "matrix"},
      {"a  team", "team"},
      {"an apple", "apple"},
      {"theatre", "theatre"},
      {"the", "the"},
      {"andes", "andes"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripLeadingArticle(in), want) << in;
}

// A build of table t(x) holding x, counted.
BuildSpec buildOf(int64_t x, std::function<base::Error(sq::Conn&)> during = nullptr) {
  BuildSpec b;
  b.createTablesSQL =
      "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL); CREATE TABLE t(x INT);";
  // x and during are captured by value because the spec outlives this call; tests keep specs in
  // tables and run them later.
  b.ingest = [x, during](const base::Context& ctx, sq::Conn& db) {
    if (auto res = db.Exec(ctx, "INSERT INTO t(x) VALUES(?)", {x}); !res) return res.error();
    // Runs after the row is inserted but before the build is installed, which is the window the
    // concurrency tests need. An error from it becomes the ingest error and so fails the build.
    return during ? during(db) : base::Error();
  };
  b.createIndexesSQL = "CREATE INDEX IF NOT EXISTS idx_t_x ON t(x);";
  // Ties the version to x, so buildOf(7) is reported as "v7" and status and data can be checked
  // against each other.
  b.extraMeta = {{"source_version", "v" + std::to_string(x)}};
  b.countedTables = {"t", "meta"};
  return b;
}

TEST(RefIndexBuild, BuildsAndInstalls) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  // Junk at the name the build itself uses: the build has to replace it, not trip over it or open
  // it as a database.
  std::ofstream(path + ".tmp") << "left by a killed build";
  RefIndex idx(path, testSpec());
  EXPECT_EQ(idx.GetStatus().state, "missing");  // a stray file is no build
  base::Time before = base::Time::FromUnix(base::Time::Now().Unix());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(7)));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  Status st = idx.GetStatus();
  EXPECT_EQ(st.state, "ready");
  EXPECT_TRUE(st.ready);
  EXPECT_EQ(st.schema, "3");
  EXPECT_EQ(st.sourceVersion, "v7");
  ASSERT_TRUE(st.lastBuilt);
  // Compared in whole seconds, so a build that ends within the second it started in still passes.
  EXPECT_GE(st.lastBuilt->Unix(), before.Unix());
  // Tables are counted in order: meta holds refreshed_at, schema,
  // build_id, source_version and the count of t when it is counted.
  EXPECT_EQ(st.rowCounts, (std::map<std::string, int64_t>{{"t", 1}, {"meta", 5}}));
  EXPECT_EQ(readX(idx), 7);

  // A store opened later reads the same.
  RefIndex again(path, testSpec());
  // Shows that the counts were written into the file and are not just remembered by the store that
  // built it.
  EXPECT_EQ(again.GetStatus().rowCounts, st.rowCounts);
  EXPECT_EQ(readX(again), 7);

  // Building over an installed index swaps it in for this store at once, with no Reload.
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(8)));
  EXPECT_EQ(readX(idx), 8);
  EXPECT_EQ(idx.GetStatus().sourceVersion, "v8");
}

// Breaks the build at one stage after another and checks that the installed index survives each
// time. The cases run against the same store, so damage left by one would also show in those after
// it.
TEST(RefIndexBuild, FailureKeepsTheOldIndex) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  // Taken after the good build; the status after each failure is checked against it.
  const Status before = idx.GetStatus();

  auto cancelled = base::WithCancel(base::Context::Background());
  // Cancelled before any build starts, so the case that uses it fails through its context alone;
  // its spec is a good one.
  cancelled.cancel();
  struct Case {
    std::string name;
    BuildSpec spec;
    base::Context ctx;
  };
  std::vector<Case> cases;
  cases.push_back({"ingest fails",
                   buildOf(2, [](sq::Conn&) { return base::Error::New("source broke"); }),
                   base::Context::Background()});
  BuildSpec badTables = buildOf(2);
  // The second CREATE TABLE reuses the name t, so the script fails after its first statement has
  // already run.
  badTables.createTablesSQL = "CREATE TABLE t(x INT); CREATE TABLE t(y INT);";
  cases.push_back({"tables fail", badTables, base::Context::Background()});
  BuildSpec badIndex = buildOf(2);
  badIndex.createIndexesSQL = "CREATE INDEX i ON nowhere(x);";
  cases.push_back({"indexes fail", badIndex, base::Context::Background()});
  BuildSpec badCount = buildOf(2);
  // t is counted first and succeeds, so the failure comes with work already done.
  badCount.countedTables = {"t", "missing_table"};
  cases.push_back({"counting fails", badCount, base::Context::Background()});
  BuildSpec noMeta = buildOf(2);
  // Creating the table and ingesting both work here; the build fails later, when it needs meta.
  noMeta.createTablesSQL = "CREATE TABLE t(x INT);";
  cases.push_back({"no meta table", noMeta, base::Context::Background()});
  cases.push_back({"cancelled", buildOf(2), cancelled.ctx});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(idx.Build(c.ctx, c.spec));
    ExpectUnchangedAfterFailure(path, idx.GetStatus(), before);
    // The failing specs would have stored 2, so 1 proves the first build is still served.
    EXPECT_EQ(readX(idx), 1);
  }
}

TEST(RefIndexBuild, OneBuildAtATime) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  // Opened after the first build, so it serves x = 1 from its own connections.
  RefIndex other(path, testSpec());
  base::Error second;
  Status during;
  // While the first build ingests, a second build of the same index fails
  // at once, and both stores report the build.
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(2, [&](sq::Conn&) {
                           // Called from inside the outer build's ingest on the same thread. It
                           // has to fail at once: if it waited for the outer build, neither could
                           // ever finish.
                           second = other.Build(base::Context::Background(), buildOf(3));
                           // This store is not the one building, yet it must report "building", so
                           // the state cannot come from a flag private to one RefIndex.
                           during = other.GetStatus();
                           return base::Error();
                         })));
  EXPECT_TRUE(base::Is(second, kErrBuildRunning));
  EXPECT_EQ(second.message(), "testds: build already running");
  EXPECT_EQ(during.state, "building");
  EXPECT_TRUE(during.ready);  // the old index still serves
  // The refused build did no harm to the running one, which installs 2 and not 3.
  EXPECT_EQ(readX(idx), 2);
  EXPECT_EQ(readX(other), 1);  // another store keeps its file until it opens again

  // The lock went with the build: the next one runs.
  EXPECT_EQ(other.GetStatus().state, "ready");
  // The store that was refused can build now, and it then moves from its old file straight to its
  // own new one.
  ASSERT_FALSE(other.Build(base::Context::Background(), buildOf(4)));
  EXPECT_EQ(readX(other), 4);
}

TEST(RefIndexBuild, FailedRenameKeepsTheOldIndex) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  const Status before = idx.GetStatus();
  // While the build runs, the index file moves away and a directory that
  // a rename cannot replace takes its place; the open index stays usable.
  base::Error err = idx.Build(base::Context::Background(), buildOf(2, [&](sq::Conn&) {
                                // The store's open connections follow the file to its new name, so
                                // reads still reach the old data.
                                fs::rename(path, path + ".moved");
                                // Creates path itself as a directory with something in it, which a
                                // file cannot be renamed over.
                                fs::create_directories(path + "/inside");
                                return base::Error();
                              }));
  ASSERT_TRUE(err);
  // "install" places the failure at the final rename rather than in the ingest. Just the start of
  // the message is compared.
  EXPECT_TRUE(err.message().starts_with("testds: install ")) << err.message();
  EXPECT_TRUE(idx.Ready());
  ExpectUnchangedAfterFailure(path, idx.GetStatus(), before);
  EXPECT_EQ(readX(idx), 1);
}

// A build of table t holding rows rows (x = 1, 2, ...), measured by t.
BuildSpec buildOfRows(int64_t rows, bool force = false) {
  // Takes the tables and index from buildOf and replaces the ingest, so the 0 given here never
  // reaches t.
  BuildSpec b = buildOf(0);
  b.ingest = [rows](const base::Context& ctx, sq::Conn& db) {
    // The recursive query counts from 1 up to rows: for 3 it yields 1, 2, 3 and stops because 3 <
    // 3 is false. Its first row appears even when rows is 0, so the outer "? > 0" is what makes an
    // empty table possible. Both placeholders take the same number.
    if (auto res = db.Exec(ctx,
                           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                           "WHERE x < ?) INSERT INTO t(x) SELECT x FROM n WHERE ? > 0",
                           {rows, rows});
        !res) {
      return res.error();
    }
    return base::Error();
  };
  b.countedTables = {"t"};
  // Names the table whose row count decides whether the new index is too small to replace the old
  // one.
  b.mainTable = "t";
  b.force = force;
  return b;
}

// A new index whose main table holds no rows, or 1 % or less of the rows
// of the installed one, is refused and the installed one kept; force
// installs it; more than 1 % is installed.
TEST(RefIndexBuild, RefusesAnIndexThatLostMostOfItsRows) {
  struct Case {
    std::string name;
    int64_t installed;  // 0: no index installed
    int64_t fresh;
    bool force;
    bool refused;
  };
  // One per cent of 200 is 2, so 2 rows are refused and 3 are installed. For 50 it is half a row,
  // so a single row is enough. With no index installed there is nothing to compare with, and only
  // an empty table is refused.
  const std::vector<Case> cases = {
      {"first build", 0, 5, false, false},
      {"first build, empty", 0, 0, false, true},
      {"first build, empty, forced", 0, 0, true, false},
      {"200 to 0", 200, 0, false, true},
      {"200 to 1", 200, 1, false, true},
      {"200 to 2, exactly 1 %", 200, 2, false, true},
      {"200 to 3", 200, 3, false, false},
      {"200 to 2, forced", 200, 2, true, false},
      {"200 to 0, forced", 200, 0, true, false},
      {"50 to 1", 50, 1, false, false},
      {"grows", 200, 400, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("ref.db");
    RefIndex idx(path, testSpec());
    // Zero skips the first build, leaving the store without an index.
    if (c.installed > 0) {
      ASSERT_FALSE(idx.Build(base::Context::Background(), buildOfRows(c.installed)));
    }
    const Status before = idx.GetStatus();
    base::Error err = idx.Build(base::Context::Background(), buildOfRows(c.fresh, c.force));
    if (!c.refused) {
      ASSERT_FALSE(err) << err.message();
      // The count must be present even when it is 0, as in the forced empty builds, because at()
      // throws on an absent key.
      EXPECT_EQ(idx.GetStatus().rowCounts.at("t"), c.fresh);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, kErrIndexTooSmall)) << err.message();
    EXPECT_TRUE(err.message().starts_with("testds: new index refused: it holds ")) << err.message();
    EXPECT_NE(err.message().find("--force"), std::string::npos) << err.message();
    // The message can promise that an old index is kept only when there was one.
    if (c.installed > 0) {
      EXPECT_NE(err.message().find("the old index is kept"), std::string::npos) << err.message();
    }
    ExpectUnchangedAfterFailure(path, idx.GetStatus(), before);
  }
}

// Every build and upgrade has a build identity of its own.
TEST(RefIndexBuild, EachInstallHasItsOwnBuildId) {
  ScratchDir dir;
  const std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  EXPECT_EQ(idx.GetStatus().buildId, "");
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  const std::string built = idx.GetStatus().buildId;
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(2)));
  const std::string rebuilt = idx.GetStatus().buildId;
  // A rework that changes nothing still gets a new identity, so the id marks the install and not
  // the contents.
  ASSERT_FALSE(idx.Rework(base::Context::Background(),
                          [](const base::Context&, sq::Conn&) { return base::Error(); }));
  const std::string reworked = idx.GetStatus().buildId;
  const std::vector<std::string> seen = {built, rebuilt, reworked};
  // A set drops duplicates, so size 3 means the three ids differ.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u);
  for (const auto& id : seen) EXPECT_FALSE(id.empty());
  // A fresh store finds the same id, so it is stored in the file.
  EXPECT_EQ(RefIndex(path, testSpec()).GetStatus().buildId, reworked);

  // An index from before build identities is known by its refresh time.
  const std::string older = dir.file("older.db");
  // These meta rows have no build_id, so the refresh time text is used as the id, exactly as
  // written.
  writeIndex(older, {{"refreshed_at", "2024-05-01T06:00:00Z"}, {"schema", "3"}});
  EXPECT_EQ(RefIndex(older, testSpec()).GetStatus().buildId, "2024-05-01T06:00:00Z");
}

// An index another store (another process) built is installed by Reload,
// once; lookups answer from it after.
TEST(RefIndex, ReloadInstallsTheIndexBuiltElsewhere) {
  ScratchDir dir;
  const std::string path = dir.file("ref.db");
  // Opened before there is a file, like a server started ahead of the first build.
  RefIndex server(path, testSpec());
  EXPECT_FALSE(server.Reload());  // no file yet
  RefIndex builder(path, testSpec());
  ASSERT_FALSE(builder.Build(base::Context::Background(), buildOf(1)));
  // A build in another store does not reach this one by itself; it changes over only when Reload
  // is called.
  EXPECT_FALSE(server.Ready());
  EXPECT_TRUE(server.Reload());
  EXPECT_TRUE(server.Ready());
  EXPECT_EQ(readX(server), 1);
  EXPECT_EQ(server.GetStatus().buildId, builder.GetStatus().buildId);
  // Reload answers true only when it installed something, so calling it repeatedly on an unchanged
  // file does not swap anything.
  EXPECT_FALSE(server.Reload());  // the same file

  ASSERT_FALSE(builder.Build(base::Context::Background(), buildOf(2)));
  EXPECT_EQ(readX(server), 1);  // the old file until the reload
  EXPECT_TRUE(server.Reload());
  EXPECT_EQ(readX(server), 2);
  EXPECT_FALSE(server.Reload());
}

// An unfinished build a killed process left is removed; one a running
// build holds is not.
TEST(RemoveLeftoverBuild, RemovesOnlyWhatNoBuildHolds) {
  ScratchDir dir;
  const std::string path = dir.file("ref.db");
  // The answer tells whether a file was removed, so having nothing to do gives false, as does an
  // empty path.
  EXPECT_FALSE(removeLeftoverBuild(path));  // nothing left
  EXPECT_FALSE(removeLeftoverBuild(""));
  std::ofstream(path + ".tmp") << "left by a killed build";
  EXPECT_TRUE(removeLeftoverBuild(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  RefIndex idx(path, testSpec());
  // Both flags start at the opposite of what is expected, so the test also fails if the hook never
  // runs.
  bool removedDuring = true;
  bool tmpDuring = false;
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1, [&](sq::Conn&) {
                           // The temporary file exists at this point but belongs to a live build.
                           // Removing it would pull the file away from under the ingest.
                           removedDuring = removeLeftoverBuild(path);
                           tmpDuring = fs::exists(path + ".tmp");
                           return base::Error();
                         })));
  EXPECT_FALSE(removedDuring);
  EXPECT_TRUE(tmpDuring);
  EXPECT_TRUE(idx.Ready());
}

// The tables of an index file, by name.
std::vector<std::string> tablesOf(const std::string& path) {
  // Sorted by name, so the lists compare equal whatever order the tables were created in.
  return testing::QueryRows(path,
                            "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
}

TEST(RefIndexRework, ChangesACopyAndSwapsItIn) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  // Opened before the rework, to show later that a store keeps the file it already has.
  RefIndex other(path, testSpec());

  int64_t seenInCopy = -1;
  int64_t servedDuring = -1;
  Status during;
  base::Error second;
  base::Error err =
      idx.Rework(base::Context::Background(), [&](const base::Context& ctx, sq::Conn& db) {
        // The change works on a copy of the installed file ...
        if (base::Error e = db.QueryRow(ctx, "SELECT x FROM t", {}, [&](const sq::Row& r) {
              seenInCopy = r.Int(0);
              return base::Error();
            })) {
          return e;
        }
        // ... while the store serves the installed one, reports the work, and
        // refuses a build beside it.
        servedDuring = readX(idx);
        during = idx.GetStatus();
        second = other.Build(base::Context::Background(), buildOf(3));
        // Changes data, tables and meta together; the checks below then find each of them in the
        // swapped-in file, including the "v5" that the status must read again.
        return db.ExecScript(ctx,
                             "UPDATE t SET x = 5; CREATE TABLE side(y INT);"
                             "UPDATE meta SET v = 'v5' WHERE k = 'source_version';");
      });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seenInCopy, 1);
  EXPECT_EQ(servedDuring, 1);
  EXPECT_EQ(during.state, "building");
  EXPECT_TRUE(during.ready);
  EXPECT_TRUE(base::Is(second, kErrBuildRunning)) << second.message();

  EXPECT_EQ(readX(idx), 5);
  Status st = idx.GetStatus();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.sourceVersion, "v5");
  EXPECT_EQ(tablesOf(path), (std::vector<std::string>{"meta", "side", "t"}));
  // Nothing is left beside the index, and it is not in WAL mode.
  for (const char* suffix : {".tmp", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  }
  // WAL mode is recorded in the database file, so a copy left in it would answer "wal" here even
  // from a new connection.
  EXPECT_EQ(testing::QueryRows(path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  // A store opening the file later reads the change; one that had it open
  // keeps the old file until it opens again.
  EXPECT_EQ(readX(other), 1);
  RefIndex later(path, testSpec());
  EXPECT_EQ(readX(later), 5);
}

TEST(RefIndexRework, FailureKeepsTheInstalledIndex) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  const Status before = idx.GetStatus();
  const std::vector<std::string> tablesBefore = tablesOf(path);

  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  // Kept in a variable so the check below can compare the returned error with this very one:
  // Rework passes the callback's error on without wrapping it.
  const base::Error broke = base::Error::New("change broke");
  struct Case {
    std::string name;
    base::Context ctx;
  };
  const std::vector<Case> cases = {{"the change fails", base::Context::Background()},
                                   {"cancelled", cancelled.ctx}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = idx.Rework(c.ctx, [&](const base::Context& ctx, sq::Conn& db) {
      // Edits the copy before failing, so there are real changes to throw away; neither side nor x
      // = 9 may show up in the installed file.
      if (base::Error e = db.ExecScript(ctx, "CREATE TABLE side(y INT); UPDATE t SET x = 9;")) {
        return e;
      }
      return broke;
    });
    ASSERT_TRUE(err);
    // The two cases expect different errors: a cancelled context must be reported as a
    // cancellation, not as the error of the change.
    if (c.ctx.Err()) {
      EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
    } else {
      EXPECT_EQ(err, broke);
    }
    ExpectUnchangedAfterFailure(path, idx.GetStatus(), before);
    EXPECT_EQ(readX(idx), 1);
    EXPECT_EQ(tablesOf(path), tablesBefore);
  }
}

// Rework needs a file to copy. Without one it fails before running the change and leaves neither
// an index nor a temporary file behind.
TEST(RefIndexRework, NeedsAnInstalledIndex) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  bool ran = false;
  base::Error err = idx.Rework(base::Context::Background(), [&](const base::Context&, sq::Conn&) {
    ran = true;
    return base::Error();
  });
  EXPECT_EQ(err.message(), "testds: no index to upgrade");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// The generation of the installed index, or 0 without one.
uint64_t generationOf(RefIndex& idx) {
  // Stays 0 when Read has no index and skips the callback, so 0 must never be the generation of an
  // installed index.
  uint64_t generation = 0;
  // The second parameter selects the Read overload that also passes the generation.
  idx.Read([&](sq::Pool&, uint64_t g) { generation = g; });
  return generation;
}

TEST(RefIndexGeneration, ChangesWithEveryInstall) {
  ScratchDir dir;
  const std::string path = dir.file("ref.db");
  RefIndex idx(path, testSpec());
  EXPECT_FALSE(idx.Read([](sq::Pool&, uint64_t) {}));
  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(1)));
  const uint64_t built = generationOf(idx);
  EXPECT_NE(built, 0u);
  EXPECT_EQ(generationOf(idx), built);  // reads alone change nothing

  ASSERT_FALSE(idx.Build(base::Context::Background(), buildOf(2)));
  const uint64_t rebuilt = generationOf(idx);
  ASSERT_FALSE(idx.Rework(base::Context::Background(),
                          [](const base::Context&, sq::Conn&) { return base::Error(); }));
  const uint64_t reworked = generationOf(idx);
  // A failed rework installs nothing.
  ASSERT_TRUE(idx.Rework(base::Context::Background(), [](const base::Context&, sq::Conn&) {
    return base::Error::New("refused");
  }));
  // The generation moves only when an install succeeds, so a value remembered from before a failed
  // rework is still current.
  EXPECT_EQ(generationOf(idx), reworked);
  const std::vector<uint64_t> seen = {built, rebuilt, reworked};
  EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()).size(), seen.size());

  // An index installed at construction has one too, and the overloads
  // serve the same index.
  RefIndex opened(path, testSpec());
  EXPECT_NE(generationOf(opened), 0u);
  // The value comes from the second build, as the reworks after it changed no data.
  EXPECT_EQ(readX(opened), 2);
  ASSERT_FALSE(opened.Close());
  EXPECT_EQ(generationOf(opened), 0u);
}

}  // namespace
}  // namespace orvane::dumpingest

#include "dumpingest/refstore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::dumpingest {
namespace {

namespace fs = std::filesystem;
namespace sq = base::sqlite;

base::Result<std::unique_ptr<base::sqlite::Conn>> openWritable(const std::string& path) {
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  return base::sqlite::Conn::Open(opts);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "refstore_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

IndexSpec testSpec() { return IndexSpec{"testds: ", "3", {"source_version", "ingested"}}; }

// Writes an index at path with the given meta rows and a table t(x) that
// holds x.
void writeIndex(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& meta, int64_t x = 1) {
  fs::remove(path);
  auto db = openWritable(path);
  ASSERT_TRUE(db) << db.error().message();
  auto ctx = base::Context::Background();
  ASSERT_FALSE((*db)->ExecScript(
      ctx, "CREATE TABLE meta(k TEXT PRIMARY KEY, v TEXT NOT NULL); CREATE TABLE t(x INT);"));
  ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO t(x) VALUES(?)", {x}));
  for (const auto& [k, v] : meta) {
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)", {k, v}));
  }
}

// The x of table t, or -1 when the store has no index or the read fails.
int64_t readX(RefIndex& idx) {
  int64_t x = -1;
  idx.Read([&](sq::Pool& db) {
    (void)db.QueryRow(base::Context::Background(), "SELECT x FROM t", {}, [&](const sq::Row& r) {
      x = r.Int(0);
      return base::Error();
    });
  });
  return x;
}

const base::Time kBuilt = base::Time::FromUnix(1714543200);  // 2024-05-01T06:00:00Z

TEST(RefIndexStatus, FromMetaAndAge) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> meta;
    int64_t ageSeconds;
    std::string state;
    bool ready;
    bool stale;
    bool hasLastBuilt;
    std::map<std::string, int64_t> counts;
  };
  const std::string at = "2024-05-01T06:00:00Z";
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
    RefIndex idx(path, testSpec());
    Status st = idx.GetStatus(kBuilt.Add(std::chrono::seconds(c.ageSeconds)));
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.ready, c.ready);
    EXPECT_EQ(idx.Ready(), c.ready);
    EXPECT_EQ(st.stale, c.stale);
    EXPECT_EQ(st.lastBuilt.has_value(), c.hasLastBuilt);
    if (c.hasLastBuilt) {
      EXPECT_EQ(st.lastBuilt->Unix(), kBuilt.Unix());
    }
    EXPECT_EQ(st.rowCounts, c.counts);
    // Every installed index answers queries, stale or not ready.
    EXPECT_EQ(readX(idx), 1);
  }
}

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

TEST(RefIndexStatus, NoIndex) {
  ScratchDir dir;
  struct Case {
    std::string name;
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
    EXPECT_EQ(readX(idx), c.queries ? 1 : -1);
  }
}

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

TEST(RefIndex, InstalledConnectionsAreQueryOnly) {
  ScratchDir dir;
  std::string path = dir.file("ref.db");
  writeIndex(path, {{"refreshed_at", "2024-05-01T06:00:00Z"}, {"schema", "3"}});
  RefIndex idx(path, testSpec());
  base::Error err;
  ASSERT_TRUE(idx.Read([&](sq::Pool& db) {
    err = db.Exec(base::Context::Background(), "UPDATE t SET x = 2").error();
  }));
  EXPECT_TRUE(err);
  EXPECT_EQ(readX(idx), 1);
}

TEST(TempIndexExists, FilesOnly) {
  ScratchDir dir;
  std::string file = dir.file("a.db");
  std::ofstream(file + ".tmp") << "x";
  std::string directory = dir.file("b.db");
  fs::create_directory(directory + ".tmp");
  EXPECT_TRUE(tempIndexExists(file));
  EXPECT_FALSE(tempIndexExists(directory));
  EXPECT_FALSE(tempIndexExists(dir.file("c.db")));
  EXPECT_FALSE(tempIndexExists(""));
}

TEST(TitleNormVariants, Table) {
  struct Case {
    std::string key;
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

}  // namespace
}  // namespace orvane::dumpingest

#include "imdbds/store.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "imdbds/schema.h"

namespace orvane::imdbds {
namespace {

namespace fs = std::filesystem;

base::Result<std::unique_ptr<base::sqlite::Conn>> openWritable(const std::string& path) {
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  return base::sqlite::Conn::Open(opts);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "imdbds_test.XXXXXX").string();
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

TEST(StoreOpen, MissingFile) {
  ScratchDir dir;
  auto store = Store::Open(dir.file("imdb.db"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "missing");
  EXPECT_FALSE(st.lastBuilt);
  EXPECT_FALSE(store->Close());
}

TEST(StoreOpen, InstalledIndex) {
  ScratchDir dir;
  std::string path = dir.file("imdb.db");
  {
    auto db = openWritable(path);
    ASSERT_TRUE(db);
    auto ctx = base::Context::Background();
    ASSERT_FALSE((*db)->ExecScript(ctx, kCreateTablesSQL));
    ASSERT_TRUE((*db)->Exec(ctx, "INSERT INTO meta(k,v) VALUES('refreshed_at',?),('schema',?)",
                            {base::FormatSecondsTime(base::Time::Now()), "2"}));
  }
  auto store = Store::Open(path);
  EXPECT_TRUE(store->Ready());
  auto st = store->Status();
  EXPECT_EQ(st.state, "stale");  // an older schema
  EXPECT_EQ(st.schema, "2");
  EXPECT_FALSE(store->Close());
  EXPECT_FALSE(store->Ready());
}

}  // namespace
}  // namespace orvane::imdbds

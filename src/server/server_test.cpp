#include "server/server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "graph/store.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

TEST(WorkerCounts, ImportWorkers) {
  struct Case {
    int64_t requested;
    const char* env;  // QUORVEX_IMPORT_WORKERS
    int64_t want;
  };
  const Case cases[] = {
      {-1, "7", 0},
      {50, "7", 32},
      {5, "7", 5},
      {0, nullptr, 32},
      {0, " 7 ", 7},
      {0, "40", 32},
      {0, "0", 32},
      {0, "-3", 32},
      {0, "x", 32},
      {0, "", 32},
      {0, "99999999999999999999", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.requested) + " with " + (c.env ? c.env : "<unset>"));
    EXPECT_EQ(normalizeImportWorkerCount(c.requested, c.env ? c.env : ""), c.want);
  }
}

TEST(WorkerCounts, AnalysisWorkers) {
  struct Case {
    int64_t importWorkers;
    const char* env;  // QUORVEX_ANALYSIS_WORKERS
    int64_t want;
  };
  const Case cases[] = {
      {0, "4", 0},  {32, nullptr, 1}, {32, "4", 4}, {32, "20", 8},
      {3, "20", 3}, {32, "0", 1},     {32, "x", 1}, {32, " 2 ", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.importWorkers) + " with " + (c.env ? c.env : "<unset>"));
    EXPECT_EQ(configuredAnalysisWorkerCount(c.importWorkers, c.env ? c.env : ""), c.want);
  }
}

TEST(WorkerCounts, ServerNormalisesItsRequest) {
  ServerOptions none;
  none.ImportWorkers = -1;
  auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", none);
  EXPECT_EQ(s->ImportWorkers(), 0);
  EXPECT_EQ(s->AnalysisWorkers(), 0);
  ServerOptions many;
  many.ImportWorkers = 50;
  s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", many);
  EXPECT_EQ(s->ImportWorkers(), 32);
  EXPECT_EQ(s->AnalysisWorkers(), 1);
}

TEST(RemoteAccess, SettingWords) {
  struct Case {
    const char* text;
    bool disabled;
  };
  const Case cases[] = {
      {"0", true},   {" OFF ", true}, {"False", true}, {"disabled", true},
      {"no", false}, {"", false},     {"1", false},    {"on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remoteAccessSettingDisabled(c.text), c.disabled);
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::Store::Open((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }
  void exec(const std::string& sql, base::sqlite::Args args = {}) {
    auto res = store_->DB().Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(res) << res.error().message();
  }

  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
};

TEST_F(StoreTest, RemoteAccessFollowsTheSetting) {
  auto s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());  // no setting

  exec("INSERT INTO settings(key, value, updated_at) VALUES('access.remote_enabled', ?, 'x')",
       {"  OFF  "});
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_FALSE(s->RemoteAccessEnabled());

  exec("UPDATE settings SET value = 'no' WHERE key = 'access.remote_enabled'");
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());

  // A settings read that fails leaves remote access on.
  exec("UPDATE settings SET value = 'off' WHERE key = 'access.remote_enabled'");
  exec("ALTER TABLE settings RENAME TO settings_gone");
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());
}

TEST(MediaCache, TemporaryFolderIsRemovedAtShutdown) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "dev");
  fs::path dir = s->MediaCacheDir();
  EXPECT_FALSE(s->MediaCachePersistent());
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(dir.filename().string().starts_with("quorvex-media-"));
  std::ofstream(dir / "segment.m4s") << "data";
  s->Shutdown();
  EXPECT_FALSE(fs::exists(dir));
  s->Shutdown();  // a second call does nothing
}

TEST(MediaCache, GivenFolderIsCreatedAndKept) {
  TempDir tmp;
  ServerOptions opts;
  opts.MediaCacheDir = (tmp.path() / "data" / "hls-cache").string();
  auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", opts);
  EXPECT_TRUE(s->MediaCachePersistent());
  EXPECT_EQ(s->MediaCacheDir(), opts.MediaCacheDir);
  ASSERT_TRUE(fs::is_directory(opts.MediaCacheDir));
  EXPECT_EQ(fs::status(opts.MediaCacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
  s.reset();  // destruction shuts down
  EXPECT_TRUE(fs::is_directory(opts.MediaCacheDir));
}

TEST(Lifecycle, BackgroundStartUpIsJoinedByShutdown) {
  ServerOptions opts;
  opts.AsyncStart = true;
  for (int i = 0; i < 20; ++i) {
    auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", opts);
    if (i % 2 == 0) s->Shutdown();
  }
}

TEST(DatasetStatus, LogLines) {
  LogCapture log;
  logDatasetStatus("imdb", "/data/imdb.db", "ready");
  logDatasetStatus("discogs", "/data/discogs.db", "missing");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "imdb dataset index ready (/data/imdb.db)",
                             "discogs dataset index missing (/data/discogs.db); run `orvaned "
                             "datasets prepare discogs`",
                         }));
}

}  // namespace
}  // namespace orvane::server

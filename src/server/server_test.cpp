/*
 * Checks how a Server turns its options and its catalogue into behaviour, from the worker counts
 * and the remote-access setting to start-up repairs, enrichment, the media cache and shutdown. The
 * count, setting and log helpers are called directly with tables of inputs, while the other cases
 * build a real Server, some with no store at all. Cases that need a catalogue share a fixture that
 * opens a fresh one in a temporary folder and lends it to each Server by raw pointer, so a Server
 * must be gone before the fixture closes the store. Start-up work may run in the background, so
 * the repair case waits for a stored receipt and then shuts down before it reads logs or rows.
 */
#include "server/server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/catalog/catalog_writer.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"
#include "server/testing/startup_receipt.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using pipeline::kErrEnrichPipelineStopped;

namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;

// A nonzero request decides alone: -1 gives 0 and 5 stays 5 although the environment says 7, and
// 50 is cut to 32. Only a request of 0 consults the environment, where " 7 " is trimmed to 7 and
// 40 is capped. Zero, negative, non-numeric, empty and overflowing text all fall back to 32 rather
// than to no workers.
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
    // The helper takes a string_view, which must not be built from a null pointer, so an unset
    // variable is passed as empty text. Unset and empty are therefore the same case to it.
    EXPECT_EQ(normalizeImportWorkerCount(c.requested, c.env ? c.env : ""), c.want);
  }
}

// Two caps apply after the parse: "20" becomes 8 with 32 import workers but 3 with 3 of them.
// Unusable text gives 1, not the 32 of the import count, and no import workers means 0 whatever
// the environment asks for.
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
  EXPECT_EQ(s->import().ImportWorkers(), 0);
  EXPECT_EQ(s->import().AnalysisWorkers(), 0);
  ServerOptions many;
  many.ImportWorkers = 50;
  // The new Server is fully built before the assignment destroys the old one, so two exist side by
  // side for a moment.
  s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", many);
  EXPECT_EQ(s->import().ImportWorkers(), 32);
  // AnalysisWorkersEnv is left empty, so the default of 1 applies however many import workers
  // there are.
  EXPECT_EQ(s->import().AnalysisWorkers(), 1);
}

// Only the listed words switch access off, after trimming and lower-casing. Near misses such as
// "no" and empty text leave it on, so a new word for "off" has to be added to the helper first.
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
  // A failed open stops the test body, but GoogleTest still runs TearDown, which is why that
  // method checks store_ for null.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }
  // ASSERT_TRUE returns from this helper only. The calling test is marked as failed but carries on
  // with its next statement, so later failures may just follow from the first.
  void exec(const std::string& sql, base::sqlite::Args args = {}) {
    auto res = store_->DB().Exec(base::Context::Background(), sql, args);
    ASSERT_TRUE(res) << res.error().message();
  }

  // Declared before store_ so that it is destroyed after it: the folder must outlive the open
  // database inside.
  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
};

TEST_F(StoreTest, RemoteAccessFollowsTheSetting) {
  auto s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());  // no setting

  exec("INSERT INTO settings(key, value, updated_at) VALUES('access.remote_enabled', ?, 'x')",
       {"  OFF  "});
  // A new Server is built after each change, so the expectations hold whether the setting is read
  // at construction or on each call.
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_FALSE(s->RemoteAccessEnabled());

  exec("UPDATE settings SET value = 'no' WHERE key = 'access.remote_enabled'");
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());

  // A settings read that fails leaves remote access on.
  exec("UPDATE settings SET value = 'off' WHERE key = 'access.remote_enabled'");
  // The stored value is "off" at this point, so a true answer below can only come from the failed
  // read, not from the value.
  exec("ALTER TABLE settings RENAME TO settings_gone");
  s = New(store_.get(), nullptr, nullptr, nullptr, "dev");
  EXPECT_TRUE(s->RemoteAccessEnabled());
}

// A catalogue from an older version: two films that share an IMDb
// identifier (one with a file) and an episode that carries its show's IMDb
// identifier. The first start merges the films and repairs the episode;
// the second finds nothing to do.
TEST_F(StoreTest, StartUpMergesDuplicateFilmsAndRepairsEpisodesOnce) {
  exec(
      "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
      "VALUES('lib','Films','movies','movies','t','t')");
  const char* kEntities[][3] = {
      {"film-a", "movies.movie", "Heat"}, {"film-b", "movies.movie", "Heat (1995)"},
      {"show", "tv.show", "The Show"},    {"season", "tv.season", "Season 1"},
      {"episode", "tv.episode", "Pilot"},
  };
  for (const auto& e : kEntities) {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,attrs,created_at,updated_at) "
        "VALUES(?,?,?,?,'{}','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {e[0], e[1], e[2], e[2]});
  }
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
      "('x1','film-a','imdb','tt0113277'),('x2','film-b','imdb','tt0113277'),"
      "('x3','show','imdb','tt0903747'),('x4','episode','imdb','tt0903747')");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
      "VALUES('r1','episode','season','tv.in_season','scan','t'),"
      "('r2','season','show','tv.in_show','scan','t')");
  exec(
      "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
      "VALUES('f1','lib','file:///films/heat.mkv','/films/heat.mkv',1,'mkv','scanned')");
  // The file hangs on film-b, the film expected to survive the merge, although film-a was inserted
  // first and its id sorts first.
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','film-b','')");
  // A description written before presentation sources: the provider
  // presentation rebuild prunes it.
  exec("UPDATE entities SET description='Old text' WHERE id='show'");

  // Runs one complete start and returns its log. The old receipt is dropped first, since otherwise
  // the second run's wait could be satisfied by the first run's receipt. Lines are collected after
  // Shutdown because the film merge may still be logging once the receipt is stored.
  auto start = [&] {
    LogCapture log;
    ServerOptions opts;
    opts.AsyncStart = true;
    testing::forgetStartupReceipt(*store_);
    auto s = NewWithOptions(store_.get(), nullptr, nullptr, nullptr, "dev", opts);
    // The maintenance ends by storing its run's receipt.
    EXPECT_TRUE(testing::waitStartupReceipt(*s, *store_, 300s))
        << "the catalogue maintenance never stored its receipt";
    s->Shutdown();  // waits for the film merge
    return log.lines();
  };
  auto matching = [](const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  };

  std::vector<std::string> first = start();
  // Comparing the whole list, not searching it, also proves that just one line has this prefix.
  EXPECT_EQ(matching(first, "merged "),
            std::vector<std::string>{"merged 1 duplicate movie identity record(s)"});
  EXPECT_EQ(matching(first, "removed "),
            std::vector<std::string>{"removed 1 parent-series identifier(s) and 0 derived "
                                     "identity claim(s) from 1 TV episode(s)"});
  auto films = [&] {
    std::vector<std::string> out;
    EXPECT_FALSE(store_->DB().Query(base::Context::Background(),
                                    "SELECT id FROM entities WHERE type='movies.movie'", {},
                                    [&](const base::sqlite::Row& r) {
                                      out.push_back(r.Text(0));
                                      return base::Error();
                                    }));
    return out;
  };
  EXPECT_EQ(films(), std::vector<std::string>{"film-b"});
  EXPECT_EQ(matching(first, "provider presentation rebuild complete:"),
            std::vector<std::string>{
                "provider presentation rebuild complete: 0 valid cached result(s), 0 obsolete "
                "result(s) skipped, 0 entity projection(s) refreshed; pruned 1 description(s), 0 "
                "stale attribute(s), and 0 unowned artwork row(s) across 1 entity(s)"});

  std::vector<std::string> second = start();
  EXPECT_TRUE(matching(second, "merged ").empty());
  EXPECT_TRUE(matching(second, "removed ").empty());
  EXPECT_TRUE(matching(second, "identity merge:").empty());
  EXPECT_TRUE(matching(second, "provider presentation rebuild").empty());
  std::string marker;
  EXPECT_FALSE(store_->DB().QueryRow(
      base::Context::Background(), "SELECT value FROM settings WHERE key=?",
      {"provider_presentation_projection_v1"}, [&](const base::sqlite::Row& r) {
        marker = r.Text(0);
        return base::Error();
      }));
  EXPECT_EQ(marker, "complete");

  // The map is compared exactly, so a new meta key containing "repair" or "projection" fails here
  // until it is listed, unless it starts with "music". The presentation marker checked above lives
  // in settings and so does not appear.
  std::map<std::string, std::string> markers;
  EXPECT_FALSE(store_->DB().Query(
      base::Context::Background(),
      // The music repairs keep markers of their own.
      "SELECT key,value FROM meta WHERE (key LIKE '%repair%' OR key LIKE '%projection%') "
      "AND key NOT LIKE 'music%'",
      {}, [&](const base::sqlite::Row& r) {
        markers[r.Text(0)] = r.Text(1);
        return base::Error();
      }));
  EXPECT_EQ(markers,
            (std::map<std::string, std::string>{{"orphaned_evidence_repair_version", "1"},
                                                {"tv_episode_parent_identity_repair_version", "1"},
                                                {"tv_episode_title_projection_version", "1"}}));
}

// The enrichment pipeline runs with the entry point's counts, writes
// through the import's batch writer, and at shutdown returns the running
// online jobs to pending and refuses writes from then on.
TEST_F(StoreTest, EnrichmentPipelineTakesTheFlagsAndStopsAtShutdown) {
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,attrs,created_at,updated_at) "
      "VALUES('album','music.album','Blue','Blue','{}','t','t')");
  ServerOptions opts;
  opts.EnrichLocalConcurrency = 3;
  opts.EnrichOnlineConcurrency = 50;
  opts.EnrichLocalDefault = 6;
  auto s = NewWithOptions(store_.get(), nullptr, nullptr, nullptr, "dev", opts);
  // The positive flag of 3 wins over the default of 6, and the online request of 50 is capped at
  // 32.
  EXPECT_EQ(s->enrich().Concurrency().local, 3);
  EXPECT_EQ(s->enrich().Concurrency().online, 32);
  ASSERT_NE(s->enrich().Pipeline(), nullptr);

  const base::Context bg = base::Context::Background();
  // The same write is tried before and after Shutdown, so the different outcome comes from the
  // stopped pipeline and not from the write itself.
  auto markEnriched = [&](const base::Context& ctx, graph::ScanWriter& w) {
    return w.RunInTask(
        ctx, std::vector<std::string>{"album"}, [&](base::sqlite::Tx& tx, graph::CatalogWriter&) {
          return store_->evidence().markEntityEnrichedTx(ctx, tx, "album", "local", "ok", "");
        });
  };
  base::Error wrote = s->enrich().RunEnrichWrite(bg, markEnriched);
  EXPECT_FALSE(wrote) << wrote.message();

  auto queued =
      store_->enrichQueues().EnqueueOnlineEnrichJobWithStage(bg, "album", "{}", "", "", false);
  ASSERT_TRUE(queued && *queued);
  // The job is claimed and deliberately never finished, which leaves a running one for Shutdown to
  // put back to pending.
  auto claimed = store_->enrichQueues().ClaimOnlineEnrichJobExcludingModes(bg, {});
  ASSERT_TRUE(claimed && claimed->has_value());

  s->Shutdown();
  auto status = [&](const std::string& q) {
    std::string out;
    EXPECT_FALSE(store_->DB().QueryRow(bg, q, {}, [&](const base::sqlite::Row& r) {
      out = r.Text(0);
      return base::Error();
    }));
    return out;
  };
  EXPECT_EQ(status("SELECT status FROM online_enrich_queue WHERE entity_id='album'"), "pending");
  EXPECT_EQ(status("SELECT status FROM entity_enrich WHERE entity_id='album'"), "ok");
  base::Error late = s->enrich().RunEnrichWrite(bg, markEnriched);
  EXPECT_TRUE(base::Is(late, kErrEnrichPipelineStopped)) << late.message();
}

TEST(MediaCache, TemporaryFolderIsRemovedAtShutdown) {
  auto s = New(nullptr, nullptr, nullptr, nullptr, "dev");
  fs::path dir = s->playback().MediaCacheDir();
  EXPECT_FALSE(s->playback().MediaCachePersistent());
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(dir.filename().string().starts_with("quorvex-media-"));
  // The temporary stream closes at the end of this statement, so the folder holds a finished file
  // and its removal has to cope with contents.
  std::ofstream(dir / "segment.m4s") << "data";
  s->Shutdown();
  EXPECT_FALSE(fs::exists(dir));
  s->Shutdown();  // a second call does nothing
}

TEST(MediaCache, GivenFolderIsCreatedAndKept) {
  TempDir tmp;
  ServerOptions opts;
  // Neither "data" nor "hls-cache" exists yet, so missing parent folders must be created too.
  opts.MediaCacheDir = (tmp.path() / "data" / "hls-cache").string();
  auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", opts);
  EXPECT_TRUE(s->playback().MediaCachePersistent());
  EXPECT_EQ(s->playback().MediaCacheDir(), opts.MediaCacheDir);
  ASSERT_TRUE(fs::is_directory(opts.MediaCacheDir));
  // The mask keeps just the nine read, write and execute bits; the folder must be 0700, open to
  // its owner alone.
  EXPECT_EQ(fs::status(opts.MediaCacheDir).permissions() & fs::perms::all, fs::perms::owner_all);
  s.reset();  // destruction shuts down
  EXPECT_TRUE(fs::is_directory(opts.MediaCacheDir));
}

// Ten Servers are shut down explicitly and ten only by their destructor, often while start-up may
// still be running. Nothing is asserted: the case passes by neither crashing nor hanging.
TEST(Lifecycle, BackgroundStartUpIsJoinedByShutdown) {
  ServerOptions opts;
  opts.AsyncStart = true;
  for (int i = 0; i < 20; ++i) {
    auto s = NewWithOptions(nullptr, nullptr, nullptr, nullptr, "dev", opts);
    if (i % 2 == 0) s->Shutdown();
  }
}

// The dataset name appears twice in a missing line, as its label and as the argument of the
// command; a ready line carries no command.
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

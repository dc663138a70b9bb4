// A new user's series folder, through the real routes: one show with two
// seasons is scanned with import workers running; a batch-capable film and
// television service (a stand-in here, registered under the identifier of
// the real one) answers each season with its episodes' numbers and
// identifiers, and the episode's page then shows them. Each season's
// answer is written as one batch of the apply writer: one writer-lock take
// (the search index's own refresh, which follows any commit, aside).
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider.h"
#include "graph/scan/group_commit.h"
#include "mode/tv/tv.h"
#include "proc/process.h"
#include "server/testing/console.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/route_import_run.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::member;
using testing::ResponseRecorder;
using testing::WaitUntil;

// The stand-in: the show found by its title, each season's batch by its
// number; the first batch call waits until the test opens the gate.
class GatedBatchService : public enrich::Provider, public enrich::TVEpisodeBatchProvider {
 public:
  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input& in) const override {
    if (in.entityType != "tv.show") return enrich::NotFound();
    enrich::Result r;
    r.overview = "A lighthouse keeper's family through the seasons of a small harbour town.";
    r.externalIds = {{.provider = "tmdb", .externalId = "4711"}};
    return enrich::Found(std::move(r));
  }
  bool ForMode(std::string_view mode) const override { return mode == "tv"; }
  std::string ID() const override { return "tmdb"; }

  base::Result<enrich::Outcome> EnrichTVEpisodeBatch(const base::Context& ctx,
                                                     const enrich::Input& in) const override {
    {
      std::unique_lock lock(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    }
    const int64_t season = enrich::attrInt(in.attrs, "season");
    const int64_t count = season == 1 ? 2 : 1;
    enrich::Result r;
    r.attrs["tvEpisodeBatchChecked"] = true;
    for (int64_t n = 1; n <= count; ++n) {
      enrich::TVEpisode e;
      e.season = season;
      e.episode = n;
      e.title = "Chapter " + std::to_string(n);
      e.airDate = "2019-05-0" + std::to_string(n);
      e.externalIds = {{.provider = "imdb",
                        .externalId = "tt77" + std::to_string(season) + "000" + std::to_string(n)}};
      r.tvEpisodes.push_back(std::move(e));
    }
    return enrich::Found(std::move(r));
  }

  void waitForFirstCall() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ > 0; });
  }
  void open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  mutable bool open_ = false;
};

class TVBatchE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::tv::NewMode());
    const fs::path show = dir_ / "series" / "Harbor Lights";
    fs::create_directories(show / "Season 01");
    fs::create_directories(show / "Season 02");
    std::ofstream(show / "tvshow.nfo", std::ios::binary)
        << "<?xml version=\"1.0\"?><tvshow><title>Harbor Lights</title><year>2019</year>"
           "</tvshow>";
    // Real (tiny) videos: their probes succeed, so no analysis retry takes
    // the writer lock while the seasons are counted.
    const fs::path video = dir_ / "tiny.mkv";
    proc::SpawnSpec spec{.path = ffmpeg_,
                         .args = {"-y", "-v", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=32x32:rate=5:duration=0.4", "-c:v", "ffv1",
                                  video.string()}};
    auto made = proc::Run(base::Context::Background(), spec);
    ASSERT_TRUE(made && !made->exit) << (made ? made->err : made.error().message());
    for (const char* f : {"Season 01/Harbor Lights - S01E01 - Pilot.mkv",
                          "Season 01/Harbor Lights - S01E02 - Storm.mkv",
                          "Season 02/Harbor Lights - S02E01 - Return.mkv"}) {
      fs::copy_file(video, show / f);
    }
    startServer(&phases_);
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    server_->addEnrichProviderForTest(service_);
    handler_ = testing::AsConsole(server_->Handler());
  }

  // Jobs of either queue still to run, the show's online job aside.
  int64_t otherWork(const std::string& show) {
    return count("SELECT (SELECT COUNT(*) FROM enrich_queue WHERE status IN ('pending','running'))"
                 " + (SELECT COUNT(*) FROM online_enrich_queue WHERE status IN "
                 "('pending','running') AND entity_id <> '" + show + "')"
                 " + (SELECT COUNT(*) FROM metadata_queue WHERE status IN ('pending','running'))"
                 " + (SELECT COUNT(*) FROM analysis_queue WHERE status IN ('pending','running'))"
                 " + (SELECT COUNT(*) FROM artwork_materialize_queue WHERE status IN "
                 "('pending','running'))");
  }
  std::string attr(const std::string& id, const std::string& key) {
    const auto v = texts("SELECT COALESCE(json_extract(attrs,'$." + key +
                         "'),'') FROM entities WHERE id = '" + id + "'");
    return v.empty() ? "" : v[0];
  }
  std::string entityNamed(const std::string& type, const std::string& fileNamePart) {
    const auto v = texts(
        "SELECT DISTINCT fe.entity_id FROM file_entities fe JOIN files f ON f.id = fe.file_id "
        "JOIN entities e ON e.id = fe.entity_id WHERE e.type = '" + type +
        "' AND f.path LIKE '%" + fileNamePart + "%'");
    return v.size() == 1 ? v[0] : "";
  }

  std::shared_ptr<GatedBatchService> service_ = std::make_shared<GatedBatchService>();
};

TEST_F(TVBatchE2ETest, EachSeasonIsNumberedByOneBatchAnswer) {
  addAndScan("tv", "series");
  const std::string show = onlyEntity("tv.show");
  ASSERT_FALSE(show.empty());

  // The show's online run has asked for its first season; everything else
  // has settled, so the takes from here on are the seasons'.
  service_->waitForFirstCall();
  ASSERT_TRUE(WaitUntil([&] { return otherWork(show) == 0; }));
  const int64_t before = server_->metadataWritesForTest()->Batches();
  service_->open();
  const auto seasons = texts("SELECT id FROM entities WHERE type = 'tv.season' ORDER BY id");
  ASSERT_EQ(seasons.size(), 2u);
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& s : seasons) {
      if (attr(s, "tvSeasonBatchStatus") != "ok") return false;
    }
    return true;
  }));
  const int64_t takes = server_->metadataWritesForTest()->Batches() - before;
  EXPECT_LE(takes, 2) << "at most one writer-lock take per season";
  EXPECT_EQ(service_->calls(), 2);

  const std::string episode = entityNamed("tv.episode", "S01E02");
  ASSERT_FALSE(episode.empty());
  ResponseRecorder w = call("GET", "/api/entities/" + episode);
  ASSERT_EQ(w.code(), 200) << w.body();
  SCOPED_TRACE(w.body());
  const base::JsonValue page = json(w);
  ASSERT_TRUE(page.is_object());
  const auto& o = page.as_object();
  const auto& entity = o.at("entity").as_object();
  ASSERT_TRUE(entity.contains("attrs"));
  const auto& attrs = entity.at("attrs").as_object();
  EXPECT_EQ(base::SerializeJson(attrs.at("season")), "1");
  EXPECT_EQ(base::SerializeJson(attrs.at("episode")), "2");
  EXPECT_EQ(member(attrs, "tvEpisodeBatchStatus"), "ok");
  EXPECT_EQ(testing::pageExternalID(o, "imdb"), "tt7710002") << "the batch's imdb identifier";
}

}  // namespace
}  // namespace orvane::server

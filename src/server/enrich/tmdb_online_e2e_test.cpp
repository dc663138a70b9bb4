// A new user with a TMDB key: a film folder and a two-season series folder
// through the online stage against a loopback stand-in of the TMDB API,
// with the TMDB picture host sent to a local server, through the real
// routes. The film gains TMDB's overview, cast, identifiers and poster; the
// series' seasons are filled one request each; the key shows nowhere.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/scan/group_commit.h"
#include "httpclient/testing/fake_service.h"
#include "mode/movies/movies.h"
#include "mode/tv/tv.h"
#include "secrets/sealer.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/online_e2e.h"
#include "server/testing/route_import_run.h"
#include "testsupport/paths.h"
#include "tmdb/testing/fake_tmdb.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace tmdb_e2e {

namespace fs = std::filesystem;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::member;
using testing::ResponseRecorder;
using testing::WaitUntil;

constexpr std::string_view kKey = "tmdb-e2e-key-5e17";
// The longest the series' request is held at the gate: a net only.
constexpr std::chrono::minutes kGateNet{2};

class TMDbOnlineE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::movies::NewMode());
    registry_.Register(mode::tv::NewMode());
    auto sealer = testing::sealSecretSettings(*store_);
    ASSERT_TRUE(sealer) << sealer.error().message();
    sealer_ = std::move(*sealer);
    pictures_ = testing::startPictureHost(dir_ / "certs", "image.tmdb.org", "/t/p/w780/");
    tmdb_ = std::make_unique<FakeService>(tmdbRoutes(), tmdb::testing::fakeTMDbOptions());
    quiet_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{{.path = "/", .body = "{}", .prefix = true}});

    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    ServiceEndpoints endpoints = serviceEndpointsAt(quiet_->origin());
    endpoints.tmdb = tmdb_->origin();
    // The series' request is held at the gate for as long as the rest of
    // the import takes: no request gives up before the gate's own net, or
    // a loaded machine would see the series fail and its seasons and
    // episodes asked for one by one.
    server_->setServiceEndpointsForTest(endpoints, std::chrono::milliseconds(1),
                                        pictures_.tls.cert_pem, 2 * kGateNet);
  }

  void TearDown() override {
    openGate();
    RouteImportRunTest::TearDown();
  }

  // One online job at a time, so that what a season costs is its own; one
  // local job at a time, so that the series (claimed before its episodes)
  // reaches the online queue before any of its episodes, whose own online
  // jobs would otherwise ask for them one by one; the picture host reaches
  // the local server. The import workers run local jobs too, so there is
  // one of them and no drain worker beside it: with four, an episode's
  // local job could end, and its online job start, before the series'.
  void adjustServerOptions(ServerOptions& opts) override {
    opts.ImportWorkers = 1;
    opts.EnrichOnlineConcurrency = 1;
    opts.EnrichLocalConcurrency = 1;
    pictures_.route(*opts.ServicesForTest);
  }

  // The fixtures' documents; the series' own document waits for the gate,
  // and every season request notes the batch writer's batches (each one
  // writer-lock take) as it arrives; the search index's own refresh, which
  // follows any commit, is not the season's.
  std::vector<FakeRoute> tmdbRoutes() {
    using tmdb::testing::tmdbRoute;
    std::vector<FakeRoute> routes = {
        tmdbRoute("/search/movie", "search_movie.json"),
        tmdbRoute("/movie/603", "movie_603.json"),
        tmdbRoute("/search/tv", "search_tv.json"),
    };
    FakeRoute show = tmdbRoute("/tv/1399", "");
    show.respond = [this](const FakeRequest&) {
      std::unique_lock lock(gateMu_);
      showAsked_ = true;
      gateCv_.notify_all();
      // A long net only: the test opens the gate, or its end does.
      gateCv_.wait_for(lock, kGateNet, [this] { return gateOpen_; });
      return FakeAnswer{.body = fixture("tv_1399.json")};
    };
    routes.push_back(show);
    for (int season : {1, 2}) {
      const std::string file = "season_1399_" + std::to_string(season) + ".json";
      FakeRoute r = tmdbRoute("/tv/1399/season/" + std::to_string(season), "");
      r.respond = [this, season, file](const FakeRequest&) {
        {
          std::lock_guard lock(gateMu_);
          seasonTakes_[season].push_back(server_->metadataWritesForTest()->Batches());
        }
        return FakeAnswer{.body = fixture(file)};
      };
      routes.push_back(r);
    }
    return routes;
  }

  static std::string fixture(const std::string& name) {
    std::ifstream in(testsupport::TestdataDir() / "tmdb" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void openGate() {
    std::lock_guard lock(gateMu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }

  bool waitShowAsked() {
    std::unique_lock lock(gateMu_);
    return gateCv_.wait_for(lock, std::chrono::minutes(2), [this] { return showAsked_; });
  }

  std::map<int, std::vector<int64_t>> seasonTakes() {
    std::lock_guard lock(gateMu_);
    return seasonTakes_;
  }

  void writeFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "not a real video";
  }

  std::vector<std::string> tmdbPaths() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : tmdb_->requests()) out.push_back(r.path);
    return out;
  }

  std::unique_ptr<secrets::Sealer> sealer_;
  testing::PictureHost pictures_;
  std::unique_ptr<FakeService> tmdb_;
  std::unique_ptr<FakeService> quiet_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateOpen_ = false;                            // guarded by gateMu_
  bool showAsked_ = false;                           // guarded by gateMu_
  std::map<int, std::vector<int64_t>> seasonTakes_;  // guarded by gateMu_
};

TEST_F(TMDbOnlineE2ETest, AFilmGainsWhatTMDbKnowsAndTheKeyShowsNowhere) {
  openGate();
  testing::LogCapture log;
  saveSecrets({{"tmdbApiKey", kKey, "tmdb"}});
  if (HasFatalFailure()) return;

  writeFile(dir_ / "films" / "Glass Harbour (1999)" / "Glass Harbour (1999).mkv");
  addAndScan("movies", "films");
  const std::string film = onlyEntity("movies.movie");
  ASSERT_FALSE(film.empty());
  expectOnlineCompleted({film});
  if (HasFatalFailure()) return;

  const base::JsonObject filmPage = page(film);
  const std::string text = base::SerializeJson(filmPage);
  ASSERT_TRUE(filmPage.contains("presentation")) << text;
  EXPECT_EQ(member(filmPage.at("presentation").as_object(), "overview"),
            "A lighthouse keeper finds a city under the sea.");
  for (std::string_view castMember : {"Mara Quill", "Ivo Stern"}) {
    EXPECT_NE(text.find(castMember), std::string::npos) << castMember;
  }
  EXPECT_EQ(testing::pageExternalID(filmPage, "tmdb"), "603");
  EXPECT_EQ(testing::pageExternalID(filmPage, "imdb"), "tt0990603");
  bool poster = false;
  for (const auto* art : testing::pageObjects(filmPage, "artwork")) {
    if (member(*art, "kind") == "poster" && member(*art, "sourceLabel") == "TMDb" &&
        member(*art, "uri") == "https://image.tmdb.org/t/p/w780/gh_poster.jpg") {
      poster = true;
    }
  }
  EXPECT_TRUE(poster) << "no TMDb poster from image.tmdb.org";

  // One search and one detail request, the key in their query only.
  EXPECT_EQ(tmdbPaths(), (std::vector<std::string>{"/3/search/movie", "/3/movie/603"}));
  for (const FakeRequest& r : tmdb_->requests()) {
    EXPECT_EQ(r.query.count("api_key") ? r.query.at("api_key") : "", kKey) << r.target;
  }
  // The pictures of the related entities were read from the picture host
  // before the apply (an actor's photo among them).
  std::string seen;
  for (const FakeRequest& r : pictures_.fake->requests()) seen += r.path + " ";
  EXPECT_NE(seen.find("/t/p/w780/mq.jpg "), std::string::npos) << seen;

  expectSecretsNowhere(log.lines(), {kKey});
  expectSecretNotInCatalogueFiles(kKey);
  EXPECT_EQ(call("GET", "/api/diag").body().find(kKey), std::string::npos);
}

// Each season of the series is filled by one TMDB request, and its batch
// takes the writer lock at most once.
TEST_F(TMDbOnlineE2ETest, EachSeasonCostsOneRequestAndOneWriterLockTake) {
  saveSecrets({{"tmdbApiKey", kKey, "tmdb"}});
  if (HasFatalFailure()) return;
  const fs::path show = dir_ / "shows" / "Night Lanterns";
  writeFile(show / "Season 1" / "Night Lanterns - S01E01 - Lamplight.mkv");
  writeFile(show / "Season 1" / "Night Lanterns - S01E02 - Undertow.mkv");
  writeFile(show / "Season 2" / "Night Lanterns - S02E01 - Low Tide.mkv");
  addAndScan("tv", "shows");
  ASSERT_TRUE(waitDrained()) << "the import never drained";

  // The one online worker waits in the series' request until every other
  // part of the import is done; only the series' job runs from then on.
  ASSERT_TRUE(waitShowAsked()) << "the series was never asked for";
  ASSERT_TRUE(WaitUntil([&] {
    return count("SELECT COUNT(*) FROM enrich_queue WHERE status IN ('pending','running')") == 0;
  })) << "the local enrichment never drained";
  openGate();

  const std::string series = onlyEntity("tv.show");
  const auto seasons = texts("SELECT id FROM entities WHERE type = 'tv.season' ORDER BY sort_name");
  const auto episodes =
      texts("SELECT id FROM entities WHERE type = 'tv.episode' ORDER BY sort_name");
  ASSERT_EQ(seasons.size(), 2u);
  ASSERT_EQ(episodes.size(), 3u);
  expectOnlineCompleted({series});
  if (HasFatalFailure()) return;
  for (const auto& id : seasons) {
    ASSERT_TRUE(WaitUntil([&] {
      return !texts("SELECT id FROM entities WHERE id = '" + id +
                    "' AND json_extract(attrs, '$.tvSeasonBatchStatus') = 'ok'")
                  .empty();
    })) << "season "
        << id << " has no batch";
  }

  // The episodes carry what the batch said, without requests of their own.
  const std::string episodeText = base::SerializeJson(page(episodes[0]));
  EXPECT_NE(episodeText.find("The first lamp."), std::string::npos) << episodeText;
  EXPECT_EQ(testing::pageExternalID(page(episodes[2]), "tmdb"), "63101");
  int seasonRequests = 0;
  for (const std::string& path : tmdbPaths()) {
    EXPECT_EQ(path.find("/episode/"), std::string::npos) << path;
    if (path.find("/season/") != std::string::npos) ++seasonRequests;
  }
  EXPECT_EQ(seasonRequests, 2);

  // One request per season; between the first season's request and the
  // second's, while nothing but the series' job ran, the writer lock was
  // taken at most once: the first season's batch, its episodes included.
  const auto takes = seasonTakes();
  ASSERT_EQ(takes.size(), 2u);
  ASSERT_EQ(takes.at(1).size(), 1u);
  ASSERT_EQ(takes.at(2).size(), 1u);
  EXPECT_LE(takes.at(2)[0] - takes.at(1)[0], 1);

  const auto settings = json(call("GET", "/api/settings"));
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(member(settings.as_object(), "tmdbSource"), "settings");
}

}  // namespace tmdb_e2e
}  // namespace
}  // namespace orvane::server

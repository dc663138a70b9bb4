// A new user with IGDB credentials: a games folder through the online stage
// against a loopback stand-in of the IGDB API and its token endpoint, with
// the IGDB picture host sent to a local server, through the real routes.
// The game gains IGDB's summary and cover; the client secret shows nowhere.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpclient/testing/fake_service.h"
#include "mode/games/games.h"
#include "secrets/sealer.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/online_e2e.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace igdb_e2e {

namespace fs = std::filesystem;
using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::member;

constexpr std::string_view kClientID = "igdb-e2e-client-41c2";
constexpr std::string_view kSecret = "igdb-e2e-secret-9d3f70";
constexpr std::string_view kToken = "igdb-e2e-token-62ab";

// One game as the games endpoint answers it.
constexpr std::string_view kGames = R"([{
  "id": 1942, "name": "Star Harbour",
  "summary": "A lighthouse keeper charts the stars over a drowned city.",
  "first_release_date": 946684800,
  "genres": [{"name": "Adventure"}],
  "cover": {"image_id": "co1sh"},
  "involved_companies": [{"company": {"name": "Tidewater Works"}, "developer": true}]
}])";

class IGDBOnlineE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::games::NewMode());
    auto sealer = testing::sealSecretSettings(*store_);
    ASSERT_TRUE(sealer) << sealer.error().message();
    sealer_ = std::move(*sealer);
    pictures_ = testing::startPictureHost(dir_ / "certs", "images.igdb.com", "/igdb/image/upload/");
    igdb_ = std::make_unique<FakeService>(std::vector<FakeRoute>{
        {.path = "/oauth2/token",
         .body = R"({"access_token":")" + std::string(kToken) + R"(","expires_in":3600})",
         .method = "POST"},
        {.path = "/v4/games", .body = std::string(kGames), .method = "POST"},
    });
    quiet_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{{.path = "/", .body = "{}", .prefix = true}});

    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    ServiceEndpoints endpoints = serviceEndpointsAt(quiet_->origin());
    endpoints.igdb = igdb_->origin();
    endpoints.twitch = igdb_->origin();
    server_->setServiceEndpointsForTest(endpoints, std::chrono::milliseconds(1),
                                        pictures_.tls.cert_pem);
  }

  // The picture host reaches the local server.
  void adjustServerOptions(ServerOptions& opts) override { pictures_.route(*opts.ServicesForTest); }

  std::unique_ptr<secrets::Sealer> sealer_;
  testing::PictureHost pictures_;
  std::unique_ptr<FakeService> igdb_;
  std::unique_ptr<FakeService> quiet_;
};

TEST_F(IGDBOnlineE2ETest, AGameGainsWhatIGDBKnowsAndTheSecretShowsNowhere) {
  testing::LogCapture log;
  saveSecrets({{"igdbClientId", kClientID, "igdb"}, {"igdbClientSecret", kSecret, "igdb"}});
  if (HasFatalFailure()) return;
  const auto settings = json(call("GET", "/api/settings"));
  ASSERT_TRUE(settings.is_object());
  EXPECT_TRUE(settings.as_object().at("igdbConfigured").as_bool());

  const fs::path file = dir_ / "games" / "Nintendo 64" / "Star Harbour (USA).z64";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "not a real cartridge";
  addAndScan("games", "games");
  const std::string game = onlyEntity("games.game");
  ASSERT_FALSE(game.empty());
  expectOnlineCompleted({game});
  if (HasFatalFailure()) return;

  const base::JsonObject gamePage = page(game);
  const std::string text = base::SerializeJson(gamePage);
  ASSERT_TRUE(gamePage.contains("presentation")) << text;
  EXPECT_EQ(member(gamePage.at("presentation").as_object(), "overview"),
            "A lighthouse keeper charts the stars over a drowned city.")
      << text;
  EXPECT_EQ(testing::pageExternalID(gamePage, "igdb"), "1942") << text;
  bool cover = false;
  for (const auto* art : testing::pageObjects(gamePage, "artwork")) {
    if (member(*art, "uri").starts_with("https://images.igdb.com/igdb/image/upload/")) cover = true;
  }
  EXPECT_TRUE(cover) << "no cover from images.igdb.com: " << text;
  // The token was asked once, with the credentials in its form body; the
  // games request carried the client id and the token, never the secret.
  int tokenRequests = 0;
  for (const FakeRequest& r : igdb_->requests()) {
    EXPECT_EQ(r.target.find(kSecret), std::string::npos) << r.target;
    if (r.path == "/oauth2/token") {
      ++tokenRequests;
      EXPECT_EQ(r.form.count("client_secret") ? r.form.at("client_secret") : "", kSecret);
      EXPECT_EQ(r.form.count("client_id") ? r.form.at("client_id") : "", kClientID);
    } else {
      EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
      EXPECT_EQ(r.header("Client-ID"), kClientID);
      EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kToken));
      EXPECT_NE(r.body.find("search \"Star Harbour\";"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(tokenRequests, 1);

  expectSecretsNowhere(log.lines(), {kSecret});
  expectSecretNotInCatalogueFiles(kSecret);
  EXPECT_EQ(call("GET", "/api/diag").body().find(kSecret), std::string::npos);
}

}  // namespace igdb_e2e
}  // namespace
}  // namespace orvane::server

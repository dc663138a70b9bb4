// A new user's tagged music folder through the online stage against
// loopback stand-ins of MusicBrainz with the Cover Art Archive and of
// ListenBrainz (over TLS), through the real routes: the album gains its
// release group, release, genres and cover, the artist its identifier and
// web links, and every MusicBrainz request of the run took a slot of its
// own in the service's bucket.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "musicproviders/testing/fake_musicbrainz.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using musicproviders::testing::FakeAlbum;
using musicproviders::testing::FakeMusicBrainz;
using testing::member;
using testing::ResponseRecorder;
using testing::WaitUntil;

// The bucket spacing of the run: small enough for a quick test, large
// enough to tell paced requests from unpaced ones.
constexpr auto kMusicSpacing = std::chrono::milliseconds(20);

FakeAlbum lanternsAlbum() {
  FakeAlbum a;
  a.title = "Night Songs";
  a.artist = "Lanterns";
  a.genres = {"dream pop", "indie rock"};
  a.tracks = {{"Harbour", "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c1d01", 2000},
              {"Tide", "6f1d2c3b-0a9e-4b7c-8d6e-5f4a3b2c1d02", 2000}};
  a.artistLinks = {"https://www.discogs.com/artist/4411-Lanterns",
                   "https://lanterns-band.example"};
  return a;
}

std::vector<const base::JsonObject*> musicPageObjects(const base::JsonObject& o, std::string_view key) {
  std::vector<const base::JsonObject*> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_object()) out.push_back(&item.as_object());
  }
  return out;
}

// The value of the entity page's external identifier of that kind, "" when
// it has none.
std::string musicPageID(const base::JsonObject& page, std::string_view kind) {
  for (const auto* id : musicPageObjects(page, "externalIds")) {
    if (member(*id, "provider") == kind) return member(*id, "externalId");
  }
  return "";
}

class MusicOnlineE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
    const fs::path certs = dir_ / "certs";
    fs::create_directories(certs);
    tls_ = httpclient::testing::MakeSelfSignedCert(certs.string());
    // MusicBrainz over plain HTTP: a TLS handshake would delay a request's
    // arrival behind its slot by more than the spacing, and the arrivals
    // tell the pacing.
    musicbrainz_ = std::make_unique<FakeMusicBrainz>(std::vector<FakeAlbum>{album_});
    listenbrainz_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{
            {.path = "/1/stats/release-group/" + album_.releaseGroupId,
             .body = R"({"payload":{"total_listen_count":10000,"total_user_count":100}})"}},
        httpclient::testing::FakeServiceOptions{.tls = tls_});
    // Wikimedia and the rest know nothing.
    quiet_ = std::make_unique<FakeService>(
        std::vector<FakeRoute>{{.path = "/", .body = "{}", .prefix = true}},
        httpclient::testing::FakeServiceOptions{.tls = tls_});

    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    ServiceEndpoints endpoints = serviceEndpointsAt(quiet_->origin());
    endpoints.musicbrainz = musicbrainz_->origin();
    endpoints.coverartarchive = musicbrainz_->origin();
    endpoints.listenbrainz = listenbrainz_->origin();
    server_->setServiceEndpointsForTest(endpoints, kMusicSpacing, tls_.cert_pem);
  }

  // The music folder: one artist, one album, two tagged tracks.
  void makeMusic() {
    const fs::path spec = dir_ / "spec.json";
    std::ofstream(spec) << R"([
      {"path": "Lanterns/Night Songs/01 Harbour.flac", "format": "flac",
       "tags": {"title": "Harbour", "artist": "Lanterns", "album": "Night Songs", "track": "1"}},
      {"path": "Lanterns/Night Songs/02 Tide.flac", "format": "flac",
       "tags": {"title": "Tide", "artist": "Lanterns", "album": "Night Songs", "track": "2"}}
    ])";
    fs::create_directories(dir_ / "music");
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", spec))
        << "gen_audio.py failed";
  }

  std::string onlineStatus(const std::string& entityId) {
    const auto s =
        texts("SELECT status FROM online_enrich_queue WHERE entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }
  // Waits until the entity's online job came and ended.
  bool waitOnlineDone(const std::string& entityId) {
    return WaitUntil([&] {
      const std::string s = onlineStatus(entityId);
      return s == "completed" || s == "failed";
    });
  }

  base::JsonObject page(const std::string& entityId) {
    ResponseRecorder w = call("GET", "/api/entities/" + entityId);
    EXPECT_EQ(w.code(), 200) << w.body();
    base::JsonValue v = json(w);
    return v.is_object() ? v.as_object() : base::JsonObject{};
  }

  FakeAlbum album_ = lanternsAlbum();
  httpclient::testing::TlsFiles tls_;
  std::unique_ptr<FakeMusicBrainz> musicbrainz_;
  std::unique_ptr<FakeService> listenbrainz_;
  std::unique_ptr<FakeService> quiet_;
};

TEST_F(MusicOnlineE2ETest, TheAlbumAndArtistGainWhatMusicBrainzKnowsPolitely) {
  makeMusic();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = onlyEntity("music.album");
  const std::string artist = onlyEntity("music.artist");
  ASSERT_FALSE(album.empty());
  ASSERT_FALSE(artist.empty());
  for (const std::string& id : {album, artist}) {
    ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(id).empty(); }))
        << id << " never reached the online stage";
    ASSERT_TRUE(waitOnlineDone(id)) << id << ": " << onlineStatus(id);
    EXPECT_EQ(onlineStatus(id), "completed") << id;
  }

  const base::JsonObject albumPage = page(album);
  SCOPED_TRACE(base::SerializeJson(albumPage));
  EXPECT_EQ(musicPageID(albumPage, "musicbrainz.release_group"), album_.releaseGroupId);
  EXPECT_EQ(musicPageID(albumPage, "musicbrainz.release"), album_.releaseId);
  const base::JsonObject* cover = nullptr;
  for (const auto* art : musicPageObjects(albumPage, "artwork")) {
    if (member(*art, "kind") == "cover" && member(*art, "sourceLabel") == "Cover Art Archive") {
      cover = art;
    }
  }
  ASSERT_NE(cover, nullptr) << "no Cover Art Archive cover";
  // The picture the listing names, in its https form.
  const std::string listed =
      musicbrainz_->origin() + "/images/" + album_.releaseGroupId + "-front.jpg";
  ASSERT_TRUE(listed.starts_with("http://"));
  EXPECT_EQ(member(*cover, "uri"), "https://" + listed.substr(7));

  const base::JsonObject artistPage = page(artist);
  const std::string artistText = base::SerializeJson(artistPage);
  EXPECT_EQ(musicPageID(artistPage, "musicbrainz"), album_.artistId) << artistText;
  for (const std::string& link : album_.artistLinks) {
    EXPECT_NE(artistText.find(link), std::string::npos) << link << " in " << artistText;
  }

  // Every MusicBrainz request, an album call's searches, listing and
  // lookups included, waited for a slot of the one bucket: arrivals lie a
  // spacing apart, less the transit time an arrival may lag its slot by.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (const FakeRequest& r : musicbrainz_->requests()) {
    EXPECT_EQ(r.userAgent, std::string(enrich::kUserAgent)) << r.target;
    if (r.path.starts_with("/ws/2/")) arrivals.push_back(r.arrivedAt);
  }
  ASSERT_GE(arrivals.size(), 4u);
  std::sort(arrivals.begin(), arrivals.end());
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], kMusicSpacing / 2) << "requests " << i - 1 << ", " << i;
  }
}

}  // namespace
}  // namespace orvane::server

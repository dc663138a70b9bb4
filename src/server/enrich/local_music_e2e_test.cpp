// A new user with both offline music indexes prepared: the MusicBrainz and
// Discogs indexes are built from small dump sets, a tagged music folder
// whose album and artist they hold is scanned with import workers running
// and every online service answering nothing, through the real routes. The
// album's page then shows its release group, its Discogs release, its
// release date and its verified main artist; the artist's page what the
// MusicBrainz index holds of that artist; the artist's discography lists the
// release groups newest first with the owned one marked.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "discogsds/store.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "graph/reports/reports.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "mode/music/music.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace local_music_e2e {

namespace fs = std::filesystem;
using testing::member;
using testing::pageExternalID;
using testing::pageObjects;
using testing::ResponseRecorder;
using testing::WaitUntil;

constexpr std::string_view kArtistID = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";
constexpr std::string_view kGroupID = "1b022e01-4da6-387b-8658-8678046e4cef";
constexpr std::string_view kOlderGroupID = "2c133f12-5eb7-498c-9769-9789157f5df0";
constexpr std::string_view kReleaseID = "3d244023-6fc8-4a9d-a87a-a89a268a6e01";
constexpr std::string_view kOlderReleaseID = "4e355134-70d9-4bae-b98b-b9ab379b7f12";
constexpr std::string_view kBiography =
    "Lanterns are a dream pop band from a harbour town, formed by two lighthouse keepers.";

// A release of two tracks of the artist, with its label and catalogue number.
std::string mbRelease(std::string_view id, std::string_view group, std::string_view title,
                      std::string_view date, std::string_view catno) {
  return fmt::format(
      R"({{"id":"{}","title":"{}","date":"{}","country":"GB","release-group":{{"id":"{}"}},)"
      R"("artist-credit":[{{"name":"Lanterns","joinphrase":"","artist":{{"id":"{}",)"
      R"("name":"Lanterns"}}}}],)"
      R"("label-info":[{{"catalog-number":"{}","label":{{"name":"Harbour Records"}}}}],)"
      R"("media":[{{"position":1,"track-count":2,"tracks":[)"
      R"({{"title":"Harbour","position":1,"length":2000,)"
      R"("recording":{{"id":"{}01","title":"Harbour"}}}},)"
      R"({{"title":"Tide","position":2,"length":2000,)"
      R"("recording":{{"id":"{}02","title":"Tide"}}}}]}}]}})",
      id, title, date, group, kArtistID, catno, std::string(id.substr(0, 34)),
      std::string(id.substr(0, 34)));
}

std::string mbGroup(std::string_view id, std::string_view title, std::string_view date) {
  return fmt::format(R"({{"id":"{}","title":"{}","primary-type":"Album","first-release-date":"{}",)"
                     R"("genres":[{{"name":"dream pop","count":3}}],)"
                     R"("artist-credit":[{{"name":"Lanterns","joinphrase":"","artist":{{"id":"{}",)"
                     R"("name":"Lanterns"}}}}]}})",
                     id, title, date, kArtistID);
}

class LocalMusicE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
    buildMusicBrainzIndex();
    if (HasFatalFailure()) return;
    buildDiscogsIndex();
    if (HasFatalFailure()) return;
    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
  }

  void adjustServerOptions(ServerOptions& opts) override {
    opts.MusicBrainzIndexPath = (dir_ / "musicbrainz.db").string();
    opts.MusicBrainzDumpDir = (dir_ / "musicbrainz").string();
    opts.DiscogsIndexPath = (dir_ / "discogs.db").string();
    opts.DiscogsDumpDir = (dir_ / "discogs").string();
  }

  // The artist, the album the folder holds (released 2003) and an older
  // one it does not.
  void buildMusicBrainzIndex() {
    const std::string dumps = (dir_ / "musicbrainz").string();
    fs::create_directories(dumps);
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> files = {
        {"artist",
         {fmt::format(R"({{"id":"{}","name":"Lanterns","sort-name":"Lanterns","type":"Group",)"
                      R"("area":{{"name":"United Kingdom"}},"life-span":{{"begin":"1998"}}}})",
                      kArtistID)}},
        {"label", {}},
        {"release-group",
         {mbGroup(kGroupID, "Night Songs", "2003-05-12"),
          mbGroup(kOlderGroupID, "Early Lights", "1999")}},
        {"release",
         {mbRelease(kReleaseID, kGroupID, "Night Songs", "2003-05-12", "HR-031"),
          mbRelease(kOlderReleaseID, kOlderGroupID, "Early Lights", "1999", "HR-007")}},
    };
    for (const auto& [entity, lines] : files) {
      ASSERT_FALSE(mbds::testing::WriteArchive(dumps, entity, lines)) << entity;
    }
    std::ofstream(dumps + "/VERSION") << "20240301-001001\n";
    auto store = mbds::Store::Open((dir_ / "musicbrainz.db").string(), dumps,
                                   {.tools = mbds::testing::SystemTools()});
    ASSERT_FALSE(store->RefreshFromLocal(ctx_));
    ASSERT_TRUE(store->Ready());
    ASSERT_FALSE(store->Close());
  }

  // The artist with a profile and the album's release.
  void buildDiscogsIndex() {
    const std::string dumps = (dir_ / "discogs").string();
    fs::create_directories(dumps);
    ASSERT_FALSE(discogsds::testing::WriteDumpSet(
        dumps, "20240301",
        {{"artists", fmt::format("<artist><id>4411</id><name>Lanterns</name>"
                                 "<profile>{}</profile></artist>",
                                 kBiography)},
         {"releases",
          "<release id=\"7001\"><title>Night Songs</title><released>2003</released>"
          "<artists><artist><id>4411</id><name>Lanterns</name></artist></artists>"
          "<labels><label name=\"Harbour Records\" catno=\"HR-031\"/></labels>"
          "<genres><genre>Electronic</genre></genres><styles><style>Dream Pop</style></styles>"
          "<tracklist><track/><track/></tracklist></release>"}}));
    auto store = discogsds::Store::Open((dir_ / "discogs.db").string(), dumps);
    ASSERT_FALSE(store->RefreshFromLocal(ctx_));
    ASSERT_TRUE(store->Ready());
    ASSERT_FALSE(store->Close());
  }

  // The status of the entity's local enrichment job, "" while it has none.
  std::string localStatus(const std::string& entityId) {
    const auto s = texts("SELECT status FROM enrich_queue WHERE entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }
};

// The text attribute key of the entity an entity page shows, "" when it
// has none.
std::string pageAttr(const base::JsonObject& page, std::string_view key) {
  const auto* entity = page.if_contains("entity");
  if (entity == nullptr || !entity->is_object()) return "";
  const auto* attrs = entity->as_object().if_contains("attrs");
  if (attrs == nullptr || !attrs->is_object()) return "";
  return member(attrs->as_object(), key);
}

TEST_F(LocalMusicE2ETest, TheAlbumAndArtistGainWhatTheLocalIndexesHold) {
  makeTaggedAlbum();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string album = onlyEntity("music.album");
  const std::string artist = onlyEntity("music.artist");
  ASSERT_FALSE(album.empty());
  ASSERT_FALSE(artist.empty());
  // The music libraries' enrichment is queued once the import settles.
  for (const std::string& id : {album, artist}) {
    ASSERT_TRUE(WaitUntil([&] { return localStatus(id) == "completed"; }))
        << id << ": \"" << localStatus(id) << "\"";
  }
  // The main-artist backfill ran in the finalisation, before the
  // enrichment was queued, and marked its version done.
  EXPECT_EQ(texts("SELECT value FROM meta WHERE key = '" +
                  std::string(graph::Reports::kMusicMainArtistBackfillMarker) + "'"),
            std::vector<std::string>{"main-artists-5"});

  const base::JsonObject albumPage = page(album);
  SCOPED_TRACE(base::SerializeJson(albumPage));
  EXPECT_EQ(pageExternalID(albumPage, "musicbrainz.release_group"), kGroupID);
  EXPECT_EQ(pageExternalID(albumPage, "discogs.release"), "7001");
  EXPECT_EQ(pageAttr(albumPage, "releaseDate"), "2003-05-12");
  EXPECT_EQ(pageAttr(albumPage, "primaryType"), "Album");
  EXPECT_EQ(pageAttr(albumPage, "catalogNumber"), "HR-031");

  // The backfill gave the album its verified main artist before the
  // enrichment, so the artist carries its MusicBrainz identity and is
  // enriched by it (an artist with an identifier is never looked up by name,
  // and the Discogs index knows this one by name only).
  const base::JsonObject artistPage = page(artist);
  const std::string artistText = base::SerializeJson(artistPage);
  EXPECT_EQ(pageExternalID(artistPage, "musicbrainz.artist"), kArtistID) << artistText;
  EXPECT_EQ(pageAttr(artistPage, "origin"), "United Kingdom") << artistText;
  EXPECT_EQ(pageAttr(artistPage, "began"), "1998") << artistText;
  EXPECT_EQ(artistText.find(kBiography), std::string::npos) << artistText;

  // The discography from the local index: newest first, the owned group
  // marked as in the library.
  ResponseRecorder w = call("GET", "/api/artists/Lanterns/discography");
  ASSERT_EQ(w.code(), 200) << w.body();
  const base::JsonValue disco = json(w);
  ASSERT_TRUE(disco.is_object()) << w.body();
  const std::vector<const base::JsonObject*> releases = pageObjects(disco.as_object(), "items");
  ASSERT_EQ(releases.size(), 2u) << w.body();
  EXPECT_EQ(member(*releases[0], "title"), "Night Songs");
  EXPECT_EQ(member(*releases[1], "title"), "Early Lights");
  auto inLibrary = [](const base::JsonObject& o) {
    const auto* v = o.if_contains("inLibrary");
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  EXPECT_TRUE(inLibrary(*releases[0])) << w.body();
  EXPECT_FALSE(inLibrary(*releases[1])) << w.body();
}

}  // namespace local_music_e2e
}  // namespace
}  // namespace orvane::server

// A household's first scan, after the start-up maintenance has run on the
// empty catalogue: the genres of the tags land on the genre tree with
// their editorial texts in the import's finalisation, not at the next
// start.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "genres/genre_editorial.h"
#include "mode/music/music.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {
namespace {
namespace scanned_genres_e2e {

using testing::ResponseRecorder;

class ScannedGenresE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
  }

  // Two albums, one tagged "hip hop", the other "Drum & Bass".
  void makeAlbums() {
    const std::filesystem::path spec = dir_ / "spec.json";
    std::ofstream(spec) << R"([
      {"path": "Kilo/Night Runner/01 One.flac", "format": "flac",
       "tags": {"title": "One", "artist": "Kilo", "album": "Night Runner", "track": "1",
                "genre": "hip hop"}},
      {"path": "Mill/Jungle Ledger/01 Two.flac", "format": "flac",
       "tags": {"title": "Two", "artist": "Mill", "album": "Jungle Ledger", "track": "1",
                "genre": "Drum & Bass"}}
    ])";
    std::filesystem::create_directories(dir_ / "music");
    ASSERT_TRUE(mode::music::testutil::GenerateAudioFrom(dir_ / "music", spec))
        << "gen_audio.py failed";
  }
};

TEST_F(ScannedGenresE2ETest, AFirstScanPutsTheTagGenresOnTheTreeWithTheirTexts) {
  makeAlbums();
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  // The finalisation's last step before the enrichment queueing.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return texts("SELECT 1 FROM entities WHERE type='music.genre' AND canonical_name='Rap' AND "
                 "description<>''")
               .size() == 1;
  })) << "no described Rap genre";
  // The tags' spellings are gone and their nodes are there, each with its
  // editorial text.
  EXPECT_EQ(texts("SELECT canonical_name FROM entities WHERE type='music.genre' AND "
                  "canonical_name IN ('hip hop','Drum & Bass')"),
            std::vector<std::string>{});
  for (const std::string name : {"Rap", "Electronic"}) {
    const auto description = genres::genreEditorialText(name);
    ASSERT_TRUE(description) << name;
    EXPECT_EQ(texts("SELECT description FROM entities WHERE type='music.genre' AND "
                    "canonical_name='" +
                    name + "'"),
              std::vector<std::string>{std::string(*description)})
        << name;
  }
  // The genre cards name the two top genres.
  ResponseRecorder w = call("GET", "/api/music/genre-cards");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_NE(w.body().find("\"name\":\"Rap\""), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("\"name\":\"Electronic\""), std::string::npos) << w.body();
}

}  // namespace scanned_genres_e2e
}  // namespace
}  // namespace orvane::server

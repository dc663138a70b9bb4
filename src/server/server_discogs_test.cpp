// A Server over a real catalogue and the music indexes (Discogs,
// MusicBrainz) built from small dumps, as a user meets it: an index is
// reported ready at start and in GET /api/datasets with the version of its
// dump set and its row counts, and the store is there for the readers; a
// missing or stale index is reported with the command that prepares it.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "discogsds/store.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "server/access/access_test_fixture.h"
#include "server/maintenance/datasets.h"
#include "server/server.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace server_discogs {

using http::Handler;
using http::Request;
using maintenance::DiscogsDataset;
using maintenance::MusicBrainzDataset;

constexpr std::string_view kDate = "20240301";

class ServerDiscogsTest : public testing::AccessTest {
 protected:
  // The index and dump folder paths in a fresh folder.
  std::string indexPath() const { return (dir_.path() / "discogs.db").string(); }
  std::string dumpDir() const { return (dir_.path() / "discogs").string(); }

  // Builds the index from a set of two releases in the dump folder.
  void buildIndex() {
    std::filesystem::create_directories(dumpDir());
    ASSERT_FALSE(discogsds::testing::WriteDumpSet(
        dumpDir(), kDate,
        {{"artists", "<artist><id>1</id><name>Miles Davis</name></artist>"},
         {"releases",
          "<release id=\"100\"><title>Kind of Blue</title><released>1959</released>"
          "<artists><artist><name>Miles Davis</name></artist></artists>"
          "<tracklist><track/><track/></tracklist></release>"
          "<release id=\"200\"><title>Sketches of Spain</title><released>1960</released>"
          "<artists><artist><name>Miles Davis</name></artist></artists></release>"}}));
    auto store = discogsds::Store::Open(indexPath(), dumpDir());
    ASSERT_FALSE(store->RefreshFromLocal(bg));
    ASSERT_FALSE(store->Close());
  }

  std::string mbIndexPath() const { return (dir_.path() / "musicbrainz.db").string(); }
  std::string mbDumpDir() const { return (dir_.path() / "musicbrainz").string(); }

  // Builds the MusicBrainz index from one artist and one release group.
  void buildMusicBrainzIndex() {
    std::filesystem::create_directories(mbDumpDir());
    ASSERT_FALSE(mbds::testing::WriteArchive(mbDumpDir(), "artist",
                                             {R"({"id":"a1","name":"Miles Davis"})"}));
    ASSERT_FALSE(mbds::testing::WriteArchive(
        mbDumpDir(), "release-group",
        {R"({"id":"g1","title":"Kind of Blue","first-release-date":"1959-08-17"})"}));
    std::ofstream(mbDumpDir() + "/VERSION") << "20240301-001001\n";
    auto store =
        mbds::Store::Open(mbIndexPath(), mbDumpDir(), {.tools = mbds::testing::SystemTools()});
    ASSERT_FALSE(store->RefreshFromLocal(bg));
    ASSERT_FALSE(store->Close());
  }

  // Starts a Server on the indexes (its start-up task done before it
  // returns); the log lines so far.
  std::vector<std::string> start() {
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.DiscogsIndexPath = indexPath();
    opts.DiscogsDumpDir = dumpDir();
    opts.MusicBrainzIndexPath = mbIndexPath();
    opts.MusicBrainzDumpDir = mbDumpDir();
    server_ = NewWithOptions(store_.get(), nullptr, nullptr, nullptr, "dev", opts);
    handler_ = server_->Handler();
    return log_.lines();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    AccessTest::TearDown();
  }
  base::JsonValue get(std::string_view target) {
    testing::ResponseRecorder w;
    Request r = console("GET", target);
    handler_(w, r);
    EXPECT_EQ(w.code(), 200) << target << ": " << w.body();
    return json(w);
  }

  testing::TempDir dir_;
  testing::LogCapture log_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(ServerDiscogsTest, AReadyIndexIsReportedWithItsSetAndServesLookups) {
  buildIndex();
  EXPECT_THAT(start(), ::testing::Contains("discogs dataset index ready (" + indexPath() + ")"));

  const base::JsonValue datasets = get("/api/datasets");
  const auto& discogs = datasets.at("datasets").at("discogs");
  EXPECT_EQ(discogs.at("state").as_string(), "ready");
  EXPECT_TRUE(discogs.at("ready").as_bool());
  EXPECT_EQ(discogs.at("schema").as_string(), "2");
  EXPECT_EQ(discogs.at("sourceVersion").as_string(), kDate);
  EXPECT_EQ(discogs.at("rowCounts").at("releases").as_int64(), 2);
  EXPECT_EQ(discogs.at("rowCounts").at("artists").as_int64(), 1);
  EXPECT_EQ(discogs.at("rowCounts").at("masters").as_int64(), 0);
  EXPECT_FALSE(discogs.as_object().contains("message"));
  EXPECT_EQ(datasets.at("datasets").at("imdb").at("state").as_string(), "missing");
  EXPECT_EQ(get("/api/diag").at("datasets"), datasets.at("datasets"));

  // The store the Server holds answers the readers.
  auto* dataset = dynamic_cast<DiscogsDataset*>(server_->Ext.DiscogsDS.get());
  ASSERT_NE(dataset, nullptr);
  auto release = dataset->store()->MatchRelease(bg, "Miles Davis", "Kind of Blue", 1959, 2);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->ID, 100);
}

TEST_F(ServerDiscogsTest, AMissingIndexIsReportedWithItsCommand) {
  EXPECT_THAT(start(), ::testing::Contains("discogs dataset index missing (" + indexPath() +
                                           "); run `orvaned datasets prepare discogs`"));
  const base::JsonValue datasets = get("/api/datasets");
  const auto& discogs = datasets.at("datasets").at("discogs");
  EXPECT_EQ(discogs.at("state").as_string(), "missing");
  EXPECT_FALSE(discogs.at("ready").as_bool());
  EXPECT_EQ(discogs.at("message").as_string(),
            "index is missing; run orvaned datasets prepare discogs");
  EXPECT_EQ(discogs.at("prepareCommand").as_string(), "orvaned datasets prepare discogs");
  // The Server never builds the index.
  EXPECT_FALSE(std::filesystem::exists(indexPath()));
  EXPECT_FALSE(std::filesystem::exists(indexPath() + ".tmp"));
}

TEST_F(ServerDiscogsTest, TheMusicBrainzIndexIsReportedWithItsVersionAndEntities) {
  buildMusicBrainzIndex();
  EXPECT_THAT(start(),
              ::testing::Contains("musicbrainz dataset index ready (" + mbIndexPath() + ")"));
  const base::JsonValue datasets = get("/api/datasets");
  const auto& mb = datasets.at("datasets").at("musicbrainz");
  EXPECT_EQ(mb.at("state").as_string(), "ready");
  EXPECT_EQ(mb.at("schema").as_string(), "6");
  EXPECT_EQ(mb.at("sourceVersion").as_string(), "20240301-001001");
  // Only the archives that were there went in.
  EXPECT_EQ(mb.at("ingested"), base::JsonValue(base::JsonArray{"artist", "release-group"}));
  EXPECT_EQ(mb.at("rowCounts").at("artists").as_int64(), 1);
  EXPECT_EQ(mb.at("rowCounts").at("release_groups").as_int64(), 1);
  EXPECT_EQ(mb.at("rowCounts").at("releases").as_int64(), 0);
  EXPECT_FALSE(mb.as_object().contains("message"));
  EXPECT_EQ(get("/api/diag").at("datasets"), datasets.at("datasets"));
  auto* dataset = dynamic_cast<MusicBrainzDataset*>(server_->Ext.MusicBrainzDS.get());
  ASSERT_NE(dataset, nullptr);
  EXPECT_TRUE(dataset->store()->Ready());
}

TEST_F(ServerDiscogsTest, AMissingMusicBrainzIndexIsReportedWithItsCommand) {
  EXPECT_THAT(start(), ::testing::Contains("musicbrainz dataset index missing (" + mbIndexPath() +
                                           "); run `orvaned datasets prepare musicbrainz`"));
  const base::JsonValue datasets = get("/api/datasets");
  const auto& mb = datasets.at("datasets").at("musicbrainz");
  EXPECT_EQ(mb.at("state").as_string(), "missing");
  EXPECT_EQ(mb.at("prepareCommand").as_string(), "orvaned datasets prepare musicbrainz");
  EXPECT_FALSE(std::filesystem::exists(mbIndexPath()));
}

}  // namespace server_discogs
}  // namespace
}  // namespace orvane::server

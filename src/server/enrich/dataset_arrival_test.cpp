// A new reference index forgets its provider's cached misses and queues
// their entities, once per index build, through the batch writer in
// bounded tasks; and, as a new user meets it, the films and albums scanned
// before the indexes were prepared gain their identifiers with no other
// step once `datasets prepare` has built them beside the running server.
#include "server/enrich/dataset_arrival.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discogsds/store.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "imdbds/store.h"
#include "imdbds/testing/fake_imdb_dumps.h"
#include "mbds/store.h"
#include "mbds/testing/fake_mb_dumps.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/route_import_run.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace dataset_arrival {

using pipeline::DatasetArrival;
using pipeline::DatasetArrivalSource;
using pipeline::noticeDatasetIndex;

namespace fs = std::filesystem;
using testing::pageExternalID;
using testing::WaitUntil;

class DatasetArrivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    writes_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), ctx_);
  }
  void TearDown() override {
    writes_.reset();
    if (store_) (void)store_->Close();
  }

  void exec(const std::string& q) {
    auto r = store_->DB().Exec(ctx_, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  int64_t count(const std::string& q) {
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(ctx_, q, {}, [&](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return n;
  }
  // n films, each with a cached miss of the IMDb dataset provider and a
  // cached answer of another provider, plus one album with a miss of the
  // local music provider.
  void seed(int n) {
    std::string entities, ledger;
    for (int i = 0; i < n; ++i) {
      entities += fmt::format("{}('film{}','movies.movie','Film {}','movies','{{}}','t','t')",
                              i ? "," : "", i, i);
      ledger += fmt::format(
          "{}('film{}','imdbdatasets','h','1','not_found','2024-01-01T00:00:00Z'),"
          "('film{}','tmdb','h','1','ok','2024-01-01T00:00:00Z')",
          i ? "," : "", i, i);
    }
    exec("INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) "
         "VALUES " + entities +
         ",('album','music.album','Night Songs','music','{}','t','t')");
    exec("INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,"
         "status,attempted_at) VALUES " + ledger +
         ",('album','localmusic','h','1','not_found','2024-01-01T00:00:00Z')");
    // The first film's job ran before, and completed.
    exec("INSERT INTO enrich_queue(id,entity_id,force,status,attempts,created_at,updated_at) "
         "VALUES('j0','film0',0,'completed',1,'t','t')");
  }

  // The IMDb dataset at that build, its looks counted.
  DatasetArrivalSource source(std::string buildId, bool ready = true) {
    return DatasetArrivalSource{.name = "imdb",
                                .reload =
                                    [this] {
                                      ++reloads_;
                                      return false;
                                    },
                                .status =
                                    [buildId, ready] {
                                      dumpingest::Status st;
                                      st.ready = ready;
                                      st.buildId = buildId;
                                      return st;
                                    },
                                .providers = {"imdbdatasets"}};
  }
  base::Result<DatasetArrival> notice(std::string buildId, bool ready = true) {
    return noticeDatasetIndex(ctx_, *store_, writes_.get(), source(std::move(buildId), ready));
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<graph::MetadataWriteBatcher> writes_;
  int reloads_ = 0;
};

TEST_F(DatasetArrivalTest, ANewIndexClearsItsProvidersMissesOnce) {
  seed(1201);
  if (HasFatalFailure()) return;
  // Not ready: nothing changes.
  auto r = notice("b1", /*ready=*/false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->newIndex);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state WHERE status = 'not_found'"), 1202);

  const int64_t batchesBefore = writes_->Batches();
  r = notice("b1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->newIndex);
  EXPECT_EQ(r->cleared, 1201);
  EXPECT_EQ(r->queued, 1201);
  EXPECT_EQ(reloads_, 2);  // every look reloads first
  // Three tasks of at most 500 rows, and the identity's.
  EXPECT_GE(writes_->Batches() - batchesBefore, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state "
                  "WHERE provider = 'imdbdatasets'"),
            0);
  // Another provider's rows stay, and so does the other dataset's miss.
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'tmdb'"), 1201);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'localmusic'"), 1);
  // Every film's job pending, not forced: the completed one too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE status = 'pending' AND force = 0 "
                  "AND entity_id GLOB 'film*'"),
            1201);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_queue WHERE entity_id = 'album'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'dataset_index:imdb' AND value = 'b1'"),
            1);

  // The same index again: nothing, even for a miss cached since.
  exec("INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
       "attempted_at) VALUES('film1','imdbdatasets','h','1','not_found','2024-01-02T00:00:00Z')");
  r = notice("b1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->newIndex);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'imdbdatasets'"),
            1);
  // A newer build clears it.
  r = notice("b2");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->newIndex);
  EXPECT_EQ(r->cleared, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'imdbdatasets'"),
            0);
}

// A look cut short stores no identity, so the next look does it again.
TEST_F(DatasetArrivalTest, ALookCutShortIsDoneAgain) {
  seed(3);
  if (HasFatalFailure()) return;
  auto cut = base::WithCancel(ctx_);
  cut.cancel();
  const DatasetArrivalSource src = source("b1");
  EXPECT_FALSE(noticeDatasetIndex(cut.ctx, *store_, writes_.get(), src));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meta WHERE key = 'dataset_index:imdb'"), 0);
  auto r = noticeDatasetIndex(ctx_, *store_, writes_.get(), src);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->cleared, 3);
}

// --- as a new user would ---

constexpr std::string_view kArtistID = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";
constexpr std::string_view kGroupID = "1b022e01-4da6-387b-8658-8678046e4cef";
constexpr std::string_view kReleaseID = "3d244023-6fc8-4a9d-a87a-a89a268a6e01";
constexpr std::string_view kFilmIMDb = "tt0133093";

class NewUserDatasetsE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::music::NewMode());
    registry_.Register(mode::movies::NewMode());
    const fs::path film = dir_ / "films" / "The Matrix (1999)";
    fs::create_directories(film);
    std::ofstream(film / "The Matrix (1999).mkv", std::ios::binary) << "not a real video";
    makeTaggedAlbum();
    if (HasFatalFailure()) return;
    // A build a killed `datasets prepare` left goes at start-up.
    std::ofstream(dir_ / "musicbrainz.db.tmp") << "left by a killed build";
    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
  }

  void adjustServerOptions(ServerOptions& opts) override {
    opts.IMDbIndexPath = (dir_ / "imdb.db").string();
    opts.MusicBrainzIndexPath = (dir_ / "musicbrainz.db").string();
    opts.MusicBrainzDumpDir = (dir_ / "musicbrainz").string();
    opts.DiscogsIndexPath = (dir_ / "discogs.db").string();
    opts.DiscogsDumpDir = (dir_ / "discogs").string();
  }

  // What `orvaned datasets prepare all` does with downloads off, in its own
  // stores (its own process): each index from the files of its folder.
  void prepareAll() {
    const std::string imdbDir = (dir_ / "imdb").string();
    fs::create_directories(imdbDir);
    ASSERT_FALSE(imdbds::testing::WriteGzipTsv(
        imdbDir + "/title.basics.tsv.gz",
        "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\t"
        "runtimeMinutes\tgenres",
        {{std::string(kFilmIMDb), "movie", "The Matrix", "The Matrix", "0", "1999", "\\N", "136",
          "Action,Sci-Fi"}}));
    ASSERT_FALSE(imdbds::testing::WriteGzipTsv(imdbDir + "/title.ratings.tsv.gz",
                                               "tconst\taverageRating\tnumVotes",
                                               {{std::string(kFilmIMDb), "8.7", "2000000"}}));
    imdbds::StoreOptions offline;
    offline.dumpDir = imdbDir;
    offline.download = false;
    auto imdb = imdbds::Store::Open((dir_ / "imdb.db").string(), offline);
    ASSERT_FALSE(imdb->Refresh(ctx_));

    const std::string mbDir = (dir_ / "musicbrainz").string();
    fs::create_directories(mbDir);
    const std::string credit = fmt::format(
        R"("artist-credit":[{{"name":"Lanterns","joinphrase":"","artist":{{"id":"{}",)"
        R"("name":"Lanterns"}}}}])",
        kArtistID);
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> files = {
        {"artist",
         {fmt::format(R"({{"id":"{}","name":"Lanterns","sort-name":"Lanterns","type":"Group"}})",
                      kArtistID)}},
        {"release-group",
         {fmt::format(R"({{"id":"{}","title":"Night Songs","primary-type":"Album",)"
                      R"("first-release-date":"2003-05-12",{}}})",
                      kGroupID, credit)}},
        {"release",
         {fmt::format(R"({{"id":"{}","title":"Night Songs","date":"2003-05-12",)"
                      R"("release-group":{{"id":"{}"}},{},)"
                      R"("media":[{{"position":1,"track-count":2,"tracks":[)"
                      R"({{"title":"Harbour","position":1,"recording":{{"id":"r1"}}}},)"
                      R"({{"title":"Tide","position":2,"recording":{{"id":"r2"}}}}]}}]}})",
                      kReleaseID, kGroupID, credit)}},
    };
    for (const auto& [entity, lines] : files) {
      ASSERT_FALSE(mbds::testing::WriteArchive(mbDir, entity, lines)) << entity;
    }
    std::ofstream(mbDir + "/VERSION") << "20260101-001001\n";
    mbds::StoreOptions tools;
    tools.tools = mbds::testing::SystemTools();
    auto mb = mbds::Store::Open((dir_ / "musicbrainz.db").string(), mbDir, tools);
    ASSERT_FALSE(mb->RefreshFromLocal(ctx_));

    const std::string discogsDir = (dir_ / "discogs").string();
    fs::create_directories(discogsDir);
    ASSERT_FALSE(discogsds::testing::WriteDumpSet(
        discogsDir, "20260101",
        {{"artists", "<artist><id>4411</id><name>Lanterns</name></artist>"},
         {"releases",
          "<release id=\"7001\"><title>Night Songs</title><released>2003</released>"
          "<artists><artist><id>4411</id><name>Lanterns</name></artist></artists>"
          "<tracklist><track/><track/></tracklist></release>"}}));
    auto discogs = discogsds::Store::Open((dir_ / "discogs.db").string(), discogsDir);
    ASSERT_FALSE(discogs->RefreshFromLocal(ctx_));
  }

  std::string jobStatus(const std::string& entityId) {
    const auto s = texts("SELECT status FROM enrich_queue WHERE entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }
  int64_t misses(const std::string& entityId, const std::string& provider) {
    return count("SELECT COUNT(*) FROM enrich_provider_state WHERE status = 'not_found' AND "
                 "entity_id = '" + entityId + "' AND provider = '" + provider + "'");
  }
};

TEST_F(NewUserDatasetsE2ETest, FilmsAndAlbumsScannedBeforeGainTheirIdentifiers) {
  EXPECT_FALSE(fs::exists(dir_ / "musicbrainz.db.tmp"));
  // Scanned while no index is prepared: the dataset providers find nothing.
  // The film's bad file has failed its tries before the albums come, so
  // that the music import's end finds the queue idle and tidies the albums
  // then.
  addAndScan("movies", "films");
  ASSERT_TRUE(waitDrained()) << "the film's import never drained";
  addAndScan("music", "music");
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string film = onlyEntity("movies.movie");
  const std::string album = onlyEntity("music.album");
  ASSERT_FALSE(film.empty());
  ASSERT_FALSE(album.empty());
  for (const std::string& id : {film, album}) {
    ASSERT_TRUE(WaitUntil([&] { return jobStatus(id) == "completed"; }))
        << id << ": \"" << jobStatus(id) << "\"";
  }
  ASSERT_EQ(misses(film, "imdbdatasets"), 1);
  ASSERT_EQ(misses(album, "localmusic"), 1);
  EXPECT_EQ(pageExternalID(page(film), "imdb"), "");
  EXPECT_EQ(pageExternalID(page(album), "musicbrainz.release_group"), "");

  prepareAll();
  if (HasFatalFailure()) return;

  // The server's next look (every minute; here at once) takes up the new
  // indexes and enriches the films and albums again.
  EXPECT_GE(server_->checkDatasetArrivalsForTest(ctx_), 2);
  EXPECT_TRUE(WaitUntil([&] { return pageExternalID(page(film), "imdb") == kFilmIMDb; }))
      << base::SerializeJson(page(film));
  EXPECT_TRUE(WaitUntil([&] {
    return pageExternalID(page(album), "musicbrainz.release_group") == kGroupID;
  })) << base::SerializeJson(page(album));
  EXPECT_TRUE(WaitUntil([&] { return pageExternalID(page(album), "discogs.release") == "7001"; }))
      << base::SerializeJson(page(album));
  EXPECT_EQ(misses(film, "imdbdatasets"), 0);
  const auto datasets = json(call("GET", "/api/datasets"));
  for (const char* name : {"imdb", "discogs", "musicbrainz"}) {
    EXPECT_EQ(datasets.at("datasets").at(name).at("state").as_string(), "ready") << name;
  }
  // Once per index: the next look queues nothing.
  EXPECT_EQ(server_->checkDatasetArrivalsForTest(ctx_), 0);
}

}  // namespace dataset_arrival
}  // namespace
}  // namespace orvane::server

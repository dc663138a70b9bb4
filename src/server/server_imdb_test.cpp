// A Server over a real catalogue and a small IMDb index, as a user meets
// it: the index is reported ready at start, in GET /api/datasets (to any
// signed-in caller) and in the diagnostics summary, and the start-up
// maintenance corrects a misordered episode identifier and fills a missing
// character name from it; a missing index is reported with its command.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "imdbds/testing/index_fixture.h"
#include "server/access/access_test_fixture.h"
#include "server/maintenance/datasets.h"
#include "server/server.h"
#include "server/testing/recorder.h"
#include "server/testing/startup_receipt.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace server_imdb {

using http::Handler;
using http::Request;

using namespace std::chrono_literals;

// A series with two episodes, and a film with one credited actor.
imdbds::testing::IndexRows indexRows() {
  imdbds::testing::IndexRows rows;
  rows.titles = {{"tt0000100", "tvSeries", "The Show", 2008},
                 {"tt0000101", "tvEpisode", "Pilot", 2008},
                 {"tt0000102", "tvEpisode", "Cat's in the Bag", 2008},
                 {"tt0133093", "movie", "The Matrix", 1999, "Action,Sci-Fi"}};
  rows.episodes = {{"tt0000101", "tt0000100", 1, 1}, {"tt0000102", "tt0000100", 1, 2}};
  rows.people = {{"nm0000206", "Keanu Reeves", 1964}};
  rows.principals = {{"tt0133093", "nm0000206", "actor", 1, R"(["Neo"])"}};
  return rows;
}

class ServerIMDbTest : public testing::AccessTest {
 protected:
  void exec(std::string_view q) {
    auto r = store_->DB().Exec(bg, q);
    ASSERT_TRUE(r) << q << ": " << r.error().message();
  }
  std::string one(std::string_view q) {
    std::string out = "<no row>";
    base::Error err = store_->DB().QueryRow(bg, q, {}, [&](const base::sqlite::Row& row) {
      out = row.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
  // Starts a Server on the index and waits for its start-up maintenance to
  // log its last step; the log lines so far.
  std::vector<std::string> start(const std::string& indexPath) {
    ServerOptions opts;
    opts.AsyncStart = true;
    opts.ImportWorkers = -1;  // no enrichment of the replays queued at start
    opts.IMDbIndexPath = indexPath;
    testing::forgetStartupReceipt(*store_);
    server_ = NewWithOptions(store_.get(), nullptr, nullptr, nullptr, "dev", opts);
    handler_ = server_->Handler();
    // The maintenance ends by storing its run's receipt.
    EXPECT_TRUE(testing::waitStartupReceipt(*server_, *store_, 300s))
        << "the catalogue maintenance never stored its receipt";
    return log_.lines();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    AccessTest::TearDown();
  }
  base::JsonValue get(std::string_view target) { return get(console("GET", target)); }
  base::JsonValue get(Request r) {
    const std::string target = r.target;
    testing::ResponseRecorder w;
    handler_(w, r);
    EXPECT_EQ(w.code(), 200) << target << ": " << w.body();
    return json(w);
  }

  testing::LogCapture log_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

bool hasLine(const std::vector<std::string>& lines, std::string_view want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

TEST_F(ServerIMDbTest, AReadyIndexIsReportedAndRepairsTheCatalogueAtStart) {
  imdbds::testing::IndexFile index(indexRows());
  ASSERT_FALSE(index.error()) << index.error().message();

  // The episode was enriched from the dataset with the first episode's
  // identifier although its title names the second.
  exec(
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
      "updated_at) VALUES"
      "('show','tv.show','The Show','The Show','tv','{}','2024','2024'),"
      "('season','tv.season','Season 1','Season 1','tv','{}','2024','2024'),"
      "('episode','tv.episode','Cat''s in the Bag','Cat''s in the Bag','tv',"
      "'{\"title\":\"Cat''s in the Bag\",\"season\":1,\"episode\":2}','2024','2024'),"
      "('film','movies.movie','The Matrix','Matrix','movies',"
      "'{\"credits\":[{\"Name\":\"keanu reeves\",\"Role\":\"Actor\",\"Character\":\"\","
      "\"Source\":\"tmdb\"}]}','2024','2024')");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
      "VALUES('r1','episode','season','tv.in_season','scan','t'),"
      "('r2','season','show','tv.in_show','scan','t')");
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES"
      "('x1','show','imdb','tt0000100'),('x2','episode','imdb','tt0000101'),"
      "('x3','film','imdb','tt0133093')");
  exec("INSERT INTO entity_enrich(entity_id,source,status) VALUES('episode','imdbdatasets','ok')");
  // The presentation rebuild of older catalogues is done already.
  exec(
      "INSERT INTO settings(key,value,updated_at) "
      "VALUES('provider_presentation_projection_v1','complete','2024')");

  const std::vector<std::string> lines = start(index.path());
  EXPECT_TRUE(hasLine(lines, "imdb dataset index ready (" + index.path() + ")"));
  EXPECT_TRUE(hasLine(lines,
                      "reconciled TV episode ordering: 1 identity correction(s), 0 false "
                      "identity removal(s), 0 review item(s), 1 replay(s)"));
  EXPECT_TRUE(
      hasLine(lines, "stamped 1 IMDb character name(s) onto 1 of 3 identified video title(s)"));

  EXPECT_EQ(one("SELECT external_id || ' ' || url FROM external_ids WHERE entity_id='episode'"),
            "tt0000102 https://www.imdb.com/title/tt0000102/");
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.credits[0].Character') FROM entities "
                "WHERE id='film'"),
            "Neo");

  const base::JsonValue datasets = get("/api/datasets");
  const auto& imdb = datasets.at("datasets").at("imdb");
  EXPECT_EQ(imdb.at("state").as_string(), "ready");
  EXPECT_TRUE(imdb.at("ready").as_bool());
  EXPECT_EQ(imdb.at("schema").as_string(), "3");
  EXPECT_EQ(imdb.at("rowCounts").at("titles").as_int64(), 4);
  EXPECT_EQ(imdb.at("rowCounts").at("principals").as_int64(), 1);
  EXPECT_FALSE(imdb.as_object().contains("message"));
  for (const char* name : {"discogs", "musicbrainz"}) {
    EXPECT_EQ(datasets.at("datasets").at(name).at("state").as_string(), "missing") << name;
  }

  const base::JsonValue diag = get("/api/diag");
  EXPECT_EQ(diag.at("datasets"), datasets.at("datasets"));
}

TEST_F(ServerIMDbTest, AMissingIndexIsReportedWithItsCommandAndChangesNothing) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "imdb.db").string();
  exec(
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES"
      "('film','movies.movie','The Matrix','movies',"
      "'{\"credits\":[{\"Name\":\"Keanu Reeves\",\"Role\":\"actor\",\"Character\":\"\","
      "\"Source\":\"tmdb\"}]}','2024','2024')");
  exec(
      "INSERT INTO external_ids(id,entity_id,provider,external_id) "
      "VALUES('x','film','imdb','tt0133093')");

  addUser("member");

  const std::vector<std::string> lines = start(path);
  EXPECT_TRUE(hasLine(
      lines, "imdb dataset index missing (" + path + "); run `orvaned datasets prepare imdb`"));
  // Every signed-in caller may ask.
  for (Request r : {console("GET", "/api/datasets"), device("GET", "/api/datasets"),
                    account("GET", "/api/datasets", "member")}) {
    const base::JsonValue datasets = get(std::move(r));
    ASSERT_EQ(datasets.at("datasets").as_object().size(), 3u);
    EXPECT_EQ(datasets.at("datasets").at("imdb").at("message").as_string(),
              "index is missing; run orvaned datasets prepare imdb");
    EXPECT_EQ(datasets.at("datasets").at("musicbrainz").at("prepareCommand").as_string(),
              "orvaned datasets prepare musicbrainz");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM settings "
                "WHERE key='imdb_principal_character_backfill_version'"),
            "0");
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.credits[0].Character') FROM entities "
                "WHERE id='film'"),
            "");
}

// An index built while the server was stopped is new to the catalogue at
// the next start: the IMDb provider's cached misses are forgotten and
// their films queued, once; a restart on the same index changes nothing.
TEST_F(ServerIMDbTest, AnIndexBuiltWhileStoppedClearsItsMissesAtStart) {
  imdbds::testing::IndexFile index(indexRows());
  ASSERT_FALSE(index.error()) << index.error().message();
  exec(
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES"
      "('film','movies.movie','The Matrix','movies','{\"title\":\"The Matrix\",\"year\":1999}',"
      "'2024','2024')");
  exec(
      "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
      "attempted_at) VALUES('film','imdbdatasets','h','1','not_found','2024-01-01T00:00:00Z'),"
      "('film','tmdb','h','1','not_found','2024-01-01T00:00:00Z')");
  exec(
      "INSERT INTO enrich_queue(id,entity_id,force,status,attempts,created_at,updated_at) "
      "VALUES('job','film',0,'completed',1,'2024','2024')");

  start(index.path());
  auto cleared = [&] {
    return one("SELECT COUNT(*) FROM meta WHERE key = 'dataset_index:imdb'") == "1";
  };
  ASSERT_TRUE(testing::WaitUntil(cleared, 300s)) << "the new index was never noticed";
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'imdbdatasets'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'tmdb'"), "1");
  EXPECT_EQ(one("SELECT status || ' ' || force FROM enrich_queue WHERE entity_id = 'film'"),
            "pending 0");

  // The same index at the next start: a miss cached since stays.
  server_->Shutdown();
  server_.reset();
  exec(
      "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
      "attempted_at) VALUES('film','imdbdatasets','h','1','not_found','2024-01-02T00:00:00Z')");
  start(index.path());
  EXPECT_EQ(server_->checkDatasetArrivalsForTest(bg), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'imdbdatasets'"), "1");
}

}  // namespace server_imdb
}  // namespace
}  // namespace orvane::server

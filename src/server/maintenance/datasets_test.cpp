// The IMDb dataset adapter over a small index: readiness and status, the
// episode resolution through the provider, and the credits as people.
#include "server/maintenance/datasets.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "imdbds/testing/index_fixture.h"
#include "server/testing/recorder.h"

namespace orvane::server {
namespace {

using ::testing::ElementsAre;

// A series whose season 1 has two episodes of one title (which the title
// lookup therefore never places) and whose season 2 has one, and a film
// with an actor, a producer and a director.
imdbds::testing::IndexRows adapterRows() {
  imdbds::testing::IndexRows rows;
  rows.titles = {
      {"tt0000100", "tvSeries", "The Show", 2008}, {"tt0000101", "tvEpisode", "Pilot", 2008},
      {"tt0000102", "tvEpisode", "Twins", 2008},   {"tt0000103", "tvEpisode", "Twins", 2008},
      {"tt0000104", "tvEpisode", "Finale", 2009},  {"tt0133093", "movie", "The Matrix", 1999}};
  rows.episodes = {{"tt0000101", "tt0000100", 1, 1},
                   {"tt0000102", "tt0000100", 1, 2},
                   {"tt0000103", "tt0000100", 1, 3},
                   {"tt0000104", "tt0000100", 2, 1}};
  rows.people = {{"nm1", "Keanu Reeves"}, {"nm2", "Joel Silver"}, {"nm3", "Lana Wachowski"}};
  rows.principals = {{"tt0133093", "nm1", "actor", 1, R"(["Neo","Thomas Anderson"])"},
                     {"tt0133093", "nm2", "producer", 2},
                     {"tt0133093", "nm3", "director", 3}};
  return rows;
}

IMDbEpisodeInput episode(std::string title, int64_t season, int64_t number, std::string current) {
  IMDbEpisodeInput in;
  in.title = std::move(title);
  in.season = season;
  in.episode = number;
  in.externalIDs = {{.entityId = "ep", .provider = "imdb", .externalId = std::move(current)},
                    {.provider = "imdb", .externalId = "tt0000100"}};
  return in;
}

TEST(IMDbDatasetTest, AnswersThroughTheIndex) {
  imdbds::testing::IndexFile index(adapterRows());
  ASSERT_FALSE(index.error()) << index.error().message();
  std::unique_ptr<IMDbDataset> ds = OpenIMDbDataset(index.path());
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(ds->Ready());
  const dumpingest::Status st = ds->Status();
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.rowCounts.at("episodes"), 4);

  struct Case {
    std::string name;
    IMDbEpisodeInput in;
    std::optional<std::string> id;  // none: no answer
    std::string review;
  };
  const std::vector<Case> cases = {
      {"the title names another episode", episode("Finale", 2, 1, "tt0000101"), "tt0000104", ""},
      {"the title fits the stored episode", episode("Pilot", 1, 1, "tt0000101"), "tt0000101", ""},
      {"a title the season does not place while the numbers find an episode",
       episode("Twins", 1, 2, "tt0000101"), "", "episode_number_title_conflict"},
      {"no episode number", episode("Pilot", 1, 0, "tt0000101"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ds->Enrich(ctx, c.in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.id.has_value());
    if (!c.id) continue;
    EXPECT_EQ((*got)->needsReview, c.review);
    if (c.id->empty()) {
      EXPECT_TRUE((*got)->externalIDs.empty());
      continue;
    }
    ASSERT_EQ((*got)->externalIDs.size(), 1u);
    EXPECT_EQ((*got)->externalIDs[0].provider, "imdb");
    EXPECT_EQ((*got)->externalIDs[0].externalId, *c.id);
    EXPECT_EQ((*got)->externalIDs[0].url, "https://www.imdb.com/title/" + *c.id + "/");
  }

  const std::vector<enrich::Credit> credits = ds->Credits(ctx, "tt0133093", 24);
  ASSERT_EQ(credits.size(), 2u);  // the producer left out
  EXPECT_EQ(credits[0], (enrich::Credit{.name = "Keanu Reeves",
                                        .role = "actor",
                                        .character = "Neo / Thomas Anderson",
                                        .source = "imdb-datasets"}));
  EXPECT_EQ(credits[1].role, "director");
  EXPECT_THAT(ds->Credits(ctx, "tt0133093", 1), ElementsAre(credits[0]));
  EXPECT_TRUE(ds->Credits(ctx, "tt9999999", 24).empty());
}

TEST(IMDbDatasetTest, AMissingIndexAnswersNothing) {
  testing::TempDir dir;
  std::unique_ptr<IMDbDataset> ds = OpenIMDbDataset((dir.path() / "imdb.db").string());
  EXPECT_FALSE(ds->Ready());
  EXPECT_EQ(ds->Status().state, "missing");
  auto got = ds->Enrich(base::Context::Background(), episode("Pilot", 1, 1, "tt0000101"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(ds->Credits(base::Context::Background(), "tt0133093", 24).empty());
}

}  // namespace
}  // namespace orvane::server

// The candidates of the TV episode IMDb ordering repair on a seeded TV
// catalogue: what makes an episode a candidate, the fields read from it,
// the order and the collapsing of repeated combinations.
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/reads_test_fixture.h"
#include "graph/reports/reports.h"

namespace orvane::graph {

// For readable failures; found through the candidate's namespace.
void PrintTo(const Reports::TVEpisodeIMDbOrderCandidate& c, std::ostream* os) {
  *os << "{" << c.entityID << ", \"" << c.title << "\", " << c.season << ", " << c.episode << ", "
      << c.episodeID << ", " << c.showID << ", \"" << c.lockSource << "\"}";
}

namespace {

using Candidate = Reports::TVEpisodeIMDbOrderCandidate;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TVEpisodeOrderCandidatesTest : public ReadsFixture {
 protected:
  void xid(const std::string& entityId, const std::string& provider, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entityId + provider, entityId, provider, value});
  }
  void enriched(const std::string& entityId, const std::string& source = "imdbdatasets") {
    exec("INSERT INTO entity_enrich(entity_id,source,status) VALUES(?,?,'ok')", {entityId, source});
  }
  void lock(const std::string& entityId, const std::string& source) {
    exec("INSERT INTO identity_locks(entity_id,source,locked_at) VALUES(?,?,'2024')",
         {entityId, source});
  }
  // A show with an IMDb identifier (none when imdb is empty) and one season.
  void show(const std::string& id, const std::string& imdb) {
    entity(id, "tv.show", id);
    if (!imdb.empty()) xid(id, "imdb", imdb);
    entity(id + "-s1", "tv.season", id + "-s1");
    rel(id + "-s1", id, "tv.in_show");
  }
  // An episode of the show's first season, enriched from the IMDb dataset
  // and carrying an IMDb identifier.
  void episode(const std::string& id, const std::string& showId, const std::string& imdb,
               const std::string& attrs = "{}") {
    entity(id, "tv.episode", id, attrs);
    rel(id, showId + "-s1", "tv.in_season");
    xid(id, "imdb", imdb);
    enriched(id);
  }
  std::vector<Candidate> candidates() {
    auto r = store().reports().TVEpisodeIMDbOrderCandidates(ctx());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Candidate>{};
  }
};

TEST_F(TVEpisodeOrderCandidatesTest, ReadsFieldsInEpisodeIdentifierOrder) {
  show("sh", "tt100");
  // Entity order and identifier order differ: the identifier decides.
  episode("a-ep", "sh", "tt900", R"({"title":"Pilot","season":1,"episode":1})");
  episode("b-ep", "sh", "tt200");
  lock("a-ep", "external_id");
  // Attributes written as text or as a number of another kind still read
  // as an integer and a text.
  episode("c-ep", "sh", "tt500", R"({"title":1984,"season":"2","episode":3.0})");

  EXPECT_THAT(candidates(),
              ElementsAre(Candidate{"b-ep", "", 0, 0, "tt200", "tt100", ""},
                          Candidate{"c-ep", "1984", 2, 3, "tt500", "tt100", ""},
                          Candidate{"a-ep", "Pilot", 1, 1, "tt900", "tt100", "external_id"}));
}

TEST_F(TVEpisodeOrderCandidatesTest, ProviderMatchesInAnyCase) {
  entity("sh", "tv.show", "sh");
  xid("sh", "IMDb", "tt100");
  entity("sh-s1", "tv.season", "sh-s1");
  rel("sh-s1", "sh", "tv.in_show");
  entity("ep", "tv.episode", "ep", R"({"episode":4})");
  rel("ep", "sh-s1", "tv.in_season");
  xid("ep", "IMDB", "tt400");
  enriched("ep");

  EXPECT_THAT(candidates(), ElementsAre(Candidate{"ep", "", 0, 4, "tt400", "tt100", ""}));
}

TEST_F(TVEpisodeOrderCandidatesTest, LeavesOutEpisodesMissingAnyPart) {
  show("sh", "tt100");
  show("bare", "");  // a show without an IMDb identifier

  entity("no-id", "tv.episode", "no-id");  // no IMDb identifier of its own
  rel("no-id", "sh-s1", "tv.in_season");
  enriched("no-id");

  episode("bare-show", "bare", "tt201");

  entity("other-id", "tv.episode", "other-id");  // only another provider's identifier
  rel("other-id", "sh-s1", "tv.in_season");
  xid("other-id", "tmdb", "77");
  enriched("other-id");

  entity("not-enriched", "tv.episode", "not-enriched");
  rel("not-enriched", "sh-s1", "tv.in_season");
  xid("not-enriched", "imdb", "tt202");
  enriched("not-enriched", "tmdb");

  entity("loose", "tv.season", "loose");  // a season in no show
  entity("no-show", "tv.episode", "no-show");
  rel("no-show", "loose", "tv.in_season");
  xid("no-show", "imdb", "tt203");
  enriched("no-show");

  entity("movie", "movies.movie", "movie");  // not an episode
  rel("movie", "sh-s1", "tv.in_season");
  xid("movie", "imdb", "tt204");
  enriched("movie");

  EXPECT_THAT(candidates(), IsEmpty());
}

TEST_F(TVEpisodeOrderCandidatesTest, OneRowPerDistinctCombination) {
  show("sh", "tt100");
  episode("ep", "sh", "tt300", R"({"episode":2})");
  // The same season twice (another role) and a second season of the same
  // show: one combination.
  rel("ep", "sh-s1", "tv.in_season", "extra");
  entity("sh-s2", "tv.season", "sh-s2");
  rel("sh-s2", "sh", "tv.in_show");
  rel("ep", "sh-s2", "tv.in_season");
  // A second show with its own identifier is a second combination.
  show("sh2", "tt050");
  rel("ep", "sh2-s1", "tv.in_season");

  EXPECT_THAT(candidates(), ElementsAre(Candidate{"ep", "", 0, 2, "tt300", "tt050", ""},
                                        Candidate{"ep", "", 0, 2, "tt300", "tt100", ""}));
}

}  // namespace
}  // namespace orvane::graph

/*
 * Checks how text is escaped for LIKE, how matches are grouped, ordered and counted, and how a
 * group is written as JSON. The search tests first store entities through the fixture and then
 * query that same store, so the expected totals follow from the names and sort names they insert.
 * The escaping and JSON tests work on plain values and need no fixture.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/reads_test_fixture.h"
#include "graph/store.h"

namespace orvane::graph {
namespace {

class NameSearchTest : public ReadsFixture {
 protected:
  // "type:total:id,id,..." per group.
  std::vector<std::string> search(std::string_view query, int64_t perType = 0) {
    // The default perType of 0 lies outside 1 to 100, so Search falls back to 20 results per
    // group.
    auto groups = store().reads().Search(ctx(), query, perType);
    // Non-fatal, because ASSERT macros cannot be used in a function that returns a value; the
    // early return below keeps a failed result from being dereferenced.
    EXPECT_TRUE(groups) << groups.error().message();
    std::vector<std::string> out;
    if (!groups) return out;
    for (const auto& g : *groups) {
      std::string line = g.type + ":" + std::to_string(g.total) + ":";
      for (size_t i = 0; i < g.results.size(); ++i) line += (i ? "," : "") + g.results[i].id;
      out.push_back(line);
    }
    return out;
  }
};

TEST(EscapeLikeTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"}, {"50%", "50\\%"}, {"a_b", "a\\_b"}, {"back\\slash", "back\\\\slash"},
      {"\\%", "\\\\\\%"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLike(c.in), c.want);
  }
}

TEST_F(NameSearchTest, WildcardsMatchLiterally) {
  // Most rows come with a near miss: unescaped, "50%" would also find "500 Miles" and "a_b" would
  // also find "axb".
  entity("pct", "music.album", "50% Off");
  entity("fifty", "music.album", "500 Miles");
  entity("under", "music.track", "a_b");
  entity("axb", "music.track", "axb");
  entity("slash", "music.track", "AC\\DC");
  entity("acdc", "music.track", "ACxDC");
  EXPECT_EQ(search("50%"), std::vector<std::string>{"music.album:1:pct"});
  EXPECT_EQ(search("a_b"), std::vector<std::string>{"music.track:1:under"});
  EXPECT_EQ(search("c\\d"), std::vector<std::string>{"music.track:1:slash"});
  EXPECT_TRUE(search("   ").empty());
}

TEST_F(NameSearchTest, GroupsByTypeWithTotals) {
  for (int i = 0; i < 25; ++i) {
    char sort[8];
    // Sort names run against insertion order (t0 gets s24, t24 gets s00), so results left in
    // insertion order would fail below.
    snprintf(sort, sizeof sort, "s%02d", 24 - i);
    entity("t" + std::to_string(i), "music.track", "Love song " + std::to_string(i), "{}", sort);
  }
  entity("art", "music.artist", "Lovers", "{}", "", "music");
  // Matched by both names, counted once.
  entity("both", "movies.movie", "Love Actually", "{}", "love actually");
  // Matched only by the sort name; ASCII case folding only.
  entity("sorted", "movies.movie", "Amour", "{}", "LOVE");
  entity("none", "movies.movie", "Hate", "{}", "hate");

  auto groups = store().reads().Search(ctx(), " love ", 3);
  ASSERT_TRUE(groups) << groups.error().message();
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].type, "movies.movie");
  EXPECT_EQ((*groups)[0].total, 2);
  EXPECT_EQ((*groups)[0].results[0].id, "sorted");  // "LOVE" < "love actually"
  EXPECT_EQ((*groups)[1].type, "music.artist");
  EXPECT_EQ((*groups)[1].modeId, "music");
  EXPECT_EQ((*groups)[2].type, "music.track");
  EXPECT_EQ((*groups)[2].total, 25);
  // The limit of 3 cuts the kept results, while total still counts all 25 matches.
  ASSERT_EQ((*groups)[2].results.size(), 3u);
  // Within the group by sort name: s00 is t24.
  EXPECT_EQ((*groups)[2].results[0].id, "t24");
  EXPECT_EQ((*groups)[2].results[2].id, "t22");

  // Limits out of range become the default of 20 and are not clamped: 500 gives 20, not 100. The
  // tracks are in back() because "music.track" sorts last.
  for (int64_t limit : {0, 500, -5}) {
    SCOPED_TRACE(limit);
    auto got = store().reads().Search(ctx(), "love", limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back().results.size(), 20u);
    EXPECT_EQ(got->back().total, 25);
  }
}

TEST(SearchJSONTest, OmitsEmptyMembers) {
  // A total of 2 with one result shows that total is written as stored, not taken from the list's
  // size.
  SearchGroup g{.type = "music.track",
                .total = 2,
                .results = {{.id = "t", .type = "music.track", .canonicalName = "T"}}};
  EXPECT_EQ(base::ToJSON(g),
            R"({"type":"music.track","total":2,"results":[{"id":"t","type":"music.track",)"
            R"("canonicalName":"T"}]})");
  g.modeId = "music";
  g.results.clear();
  g.results.push_back(
      {.id = "u", .type = "music.track", .canonicalName = "U", .sortName = "u", .modeId = "music"});
  EXPECT_EQ(base::ToJSON(g),
            R"({"type":"music.track","modeId":"music","total":2,"results":[{"id":"u",)"
            R"("type":"music.track","canonicalName":"U","sortName":"u","modeId":"music"}]})");
}

}  // namespace
}  // namespace orvane::graph

// The reads of the attribute browse: members by direction and type with
// their year and title keys, the connection counts of many members, and the
// entity lookups by name and by id the browse and the reference views use.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/browse/browse_index.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads_test_fixture.h"

namespace orvane::graph {
namespace {

using V = std::vector<std::string>;

class AttributeMembersTest : public ReadsFixture {
 protected:
  std::vector<AttributeMember> members(const std::string& id, const std::string& relType,
                                       bool outgoing) {
    auto got = store().browse().AttributeMembers(ctx(), id, relType, outgoing);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<AttributeMember>{};
  }
  static V ids(const std::vector<core::Entity>& es) {
    V out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
  }
};

TEST_F(AttributeMembersTest, YearAndTitleKeys) {
  entity("g", "movies.genre", "Drama");
  struct Case {
    std::string attrs;
    std::string sortName;
    int64_t year;
    std::string title;
  } cases[] = {
      {R"({"year":1999,"title":"  Matrix "})", "", 1999, "Matrix"},
      {R"({"year":1999.9})", "", 1999, "m"},
      {R"({"year":"1999"})", "", 0, "m"},
      {R"({"year":0,"title":" ","name":"Named"})", "", 0, "Named"},
      {R"({"title":7,"album":"Album"})", "", 0, "Album"},
      {R"({"series":"Series","podcast":"Podcast"})", "", 0, "Series"},
      {R"({"podcast":"Podcast"})", "", 0, "Podcast"},
      {"{}", " Sorted ", 0, "Sorted"},
      {R"([1999])", "", 0, "m"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.attrs);
    exec("DELETE FROM relationships");
    exec("DELETE FROM entities WHERE id<>'g'");
    entity("m", "movies.movie", "m", c.attrs, c.sortName.empty() ? "m" : c.sortName);
    rel("m", "g", "movies.in_genre");
    auto got = members("g", "movies.in_genre", false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].year, c.year);
    EXPECT_EQ(got[0].title, c.title);
  }
}

TEST_F(AttributeMembersTest, DirectionTypeAndOrder) {
  entity("net", "tv.network", "HBO");
  entity("b", "tv.show", "B show", "{}", "b");
  entity("a", "tv.show", "A show", "{}", "a");
  entity("c", "tv.show", "C show", "{}", "c");
  rel("net", "b", "tv.aired_on");
  rel("net", "a", "tv.aired_on");
  rel("c", "net", "tv.aired_on");  // the other direction
  rel("net", "c", "tv.produced");  // another type
  auto out = members("net", "tv.aired_on", true);
  V got;
  for (const auto& m : out) got.push_back(m.id);
  EXPECT_EQ(got, (V{"a", "b"}));
  out = members("net", "tv.aired_on", false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "c");
  EXPECT_TRUE(members("nobody", "tv.aired_on", true).empty());
}

TEST_F(AttributeMembersTest, ConnectionCountsInBothDirectionsAcrossChunks) {
  entity("x", "music.album", "x");
  entity("y", "music.artist", "y");
  rel("x", "y", "music.by");
  rel("y", "x", "music.credit");
  rel("x", "x", "music.version_of");  // a loop counts once
  // Enough ids for two statements.
  V wanted = {"x", "y", "lonely", " x "};
  for (int i = 0; i < 600; ++i) wanted.push_back("missing" + std::to_string(i));
  auto got = store().browse().EntityConnectionCounts(ctx(), wanted);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 603u);
  EXPECT_EQ(got->at("x"), 3);
  EXPECT_EQ(got->at("y"), 2);
  EXPECT_EQ(got->at("lonely"), 0);
  EXPECT_EQ(got->at("missing599"), 0);
}

TEST_F(AttributeMembersTest, EntitiesNamedIgnoreASCIICaseOnEitherName) {
  entity("tvg", "tv.genre", "Rock");
  entity("mvg", "movies.genre", "ROCK");
  entity("mug", "music.genre", "Hard Rock", "{}", "rock");
  entity("other", "music.genre", "Rocks");
  entity("track", "music.track", "rock");
  auto got =
      store().reads().EntitiesNamed(ctx(), {"tv.genre", "movies.genre", "music.genre"}, "rock");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), (V{"mvg", "mug", "tvg"}));  // by mode, then type
  got = store().reads().EntitiesNamed(ctx(), {}, "rock");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(AttributeMembersTest, EntitiesByIDsKeepTheGivenOrder) {
  entity("a", "music.album", "a");
  entity("b", "music.album", "b");
  V wanted = {"b", "gone", "a", "b"};
  for (int i = 0; i < 600; ++i) wanted.push_back("pad" + std::to_string(i));
  wanted.push_back("a");
  auto got = store().reads().EntitiesByIDs(ctx(), wanted);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), (V{"b", "a"}));
}

}  // namespace
}  // namespace orvane::graph

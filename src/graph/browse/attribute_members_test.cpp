// The reads of the attribute browse: members by direction and type with
// their year and title keys (read whole, and from the member index the
// triggers keep through every edge and attribute write), the connection
// counts of many members, and the
// entity lookups by name and by id the browse and the reference views use.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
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
      {R"({"year":-5.5,"title":"ÉTÉ"})", "", -5, "ÉTÉ"},
      {R"({"year":1e30})", "", 0, "m"},
      {R"({"year":18446744073709551615})", "", 0, "m"},
      {R"({"year":-9223372036854775808})", "", INT64_MIN, "m"},
      {R"({"year":true})", "", 0, "m"},
      {R"({"year":null})", "", 0, "m"},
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
    // The member index holds the same keys (the title folded), also once
    // the attributes are written again.
    for (int pass = 0; pass < 2; ++pass) {
      auto ordered = store().browse().AttributeMembersAfter(ctx(), "g", "movies.in_genre",
                                                            nullptr, 10);
      ASSERT_TRUE(ordered) << ordered.error().message();
      ASSERT_EQ(ordered->size(), 1u);
      EXPECT_EQ((*ordered)[0].year, c.year);
      EXPECT_EQ((*ordered)[0].undated, c.year == 0 ? 1 : 0);
      EXPECT_EQ((*ordered)[0].title, base::ToLowerSimple(c.title));
      exec("UPDATE entities SET attrs='{}' WHERE id='m'");
      exec("UPDATE entities SET attrs=? WHERE id='m'", {c.attrs});
    }
  }
}

TEST_F(AttributeMembersTest, TheMemberIndexFollowsEveryEdgeWrite) {
  entity("g", "movies.genre", "Drama");
  entity("h", "movies.genre", "Horror");
  entity("m1", "movies.movie", "m1", R"({"year":2000})");
  entity("m2", "movies.movie", "m2", R"({"year":2000})");
  entity("p", "movies.actor", "p");
  auto index = [&](const std::string& genre) {
    auto got = store().browse().MostConnectedAttributeMembers(ctx(), genre, "movies.in_genre", 10);
    EXPECT_TRUE(got) << got.error().message();
    V out;
    for (const auto& m : *got) out.push_back(m.id + ":" + std::to_string(m.connections));
    return out;
  };
  rel("m1", "g", "movies.in_genre");
  rel("m2", "g", "movies.in_genre");
  EXPECT_EQ(index("g"), (V{"m1:1", "m2:1"}));
  rel("p", "m2", "movies.acted_in");
  rel("m2", "m2", "movies.version_of");  // a loop counts once
  EXPECT_EQ(index("g"), (V{"m2:3", "m1:1"}));
  // A second edge of another role is one member; it stays until both go.
  exec("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,created_at) "
       "VALUES('second','m1','g','movies.in_genre','other','t')");
  EXPECT_EQ(index("g"), (V{"m2:3", "m1:2"}));
  exec("DELETE FROM relationships WHERE id='second'");
  EXPECT_EQ(index("g"), (V{"m2:3", "m1:1"}));
  // An edge moved to another genre moves its member.
  exec("UPDATE relationships SET to_entity_id='h' WHERE from_entity_id='m1' AND to_entity_id='g'");
  EXPECT_EQ(index("g"), (V{"m2:3"}));
  EXPECT_EQ(index("h"), (V{"m1:1"}));
  // A deleted entity takes its edges, its rows and its part of the counts.
  exec("DELETE FROM entities WHERE id='p'");
  EXPECT_EQ(index("g"), (V{"m2:2"}));
  exec("DELETE FROM entities WHERE id='m1'");
  EXPECT_TRUE(index("h").empty());
  // The counts are the ones counted from the edges.
  auto counted = store().browse().EntityConnectionCounts(ctx(), {"m2"});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->at("m2"), 2);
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

#include "graph/music/union_find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orvane::graph {
namespace {

namespace uf_test {
using Groups = std::vector<std::vector<std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;
}  // namespace uf_test
using uf_test::Groups;
using uf_test::Pairs;

TEST(StringUnionFindTest, RootIsSmallestMemberWhateverTheOrder) {
  // Every permutation of the unions, and both orders of each pair, must
  // give the same groups and the same roots.
  Pairs pairs = {{"m", "z"}, {"k", "m"}, {"z", "b"}, {"q", "r"}, {"r", "c2"}};
  std::sort(pairs.begin(), pairs.end());
  const Groups want = {{"b", "k", "m", "z"}, {"c2", "q", "r"}};
  int orders = 0;
  do {
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(testing::Message() << "order " << orders << " swapped " << swapped);
      StringUnionFind uf;
      for (const auto& [a, b] : pairs) swapped ? uf.unite(b, a) : uf.unite(a, b);
      EXPECT_EQ(uf.groups(), want);
      for (const char* m : {"b", "k", "m", "z"}) EXPECT_EQ(uf.find(m), "b");
      for (const char* m : {"c2", "q", "r"}) EXPECT_EQ(uf.find(m), "c2");
    }
    ++orders;
  } while (std::next_permutation(pairs.begin(), pairs.end()));
}

TEST(StringUnionFindTest, FindAddsNewMembersAndIgnoresEmpty) {
  StringUnionFind uf;
  EXPECT_EQ(uf.find(""), "");
  EXPECT_EQ(uf.add(""), StringUnionFind::kNone);
  uf.unite("", "a");
  uf.unite("b", "");
  EXPECT_EQ(uf.size(), 0u);
  EXPECT_EQ(uf.find("solo"), "solo");
  EXPECT_EQ(uf.size(), 1u);
  uf.add("solo");
  EXPECT_EQ(uf.size(), 1u);
  EXPECT_EQ(uf.find(""), "");
  EXPECT_EQ(uf.indexOf("absent"), StringUnionFind::kNone);
  EXPECT_EQ(uf.text(uf.indexOf("solo")), "solo");
}

TEST(StringUnionFindTest, GroupsIncludeSingletonsInJoinedTextOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> adds;
    Pairs unions;
    Groups want;
  };
  const std::vector<Case> cases = {
      {"singletons only", {"b", "a", "c"}, {}, {{"a"}, {"b"}, {"c"}}},
      {"singleton beside a pair", {"solo"}, {{"y", "x"}}, {{"solo"}, {"x", "y"}}},
      // The joined text of {"a","c"} is "a\0c", which sorts before "ab".
      {"prefix member", {}, {{"ab", "zz"}, {"c", "a"}}, {{"a", "c"}, {"ab", "zz"}}},
      // Byte order, not locale: upper case and digits sort before lower
      // case, bytes above 0x7f after everything else.
      {"byte order", {"\xc3\xa9", "E", "e", "1"}, {}, {{"1"}, {"E"}, {"e"}, {"\xc3\xa9"}}},
      // A member holding a NUL byte is compared as joined text would be:
      // "a\0a" sorts before "a\0b" (the joined {"a","b"}).
      {"embedded nul",
       {std::string("a\0a", 3)},
       {{"b", "a"}},
       {{std::string("a\0a", 3)}, {"a", "b"}}},
      {"repeated unions", {}, {{"a", "b"}, {"b", "a"}, {"a", "a"}}, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind uf;
    for (const auto& a : c.adds) uf.add(a);
    for (const auto& [a, b] : c.unions) uf.unite(a, b);
    EXPECT_EQ(uf.groups(), c.want);
  }
}

TEST(StringUnionFindTest, UniteAcceptsTextsViewingItsOwnStorage) {
  // A text from text() views the arena; a new long member grows the arena
  // while the view is still to be read.
  const std::string grown(4096, 'z');
  struct Case {
    std::string name;
    bool ownFirst;  // the arena's view is a, the new member b
  };
  const std::vector<Case> cases = {{"view second", false}, {"view first", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringUnionFind uf;
    uf.add("member");
    const std::string_view own = uf.text(uf.indexOf("member"));
    c.ownFirst ? uf.unite(own, grown) : uf.unite(grown, own);
    EXPECT_EQ(uf.find(grown), "member");
    EXPECT_EQ(uf.groups(), (Groups{{"member", grown}}));
  }
}

TEST(StringUnionFindTest, CopiesAreIndependent) {
  // A copy shares its original's members until one of them adds: unions
  // and new members of either never reach the other, and texts viewed
  // from one stay valid while the other grows.
  StringUnionFind original;
  for (const char* text : {"d", "b", "c"}) original.add(text);
  original.unite("d", "c");
  const std::string_view viewed = original.text(original.indexOf("b"));

  StringUnionFind copy = original;
  copy.unite("b", "c");
  for (int i = 0; i < 100; ++i) copy.add("new" + std::to_string(i));
  copy.unite("a", "d");
  EXPECT_EQ(viewed, "b");
  EXPECT_EQ(original.size(), 3u);
  EXPECT_EQ(original.indexOf("a"), StringUnionFind::kNone);
  EXPECT_EQ(original.groups(), (Groups{{"b"}, {"c", "d"}}));
  EXPECT_EQ(copy.find("d"), "a");
  EXPECT_EQ(copy.find("b"), "a");

  original.add("e");
  original.unite("e", "b");
  EXPECT_EQ(copy.indexOf("e"), StringUnionFind::kNone);
  EXPECT_EQ(copy.size(), 104u);
  EXPECT_EQ(original.groups(), (Groups{{"b", "e"}, {"c", "d"}}));
}

TEST(StringUnionFindTest, LongChainsAndManyMembersStayConsistent) {
  // A chain built from the largest member down makes every union re-root;
  // finds must still answer the smallest member without deep recursion,
  // and the interning table must keep every text after many growths.
  StringUnionFind uf;
  const int n = 200000;
  auto name = [](int i) { return "m" + std::to_string(1000000 + i); };
  for (int i = n - 1; i > 0; --i) uf.unite(name(i), name(i - 1));
  for (int i = 0; i < n; i += 997) uf.add("single" + std::to_string(i));
  EXPECT_EQ(uf.find(name(n - 1)), name(0));
  EXPECT_EQ(uf.find(name(n / 2)), name(0));
  for (int i = 0; i < n; i += 997) {
    const std::string s = "single" + std::to_string(i);
    ASSERT_NE(uf.indexOf(s), StringUnionFind::kNone) << s;
    EXPECT_EQ(uf.find(s), s);
  }
  const Groups groups = uf.groups();
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(groups.front().front(), name(0));
  EXPECT_EQ(groups.size(), 1u + static_cast<std::size_t>((n + 996) / 997));
}

}  // namespace
}  // namespace orvane::graph

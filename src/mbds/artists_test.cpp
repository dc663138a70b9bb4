// The artist lookups on small indexes written from rows.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mbds/store.h"
#include "mbds/testing/index_fixture.h"
#include "mbds/testing/index_writer.h"

namespace orvane::mbds {
namespace {

using dumpingest::testing::ScratchDir;
using testing::AliasRow;
using testing::ArtistRow;
using testing::TestMBID;

std::string A(int n) { return TestMBID(1, n); }

// Artists for the name and alias rules: "Nova" is A(1)'s name (no genres)
// and A(2)'s alias (with genres); "Twin" names A(3..4), "Pair" A(5..6),
// "Plain" A(7..8), "Both" A(9..10); A(11) has an alias of its own name
// key; "Ghost" is only an alias.
testing::IndexRows artistRows() {
  testing::IndexRows rows;
  rows.artists = {
      {A(1), "Nova", "", "Group", "", "", "", ""},
      {A(2), "Stella", "", "Person", "Sweden", "1980", "", "pop;dance"},
      {A(3), "Twin", "", "", "", "", "", ""},
      {A(4), "TWIN!", "", "", "", "", "", "rock"},
      {A(5), "Pair", "", "", "", "", "", "jazz"},
      {A(6), "Pair", "", "", "Norway", "", "", "jazz"},
      {A(7), "Plain", "", "", "", "", "", ""},
      {A(8), "Plain", "", "", "", "", "", ""},
      {A(10), "Both", "", "", "Chile", "", "", "folk"},
      {A(9), "Both", "", "", "Peru", "", "", "folk"},
      {A(11), "Röyksopp", "Röyksopp", "Group", "Norway", "1992", "", "electronic"},
      {"not-a-uuid", "Broken", "", "", "", "", "", ""},
  };
  rows.aliases = {
      {A(2), "Nova"},
      {A(11), "Royksopp"},
      {A(11), "Röyksopp Duo"},
      {A(2), "Ghost"},
  };
  return rows;
}

class ArtistLookups : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(testing::WriteIndex(dir_.file("mb.db"), artistRows())); }
  // The store over the index, after Downgrade to schema when given.
  std::unique_ptr<Store> open(std::string_view schema = "") {
    if (!schema.empty()) {
      EXPECT_FALSE(testing::Downgrade(dir_.file("mb.db"), schema));
    }
    return Store::Open(dir_.file("mb.db"), dir_.file("dumps"));
  }
  const base::Context ctx_ = base::Context::Background();
  ScratchDir dir_;
};

TEST_F(ArtistLookups, ByMBID) {
  auto store = open();
  auto got = store->ArtistByMBID(ctx_, "  " + A(11) + "\t");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            (Artist{A(11), "Röyksopp", "Röyksopp", "Group", "Norway", "1992", "", {"electronic"}}));
  // Upper-case input reads the stored (lower-case) identifier.
  std::string upper = A(11);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(store->ArtistByMBID(ctx_, upper));
  EXPECT_EQ(store->ArtistByMBID(ctx_, upper)->MBID, A(11));
  EXPECT_EQ(store->ArtistByMBID(ctx_, A(2))->Genres, (std::vector<std::string>{"pop", "dance"}));
  EXPECT_TRUE(store->ArtistByMBID(ctx_, A(1))->Genres.empty());
  for (std::string_view missing :
       {"", "   ", "not-a-uuid", "00000001-0000-4000-8000-0000000000ff"}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(store->ArtistByMBID(ctx_, missing));
  }
}

TEST_F(ArtistLookups, ByName) {
  struct Case {
    std::string name;
    std::string want;  // "" for none
  };
  const std::vector<Case> withAliases = {
      {"Nova", A(1)},                            // a direct name beats another's alias with genres
      {"twin", A(4)},                            // genres first
      {"Pair", A(6)},                            // both with genres: the one with an area
      {"plain", A(7)},                           // neither: the lower identifier
      {"Both", A(9)},                            // both with genres and area: the lower identifier
      {"Royksopp", A(11)},                       // name and alias of one artist
      {"Röyksopp Duo", A(11)}, {"Ghost", A(2)},  // an alias alone
      {"Broken", ""},                            // a row whose identifier is not a UUID
      {"Nobody", ""},          {"!!!", ""},
  };
  {
    auto store = open();
    for (const Case& c : withAliases) {
      SCOPED_TRACE(c.name);
      auto got = store->ArtistByName(ctx_, c.name);
      EXPECT_EQ(got ? got->MBID : "", c.want);
    }
  }
  // Without the alias table, alias names find nothing.
  auto store = open("4");
  for (const Case& c : withAliases) {
    SCOPED_TRACE(c.name);
    const bool aliasOnly = c.name == "Ghost" || c.name == "Röyksopp Duo";
    auto got = store->ArtistByName(ctx_, c.name);
    EXPECT_EQ(got ? got->MBID : "", aliasOnly ? "" : c.want);
  }
}

TEST_F(ArtistLookups, NameMatchesMBID) {
  struct Case {
    std::string name;
    std::string mbid;
    ArtistNameMatch want;
    ArtistNameMatch withoutAliases;
  };
  const ArtistNameMatch none;
  const std::vector<Case> cases = {
      {"ROYKSOPP", A(11), {true, "Röyksopp", true}, {true, "Röyksopp", true}},
      {"Röyksopp!", " " + A(11) + " ", {true, "Röyksopp", true}, {true, "Röyksopp", true}},
      {"Röyksopp Duo", A(11), {true, "Röyksopp", true}, {false, "Röyksopp", true}},
      {"Nova", A(2), {true, "Stella", true}, {false, "Stella", true}},
      {"Twin", A(11), {false, "Röyksopp", true}, {false, "Röyksopp", true}},
      {"Nova", TestMBID(1, 99), none, none},
      {"", A(11), none, none},
      {"Nova", "", none, none},
      {"Broken", "not-a-uuid", none, none},
  };
  for (std::string_view schema : {"", "4"}) {
    auto store = open(schema);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(schema) + " " + c.name + " " + c.mbid);
      EXPECT_EQ(store->ArtistNameMatchesMBID(ctx_, c.name, c.mbid),
                schema.empty() ? c.want : c.withoutAliases);
    }
  }
}

TEST_F(ArtistLookups, CandidateCount) {
  struct Case {
    std::string name;
    int64_t limit;
    int64_t want;
    int64_t withoutAliases;
  };
  const std::vector<Case> cases = {
      {"Nova", 2, 2, 1},                                 // a name and another's alias
      {"Nova", 1, 1, 1},                                 // at most the limit
      {"Nova", 0, 2, 1},                                 // 0 is taken as 2
      {"Nova", -5, 2, 1},        {"Royksopp", 2, 1, 1},  // own name and alias count once
      {"Röyksopp Duo", 5, 1, 0}, {"Plain", 2, 2, 2},    {"Plain", 10, 2, 2},
      {"Nobody", 2, 0, 0},       {"", 2, 0, 0},
  };
  for (std::string_view schema : {"", "4"}) {
    auto store = open(schema);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(schema) + " " + c.name + " " + std::to_string(c.limit));
      EXPECT_EQ(store->ArtistCandidateCount(ctx_, c.name, c.limit),
                schema.empty() ? c.want : c.withoutAliases);
    }
  }
}

TEST(ArtistLookupsWithoutIndex, NothingFound) {
  ScratchDir dir;
  const base::Context ctx = base::Context::Background();
  // No file, files that are not a database (one with SQLite's header),
  // and an index cut short.
  ASSERT_FALSE(testing::WriteIndex(dir.file("whole.db"), artistRows()));
  const std::string whole = dumpingest::testing::ReadFile(dir.file("whole.db"));
  dumpingest::testing::WriteFile(dir.file("garbage.db"), std::string(8192, 'x'));
  dumpingest::testing::WriteFile(dir.file("cut.db"), whole.substr(0, whole.size() / 2));
  testing::WriteRandomFile(dir.file("random.db"), false);
  testing::WriteRandomFile(dir.file("header.db"), true);
  for (const char* name : {"missing.db", "garbage.db", "random.db", "header.db", "cut.db"}) {
    SCOPED_TRACE(name);
    auto store = Store::Open(dir.file(name), dir.file("dumps"));
    EXPECT_FALSE(store->ArtistByMBID(ctx, A(11)));
    EXPECT_FALSE(store->ArtistByName(ctx, "Nova"));
    EXPECT_EQ(store->ArtistNameMatchesMBID(ctx, "Royksopp", A(11)), ArtistNameMatch{});
    EXPECT_EQ(store->ArtistCandidateCount(ctx, "Nova", 2), 0);
  }
}

}  // namespace
}  // namespace orvane::mbds

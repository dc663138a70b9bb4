/*
 * Pins the JSON form of the mode vocabulary and of saved collections: which members vanish at
 * their default value, which are written regardless, and that a value read back equals the one
 * written. Output is checked against exact texts or fragments of what base::ToJSON gives. Reading
 * is checked by sending whole structs through testing::RoundTrip and comparing them with their
 * defaulted operator==, so a lost member shows up as inequality. Malformed texts go to
 * base::FromJSON, where an error that tests true means refusal.
 */
#include "core/vocabulary.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/internal/roundtrip_test_util.h"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CollectionJSON, ManualHasNoQuerySmartWithoutItemsHasNoItems) {
  Collection manual{.id = "c1",
                    .name = "Road trip",
                    .type = "manual",
                    .mediaScope = "global",
                    .items = {{.entityId = "e1", .position = 0}, {.entityId = "e2", .position = 1}},
                    .createdBy = "user"};
  const std::string manualText = base::ToJSON(manual);
  // The check scans the whole text, so no name or id in this collection may contain the word.
  EXPECT_THAT(manualText, Not(HasSubstr("query")));
  // Position 0 must be written although it is the default of the field.
  EXPECT_THAT(manualText, HasSubstr(R"("items":[{"entityId":"e1","position":0},)"));

  // The query is engaged but holds only defaults. It must appear as an empty object, not be
  // dropped like an unset one.
  Collection smart{.id = "c2",
                   .name = "Jazz",
                   .type = "smart",
                   .mediaScope = "music",
                   .query = CollectionQuery{},
                   .createdBy = "user"};
  const std::string smartText = base::ToJSON(smart);
  EXPECT_THAT(smartText, Not(HasSubstr("items")));
  EXPECT_THAT(smartText, HasSubstr(R"("query":{})"));
}

TEST(CollectionJSON, RoundTripKeepsClauseValues) {
  // A clause value is raw JSON text, so the string carries its own quotes. The blanks and capitals
  // of " IN " must come back untouched: neither writing nor reading normalises an operator.
  Collection smart{
      .id = "c",
      .name = "Seventies jazz",
      .description = "d",
      .type = "smart",
      .mediaScope = "music",
      .query =
          CollectionQuery{
              .entityType = "music.album",
              .modeId = "music",
              .where = {{.attr = "attrs.genre", .op = "eq", .value = {R"("jazz")"}},
                        {.attr = "attrs.year", .op = " IN ", .value = {R"([1970,1979.5])"}}},
              .orderBy = "name",
              .limit = 50},
      .createdBy = "user",
      .createdAt = base::Time::FromUnix(1700000000)};
  Collection back = testing::RoundTrip(smart);
  EXPECT_EQ(back, smart);
}

TEST(CollectionJSON, ClauseWithoutValueWritesNull) {
  // With no value set, the key still needs something after its colon to be valid JSON, hence null.
  QueryClause clause{.attr = "type", .op = "eq"};
  EXPECT_EQ(base::ToJSON(clause), R"({"attr":"type","op":"eq","value":null})");
}

TEST(VocabularyJSON, OmittedAndAlwaysWrittenMembers) {
  EXPECT_EQ(base::ToJSON(EntityTypeDef{.id = "music.artist", .name = "Artist"}),
            R"({"id":"music.artist","name":"Artist"})");
  EXPECT_EQ(base::ToJSON(EntityTypeDef{.id = "music.artist",
                                       .name = "Artist",
                                       .plural = "Artists",
                                       .isPerson = true,
                                       .catalogRole = "agent"}),
            R"({"id":"music.artist","name":"Artist","plural":"Artists","isPerson":true,)"
            R"("catalogRole":"agent"})");
  // Unlike isPerson above, shared is written even when false, while the empty inverse and role
  // lists are left out.
  EXPECT_EQ(base::ToJSON(RelationshipTypeDef{.id = "music.by", .name = "by"}),
            R"({"id":"music.by","name":"by","shared":false})");
  EXPECT_EQ(base::ToJSON(HomeCard{.modeId = "music", .section = "recent", .title = "New"}),
            R"({"modeId":"music","section":"recent","title":"New"})");
  // The title is written even when empty; zero progress and an unset hasArt are not.
  EXPECT_EQ(base::ToJSON(CardItem{}), R"({"title":""})");
}

// Every member of the mode vocabulary survives a trip through JSON, and a
// member of the wrong kind is refused by name.
TEST(VocabularyJSON, ModeVocabularyReadsBack) {
  // Each member differs from its default, since a dropped default would read back equal and go
  // unnoticed.
  const EntityTypeDef entity{.id = "comics.issue",
                             .name = "Issue",
                             .plural = "Issues",
                             .isPerson = true,
                             .catalogRole = "work"};
  EXPECT_EQ(testing::RoundTrip(entity), entity);
  const RelationshipTypeDef rel{.id = "comics.in",
                                .name = "in",
                                .shared = true,
                                .inverse = "comics.holds",
                                .fromRoles = {"work"},
                                .toRoles = {"container", "release"}};
  EXPECT_EQ(testing::RoundTrip(rel), rel);
  const LibraryTypeDef lib{.id = "comics", .name = "Comics"};
  EXPECT_EQ(testing::RoundTrip(lib), lib);
  const NavSection nav{.id = "issues", .label = "Issues", .route = "/comics", .icon = "book"};
  EXPECT_EQ(testing::RoundTrip(nav), nav);

  EntityTypeDef bad;
  base::Error err = base::FromJSON(R"({"id":"x","isPerson":"yes"})", bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("isPerson"));
  RelationshipTypeDef badRoles;
  // A lone string is not taken as a list of one.
  EXPECT_TRUE(base::FromJSON(R"({"fromRoles":"work"})", badRoles));
  NavSection notObject;
  EXPECT_TRUE(base::FromJSON(R"(["issues"])", notObject));
}

}  // namespace
}  // namespace orvane::core

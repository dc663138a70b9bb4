/*
 * Pins the JSON text of the catalogue records and the rules for roles. Exact string comparisons
 * fix member names, their order and what is left out, because clients and stored data depend on
 * them. Round trips then encode a filled record, decode it and compare with ==, which ties each
 * writer to its reader. The role tests run tables of inputs through Valid and InferCatalogRole,
 * with a trace naming the input that failed.
 */
#include "core/catalog.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "core/internal/roundtrip_test_util.h"

namespace orvane::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text an unset base::Time produces; times are written even when never set, so it shows up in
// the expected strings.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// The half second, 500000000 nanoseconds, must print as ".5" without trailing zeros, and the
// offset of 0 as "Z".
base::Time someTime() { return base::Time::FromCivil({2024, 5, 1, 10, 20, 30}, 500000000, 0); }

// Compares the whole text, so an extra member, such as an empty sortName, would fail the test as
// surely as a missing one.
TEST(EntityJSON, BareEntityWritesOnlyRequiredMembersAndZeroTimes) {
  Entity e{.id = "e1", .type = "music.album", .canonicalName = "Blue"};
  EXPECT_EQ(base::ToJSON(e),
            std::string(R"({"id":"e1","type":"music.album","canonicalName":"Blue",)") +
                R"("createdAt":")" + kZeroTime + R"(","updatedAt":")" + kZeroTime + R"("})");
}

// attrs is built with year before genre, but genre must come first in the output. updatedAt has an
// offset of 2 * 3600 = 7200 seconds, which must stay "+02:00" and not be converted to "Z".
TEST(EntityJSON, FullEntityKeepsDeclaredOrderAndSortsAttrs) {
  Entity e{.id = "e1",
           .type = "music.album",
           .canonicalName = "Blue",
           .sortName = "blue",
           .description = "d",
           .modeId = "music",
           .attrs = {{"year", 1971}, {"genre", "folk"}},
           .createdAt = someTime(),
           .updatedAt = base::Time::FromCivil({2024, 5, 2, 0, 0, 0}, 0, 2 * 3600)};
  EXPECT_EQ(base::ToJSON(e),
            R"({"id":"e1","type":"music.album","canonicalName":"Blue","sortName":"blue",)"
            R"("description":"d","modeId":"music","attrs":{"genre":"folk","year":1971},)"
            R"("createdAt":"2024-05-01T10:20:30.5Z","updatedAt":"2024-05-02T00:00:00+02:00"})");
  // Equality is defaulted on the record, so each field is compared, including the times and the
  // nested attrs.
  Entity back = testing::RoundTrip(e);
  EXPECT_EQ(back, e);
}

TEST(CatalogJSON, ZeroValuesAreOmitted) {
  Relationship rel{.id = "r", .fromEntityId = "a", .toEntityId = "b", .relType = "music.by"};
  // Confidence is still 0 here, which means unknown; the same record shows the member once it is
  // 0.5.
  EXPECT_THAT(base::ToJSON(rel), Not(HasSubstr("confidence")));
  rel.confidence = 0.5;
  EXPECT_THAT(base::ToJSON(rel), HasSubstr(R"("confidence":0.5)"));

  File f{.id = "f", .libraryId = "l", .uri = "file:///a.flac", .path = "/a.flac"};
  const std::string text = base::ToJSON(f);
  EXPECT_THAT(text, Not(HasSubstr("size")));
  EXPECT_THAT(text, Not(HasSubstr("modifiedAt")));
  // The counterpart to the omitted members: scanStatus stays in the text even when blank.
  EXPECT_THAT(text, HasSubstr(R"("scanStatus":"")"));
}

// Sets the fields that have no JSON form and checks that neither their values nor their names leak
// into the text.
TEST(CatalogJSON, NeverSerialisedFieldsStayOutEvenWhenSet) {
  File f{.id = "f", .contentFingerprint = "fp123"};
  EXPECT_THAT(base::ToJSON(f), Not(HasSubstr("fp123")));
  // The first letter is left off so that both "fingerprint" and "Fingerprint" would be caught;
  // "aterialized" below works the same way.
  EXPECT_THAT(base::ToJSON(f), Not(HasSubstr("ingerprint")));

  Artwork a{.id = "a", .sourceUri = "https://img.example/x.jpg", .materialized = true};
  const std::string text = base::ToJSON(a);
  EXPECT_THAT(text, Not(HasSubstr("img.example")));
  EXPECT_THAT(text, Not(HasSubstr("aterialized")));
  EXPECT_EQ(text, R"({"id":"a","entityId":"","kind":"","uri":""})");

  // Decoding cannot set them either.
  Artwork back;
  // A base::Error is true on failure, so ASSERT_FALSE means the decode succeeded: unknown members
  // are ignored, not rejected. Two spellings of the address member are tried.
  ASSERT_FALSE(base::FromJSON(R"({"sourceURI":"x","materialized":true,"sourceUri":"y"})", back));
  EXPECT_TRUE(back.sourceUri.empty());
  EXPECT_FALSE(back.materialized);
}

// The same folder is encoded before and after lastSeen gets a value; only the second text may hold
// the member.
TEST(CatalogJSON, LibraryFolderLastSeenOnlyOnceSeen) {
  LibraryFolder folder{.id = "d",
                       .libraryId = "l",
                       .uri = "smb://nas/music",
                       .kind = "local",
                       .availability = "unknown"};
  EXPECT_EQ(base::ToJSON(folder),
            R"({"id":"d","libraryId":"l","uri":"smb://nas/music","kind":"local",)"
            R"("availability":"unknown"})");
  folder.lastSeen = someTime();
  EXPECT_THAT(base::ToJSON(folder), HasSubstr(R"("lastSeen":"2024-05-01T10:20:30.5Z")"));
}

// Lists that are always written appear as null when empty. Changing that to [] or dropping them
// would alter the API, and this test would fail.
TEST(CatalogJSON, UnsetAlwaysWrittenListsAreNull) {
  Library lib{.id = "l", .name = "Music", .modeId = "music", .type = "music"};
  EXPECT_EQ(base::ToJSON(lib),
            std::string(R"({"id":"l","name":"Music","modeId":"music","libraryType":"music",)") +
                R"("folders":null,"visibility":"","createdAt":")" + kZeroTime +
                R"(","updatedAt":")" + kZeroTime + R"("})");

  GraphPath path;
  // Matches only the start, up to the opening brace of the entity, since the default entity that
  // follows is not the point here.
  EXPECT_THAT(base::ToJSON(path),
              HasSubstr(R"({"entityIds":null,"relationships":null,"directions":null,"entity":{)"));

  // The default step collapses to {} and the limit of 0 is gone, leaving two members.
  GraphTraversal walk{.steps = {GraphStep{}}};
  EXPECT_EQ(base::ToJSON(walk), R"({"startIds":null,"steps":[{}]})");
}

TEST(CatalogJSON, EntityRelationWithoutOtherEntity) {
  EntityRelation rel{.relationship = {.id = "r"}, .direction = "outgoing"};
  const std::string text = base::ToJSON(rel);
  // The quotes on both sides make this match the bare word entity, not a longer member name such
  // as fromEntityId.
  EXPECT_THAT(text, Not(HasSubstr(R"("entity")")));
  EXPECT_THAT(text, HasSubstr(R"("direction":"outgoing")"));
  rel.entity = Entity{.id = "e"};
  EXPECT_THAT(base::ToJSON(rel), HasSubstr(R"("entity":{"id":"e")"));
}

// entityTypes is left unset, so catalogRoles must follow direction directly, with no empty list
// between them.
TEST(CatalogJSON, GraphStepWritesOnlyWhatIsSet) {
  GraphStep step{.relationshipTypes = {"music.by"},
                 .direction = "incoming",
                 .catalogRoles = {"agent"},
                 .minConfidence = 0.25};
  EXPECT_EQ(base::ToJSON(step), R"({"relationshipTypes":["music.by"],"direction":"incoming",)"
                                R"("catalogRoles":["agent"],"minConfidence":0.25})");
}

// Each member that has a JSON form gets a value other than its default. A name that differs
// between writer and reader, or a call missing on one side, would then leave a default behind and
// break the equality. Give new members a value here too.
TEST(CatalogJSON, RoundTrips) {
  Relationship rel{.id = "r",
                   .fromEntityId = "a",
                   .toEntityId = "b",
                   .relType = "music.by",
                   .role = "composer",
                   .source = "scan",
                   .confidence = 0.75,
                   .createdAt = someTime()};
  EXPECT_EQ(testing::RoundTrip(rel), rel);

  // contentFingerprint stays unset because it would be lost on the way and the comparison would
  // fail.
  File file{.id = "f",
            .libraryId = "l",
            .uri = "smb://nas/m/a.flac",
            .path = "smb://nas/m/a.flac",
            .size = 1234,
            .modifiedAt = someTime(),
            .contentHash = "h",
            .extension = "flac",
            .detectedType = "audio",
            .scanStatus = "scanned"};
  EXPECT_EQ(testing::RoundTrip(file), file);

  // sourceUri and materialized are left at their defaults for the same reason.
  Artwork art{.id = "a",
              .entityId = "e",
              .kind = "cover",
              .uri = "file:///c.jpg",
              .source = "sidecar-primary",
              .perceptualHash = "00ff00ff00ff00ff",
              .width = 600,
              .height = 400,
              .hasTransparency = true,
              .caption = "c",
              .date = "1999",
              .author = "au",
              .license = "cc",
              .sourceLabel = "Sidecar",
              .selected = true,
              .selectionSource = "user"};
  EXPECT_EQ(testing::RoundTrip(art), art);

  ExternalID ext{.id = "x",
                 .entityId = "e",
                 .provider = "tmdb.movie",
                 .externalId = "603",
                 .url = "https://www.themoviedb.org/movie/603"};
  EXPECT_EQ(testing::RoundTrip(ext), ext);

  // One folder has lastSeen and the other lacks it, so both states of the optional pass through
  // the nested list, and the order of the folders is checked as well.
  Library lib{.id = "l",
              .name = "Films",
              .modeId = "movies",
              .type = "movies",
              .folders = {{.id = "d1",
                           .libraryId = "l",
                           .uri = "file:///films",
                           .kind = "local",
                           .availability = "available",
                           .lastSeen = someTime()},
                          {.id = "d2",
                           .libraryId = "l",
                           .uri = "smb://nas/films",
                           .kind = "local",
                           .availability = "unavailable"}},
              .visibility = "hidden",
              .createdAt = someTime(),
              .updatedAt = someTime()};
  EXPECT_EQ(testing::RoundTrip(lib), lib);
}

TEST(CatalogJSON, DecodeErrorsNameTheMember) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first input is not an object at all; the others give one member a wrong type or an
  // unreadable time, and the message must contain that member's name.
  const std::vector<Case> cases = {
      {R"([])", "not an object"},
      {R"({"canonicalName":5})", "canonicalName"},
      {R"({"createdAt":"yesterday"})", "createdAt"},
      {R"({"attrs":[1]})", "attrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Entity e;
    base::Error err = base::FromJSON(c.text, e);
    // Leaves the whole test on failure, so a decode that wrongly succeeds also skips the remaining
    // cases.
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }

  // The fault sits inside a list element, yet the message must still name the outer member,
  // folders.
  Library lib;
  base::Error err = base::FromJSON(R"({"folders":[{"uri":1}]})", lib);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("folders"));
}

TEST(CatalogRoleTest, Valid) {
  struct Case {
    std::string role;
    bool want;
  };
  // "unknown" is a defined role constant but not a valid role. The last three show that case,
  // outer spaces and near matches are not forgiven.
  const std::vector<Case> cases = {
      {"work", true},    {"agent", true},     {"asset", true},    {"concept", true},
      {"release", true}, {"container", true}, {"unknown", false}, {"", false},
      {"Work", false},   {" work", false},    {"works", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(Valid(c.role), c.want);
  }
}

TEST(CatalogRoleTest, InferCatalogRole) {
  struct Case {
    std::string type;
    bool isPerson;
    std::string want;
  };
  // The pairs differing only in isPerson show the flag overriding the id. "tv.Season " and
  // "music.\tALBUM\n" cover trimming and lower-casing, while "music.track." covers an empty kind
  // after a final dot.
  const std::vector<Case> cases = {
      {"music.artist", false, "agent"},
      {"music.track", true, "agent"},
      {"x", false, "unknown"},
      {"x", true, "agent"},
      {"tv.Season ", false, "container"},
      {"tv.season", false, "container"},
      {"movies.movie", false, "work"},
      {"tv.show", false, "work"},
      {"tv.episode", false, "asset"},
      {"music.album", false, "release"},
      {"music.genre", false, "concept"},
      {"comics.story_arc", false, "concept"},
      {"genre", false, "concept"},           // no dot: the whole id is the kind
      {"plugin.a.b.track", false, "asset"},  // only the part after the last dot counts
      {"music.track.", false, "unknown"},
      {"", false, "unknown"},
      {"music.\tALBUM\n", false, "release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(InferCatalogRole(c.type, c.isPerson), c.want);
  }
}

}  // namespace
}  // namespace orvane::core

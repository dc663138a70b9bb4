// The JSON forms of the provider answer records read back what the writers
// wrote.
#include "enrich/provider.h"

#include <string>

#include <gtest/gtest.h>

namespace orvane::enrich {
namespace {

// Fills each list with at least one record, so a member that a writer or reader skips shows up as
// a difference. Raw payloads stay empty here, because the round trip compares what it read against
// this value.
Result fullResult() {
  // This picture and the identifier below are nested at three places: in the result itself, in a
  // related entity and in an episode.
  const Art art{.kind = "cover",
                .path = "https://img.example.com/a.jpg",
                .caption = "Front",
                .date = "2001",
                .author = "Bea",
                .license = "CC-BY",
                .sourceLabel = "Example"};
  const core::ExternalID id{.id = "x1",
                            .entityId = "e1",
                            .provider = "musicbrainz.release_group",
                            .externalId = "rg1",
                            .url = "https://musicbrainz.org/release-group/rg1"};
  // Texts, links and external identifiers each pair a full record with a sparse one, so fields
  // left at their defaults are also checked on the way back.
  return Result{
      .overview = "An <album> & more",
      .genres = {"Rock", "Pop"},
      .studios = {"Studio"},
      .people = {{.name = "Ann", .role = "producer", .character = "", .source = "mb"}},
      .labels = {"Label"},
      .aliases = {"Alias"},
      .texts = {{.kind = "bio", .text = "Text", .source = "wiki", .url = "https://w.example.com"},
                {.text = "Only text"}},
      .externalLinks = {{.label = "Home", .url = "https://a.example.com", .provider = "official"},
                        {.label = "Other", .url = "https://b.example.com"}},
      .related = {{.name = "Cy",
                   .entityType = "music.artist",
                   .relType = "music.by",
                   .role = "main",
                   .source = "mb",
                   .reverse = true,
                   .attrs = {{"sort", "Cy"}},
                   .externalIds = {id},
                   .artworkPaths = {art}}},
      .year = 2001,
      .rating = 7.25,
      .artworkPaths = {art},
      .externalIds = {id, {.provider = "discogs.master", .externalId = "9"}},
      .identityLockSource = "nfo",
      .needsReview = "ambiguous",
      .tvEpisodes = {{.season = 1,
                      .episode = 2,
                      .title = "Pilot",
                      .overview = "First",
                      .airDate = "2001-02-03",
                      .runtime = 42,
                      .rating = 8.5,
                      .attrs = {{"k", base::JsonArray{1, "two"}}},
                      .artworkPaths = {art},
                      .externalIds = {id}}},
      .attrs = {{"nested", base::JsonObject{{"a", nullptr}}}, {"n", 1.5}},
      .observations = {{.subjectType = "entity",
                        .subjectId = "e1",
                        .namespace_ = "enrichment",
                        .key = "plays",
                        .valueType = "number",
                        .numValue = 12,
                        .confidence = 0.5,
                        .source = "lastfm"}},
      .lyrics = {{.entityId = "e1", .provider = "lrclib", .plainText = "la la", .hash = "h"}},
  };
}

TEST(ProviderJsonTest, ResultRoundTrip) {
  const Result want = fullResult();
  // The payloads go into a copy, so want stays the value expected after reading.
  Result withPayloads = want;
  withPayloads.rawPayloads = {{.source = "tmdb", .requestKey = "k"}};

  const std::string text = base::ToJSON(withPayloads);
  Result got;
  // FromJSON returns an error that tests true on failure, so a false value means the text was
  // read.
  ASSERT_FALSE(base::FromJSON(text, got)) << text;
  EXPECT_EQ(got, want) << "raw payloads are never written, so never read";
  // got has no payloads while text was written from a value that had one, so equal bytes also show
  // that a payload leaves no trace in the output.
  EXPECT_EQ(base::ToJSON(got), text) << "the second encoding is the same bytes";
}

TEST(ProviderJsonTest, EmptyResultRoundTripAndNullLists) {
  const std::string text = base::ToJSON(Result{});
  // An empty list is written as null, not as an empty array; the read below accepts both forms.
  EXPECT_NE(text.find(R"("Genres":null)"), std::string::npos) << text;
  // Starts with a value already in place, to tell a field that is left alone from one that is
  // reset.
  Result got{.overview = "kept"};
  ASSERT_FALSE(base::FromJSON(R"({"Genres":null,"People":[],"Year":3})", got));
  EXPECT_EQ(got.overview, "kept") << "a missing member leaves the field";
  EXPECT_TRUE(got.genres.empty());
  EXPECT_EQ(got.year, 3);
}

TEST(ProviderJsonTest, MemberNamesInAnyCaseAndTypeErrors) {
  // The same credit is read into twice, so at the second read name still holds Ann and must be
  // replaced.
  Credit c;
  ASSERT_FALSE(base::FromJSON(R"({"name":"Ann","ROLE":"actor","Character":"Maid"})", c));
  EXPECT_EQ(c, (Credit{.name = "Ann", .role = "actor", .character = "Maid"}));
  // The exact name wins over another casing.
  ASSERT_FALSE(base::FromJSON(R"({"name":"low","Name":"Exact"})", c));
  EXPECT_EQ(c.name, "Exact");

  // In order: text for a number, text for a list, a number for text inside a list element, and an
  // array where the whole record should be an object.
  const struct {
    std::string json;
  } bad[] = {
      {R"({"Year":"1999"})"}, {R"({"Genres":"Rock"})"}, {R"({"People":[{"Name":5}]})"}, {R"([1])"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    // Declared inside the loop, so nothing from one failed read carries over to the next.
    Result r;
    EXPECT_TRUE(base::FromJSON(b.json, r));
  }
}

}  // namespace
}  // namespace orvane::enrich

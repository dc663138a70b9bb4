#include "enrich/provider_helpers.h"

#include <gtest/gtest.h>

namespace orvane::enrich {
namespace {

TEST(ProviderHelpersTest, StringAttrAndFloatFromAny) {
  base::JsonObject attrs{{"title", "  Harbour "}, {"year", 1999}, {"list", base::JsonArray{"x"}}};
  EXPECT_EQ(stringAttr(attrs, "title"), "Harbour");
  EXPECT_EQ(stringAttr(attrs, "year"), "");
  EXPECT_EQ(stringAttr(attrs, "list"), "");
  EXPECT_EQ(stringAttr(attrs, "missing"), "");

  struct Case {
    base::JsonValue value;
    double want;
  };
  const Case cases[] = {
      {" 12.5 dB", 12.5}, {"abc", 0},  {"", 0},       {true, 0},      {nullptr, 0},
      {int64_t{-7}, -7},  {0.5, 0.5},  {"1e3x", 1000}, {"-2.5", -2.5}, {base::JsonArray{1}, 0},
      {uint64_t{18446744073709551615ULL}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(floatFromAny(cases[i].value), cases[i].want);
  }
}

TEST(ProviderHelpersTest, AppendExternalURL) {
  std::vector<ExternalLink> links;
  appendExternalURL(links, "Official site", "  thelanterns.example.com ", "official");
  appendExternalURL(links, "", "   ", "official");
  appendExternalURL(links, "", "not a host", "official");
  appendExternalURL(links, "", "@the_lanterns", "twitter");
  appendExternalURL(links, "", "@x", "twitter");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].url, "https://thelanterns.example.com");
  EXPECT_EQ(links[0].provider, "official");
  EXPECT_EQ(links[1].url, "https://twitter.com/the_lanterns");

  EXPECT_EQ(twitterURL("@ab"), "https://twitter.com/ab");
  EXPECT_EQ(twitterURL("a b"), "");
  EXPECT_EQ(twitterURL("abcdefghijklmnop"), "");  // 16 characters
  EXPECT_EQ(twitterURL("https://x.com/a"), "https://x.com/a");
}

TEST(ProviderHelpersTest, ExternalIDValueTitleAndUniqueStrings) {
  std::vector<core::ExternalID> ids(3);
  ids[0].provider = "Wikidata";
  ids[0].externalId = "  ";
  ids[1].provider = " tmdb.WIKIDATA ";
  ids[1].externalId = " Q42 ";
  ids[2].provider = "imdb";
  ids[2].externalId = "tt1";
  EXPECT_EQ(externalIDValue(ids, " wikidata"), "Q42");
  EXPECT_EQ(externalIDValue(ids, "musicbrainz"), "");

  EXPECT_EQ(normalizeTitle("  The  Matrix: Reloaded! "), "the matrix reloaded");
  EXPECT_EQ(normalizeTitle("Amélie (2001)"), "am lie 2001");
  EXPECT_EQ(normalizeTitle("---"), "");

  std::vector<std::string> list;
  for (const char* s : {" Rock", "rock", "", "Pop", "ÉTÉ", "été"}) appendUniqueString(list, s);
  EXPECT_EQ(list, (std::vector<std::string>{"Rock", "Pop", "ÉTÉ"}));
}

}  // namespace
}  // namespace orvane::enrich

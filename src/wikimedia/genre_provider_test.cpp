#include "wikimedia/genre_provider.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/testing/lookup_cases.h"

namespace orvane::wikimedia {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace genre_provider {

using testing::FakeRoute;
using testing::FakeWikimedia;

constexpr char kAPI[] = "/w/api.php";
constexpr char kSummary[] = "/api/rest_v1/page/summary/";

FakeRoute summaryRoute(std::string title, std::string body) {
  return {kSummary + title, {}, "", std::move(body)};
}

std::string itemClaims(const std::string& property, int first, int n) {
  std::string out = "\"" + property + "\":[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"mainsnak":{"datavalue":{"value":{"id":"Q)") +
           std::to_string(first + i) + R"("}}}})";
  }
  return out + "]";
}

std::vector<FakeRoute> routes() {
  std::string pictures = R"("P18":[)";
  for (int i = 0; i < 10; ++i) {
    pictures += (i ? "," : "") + std::string(R"({"mainsnak":{"datavalue":{"value":"P)") +
                std::to_string(i) + R"(.jpg"}}})";
  }
  pictures += "]";
  std::string many = R"({"entities":{"Q900":{"claims":{)" + pictures + "," +
                     itemClaims("P279", 1000, 30) + "," + itemClaims("P527", 1030, 30) + "," +
                     itemClaims("P175", 1060, 30) + "}}}}";
  return {
      summaryRoute("Electronic dance music",
                   R"j({"title":"Electronic dance music","type":"standard",
                       "description":"Genre of electronic music","extract":"EDM is a broad range.",
                       "wikibase_item":"Q800","thumbnail":{"source":"https://upload.example/edm.jpg"}})j"),
      {kAPI,
       {{"prop", "extracts"}, {"titles", "Electronic dance music"}},
       "",
       R"({"query":{"pages":{"1":{"extract":"EDM is a broad range.\n\n== History ==\nEarly years.\n=== Origins ===\nDisco roots.\n==== Detail ===\nkept\n== Characteristics ==\nBeats.\n== References ==\nr"}}}})"},
      {"/wiki/Special:EntityData/Q800.json",
       {},
       "",
       R"({"entities":{"Q800":{"descriptions":{"en":{"language":"en","value":"dance genres"}},"claims":{
          "P18":[{"mainsnak":{"datavalue":{"value":"A.jpg"}}},{"mainsnak":{"datavalue":{"value":"B.jpg"}}},{"mainsnak":{"datavalue":{"value":"C.jpg"}}}],
          "P580":[{"mainsnak":{"datavalue":{"value":{"time":"+1970-00-00T00:00:00Z"}}}}],
          "P495":[{"mainsnak":{"datavalue":{"value":{"id":"Q30"}}}}],
          "P279":[{"mainsnak":{"datavalue":{"value":{"id":"Q801"}}}},{"mainsnak":{"datavalue":{"value":{"id":"Q802"}}}}],
          "P527":[{"mainsnak":{"datavalue":{"value":{"id":"Q803"}}}}]}}}})"},
      {kAPI,
       {{"action", "wbgetentities"}, {"ids", "Q30|Q801|Q802|Q803"}},
       "",
       R"({"entities":{"Q30":{"labels":{"en":{"language":"en","value":"United States"}}},
                       "Q801":{"labels":{}},
                       "Q802":{"labels":{"en":{"language":"en","value":"Dance music"}}},
                       "Q803":{"labels":{"en":{"language":"en","value":"House music"}}}}})"},
      summaryRoute(
          "Metal",
          R"({"title":"Metal","type":"disambiguation","extract":"Metal may be a music genre."})"),
      summaryRoute("Metal music",
                   R"({"title":"Metal Band","type":"standard","extract":"Metal Band is a band."})"),
      summaryRoute(
          "Metal (genre)",
          R"({"title":"Heavy metal","type":"standard","extract":"Heavy metal is a genre of music."})"),
      {kAPI, {{"list", "search"}, {"srsearch", "Outage music genre"}}, "", "{}", 503},
      {kAPI,
       {{"list", "search"}},
       "",
       R"({"query":{"search":[{"title":"H1"},{"title":" "},{"title":"H2"},{"title":"H3"},{"title":"H4"},{"title":"H5"},{"title":"H6"},{"title":"H7"},{"title":"H8"}]}})"},
      summaryRoute(
          "Manygenre",
          R"({"title":"Manygenre","type":"standard","extract":"A music genre.","wikibase_item":"Q900"})"),
      {"/wiki/Special:EntityData/Q900.json", {}, "", many},
      {kAPI, {{"action", "wbgetentities"}}, "", R"({"entities":{}})"},
  };
}

std::shared_ptr<const enrich::Provider> providerFor(const FakeWikimedia& fake) {
  return NewGenreWikipediaProvider({[&](wikiProvider& p) {
    p = fake.provider();
    p.commonsBase.clear();
  }});
}

enrich::Input genre(std::string mode, std::string type, std::string title) {
  enrich::Input in;
  in.modeId = std::move(mode);
  in.entityType = std::move(type);
  in.title = std::move(title);
  return in;
}

TEST(GenrePages, CandidatesAndMatching) {
  EXPECT_EQ(genreWikiTitleCandidates(" Electronic "),
            (std::vector<std::string>{"Electronic", "Electronic music", "Electronic (music)",
                                      "Electronic (genre)", "Electronic (music genre)"}));
  EXPECT_EQ(genreWikiTitleCandidates("EDM"),
            (std::vector<std::string>{"EDM", "Electronic dance music", "EDM music", "EDM (music)",
                                      "EDM (genre)", "EDM (music genre)"}));
  EXPECT_TRUE(genreWikiTitleCandidates("  ").empty());
  EXPECT_EQ(wikiGenreComparable("The Blues (music genre)"), "blues");
  EXPECT_EQ(wikiGenreComparable("Blues music"), "blues");
  EXPECT_EQ(wikiGenreComparable("Music"), "music");
  struct Row {
    std::string wanted, page;
    bool match;
  };
  for (const auto& row : std::vector<Row>{{"EDM", "Electronic dance music", true},
                                          {"vgm", "Video game music", true},
                                          {"Electronic", "Electronic music", true},
                                          {"Metal", "Heavy metal", true},
                                          {"Metal", "Metal Band", true},
                                          {"Metal", "Metallica", false},
                                          {"The", "The", false}}) {
    SCOPED_TRACE(row.wanted + " / " + row.page);
    EXPECT_EQ(wikiGenreTitleMatch(row.wanted, row.page), row.match);
  }
}

TEST(GenrePages, Sections) {
  std::string raw =
      "Lead.\n\n== History ==\nEarly.\n=== Origins ===\nRoots.\n== Broken ===\nstill\n"
      "== Sound ==\nLoud.";
  EXPECT_EQ(extractWikiSection(raw, {"History", "Origins"}), "Roots.\nstill");
  EXPECT_EQ(extractWikiSection(raw, {"Etymology"}), "");
  EXPECT_EQ(extractWikiSection("== Origin ==\nA\n\n\nB", {"Origin"}), "A\n\nB");
  EXPECT_EQ(firstWikiParagraph("\n\n  \n\n First one \n\nSecond"), "First one");
}

TEST(GenrePages, Lookups) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_TRUE(filter);
  EXPECT_EQ(provider->ID(), "wikigenre");
  std::vector<testing::LookupCase> cases{
      {"not a genre", genre("music", "music.album", "Rock"), false, "", 0},
      {"other mode", genre("movies", "music.genre", "Rock"), false, "", 0},
      {"blank title", genre("music", "music.genre", " "), false, "", 0},
      // EDM, then the long name; article, item, one label batch
      {"edm", genre("music", "music.genre", "EDM"), true, "", 5},
      // Metal: a disambiguation page, a band page, a missing page,
      // then Heavy metal and its article
      {"metal", genre("core", "core.genre", "Metal"), true, "", 5},
      {"search failure", genre("music", "music.genre", "Outage"), false,
       "wikipedia http status 503", 6},
      // 6 candidates, 3 searches of 8 hits each: 33 requests in all
      {"gives up", genre("music", "music.genre", "VGM"), false, "", 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter->WantsInput(c.in), c.requests > 0);
  }
  testing::expectLookups(fake, cases, [&](const enrich::Input& in) {
    return provider->Enrich(base::Context::Background(), in);
  });
}

TEST(GenrePages, ResultFromPageAndItem) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  auto got = provider->Enrich(base::Context::Background(), genre("music", "music.genre", "EDM"));
  ASSERT_TRUE(got && got->found);
  const auto& r = *got->result;
  EXPECT_EQ(r.overview, "EDM is a broad range.");
  ASSERT_EQ(r.texts.size(), 3u);
  EXPECT_EQ(r.texts[0].kind, "overview");
  EXPECT_EQ(r.texts[1].kind, "history");
  EXPECT_EQ(r.texts[1].text, "Disco roots.\nkept");
  EXPECT_EQ(r.texts[2].kind, "article");
  EXPECT_EQ(r.texts[2].text.find("References"), std::string::npos);
  ASSERT_EQ(r.artworkPaths.size(), 4u);
  EXPECT_EQ(r.artworkPaths[0].kind, "thumbnail");
  EXPECT_EQ(r.artworkPaths[1].kind, "poster");
  EXPECT_EQ(r.artworkPaths[3].kind, "backdrop");
  EXPECT_EQ(r.attrs.at("wikipediaTitle"), "Electronic dance music");
  EXPECT_EQ(r.attrs.at("wikidataDescription"), "dance genres");
  EXPECT_EQ(r.attrs.at("inception"), "1970-00-00");
  EXPECT_EQ(r.attrs.at("origin"), "United States");
  ASSERT_EQ(r.related.size(), 2u);
  EXPECT_EQ(r.related[0].name, "Dance music");
  EXPECT_EQ(r.related[0].externalIds.at(0).externalId, "Q802");
  EXPECT_EQ(r.related[0].relType, "music.parent_genre");
  EXPECT_EQ(r.related[1].role, "subgenre");
  EXPECT_EQ(r.related[1].entityType, "music.genre");
  for (const auto& req : fake.requests()) EXPECT_EQ(req.query.count("gcmtitle"), 0u);
}

TEST(GenrePages, LabelBatchesOfForty) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  auto got =
      provider->Enrich(base::Context::Background(), genre("music", "music.genre", "Manygenre"));
  ASSERT_TRUE(got && got->found);
  std::vector<std::size_t> batches;
  for (const auto& req : fake.requests()) {
    auto it = req.query.find("ids");
    if (it == req.query.end()) continue;
    batches.push_back(std::count(it->second.begin(), it->second.end(), '|') + 1);
    EXPECT_EQ(req.query.at("props"), "labels|descriptions");
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{40, 40, 10}));
  EXPECT_EQ(got->result->artworkPaths.size(), 8u);
}

}  // namespace genre_provider
}  // namespace
}  // namespace orvane::wikimedia

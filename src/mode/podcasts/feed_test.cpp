#include "mode/podcasts/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "mode/podcasts/fixture_testing.h"
#include "base/html_entities.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "testsupport/paths.h"

namespace orvane::mode::podcasts {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FeedReader, ITunesAndPodcastingElements) {
  feedInfo f = parseFeedXML(fixture("itunes.xml"));
  EXPECT_EQ(f.title, "Tech Talk & Friends");
  EXPECT_EQ(f.author, "Jane Host");
  EXPECT_EQ(f.description, "Weekly talk about tech .");
  EXPECT_EQ(f.artwork, "https://example.com/art.jpg#frag");  // the first image, attribute first
  // The text attribute and the character data name one category; a nested
  // category is not read.
  EXPECT_THAT(f.categories, ElementsAre("Technology", "News & Politics"));

  // Items with only a GUID or only a season are dropped.
  ASSERT_EQ(f.episodes.size(), 4u);
  const feedEpisode& e = f.episodes[0];
  EXPECT_EQ(e.title, "Deep Dive");  // the iTunes title after the plain one wins
  EXPECT_EQ(e.description, "Dive deep — café");
  EXPECT_EQ(e.date, "2024-10-03");  // the UTC day of 23:30 at -05:00
  EXPECT_EQ(e.number, 7);
  EXPECT_EQ(e.season, 2);
  EXPECT_EQ(e.guid, "tt-s02e07");
  ASSERT_EQ(e.transcripts.size(), 2u);
  EXPECT_EQ(e.transcripts[0].url, "https://example.com/t7.vtt");
  EXPECT_EQ(e.transcripts[0].type, "text/vtt");
  EXPECT_EQ(e.transcripts[0].lang, "en");
  EXPECT_EQ(e.transcripts[1].url, "https://example.com/t7.txt");  // from the character data

  EXPECT_EQ(f.episodes[1].description, "From the content element");
  EXPECT_EQ(f.episodes[1].date, "2024-10-02");  // the RFC 3339 prefix rule
  EXPECT_EQ(f.episodes[2].date, "");
  EXPECT_EQ(f.episodes[3].date, "2024-09-01");
}

TEST(FeedReader, OnlyUTF8DocumentsDecode) {
  // A declared legacy encoding, an unknown one or another XML version
  // decodes to nothing.
  EXPECT_TRUE(parseFeedXML(fixture("latin1.xml")).empty());
  EXPECT_TRUE(parseFeedXML(fixture("cp1252.xml")).empty());
  EXPECT_TRUE(parseFeedXML("<?xml version=\"1.0\" encoding=\"x-nope\"?><rss><channel>"
                           "<title>T</title></channel></rss>")
                  .empty());
  EXPECT_TRUE(parseFeedXML("<?xml version=\"1.1\"?><rss><channel><title>T</title></channel></rss>")
                  .empty());
}

TEST(FeedReader, LenientMarkup) {
  feedInfo f = parseFeedXML(fixture("sloppy.xml"));
  EXPECT_EQ(f.title, "Sloppy Show … — &bogus; a < b");
  EXPECT_THAT(f.categories, ElementsAre("Comedy"));
  ASSERT_EQ(f.episodes.size(), 2u);
  EXPECT_EQ(f.episodes[0].title, "One");
  EXPECT_EQ(f.episodes[0].number, 1);
}

TEST(FeedReader, EmptyAndUndecodableDocuments) {
  EXPECT_TRUE(parseFeedXML(fixture("atom.xml")).empty());  // no channel
  EXPECT_TRUE(parseFeedXML("").empty());
  EXPECT_TRUE(parseFeedXML("<rss><channel><title>Open").empty());  // left open
  EXPECT_TRUE(parseFeedXML("not xml at all").empty());
  // Items alone, or an image alone, make an empty summary.
  feedInfo items = parseFeedXML(
      "<rss><channel><image><url>u</url></image><item><title>A</title></item></channel></rss>");
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(items.episodes.size(), 1u);
  EXPECT_EQ(items.artwork, "u");
}

TEST(FeedReader, LargeFeedAndTheOneMebibyteCap) {
  std::string big = "<rss><channel><title>Big</title>";
  for (int i = 0; i < 20000; ++i) big += "<item><title>E" + std::to_string(i) + "</title></item>";
  big += "</channel></rss>";
  ASSERT_LT(big.size(), kMaxFeedBytes);
  feedInfo f = parseFeedXML(big);
  EXPECT_EQ(f.title, "Big");
  ASSERT_EQ(f.episodes.size(), 20000u);
  EXPECT_EQ(f.episodes.back().title, "E19999");

  // A channel that ends beyond the first MiB is cut and decodes to nothing.
  std::string huge = "<rss><channel><title>Huge</title><description>";
  huge += std::string(2 << 20, 'x');
  huge += "</description></channel></rss>";
  EXPECT_TRUE(parseFeedXML(huge).empty());
}

// A distinct short name for each i: a letter, then letters and digits.
std::string shortName(int i) {
  static constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kRest =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name(1, kFirst[i % kFirst.size()]);
  for (i /= static_cast<int>(kFirst.size()); i > 0; i /= static_cast<int>(kRest.size())) {
    name += kRest[i % kRest.size()];
  }
  return name;
}

TEST(FeedReader, TagWithManyAttributes) {
  // One tag of 60,000 valueless attributes, repeated ones among them: the
  // first of a repeated name is the one read.
  std::string doc = "<rss><channel><title>T</title><itunes:category";
  for (int i = 0; i < 60000; ++i) {
    doc += ' ';
    doc += shortName(i);
    if (i == 30000) doc += " text=\"First\"";
  }
  doc += " text=Second a b c/></channel></rss>";
  ASSERT_LT(doc.size(), kMaxFeedBytes);
  feedInfo f = parseFeedXML(doc);
  EXPECT_EQ(f.title, "T");
  EXPECT_THAT(f.categories, ElementsAre("First"));
}

TEST(FeedReader, CategoriesEqualUnderCaseFolding) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"News", "NEWS", "news", "Sport"}, {"News", "Sport"}},
      {{"\xE2\x84\xAA"
        "ids",
        "kids"},
       {"\xE2\x84\xAA"
        "ids"}},  // KELVIN SIGN folds to k
      {{"\xC3\x89"
        "cole",
        "\xC3\xA9"
        "COLE"},
       {"\xC3\x89"
        "cole"}},
      // Simple folding only: no Turkish dotted capital, no sharp s as "ss".
      {{"\xC4\xB0"
        "n",
        "in"},
       {"\xC4\xB0"
        "n",
        "in"}},
      {{"Stra\xC3\x9F"
        "e",
        "STRASSE"},
       {"Stra\xC3\x9F"
        "e",
        "STRASSE"}},
      {{"a b", "A  B", "ab"}, {"a b", "ab"}},  // cleaned before comparing
  };
  for (const Case& c : cases) {
    std::string doc = "<rss><channel>";
    for (const std::string& n : c.names) doc += "<category>" + n + "</category>";
    doc += "</channel></rss>";
    SCOPED_TRACE(doc);
    EXPECT_EQ(parseFeedXML(doc).categories, c.want);
  }
}

TEST(FeedReader, ManyCategories) {
  // 40,000 distinct names, then 5,000 of them again in capitals: the first
  // form met stays, in document order.
  auto name = [](int i) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int k = 0; k < 3; ++k, i /= static_cast<int>(kChars.size())) {
      s += kChars[i % kChars.size()];
    }
    return s;
  };
  std::string doc = "<rss><channel>";
  for (int i = 0; i < 40000; ++i) doc += "<category text=\"" + name(i) + "\"/>";
  for (int i = 0; i < 5000; ++i) {
    doc += "<category text=\"" + base::ToUpperSimple(name(i)) + "\"/>";
  }
  doc += "</channel></rss>";
  ASSERT_LT(doc.size(), kMaxFeedBytes);
  feedInfo f = parseFeedXML(doc);
  ASSERT_EQ(f.categories.size(), 40000u);
  EXPECT_EQ(f.categories.front(), name(0));
  EXPECT_EQ(f.categories[4999], name(4999));
  EXPECT_EQ(f.categories.back(), name(39999));
}

TEST(FeedReader, HostileDocumentsExpandAndFetchNothing) {
  std::filesystem::path secret =
      std::filesystem::temp_directory_path() / ("orvane-feed-secret-" + base::NewID());
  std::ofstream(secret) << "TOPSECRET";
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n"
      "<!ENTITY lol \"lol\">\n"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
      "]>\n<rss><channel><title>&lol9;</title></channel></rss>";
  feedInfo f = parseFeedXML(laughs);
  EXPECT_EQ(f.title, "&lol9;");  // the declared entity is never expanded

  const std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [ <!ENTITY xxe SYSTEM \"file://" +
                          secret.string() + "\"> <!ENTITY % p SYSTEM \"file://" + secret.string() +
                          "\"> %p; ]>\n<rss><channel><title>A &xxe; B</title>"
                          "<description>&xxe;</description></channel></rss>";
  feedInfo g = parseFeedXML(xxe);
  EXPECT_EQ(g.title, "A &xxe; B");
  EXPECT_EQ(g.description.find("TOPSECRET"), std::string::npos);
  std::filesystem::remove(secret);
}

TEST(FeedReader, ReadFeedThroughTheProvider) {
  auto provider = storage::NewLocal(nullptr);
  std::string path = testsupport::Testdata("mode_podcasts/itunes.xml").string();
  feedInfo f =
      readFeed(base::Context::Background(), *provider, storage::FileURI(path), "itunes.xml");
  EXPECT_EQ(f.title, "Tech Talk & Friends");
  EXPECT_TRUE(readFeed(base::Context::Background(), *provider,
                       storage::FileURI("/nonexistent/feed.xml"), "feed.xml")
                  .empty());
  auto cancel = base::WithCancel(base::Context::Background());
  cancel.cancel();
  EXPECT_TRUE(readFeed(cancel.ctx, *provider, storage::FileURI(path), "itunes.xml").empty());
}

TEST(FeedText, CleaningAndNumbers) {
  EXPECT_EQ(cleanFeedText("  a&nbsp;&amp;\n b &#x41;&#66; &unknown; "), "a & b AB &unknown;");
  EXPECT_EQ(cleanFeedDescription("<p>a\n<br\n/>b</p>"), "a b");
  // Tags go before unescaping: markup escaped twice survives as text.
  EXPECT_EQ(cleanFeedDescription("&lt;b&gt;x"), "<b>x");
  EXPECT_EQ(base::UnescapeHTML("&#0;&#xD800;"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A reference ends at the first ";"; one that never ends stays as text.
  EXPECT_EQ(base::UnescapeHTML("&amp &lt;x;"), "&amp <x;");
  EXPECT_EQ(base::UnescapeHTML("&&amp;&#38;&"), "&&&&");
  const std::string farSemicolon = "&amp" + std::string(40, 'x') + ";";
  EXPECT_EQ(base::UnescapeHTML(farSemicolon), farSemicolon);
  const std::pair<std::string, int64_t> ints[] = {{" 12 ", 12}, {"+3", 3}, {"-4", -4}, {"", 0},
                                                  {"1.5", 0},   {"x", 0},  {"-", 0}};
  for (const auto& [in, want] : ints) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanFeedInt(in), want);
  }
}

TEST(FeedText, UnescapeManyAmpersands) {
  // A MiB of "&" with no ";" among them, then one reference.
  const std::string amps(1 << 20, '&');
  EXPECT_EQ(base::UnescapeHTML(amps + "&eacute;"), amps + "\xC3\xA9");
  EXPECT_EQ(cleanFeedText(amps), amps);
}

TEST(FeedText, Dates) {
  const std::pair<std::string, std::string> cases[] = {
      {"Wed, 02 Oct 2024 23:30:00 -0500", "2024-10-03"},
      {"2024-10-02T23:30:00-05:00", "2024-10-02"},
      {"2024-1-2", ""},
      {"Wed, 2 Oct 2024 23:30:00 -0500", ""},  // one-digit day
      {"Tue, 01 Oct 2024 01:00:00 +0200", "2024-09-30"},
      {"thu, 03 OCT 2024 5:06:07 GMT", "2024-10-03"},
      {"Thu, 31 Feb 2024 05:06:07 GMT", ""},
      {"Thu, 03 Oct 2024 05:06:07", ""},
      {"  2019-05-06 ", "2019-05-06"},
      {"2019", ""},
      // The prefix rule takes only a day of the calendar.
      {"2020-13-45T00:00:00Z", ""},
      {"2020-00-10", ""},
      {"2020-12-00", ""},
      {"2020-12-32", ""},
      {"2020-04-31", ""},
      {"2020-04-30T12:00:00+14:00", "2020-04-30"},
      {"2020-12-31T23:59:59Z", "2020-12-31"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", ""},
      {"1900-02-29", ""},
      {"2000-02-29", "2000-02-29"},
      {"2o20-01-01", ""},
      {"2020-1a-01", ""},
      {"2020-01-+1", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanFeedDate(in), want);
  }
}

TEST(FeedMatch, Scores) {
  feedInfo feed;
  feed.episodes = {
      {.title = "Deep Dive", .date = "2024-01-01", .number = 5, .season = 1, .guid = "x"},
      {.title = "Other", .number = 9, .guid = "show-e9"},
      {.title = "Same", .guid = "first"},
      {.title = "Same", .guid = "second"},
  };
  feedEpisode got;
  parsedEpisode s2e5{.code = "S02E05", .number = 5, .season = 2, .hasSeason = true};
  ASSERT_TRUE(feedEpisodeFor(feed, s2e5, got));  // 55: a season mismatch keeps the number's score
  EXPECT_EQ(got.title, "Deep Dive");
  parsedEpisode titled = s2e5;
  titled.title = "[x] deep dive";
  ASSERT_TRUE(feedEpisodeFor(feed, titled, got));
  EXPECT_EQ(got.title, "Deep Dive");
  parsedEpisode guidOnly{.code = "E9"};
  EXPECT_FALSE(feedEpisodeFor(feed, guidOnly, got));  // a GUID hit alone is 20
  parsedEpisode same{.title = "same"};
  ASSERT_TRUE(feedEpisodeFor(feed, same, got));
  EXPECT_EQ(got.guid, "first");  // of equal scores the earlier item wins
  parsedEpisode byDate{.code = "2024-01-01", .date = "2024-01-01"};
  ASSERT_TRUE(feedEpisodeFor(feed, byDate, got));
  EXPECT_EQ(got.number, 5);
  EXPECT_FALSE(feedEpisodeFor(feedInfo{}, byDate, got));
}

}  // namespace
}  // namespace orvane::mode::podcasts

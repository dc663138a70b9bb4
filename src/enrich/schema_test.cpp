/*
 * Runs the page readers on JSON literals and HTML fragments and compares the results with exact
 * values. Two helpers turn literals into JSON values and a third reduces a list of objects to
 * plain names, so whole lists can be compared at once. Most tests loop over a table of inputs and
 * wanted results, and those loops put the input in a SCOPED_TRACE so that a failure names its
 * case. The tests share no state and can run in any order.
 */
#include "enrich/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::enrich {
namespace {

// An unreadable literal is recorded as a failure and gives a default value, so the test runs on.
// EXPECT is needed here because gtest's ASSERT macros work only in functions returning void.
base::JsonValue json(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : base::JsonValue();
}

base::JsonObject object(std::string_view text) { return json(text).as_object(); }

// An object without "name" gives an empty text instead of being dropped, so the count and
// positions of the objects still show in the comparison.
std::vector<std::string> names(const std::vector<base::JsonObject>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs)
    out.push_back(schemaValueString(o.contains("name") ? o.at("name") : ""));
  return out;
}

// The script tag quoted inside the JavaScript string adds no object in any case: the text between
// it and the closing tag is not JSON.
TEST(StructuredPageTest, JSONLDMetaTagsAndTitle) {
  const std::string page = R"html(<!doctype html>
<html><head>
<TITLE lang="en"> The  Shawshank&nbsp;Redemption <b>(1994)</b> </TITLE>
<meta property="og:title" content="First">
<script type="text/javascript">var x = "<script type='application/ld+json'>";</script>
<script data-x="1" TYPE='application/ld+json' id="ld">
[{"name": "Outer", "@graph": [{"name": "Graph one"}, {"name": "Graph two"}]}, {}]
</script>
<script type="application/ld+json">{"name": "broken",</script>
<script type="application/ld+json">   </script>
<script
  type="application/ld+json">{&quot;name&quot;: &quot;Encoded &amp;amp; quoted&quot;}</script>
<meta content="  Second &amp; last " NAME="OG:TITLE" >
<meta name="description" content="">
<meta itemprop=" duration " content="PT2H22M">
<title>Not this one</title>
</head></html>)html";
  StructuredPage p = parseStructuredPage(page);
  // The array's object with "@graph" gives the graph's objects, then itself;
  // the empty object, the undecodable and the blank blocks give nothing; the
  // entity-encoded block is decoded before it is read.
  EXPECT_EQ(names(p.jsonLD),
            (std::vector<std::string>{"Graph one", "Graph two", "Outer", "Encoded & quoted"}));
  // Flattening lifts the graph's objects out but leaves the member in place, so "Outer" at index 2
  // still has its "@graph".
  EXPECT_TRUE(p.jsonLD[2].contains("@graph"));
  // Both "og:title" tags share one key although one uses "property" and the other an upper-case
  // "NAME"; the later content wins, trimmed and decoded. The description with empty content is
  // absent from the map.
  EXPECT_EQ(p.metaTags, (std::map<std::string, std::string>{{"og:title", "Second & last"},
                                                            {"duration", "PT2H22M"}}));
  // The tags inside the title turn into spaces, which then collapse with the others.
  EXPECT_EQ(p.title, "The Shawshank Redemption (1994)");
  EXPECT_EQ(parseStructuredPage("<html>no title</html>").title, "");
}

TEST(StructuredPageTest, AttributesAndText) {
  // The unquoted bare=3 and the valueless flag leave no entry, the second "a" replaces the first,
  // and "c" comes out without its inner quotes.
  EXPECT_EQ(parseHTMLAttrs(R"( a="1" B='two' data-x = "x&amp;y" bare=3 flag c="'q'" a="last")"),
            (std::map<std::string, std::string>{
                {"a", "last"}, {"b", "two"}, {"data-x", "x&y"}, {"c", "q"}}));
  // The br tag must become a space, or "one" and "line" would run together.
  EXPECT_EQ(cleanHTMLText("<p>Line&nbsp;one<br/>line\n\t two&hellip;</p>"),
            "Line one line two\xE2\x80\xA6");
  EXPECT_EQ(cleanHTMLText(""), "");
  // Bytes that are not UTF-8 pass through the patterns.
  EXPECT_EQ(cleanHTMLText("<i>caf\xE9</i>"), "caf\xE9");
}

TEST(SchemaValuesTest, Types) {
  struct Case {
    std::string obj;
    bool movie;
  } cases[] = {
      {R"({"@type": "MOVIE"})", true},
      {R"({"@type": [7, " Movie "]})", true},
      {R"({"@type": ["TVSeries"]})", false},
      {R"({"name": "x"})", false},
      {R"({})", false},
  };
  // Types are trimmed and compared without case, and the number 7 in the array is passed over
  // without hiding the " Movie " after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obj);
    EXPECT_EQ(schemaHasType(object(c.obj), {"tvepisode", "movie"}), c.movie);
  }
  EXPECT_FALSE(schemaHasType(object(R"({"@type": "Movie"})"), {}));
  // A blank text still gives one empty element, while blank elements of an array are dropped.
  EXPECT_EQ(schemaTypeValues(json(R"("  ")")), (std::vector<std::string>{""}));
}

// Numbers are never written with an exponent: 1e21, too large for a 64-bit integer, comes out as
// all its digits, and 1994.0 loses its fraction because it is whole. An array gives an empty text
// here; schemaValueStringList is the function that reads arrays.
TEST(SchemaValuesTest, ValueStrings) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"1994.0", "1994"},
      {"7.25", "7.25"},
      {"-3", "-3"},
      {"0.0000001", "0.0000001"},
      {"1e21", "1000000000000000000000"},
      {R"(" Tom &amp; Jerry ")", "Tom & Jerry"},
      {R"({"@type": "Person", "name": "Frank Darabont", "url": "/name/nm0001104/"})",
       "Frank Darabont"},
      {R"({"url": "/only/url", "@id": "x"})", "/only/url"},
      // An image object gives its address before its caption.
      {R"({"@type": "ImageObject", "name": "Poster", "url": "https://img/u.jpg",
           "contentUrl": "https://img/c.jpg"})",
       "https://img/c.jpg"},
      {R"({"@type": "ImageObject", "name": "Caption only"})", "Caption only"},
      {"true", ""},
      {"null", ""},
      {R"(["a"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(schemaValueString(json(c.value)), c.want);
  }
}

TEST(SchemaValuesTest, ListsAndImages) {
  const auto obj = object(R"({
    "genre": [" Drama ", "drama", "Crime", ""],
    "director": [{"@type": "Person", "name": "A"}, "B", {"name": "a"}],
    "keywords": "prison",
    "image": {"name": "The poster", "url": "https://img.example/poster.jpg"},
    "thumbnailUrl": ["https://img.example/thumb.jpg", "https://img.example/poster.jpg"],
    "datePublished": "1994-09-23", "dateCreated": "n/a", "copyrightYear": 1993
  })");
  // Cleaning drops the blank and the repeat that differs only in case; the first spelling,
  // "Drama", stays.
  EXPECT_EQ(schemaNamedValues(obj, "genre"), (std::vector<std::string>{"Drama", "Crime"}));
  EXPECT_EQ(schemaNamedValues(obj, "director"), (std::vector<std::string>{"A", "B"}));
  // The result follows the order of the requested names, not that of the object, and a missing
  // member adds nothing.
  EXPECT_EQ(schemaStringList(obj, {"keywords", "genre", "missing"}),
            (std::vector<std::string>{"prison", "Drama", "Crime"}));
  // An array that holds objects is not cleaned at this level, so "a" stays beside "A";
  // schemaNamedValues above removes it.
  EXPECT_EQ(schemaValueStringList(obj.at("director")), (std::vector<std::string>{"A", "B", "a"}));
  // An image object without a type still gives its address, not its name.
  EXPECT_EQ(schemaImageURLs(obj), (std::vector<std::string>{"https://img.example/poster.jpg",
                                                            "https://img.example/thumb.jpg"}));
  // The number 5 comes through as text because nothing here checks for a web address; keepWebURLs
  // does that.
  EXPECT_EQ(schemaImageURLs(object(R"({"image": [{"@id": "https://img.example/id.jpg"}, 5]})")),
            (std::vector<std::string>{"https://img.example/id.jpg", "5"}));
  EXPECT_EQ(schemaYear(obj, {"dateCreated", "datePublished", "copyrightYear"}), 1994);
  EXPECT_EQ(schemaYear(obj, {"copyrightYear"}), 1993);
  EXPECT_EQ(schemaYear(obj, {"dateCreated"}), 0);
}

// A text must be read whole and be finite: "8,5" stops at the comma, "1e999" overflows, and the
// hexadecimal "0x1p3" is refused. All give 0, so a caller can't tell them from a real zero.
TEST(SchemaValuesTest, Floats) {
  struct Case {
    std::string value;
    double want;
  } cases[] = {
      {"9.3", 9.3},      {R"(" 8.5 ")", 8.5}, {R"("+7")", 7},    {R"("1e3")", 1000},
      {R"("inf")", 0},   {R"("nan")", 0},     {R"("1e999")", 0}, {R"("8,5")", 0},
      {R"("0x1p3")", 0}, {R"("")", 0},        {"true", 0},       {R"({"x": 1})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(schemaFloat(json(c.value)), c.want);
  }
}

// "PT2H10M" is 2 * 60 + 10 = 130, and 29 seconds add nothing where 30 add a minute. Case and outer
// spaces are ignored, a number without a unit ("PT90") counts for nothing, and an hour count too
// large for 64 bits gives a large capped value instead of wrapping round.
TEST(SchemaValuesTest, ISODurations) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"PT2H10M", 130}, {"PT1M30S", 2},
      {"PT1M29S", 1},   {"P1D", 0},
      {"PT1.5H", 300},  {"P5M", 5},
      {" pt45m ", 45},  {"P1DT2H", 120},
      {"T2H", 0},       {"", 0},
      {"PT90", 0},      {"PT99999999999999999999999H", std::numeric_limits<int64_t>::max() / 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseISODurationMinutes(c.text), c.want);
  }
  EXPECT_EQ(schemaDurationMinutes(object(R"({"duration": "PT2H22M"})")), 142);
  EXPECT_EQ(schemaDurationMinutes(object(R"({})")), 0);
}

TEST(SchemaValuesTest, ArtAndReferences) {
  // The blank third address gives no Art, so four addresses make three, and the first is trimmed.
  const std::vector<std::string> urls = {" https://a/1.jpg ", "https://a/2.jpg", "",
                                         "https://a/3.jpg"};
  auto posters = artFromSchemaImages("poster", urls, "Film", "IMDb");
  // Fatal on a wrong size, because the lines below index into the list.
  ASSERT_EQ(posters.size(), 3u);
  EXPECT_EQ(
      posters[0],
      (Art{.kind = "poster", .path = "https://a/1.jpg", .caption = "Film", .sourceLabel = "IMDb"}));
  EXPECT_EQ(posters[1].kind, "backdrop");
  EXPECT_EQ(posters[2].kind, "backdrop");
  EXPECT_EQ(posters[2].path, "https://a/3.jpg");
  // Only "poster" changes by position; another kind is kept for each address.
  for (const auto& art : artFromSchemaImages("cover", urls, "", "GCD")) {
    EXPECT_EQ(art.kind, "cover");
  }
  // A blank first place still counts as the first.
  auto late = artFromSchemaImages("poster", {"", "https://a/x.jpg"}, "", "");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].kind, "backdrop");

  // The reference is decoded before it is resolved, so "&amp;" reaches the query as "&". The
  // base's last slash decides the folder: from /title/tt1/, "reviews" lands below tt1 and "../x"
  // beside it. "//cdn.example" takes the base's scheme. A failure gives an empty text, never the
  // base itself.
  struct Case {
    std::string base, ref, want;
  } refs[] = {
      {"https://www.imdb.com/title/tt1/", "/name/nm2/?a=1&amp;b=2",
       "https://www.imdb.com/name/nm2/?a=1&b=2"},
      {"https://www.imdb.com/title/tt1/", "reviews", "https://www.imdb.com/title/tt1/reviews"},
      {"https://www.imdb.com/title/tt1/", "../x", "https://www.imdb.com/title/x"},
      {"https://www.imdb.com/a", "//cdn.example/i.jpg", "https://cdn.example/i.jpg"},
      {"https://www.imdb.com/a", "https://other.example/", "https://other.example/"},
      {"https://www.imdb.com/a", "  ", ""},
      {"not a url", "/x", ""},
      {"https://www.imdb.com/a", "http://bad host/", ""},
  };
  for (const auto& c : refs) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(absURL(c.base, c.ref), c.want);
  }
}

}  // namespace
}  // namespace orvane::enrich

namespace orvane::enrich {
namespace {

TEST(URLHostTest, HostsAndTheirComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"https://www.example.org/x", "http://WWW.EXAMPLE.ORG:81/y", true},
      {" https://WWW.Example.org:8443/a?b ", "http://www.example.org", true},
      {"/relative/path", "/relative/path", false},
      {"not a url", "not a url", false},
      {"mailto:someone@example.org", "mailto:someone@example.org", false},
      {"https://www.example.org@evil.example/x", "https://www.example.org/", false},
      {"https://www.example.org.evil.example/", "https://www.example.org/", false},
      {"/x", "/y", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(sameURLHost(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace orvane::enrich

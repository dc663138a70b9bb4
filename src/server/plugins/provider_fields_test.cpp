/*
 * Checks how selectors collect values from a fetched document and how those values are then
 * converted, mostly through tables of cases run in a loop. Small helpers turn JSON and HTML
 * literals into documents and selectors by way of ReadJSON and parseProviderHTML, so the
 * extraction table exercises those readers too. Collected values are compared as serialized
 * arrays, which makes order and duplicates count. The later tests take the conversions, the css
 * lookup, the found rule and the HTML parser one at a time. The tests share only constant texts,
 * so none depends on another having run.
 */
#include "server/plugins/provider_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server/plugins/declarative_provider.h"

namespace orvane::server::plugins {
namespace {
namespace provider_fields_test {

// A text that does not parse fails the test but still yields a default value, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
base::JsonValue json(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : base::JsonValue();
}

// The text must be a JSON array. The elements are copied out because the parsed value ends with
// this function.
std::vector<base::JsonValue> values(std::string_view arrayText) {
  const auto v = json(arrayText);
  return {v.get_array().begin(), v.get_array().end()};
}

// Going through ReadJSON also compiles the regex. A regex that does not compile is no read error,
// so the "(<b>" case passes this check and then collects nothing.
FieldSelector selector(std::string_view text) {
  FieldSelector sel;
  auto err = ReadJSON(json(text), sel);
  EXPECT_FALSE(err) << err.message();
  return sel;
}

// Leaves html unset, just as htmlDoc leaves json unset; that is why a jsonPath of "$" collects
// nothing from a page.
ProviderDocument jsonDoc(std::string_view body) {
  ProviderDocument doc;
  doc.raw = std::string(body);
  doc.json = json(body);
  return doc;
}

ProviderDocument htmlDoc(std::string_view body) {
  ProviderDocument doc;
  doc.raw = std::string(body);
  doc.html = parseProviderHTML(body);
  return doc;
}

// The collected values as one JSON array text, for comparison.
std::string asArray(const std::vector<base::JsonValue>& vs) {
  base::JsonArray arr(vs.begin(), vs.end());
  return base::SerializeJson(arr);
}

// The second item has no name, so "items[*].name" must skip it and give two values, not three. The
// member literally called "items[0]" shows that a numeric index is not interpreted.
const char* kBody = R"({"title":"T","n":null,
  "items":[{"name":"a"},{"id":2},{"name":"b"}],
  "obj":{"x":1},"items[0]":"literal","tags":["p","q"]})";

// The raw text holds three <b> elements, one of them inside the title. A regex runs over the raw
// text, so it finds "B" first, then "one", then "two" with its blanks trimmed.
const char* kPage = R"(<html><head><title>A &amp; <b>B</b></title>
<meta property="og:title" content=" Shown ">
<meta name="Description" content="Text">
<script type="application/ld+json">[{"genre":"g1"},{"genre":"g2"}]</script>
</head><body><b>one</b> <b> two </b></body></html>)";

TEST(ProviderFieldsTest, ExtractField) {
  struct Case {
    std::string name;
    bool html;  // the document: kPage when true, else kBody
    std::string selector;
    std::string want;  // a JSON array
  };
  const std::string whole = asArray({json(kBody)});
  // Two cases are worth tracing. The const 1000000 has the text form "1e+06", so splitting at "+"
  // gives "1e" and "06". The const " x , y,, z " split at "," gives four parts, of which the blank
  // one is dropped and the others are trimmed.
  const Case cases[] = {
      {"$ is the whole body", false, R"({"jsonPath":"$"})", whole},
      {"a blank path is the whole body", false, R"({"jsonPath":"   "})", whole},
      {"no path on a page", true, R"({"jsonPath":"$"})", "[]"},
      {"a member", false, R"({"jsonPath":"$.title"})", R"(["T"])"},
      {"a null member is a value", false, R"({"jsonPath":"n"})", "[null]"},
      {"members of each element", false, R"({"jsonPath":"items[*].name"})", R"(["a","b"])"},
      {"star gives array elements", false, R"({"jsonPath":"tags.*"})", R"(["p","q"])"},
      {"star on an object gives nothing", false, R"({"jsonPath":"obj.*"})", "[]"},
      {"[*] on a non-array gives nothing", false, R"({"jsonPath":"title[*]"})", "[]"},
      {"no indexes: a literal member", false, R"({"jsonPath":"items[0]"})", R"(["literal"])"},
      {"empty segments are skipped", false, R"({"jsonPath":"obj..x"})", "[1]"},
      {"names ignore case", false, R"({"JSONPATH":"title"})", R"(["T"])"},
      {"const then path", false, R"({"const":"C","jsonPath":"title"})", R"(["C","T"])"},
      {"a null const is absent", false, R"({"const":null,"jsonPath":"title"})", R"(["T"])"},
      {"split drops empty parts", false, R"({"const":" x , y,, z ","split":","})",
       R"(["x","y","z"])"},
      {"split of a number's text form", false, R"({"const":1000000,"split":"+"})",
       R"(["1e","06"])"},
      {"JSON-LD of every object", true, R"({"jsonLdPath":"genre"})", R"(["g1","g2"])"},
      {"meta looked up lower-cased", true, R"({"meta":"DESCRIPTION"})", R"(["Text"])"},
      {"meta name not trimmed", true, R"({"meta":" description"})", "[]"},
      {"css title", true, R"({"css":" Title "})", R"(["A & B"])"},
      {"css meta name finds a property tag", true, R"({"css":"meta[name=\"OG:title\"]"})",
       R"(["Shown"])"},
      {"css other selector", true, R"({"css":"div.title"})", "[]"},
      {"regex first group of each match", true, R"({"regex":"<b>(.*?)</b>"})",
       R"(["B","one","two"])"},
      {"regex without a group", true, R"({"regex":"<b>.*?</b>"})", "[]"},
      {"invalid regex", true, R"({"regex":"(<b>"})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderDocument doc = c.html ? htmlDoc(kPage) : jsonDoc(kBody);
    // The expected text is parsed and serialized like the result, so its spacing does not matter.
    EXPECT_EQ(asArray(extractField(doc, selector(c.selector))), asArray(values(c.want)));
  }
}

TEST(ProviderFieldsTest, EmptyMatchesAfterAMatchAreNotCounted) {
  // Only raw is set, as a regex needs neither the JSON nor the HTML form. Unlike split, a regex
  // keeps empty values.
  ProviderDocument doc;
  doc.raw = "ab";
  // "a" then the empty match right after it (skipped), then the empty
  // match at the end.
  EXPECT_EQ(asArray(extractField(doc, selector(R"j({"regex":"(a?)"})j"))), R"(["a",""])");
  doc.raw = "é";  // one character: empty matches before and after it only
  // In UTF-8 this character takes two bytes; a scan advancing by bytes would report a third empty
  // match between them.
  EXPECT_EQ(asArray(extractField(doc, selector(R"j({"regex":"(x?)"})j"))), R"(["",""])");
}

TEST(ProviderFieldsTest, SelectorReadErrors) {
  // In turn: a selector that is not an object, a number where a text belongs, and an array where a
  // text belongs.
  for (const char* text : {R"("title")", R"({"jsonPath":5})", R"({"split":["x"]})"}) {
    SCOPED_TRACE(text);
    FieldSelector sel;
    EXPECT_TRUE(ReadJSON(json(text), sel));
  }
}

TEST(ProviderFieldsTest, TextForm) {
  // The spelling in the JSON does not matter: 1000000 and 1e6 give the same text. Texts keep their
  // blanks here, whereas firstString trims them, and an object keeps its member order.
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"1000000", "1e+06"},
      {"1e6", "1e+06"},
      {"100000", "1e+05"},
      {"12345", "12345"},
      {"2019", "2019"},
      {"-7.25", "-7.25"},
      {"0.0001", "0.0001"},
      {"0.000015", "1.5e-05"},
      {"123456.5", "1.234565e+05"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1e21", "1e+21"},
      {"0", "0"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"(" a ")", " a "},
      {R"({"b":[1,"x<"],"a":null})", R"({"b":[1,"x<"],"a":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(textForm(json(c.json)), c.want);
  }
}

// Each conversion searches the list for itself. In ["2019-05-01", "x", 1999] the first text is the
// date, but both numbers skip on to 1999, since a text must be numeric as a whole. A number is cut
// toward zero for firstInt (-7.9 gives -7) and capped at the int64 limit, while the text "8.5" is
// no integer at all and leaves 0.
TEST(ProviderFieldsTest, Conversions) {
  const struct {
    std::string values;
    int64_t wantInt;
    double wantFloat;
    std::string wantString;
  } cases[] = {
      {"[]", 0, 0, ""},
      {R"([" 2019 "])", 2019, 2019, "2019"},
      {R"(["2019-05-01", "x", 1999])", 1999, 1999, "2019-05-01"},
      {"[7.9]", 7, 7.9, "7.9"},
      {"[-7.9]", -7, -7.9, "-7.9"},
      {R"(["+12"])", 12, 12, "+12"},
      {R"([null, "  ", true, " 8.5 "])", 0, 8.5, "true"},
      {R"([null, " a ", 3])", 3, 3, "a"},
      {R"([{"a":1}, "1e3"])", 0, 1000, R"({"a":1})"},
      {"[1e300]", std::numeric_limits<int64_t>::max(), 1e300, "1e+300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    const auto vs = values(c.values);
    EXPECT_EQ(firstInt(vs), c.wantInt);
    EXPECT_EQ(firstFloat(vs), c.wantFloat);
    EXPECT_EQ(firstString(vs), c.wantString);
  }
}

// Nested arrays are flattened in place at any depth shown here; null and empty texts vanish, but
// false stays as "false".
TEST(ProviderFieldsTest, StringSliceFlattensArraysAndKeepsDuplicates) {
  EXPECT_EQ(stringSlice(values(R"([["a", [" b ", null, ""]], 2, "", null, "a", false])")),
            (std::vector<std::string>{"a", "b", "2", "a", "false"}));
}

TEST(ProviderFieldsTest, CSSText) {
  ProviderHTML page;
  page.title = "The Title";
  // The keys are lower-cased by hand, as the parser would do. The attribute in a selector only has
  // to be property, name or itemprop; it does not restrict which tags are searched.
  page.meta = {{"og:title", "Shown"}, {"description", "Text"}};
  const struct {
    std::string selector;
    std::string want;
  } cases[] = {
      {"title", "The Title"},
      {"  TITLE ", "The Title"},
      {"meta[property='og:title']", "Shown"},
      {R"(meta[name="og:title"])", "Shown"},
      {R"(meta[itemprop=\"Description\"])", "Text"},
      {"meta[property=missing]", ""},
      {"meta[content=x]", ""},
      {"h1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(cssText(page, c.selector), c.want);
  }
}

// Each case fills one field of an otherwise default result. Aliases, related entries, episodes,
// observations and lyrics do not count on their own. Year and rating count when they differ from
// zero, so -1 and not-a-number both do.
TEST(ProviderFieldsTest, ResultHasData) {
  const struct {
    std::string name;
    std::function<void(enrich::Result&)> fill;
    bool want;
  } cases[] = {
      {"nothing", [](enrich::Result&) {}, false},
      {"blank overview", [](enrich::Result& r) { r.overview = " \n "; }, false},
      {"only aliases", [](enrich::Result& r) { r.aliases = {"x"}; }, false},
      {"only related", [](enrich::Result& r) { r.related = {{.name = "x"}}; }, false},
      {"only episodes", [](enrich::Result& r) { r.tvEpisodes = {{.season = 1}}; }, false},
      {"only observations", [](enrich::Result& r) { r.observations.resize(1); }, false},
      {"only lyrics", [](enrich::Result& r) { r.lyrics.resize(1); }, false},
      {"overview", [](enrich::Result& r) { r.overview = "x"; }, true},
      {"year", [](enrich::Result& r) { r.year = -1; }, true},
      {"rating", [](enrich::Result& r) { r.rating = 0.5; }, true},
      {"rating not a number",
       [](enrich::Result& r) { r.rating = std::numeric_limits<double>::quiet_NaN(); }, true},
      {"genres", [](enrich::Result& r) { r.genres = {"g"}; }, true},
      {"labels", [](enrich::Result& r) { r.labels = {"l"}; }, true},
      {"studios", [](enrich::Result& r) { r.studios = {"s"}; }, true},
      {"links", [](enrich::Result& r) { r.externalLinks = {{.url = "https://x.org"}}; }, true},
      {"only attributes", [](enrich::Result& r) { r.attrs["a"] = 1; }, true},
      {"artwork", [](enrich::Result& r) { r.artworkPaths.resize(1); }, true},
      {"identifiers", [](enrich::Result& r) { r.externalIds.resize(1); }, true},
      {"people", [](enrich::Result& r) { r.people = {{.name = "p"}}; }, true},
      {"texts", [](enrich::Result& r) { r.texts = {{.text = "t"}}; }, true},
  };
  EXPECT_FALSE(resultHasData(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrich::Result r;
    c.fill(r);
    EXPECT_EQ(resultHasData(&r), c.want);
  }
}

// The first title wins, but the last meta tag of a name does. A blank property falls back to the
// name attribute, and entities are decoded once only, so "&amp;lt;" ends as "&lt;".
TEST(ProviderHTMLTest, TitleMetaAndJSONLD) {
  const std::string page = R"(<HTML><Title lang="en">
      Dune &amp; <i>Part&nbsp;Two</i> </TITLE><title>second</title>
    <meta property="og:title" content="First">
    <meta name="OG:Title" content="  Later  ">
    <meta property=" " name="twitter:card" content="summary">
    <meta itemprop="datePublished" content="2024">
    <meta name="escaped" content="&amp;lt;b&amp;gt;">
    <meta name="blank" content="   ">
    <meta content="no name">
    <meta name=unquoted content=x>
    <script type='application/ld+json'>
      [{"@id":"a"},{"@id":"b","@graph":[{"@id":"c"},{"@id":"d"}]}]
    </script>
    <script type="application/ld+json">{not json}</script>
    <script async TYPE="application/ld+json">{"@id":"e","name":"A &amp; B"}</script>
    <script type="text/javascript">{"@id":"js"}</script>
  )";
  const ProviderHTML html = parseProviderHTML(page);
  EXPECT_EQ(html.title, "Dune & Part Two");
  EXPECT_EQ(html.meta, (std::map<std::string, std::string>{{"og:title", "Later"},
                                                           {"twitter:card", "summary"},
                                                           {"datepublished", "2024"},
                                                           {"escaped", "&lt;b&gt;"}}));
  std::vector<std::string> ids;
  for (const auto& obj : html.jsonLD) ids.push_back(textForm(obj.at("@id")));
  // Members of an "@graph" follow the object that holds it, hence c and d after b. The block that
  // is not JSON is skipped without losing e, and the plain script is ignored.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(textForm(html.jsonLD.back().at("name")), "A & B");
}

}  // namespace provider_fields_test
}  // namespace
}  // namespace orvane::server::plugins
